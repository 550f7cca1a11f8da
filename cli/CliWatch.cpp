#include "CliWatch.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "CliInfo.h"
#include "CliPower.h"
#include "protocol/CheckImage.h"
#include "protocol/Receiver.h"
#include "protocol/ReceiverState.h"
#include "serial/Tick.h"

namespace kelvane::cli {

double SecondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string IgnoredAnnouncementLine(const std::vector<uint8_t>& received, int kind, int direction) {
  const std::string taken = TakenAnnouncementsText(kind, direction);
  return "kelvane-cli: the box is sending (" + HexBytes(received) + "), but not an announcement this program takes for " +
         KindDisplayName(kind) + (taken.empty() ? std::string(" (none is)") : ", which are " + taken +
         ", with 20 10 in place of 03 04 too") + "; is the kind right? (--trace shows every byte)";
}

namespace {

// Bytes done and total from whatever the threads reported: their byte counts
// when they give them, otherwise the progress bar's position.
void ProgressBytes(const CCliOwner::State& st, uint64_t knownTotal, uint64_t* done, uint64_t* total) {
  if (st.bytesReported) {
    *done = st.bytesDone;
    *total = st.bytesTotal;
    return;
  }
  *total = knownTotal;
  const double fraction = st.progressMax ? std::clamp(st.progressPos / double(st.progressMax), 0.0, 1.0) : 0.0;
  *done = static_cast<uint64_t>(fraction * static_cast<double>(knownTotal));
}

// Bytes from the box that lead nowhere for this long get a hint.
constexpr uint32_t kIgnoredHintMs = 3000;

// Watches one open link until it closes: Ctrl-C, --wait, what the threads'
// messages mean, a stalled transfer, the watchdog and the progress bar. Each
// pass of Run's loop takes these steps in turn.
class CTransferWatch {
 public:
  CTransferWatch(CPortSession& session, const Leg& leg, CCliOwner& owner, CLineMonitor& monitor, CSerialLink& link,
                 CPowerCommand* power)
      : session_(session), options_(session.Options()), leg_(leg), owner_(owner), monitor_(monitor), link_(link),
        power_(power), startTick_(GetTickMs()) {}

  // Runs until the link has closed and its threads have ended; the outcome.
  Outcome Run() {
    while (link_.IsOpen()) {
      Sleep(50);
      now_ = GetTickMs();
      st_ = owner_.Snapshot();
      TakeInterrupt();
      accepted_ = accepted_ || monitor_.Transmitted() || st_.uploadNameAsked || st_.pathAsked || st_.messageCount > 0;
      // After this pass's acceptance: a box answered meanwhile is a transfer under way.
      WatchPower();
      ReportStart();
      ReportProgress();
      HintIfIgnored();
      ExpireWait();
      TakeMessages();
      CancelIfStalled();
      Watchdog();
      if (cancelled_ && link_.IsOpen() && now_ - cancelTick_ > session_.Limits().closeAfterCancelMs) link_.Close();
      Draw();
    }
    // The link is closed; the threads may still be showing their last message.
    link_.WaitForThreads();
    Console().ClearBar();
    // A power command still running is waited for (within its limit), as
    // whatever it does to the box's power is best not cut short; Ctrl-C
    // ends it.
    while (power_ && !power_->Ended()) {
      Sleep(50);
      if (session_.Interrupt().Take()) {
        if (!outcome_.interrupted) Console().Line("kelvane-cli: interrupted");
        outcome_.interrupted = true;
        power_->Kill();
      }
      WatchPower();
    }
    st_ = owner_.Snapshot();
    outcome_.answered =
        accepted_ || monitor_.Transmitted() || st_.uploadNameAsked || st_.pathAsked || st_.messageCount > 0;
    ReportStart(true);
    for (const auto& m : owner_.MessagesFrom(seenMessages_)) {
      session_.Report().Message(m);
      ExplainRefusal(m);
      outcome_.Note(m);
    }
    return outcome_;
  }

  // Bytes moved so far, as the summary gives them.
  uint64_t BytesMoved(const CCliOwner::State& st) const {
    uint64_t done = 0, total = 0;
    ProgressBytes(st, leg_.knownTotal, &done, &total);
    return done;
  }

 private:
  void Cancel(bool disconnect) {
    if (cancelled_) return;
    cancelled_ = true;
    cancelTick_ = GetTickMs();
    if (disconnect)
      link_.Close();
    else
      link_.Cancel();
  }

  CConsole& Console() { return session_.Console(); }

  // Waits up to `ms` for Ctrl-C or the power command's output.
  void Sleep(int ms) {
    pollfd pfd[2] = {{session_.Interrupt().Fd(), POLLIN, 0}, {power_ ? power_->Fd() : -1, POLLIN, 0}};
    poll(pfd, 2, ms);
  }

