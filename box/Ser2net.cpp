/*
 * Runs the serial-to-network server as a child process for tests. Start writes one YAML connection
 * per Port into a mkdtemp scratch directory. It then spawns the server in the foreground with its
 * output logged there and checks the kernel's TCP tables every 5 ms. It stops when every port
 * listens, when the child exits, or after 10 s. Signal and Stop act on the saved process id, Stop
 * reaps the child, and the destructor also deletes the directory.
 */
#include "box/Ser2net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvane::box {
namespace {

using Clock = std::chrono::steady_clock;

// The first executable among fixed paths; an empty string when there is none.
std::string FindSer2net() {
  for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Whether a socket listens on this TCP port, read from the kernel's tables:
// connecting to find out would make the prober a client of the server.
bool Listening(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    // Skips the table's header line.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      // The fourth column is the state, where 0A marks a listening socket; the local address is
      // hex IP:PORT.
      if (colon == std::string::npos || state != "0A") continue;
      // The port after the last colon is hex, e.g. "0100007F:1F90" gives 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

CSer2net::~CSer2net() {
  Stop();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

bool CSer2net::Start(std::vector<Port> ports) {
  if (pid_ > 0) {
    error_ = "already running";
    return false;
  }
  const std::string exe = FindSer2net();
  if (exe.empty()) {
    error_ = "ser2net is not installed (make deps installs it)";
    return false;
  }
  // The directory is kept across a later Start, which reuses it and rewrites its files.
  if (dir_.empty()) {
    char tmpl[] = "/tmp/kelvane-ser2net-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error_ = "cannot make a scratch directory";
      return false;
    }
    dir_ = tmpl;
  }
  ports_ = std::move(ports);
  const std::string config = dir_ + "/ser2net.yaml", pidFile = dir_ + "/ser2net.pid", log = dir_ + "/ser2net.log";
  {
    std::ofstream yaml(config);
    for (size_t i = 0; i < ports_.size(); ++i) {
      Port& p = ports_[i];
      // The chosen port is written back into ports_, so Url(i) returns it.
      if (p.tcpPort == 0) p.tcpPort = FreeLoopbackPort();
      yaml << "connection: &port" << i << "\n"
           << "  accepter: " << (p.accepter.empty() ? "" : p.accepter + ",") << "tcp,127.0.0.1," << p.tcpPort << "\n"
           << "  connector: serialdev," << p.device << ",9600n81,local\n";
      if (!p.options.empty()) {
        yaml << "  options:\n";
        for (const auto& o : p.options) yaml << "    " << o << "\n";
      }
    }
    // The stream's error state is sticky, so one check covers every write above.
    if (!yaml) {
      error_ = "cannot write " + config;
      return false;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error is a copy of standard output, so Output() returns both from the one log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // In the foreground the spawned process is the server itself, so waitpid sees it end.
  std::vector<std::string> args = {exe, "-n", "-c", config, "-P", pidFile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + exe;
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (const auto& p : ports_) all = all && Listening(p.tcpPort);
    if (all) return true;
    // The child ended before listening: it is reaped here and its log goes into the error.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "ser2net ended at once: " + Output();
      return false;
    }
    if (Clock::now() > deadline) {
      error_ = "ser2net did not listen within 10 s: " + Output();
      // On a timeout the child is killed and reaped before reporting.
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string CSer2net::Url(size_t i) const { return "rfc2217://127.0.0.1:" + std::to_string(ports_.at(i).tcpPort); }

void CSer2net::Signal(int sig) {
  // Other signals, or a failed kill, return at once without waiting.
  if (pid_ <= 0 || kill(pid_, sig) != 0 || sig != SIGSTOP) return;
  // kill() only queues the signal: a server busy on another CPU may still
  // answer a request that comes right after. Stopped means stopped.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter comes two characters after the last ')', searched from the end because the
    // name inside the parentheses may contain one; 'T' means stopped. It gives up after 2 s
    // without saying so.
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CSer2net::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a stopped server cannot act on SIGTERM
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Polls every 5 ms for up to 5 s before SIGKILL.
  while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string CSer2net::Output() const {
  std::ifstream f(dir_ + "/ser2net.log");
  // The whole log, or empty when it cannot be read.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace kelvane::box
