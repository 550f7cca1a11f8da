#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Messages.h"

namespace kelvane::cli {

// How one port's run ended: what the exit status, the summary table and the
// "end" event of --json say about it.
struct PortResult {
  int exitStatus = 1;
  const char* result = "failed";  // completed, failed, interrupted, open-failed, no-box
  uint64_t bytes = 0;             // moved (so far, when it did not complete)
  double seconds = 0;             // of the data phase; 0 when it never began
  std::string file;               // a completed Upload's file
  uint64_t fileBytes = 0;         // its size and SHA-256 as stored
  std::string fileSha256;
};

// A read-back compared: with the file sent (a Download's --verify; "first"
// is the file, "second" the area), or a second read with the first (an
// Upload's --verify).
struct VerifyReport {
  bool download = true;
  const char* result = "not-read";  // verified, differs, area-shorter, not-read
  uint64_t firstBytes = 0, secondBytes = 0;
  uint64_t differing = 0;
  int64_t firstDifference = -1;
  std::string firstSha256, secondSha256;
};

// Standard output for --json: one object per line, whole lines only, from
// any thread.
class CJsonOut {
 public:
  using Sink = std::function<void(const std::string&)>;
  explicit CJsonOut(Sink sink) : sink_(std::move(sink)) {}
  // `line` is one serialised object without its line break.
  void Write(const std::string& line);

 private:
  std::mutex mu_;
  Sink sink_;
};

// Several ports on one standard error. On a terminal, one status line per
// port stays below everything else and is redrawn in place; message lines go
// above it. Without a terminal, message lines only. Every line of a port
// starts with its name. Safe from any thread.
class CBoard {
 public:
  using Sink = std::function<void(const std::string&)>;
  CBoard(Sink sink, std::vector<std::string> ports, bool terminal, int width);

  bool Terminal() const { return terminal_; }
  // Room for a status line's text, in columns.
  int StatusWidth() const { return std::max(10, width_ - 3 - static_cast<int>(nameWidth_)); }
  // A line of port `index` (a line break in it starts a new, prefixed line).
  void PortLine(size_t index, const std::string& text);
  // A line of no port (the banner, the summary table).
  void Line(const std::string& text);
  // The status line of port `index` (terminal only).
  void Status(size_t index, const std::string& text);
  // The status lines stay as they are; later lines go below them.
  void Finish();

 private:
  void EraseLocked();
  void DrawLocked();
  Sink sink_;
  const std::vector<std::string> ports_;
  const bool terminal_;
  const int width_;
  size_t nameWidth_ = 0;
  std::mutex mu_;
  std::vector<std::string> status_;
  bool drawn_ = false, finished_ = false;
};

// What one port's run tells besides its stderr lines: --json events, and
// the board's status line. Either may be absent. Called from the port's
// own thread only.
class CPortReport {
 public:
  CPortReport(std::string port, CJsonOut* json, CBoard* board = nullptr, size_t boardIndex = 0);

  // The port is open and the box may be switched on; `phase` names a
  // transfer that reads the area back ("verify", "second-read"), nullptr the first.
  void Waiting(const char* phase = nullptr);
  // The data phase has begun.
  void Start(bool upload, int kind, uint8_t linkMode, uint64_t bytesTotal);
  // Where the data phase stands; called often, passed on a few times a second.
  void Progress(uint64_t done, uint64_t total, double seconds, bool writing, double writingSeconds);
  // A message the window would show, as it shows it.
  void Message(const CMessage& message);
  // The comparison of --verify.
  void Verify(const VerifyReport& verify);
  void End(const PortResult& result);

 private:
  void Emit(const std::string& line);
  const std::string port_;
  CJsonOut* json_;
  CBoard* board_;
  const size_t boardIndex_;
  std::string state_;  // the board's first words once started: the LinkMode
  const char* phase_ = nullptr;  // of the transfer under way
  double lastProgressSeconds_ = -1;
  uint64_t lastProgressBytes_ = UINT64_MAX;
};

// The summary table of several ports: port, result, bytes, seconds, rate.
std::string FormatPortTable(const std::vector<std::string>& ports, const std::vector<PortResult>& results);

}  // namespace kelvane::cli
