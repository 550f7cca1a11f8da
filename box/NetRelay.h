#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kelvane::box {

// A TCP relay on the loopback interface between a client and a server, for
// the tests and the benchmark of network serial ports: it makes loopback
// behave like a slower, uneven network. Each piece read from one side (what
// one recv() returns) is held before it goes on to the other; pieces keep
// their order, so a piece that comes while an earlier one is held waits
// behind it and leaves with it, as on a congested link. The holds toward the
// server are drawn from a seeded generator, so a run repeats.
class CNetRelay {
 public:
  struct Config {
    int toServerMinMs = 0;  // hold of each piece toward the server: uniform in [min, max]
    int toServerMaxMs = 0;
    int toClientMs = 0;     // fixed hold of each piece toward the client
    unsigned seed = 1;
  };

  CNetRelay() = default;
  ~CNetRelay();  // stops the relay
  CNetRelay(const CNetRelay&) = delete;
  CNetRelay& operator=(const CNetRelay&) = delete;

  // Listens on a free loopback port and relays every connection made to it
  // to 127.0.0.1:serverPort, one at a time. False when it cannot listen.
  bool Start(int serverPort, Config config);
  // The name a client opens: rfc2217://127.0.0.1:PORT.
  std::string Url() const;
  int Port() const { return port_; }
  // Pieces relayed toward the server, and how many of them left together
  // with an earlier one (bunched behind a hold).
  int Pieces() const { return pieces_.load(); }
  int Bunched() const { return bunched_.load(); }
  void Stop();

 private:
  void Run();

  Config cfg_;
  int serverPort_ = 0;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> pieces_{0};
  std::atomic<int> bunched_{0};
};

}  // namespace kelvane::box
