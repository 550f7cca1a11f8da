/*
 * Acts as the worker threads' owner on a terminal. Each callback takes mu_, updates the shared
 * State record or the message list, and refreshes the activity tick. The runner polls that state
 * through Snapshot and MessagesFrom to judge progress and the end of the transfer. The kind,
 * direction and speed selections are fixed at construction. EffectOf turns a message's effect row
 * into what an unwatched run should do.
 */
#include "CliOwner.h"

#include "serial/Tick.h"

namespace kelvane::cli {

CCliOwner::CCliOwner(CConsole& console, int kind, int direction, int baudIndex, std::string selectedPath,
                     std::string statusText)
    : console_(console),
      kind_(kind),
      direction_(direction),
      baudIndex_(baudIndex),
      path_(std::move(selectedPath)),
      status_(std::move(statusText)) {
  // The activity tick starts at construction, so the runner's idle measure has a base before any
  // thread calls in.
  state_.lastActivityTick = GetTickMs();
}

void CCliOwner::Touch() { state_.lastActivityTick = GetTickMs(); }

void CCliOwner::MarkStarted() {
  // Only the first call sets startTime; later UpdateControls(1) or OnTransferBytes calls keep it,
  // so elapsed time counts from the first sign of the data phase.
  if (state_.started) return;
  state_.started = true;
  state_.startTime = SteadyClock::now();
}

void CCliOwner::SetProgressRange(uint16_t maxPos) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.progressMax = maxPos;
  Touch();
}

void CCliOwner::SetProgressPos(int pos) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.progressPos = pos;
  Touch();
}

void CCliOwner::ShowWriting(bool show) {
  std::lock_guard<std::mutex> lock(mu_);
  // writingTime is taken only on the change from not writing to writing; repeated
  // ShowWriting(true) calls keep the first time.
  if (show && !state_.writing) state_.writingTime = SteadyClock::now();
  state_.writing = show;
  Touch();
}

void CCliOwner::EnableCancel(bool enable) {
  std::lock_guard<std::mutex> lock(mu_);
  // No Touch here: enabling or disabling Cancel does not count as progress.
  state_.cancelEnabled = enable;
}

void CCliOwner::UpdateControls(uint8_t busy) {
  std::lock_guard<std::mutex> lock(mu_);
  // busy values other than 0 and 1 change nothing.
  if (busy == 1) {
    state_.busy = true;
    state_.cancelEnabled = true;
    MarkStarted();
    Touch();
  } else if (busy == 0) {
    state_.busy = false;
    state_.cancelEnabled = false;
    // Only the progress position is reset when busy ends; byte counts, started and startTime stay
    // for the runner.
    state_.progressPos = 0;
  }
}

void CCliOwner::ShowMessage(const CMessage& message) {
  // Printed first, recorded after: once the runner sees the message, its
  // line is already out, so nothing the runner prints can come before it.
  console_.Line(FormatMessage(message));
  std::lock_guard<std::mutex> lock(mu_);
  messages_.push_back(message);
  state_.messageCount = messages_.size();
  Touch();
}

void CCliOwner::UploadFileName() {
  // The destination is fixed by the command line; the call only tells that
  // the box's signature has been accepted for an Upload.
  std::lock_guard<std::mutex> lock(mu_);
  state_.uploadNameAsked = true;
  Touch();
}

std::string CCliOwner::StatusText() {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::string CCliOwner::SelectedPath() {
  std::lock_guard<std::mutex> lock(mu_);
  // pathAsked is set even when path_ has been cleared, because it records the lookup, not its
  // result.
  state_.pathAsked = true;
  return path_;
}

void CCliOwner::ClearSelectedPath() {
  std::lock_guard<std::mutex> lock(mu_);
  path_.clear();
}

void CCliOwner::OnTransferBytes(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.bytesDone = done;
  state_.bytesTotal = total;
  state_.bytesReported = true;
  MarkStarted();
  Touch();
}

void CCliOwner::OnBoxAnnouncedAgain() {
  // Direction 1 gets the area wording and any other direction gets the file-kind wording; no lock
  // is taken because only const members are read.
  console_.Line(direction_ == 1
                    ? "the box announced itself again instead of answering: it may not have this area"
                    : "the box announced itself again instead of answering: it may not take this kind of file");
}

void CCliOwner::OnEarlierFileKept(const std::string& backupPath) {
  std::string destination;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.keptEarlier = backupPath;
    // status_ is copied under the lock and printed after it is released, so the console write
    // never holds mu_.
    destination = status_;
  }
  console_.Line(EarlierFileKeptLine(destination, backupPath));
}

std::string EarlierFileKeptLine(const std::string& destination, const std::string& backupPath) {
  return "kelvane-cli: the earlier '" + Printable(destination) + "' held other data; it is kept as '" +
         Printable(backupPath) + "'";
}

CCliOwner::State CCliOwner::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy is returned, so the runner reads one consistent state without keeping the lock.
  return state_;
}

std::vector<CMessage> CCliOwner::MessagesFrom(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  // The runner passes how many messages it has already taken; for example, with 3 recorded and
  // index 1 it gets messages 1 and 2, and an index of 3 or more gets none.
  if (index >= messages_.size()) return {};
  return {messages_.begin() + static_cast<long>(index), messages_.end()};
}

MessageEffect EffectOf(const CMessage& message) {
  switch (message.Effect()) {
    case MsgEffect::kLeftOpen:      // the window would wait for the operator
    case MsgEffect::kGoesOnInVain:  // nobody gains from the rest of the transfer
      return MessageEffect::CancelNow;
    case MsgEffect::kEnds:
      // An ending message counts as an error ending only with the Error icon; any other ending
      // needs no action.
      return message.Icon() == MsgIcon::Error ? MessageEffect::EndsOrStalls : MessageEffect::None;
    case MsgEffect::kCompletes:
    case MsgEffect::kGoesOn:
    case MsgEffect::kInformation:
      break;
  }
  return MessageEffect::None;
}

}  // namespace kelvane::cli
