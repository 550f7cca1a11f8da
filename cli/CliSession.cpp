#include "CliSession.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "CliOwner.h"
#include "CliPower.h"
#include "CliTrace.h"
#include "protocol/ReadBack.h"
#include "CliWatch.h"
#include "image/ImageFile.h"
#include "protocol/Kinds.h"
#include "protocol/ReceiverState.h"
#include "serial/OpenFailureText.h"
#include "serial/PortResolver.h"
#include "serial/SerialLink.h"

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

// ---- the session --------------------------------------------------------------

namespace {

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

}  // namespace

int OpenInterruptibly(CSerialLink& link, CInterrupt& interrupt) {
  link.SetOpenAbort(interrupt.Fd());
  const int opened = link.Open();
  link.SetOpenAbort(-1);
  return opened;
}

std::string PointLinkAt(CSerialLink& link, const CliOptions& options) {
  std::string devicePath = options.devicePath;
  if (!options.serialNumber.empty()) {
    devicePath = FindPortBySerialNumber(options.serialNumber, options.portRoot);
    if (devicePath.empty()) return "no USB adapter with serial number " + options.serialNumber + " is plugged in";
  }
  if (devicePath.empty()) link.nPort.store(static_cast<uint8_t>(options.portNumber));
  else link.SetDevicePath(devicePath);
  return "";
}

namespace {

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

}  // namespace

CPortSession::CPortSession(const PortParts& parts, bool alone) : p_(parts), alone_(alone) {}

void CPortSession::Say(CliLine line, const std::string& text, Outcome* outcome) {
  p_.console.Line("kelvane-cli: " + text);
  p_.report.Line(line, text);
  if (outcome) outcome->Note(line);
}

PortResult CPortSession::Failed(PortResult r, CliLine line, const std::string& text) {
  Say(line, text);
  r.Fail(CliLineRow(line).reason, CliLineRow(line).side);
  return r;
}

PortResult CPortSession::Failed(PortResult r, const CMessage& m) {
  p_.console.Line(FormatMessage(m));
  p_.report.Message(m);
  r.Fail(MessageRow(m.id).reason, MessageRow(m.id).side);
  return r;
}

// Step: the port is opened (a port-list number, a device path, or the USB
// adapter with the given serial number) and the operator told to switch the
// box on. False, with `r` saying why, when the port does not open (said as
// the window says it) or Ctrl-C ended the open.
bool CPortSession::OpenAndWait(CSerialLink& link, const Leg& leg, PortResult* r) {
  auto openFailed = [&](const std::string& device, OpenFailure failure, const std::string& reason) {
    p_.console.Line(MessageRow(MsgId::kOpenError).text);
    p_.report.Message(MsgId::kOpenError);
    std::string text = ExplainOpenFailure(p_.options.portText, device, failure, reason, OpenHintFor::kFrontEnd);
    if (!alone_) {
      // The board names the port before each line already: the line names
      // only a device the port stands for.
      const std::string named = p_.options.portText + ": ", namedWithDevice = p_.options.portText + " (" + device + "): ";
      if (text.rfind(namedWithDevice, 0) == 0)
        text = device + ": " + text.substr(namedWithDevice.size());
      else if (text.rfind(named, 0) == 0)
        text.erase(0, named.size());
    }
    p_.console.Line(Printable(text));
    p_.report.Line(CliLine::kOpenFailure, text);
    r->end = PortEnd::kOpenFailed;
    r->reason = Reason::kPortNotOpened;
    r->side = Side::kLab;
    return false;
  };
  if (const std::string missing = PointLinkAt(link, p_.options); !missing.empty())
    return openFailed("", OpenFailure::NotFound, missing);
  if (!OpenInterruptibly(link, p_.interrupt)) {
    if (link.LastFailure() == OpenFailure::Interrupted) {
      p_.interrupt.Take();
      p_.console.Line("kelvane-cli: interrupted");
      r->end = PortEnd::kInterrupted;
      r->reason = Reason::kInterrupted;
      r->side = Side::kOperator;
      return false;
    }
    return openFailed(link.LastDevice(), link.LastFailure(), link.LastFailureReason());
  }

  if (!p_.options.quiet || leg.phase != Phase::kTransfer) {
    const std::string where = p_.options.portText.find('/') == std::string::npos
                                  ? p_.options.portText + " (" + link.LastDevice() + ")"
                                  : p_.options.portText;
    p_.console.Line(WaitingText(p_.options, Printable(where), leg.phase));
  }
  p_.report.Waiting(PhaseName(leg.phase));
  return true;
}

