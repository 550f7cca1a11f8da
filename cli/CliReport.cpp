/*
 * Reports a run: one JSON object per line for --json, a terminal board of per-port status lines,
 * journal lines at each box's end, and summary tables. CPortReport builds every event through
 * Event, which sets the port, label, box and time fields, and sends the serialised line to
 * CJsonOut. CJsonOut writes it under its own mutex so port threads never interleave. Its board
 * calls go to CBoard, which erases its status block, writes message lines above it and redraws it.
 * BeginBox clears what Start records of a box's first transfer, and End writes the journal line
 * before the "end" event.
 */
#include "CliReport.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <cstdio>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>

#include "CliConsole.h"
#include "CliJournal.h"
#include "CliOptions.h"
#include "image/ImageFile.h"

namespace kelvane::cli {

// Keys in the order written: "port" and "event" first, as a person reads a line.
using json = nlohmann::ordered_json;

// The line and its break go to the sink in one call under the lock, so a line from another thread
// cannot land in between.
void CJsonOut::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line + "\n");
}

// ---- the board ---------------------------------------------------------------

CBoard::CBoard(Sink sink, std::vector<std::string> ports, bool terminal, int width)
    : sink_(std::move(sink)),
      ports_(std::move(ports)),
      terminal_(terminal),
      width_(std::clamp(width, 20, 400)),
      status_(ports_.size(), "opening the port") {
  // Every status line pads its name to the longest printable port name, so the statuses start in
  // one column; width_ was clamped to 20..400 just above.
  for (const auto& p : ports_) nameWidth_ = std::max(nameWidth_, Printable(p).size());
}

// The caller holds mu_. The cursor is moved up ports_.size() lines, so this relies on DrawLocked
// having written exactly one unwrapped line per port; with nothing drawn there is nothing to
// erase.
void CBoard::EraseLocked() {
  if (!drawn_) return;
  // Up to the first status line, and everything from there down.
  sink_("\r\033[" + std::to_string(ports_.size()) + "A\033[J");
  drawn_ = false;
}

// Off a terminal, or after Finish, nothing is drawn. Each line is cut to width_ - 1 bytes so it
// cannot wrap: with width 80, at most 79.
void CBoard::DrawLocked() {
  if (!terminal_ || finished_) return;
  std::string text;
  for (size_t i = 0; i < ports_.size(); ++i) {
    std::string name = Printable(ports_[i]);
    name.resize(nameWidth_, ' ');
    std::string line = name + "  " + status_[i];
    // Cutting counts bytes, so a name or status with multi-byte characters is cut earlier than its
    // column count would need.
    if (static_cast<int>(line.size()) > width_ - 1) line.resize(static_cast<size_t>(width_ - 1));
    text += line + "\n";
  }
  sink_(text);
  drawn_ = true;
}

// Each piece of `text` gets the prefix: "a\nb" on port "p" gives "p: a\np: b\n". A trailing break
// gives a last line of just "p: ". An index out of range is named "?". The text is built before
// the lock is taken.
void CBoard::PortLine(size_t index, const std::string& text) {
  const std::string prefix = Printable(index < ports_.size() ? ports_[index] : std::string("?")) + ": ";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    out += prefix + text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos) + "\n";
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Erase, write, redraw: the message lines go above the status block, which stays at the bottom.
  std::lock_guard<std::mutex> lock(mu_);
  EraseLocked();
  sink_(out);
  DrawLocked();
}

void CBoard::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  EraseLocked();
  sink_(text + "\n");
  DrawLocked();
}

// Off a terminal, or for an index with no status line, the call does nothing. Unchanged text skips
// the erase and redraw, so frequent calls with the same text cost no output.
void CBoard::Status(size_t index, const std::string& text) {
  if (!terminal_ || index >= status_.size()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (status_[index] == text) return;
  status_[index] = text;
  EraseLocked();
  DrawLocked();
}

void CBoard::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // Draws once if nothing is on screen. finished_ then stops every later draw, and drawn_ false
  // keeps EraseLocked from removing what is left, so later lines go below it.
  if (terminal_ && !drawn_) DrawLocked();
  finished_ = true;
  drawn_ = false;  // what is on the screen now stays
}

// ---- one port's report -------------------------------------------------------

CPortReport::CPortReport(std::string port, CJsonOut* json, CBoard* board, size_t boardIndex, std::string label,
                         const RunFacts* facts)
    : port_(std::move(port)), label_(std::move(label)), facts_(facts), json_(json), board_(board),
      boardIndex_(boardIndex) {}

// linkMode_ empty is what lets the next Start record the box's first transfer anew.
void CPortReport::BeginBox(int box) {
  box_ = box;
  linkMode_.clear();
  announcement_.clear();
  verifyResult_ = nullptr;
}

