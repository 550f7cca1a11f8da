/*
 * Runs one port as a station. Serve loops over the boxes. Before each box after the first, it
 * calls Settle to wait for a quiet line. It then calls NextBox, but only when a power or next
 * command is set. Finally it runs a fresh CPortSession for the box. CNextBoxPrompt's mutex lets
 * one port at a time ask and read standard input, and once its closed_ flag is set every later Ask
 * answers kClosed. FileFor numbers each Upload's destination and keeps nextFileNumber_ past files
 * already on disk. tally_ feeds both the status prefix and the summary, and StationExit folds the
 * ports' exits into one.
 */
#include "CliStation.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "CliPower.h"
#include "serial/SerialLink.h"

namespace kelvane::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the line is looked at while it settles.
constexpr int kSettlePollMs = 10;
// A --next-cmd may wait as long as the fixture needs.
constexpr auto kNextCommandLimit = std::chrono::hours(24 * 365);

// lstat does not follow a symbolic link, so a link counts as there even when what it points at is
// missing, and FileFor passes over its name.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// "%g" drops trailing zeros: 2.0 gives "2" and 0.5 gives "0.5".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

// ---- the operator's Enter ---------------------------------------------------

bool CNextBoxPrompt::TakeTurn(CInterrupt& interrupt) {
  // Tries the lock every 50 ms while watching the interrupt. If the interrupt is readable it
  // returns false without the lock and without taking the interrupt, which is left raised. With no
  // interrupt fd, poll gets zero descriptors and only sleeps. On true the caller owns mu_ and must
  // release it.
  while (!mu_.try_lock()) {
    pollfd pfd{interrupt.Fd(), POLLIN, 0};
    if (poll(&pfd, interrupt.Fd() >= 0 ? 1 : 0, 50) > 0) return false;
  }
  return true;
}

// Runs with mu_ held. A read of zero or less means standard input has ended, and closed_ then
// stays set for every port.
CNextBoxPrompt::Answer CNextBoxPrompt::WaitForLine(CInterrupt& interrupt) {
  if (closed_) return kClosed;
  char buf[256];
  // What was typed before the question is no answer to it.
  for (pollfd pfd{fd_, POLLIN, 0}; poll(&pfd, 1, 0) > 0;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return kClosed;
    }
  }
  // Waits in 200 ms slices, and a timeout simply loops. The interrupt is checked before the input,
  // so Ctrl-C wins when both are ready. A chunk such as "abc" with no line break is dropped, and
  // the wait goes on.
  for (;;) {
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {interrupt.Fd(), POLLIN, 0}};
    if (poll(pfd, interrupt.Fd() >= 0 ? 2 : 1, 200) <= 0) continue;
    if (pfd[1].revents & POLLIN) return kInterrupted;
    if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed_ = true;
        return kClosed;
      }
      if (std::find(buf, buf + n, '\n') != buf + n) return kEnter;
    }
  }
}

// adopt_lock hands the mutex taken by TakeTurn to the guard, so it is released on every return.
// When input has already ended, the question is not printed.
CNextBoxPrompt::Answer CNextBoxPrompt::Ask(CInterrupt& interrupt, const std::function<void()>& ask) {
  if (!TakeTurn(interrupt)) return kInterrupted;
  std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
  if (closed_) return kClosed;
  ask();
  return WaitForLine(interrupt);
}

// ---- one port's station -----------------------------------------------------

CPortStation::CPortStation(const PortParts& parts, CNextBoxPrompt& prompt, bool terminal)
    : p_(parts), prompt_(prompt), terminal_(terminal) {}

// The console gets the Printable text behind the program's prefix, while the report gets the raw
// text.
void CPortStation::Say(CliLine line, const std::string& text) {
  p_.console.Line("kelvane-cli: " + Printable(text));
  p_.report.Line(line, text);
}

void CPortStation::Attention(const std::string& text) { p_.console.Line((terminal_ ? "\a" : "") + text); }

// The prefix reads, for example, "[3 completed, 1 failed] ".
void CPortStation::ShowCounts() {
  p_.report.SetStatusPrefix("[" + std::to_string(tally_.completed) + " completed, " + std::to_string(tally_.failed) +
                          " failed] ");
}