// Step: the power switch, once the port listens for the announcement. False,
// said, when the command cannot be started: the link is closed then.
bool CPortSession::SwitchOn(CPowerCommand& power, CSerialLink& link) {
  if (p_.options.powerCommand.empty()) return true;
  const std::string prefix = alone_ ? Printable(p_.options.portText) + ": " : "";
  std::string error;
  if (power.Start(
          p_.options.powerCommand, p_.options.portText,
          [this, prefix](const std::string& line) { p_.console.Line(prefix + Printable(line)); },
          std::chrono::milliseconds(p_.limits.powerLimitMs), &error))
    return true;
  Say(CliLine::kPowerNotStarted, "the power command could not be started: " + error);
  link.Close();
  link.WaitForThreads();
  return false;
}

// One leg: open and wait, power, the transfer watched to its end. Says
// everything but the report's "end".
PortResult CPortSession::Transfer(const Leg& leg) {
  const auto origin = SteadyClock::now();
  CCliOwner owner(p_.console, p_.plan.kind, leg.upload ? 1 : 0, p_.options.baudIndex, leg.upload ? "" : leg.file,
                  leg.status);
  CLineMonitor monitor(p_.console, p_.options.trace, origin);
  // Declared after the owner and the monitor: its destructor joins the
  // threads, which may still be calling them.
  CSerialLink link;
  link.SetOwner(&owner);
  link.SetTrace(&monitor);
  link.bSaveChannelList.store(p_.options.keepChannels ? 1 : 0);
  PortResult r;
  if (!OpenAndWait(link, leg, &r)) return r;
  CPowerCommand power;
  if (!SwitchOn(power, link)) {
    r.Fail(Reason::kPowerCommand, Side::kLab);
    return r;
  }

  uint64_t moved = 0;
  const Outcome outcome =
      WatchTransfer(*this, leg, owner, monitor, link, p_.options.powerCommand.empty() ? nullptr : &power, &moved);
  const auto end = SteadyClock::now();

  r.end = EndOfExit(DecideExitStatus(outcome), outcome.interrupted);
  r.warnings = outcome.warnings;
  r.answered = outcome.answered;
  switch (r.end) {
    case PortEnd::kCompleted: break;
    case PortEnd::kNoBox:
      r.reason = Reason::kNoBox;
      // A box the tool itself switched on and that never answered: the lab's.
      r.side = p_.options.powerCommand.empty() ? Side::kOperator : Side::kLab;
      break;
    case PortEnd::kInterrupted:
      r.reason = Reason::kInterrupted;
      r.side = Side::kOperator;
      break;
    default:
      r.reason = outcome.reason;
      r.side = outcome.side;
      // The link closed without a word of why.
      if (r.reason == Reason::kNone) r.Fail(Reason::kLineLost, Side::kLine);
      break;
  }
  const CCliOwner::State st = owner.Snapshot();
  r.began = st.started;
  r.seconds = st.started ? SecondsBetween(st.startTime, end) : 0.0;
  if (outcome.completed && !outcome.interrupted) {
    r.bytes = st.bytesReported ? st.bytesDone : leg.upload ? FileSize(leg.output) : leg.knownTotal;
    p_.console.Line(FormatSummary(r.bytes, r.seconds));
    if (leg.upload) {
      r.file = leg.output;
      r.kept = st.keptEarlier;
    }
  } else {
    r.bytes = moved;
  }
  return r;
}

