#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::test {

// A program run as a child process, its standard output and standard error
// collected as they come, so a test can wait for a line and then act (send
// SIGINT, say) while the program still runs.
class CChildProcess {
 public:
  struct Options {
    std::string cwd;                  // empty: the test's own
    std::vector<std::string> env;     // NAME=value added to (or replacing in) the test's environment
    bool stderrTerminal = false;      // standard error is a pseudo-terminal (80 columns)
    bool stdoutOnTerminal = false;    // with stderrTerminal: standard output on that terminal too, one
                                      // stream as a job runner reads it (all of it in Stderr())
    uid_t uid = static_cast<uid_t>(-1);  // run as this user (the test must be root)
    std::vector<int> closeFds;        // start with these of 0, 1 and 2 closed
    unsigned long fileSizeLimit = 0;  // RLIMIT_FSIZE of the program in bytes; 0: the test's own
    bool stdinPipe = false;           // standard input is a pipe the test writes (Input); otherwise /dev/null
  };

  CChildProcess() = default;
  ~CChildProcess();  // kills a child that still runs
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& args, const Options& options);
  void Signal(int sig);
  // Writes to the program's standard input (Options::stdinPipe); false when it cannot.
  bool Input(const std::string& text);
  // Ends the program's standard input.
  void CloseInput();
  // Sends `signals` in turn; `together`: while the program is stopped, so
  // that it takes them all at once when it goes on (a second Ctrl-C that
  // comes while the first is being handled).
  void Signals(const std::vector<int>& signals, bool together);
  // Waits until standard error holds `text`; false when the time runs out or the child has ended without it.
  bool WaitForStderr(const std::string& text, int timeoutMs);
  // Waits for the end: the exit status, 128 + signal for a signal, -1 when
  // the time ran out (the child is then killed).
  int Wait(int timeoutMs);

  std::string Stdout();
  std::string Stderr();
  // Standard error as lines, without their line breaks.
  std::vector<std::string> StderrLines();

 private:
  void Collect();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
};

// Splits text at line breaks; a last line without one still counts.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace kelvane::test
