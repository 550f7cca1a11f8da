#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/TransferFigures.h"
#include "protocol/Messages.h"

namespace kelvane::cli {

// Standard error, shared by the worker threads (messages, --trace) and the
// main thread (progress, summary). Whole lines only; on a terminal a progress
// bar may occupy the last line, and every other line first wipes it so that
// the bar is redrawn below the text instead of being mixed into it.
class CConsole {
 public:
  using Sink = std::function<void(const std::string&)>;
  CConsole(Sink sink, bool terminal, int width = 80);

  bool Terminal() const { return terminal_; }
  int Width() const { return width_; }
  // One line; `text` carries no newline of its own.
  void Line(const std::string& text);
  // Terminal only: replaces the bar line (nothing written otherwise).
  void Bar(const std::string& text);
  // Wipes the bar line, if one is shown.
  void ClearBar();

 private:
  void ClearBarLocked();
  Sink sink_;
  const bool terminal_;
  const int width_;
  std::mutex mu_;
  bool barShown_ = false;
};

// Text that came from outside (the box's refusal, a file name) made safe for
// a terminal: every C0 and C1 control (line breaks included, and C1 controls
// written in UTF-8, C2 80..C2 9F), DEL and every byte that is not part of
// well-formed UTF-8 becomes \xNN, so no byte from the line can drive the
// terminal or start a line of its own. Well-formed UTF-8 text passes.
std::string Printable(const std::string& text);

// A message of the worker threads as its lines on stderr: the error icon's
// messages get "error: " before their first line; a line break of the
// system's own starts a new line, one in the box's refusal text does not.
std::string FormatMessageLines(const std::string& text, bool errorIcon);
// A message as its lines (FormatMessageLines), then its reason, when it has
// one, on a line of its own.
std::string FormatMessage(const CMessage& message);

// Bytes as upper-case hex, a space between: "43 44 00".
std::string HexBytes(const std::vector<uint8_t>& bytes);

// 1536 -> "1.5 KiB"; below 1024 "512 B".
std::string FormatBytes(uint64_t bytes);

// The progress bar line: done of total bytes (total 0: unknown), the
// average rate so far and the time left at that rate, fitted to `width`.
std::string FormatProgressBar(uint64_t done, uint64_t total, double elapsedSeconds, int width);
// The line shown while the box writes its flash after the last block.
std::string FormatWritingBar(uint64_t total, double writingSeconds, int width);
// The closing line of a completed transfer.
std::string FormatSummary(uint64_t bytes, double seconds);

}  // namespace kelvane::cli
