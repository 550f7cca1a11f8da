#include "CliRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

#include "CliOwner.h"
#include "CliPower.h"
#include "protocol/ReadBack.h"
#include "serial/OpenFailureText.h"
#include "serial/PortResolver.h"
#include "CliTrace.h"
#include "image/ImageFile.h"
#include "image/Select.h"
#include "protocol/CheckImage.h"
#include "protocol/Kinds.h"
#include "protocol/Receiver.h"
#include "protocol/ReceiverState.h"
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
  if (options.verify) {
    if (const std::string problem = VerifyProblem(plan->kind); !problem.empty()) {
      console.Line("kelvane-cli: '" + Printable(options.file) + "' is taken as " + KindDisplayName(plan->kind) +
                   "; " + problem);
      return false;
    }
  }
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
                 CPortReport* report, CPowerCommand* power)
      : options_(options), plan_(plan), console_(console), interrupt_(interrupt), limits_(limits), owner_(owner),
        monitor_(monitor), link_(link), report_(report), power_(power), startTick_(GetTickMs()) {}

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
      if (cancelled_ && link_.IsOpen() && now_ - cancelTick_ > limits_.closeAfterCancelMs) link_.Close();
      Draw();
    }
    // The link is closed; the threads may still be showing their last message.
    link_.WaitForThreads();
    console_.ClearBar();
    // A power command still running is waited for (within its limit), as
    // whatever it does to the box's power is best not cut short; Ctrl-C
    // ends it.
    while (power_ && !power_->Ended()) {
      Sleep(50);
      if (interrupt_.Take()) {
        if (!outcome_.interrupted) console_.Line("kelvane-cli: interrupted");
        outcome_.interrupted = true;
        power_->Kill();
      }
      WatchPower();
    }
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

  // Waits up to `ms` for Ctrl-C or the power command's output.
  void Sleep(int ms) {
    pollfd pfd[2] = {{interrupt_.Fd(), POLLIN, 0}, {power_ ? power_->Fd() : -1, POLLIN, 0}};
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
    if (power_->Failure().empty()) return;
    outcome_.errorShown = true;
    if (accepted_ && link_.IsOpen()) {
      console_.Line("kelvane-cli: " + power_->Failure() + "; the transfer under way goes on");
    } else {
      console_.Line("kelvane-cli: " + power_->Failure());
      if (link_.IsOpen()) Cancel(true);
    }
  }

  // Ctrl-C acts as the Cancel button.
  void TakeInterrupt() {
    if (!interrupt_.Take() || outcome_.interrupted) return;
    outcome_.interrupted = true;
    if (power_) power_->Kill();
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

// One transfer of a run: the first, or one that reads the area back.
enum class Phase { kTransfer, kVerify, kSecondRead };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kVerify: return "verify";
    case Phase::kSecondRead: return "second-read";
    case Phase::kTransfer: break;
  }
  return nullptr;
}

// What the operator is asked to do once the port is open.
std::string WaitingText(const CliOptions& options, const std::string& where, Phase phase) {
  const bool power = !options.powerCommand.empty();
  switch (phase) {
    case Phase::kVerify:
      return std::string("Reading the area back to verify it: ") +
             (power ? "switching the box on again (--power-cmd)." : "switch the box on again now.");
    case Phase::kSecondRead:
      return std::string("Reading the area a second time to check the first read: ") +
             (power ? "switching the box on again (--power-cmd)." : "switch the box on again now.");
    case Phase::kTransfer: break;
  }
  return "Waiting for the box on " + where + ": " +
         (power ? "switching it on (--power-cmd)." : "switch the box on now.");
}