// lastByte starts at begun, so a silent line returns kQuiet after exactly one settle time. With a
// 2 s settle and a byte at 1.5 s, the return comes no earlier than 3.5 s. The still-on warning is
// given at most once.
CPortStation::Settled CPortStation::Settle() {
  CSerialLink watch;
  watch.SetWorkerProcs(nullptr, nullptr);  // the line is only listened to
  const std::string missing = PointLinkAt(watch, p_.options);
  if (!missing.empty() || !OpenInterruptibly(watch, p_.interrupt)) {
    // Only an interrupted open is taken quietly, and the interrupt is consumed here. A missing
    // port or any other open failure ends this port's serving.
    if (missing.empty() && watch.LastFailure() == OpenFailure::Interrupted) {
      p_.interrupt.Take();
      return Settled::kInterrupted;
    }
    Say(CliLine::kSettleFailed, "cannot watch the line for the next box: " +
                                    (missing.empty() ? watch.LastFailureReason() : missing) +
                                    "; this port serves no further box");
    return Settled::kFailed;
  }
  const auto settle = std::chrono::duration<double>(p_.options.settleSeconds);
  p_.report.Status("waiting for the line to be quiet for " + Seconds(p_.options.settleSeconds) + " s");
  const auto begun = Clock::now();
  auto lastByte = begun;
  bool stillOn = false;
  uint8_t buf[512];
  for (;;) {
    pollfd pfd{p_.interrupt.Fd(), POLLIN, 0};
    poll(&pfd, p_.interrupt.Fd() >= 0 ? 1 : 0, kSettlePollMs);
    if (p_.interrupt.Take()) return Settled::kInterrupted;
    const auto now = Clock::now();
    const int n = watch.Read(buf, sizeof buf);
    if (n < 0) {
      Say(CliLine::kSettleFailed, "the line went away while waiting for the next box; this port serves no "
                                  "further box");
      return Settled::kFailed;
    }
    if (n > 0) {
      lastByte = now;
      // Still talking once a whole settle time has passed: the box that was
      // served is on (restarted after its flash write, or announcing itself).
      if (!stillOn && now - begun >= settle) {
        stillOn = true;
        Attention("the last box is still on: switch it off or take it off");
        p_.report.Status("the last box is still on: switch it off or take it off");
      }
    }
    if (now - lastByte >= settle) return Settled::kQuiet;
  }
}

// With --next-cmd, the command runs with a limit of a year, and the loop polls Ctrl-C and the
// command's output every 100 ms. Ctrl-C kills the command. Without --next-cmd, the shared prompt
// asks for Enter.
CPortStation::Settled CPortStation::NextBox() {
  if (!p_.options.nextCommand.empty()) {
    p_.report.Status("waiting for the next box (--next-cmd)");
    CPowerCommand next;
    std::string error;
    const std::string port = p_.options.portText;
    auto line = [this](const std::string& text) { p_.console.Line(Printable(text)); };
    if (!next.Start(p_.options.nextCommand, port, line, kNextCommandLimit, &error)) {
      Say(CliLine::kNextBoxFailed, "the --next-cmd command could not be started: " + error +
                                       "; this port serves no further box");
      return Settled::kFailed;
    }
    while (!next.Ended()) {
      pollfd pfd[2] = {{p_.interrupt.Fd(), POLLIN, 0}, {next.Fd(), POLLIN, 0}};
      poll(pfd, 2, 100);
      if (p_.interrupt.Take()) {
        next.Kill();
        return Settled::kInterrupted;
      }
      next.Poll();
    }
    if (!next.Failure().empty()) {
      std::string why = next.Failure();
      const std::string power = "the power command";
      // rfind at position 0 is a prefix test. A failure text starting "the power command" is
      // renamed so that it names --next-cmd instead.
      if (why.rfind(power, 0) == 0) why = "the --next-cmd command" + why.substr(power.size());
      Say(CliLine::kNextBoxFailed, why + "; this port serves no further box");
      return Settled::kFailed;
    }
    return Settled::kQuiet;
  }
  p_.report.Status("connect the next box and press Enter");
  const auto answer = prompt_.Ask(p_.interrupt, [this] {
    Attention(Printable(p_.options.portText) + ": connect the next box and press Enter");
  });
  if (answer == CNextBoxPrompt::kEnter) return Settled::kQuiet;
  if (answer == CNextBoxPrompt::kInterrupted) {
    // Ask leaves the interrupt raised, so it is taken here before the station stops.
    p_.interrupt.Take();
    return Settled::kInterrupted;
  }
  Say(CliLine::kNextBoxFailed, "standard input has ended: nobody can press Enter for the next box (--next-cmd "
                               "runs a command instead); this port serves no further box");
  return Settled::kFailed;
}

// Starts from the larger of box and nextFileNumber_, with a four-digit tag such as "0003". Take
// box 3 when 0003 and 0004 exist: n becomes 5, and the line says "'…0003' to '…0004' are there
// already". When only 0003 exists, last equals wanted and the line says "is".
std::string CPortStation::FileFor(int box) {
  int n = std::max(box, nextFileNumber_);
  auto name = [this](int number) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%04d", number);
    return PortFileName(p_.options.output, tag);
  };
  const std::string wanted = name(n);
  while (Exists(name(n))) ++n;
  if (n != std::max(box, nextFileNumber_)) {
    const std::string last = name(n - 1);
    p_.console.Line("kelvane-cli: '" + Printable(wanted) + "'" +
                  (last == wanted ? " is" : " to '" + Printable(last) + "' are") + " there already: box " +
                  std::to_string(box) + " goes into '" + Printable(name(n)) + "'");
  }
  nextFileNumber_ = n;
  return name(n);
}

