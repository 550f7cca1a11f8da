#pragma once
// One port's run as a short list of steps on one object: open the port and
// wait for the box, switch it on, watch the transfer, read the area back,
// compare, store, end. A read-back after a Download and an Upload read twice
// are the same steps again, each a leg of the session.
#include <cstdint>
#include <string>
#include <vector>

#include "CliConsole.h"
#include "CliEnding.h"
#include "CliOptions.h"
#include "CliPlan.h"
#include "CliReport.h"

namespace kelvane {
class CSerialLink;
}

namespace kelvane::cli {

class CCliOwner;
class CLineMonitor;
class CPowerCommand;

// Ctrl-C for the runner: a self-pipe that a signal handler may write to.
class CInterrupt {
 public:
  CInterrupt();
  ~CInterrupt();
  CInterrupt(const CInterrupt&) = delete;
  CInterrupt& operator=(const CInterrupt&) = delete;

  int Fd() const { return fds_[0]; }
  // Safe in a signal handler.
  void Raise();
  // True if Raise was called since the last Take.
  bool Take();

 private:
  int fds_[2] = {-1, -1};
};

// Limits of the front end's own watchdog, in milliseconds.
struct RunLimits {
  uint32_t watchdogMarginMs = 10000;  // added to the threads' own silence limit
  uint32_t stallGraceMs = 2000;       // an error that leaves the link open this long has stalled it
  uint32_t closeAfterCancelMs = 3000; // a Cancel that has not closed the link by then: Close
  uint32_t powerLimitMs = kPowerCommandLimitSeconds * 1000;  // a --power-cmd running longer has hung
};

// One transfer over the port: the first, or one that reads the area back.
enum class Phase { kTransfer, kVerify, kSecondRead };

// What the worker threads are told for one leg, and what the watch needs of it.
struct Leg {
  Phase phase = Phase::kTransfer;
  bool upload = false;
  std::string file;    // a Download's image
  std::string output;  // an Upload's destination
  std::string status;  // the window's status line
  uint64_t knownTotal = 0;
};

// Points `link` at the port of `options` (a port-list number, a device path,
// the USB adapter with a serial number). "" when done; otherwise why not.
std::string PointLinkAt(CSerialLink& link, const CliOptions& options);

// Opens the link; Ctrl-C ends an open that waits (a network port's) at once.
// The link's worker threads never take the signal: it is delivered here. 1/0.
int OpenInterruptibly(CSerialLink& link, CInterrupt& interrupt);

// What one port's run works with: its options and plan, where it speaks,
// its Ctrl-C and limits. The run hands them to a port's station, and the
// station to each box's session.
struct PortParts {
  const CliOptions& options;
  const RunPlan& plan;
  CConsole& console;
  CInterrupt& interrupt;
  const RunLimits& limits;
  CPortReport& report;
};

// One port's run. Everything it says goes to `console` and `report`.
// `alone`: the only port of the run, whose console carries no port names:
// the banner comes first, and lines of the power command get the port's name.
class CPortSession {
 public:
  CPortSession(const PortParts& parts, bool alone);

  // The steps, to the end: the result, which the report's "end" has said too.
  PortResult Run();

  const CliOptions& Options() const { return p_.options; }
  const RunPlan& Plan() const { return p_.plan; }
  CConsole& Console() { return p_.console; }
  CInterrupt& Interrupt() { return p_.interrupt; }
  const RunLimits& Limits() const { return p_.limits; }
  CPortReport& Report() { return p_.report; }
  // A line of the front end's own about a failure: on the console and as a
  // message event; `outcome`, when given, takes in its reason.
  void Say(CliLine line, const std::string& text, Outcome* outcome = nullptr);

 private:
  // The steps.
  bool OpenAndWait(CSerialLink& link, const Leg& leg, PortResult* r);
  bool SwitchOn(CPowerCommand& power, CSerialLink& link);
  PortResult Transfer(const Leg& leg);
  PortResult ReadBack(Phase phase, const std::string& into);
  PortResult VerifyDownload(PortResult sent);
  PortResult UploadTwice();
  PortResult SendOrReceive();
  void Stored(PortResult& r);
  void SwitchOff(PortResult& r);
  PortResult End(PortResult r);

  // `r` failed for `line`, said as `text`.
  PortResult Failed(PortResult r, CliLine line, const std::string& text);
  PortResult Failed(PortResult r, const CMessage& m);

  const PortParts p_;
  const bool alone_;
  std::vector<std::string> planWarnings_;  // of the file's choice
};

}  // namespace kelvane::cli