// Opens the link, has the box switched on and runs one transfer to its end.
// Says everything but the report's "end".
PortResult RunPhase(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                    const RunLimits& limits, CPortReport* report, bool alone, Phase phase) {
  const auto origin = SteadyClock::now();
  CCliOwner owner(console, plan.kind, options.upload ? 1 : 0, options.baudIndex, options.upload ? "" : options.file,
                  plan.status);
  CLineMonitor monitor(console, options.trace, origin);
  // Declared after the owner and the monitor: its destructor joins the
  // threads, which may still be calling them.
  CSerialLink link;
  link.SetOwner(&owner);
  link.SetTrace(&monitor);
  link.bSaveChannelList.store(options.keepChannels ? 1 : 0);
  PortResult r;
  r.exitStatus = kExitOpen;
  r.result = "open-failed";
  if (!PointAtPort(options, console, report, link)) return r;

  if (!OpenWithSignalsBlocked(link)) {
    ReportOpenFailure(console, report, options.portText, link.LastDevice(), link.LastFailure(),
                      link.LastFailureReason());
    return r;
  }
  if (!options.quiet || phase != Phase::kTransfer) {
    const std::string where =
        options.portText.find('/') == std::string::npos ? options.portText + " (" + link.LastDevice() + ")"
                                                        : options.portText;
    console.Line(WaitingText(options, Printable(where), phase));
  }
  if (report) report->Waiting(PhaseName(phase));

  // The power switch, once the port listens for the announcement.
  CPowerCommand power;
  if (!options.powerCommand.empty()) {
    const std::string prefix = alone ? Printable(options.portText) + ": " : "";
    std::string error;
    if (!power.Start(
            options.powerCommand, options.portText,
            [&console, prefix](const std::string& line) { console.Line(prefix + Printable(line)); },
            std::chrono::milliseconds(limits.powerLimitMs), &error)) {
      console.Line("kelvane-cli: the power command could not be started: " + error);
      link.Close();
      link.WaitForThreads();
      r.exitStatus = kExitFailed;
      r.result = "failed";
      return r;
    }
  }

  CTransferWatch watch(options, plan, console, interrupt, limits, owner, monitor, link, report,
                       options.powerCommand.empty() ? nullptr : &power);
  const Outcome outcome = watch.Run();
  const auto end = SteadyClock::now();

  r.exitStatus = DecideExitStatus(outcome);
  r.result = r.exitStatus == kExitCompleted      ? "completed"
             : r.exitStatus == kExitWaitExpired  ? "no-box"
             : outcome.interrupted               ? "interrupted"
                                                 : "failed";
  const CCliOwner::State st = owner.Snapshot();
  r.seconds = st.started ? SecondsBetween(st.startTime, end) : 0.0;
  if (outcome.completed && !outcome.interrupted) {
    r.bytes = st.bytesReported ? st.bytesDone : options.upload ? FileSize(options.output) : plan.knownTotal;
    console.Line(FormatSummary(r.bytes, r.seconds));
    if (options.upload) r.file = options.output;
  } else {
    r.bytes = watch.BytesMoved(st);
  }
  return r;
}

// "Stored 'Data.Dat': 131072 bytes, SHA-256 9f86...".
void ReportStored(CConsole& console, PortResult& r) {
  r.fileBytes = FileSize(r.file);
  r.fileSha256 = FileSha256(r.file);
  console.Line("Stored '" + Printable(r.file) + "': " + std::to_string(r.fileBytes) + " bytes, SHA-256 " +
               (r.fileSha256.empty() ? std::string("unreadable") : r.fileSha256));
}

// The options and plan of an Upload of the area a Download of `plan.kind`
// wrote, into `destination`.
void ReadBackRun(const CliOptions& options, const RunPlan& plan, const std::string& destination, CliOptions* up,
                 RunPlan* upPlan) {
  *up = options;
  up->upload = true;
  up->file.clear();
  up->output = destination;
  up->verify = false;
  *upPlan = RunPlan();
  upPlan->kind = plan.kind;
  upPlan->status = destination;
}

PortResult Failed(PortResult r) {
  r.exitStatus = kExitFailed;
  if (std::string(r.result) == "completed") r.result = "failed";
  return r;
}

// Two files compared byte for byte, as the verify event tells it; the
// verdict is left to the caller.
VerifyReport Compare(const std::string& first, const std::string& second, bool download, CByteComparison* c) {
  *c = CompareFiles(first, second);
  VerifyReport v;
  v.download = download;
  v.firstBytes = c->firstBytes;
  v.secondBytes = c->secondBytes;
  v.differing = c->differing;
  v.firstDifference = c->firstDifference;
  v.firstSha256 = FileSha256(first);
  v.secondSha256 = FileSha256(second);
  return v;
}

// A Download that completed, read back and compared with its file.
PortResult VerifyDownload(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                          const RunLimits& limits, CPortReport* report, bool alone, PortResult sent) {
  CReadBackDir dir;
  std::string error;
  if (!dir.Create(&error)) {
    console.Line("kelvane-cli: cannot verify: " + error);
    return Failed(sent);
  }
  CliOptions up;
  RunPlan upPlan;
  ReadBackRun(options, plan, dir.File("area"), &up, &upPlan);
  const PortResult back = RunPhase(up, upPlan, console, interrupt, limits, report, alone, Phase::kVerify);
  PortResult r = sent;
  if (back.exitStatus != kExitCompleted) {
    console.Line("kelvane-cli: verify failed: the area could not be read back");
    if (report) {
      VerifyReport v;  // download: the file against nothing
      v.firstBytes = FileSize(options.file);
      v.firstSha256 = FileSha256(options.file);
      report->Verify(v);
    }
    // How the read-back ended is how the run ended: failed, interrupted,
    // a port that did not open again, a box that did not come back (--wait).
    r.exitStatus = back.exitStatus;
    r.result = back.result;
    return r;
  }
  CByteComparison c;
  VerifyReport v = Compare(options.file, up.output, true, &c);
  const std::string file = "'" + Printable(options.file) + "'";
  if (!c.read) {
    v.result = "not-read";
    console.Line("kelvane-cli: verify failed: the area read back or " + file + " could not be read");
  } else if (c.differing > 0) {
    v.result = "differs";
    console.Line("kelvane-cli: verify failed: the box's area differs from " + file + " at offset " +
                 OffsetText(static_cast<uint64_t>(c.firstDifference)) + "; " + std::to_string(c.differing) +
                 " of " + std::to_string(c.compared) + " bytes differ");
  } else if (c.secondBytes < c.firstBytes) {
    v.result = "area-shorter";
    console.Line("kelvane-cli: verify failed: the box's area holds " + std::to_string(c.secondBytes) +
                 " bytes, fewer than the " + std::to_string(c.firstBytes) + " of " + file +
                 (c.secondBytes > 0 ? "; those it holds are the same" : ""));
  } else {
    v.result = "verified";
    console.Line("Verified: the box's " + std::string(KindDisplayName(plan.kind)) + " area holds the " +
                 std::to_string(c.firstBytes) + " bytes of " + file + " (SHA-256 " + v.firstSha256 + ")");
  }
  if (report) report->Verify(v);
  return v.result == std::string("verified") ? r : Failed(r);
}