// box advances only after a run that served a box, and a count of 0 means no limit. stopExit holds
// why the station stopped without serving a box.
StationEnd CPortStation::Serve() {
  const auto begun = Clock::now();
  int stopExit = kExitCompleted;
  bool unrecorded = false;
  ShowCounts();
  for (int box = 1; p_.options.count == 0 || box <= p_.options.count;) {
    // A box must not go unrecorded: once the journal has failed on any port,
    // no port starts another.
    if (p_.report.JournalFailed()) {
      // The journal line is printed once, even if the flag was already set by a box's own run.
      if (!unrecorded)
        p_.console.Line("kelvane-cli: the journal cannot be written: this port serves no further box");
      unrecorded = true;
      break;
    }
    // The first box needs no settle, since nothing has been served on this port yet.
    if (box > 1) {
      const Settled s = Settle();
      if (s == Settled::kInterrupted) break;
      if (s == Settled::kFailed) {
        stopExit = kExitOpen;
        break;
      }
      if (!p_.options.powerCommand.empty() || !p_.options.nextCommand.empty()) {
        const Settled next = NextBox();
        if (next == Settled::kFailed) stopExit = kExitFailed;  // nobody to bring the next box: said
        if (next != Settled::kQuiet) break;
      }
    }
    // Copies are used so that each box's destination never changes p_.options or p_.plan.
    CliOptions o = p_.options;
    RunPlan plan = p_.plan;
    if (o.upload) plan.status = o.output = FileFor(box);  // the window's status line names the destination
    p_.report.BeginBox(box);
    if (!p_.options.quiet)
      p_.console.Line("Box " + std::to_string(box) +
                    (p_.options.count ? " of " + std::to_string(p_.options.count) : std::string()) +
                    (o.upload ? " into '" + Printable(o.output) + "'" : std::string()));
    // Each box gets a fresh session that is not alone. It shares this station's console,
    // interrupt, limits and report.
    const PortResult r = CPortSession({o, plan, p_.console, p_.interrupt, p_.limits, p_.report}, false).Run();
    unrecorded |= r.unrecorded;
    const bool wasBox = ServedABox(r, !p_.options.powerCommand.empty());
    if (wasBox) {
      if (r.Completed()) ++tally_.completed;
      else ++tally_.failed;
      // Moves the numbering past this box. If box 3 went into 0005, FileFor has left 5, and max(5,
      // 3) + 1 makes the next box start at 6.
      if (o.upload) nextFileNumber_ = std::max(nextFileNumber_, box) + 1;
      ++box;
      ShowCounts();
      // box was already advanced, so box - 1 names the box that failed. When ReasonWord or
      // SideWord returns null, "failed" or "?" takes its place.
      if (!r.Completed() && r.end != PortEnd::kInterrupted)
        Attention("box " + std::to_string(box - 1) + " FAILED (" + (ReasonWord(r.reason) ? ReasonWord(r.reason) : "failed") +
                  ", " + (SideWord(r.side) ? SideWord(r.side) : "?") + "): it needs the operator");
    } else if (r.end != PortEnd::kInterrupted) {
      // No box, and none can come: the port did not open, nobody switched
      // a box on within --wait, the line or the power command failed.
      stopExit = r.Exit();
    }
    p_.report.Status(std::string(EndWord(r.end)) + " (box " + std::to_string(wasBox ? box - 1 : box) + ")");
    // The station stops after a run that served no box, after Ctrl-C, or after a box that went
    // unrecorded.
    if (!wasBox || r.end == PortEnd::kInterrupted || r.unrecorded) break;
  }
  tally_.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  StationEnd end;
  end.tally = tally_;
  // Any failed or unrecorded box makes the exit kExitFailed. Otherwise the exit is why the station
  // stopped.
  end.exit = tally_.failed > 0 || unrecorded ? kExitFailed : stopExit;
  p_.report.Status(std::to_string(tally_.Boxes()) + " boxes: stopped");
  p_.report.Summary(tally_, end.exit);
  return end;
}

// kExitFailed is returned as soon as it is seen, even when another port's status is numerically
// higher. Otherwise the highest status wins.
int StationExit(const std::vector<int>& exits) {
  int status = kExitCompleted;
  for (int e : exits) {
    if (e == kExitFailed) return kExitFailed;
    status = std::max(status, e);
  }
  return status;
}

}  // namespace kelvane::cli
