// Several ports at once: a session per port on a thread of its own, each with
// its own link, worker threads, owner and Ctrl-C; they share only the board
// and the JSON output, both of which take whole lines under their own lock.
#include "CliRun.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

#include "CliJournal.h"
#include "CliStation.h"

namespace kelvane::cli {

namespace {

// Console lines that go to the board: as lines of port `index`, or of no
// port (index SIZE_MAX).
CConsole::Sink BoardSink(CBoard& board, size_t index) {
  return [&board, index](const std::string& text) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (index == SIZE_MAX) board.Line(line);
    else board.PortLine(index, line);
  };
}

// One port's part: its options, plan, console, Ctrl-C and report.
struct CPortRun {
  CPortRun(const CliOptions& o, const RunPlan& p, CConsole& shared, CBoard* board, size_t index, CJsonOut* json,
           const PortChoice& port, const RunFacts& facts)
      : options(o), plan(p), report(port.portText, json, board, index, port.label, &facts) {
    if (board) own.emplace(BoardSink(*board, index), false);
    console = board ? &*own : &shared;
  }
  CliOptions options;
  RunPlan plan;
  std::optional<CConsole> own;
  CConsole* console = nullptr;
  CInterrupt interrupt;
  CPortReport report;
  PortResult result;
  StationEnd station;
  std::thread thread;
};

}  // namespace

int RunPorts(const CliOptions& options, CConsole& console, CBoard* board, CInterrupt& interrupt, CJsonOut* json,
             const RunLimits& limits) {
  std::vector<PortChoice> ports = options.ports;
  if (ports.empty()) {
    PortChoice only;
    only.portNumber = options.portNumber;
    only.devicePath = options.devicePath;
    only.serialNumber = options.serialNumber;
    only.portText = options.portText;
    ports.push_back(only);
  }
  const size_t n = ports.size();
  const bool alone = board == nullptr;
  CConsole boardConsole(board ? BoardSink(*board, SIZE_MAX) : CConsole::Sink([](const std::string&) {}), false);
  CConsole& general = board ? boardConsole : console;

  // The journal first: a box must not go unrecorded, so a journal that
  // cannot be written to stops the run before any port opens.
  CJournal journal;
  if (!options.journal.empty()) {
    std::string error;
    if (!journal.Open(options.journal, &error)) {
      general.Line("kelvane-cli: cannot open the journal '" + Printable(options.journal) + "': " + error);
      return kExitUsage;
    }
  }

  // What the file is, once for every port.
  const RunPlan plan = PlanRun(options, general);
  RunFacts facts;
  facts.runId = NewRunId();
  facts.upload = options.upload;
  facts.kind = plan.kind;
  facts.file = options.file;
  facts.fileSha256 = plan.sha256;
  facts.station = options.station;
  facts.powerCommand = !options.powerCommand.empty();
  facts.journal = options.journal.empty() ? nullptr : &journal;
  std::vector<std::string> names, labels;
  for (const PortChoice& p : ports) {
    names.push_back(p.portText);
    labels.push_back(p.label);
  }
  if (json) ReportRun(*json, facts, options.verify, names, labels, plan.knownTotal);

  std::vector<std::unique_ptr<CPortRun>> runs;
  for (size_t i = 0; i < n; ++i) {
    RunPlan portPlan = plan;
    CliOptions portOptions = alone ? options : OptionsForPort(options, ports[i]);
    if (options.upload) portPlan.status = portOptions.output;
    runs.push_back(std::make_unique<CPortRun>(portOptions, portPlan, console, board, i, json, ports[i], facts));
  }
  // The steps of one port, with `stop` for its Ctrl-C; a station's boxes.
  CNextBoxPrompt prompt(STDIN_FILENO);
  const bool terminal = board ? board->Terminal() : console.Terminal();
  auto session = [&limits, alone, &prompt, terminal, station = options.station](CPortRun& run, CInterrupt& stop) {
    const PortParts parts{run.options, run.plan, *run.console, stop, limits, run.report};
    if (!station) return CPortSession(parts, alone).Run();
    run.station = CPortStation(parts, prompt, terminal).Serve();
    return PortResult();
  };

  if (plan.usable && !alone && !options.quiet) {
    std::string banner = BannerText(options, plan);
    if (options.upload) {
      // Each port's file in place of the one name given; a station numbers
      // each box's file on top.
      std::string files;
      for (size_t i = 0; i < n; ++i) {
        std::string name = runs[i]->options.output;
        if (options.station) name = PortFileName(name, "NNNN");
        files += (i == 0 ? "'" : i + 1 == n ? " and '" : ", '") + Printable(name) + "'";
      }
      const std::string one = "'" + Printable(options.output) + "'";
      if (const size_t at = banner.find(one); at != std::string::npos) banner.replace(at, one.size(), files);
    }
    general.Line(banner + " on " + std::to_string(n) + (n == 1 ? " port" : " ports") +
                 (options.station ? ", box after box" : ""));
  }
  if (!plan.usable || alone) {
    // Nothing to run side by side: each port's session on this thread,
    // with this thread's Ctrl-C.
    for (auto& run : runs) run->result = session(*run, interrupt);
    if (!plan.usable) return kExitUsage;
    // A box left out of the journal is no success.
    return runs[0]->result.unrecorded ? std::max<int>(kExitFailed, runs[0]->result.Exit()) : runs[0]->result.Exit();
  }

  // The port threads never take a signal: Ctrl-C reaches this thread, which
  // passes it on to every port.
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  std::atomic<size_t> running{n};
  for (auto& run : runs) {
    run->thread = std::thread([&session, &running, &run = *run] {
      run.result = session(run, run.interrupt);
      running.fetch_sub(1);
    });
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  while (running.load() > 0) {
    pollfd pfd{interrupt.Fd(), POLLIN, 0};
    poll(&pfd, interrupt.Fd() >= 0 ? 1 : 0, 100);
    if (interrupt.Take())
      for (auto& run : runs) run->interrupt.Raise();
  }
  std::vector<PortResult> results;
  for (auto& run : runs) {
    run->thread.join();
    results.push_back(run->result);
  }
  board->Finish();
  if (options.station) {
    std::vector<StationTally> tallies;
    std::vector<int> exits;
    for (auto& run : runs) {
      tallies.push_back(run->station.tally);
      exits.push_back(run->station.exit);
    }
    general.Line(FormatStationTable(names, tallies));
    return StationExit(exits);
  }
  general.Line(FormatPortTable(names, results));
  int status = OverallExit(results);
  for (const PortResult& r : results)
    if (r.unrecorded) status = std::max<int>(status, kExitFailed);
  return status;
}

int RunTransfer(const CliOptions& options, CConsole& console, CInterrupt& interrupt, const RunLimits& limits,
                CJsonOut* json) {
  return RunPorts(options, console, nullptr, interrupt, json, limits);
}

}  // namespace kelvane::cli
