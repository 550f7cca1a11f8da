#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CliConsole.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "protocol/Messages.h"
#include "serial/SerialDevice.h"

namespace kelvane::cli {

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

// How the run ended, as the exit status sees it.
struct Outcome {
  bool completed = false;    // a message that completes the transfer was shown
  bool errorShown = false;   // an error message, of the threads or of the front end
  bool interrupted = false;  // Ctrl-C
  bool waitExpired = false;  // --wait ran out before a signature was accepted

  // Takes in a message of the worker threads, by its icon and its effect.
  void Note(const CMessage& m) {
    if (m.Icon() == MsgIcon::Error) errorShown = true;
    if (m.Effect() == MsgEffect::kCompletes) completed = true;
  }
};
int DecideExitStatus(const Outcome& o);

// Limits of the front end's own watchdog, in milliseconds.
struct RunLimits {
  uint32_t watchdogMarginMs = 10000;  // added to the threads' own silence limit
  uint32_t stallGraceMs = 2000;       // an error that leaves the link open this long has stalled it
  uint32_t closeAfterCancelMs = 3000; // a Cancel that has not closed the link by then: Close
  uint32_t powerLimitMs = kPowerCommandLimitSeconds * 1000;  // a --power-cmd running longer has hung
};

// What a run knows before the port opens: the kind, the status line (the
// Upload's destination, or the Download's "name  size Bytes") and the
// Download's size, as the window would set them on choosing the file, and
// the messages the choice showed.
struct RunPlan {
  int kind = -1;
  std::string status;
  uint64_t knownTotal = 0;
  std::vector<CMessage> messages;
};
// Settles the Download's kind (its preselection messages count only when they
// choose the kind; they go to `console`); false, said on `console`, when the
// file cannot be read.
bool PlanRun(const CliOptions& options, CConsole& console, RunPlan* plan);
// The line for a box that sends what is no announcement taken for `kind`:
// the last bytes it sent and the announcements that would be taken.
std::string IgnoredAnnouncementLine(const std::vector<uint8_t>& received, int kind, int direction);
// "Download of 'main.bin' (5000 bytes) as Program Only at 115200 bit/s".
std::string BannerText(const CliOptions& options, const RunPlan& plan);

// Opens the link of options' port, runs one Download or Upload with the very
// same worker threads as the window and says how it ended; with --verify,
// the read-back and comparison that follow. Everything it says goes to
// `console`, and to `report` when there is one. `alone`: the only port of
// the run, whose console carries no port names: the banner comes first, and
// lines of the power command get the port's name.
PortResult RunPlanned(const CliOptions& options, const RunPlan& plan, CConsole& console, CInterrupt& interrupt,
                      const RunLimits& limits, CPortReport* report, bool alone);

// One port, from the file's choice on: the exit status. `options` come from
// ParseCommandLine.
int RunTransfer(const CliOptions& options, CConsole& console, CInterrupt& interrupt,
                const RunLimits& limits = RunLimits(), CPortReport* report = nullptr);

// Several ports (options.ports), each its own link and threads on a thread of
// its own, the same transfer on each: lines through `board`, events to `json`
// when given, Ctrl-C through `interrupt` to every port, the summary table at
// the end. The highest of the ports' exit statuses.
int RunSeveral(const CliOptions& options, CBoard& board, CInterrupt& interrupt, CJsonOut* json,
               const RunLimits& limits = RunLimits());

}  // namespace kelvane::cli