// Step: the area a Download of the plan's kind wrote, read into `into`.
PortResult CPortSession::ReadBack(Phase phase, const std::string& into) {
  Leg leg;
  leg.phase = phase;
  leg.upload = true;
  leg.output = into;
  leg.status = into;
  return Transfer(leg);
}

// Step: "Stored 'Data.Dat': 131072 bytes, SHA-256 9f86...".
void CPortSession::Stored(PortResult& r) {
  r.fileBytes = FileSize(r.file);
  r.fileSha256 = FileSha256(r.file);
  p_.console.Line("Stored '" + Printable(r.file) + "': " + std::to_string(r.fileBytes) + " bytes, SHA-256 " +
                (r.fileSha256.empty() ? std::string("unreadable") : r.fileSha256));
}

// Steps after a Download that completed: read back, compare with the file.
PortResult CPortSession::VerifyDownload(PortResult sent) {
  CReadBackDir dir;
  std::string error;
  if (!dir.Create(&error)) return Failed(sent, CliLine::kCannotVerify, "cannot verify: " + Printable(error));
  const std::string area = dir.File("area");
  const PortResult back = ReadBack(Phase::kVerify, area);
  PortResult r = sent;
  r.warnings.insert(r.warnings.end(), back.warnings.begin(), back.warnings.end());
  if (!back.Completed()) {
    Say(CliLine::kVerifyNotReadBack, "verify failed: the area could not be read back");
    VerifyReport v;  // download: the file against nothing
    v.firstBytes = p_.plan.knownTotal;
    v.firstSha256 = p_.plan.sha256;
    p_.report.Verify(v);
    // How the read-back ended is how the run ended: failed, interrupted,
    // a port that did not open again, a box that did not come back (--wait).
    r.end = back.end;
    r.reason = back.reason;
    r.side = back.side;
    return r;
  }
  CByteComparison c;
  VerifyReport v = Compare(p_.options.file, area, true, &c);
  const std::string file = "'" + Printable(p_.options.file) + "'";
  CliLine failure = CliLine::kCount;
  std::string text;
  if (!c.read) {
    v.result = VerifyVerdict::kNotRead;
    failure = CliLine::kVerifyUnreadable;
    text = "verify failed: the area read back or " + file + " could not be read";
  } else if (c.differing > 0) {
    v.result = VerifyVerdict::kDiffers;
    failure = CliLine::kVerifyDiffers;
    text = "verify failed: the box's area differs from " + file + " at offset " +
           OffsetText(static_cast<uint64_t>(c.firstDifference)) + "; " + std::to_string(c.differing) + " of " +
           std::to_string(c.compared) + " bytes differ";
  } else if (c.secondBytes < c.firstBytes) {
    v.result = VerifyVerdict::kAreaShorter;
    failure = CliLine::kVerifyShorter;
    text = "verify failed: the box's area holds " + std::to_string(c.secondBytes) + " bytes, fewer than the " +
           std::to_string(c.firstBytes) + " of " + file +
           (c.secondBytes > 0 ? "; those it holds are the same" : "");
  } else {
    v.result = VerifyVerdict::kVerified;
    p_.console.Line("Verified: the box's " + std::string(KindDisplayName(p_.plan.kind)) + " area holds the " +
                  std::to_string(c.firstBytes) + " bytes of " + file + " (SHA-256 " + v.firstSha256 + ")");
  }
  if (failure != CliLine::kCount) {
    Say(failure, text);
    r.Fail(CliLineRow(failure).reason, CliLineRow(failure).side);
  }
  p_.report.Verify(v);
  return r;
}