  // The power command's output and end. One that fails or hangs before the
  // box has been answered ends the run; once a transfer is under way, it is
  // not cut short for it (the box may be writing its flash), but the run
  // still counts as failed.
  void WatchPower() {
    if (!power_ || powerSettled_) return;
    power_->Poll();
    if (!power_->Ended()) return;
    powerSettled_ = true;
    // The box can answer only once it has been switched on: --wait counts
    // from here.
    waitFromTick_ = now_;
    waitCounts_ = true;
    if (power_->Failure().empty()) return;
    outcome_.errorShown = true;
    if (accepted_ && link_.IsOpen()) {
      session_.Say(CliLine::kPowerFailedLate, power_->Failure() + "; the transfer under way goes on", &outcome_);
    } else {
      session_.Say(CliLine::kPowerFailed, power_->Failure(), &outcome_);
      if (link_.IsOpen()) Cancel(true);
    }
  }

  // Ctrl-C acts as the Cancel button.
  void TakeInterrupt() {
    if (!session_.Interrupt().Take() || outcome_.interrupted) return;
    outcome_.interrupted = true;
    if (power_) power_->Kill();
    if (st_.busy && !st_.cancelEnabled) {
      // The window offers no Cancel once the last block has gone; all that
      // is left is to disconnect. The box finishes the write itself.
      Console().Line(st_.writing ? "kelvane-cli: interrupted while the box writes its flash; let it finish before "
                                   "you switch it off"
                                 : "kelvane-cli: interrupted after the last block went out, before the box answered "
                                   "it; let it finish before you switch it off");
      Cancel(true);
    } else {
      Console().Line("kelvane-cli: interrupted");
      Cancel(false);
    }
  }

  // Bytes from the box that lead nowhere: most likely an announcement of a
  // loader that does not take this kind, which is ignored without a word.
  void HintIfIgnored() {
    if (!accepted_ && !rxSeen_ && monitor_.Received()) {
      rxSeen_ = true;
      firstRxTick_ = now_;
    }
    if (!accepted_ && rxSeen_ && !hinted_ && !options_.quiet && now_ - firstRxTick_ > kIgnoredHintMs) {
      hinted_ = true;
      Console().Line(IgnoredAnnouncementLine(monitor_.LastReceived(), session_.Plan().kind, leg_.upload ? 1 : 0));
    }
  }

  void ExpireWait() {
    if (accepted_ || options_.waitSeconds <= 0 || cancelled_ || !waitCounts_ ||
        now_ - waitFromTick_ <= static_cast<uint32_t>(options_.waitSeconds * 1000.0))
      return;
    outcome_.waitExpired = true;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", options_.waitSeconds);
    session_.Say(CliLine::kNoBoxAnswered, std::string("no box answered within ") + secs +
                                              " s (--wait): is it switched on, on this port, and does it take this kind?",
                 &outcome_);
    Cancel(true);
  }

  // The "start" event once the data phase has begun: the LinkMode is known
  // then, and for an Upload the size the box announced once it has said it.
  void ReportStart(bool last = false) {
    if (startReported_ || !st_.started || (leg_.upload && !st_.bytesReported && !last)) return;
    startReported_ = true;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, leg_.knownTotal, &done, &total);
    session_.Report().Start(leg_.upload, session_.Plan().kind, link_.linkMode.load(), monitor_.Announcement(), total);
  }

  // After kFileIncorrect (the box's loader does not take the file as
  // this kind), one line names the rule of the loader's LinkMode.
  void ExplainRefusal(const CMessage& m) {
    if (m.id != MsgId::kFileIncorrect || refusalExplained_) return;
    refusalExplained_ = true;
    char mode[8];
    std::snprintf(mode, sizeof mode, "0x%02X", link_.linkMode.load());
    session_.Say(CliLine::kLoaderRule, std::string("the box's loader (LinkMode ") + mode + ") refused it: " +
                                           CheckImageRule(link_.linkMode.load(), session_.Plan().kind),
                 &outcome_);
  }

  // What each new message means for a transfer nobody watches. Only the
  // messages of this pass's snapshot: a later one waits for the next pass,
  // which sees the state that came with it.
  void TakeMessages() {
    auto messages = owner_.MessagesFrom(seenMessages_);
    if (messages.size() > st_.messageCount - seenMessages_)
      messages.erase(messages.begin() + static_cast<long>(st_.messageCount - seenMessages_), messages.end());
    for (const auto& m : messages) {
      session_.Report().Message(m);
      outcome_.Note(m);
      ExplainRefusal(m);
      switch (EffectOf(m)) {
        case MessageEffect::CancelNow:
          Cancel(false);
          break;
        case MessageEffect::EndsOrStalls:
          if (!errorPending_) {
            errorPending_ = true;
            errorTick_ = now_;
          }
          break;
        case MessageEffect::None:
          break;
      }
    }
    seenMessages_ = st_.messageCount;
  }

