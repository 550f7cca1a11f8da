#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvane::box {

// A free TCP port on the loopback interface (bound once and let go, so that
// the next listener may take it).
int FreeLoopbackPort();

// The real ser2net serving serial devices (the simulated box's pseudo-terminal)
// on the loopback interface: in the foreground (-n), with a configuration
// this object writes into a scratch directory, stopped by its process id.
// For the tests and the benchmark of network serial ports.
class CSer2net {
 public:
  // One accepter: `accepter` is what goes before the address, e.g.
  // "telnet(rfc2217)", "telnet" or "" (raw TCP); `device` the serial device.
  struct Port {
    std::string accepter;
    std::string device;
    std::vector<std::string> options;  // "max-connections: 1", "chardelay: false", ...
    int tcpPort = 0;                   // 0: a free one is chosen
  };

  CSer2net() = default;
  ~CSer2net();  // stops a server that still runs and removes the scratch directory
  CSer2net(const CSer2net&) = delete;
  CSer2net& operator=(const CSer2net&) = delete;

  // Writes the configuration, starts the server and waits until every port
  // listens. False (with Error() saying why) when it does not come up.
  bool Start(std::vector<Port> ports);
  // The name a client opens for port i: rfc2217://127.0.0.1:PORT.
  std::string Url(size_t i) const;
  const std::string& Error() const { return error_; }
  // Sends a signal to the server's process while it runs; SIGSTOP returns once it has stopped.
  void Signal(int sig);
  // Ends the server (SIGTERM; SIGKILL after 5 s) and waits for it.
  void Stop();
  // What the server wrote to its standard output and error.
  std::string Output() const;

 private:
  std::vector<Port> ports_;
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace kelvane::box
