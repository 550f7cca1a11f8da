// kelvane-cli: the command-line front end. Parses the command line, routes
// Ctrl-C to the runner and returns the runner's exit status.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CliConsole.h"
#include "CliInfo.h"
#include "CliOptions.h"
#include "CliPorts.h"
#include "CliPower.h"
#include "CliRun.h"
#include "protocol/ReceiverState.h"

namespace {

// A closed terminal (SIGHUP), SIGTERM and Ctrl-\ (SIGQUIT) end a run as
// Ctrl-C does: cancelled, with everything cleaned up.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether both descriptors are one terminal: a pseudo-terminal that a job
// runner (LAVA, expect) reads as one stream.
bool SameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  return isatty(a) == 1 && isatty(b) == 1 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

kelvane::cli::CInterrupt* g_interrupt = nullptr;
volatile sig_atomic_t g_interrupts = 0;

// First Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT): the runner cancels the
// transfer. Second: leave at once, ending the power commands still running
// (each in a process group of its own, which the terminal's Ctrl-C never
// reached) and taking along the hidden file and the claim of an unfinished
// Upload, which only an orderly end would remove otherwise.
void OnInterrupt(int) {
  if (g_interrupts) {
    const char nl = '\n';
    const ssize_t r = write(STDERR_FILENO, &nl, 1);
    (void)r;
    kelvane::cli::KillPowerGroupsNow();
    kelvane::CUploadFile::RemoveUnfinishedFilesAndExit(kelvane::cli::kExitFailed);
  }
  g_interrupts = 1;
  if (g_interrupt) g_interrupt->Raise();
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Started with standard input, output or error closed (by a service manager,
// cron), the first descriptors the program opens would take their numbers:
// the Ctrl-C pipe would become standard error, and status lines would be read
// back as Ctrl-C. /dev/null takes those places first.
void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

int TerminalWidth(int fd) {
  winsize ws{};
  return ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvane::cli;
  FillStandardDescriptors();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = ParseCommandLine(args);
  switch (parsed.action) {
    case ParseResult::Help:
      WriteAll(STDOUT_FILENO, HelpText());
      return kExitCompleted;
    case ParseResult::Version:
      WriteAll(STDOUT_FILENO, VersionText());
      return kExitCompleted;
    case ParseResult::ListPorts: {
      const auto ports = kelvane::ListPorts();
      WriteAll(STDOUT_FILENO, parsed.options.json ? FormatPortListJson(ports) : FormatPortList(ports));
      return kExitCompleted;
    }
    case ParseResult::Info: {
      std::string text;
      const int status = RunInfo(parsed.options, &text);
      WriteAll(status == kExitUsage ? STDERR_FILENO : STDOUT_FILENO, text);
      return status;
    }
    case ParseResult::UsageError:
      WriteAll(STDERR_FILENO, "kelvane-cli: " + Printable(parsed.error) + "\n");
      return kExitUsage;
    case ParseResult::Run:
      break;
  }

  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail ("File Write Error") instead of
  // killing the program with its temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  CInterrupt interrupt;
  g_interrupt = &interrupt;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : kInterruptSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kInterruptSignals) sigaction(sig, &sa, nullptr);

  // With --json and -q, standard error says nothing more; standard output
  // carries the events.
  const bool silent = parsed.options.json && parsed.options.quiet;
  // Where the events go to the terminal the progress bar redraws, the bar
  // would cut into their lines: there, as on a pipe, no bar.
  const bool terminal = !silent && isatty(STDERR_FILENO) == 1 &&
                        !(parsed.options.json && SameTerminal(STDOUT_FILENO, STDERR_FILENO));
  const auto toStderr = [silent](const std::string& text) {
    if (!silent) WriteAll(STDERR_FILENO, text);
  };
  CJsonOut json([](const std::string& line) { WriteAll(STDOUT_FILENO, line); });
  CJsonOut* events = parsed.options.json ? &json : nullptr;
  const int width = terminal ? TerminalWidth(STDERR_FILENO) : 80;
  // One port on the plain console; several on a board, each line with its
  // port's name, and a table at the end.
  CConsole console(toStderr, terminal, width);
  std::unique_ptr<CBoard> board;
  // A station shows a status line per port even for one port.
  if (parsed.options.ports.size() > 1 || parsed.options.station) {
    std::vector<std::string> names;
    for (const PortChoice& p : parsed.options.ports) names.push_back(p.portText);
    if (names.empty()) names.push_back(parsed.options.portText);
    // -q: no status lines either, as no progress bar for one port.
    board = std::make_unique<CBoard>(toStderr, names, terminal && !parsed.options.quiet, width);
  }
  const int status = RunPorts(parsed.options, console, board.get(), interrupt, events);
  // The handler may still run until the process ends: it never touches a
  // destroyed pipe.
  for (int sig : kInterruptSignals) signal(sig, SIG_DFL);
  g_interrupt = nullptr;
  return status;
}