  void CancelIfStalled() {
    if (errorPending_ && !cancelled_ && now_ - errorTick_ > session_.Limits().stallGraceMs && link_.IsOpen()) {
      session_.Say(CliLine::kStalled, "the transfer stopped after the error; cancelling", &outcome_);
      Cancel(false);
    }
  }

  // The threads' own silence limit, plus a margin, with nothing moving on the
  // line or in the progress. During a LinkMode 0x20 block transfer the
  // threads watch no time at all, so allow the longest limit there.
  void Watchdog() {
    if (!accepted_ || cancelled_) return;
    const uint32_t lineTick = monitor_.LastActivityTick();
    const uint32_t t = GetTickMs();  // read after both ticks, so neither lies ahead of it
    const uint32_t idle = std::min(t - lineTick, t - st_.lastActivityTick);
    uint32_t limit = std::max<uint32_t>(link_.dwRxTimeout.load(), kSilenceReplyMs);
    if (link_.linkMode.load() == 0x20 && link_.bTransferRunning.load())
      limit = std::max<uint32_t>(limit, kSilenceFlashAllMs);
    limit += session_.Limits().watchdogMarginMs;
    if (idle > limit && link_.IsOpen()) {
      session_.Say(CliLine::kNothingMoved, "nothing moved on the line for " + std::to_string(idle / 1000) +
                                               " s; cancelling",
                   &outcome_);
      Cancel(false);
    }
  }

  // Where the data phase stands, for the report: before this pass's
  // messages, so that no progress follows the message that ends it.
  void ReportProgress() {
    if (!startReported_ || cancelled_ || outcome_.completed) return;
    const auto t = SteadyClock::now();
    if (t - lastReport_ < std::chrono::milliseconds(100)) return;
    lastReport_ = t;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, leg_.knownTotal, &done, &total);
    session_.Report().Progress(done, total, SecondsBetween(st_.startTime, t), st_.writing,
                      st_.writing ? SecondsBetween(st_.writingTime, t) : 0.0);
  }

  void Draw() {
    if (!Console().Terminal() || options_.quiet || !st_.started || cancelled_) return;
    const auto t = SteadyClock::now();
    if (t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, leg_.knownTotal, &done, &total);
    if (st_.writing)
      Console().Bar(FormatWritingBar(total, SecondsBetween(st_.writingTime, t), Console().Width()));
    else
      Console().Bar(FormatProgressBar(done, total, SecondsBetween(st_.startTime, t), Console().Width()));
  }

  CPortSession& session_;
  const CliOptions& options_;
  const Leg& leg_;
  CCliOwner& owner_;
  CLineMonitor& monitor_;
  CSerialLink& link_;
  CPowerCommand* power_;  // nullptr: the operator switches the box on

  Outcome outcome_;
  bool powerSettled_ = false;
  bool startReported_ = false;
  CCliOwner::State st_;  // this pass's snapshot
  uint32_t now_ = 0;     // this pass's tick
  bool accepted_ = false;
  bool cancelled_ = false;  // we asked the threads to stop
  uint32_t cancelTick_ = 0;
  bool errorPending_ = false;  // an error that should close the link by itself
  bool refusalExplained_ = false;
  uint32_t errorTick_ = 0;
  size_t seenMessages_ = 0;
  const uint32_t startTick_;
  uint32_t waitFromTick_ = startTick_;  // --wait counts from here: the start, or the power command's end
  bool waitCounts_ = power_ == nullptr;
  bool rxSeen_ = false, hinted_ = false;
  uint32_t firstRxTick_ = 0;
  SteadyClock::time_point lastDraw_ = SteadyClock::now() - std::chrono::seconds(1);
  SteadyClock::time_point lastReport_ = SteadyClock::now() - std::chrono::seconds(1);
};

}  // namespace

Outcome WatchTransfer(CPortSession& session, const Leg& leg, CCliOwner& owner, CLineMonitor& monitor,
                      CSerialLink& link, CPowerCommand* power, uint64_t* bytesMoved) {
  CTransferWatch watch(session, leg, owner, monitor, link, power);
  const Outcome outcome = watch.Run();
  *bytesMoved = watch.BytesMoved(owner.Snapshot());
  return outcome;
}

}  // namespace kelvane::cli
