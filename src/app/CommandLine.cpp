/*
 * Turns the program's arguments into text: joining them, answering --help and --version early, and
 * copying the joined text into a fixed-size path buffer.
 */
#include "app/CommandLine.h"

#include <cstring>

namespace kelvane {

// Joins all arguments after the program name with single spaces, so the arguments a and b give "a
// b", and none gives an empty string.
std::string JoinArguments(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

std::optional<std::string> EarlyAnswer(int argc, const char* const* argv) {
  // Only a lone argument is checked; "--help x" is not answered here.
  if (argc != 2) return std::nullopt;
  const std::string arg = argv[1];
  if (arg == "--version") return std::string("kelvane ") + KELVANE_VERSION + "\n";
  if (arg != "--help") return std::nullopt;
  return "Usage: kelvane [FILE]\n"
         "\n"
         "Opens the window that moves data between this PC and a satellite set-top box\n"
         "over a serial line. FILE, when given, is selected as if chosen with Load; the\n"
         "whole command line is taken as its path.\n"
         "\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit\n"
         "\n"
         "The same transfers from a terminal or a script: kelvane-cli --help.\n"
         "See kelvane(1).\n";
}

PathTaken TakeCommandLinePath(const std::string& argumentText, char (&szPath)[kPathBytes]) {
  // Zeroed first, so the copied path always ends in a zero byte.
  std::memset(szPath, 0, kPathBytes);
  const char* from = argumentText.data();
  std::size_t n = argumentText.size();
  if (n > 0 && argumentText[0] == '"') {
    // Drop the opening quote and the last character. A lone quote leaves
    // nothing (its length would be negative).
    if (n < 2) return PathTaken::Empty;
    from += 1;
    // The last character is dropped whatever it is: "\"/tmp/a\"" (8 characters) leaves 6,
    // "/tmp/a".
    n -= 2;
  }
  if (n == 0) return PathTaken::Empty;
  if (n > kPathBytes - 1) return PathTaken::TooLong;
  std::memcpy(szPath, from, n);
  return PathTaken::Taken;
}

}  // namespace kelvane
