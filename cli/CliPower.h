#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace kelvane::cli {

// The operator's power switch (--power-cmd): a shell command run each time the
// box must be switched on, in a process group of its own, with the port's
// name in KELVANE_PORT. The runner polls it from its loop; it never blocks.
// How long a killed command is waited for before it is left behind.
constexpr std::chrono::milliseconds kReapLimit{2000};

// Kills the process group of every power command not yet reaped (SIGKILL)
// and lets no new one start: for a program about to end at once (a second
// Ctrl-C). Async-signal-safe; may run on any thread.
void KillPowerGroupsNow();

// Reaps child `pid` once it has ended, waiting up to `limit` for that; its
// wait status in *status. false when it has not ended within the limit.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int* status);

class CPowerCommand {
 public:
  using LineFn = std::function<void(const std::string&)>;
  CPowerCommand() = default;
  ~CPowerCommand();  // a command still running is killed and reaped
  CPowerCommand(const CPowerCommand&) = delete;
  CPowerCommand& operator=(const CPowerCommand&) = delete;

  // Starts `command` through /bin/sh. Each line it writes (standard output
  // and error alike) goes to `line`. false, with *error, when it cannot start.
  // It may run for `limit` before it is killed as hung.
  bool Start(const std::string& command, const std::string& port, LineFn line, std::chrono::milliseconds limit,
             std::string* error);
  // The descriptor to wait on for its output; -1 when none.
  int Fd() const { return out_; }
  // Takes in its output and whether it has ended; kills it once it has run
  // past the limit. Call on each pass of the runner's loop.
  void Poll();
  // Once it has ended: "" for an exit status 0, otherwise why it failed, as
  // one line for the operator.
  const std::string& Failure() const { return failure_; }
  bool Ended() const { return started_ && pid_ <= 0; }
  // Kills it now (Ctrl-C, the run ends); its output so far is still passed on.
  // A command that does not end within kReapLimit of its SIGKILL (hung in
  // the kernel) is left behind with a line saying so; Kill returns.
  void Kill();

 private:
  bool KillAndReap(int* status);
  void TakeOutput(bool all);
  void Reaped(int status);

  pid_t pid_ = -1;
  int out_ = -1;
  bool started_ = false;
  bool timedOut_ = false;
  std::string pending_, failure_;
  LineFn line_;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::milliseconds limit_{0};
};

}  // namespace kelvane::cli
