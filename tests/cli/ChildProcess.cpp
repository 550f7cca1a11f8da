/*
 * Runs a program in a forked child with its standard output and standard error on close-on-exec
 * pipes, or standard error (and optionally output) on a raw pseudo-terminal. Start must come
 * first: it forks, keeps the parent's read ends and starts a reader thread. That thread appends
 * each chunk to out_ or err_ under mu_ and notifies cv_, then sets eof_ once both streams have
 * ended. WaitForStderr sleeps on that condition; Wait reaps the child and joins the reader, so
 * Stdout and Stderr read after it hold all the output.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace kelvane::test {

CChildProcess::~CChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The reader ends only once both streams report end, so the child is killed and reaped before
  // the join.
  if (reader_.joinable()) reader_.join();
  CloseInput();
}

bool CChildProcess::Input(const std::string& text) {
  // A short write counts as failure; nothing is retried.
  return inFd_ >= 0 && write(inFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void CChildProcess::CloseInput() {
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
}

bool CChildProcess::Start(const std::string& program, const std::vector<std::string>& args, const Options& o) {
  int outPipe[2], errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (o.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0) return false;
  int ptyMaster = -1, ptySlave = -1;
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (o.stderrTerminal) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (openpty(&ptyMaster, &ptySlave, nullptr, nullptr, &ws) != 0) return false;
    // With close-on-exec on the originals, the child keeps only the copies dup2 puts on 0, 1 and
    // 2.
    fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
    fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
    // Raw, so the bar's "\r" and "\n" arrive as the program wrote them.
    termios tio{};
    tcgetattr(ptySlave, &tio);
    cfmakeraw(&tio);
    tcsetattr(ptySlave, TCSANOW, &tio);
  } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
    return false;
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An entry is replaced when it matches an addition up to and including the '='. With "LANG=C",
    // five characters "LANG=" are compared, so "LANGUAGE=en" stays.
    for (const auto& add : o.env)
      replaced |= entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& add : o.env) env.push_back(add);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  std::vector<std::string> argsCopy = args;
  argv.push_back(prog.data());
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int errWrite = o.stderrTerminal ? ptySlave : errPipe[1];

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    if (o.stdinPipe) {
      dup2(inPipe[0], 0);
    } else {
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    // Standard output joins the terminal only when both flags are set; otherwise it goes to its
    // own pipe.
    dup2(o.stderrTerminal && o.stdoutOnTerminal ? errWrite : outPipe[1], 1);
    dup2(errWrite, 2);
    // Exit 126 marks a failed setup step and 127 a failed execve, so Wait can tell them from the
    // program's own status.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    if (o.uid != static_cast<uid_t>(-1)) {
      // Groups and gid are dropped before setuid, which would take away the right to change them;
      // the gid is taken from the same uid.
      if (setgroups(0, nullptr) != 0 || setgid(o.uid) != 0 || setuid(o.uid) != 0) _exit(126);
    }
    // The test's own handlers and mask do not belong to the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    if (o.fileSizeLimit > 0) {
      rlimit lim{};
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = o.fileSizeLimit;
      // Only the soft limit changes; the hard limit read back stays as it was.
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
    }
    // What the program writes to a closed descriptor is not seen.
    for (int fd : o.closeFds) close(fd);
    // execve does no PATH search, so program must be a path.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  outFd_ = outPipe[0];
  if (o.stdinPipe) {
    close(inPipe[0]);
    inFd_ = inPipe[1];
  }
  if (o.stderrTerminal) {
    close(ptySlave);
    errFd_ = ptyMaster;
  } else {
    close(errPipe[1]);
    errFd_ = errPipe[0];
  }
  // The parent's write ends are closed before this, so the reader sees end of stream when the
  // child's copies go.
  reader_ = std::thread([this] { Collect(); });
  return true;
}

void CChildProcess::Collect() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // end of the pipe, or EIO once the pseudo-terminal's last writer has gone
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // eof_ is set under the lock, so a waiter's predicate sees it together with the last output.
  eof_ = true;
  cv_.notify_all();
}

void CChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void CChildProcess::Signals(const std::vector<int>& signals, bool together) {
  if (together) Signal(SIGSTOP);
  for (int sig : signals) Signal(sig);
  if (together) Signal(SIGCONT);
}

bool CChildProcess::WaitForStderr(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for is also true when eof_ ends the wait, so the second find decides whether the text
  // really came.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return err_.find(text) != std::string::npos || eof_; }) &&
         err_.find(text) != std::string::npos;
}

int CChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    usleep(5000);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string CChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string CChildProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::vector<std::string> CChildProcess::StderrLines() { return SplitLines(Stderr()); }

// "a\n\nb" gives "a", "" and "b"; a trailing '\n' adds no empty line, and "" gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t nl = text.find('\n', begin);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, nl - begin));
    begin = nl + 1;
  }
  return lines;
}

}  // namespace kelvane::test
