#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CliEnding.h"
#include "protocol/Messages.h"

namespace kelvane::cli {

// What the comparison of --verify found.
enum class VerifyVerdict : uint8_t { kVerified, kDiffers, kAreaShorter, kNotRead };

// A read-back compared: with the file sent (a Download's --verify; "first"
// is the file, "second" the area), or a second read with the first (an
// Upload's --verify).
struct VerifyReport {
  bool download = true;
  VerifyVerdict result = VerifyVerdict::kNotRead;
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

class CJournal;

// What every port's report knows of the run, for its events and the journal.
struct RunFacts {
  std::string runId;  // 32 hex digits, as the run object and every journal line carry it
  bool upload = false;
  int kind = -1;
  std::string file, fileSha256;  // the Download's image
  bool station = false;          // every event of a box carries its number
  bool powerCommand = false;     // --power-cmd switches the boxes on
  CJournal* journal = nullptr;   // nullptr: no --journal
};

// A port's boxes so far, in a station.
struct StationTally {
  int completed = 0, failed = 0;
  double seconds = 0;  // since the station began serving
  int Boxes() const { return completed + failed; }
  double BoxesPerHour() const { return seconds > 0 ? Boxes() * 3600.0 / seconds : 0.0; }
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
  CPortReport(std::string port, CJsonOut* json, CBoard* board = nullptr, size_t boardIndex = 0,
              std::string label = "", const RunFacts* facts = nullptr);

  // A box begins: its number on the port, carried by its events and its
  // journal line; what was learnt of the last box is forgotten.
  void BeginBox(int box);
  int Box() const { return box_; }
  // The words before every status line of the board (a station's counts).
  void SetStatusPrefix(std::string prefix) { statusPrefix_ = std::move(prefix); }
  // The board's status line says `text` (after the prefix).
  void Status(const std::string& text);

  // The port is open and the box may be switched on; `phase` names a
  // transfer that reads the area back ("verify", "second-read"), nullptr the first.
  void Waiting(const char* phase = nullptr);
  // The data phase has begun: the box announced itself with `announcement`
  // (hex) and `bytesTotal` are to move.
  void Start(bool upload, int kind, uint8_t linkMode, const std::string& announcement, uint64_t bytesTotal);
  // Where the data phase stands; called often, passed on a few times a second.
  void Progress(uint64_t done, uint64_t total, double seconds, bool writing, double writingSeconds);
  // A message the window would show, as it shows it.
  void Message(const CMessage& message);
  // A line of the front end's own about a failure (without the program's name).
  void Line(CliLine line, const std::string& text);
  // The comparison of --verify.
  void Verify(const VerifyReport& verify);
  // The box's end, in the journal first (when there is one and a box was
  // there: ServedABox), then as the "end" event. "" when the journal took it; otherwise the line that says
  // it did not, which has gone out as a message event already.
  std::string End(const PortResult& result);
  // The run's journal has failed to take a line (on any port).
  bool JournalFailed() const;
  // A station's end: the port's boxes and its exit status.
  void Summary(const StationTally& tally, int exit);

 private:
  template <class Json>
  Json Event(const char* event) const;
  void Emit(const std::string& line);
  const std::string port_;
  const std::string label_;
  const RunFacts* facts_;
  int box_ = 1;
  std::string statusPrefix_;
  // The box's first transfer, for its journal line.
  std::string linkMode_, announcement_;
  const char* verifyResult_ = nullptr;
  CJsonOut* json_;
  CBoard* board_;
  const size_t boardIndex_;
  std::string state_;  // the board's first words once started: the LinkMode
  const char* phase_ = nullptr;  // of the transfer under way
  double lastProgressSeconds_ = -1;
  uint64_t lastProgressBytes_ = UINT64_MAX;
};

// The first object of --json: what this run is, before any port's events.
void ReportRun(CJsonOut& json, const RunFacts& facts, bool verify, const std::vector<std::string>& ports,
               const std::vector<std::string>& labels, uint64_t fileBytes);
// A new run's id: 32 hex digits from the system's random source.
std::string NewRunId();

// Now, as every object of --json carries it: "2026-12-13T07:30:12.345Z".
std::string UtcNowText();

// The summary table of several ports: port, result, bytes, seconds, rate.
std::string FormatPortTable(const std::vector<std::string>& ports, const std::vector<PortResult>& results);
// The table at a station's end: per port its boxes, completed, failed, hours
// and boxes per hour; a total line for several ports.
std::string FormatStationTable(const std::vector<std::string>& ports, const std::vector<StationTally>& tallies);

}  // namespace kelvane::cli
