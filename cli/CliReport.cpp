#include "CliReport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "CliConsole.h"
#include "CliOptions.h"

namespace kelvane::cli {

// Keys in the order written: "port" and "event" first, as a person reads a line.
using json = nlohmann::ordered_json;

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
  for (const auto& p : ports_) nameWidth_ = std::max(nameWidth_, Printable(p).size());
}

void CBoard::EraseLocked() {
  if (!drawn_) return;
  // Up to the first status line, and everything from there down.
  sink_("\r\033[" + std::to_string(ports_.size()) + "A\033[J");
  drawn_ = false;
}

void CBoard::DrawLocked() {
  if (!terminal_ || finished_) return;
  std::string text;
  for (size_t i = 0; i < ports_.size(); ++i) {
    std::string name = Printable(ports_[i]);
    name.resize(nameWidth_, ' ');
    std::string line = name + "  " + status_[i];
    if (static_cast<int>(line.size()) > width_ - 1) line.resize(static_cast<size_t>(width_ - 1));
    text += line + "\n";
  }
  sink_(text);
  drawn_ = true;
}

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
  if (terminal_ && !drawn_) DrawLocked();
  finished_ = true;
  drawn_ = false;  // what is on the screen now stays
}

// ---- one port's report -------------------------------------------------------

CPortReport::CPortReport(std::string port, CJsonOut* json, CBoard* board, size_t boardIndex)
    : port_(std::move(port)), json_(json), board_(board), boardIndex_(boardIndex) {}

namespace {

json Event(const std::string& port, const char* event) { return json{{"port", port}, {"event", event}}; }

// Box texts and port names are bytes, not always UTF-8: what is not becomes U+FFFD.
std::string Serialise(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

void CPortReport::Emit(const std::string& line) {
  if (json_) json_->Write(line);
}

void CPortReport::Waiting(const char* phase) {
  phase_ = phase;
  if (json_) {
    json j = Event(port_, "waiting");
    if (phase_) j["phase"] = phase_;
    Emit(Serialise(j));
  }
  lastProgressSeconds_ = -1;
  lastProgressBytes_ = UINT64_MAX;
  if (board_) board_->Status(boardIndex_, phase_ ? std::string(phase_) + ": waiting for the box" : "waiting for the box");
}

void CPortReport::Start(bool upload, int kind, uint8_t linkMode, uint64_t bytesTotal) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "0x%02X", linkMode);
  if (json_) {
    json j = Event(port_, "start");
    j["direction"] = upload ? "upload" : "download";
    j["kind"] = KindOptionName(kind) ? KindOptionName(kind) : "";
    j["linkmode"] = mode;
    j["bytes_total"] = bytesTotal;
    if (phase_) j["phase"] = phase_;
    Emit(Serialise(j));
  }
  // The board shows the kind and LinkMode until the first progress, then the
  // LinkMode before the figures.
  state_ = phase_ ? std::string(phase_) + " " + mode : std::string(mode);
  if (board_) board_->Status(boardIndex_, (phase_ ? std::string(phase_) + ": " : std::string()) +
                                              KindDisplayName(kind) + ", " + mode);
}

void CPortReport::Progress(uint64_t done, uint64_t total, double seconds, bool writing, double writingSeconds) {
  if (json_ && done != lastProgressBytes_ && (lastProgressSeconds_ < 0 || seconds - lastProgressSeconds_ >= 0.5)) {
    lastProgressSeconds_ = seconds;
    lastProgressBytes_ = done;
    json j = Event(port_, "progress");
    j["bytes"] = done;
    Emit(Serialise(j));
  }
  if (board_ && board_->Terminal()) {
    const int room = board_->StatusWidth() - static_cast<int>(state_.size()) - 2 + 1;
    board_->Status(boardIndex_, state_ + "  " +
                                    (writing ? FormatWritingBar(total, writingSeconds, room)
                                             : FormatProgressBar(done, total, seconds, room)));
  }
}

void CPortReport::Message(const CMessage& message) {
  if (!json_) return;
  json j = Event(port_, "message");
  j["text"] = message.Text();
  j["level"] = message.Icon() == MsgIcon::Error ? "error" : "warning";
  Emit(Serialise(j));
}

void CPortReport::Verify(const VerifyReport& v) {
  if (!json_) return;
  json j = Event(port_, "verify");
  j["result"] = v.result;
  j[v.download ? "file_bytes" : "first_bytes"] = v.firstBytes;
  j[v.download ? "area_bytes" : "second_bytes"] = v.secondBytes;
  if (v.firstDifference >= 0) j["first_difference"] = v.firstDifference;
  j["differing_bytes"] = v.differing;
  j[v.download ? "file_sha256" : "first_sha256"] = v.firstSha256;
  j[v.download ? "area_sha256" : "second_sha256"] = v.secondSha256;
  Emit(Serialise(j));
}

void CPortReport::End(const PortResult& r) {
  if (json_) {
    json j = Event(port_, "end");
    j["result"] = r.result;
    j["bytes"] = r.bytes;
    j["seconds"] = r.seconds;
    j["exit"] = r.exitStatus;
    if (!r.file.empty()) {
      j["file"] = r.file;
      j["file_bytes"] = r.fileBytes;
      j["sha256"] = r.fileSha256;
    }
    Emit(Serialise(j));
  }
  if (board_) {
    char text[128];
    if (r.exitStatus == kExitCompleted)
      std::snprintf(text, sizeof text, "%s: %s", r.result, FormatSummary(r.bytes, r.seconds).c_str());
    else
      std::snprintf(text, sizeof text, "%s (exit %d)", r.result, r.exitStatus);
    board_->Status(boardIndex_, text);
  }
}

// ---- the summary table -------------------------------------------------------

std::string FormatPortTable(const std::vector<std::string>& ports, const std::vector<PortResult>& results) {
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
    out += "\n" + pad(Printable(ports[i]), w) + "  " + pad(r.result, 12) + "  " + figures;
  }
  return out;
}


}  // namespace kelvane::cli
