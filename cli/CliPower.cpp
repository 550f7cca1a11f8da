#include "CliPower.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "protocol/EndingGate.h"

extern char** environ;

namespace kelvane::cli {

namespace {

// The process groups of the power commands that have not been reaped, for
// KillPowerGroupsNow, which may run in a signal handler on any thread: it
// uses only lock-free atomics and kill(). A slot holds a group's number or 0.
constexpr int kGroupSlots = 256;
std::atomic<pid_t> gGroups[kGroupSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A command is started and its group listed as one step, which the killer
// never sees half done.
CEndingGate gStarting;

bool ListGroup(pid_t group) {
  for (auto& slot : gGroups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return true;
  }
  return false;
}

void UnlistGroup(pid_t group) {
  for (auto& slot : gGroups) {
    pid_t listed = group;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

}  // namespace

void KillPowerGroupsNow() {
  gStarting.Close();
  for (auto& slot : gGroups)
    if (const pid_t group = slot.load(); group > 0) kill(-group, SIGKILL);
}

bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Seen to have ended first, reaped after: until it is reaped, its number
    // (and its group's) cannot be given to another process, so the group
    // stays listed for KillPowerGroupsNow exactly as long as it may be killed.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      UnlistGroup(pid);  // not a child of ours (any more): nothing to wait for
      return false;
    }
    if (info.si_pid == pid) {
      UnlistGroup(pid);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    const timespec tick{0, 5000000};
    nanosleep(&tick, nullptr);
  }
}

CPowerCommand::~CPowerCommand() {
  Kill();
  if (out_ >= 0) close(out_);
}

bool CPowerCommand::Start(const std::string& command, const std::string& port, LineFn line,
                          std::chrono::milliseconds limit, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The environment: this process's, with KELVANE_PORT set to the port.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "KELVANE_PORT=", 13) != 0) env.emplace_back(*e);
  env.push_back("KELVANE_PORT=" + port);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // Nothing else of this program's reaches the command: another port's
  // backup being read or written, a serial port, a lock. Whatever opened
  // them and however, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so that it can be killed whole (with whatever it
  // started) and a Ctrl-C on the terminal reaches this program alone. The
  // signals this program blocks or ignores are the command's defaults again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc;
  bool listed = false;
  {
    CEndingGate::CStep step(gStarting);
    rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), envp.data());
    if (rc == 0) listed = ListGroup(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc == 0 && !listed) {
    // Every slot taken: a command that a second Ctrl-C could not end is not run.
    kill(-pid, SIGKILL);
    int status = 0;
    ReapWithin(pid, kReapLimit, &status);
    rc = EAGAIN;
  }
  if (rc != 0) {
    close(fds[0]);
    *error = rc == EAGAIN && !listed && pid > 0 ? "too many power commands at once" : std::strerror(rc);
    return false;
  }
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  pid_ = pid;
  out_ = fds[0];
  line_ = std::move(line);
  started_ = true;
  timedOut_ = false;
  failure_.clear();
  pending_.clear();
  startedAt_ = std::chrono::steady_clock::now();
  limit_ = limit;
  return true;
}

void CPowerCommand::TakeOutput(bool all) {
  if (out_ < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of output (every writer has gone), or nothing more for now.
    if (n == 0) {
      close(out_);
      out_ = -1;
    }
    break;
  }
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    if (line_) line_(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  // A last line without its line break, once nothing more can come; an
  // endless line is passed on in pieces.
  if ((all || out_ < 0 || pending_.size() > 4096) && !pending_.empty()) {
    if (line_) line_(pending_);
    pending_.clear();
  }
}

void CPowerCommand::Reaped(int status) {
  pid_ = -1;
  if (timedOut_) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", static_cast<double>(limit_.count()) / 1000.0);
    failure_ = std::string("the power command ran longer than ") + secs + " s and was stopped";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    failure_ = "the power command failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  } else if (WIFSIGNALED(status)) {
    failure_ = "the power command was ended by signal " + std::to_string(WTERMSIG(status));
  }
  // What a command that has ended still holds in the pipe; a process it left
  // running in the background keeps the pipe open, and is not waited for.
  TakeOutput(true);
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

void CPowerCommand::Poll() {
  if (pid_ <= 0) return;
  TakeOutput(false);
  int status = 0;
  if (ReapWithin(pid_, std::chrono::milliseconds(0), &status)) {
    Reaped(status);
    return;
  }
  if (!timedOut_ && std::chrono::steady_clock::now() - startedAt_ > limit_) {
    timedOut_ = true;
    if (KillAndReap(&status)) Reaped(status);
  }
}

bool CPowerCommand::KillAndReap(int* status) {
  const pid_t pid = pid_;
  kill(-pid, SIGKILL);
  if (ReapWithin(pid, kReapLimit, status)) return true;
  // Killed but not ended: it hangs in the kernel (a USB relay that does not
  // answer), where no signal reaches it. It is not waited for: it ends once
  // the kernel lets go of it, and whoever adopts it when this program has
  // ended reaps it. Its group stays listed, so a second Ctrl-C tries again.
  pid_ = -1;
  failure_ = "the power command (process " + std::to_string(pid) + ") did not end when killed; it is left behind";
  TakeOutput(true);
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  return false;
}

void CPowerCommand::Kill() {
  if (pid_ <= 0) return;
  int status = 0;
  if (!KillAndReap(&status)) {
    // Nobody asks for Failure() after a Kill: the operator hears of it here.
    if (line_) line_("kelvane-cli: " + failure_);
    return;
  }
  pid_ = -1;
  TakeOutput(true);
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

}  // namespace kelvane::cli