void CPortReport::Status(const std::string& text) {
  // Without a board the call does nothing; with one, the prefix (a station's counts) comes before
  // every status.
  if (board_) board_->Status(boardIndex_, statusPrefix_ + text);
}

// An event of this port: its name, its label when it has one, the box's
// number in a station.
template <class Json>
Json CPortReport::Event(const char* event) const {
  // Keys in this order: port, label only when set, box only in a station, then event and time.
  Json j = {{"port", port_}};
  if (!label_.empty()) j["label"] = label_;
  if (facts_ && facts_->station) j["box"] = box_;
  j["event"] = event;
  j["time"] = UtcNowText();
  return j;
}

namespace {

// A null word becomes JSON null rather than an empty string.
json Nullable(const char* word) { return word ? json(word) : json(nullptr); }

// kNotRead, and any value not listed, gives "not-read".
const char* VerdictWord(VerifyVerdict v) {
  switch (v) {
    case VerifyVerdict::kVerified: return "verified";
    case VerifyVerdict::kDiffers: return "differs";
    case VerifyVerdict::kAreaShorter: return "area-shorter";
    case VerifyVerdict::kNotRead: break;
  }
  return "not-read";
}

// Box texts and port names are bytes, not always UTF-8: what is not becomes U+FFFD.
std::string Serialise(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Without --json every event is dropped here.
void CPortReport::Emit(const std::string& line) {
  if (json_) json_->Write(line);
}

void CPortReport::Waiting(const char* phase) {
  phase_ = phase;
  if (json_) {
    json j = Event<json>("waiting");
    if (phase_) j["phase"] = phase_;
    Emit(Serialise(j));
  }
  // Resets the throttle of Progress: -1 seconds and a byte count no call can match, so the new
  // transfer's first progress is always sent.
  lastProgressSeconds_ = -1;
  lastProgressBytes_ = UINT64_MAX;
  Status(phase_ ? std::string(phase_) + ": waiting for the box" : "waiting for the box");
}

void CPortReport::Start(bool upload, int kind, uint8_t linkMode, const std::string& announcement,
                        uint64_t bytesTotal) {
  char mode[8];
  // Two upper-case hex digits, for example 5 gives "0x05"; the 8-byte buffer holds that and its
  // terminator.
  std::snprintf(mode, sizeof mode, "0x%02X", linkMode);
  if (json_) {
    json j = Event<json>("start");
    j["direction"] = upload ? "upload" : "download";
    j["kind"] = KindOptionName(kind) ? KindOptionName(kind) : "";
    j["linkmode"] = mode;
    j["announcement"] = announcement;
    j["bytes_total"] = bytesTotal;
    if (phase_) j["phase"] = phase_;
    Emit(Serialise(j));
  }
  // The board shows the kind and LinkMode until the first progress, then the
  // LinkMode before the figures.
  if (!phase_ && linkMode_.empty()) {
    // Only the first transfer of a box without a phase is kept for the journal; a later "verify"
    // or "second-read" Start leaves it as it is.
    linkMode_ = mode;
    announcement_ = announcement;
  }
  // For example, no prefix, phase "verify" and mode 0x05 give "verify 0x05".
  state_ = statusPrefix_ + (phase_ ? std::string(phase_) + " " + mode : std::string(mode));
  Status((phase_ ? std::string(phase_) + ": " : std::string()) + KindDisplayName(kind) + ", " + mode);
}

void CPortReport::Progress(uint64_t done, uint64_t total, double seconds, bool writing, double writingSeconds) {
  // An event goes out only when the byte count changed and at least 0.5 s have passed since the
  // last one sent. After one at 0.1 s, calls at 0.3 s and 0.6 s send only the one at 0.6 s.
  if (json_ && done != lastProgressBytes_ && (lastProgressSeconds_ < 0 || seconds - lastProgressSeconds_ >= 0.5)) {
    lastProgressSeconds_ = seconds;
    lastProgressBytes_ = done;
    json j = Event<json>("progress");
    j["bytes"] = done;
    Emit(Serialise(j));
  }
  if (board_ && board_->Terminal()) {
    // Room for the bar: StatusWidth minus state_ and its two spaces, plus one. Width 60 with state
    // "0x05" gives 60 - 4 - 2 + 1 = 55.
    const int room = board_->StatusWidth() - static_cast<int>(state_.size()) - 2 + 1;
    board_->Status(boardIndex_, state_ + "  " +
                                    (writing ? FormatWritingBar(total, writingSeconds, room)
                                             : FormatProgressBar(done, total, seconds, room)));
  }
}

void CPortReport::Message(const CMessage& message) {
  if (!json_) return;
  json j = Event<json>("message");
  j["id"] = message.Name();
  j["text"] = message.Text();
  // Every icon other than Error is reported as a warning.
  j["level"] = message.Icon() == MsgIcon::Error ? "error" : "warning";
  Emit(Serialise(j));
}

void CPortReport::Line(CliLine line, const std::string& text) {
  if (!json_) return;
  json j = Event<json>("message");
  j["id"] = CliLineRow(line).name;
  j["text"] = text;
  j["level"] = CliLineRow(line).level == MsgIcon::Error ? "error" : "warning";
  Emit(Serialise(j));
}

void CPortReport::Verify(const VerifyReport& v) {
  // The verdict is kept even without --json, as the journal line's "verify" field.
  verifyResult_ = VerdictWord(v.result);
  if (!json_) return;
  json j = Event<json>("verify");
  j["result"] = VerdictWord(v.result);
  j[v.download ? "file_bytes" : "first_bytes"] = v.firstBytes;
  j[v.download ? "area_bytes" : "second_bytes"] = v.secondBytes;
  // -1 means no difference was found, and the key is then left out.
  if (v.firstDifference >= 0) j["first_difference"] = v.firstDifference;
  j["differing_bytes"] = v.differing;
  j[v.download ? "file_sha256" : "first_sha256"] = v.firstSha256;
  j[v.download ? "area_sha256" : "second_sha256"] = v.secondSha256;
  Emit(Serialise(j));
}

std::string CPortReport::End(const PortResult& r) {
  std::string failure;
  // Only a box that ServedABox counts as served, given the power command, gets a journal line.
  if (facts_ && facts_->journal && ServedABox(r, facts_->powerCommand)) {
    // The journal's line: the end with what a record of the box needs.
    json j = {{"time", UtcNowText()}, {"run_id", facts_->runId}, {"port", port_}};
    j["label"] = label_.empty() ? json(nullptr) : json(label_);
    j["box"] = box_;
    j["event"] = "end";
    j["direction"] = facts_->upload ? "upload" : "download";
    j["kind"] = Nullable(KindOptionName(facts_->kind));
    j["linkmode"] = linkMode_.empty() ? json(nullptr) : json(linkMode_);
    // The announcement is null exactly when no LinkMode was recorded, since both are set together
    // by Start.
    j["announcement"] = linkMode_.empty() ? json(nullptr) : json(announcement_);
    if (!facts_->upload) {
      j["file"] = facts_->file;
      j["file_sha256"] = facts_->fileSha256;
    }
    j["result"] = EndWord(r.end);
    j["reason"] = Nullable(ReasonWord(r.reason));
    j["side"] = Nullable(SideWord(r.side));
    j["warnings"] = r.warnings;
    j["bytes"] = r.bytes;
    j["seconds"] = r.seconds;
    j["exit"] = r.Exit();
    j["verify"] = Nullable(verifyResult_);
    if (facts_->upload) {
      j["file"] = r.file.empty() ? json(nullptr) : json(r.file);
      if (!r.file.empty()) {
        j["file_bytes"] = r.fileBytes;
        j["sha256"] = r.fileSha256;
      }
      j["kept"] = r.kept.empty() ? json(nullptr) : json(r.kept);
    }
    std::string error;
    // On failure the text goes out as a message event when there is --json, and is returned either
    // way.
    if (!facts_->journal->Append(Serialise(j), &error)) {
      failure = "cannot write the journal '" + facts_->journal->Path() + "': " + error + "; box " +
                std::to_string(box_) + " on " + port_ + " is not recorded there" +
                (facts_->station ? "; this port serves no further box" : "");
      Line(CliLine::kJournalFailed, failure);
    }
  }
  if (json_) {
    json j = Event<json>("end");
    j["result"] = EndWord(r.end);
    j["reason"] = Nullable(ReasonWord(r.reason));
    j["side"] = Nullable(SideWord(r.side));
    j["bytes"] = r.bytes;
    j["seconds"] = r.seconds;
    j["exit"] = r.Exit();
    j["warnings"] = r.warnings;
    if (!r.file.empty()) {
      j["file"] = r.file;
      j["file_bytes"] = r.fileBytes;
      j["sha256"] = r.fileSha256;
      if (!r.kept.empty()) j["kept"] = r.kept;
    }
    Emit(Serialise(j));
  }
  if (board_) {
    char text[128];
    // The board's text is cut to 127 bytes by the buffer.
    if (r.Completed())
      std::snprintf(text, sizeof text, "%s: %s", EndWord(r.end), FormatSummary(r.bytes, r.seconds).c_str());
    else
      std::snprintf(text, sizeof text, "%s (exit %d)", EndWord(r.end), r.Exit());
    Status(text);
  }
  return failure;
}

// The journal is shared by every port, so a failure on any port shows here.
bool CPortReport::JournalFailed() const { return facts_ && facts_->journal && facts_->journal->Failed(); }

// Unlike Event, the summary carries no box number.
void CPortReport::Summary(const StationTally& t, int exit) {
  if (!json_) return;
  json j = {{"port", port_}};
  if (!label_.empty()) j["label"] = label_;
  j["event"] = "summary";
  j["time"] = UtcNowText();
  j["boxes"] = t.Boxes();
  j["completed"] = t.completed;
  j["failed"] = t.failed;
  j["seconds"] = t.seconds;
  j["boxes_per_hour"] = t.BoxesPerHour();
  j["exit"] = exit;
  Emit(Serialise(j));
}

// ---- the run -----------------------------------------------------------------

std::string UtcNowText() {
  const auto now = std::chrono::system_clock::now();
  // Milliseconds since the epoch are split in two: 1234567 ms gives second 1234 and ".567".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm {};
  gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string NewRunId() {
  std::random_device random;
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // Each draw gives four hex digits from its low 16 bits, lowest nibble first: 0x1234 gives
    // "4321". Eight draws make 32 digits.
    const uint32_t v = random();
    for (int k = 0; k < 4; ++k) id += kHex[(v >> (k * 4)) & 15];
  }
  return id;
}

void ReportRun(CJsonOut& out, const RunFacts& facts, bool verify, const std::vector<std::string>& ports,
               const std::vector<std::string>& labels, uint64_t fileBytes) {
  json j = {{"event", "run"}, {"time", UtcNowText()}, {"schema", 1}, {"run_id", facts.runId},
            {"program", "kelvane-cli"},  {"version", KELVANE_VERSION}};
  j["direction"] = facts.upload ? "upload" : "download";
  j["kind"] = Nullable(KindOptionName(facts.kind));
  j["verify"] = verify;
  j["ports"] = ports;
  bool labelled = false;
  // "labels" is written only when at least one port has a label; unlabelled ports then show as
  // null.
  for (const auto& l : labels) labelled |= !l.empty();
  if (labelled) {
    json list = json::array();
    for (const auto& l : labels) list.push_back(l.empty() ? json(nullptr) : json(l));
    j["labels"] = list;
  }
  j["station"] = facts.station;
  if (!facts.upload) {
    j["file"] = facts.file;
    j["file_bytes"] = fileBytes;
    j["file_sha256"] = facts.fileSha256;
  }
  out.Write(Serialise(j));
}

// ---- the summary table -------------------------------------------------------

std::string FormatPortTable(const std::vector<std::string>& ports, const std::vector<PortResult>& results) {
  // The port column is at least 4 wide, for its heading. Rows stop at the shorter of the two
  // vectors.
  size_t w = 4;
  for (const auto& p : ports) w = std::max(w, Printable(p).size());
  auto pad = [](std::string s, size_t n) {
    if (s.size() < n) s.resize(n, ' ');
    return s;
  };
  std::string out = pad("port", w) + "  " + pad("result", 12) + "  " + "     bytes" + "  " + "seconds" + "  " +
                    "     bytes/s";
  for (size_t i = 0; i < ports.size() && i < results.size(); ++i) {
    const PortResult& r = results[i];
    char figures[96];
    std::snprintf(figures, sizeof figures, "%10llu  %7.2f  %12.0f", static_cast<unsigned long long>(r.bytes),
                  r.seconds, r.seconds > 0.001 ? r.bytes / r.seconds : 0.0);
    out += "\n" + pad(Printable(ports[i]), w) + "  " + pad(EndWord(r.end), 12) + "  " + figures;
  }
  return out;
}

std::string FormatStationTable(const std::vector<std::string>& ports, const std::vector<StationTally>& tallies) {
  size_t w = 5;
  for (const auto& p : ports) w = std::max(w, Printable(p).size());
  auto pad = [](std::string s, size_t n) {
    if (s.size() < n) s.resize(n, ' ');
    return s;
  };
  std::string out = pad("port", w) + "  boxes  completed  failed     hours  boxes/hour";
  StationTally total;
  double longest = 0;
  auto row = [&](const std::string& name, const StationTally& t) {
    char figures[96];
    std::snprintf(figures, sizeof figures, "%5d  %9d  %6d  %8.2f  %10.1f", t.Boxes(), t.completed, t.failed,
                  t.seconds / 3600.0, t.BoxesPerHour());
    out += "\n" + pad(name, w) + "  " + figures;
  };
  for (size_t i = 0; i < ports.size() && i < tallies.size(); ++i) {
    row(Printable(ports[i]), tallies[i]);
    total.completed += tallies[i].completed;
    total.failed += tallies[i].failed;
    longest = std::max(longest, tallies[i].seconds);
  }
  // The total's time is the longest port's, not the sum. Port A with 10 boxes in 2 h and port B
  // with 6 in 1 h give 16 boxes over 2 h, that is 8 per hour.
  total.seconds = longest;  // the ports serve side by side
  // A single port gets no total row.
  if (ports.size() > 1) row("total", total);
  return out;
}

}  // namespace kelvane::cli