// An Upload with --verify: the area is read twice, and stored under the
// destination only when both reads are the same. The destination is claimed
// for the whole time, and an earlier file there stays as it is otherwise.
PortResult CPortSession::UploadTwice() {
  PortResult r;
  CUploadFile destination;
  if (!destination.Open(p_.options.output, UploadFileIsPrivate(p_.plan.kind)))
    return Failed(r, destination.NameInUse() ? MsgId::kFileInUse : MsgId::kUploadFileOpenError);
  CReadBackDir dir;
  std::string error;
  if (!dir.Create(&error))
    return Failed(r, CliLine::kCannotReadTwice, "cannot read the area twice: " + Printable(error));
  // A read's file into the destination's temporary file.
  auto copyInto = [&destination](const std::string& path) {
    CImageFile in;  // close-on-exec: another port's power command does not inherit it
    std::vector<uint8_t> buf(65536);
    bool written = in.Open(path);
    for (int n = 1; written && n > 0;) {
      n = in.Read(buf.data(), static_cast<int>(buf.size()));
      written = n >= 0 && (n == 0 || destination.Append(buf.data(), n));
    }
    return written;
  };
  const std::string reads[2] = {dir.File("first"), dir.File("second")};
  PortResult read[2];
  for (int i = 0; i < 2; ++i) {
    read[i] = ReadBack(i == 0 ? Phase::kTransfer : Phase::kSecondRead, reads[i]);
    if (!read[i].Completed()) {
      read[i].file.clear();
      // A read of a size the kind cannot take was kept beside its file, in a
      // directory that goes at the end: it goes beside the destination.
      std::error_code ec;
      const std::string head = std::filesystem::path(reads[i]).filename().string() + ".received-";
      for (const auto& e : std::filesystem::directory_iterator(dir.Path(), ec)) {
        if (e.path().filename().string().rfind(head, 0) != 0) continue;
        if (copyInto(e.path().string()) && destination.KeepBeside()) {
          p_.console.Line("kelvane-cli: what the box sent is kept in '" + Printable(destination.KeptPath()) + "'");
          std::filesystem::remove(e.path(), ec);
        }
        break;
      }
      if (i == 1) {
        Say(CliLine::kSecondReadIncomplete, "the second read did not complete; nothing was stored under '" +
                                                Printable(p_.options.output) + "'");
        read[1].began = read[1].answered = true;  // the first read did
        read[1].warnings.insert(read[1].warnings.begin(), read[0].warnings.begin(), read[0].warnings.end());
      }
      return read[i];
    }
  }
  r = read[0];
  r.seconds += read[1].seconds;
  r.file.clear();
  r.warnings.insert(r.warnings.end(), read[1].warnings.begin(), read[1].warnings.end());
  CByteComparison c;
  VerifyReport v = Compare(reads[0], reads[1], false, &c);
  const std::string kept = "nothing was stored under '" + Printable(p_.options.output) + "'";
  if (!c.read) {
    v.result = VerifyVerdict::kNotRead;
    r = Failed(r, CliLine::kReadsNotCompared, "the two reads could not be compared; " + kept);
    p_.report.Verify(v);
    return r;
  }
  if (c.differing > 0 || c.firstBytes != c.secondBytes) {
    v.result = VerifyVerdict::kDiffers;
    const uint64_t at = c.firstDifference >= 0 ? static_cast<uint64_t>(c.firstDifference) : c.compared;
    std::string how = c.differing > 0 ? std::to_string(c.differing) + " of " + std::to_string(c.compared) +
                                            " bytes differ"
                                      : "the first " + std::to_string(c.compared) + " bytes are the same";
    if (c.firstBytes != c.secondBytes)
      how += ", and the reads hold " + std::to_string(c.firstBytes) + " and " + std::to_string(c.secondBytes) +
             " bytes";
    Say(CliLine::kReadsDiffer, "the two reads differ at offset " + OffsetText(at) + "; " + how + "; " + kept);
    p_.report.Verify(v);
    r.Fail(Reason::kReadsDiffer, CliLineRow(CliLine::kReadsDiffer).side);
    return r;
  }
  v.result = VerifyVerdict::kVerified;
  p_.report.Verify(v);
  // Both reads agree: the first goes under the destination's name.
  if (!copyInto(reads[0])) {
    destination.Discard();
    return Failed(r, WithReason(MsgId::kFileWriteError, destination.WriteError()));
  }
  if (!destination.Commit()) {
    if (!destination.KeptPath().empty()) return Failed(r, CMessage(MsgId::kFileRenameError, destination.KeptPath()));
    return Failed(r, WithReason(MsgId::kFileWriteError, destination.WriteError()));
  }
  p_.console.Line("Both reads are the same.");
  r.file = p_.options.output;
  if (!destination.BackupPath().empty()) {
    r.kept = destination.BackupPath();
    p_.console.Line(EarlierFileKeptLine(p_.options.output, r.kept));
  }
  Stored(r);
  return r;
}

