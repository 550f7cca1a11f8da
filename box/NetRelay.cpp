/*
 * Relays loopback TCP connections on one worker thread and delays each received chunk before
 * forwarding it. Start binds a listener on a kernel-chosen loopback port and starts Run. Stop
 * writes one byte to the wake pipe, and Run returns when its poll sees it. On each pass Run polls
 * the pipe, the listener and every socket, queues what arrived with a release time, sends what has
 * come due, and drops connections that are broken or have forwarded both ends. The pieces_ and
 * bunched_ counters are written only by the worker thread.
 */
#include "box/NetRelay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace kelvane::box {
namespace {

using Clock = std::chrono::steady_clock;

// One recv() result waiting to be forwarded, or an end marker with no bytes when recv reported the
// close.
struct Piece {
  Clock::time_point release;
  std::vector<uint8_t> bytes;
  bool end = false;  // the sender closed its side after the bytes before this
};

// One direction of one connection: pieces held, then bytes released and not
// yet taken by the receiving socket.
struct Direction {
  // The two directions of one connection hold the same two sockets with from and to swapped.
  int from = -1, to = -1;
  bool fromEnded = false;  // read side finished (end queued)
  bool done = false;       // end forwarded
  // Pieces in arrival order; their release times never decrease, because take clamps each one to
  // lastRelease.
  std::deque<Piece> held;
  // Bytes already released that send has not yet accepted; a partial send leaves the rest at the
  // front.
  std::vector<uint8_t> out;
  // Set once the end piece reaches out; from then on release moves nothing more and waits to shut
  // down the write side.
  bool endAfterOut = false;
  // Starts at the clock's epoch, so the first piece simply gets now plus its hold.
  Clock::time_point lastRelease{};
};

// Owns both sockets: erasing a connection from the list closes them.
struct Connection {
  int client = -1, server = -1;
  Direction toServer, toClient;
  bool broken = false;
  ~Connection() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Connects blocking, so the relay thread waits until the server side accepts; returns -1 on
// failure.
int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// TCP_NODELAY sends each released piece as soon as it is written instead of letting the kernel
// coalesce small writes.
void NonBlockingNoDelay(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

CNetRelay::~CNetRelay() { Stop(); }

// Fails when already running; binding port 0 lets the kernel choose, and getsockname reads the
// choice back.
bool CNetRelay::Start(int serverPort, Config config) {
  if (thread_.joinable()) return false;
  cfg_ = config;
  serverPort_ = serverPort;
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_);
    listen_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

std::string CNetRelay::Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

// The byte makes the wake pipe readable, so Run returns and its connections close with it; a
// second call finds nothing to join and every descriptor already -1.
void CNetRelay::Stop() {
  if (thread_.joinable()) {
    const char x = 'x';
    const ssize_t r = write(wake_[1], &x, 1);
    (void)r;
    thread_.join();
  }
  for (int* fd : {&listen_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

void CNetRelay::Run() {
  // The same seed gives the same sequence of holds toward the server.
  std::mt19937 rng(cfg_.seed);
  // A max below min collapses the range: min 20, max 10 draws 20 every time.
  std::uniform_int_distribution<int> toServerHold(cfg_.toServerMinMs, std::max(cfg_.toServerMinMs, cfg_.toServerMaxMs));
  std::vector<std::unique_ptr<Connection>> conns;

  // Takes what one side has and holds it; false when that side has ended.
  auto take = [&](Direction& d, int holdMs, bool count) {
    uint8_t buf[16384];
    // Any error other than would-block is treated like a close, so an end is queued and the side
    // stops being polled.
    const ssize_t r = recv(d.from, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    const auto now = Clock::now();
    Piece p;
    // Example: the previous piece releases at t=100 ms, now is 50 ms and the hold is 20 ms; this
    // piece releases at 100, not 70, and leaves with it.
    p.release = std::max(now + std::chrono::milliseconds(holdMs), d.lastRelease);
    if (r > 0) {
      if (count) {
        ++pieces_;
        // Counted only while an earlier piece is still held and the clamp made the release times
        // equal.
        if (!d.held.empty() && p.release == d.lastRelease) ++bunched_;
      }
      p.bytes.assign(buf, buf + r);
    } else {
      p.end = true;
      d.fromEnded = true;
    }
    d.lastRelease = p.release;
    d.held.push_back(std::move(p));
    return r > 0;
  };
  // Moves released pieces out and writes what the receiving side takes; false on a broken side.
  auto release = [&](Direction& d) {
    const auto now = Clock::now();
    // Stops at the first piece not yet due, so order is kept.
    while (!d.held.empty() && d.held.front().release <= now && !d.endAfterOut) {
      Piece& p = d.held.front();
      d.out.insert(d.out.end(), p.bytes.begin(), p.bytes.end());
      if (p.end) d.endAfterOut = true;
      d.held.pop_front();
    }
    while (!d.out.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; any hard error
      // marks the connection broken.
      const ssize_t w = send(d.to, d.out.data(), d.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        d.out.erase(d.out.begin(), d.out.begin() + w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      return false;
    }
    // The close is forwarded only after every byte before it has been accepted.
    if (d.out.empty() && d.endAfterOut && !d.done) {
      shutdown(d.to, SHUT_WR);
      d.done = true;
    }
    return true;
  };

  for (;;) {
    // Slots 0 and 1 are the pipe and the listener; each connection then adds four slots: read and
    // write toward the server, then toward the client. A descriptor of -1 makes poll skip its
    // slot.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    auto next = Clock::time_point::max();
    for (auto& c : conns) {
      for (Direction* d : {&c->toServer, &c->toClient}) {
        // A finished reader would report readable at every pass, so it is left out.
        fds.push_back({d->fromEnded ? -1 : d->from, POLLIN, 0});
        fds.push_back({d->out.empty() ? -1 : d->to, POLLOUT, 0});
        if (!d->held.empty() && !d->endAfterOut) next = std::min(next, d->held.front().release);
      }
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
    // A poll failure other than an interrupt ends the relay.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // The connections the poll set was made for; one accepted now joins them next pass.
    const size_t polled = conns.size();
    if (fds[1].revents & POLLIN) {
      // When the server cannot be reached, the Connection is destroyed here and the accepted
      // client is closed.
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        auto c = std::make_unique<Connection>();
        c->client = client;
        c->server = ConnectLoopback(serverPort_);
        if (c->server >= 0) {
          NonBlockingNoDelay(c->client);
          NonBlockingNoDelay(c->server);
          c->toServer.from = c->toClient.to = c->client;
          c->toServer.to = c->toClient.from = c->server;
          conns.push_back(std::move(c));
        }
      }
    }
    // The read slot of each direction is fds[i]; the write slot at i+1 only wakes poll.
    size_t i = 2;
    for (size_t k = 0; k < polled; ++k) {
      Connection* c = conns[k].get();
      for (Direction* d : {&c->toServer, &c->toClient}) {
        const bool toServer = d == &c->toServer;
        if (fds[i].revents) take(*d, toServer ? toServerHold(rng) : cfg_.toClientMs, toServer);
        i += 2;
        // Called on every pass, because a timeout makes pieces due without any socket event.
        if (!release(*d)) c->broken = true;
      }
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(),
                               [](const auto& c) { return c->broken || (c->toServer.done && c->toClient.done); }),
                conns.end());
  }
}

}  // namespace kelvane::box
