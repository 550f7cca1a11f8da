// Several ports at once: the one-port run on a thread per port, each with its
// own link, worker threads, owner and Ctrl-C; they share only the board and
// the JSON output, both of which take whole lines under their own lock.
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "CliRunner.h"

namespace kelvane::cli {

namespace {

// A console whose lines go to the board as lines of one port.
CConsole PortConsole(CBoard& board, size_t index) {
  return CConsole(
      [&board, index](const std::string& text) {
        std::string line = text;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        board.PortLine(index, line);
      },
      false);
}

// One port's part: its own console, Ctrl-C and report.
struct CPortRun {
  CPortRun(CBoard& board, size_t index, const PortChoice& port, CJsonOut* json)
      : console(PortConsole(board, index)), report(port.portText, json, &board, index) {}
  CConsole console;
  CInterrupt interrupt;
  CPortReport report;
  PortResult result;
  std::thread thread;
};

}  // namespace

int RunSeveral(const CliOptions& options, CBoard& board, CInterrupt& interrupt, CJsonOut* json,
               const RunLimits& limits) {
  const size_t n = options.ports.size();
  CConsole console(
      [&board](const std::string& text) {
        std::string line = text;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        board.Line(line);
      },
      false);

  std::vector<std::unique_ptr<CPortRun>> runs;
  for (size_t i = 0; i < n; ++i) runs.push_back(std::make_unique<CPortRun>(board, i, options.ports[i], json));

  RunPlan plan;
  if (!PlanRun(options, console, &plan)) {
    PortResult unread;
    unread.exitStatus = kExitUsage;
    for (auto& run : runs) run->report.End(unread);
    return kExitUsage;
  }
  if (!options.quiet) {
    std::string banner = BannerText(options, plan);
    if (options.upload) {
      // Each port's file in place of the one name given.
      std::string files;
      for (size_t i = 0; i < n; ++i)
        files += (i == 0 ? "'" : i + 1 == n ? " and '" : ", '") +
                 Printable(OptionsForPort(options, options.ports[i]).output) + "'";
      const std::string one = "'" + Printable(options.output) + "'";
      if (const size_t at = banner.find(one); at != std::string::npos) banner.replace(at, one.size(), files);
    }
    console.Line(banner + " on " + std::to_string(n) + " ports");
  }

  // The port threads never take a signal: Ctrl-C reaches this thread, which
  // passes it on to every port.
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  std::atomic<size_t> running{n};
  for (size_t i = 0; i < n; ++i) {
    CPortRun& run = *runs[i];
    CliOptions portOptions = OptionsForPort(options, options.ports[i]);
    RunPlan portPlan = plan;
    if (options.upload) portPlan.status = portOptions.output;
    run.thread = std::thread([&run, &running, &limits, portOptions = std::move(portOptions),
                              portPlan = std::move(portPlan)] {
      run.result = RunPlanned(portOptions, portPlan, run.console, run.interrupt, limits, &run.report, false);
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
  int status = kExitCompleted;
  std::vector<PortResult> results;
  for (auto& run : runs) {
    run->thread.join();
    results.push_back(run->result);
    status = std::max(status, run->result.exitStatus);
  }
  board.Finish();
  std::vector<std::string> names;
  for (const PortChoice& p : options.ports) names.push_back(p.portText);
  console.Line(FormatPortTable(names, results));
  return status;
}

}  // namespace kelvane::cli