// An Upload with --verify: the area is read twice, and stored under the
// destination only when both reads are the same. The destination is claimed
// for the whole time, and an earlier file there stays as it is otherwise.
PortResult UploadTwice(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                       const RunLimits& limits, CPortReport* report, bool alone) {
  PortResult r;
  r.exitStatus = kExitFailed;
  // What keeps the area from its destination; the run has failed then,
  // even after two reads that completed.
  auto fail = [&](const CMessage& m) {
    console.Line(FormatMessageLines(m.Text(), m.Icon() == MsgIcon::Error));
    if (report) report->Message(m);
    return Failed(r);
  };
  CUploadFile destination;
  if (!destination.Open(options.output))
    return fail(destination.NameInUse() ? MsgId::kFileInUse : MsgId::kUploadFileOpenError);
  CReadBackDir dir;
  std::string error;
  if (!dir.Create(&error)) {
    console.Line("kelvane-cli: cannot read the area twice: " + error);
    return r;
  }
  CliOptions up[2];
  RunPlan upPlan[2];
  PortResult reads[2];
  for (int i = 0; i < 2; ++i) {
    ReadBackRun(options, plan, dir.File(i == 0 ? "first" : "second"), &up[i], &upPlan[i]);
    reads[i] = RunPhase(up[i], upPlan[i], console, interrupt, limits, report, alone,
                        i == 0 ? Phase::kTransfer : Phase::kSecondRead);
    if (reads[i].exitStatus != kExitCompleted) {
      reads[i].file.clear();
      if (i == 1) console.Line("kelvane-cli: the second read did not complete; nothing was stored under '" +
                               Printable(options.output) + "'");
      return reads[i];
    }
  }
  r = reads[0];
  r.seconds += reads[1].seconds;
  r.file.clear();
  CByteComparison c;
  VerifyReport v = Compare(up[0].output, up[1].output, false, &c);
  const std::string kept = "nothing was stored under '" + Printable(options.output) + "'";
  if (!c.read) {
    v.result = "not-read";
    console.Line("kelvane-cli: the two reads could not be compared; " + kept);
  } else if (c.differing > 0 || c.firstBytes != c.secondBytes) {
    v.result = "differs";
    const uint64_t at = c.firstDifference >= 0 ? static_cast<uint64_t>(c.firstDifference) : c.compared;
    std::string how = c.differing > 0 ? std::to_string(c.differing) + " of " + std::to_string(c.compared) +
                                            " bytes differ"
                                      : "the first " + std::to_string(c.compared) + " bytes are the same";
    if (c.firstBytes != c.secondBytes)
      how += ", and the reads hold " + std::to_string(c.firstBytes) + " and " + std::to_string(c.secondBytes) +
             " bytes";
    console.Line("kelvane-cli: the two reads differ at offset " + OffsetText(at) + "; " + how + "; " + kept);
  } else {
    v.result = "verified";
  }
  if (report) report->Verify(v);
  if (v.result != std::string("verified")) return Failed(r);
  // Both reads agree: the first goes under the destination's name.
  std::ifstream in(up[0].output, std::ios::binary);
  std::vector<uint8_t> buf(65536);
  bool written = static_cast<bool>(in);
  while (written && in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) written = false;
    else if (in.gcount() > 0) written = destination.Append(buf.data(), static_cast<int>(in.gcount()));
  }
  if (!written) {
    destination.Discard();
    return fail(MsgId::kFileWriteError);
  }
  if (!destination.Commit()) {
    if (!destination.KeptPath().empty()) return fail(CMessage(MsgId::kFileRenameError, destination.KeptPath()));
    return fail(MsgId::kFileWriteError);
  }
  console.Line("Both reads are the same.");
  r.file = options.output;
  ReportStored(console, r);
  return r;
}

}  // namespace

PortResult RunPlanned(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                      const RunLimits& limits, CPortReport* report, bool alone) {
  if (report)
    for (const CMessage& m : plan.messages) report->Message(m);
  if (alone && !options.quiet) console.Line(BannerText(options, plan));
  PortResult r;
  if (options.upload && options.verify) {
    r = UploadTwice(options, plan, console, interrupt, limits, report, alone);
  } else {
    r = RunPhase(options, plan, console, interrupt, limits, report, alone, Phase::kTransfer);
    if (!r.file.empty()) ReportStored(console, r);
    if (r.exitStatus == kExitCompleted && options.verify)
      r = VerifyDownload(options, plan, console, interrupt, limits, report, alone, r);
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