// Step: the power-off command, once the port's transfers have ended,
// whatever their result, so that a rack is left switched off. It is waited
// for within its limit (Ctrl-C ends it). One that fails leaves the result as
// it is, with a warning: the box may still be on.
void CPortSession::SwitchOff(PortResult& r) {
  if (p_.options.powerOffCommand.empty()) return;
  const std::string prefix = alone_ ? Printable(p_.options.portText) + ": " : "";
  auto warn = [&](std::string failure) {
    // Its words are those of the power switch's command: say which one.
    if (const std::string on = "the power command"; failure.rfind(on, 0) == 0)
      failure.replace(0, on.size(), "the power-off command");
    Say(CliLine::kPowerOffFailed, failure);
    r.warnings.push_back(CliLineRow(CliLine::kPowerOffFailed).name);
  };
  CPowerCommand off;
  std::string error;
  if (!off.Start(
          p_.options.powerOffCommand, p_.options.portText,
          [this, prefix](const std::string& line) { p_.console.Line(prefix + Printable(line)); },
          std::chrono::milliseconds(p_.limits.powerLimitMs), &error)) {
    warn("the power-off command could not be started: " + error);
    return;
  }
  while (!off.Ended()) {
    pollfd pfd[2] = {{p_.interrupt.Fd(), POLLIN, 0}, {off.Fd(), POLLIN, 0}};
    poll(pfd, 2, 50);
    off.Poll();
    if (p_.interrupt.Take()) {
      p_.console.Line("kelvane-cli: interrupted");
      off.Kill();
      // Still raised for whoever looks next: a station serves no further box.
      p_.interrupt.Raise();
    }
  }
  if (!off.Failure().empty()) warn(off.Failure());
}

// Step: the end, said once.
PortResult CPortSession::End(PortResult r) {
  r.warnings.insert(r.warnings.begin(), planWarnings_.begin(), planWarnings_.end());
  if (const std::string unrecorded = p_.report.End(r); !unrecorded.empty()) {
    p_.console.Line("kelvane-cli: " + Printable(unrecorded));
    r.unrecorded = true;
  }
  return r;
}

PortResult CPortSession::Run() {
  Outcome chosen;  // the file's choice: its warnings count for the run
  for (const CMessage& m : p_.plan.messages) {
    p_.report.Message(m);
    chosen.Note(m);
  }
  planWarnings_ = chosen.warnings;
  if (!p_.plan.usable) {
    p_.report.Line(p_.plan.refusal, p_.plan.refusalText);
    PortResult r;
    r.end = PortEnd::kUnusable;
    r.reason = CliLineRow(p_.plan.refusal).reason;
    r.side = CliLineRow(p_.plan.refusal).side;
    return End(r);
  }
  if (alone_ && !p_.options.quiet) p_.console.Line(BannerText(p_.options, p_.plan));
  PortResult r = p_.options.upload && p_.options.verify ? UploadTwice() : SendOrReceive();
  SwitchOff(r);
  return End(r);
}

// Steps of a transfer without a second read: the transfer, its file stored,
// and after a Download with --verify the area read back and compared.
PortResult CPortSession::SendOrReceive() {
  Leg leg;
  leg.upload = p_.options.upload;
  leg.file = p_.options.upload ? "" : p_.options.file;
  leg.output = p_.options.output;
  leg.status = p_.plan.status;
  leg.knownTotal = p_.options.upload ? 0 : p_.plan.knownTotal;
  PortResult r = Transfer(leg);
  if (!r.file.empty()) Stored(r);
  if (r.Completed() && p_.options.verify) r = VerifyDownload(r);
  return r;
}

}  // namespace kelvane::cli
