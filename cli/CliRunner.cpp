#include "CliRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

#include "CliOwner.h"
#include "serial/OpenFailureText.h"
#include "serial/PortResolver.h"
#include "CliTrace.h"
#include "image/ImageFile.h"
#include "image/Select.h"
#include "protocol/CheckImage.h"
#include "protocol/Kinds.h"
#include "protocol/Receiver.h"
#include "serial/SerialLink.h"
#include "serial/Tick.h"

namespace kelvane::cli {

// ---- Ctrl-C -----------------------------------------------------------------

CInterrupt::CInterrupt() {
  if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

CInterrupt::~CInterrupt() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void CInterrupt::Raise() {
  const char c = 1;
  if (fds_[1] >= 0) {
    const ssize_t r = write(fds_[1], &c, 1);  // a full pipe already says "raised"
    (void)r;
  }
}

bool CInterrupt::Take() {
  if (fds_[0] < 0) return false;
  bool raised = false;
  char buf[64];
  while (read(fds_[0], buf, sizeof buf) > 0) raised = true;
  return raised;
}

// ---- exit status and open failures -----------------------------------------

int DecideExitStatus(const Outcome& o) {
  if (o.waitExpired) return kExitWaitExpired;
  if (o.interrupted) return kExitFailed;
  return o.completed && !o.errorShown ? kExitCompleted : kExitFailed;
}

// ---- one run ----------------------------------------------------------------

namespace {

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

double SecondsBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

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

// True when a loader of some LinkMode accepts the file as `kind`; otherwise
// the rules that refused it, per LinkMode.
bool AcceptedByAnyLinkMode(const std::string& path, int kind, std::string* rules) {
  std::vector<std::pair<std::string, std::string>> refused;  // LinkModes, the rule they share
  for (uint8_t mode : {0x20, 0x30, 0x40}) {
    CImageFile file;
    uint8_t desc[5] = {};
    if (!file.Open(path)) return true;  // unreadable now: the transfer reports it as it goes
    if (CheckImage(mode, kind, file, desc)) return true;
    char name[8];
    snprintf(name, sizeof name, "0x%02X", mode);
    const std::string rule = CheckImageRule(mode, kind);
    if (!refused.empty() && refused.back().second == rule) refused.back().first += std::string("/") + name;
    else refused.emplace_back(name, rule);
  }
  rules->clear();
  for (const auto& [modes, rule] : refused) *rules += (rules->empty() ? "LinkMode " : "; LinkMode ") + modes + ": " + rule;
  return false;
}

}  // namespace

// Settles the Download's kind (its preselection messages count only when they
// choose the kind) and status line; false, said, when the file cannot be
// read, is named as a picture but is none, or is taken by no loader.
bool PlanRun(const CliOptions& options, CConsole& console, RunPlan* plan) {
  plan->kind = options.kind;
  plan->status = options.output;
  if (options.upload) return true;
  MessageFn show = [&](const CMessage& m) {
    console.Line(FormatMessageLines(m.Text(), m.Icon() == MsgIcon::Error));
    plan->messages.push_back(m);
  };
  const CSelection sel = SelectImageFile(options.file, kDefaultKind, plan->kind < 0 ? show : MessageFn());
  if (!sel.selected) {
    console.Line("kelvane-cli: cannot read '" + Printable(options.file) + "'");
    return false;
  }
  // A file that says it is a picture but fails the picture check would be
  // sent as whatever its size suggests: only on the operator's word.
  if (plan->kind < 0 && EndsInJpg(options.file) && sel.kind != kStillImage) {
    console.Line("kelvane-cli: '" + Printable(options.file) +
                 "' is named as a picture but is not one a box takes; give --kind " + KindOptionName(sel.kind) +
                 " if it is really meant as " + KindDisplayName(sel.kind));
    return false;
  }
  if (plan->kind < 0) plan->kind = sel.kind;
  plan->status = sel.status;
  plan->knownTotal = FileSize(options.file);
  // No box could take it: say why now, not after the box has been switched on.
  std::string rules;
  if (!AcceptedByAnyLinkMode(options.file, plan->kind, &rules)) {
    console.Line("kelvane-cli: '" + Printable(options.file) + "' cannot be sent as " + KindDisplayName(plan->kind) +
                 ": " + rules);
    return false;
  }
  return true;
}

std::string BannerText(const CliOptions& options, const RunPlan& plan) {
  const std::string speed = std::to_string(BaudForIndex(options.baudIndex)) + " bit/s";
  if (options.upload)
    return "Upload of " + std::string(KindDisplayName(plan.kind)) + " into '" + Printable(options.output) + "' at " +
           speed;
  return "Download of '" + Printable(options.file) + "' (" + std::to_string(plan.knownTotal) + " bytes) as " +
         KindDisplayName(plan.kind) + " at " + speed;
}

namespace {

// The open failure as the window would show it: the message, then a line
// naming the device, the system's reason and a hint.
void ReportOpenFailure(CConsole& console, CPortReport* report, const std::string& portText, const std::string& device,
                       OpenFailure failure, const std::string& reason) {
  console.Line(MessageRow(MsgId::kOpenError).text);
  if (report) report->Message(MsgId::kOpenError);
  console.Line(Printable(ExplainOpenFailure(portText, device, failure, reason, OpenHintFor::kFrontEnd)));
}

// Tells the link which device to open: a port-list number, a device path,
// or the USB adapter with the given serial number (false, reported, when
// none is plugged in).
bool PointAtPort(const CliOptions& options, CConsole& console, CPortReport* report, CSerialLink& link) {
  std::string devicePath = options.devicePath;
  if (!options.serialNumber.empty()) {
    devicePath = FindPortBySerialNumber(options.serialNumber, options.portRoot);
    if (devicePath.empty()) {
      ReportOpenFailure(console, report, options.portText, "", OpenFailure::NotFound,
                        "no USB adapter with serial number " + options.serialNumber + " is plugged in");
      return false;
    }
  }
  if (devicePath.empty()) {
    link.nPort.store(static_cast<uint8_t>(options.portNumber));
  } else {
    link.SetDevicePath(devicePath);
  }
  return true;
}

// Opens the link. The worker threads take the signal mask of the thread that
// starts them: Ctrl-C is then always delivered here, never in the middle of
// their I/O.
int OpenWithSignalsBlocked(CSerialLink& link) {
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  const int opened = link.Open();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return opened;
}

// Bytes from the box that lead nowhere for this long get a hint.
constexpr uint32_t kIgnoredHintMs = 3000;

// Watches one open link until it closes: Ctrl-C, --wait, what the threads'
// messages mean, a stalled transfer, the watchdog and the progress bar. Each
// pass of Run's loop takes these steps in turn.
class CTransferWatch {
 public:
  CTransferWatch(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                 const RunLimits& limits, CCliOwner& owner, CLineMonitor& monitor, CSerialLink& link,
                 CPortReport* report)
      : options_(options), plan_(plan), console_(console), interrupt_(interrupt), limits_(limits), owner_(owner),
        monitor_(monitor), link_(link), report_(report), startTick_(GetTickMs()) {}

  // Runs until the link has closed and its threads have ended; the outcome.
  Outcome Run() {
    while (link_.IsOpen()) {
      pollfd pfd{interrupt_.Fd(), POLLIN, 0};
      poll(&pfd, interrupt_.Fd() >= 0 ? 1 : 0, 50);
      now_ = GetTickMs();
      st_ = owner_.Snapshot();
      TakeInterrupt();
      accepted_ = accepted_ || monitor_.Transmitted() || st_.uploadNameAsked || st_.pathAsked || st_.messageCount > 0;
      ReportStart();
      ReportProgress();
      HintIfIgnored();
      ExpireWait();
      TakeMessages();
      CancelIfStalled();
      Watchdog();
      if (cancelled_ && link_.IsOpen() && now_ - cancelTick_ > limits_.closeAfterCancelMs) link_.Close();
      Draw();
    }
    // The link is closed; the threads may still be showing their last message.
    link_.WaitForThreads();
    console_.ClearBar();
    st_ = owner_.Snapshot();
    ReportStart();
    for (const auto& m : owner_.MessagesFrom(seenMessages_)) {
      if (report_) report_->Message(m);
      ExplainRefusal(m);
      outcome_.Note(m);
    }
    return outcome_;
  }

  // Bytes moved so far and the data phase's seconds, as the summary gives them.
  uint64_t BytesMoved(const CCliOwner::State& st) const {
    uint64_t done = 0, total = 0;
    ProgressBytes(st, plan_.knownTotal, &done, &total);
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

  // Ctrl-C acts as the Cancel button.
  void TakeInterrupt() {
    if (!interrupt_.Take() || outcome_.interrupted) return;
    outcome_.interrupted = true;
    if (st_.writing && !st_.cancelEnabled) {
      // The window offers no Cancel while the box writes its flash; all
      // that is left is to disconnect. The box finishes the write itself.
      console_.Line("kelvane-cli: interrupted while the box writes its flash; let it finish before you "
                    "switch it off");
      Cancel(true);
    } else {
      console_.Line("kelvane-cli: interrupted");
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
      console_.Line(std::string("kelvane-cli: the box is sending, but not an announcement this program takes for ") +
                    KindDisplayName(plan_.kind) + "; is the kind right? (--trace shows the bytes)");
    }
  }

  void ExpireWait() {
    if (accepted_ || options_.waitSeconds <= 0 || cancelled_ ||
        now_ - startTick_ <= static_cast<uint32_t>(options_.waitSeconds * 1000.0))
      return;
    outcome_.waitExpired = true;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", options_.waitSeconds);
    console_.Line(std::string("kelvane-cli: no box answered within ") + secs +
                  " s (--wait): is it switched on, on this port, and does it take this kind?");
    Cancel(true);
  }

  // The "start" event once the data phase has begun: the LinkMode is known then.
  void ReportStart() {
    if (!report_ || startReported_ || !st_.started) return;
    startReported_ = true;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, plan_.knownTotal, &done, &total);
    report_->Start(options_.upload, plan_.kind, link_.linkMode.load(), total);
  }

  // After kFileIncorrect (the box's loader does not take the file as
  // this kind), one line names the rule of the loader's LinkMode.
  void ExplainRefusal(const CMessage& m) {
    if (m.id != MsgId::kFileIncorrect || refusalExplained_) return;
    refusalExplained_ = true;
    char mode[8];
    std::snprintf(mode, sizeof mode, "0x%02X", link_.linkMode.load());
    console_.Line(std::string("kelvane-cli: the box's loader (LinkMode ") + mode + ") refused it: " +
                  CheckImageRule(link_.linkMode.load(), plan_.kind));
  }

  // What each new message means for a transfer nobody watches. Only the
  // messages of this pass's snapshot: a later one waits for the next pass,
  // which sees the state that came with it.
  void TakeMessages() {
    auto messages = owner_.MessagesFrom(seenMessages_);
    if (messages.size() > st_.messageCount - seenMessages_)
      messages.erase(messages.begin() + static_cast<long>(st_.messageCount - seenMessages_), messages.end());
    for (const auto& m : messages) {
      if (report_) report_->Message(m);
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
    if (errorPending_ && !cancelled_ && now_ - errorTick_ > limits_.stallGraceMs && link_.IsOpen()) {
      console_.Line("kelvane-cli: the transfer stopped after the error; cancelling");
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
    limit += limits_.watchdogMarginMs;
    if (idle > limit && link_.IsOpen()) {
      outcome_.errorShown = true;
      console_.Line("kelvane-cli: nothing moved on the line for " + std::to_string(idle / 1000) + " s; cancelling");
      Cancel(false);
    }
  }

  // Where the data phase stands, for the report: before this pass's
  // messages, so that no progress follows the message that ends it.
  void ReportProgress() {
    if (!report_ || !st_.started || cancelled_ || outcome_.completed) return;
    const auto t = SteadyClock::now();
    if (t - lastReport_ < std::chrono::milliseconds(100)) return;
    lastReport_ = t;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, plan_.knownTotal, &done, &total);
    report_->Progress(done, total, SecondsBetween(st_.startTime, t), st_.writing,
                      st_.writing ? SecondsBetween(st_.writingTime, t) : 0.0);
  }

  void Draw() {
    if (!console_.Terminal() || options_.quiet || !st_.started || cancelled_) return;
    const auto t = SteadyClock::now();
    if (t - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = t;
    uint64_t done = 0, total = 0;
    ProgressBytes(st_, plan_.knownTotal, &done, &total);
    if (st_.writing)
      console_.Bar(FormatWritingBar(total, SecondsBetween(st_.writingTime, t), console_.Width()));
    else
      console_.Bar(FormatProgressBar(done, total, SecondsBetween(st_.startTime, t), console_.Width()));
  }

  const CliOptions& options_;
  const RunPlan& plan_;
  CConsole& console_;
  CInterrupt& interrupt_;
  const RunLimits& limits_;
  CCliOwner& owner_;
  CLineMonitor& monitor_;
  CSerialLink& link_;
  CPortReport* report_;

  Outcome outcome_;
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
  bool rxSeen_ = false, hinted_ = false;
  uint32_t firstRxTick_ = 0;
  SteadyClock::time_point lastDraw_ = SteadyClock::now() - std::chrono::seconds(1);
  SteadyClock::time_point lastReport_ = SteadyClock::now() - std::chrono::seconds(1);
};

}  // namespace

namespace {

// The end of a run that never reached a transfer.
PortResult EndBeforeTransfer(int exitStatus, const char* result, CPortReport* report) {
  PortResult r;
  r.exitStatus = exitStatus;
  r.result = result;
  if (report) report->End(r);
  return r;
}

}  // namespace

PortResult RunPlanned(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                      const RunLimits& limits, CPortReport* report, bool banner) {
  const auto origin = SteadyClock::now();
  if (report)
    for (const CMessage& m : plan.messages) report->Message(m);
  CCliOwner owner(console, plan.kind, options.upload ? 1 : 0, options.baudIndex, options.upload ? "" : options.file,
                  plan.status);
  CLineMonitor monitor(console, options.trace, origin);
  // Declared after the owner and the monitor: its destructor joins the
  // threads, which may still be calling them.
  CSerialLink link;
  link.SetOwner(&owner);
  link.SetTrace(&monitor);
  link.bSaveChannelList.store(options.keepChannels ? 1 : 0);
  if (!PointAtPort(options, console, report, link)) return EndBeforeTransfer(kExitOpen, "open-failed", report);

  if (banner && !options.quiet) console.Line(BannerText(options, plan));
  if (!OpenWithSignalsBlocked(link)) {
    ReportOpenFailure(console, report, options.portText, link.LastDevice(), link.LastFailure(),
                      link.LastFailureReason());
    return EndBeforeTransfer(kExitOpen, "open-failed", report);
  }
  if (!options.quiet) {
    const std::string where =
        options.portText.find('/') == std::string::npos ? options.portText + " (" + link.LastDevice() + ")"
                                                        : options.portText;
    console.Line("Waiting for the box on " + Printable(where) + ": switch the box on now.");
  }
  if (report) report->Waiting();

  CTransferWatch watch(options, plan, console, interrupt, limits, owner, monitor, link, report);
  const Outcome outcome = watch.Run();
  const auto end = SteadyClock::now();

  PortResult r;
  r.exitStatus = DecideExitStatus(outcome);
  r.result = r.exitStatus == kExitCompleted      ? "completed"
             : r.exitStatus == kExitWaitExpired  ? "no-box"
             : outcome.interrupted               ? "interrupted"
                                                 : "failed";
  const CCliOwner::State st = owner.Snapshot();
  r.seconds = st.started ? SecondsBetween(st.startTime, end) : 0.0;
  if (r.exitStatus == kExitCompleted) {
    r.bytes = st.bytesReported ? st.bytesDone : options.upload ? FileSize(options.output) : plan.knownTotal;
    console.Line(FormatSummary(r.bytes, r.seconds));
    if (options.upload) r.file = options.output;
  } else {
    r.bytes = watch.BytesMoved(st);
  }
  if (report) report->End(r);
  return r;
}

int RunTransfer(const CliOptions& options, CConsole& console, CInterrupt& interrupt, const RunLimits& limits,
                CPortReport* report) {
  RunPlan plan;
  if (!PlanRun(options, console, &plan)) return EndBeforeTransfer(kExitUsage, "failed", report).exitStatus;
  return RunPlanned(options, plan, console, interrupt, limits, report, true).exitStatus;
}

}  // namespace kelvane::cli
