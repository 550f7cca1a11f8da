#include "serial/Rfc2217Device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "serial/QuietThread.h"

namespace kelvane {

using namespace telnet;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Milliseconds left until the deadline, rounded up, never negative.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}

// Sleeps until the given steady-clock time unless the event is set first.
void SleepUntilNs(int64_t untilNs, const CEvent& abort) {
  for (;;) {
    const int64_t left = untilNs - NowNs();
    if (left <= 0 || abort.IsSet()) return;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd p{abort.Fd(), POLLIN, 0};
    ppoll(&p, 1, &ts, nullptr);
  }
}

// A data text from the server (its refusal, say) as one printable line.
std::string PrintableText(const uint8_t* data, size_t n) {
  std::string text;
  for (size_t i = 0; i < n && text.size() < 200; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\r' || c == '\n') {
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else if (data[i] >= 0x20 && data[i] < 0x7F) {
      text += c;
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

bool ParseNetworkPort(const std::string& name, std::string* host, std::string* port, std::string* error) {
  auto bad = [&](const std::string& why) {
    if (error) *error = why + " (expected rfc2217://HOST:PORT)";
    return false;
  };
  const std::string scheme = kRfc2217Scheme;
  if (name.compare(0, scheme.size(), scheme) != 0) return bad("not a network port");
  const std::string rest = name.substr(scheme.size());
  std::string h, p;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return bad("an IPv6 address needs its brackets and a port");
    h = rest.substr(1, close - 1);
    p = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return bad("no port number");
    h = rest.substr(0, colon);
    p = rest.substr(colon + 1);
    if (h.find(':') != std::string::npos) return bad("an IPv6 address goes in brackets");
  }
  if (h.empty()) return bad("no host");
  if (h.find_first_of("/?# ") != std::string::npos) return bad("not a host name");
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stol(p) < 1 || std::stol(p) > 65535)
    return bad("the port is not a number from 1 to 65535");
  if (host) *host = h;
  if (port) *port = p;
  return true;
}

CRfc2217Device::CRfc2217Device() = default;

CRfc2217Device::~CRfc2217Device() {
  if (epoll_ >= 0) close(epoll_);
  if (sock_ >= 0) close(sock_);
}

bool CRfc2217Device::OpenAborted() const {
  if (openAbort_ < 0) return false;
  pollfd p{openAbort_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

namespace {

// A name lookup on a thread of its own, so that its wait is bounded and can
// be abandoned: the thread then frees what it finds itself.
struct CLookup {
  std::mutex mu;
  bool done = false, abandoned = false;
  int rc = EAI_FAIL;
  addrinfo* found = nullptr;
  CEvent finished;
};

}  // namespace

bool CRfc2217Device::Open(const std::string& name, OpenFailure* failure, std::string* reason, int abortFd) {
  openAbort_ = abortFd;
  auto fail = [&](OpenFailure f, const std::string& why) {
    // Whatever else went wrong meanwhile, an open that was asked to end ended so.
    if (OpenAborted()) {
      f = OpenFailure::Interrupted;
      if (reason) *reason = "interrupted";
    } else if (reason) {
      *reason = why;
    }
    if (failure) *failure = f;
    if (epoll_ >= 0) close(epoll_);
    if (sock_ >= 0) close(sock_);
    epoll_ = sock_ = -1;
    openAbort_ = -1;
    return false;
  };
  std::string host, port, error;
  if (!ParseNetworkPort(name, &host, &port, &error)) return fail(OpenFailure::NotFound, error);
  if (!abort_.Valid() || !ready_.Valid()) return fail(OpenFailure::Other, "cannot create an event");

  auto lookup = std::make_shared<CLookup>();
  if (!lookup->finished.Valid()) return fail(OpenFailure::Other, "cannot create an event");
  StartQuietThread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(lookup->mu);
    if (lookup->abandoned) {
      if (rc == 0) freeaddrinfo(found);
      return;
    }
    lookup->rc = rc;
    lookup->found = found;
    lookup->done = true;
    lookup->finished.Set();
  }).detach();
  {
    const auto lookupBy = Clock::now() + std::chrono::milliseconds(kLookupMs);
    pollfd fds[2] = {{lookup->finished.Fd(), POLLIN, 0}, {openAbort_, POLLIN, 0}};
    while (!lookup->finished.IsSet() && !OpenAborted() && Clock::now() < lookupBy)
      poll(fds, 2, MsLeft(lookupBy));
  }
  addrinfo* found = nullptr;
  int gai;
  {
    std::lock_guard<std::mutex> lock(lookup->mu);
    if (!lookup->done) {
      lookup->abandoned = true;
      return fail(OpenFailure::NotFound, "the host name was not resolved within " + Seconds(kLookupMs));
    }
    gai = lookup->rc;
    found = lookup->found;
  }
  if (OpenAborted()) {
    if (gai == 0) freeaddrinfo(found);
    return fail(OpenFailure::Interrupted, "interrupted");
  }
  // The TCP connection, within one bounded wait over every address the name has.
  if (gai != 0) {
    const bool noHost = gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL || gai == EAI_AGAIN;
    return fail(OpenFailure::NotFound,
                std::string(noHost ? "no such host" : "cannot look up the host") + " (" + gai_strerror(gai) + ")");
  }
  const auto connectBy = Clock::now() + std::chrono::milliseconds(kConnectMs);
  int lastErr = 0;
  bool timedOut = false;
  for (addrinfo* a = found; a && sock_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {openAbort_, POLLIN, 0}};
      int r;
      while ((r = poll(p, 2, MsLeft(connectBy))) < 0 && errno == EINTR) {
      }
      if (r > 0 && !p[0].revents) {  // asked to end
        close(fd);
        freeaddrinfo(found);
        return fail(OpenFailure::Interrupted, "interrupted");
      }
      socklen_t len = sizeof err;
      if (r == 0) {
        err = ETIMEDOUT;
        timedOut = true;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
    if (err == 0) {
      sock_ = fd;
    } else {
      lastErr = err;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (sock_ < 0) {
    if (timedOut) return fail(OpenFailure::Other, "no answer within " + Seconds(kConnectMs));
    if (lastErr == ECONNREFUSED) return fail(OpenFailure::NotFound, "connection refused");
    return fail(lastErr == ENETUNREACH || lastErr == EHOSTUNREACH ? OpenFailure::NotFound : OpenFailure::Other,
                std::string("cannot connect: ") + std::strerror(lastErr));
  }
  // Small writes (a 'K', a speed switch) go out at once, not after Nagle's wait.
  const int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return fail(OpenFailure::Other, std::string("cannot create an epoll set: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = sock_;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, sock_, &ev);
  ev.data.fd = ready_.Fd();
  ev.events = EPOLLIN;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, ready_.Fd(), &ev);

  // What a close during the negotiation means: the server's refusal, in its words.
  auto closedEarly = [&]() {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A send that failed because the server had gone leaves its last
      // words unread: take them first.
      PumpLocked(false);
      text = PrintableText(rx_.data() + rxHead_, rx_.size() - rxHead_);
    }
    if (text.empty() || text.find("in use") != std::string::npos)
      return fail(OpenFailure::Busy, "the port is in use by another client" +
                                         (text.empty() ? std::string(" (the server closed the connection)")
                                                       : " (the server said \"" + text + "\")"));
    // Its own words say what went wrong, typically with the serial device there.
    return fail(OpenFailure::Settings, "the server closed the connection (it said \"" + text + "\")");
  };

  // Telnet options: binary data both ways and COM-PORT.
  const auto start = codec_.Start();
  {
    std::lock_guard<std::mutex> w(wmu_);
    if (!SendAll(start.data(), start.size())) return closedEarly();
  }
  auto answerBy = Clock::now() + std::chrono::milliseconds(kAnswerMs);
  const bool agreed = PumpUntil(answerBy, [&] {
    return codec_.ComPortRefused() || (codec_.ComPortAccepted() && codec_.BinaryBothWays());
  });
  if (codec_.ComPortRefused())
    return fail(OpenFailure::NotATerminal, "the server does not speak RFC 2217 (it refused the COM-PORT option)");
  if (!agreed) {
    if (gone_) return closedEarly();
    if (!codec_.ComPortAccepted())
      return fail(OpenFailure::NotATerminal,
                  "the server does not speak RFC 2217 (no COM-PORT answer within " + Seconds(kAnswerMs) + ")");
    return fail(OpenFailure::NotATerminal, "the server does not agree to binary data");
  }

  // The line as a local port is set: 9600 bit/s 8N1, no flow control, DTR
  // and RTS off, both directions purged. A server cannot set the modem lines
  // of a device that has none (a pseudo-terminal) and then does not answer
  // them: not waited for.
  const uint32_t connectBaud = BaudForIndex(kConnectBaudIndex);
  std::vector<uint8_t> settings = CTelnetCodec::SetBaudrate(connectBaud);
  for (const auto& [command, value] :
       {std::pair<uint8_t, uint8_t>{kSetDatasize, 8}, {kSetParity, kParityNone}, {kSetStopsize, kStopsizeOne},
        {kSetControl, kControlNoFlow}, {kSetControl, kControlInboundNoFlow}, {kSetControl, kControlDtrOff},
        {kSetControl, kControlRtsOff}, {kPurgeData, kPurgeBoth}}) {
    const auto c = CTelnetCodec::ComPortCommand(command, {value});
    settings.insert(settings.end(), c.begin(), c.end());
  }
  {
    std::lock_guard<std::mutex> w(wmu_);
    if (!SendAll(settings.data(), settings.size())) return closedEarly();
  }
  answerBy = Clock::now() + std::chrono::milliseconds(kAnswerMs);
  const bool confirmed = PumpUntil(answerBy, [&] {
    return codec_.LastAnswer(kSetBaudrate).count && codec_.LastAnswer(kSetDatasize).count &&
           codec_.LastAnswer(kSetParity).count && codec_.LastAnswer(kSetStopsize).count &&
           codec_.ControlAnswered(kControlNoFlow) && codec_.LastAnswer(kPurgeData).count;
  });
  if (!confirmed) {
    if (gone_) return closedEarly();
    return fail(OpenFailure::Settings, "the server did not confirm the line settings within " + Seconds(kAnswerMs));
  }
  if (codec_.LastAnswer(kSetBaudrate).value != connectBaud || codec_.LastAnswer(kSetDatasize).value != 8 ||
      codec_.LastAnswer(kSetParity).value != kParityNone || codec_.LastAnswer(kSetStopsize).value != kStopsizeOne)
    return fail(OpenFailure::Settings, "the server did not take 9600 bit/s 8N1");
  baud_.store(connectBaud);
  lineFreeNs_.store(NowNs());
  // Both directions start empty, as a local port's do. The server reads the
  // device from the moment a client connects and may hold what it read for
  // a moment before it sends it (its chardelay, at most 20 ms by default),
  // so what the far line held before (a box's earlier announcements) can
  // still come after the purge's answer: it is discarded until the line has
  // been quiet for a while (bounded, for a line that never stops).
  const auto settleEnd = Clock::now() + std::chrono::milliseconds(kSettleMaxMs);
  auto quietBy = Clock::now() + std::chrono::milliseconds(kQuietMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      PumpLocked();
      if (gone_) return closedEarly();
      if (!rx_.empty()) {
        rx_.clear();
        rxHead_ = 0;
        quietBy = Clock::now() + std::chrono::milliseconds(kQuietMs);
      }
      UpdateReadyLocked();
    }
    const auto until = std::min(quietBy, settleEnd);
    if (Clock::now() >= until) break;
    WaitInput(until);
    if (OpenAborted()) return fail(OpenFailure::Interrupted, "interrupted");
  }
  openAbort_ = -1;
  return true;
}

void CRfc2217Device::UpdateReadyLocked() const {
  if (rxHead_ < rx_.size() || gone_)
    ready_.Set();
  else
    ready_.Reset();
}

void CRfc2217Device::PumpLocked(bool mayReply) const {
  if (sock_ < 0 || IsShutDown()) return;
  uint8_t buf[4096];
  while (!gone_) {
    const ssize_t r = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      if (rxHead_ > 0 && rxHead_ == rx_.size()) {
        rx_.clear();
        rxHead_ = 0;
      }
      codec_.Feed(buf, static_cast<size_t>(r), &rx_);
      // Acknowledged at once, not after the kernel's delayed-ACK wait: a
      // server that holds a small piece until the one before is acknowledged
      // (Nagle) would otherwise hold an answer or the box's reply that long.
      const int one = 1;
      setsockopt(sock_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    gone_ = true;  // closed by the server, or reset
  }
  // Each answer to a speed request (or switch) says the server has handed
  // its device every byte before it: those then leave the far line within
  // their line time, after what was before them.
  const uint32_t answers = codec_.LastAnswer(kSetBaudrate).count;
  if (answers != speedAnswersTaken_) {
    const int64_t now = NowNs();
    for (; speedAnswersTaken_ != answers; ++speedAnswersTaken_) {
      if (unanswered_.empty()) continue;
      sentByNs_ = std::max(sentByNs_, now) + unanswered_.front();
      unanswered_.pop_front();
    }
  }
  auto replies = codec_.TakeReplies();
  if (!replies.empty()) pendingReplies_.insert(pendingReplies_.end(), replies.begin(), replies.end());
  // Replies go out between two units of the sending side, never inside one;
  // a writer busy now sends them before its next unit.
  if (mayReply && !pendingReplies_.empty() && wmu_.try_lock()) {
    std::vector<uint8_t> out;
    out.swap(pendingReplies_);
    if (!SendAll(out.data(), out.size())) EndAfterSendFailedLocked();
    wmu_.unlock();
  }
  UpdateReadyLocked();
}

void CRfc2217Device::EndAfterSendFailedLocked() const {
  // A send fails once the server has closed or reset the connection; what
  // it said before (a refusal's text) is read first, so that it is not lost
  // because the close was noticed on the sending side.
  PumpLocked(false);
  gone_ = true;
  UpdateReadyLocked();
}

bool CRfc2217Device::SendAll(const uint8_t* data, size_t n) const {
  size_t done = 0;
  auto stallBy = Clock::now() + std::chrono::milliseconds(kConnectMs);
  while (done < n) {
    if (abort_.IsSet()) return false;
    const ssize_t w = send(sock_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      stallBy = Clock::now() + std::chrono::milliseconds(kConnectMs);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is full: the server does not take bytes. A server that
      // takes none for the whole bounded wait is treated as gone.
      if (Clock::now() >= stallBy) return false;
      pollfd fds[2] = {{sock_, POLLOUT, 0}, {abort_.Fd(), POLLIN, 0}};
      poll(fds, 2, std::min(MsLeft(stallBy), 100));
      continue;
    }
    return false;
  }
  return true;
}

bool CRfc2217Device::WaitInput(Clock::time_point deadline) const {
  const int ms = MsLeft(deadline);
  if (ms <= 0 || IsShutDown() || OpenAborted()) return false;
  pollfd fds[3] = {{sock_, POLLIN, 0}, {abort_.Fd(), POLLIN, 0}, {openAbort_, POLLIN, 0}};
  // Short slices: another thread may take the input that woke this one.
  const int r = poll(fds, 3, std::min(ms, 10));
  return r >= 0 || errno == EINTR;
}

template <class Pred>
bool CRfc2217Device::PumpUntil(Clock::time_point deadline, Pred pred) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      PumpLocked();
      if (pred()) return true;
      if (gone_) return false;
    }
    if (!WaitInput(deadline)) {
      std::lock_guard<std::mutex> lock(mu_);
      PumpLocked();
      return pred();
    }
  }
}

void CRfc2217Device::SleepTakingAnswers(int64_t untilNs) {
  for (;;) {
    const int64_t left = untilNs - NowNs();
    if (left <= 0 || abort_.IsSet()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (gone_) break;
    }
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd fds[2] = {{abort_.Fd(), POLLIN, 0}, {sock_, POLLIN, 0}};
    if (ppoll(fds, 2, &ts, nullptr) > 0 && fds[1].revents) {
      std::lock_guard<std::mutex> lock(mu_);
      PumpLocked(false);  // this thread holds the sending side: replies wait for the next unit
    }
  }
  SleepUntilNs(untilNs, abort_);
}

bool CRfc2217Device::Drain() {
  if (IsShutDown() || sock_ < 0) return false;
  std::lock_guard<std::mutex> w(wmu_);
  return DrainLocked();
}

bool CRfc2217Device::DrainLocked() {
  // The server answers once it has handed its device what came before the
  // request; a full device takes them at the line's pace, so the wait is
  // bounded by an answer's time plus the line time of what is outstanding.
  if (unconfirmedNs_ > 0) {
    // Bytes written without a request behind them: ask now.
    std::vector<uint8_t> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out.swap(pendingReplies_);
      unanswered_.push_back(unconfirmedNs_);
    }
    unconfirmedNs_ = 0;
    const auto query = CTelnetCodec::SetBaudrate(0);
    out.insert(out.end(), query.begin(), query.end());
    if (!SendAll(out.data(), out.size())) {
      std::lock_guard<std::mutex> lock(mu_);
      EndAfterSendFailedLocked();
      return false;
    }
  }
  int64_t outstandingNs = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int64_t ns : unanswered_) outstandingNs += ns;
  }
  const auto answerBy = Clock::now() + std::chrono::milliseconds(kAnswerMs) + std::chrono::nanoseconds(outstandingNs);
  int64_t sentBy = 0;
  if (!AwaitAnswersLocked(answerBy, &sentBy)) return false;
  SleepUntilNs(std::max(sentBy, lineFreeNs_.load()), abort_);
  return !IsShutDown();
}

bool CRfc2217Device::AwaitAnswersLocked(Clock::time_point answerBy, int64_t* sentBy) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // This thread holds the sending side: it sends the replies itself.
      PumpLocked(false);
      if (!pendingReplies_.empty()) {
        std::vector<uint8_t> replies;
        replies.swap(pendingReplies_);
        if (!SendAll(replies.data(), replies.size())) EndAfterSendFailedLocked();
      }
      if (unanswered_.empty()) {
        *sentBy = sentByNs_;
        return true;
      }
      if (gone_) return false;
    }
    if (!WaitInput(answerBy)) {
      // The deadline: what came meanwhile still counts.
      std::lock_guard<std::mutex> lock(mu_);
      PumpLocked(false);
      if (!unanswered_.empty()) return false;
      *sentBy = sentByNs_;
      return true;
    }
  }
}

bool CRfc2217Device::SetSpeed(uint32_t baud) {
  if (IsShutDown() || sock_ < 0 || BaudConstant(baud) == 0) return false;
  std::lock_guard<std::mutex> w(wmu_);
  // The bytes before the switch must have left the far line at the old speed:
  // the server applies a new speed at once, without draining.
  if (!DrainLocked()) return false;
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    out.swap(pendingReplies_);
    unanswered_.push_back(0);
  }
  const auto command = CTelnetCodec::SetBaudrate(baud);
  out.insert(out.end(), command.begin(), command.end());
  if (!SendAll(out.data(), out.size())) {
    std::lock_guard<std::mutex> lock(mu_);
    EndAfterSendFailedLocked();
    return false;
  }
  int64_t sentBy = 0;
  const bool answered = AwaitAnswersLocked(Clock::now() + std::chrono::milliseconds(kAnswerMs), &sentBy);
  std::lock_guard<std::mutex> lock(mu_);
  if (!answered || codec_.LastAnswer(kSetBaudrate).value != baud) return false;
  baud_.store(baud);
  lineFreeNs_.store(std::max(lineFreeNs_.load(), NowNs()));
  return true;
}

uint32_t CRfc2217Device::Speed() const { return IsShutDown() || sock_ < 0 ? 0 : baud_.load(); }

int CRfc2217Device::Queued() const {
  if (IsShutDown() || sock_ < 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  PumpLocked();
  const size_t queued = rx_.size() - rxHead_;
  if (queued == 0 && gone_) return -1;
  return static_cast<int>(std::min<size_t>(queued, 1 << 30));
}

int CRfc2217Device::Read(uint8_t* buf, int max) {
  if (IsShutDown() || sock_ < 0) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  PumpLocked();
  const size_t queued = rx_.size() - rxHead_;
  if (queued == 0) return gone_ ? -1 : 0;
  // Compared as unsigned: a negative limit asks for everything queued.
  const size_t count = std::min<size_t>(static_cast<unsigned>(max), queued);
  if (count == 0) return 0;
  std::memcpy(buf, rx_.data() + rxHead_, count);
  rxHead_ += count;
  if (rxHead_ == rx_.size()) {
    rx_.clear();
    rxHead_ = 0;
  }
  UpdateReadyLocked();
  return static_cast<int>(count);
}

int CRfc2217Device::Write(const uint8_t* buf, int n) {
  if (n <= 0) return 0;
  writers_.fetch_add(1, std::memory_order_acq_rel);
  int done = 0;
  if (!IsShutDown() && sock_ >= 0) {
    std::lock_guard<std::mutex> w(wmu_);
    std::vector<uint8_t> out;
    bool gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out.swap(pendingReplies_);
      gone = gone_;  // the kernel would still take bytes for a connection the server has ended
    }
    CTelnetCodec::Escape(buf, static_cast<size_t>(n), &out);
    // The far line sends them after what it still has, at 10 bit times a byte.
    const int64_t lineNs = static_cast<int64_t>(n) * 10 * 1000000000LL / baud_.load();
    unconfirmedNs_ += lineNs;
    // Right behind bytes that take the line a while (a block), the request
    // whose answer says they have reached the server's device (see Drain);
    // it costs no wait here. Short writes (a reply, a request's bytes) go
    // alone: Drain asks for them, which costs at most their short line time
    // more, and an answer the server sends just before the box's reply to
    // them would hold that reply back (the server's Nagle, waiting for our
    // delayed acknowledgement).
    if (lineNs >= kConfirmAfterNs && !gone) {
      const auto query = CTelnetCodec::SetBaudrate(0);
      out.insert(out.end(), query.begin(), query.end());
      std::lock_guard<std::mutex> lock(mu_);
      unanswered_.push_back(unconfirmedNs_);
      unconfirmedNs_ = 0;
    }
    if (!gone && SendAll(out.data(), out.size())) {
      const int64_t freeAt = std::max(lineFreeNs_.load(), NowNs()) + lineNs;
      lineFreeNs_.store(freeAt);
      SleepTakingAnswers(freeAt);
      done = n;
    } else if (!IsShutDown()) {
      std::lock_guard<std::mutex> lock(mu_);
      EndAfterSendFailedLocked();
    }
  }
  writers_.fetch_sub(1, std::memory_order_acq_rel);
  return done;
}

void CRfc2217Device::Shutdown() {
  if (sock_ < 0 || shut_.exchange(true, std::memory_order_acq_rel)) return;
  // What was written must leave the far line before the connection ends: the
  // server discards whatever it still holds when a client goes. Bounded, and
  // skipped when a write is still running: that one is aborted.
  if (writers_.load(std::memory_order_acquire) == 0) {
    const int64_t limit = NowNs() + 2000000000LL;
    SleepUntilNs(std::min(lineFreeNs_.load(), limit), abort_);
  }
  abort_.Set();
  ::shutdown(sock_, SHUT_WR);
  // Unread input at close would make the kernel reset the connection instead
  // of ending it in order.
  uint8_t sink[4096];
  while (recv(sock_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  // Release the connection now, but keep both numbers taken until this
  // object goes: a worker may still be about to poll them.
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    dup2(devnull, sock_);
    dup2(devnull, epoll_);
    close(devnull);
  }
}

}  // namespace kelvane

namespace kelvane {

std::string NetworkOpenHint(const std::string& name, OpenFailure failure) {
  std::string host = "the server", port = "PORT";
  ParseNetworkPort(name, &host, &port, nullptr);
  const std::string accepter = "telnet(rfc2217),tcp," + port;
  switch (failure) {
    case OpenFailure::NotFound:
      return "; check the host name, and that ser2net runs on " + host + " with the accepter " + accepter +
             " in its ser2net.yaml";
    case OpenFailure::Busy:
      return "; another client holds this port: end that connection (ser2net lets one client in at a time with "
             "max-connections: 1)";
    case OpenFailure::NotATerminal:
      return "; something answers on port " + port + ", but not a serial port: the accepter in ser2net.yaml must read " +
             accepter;
    case OpenFailure::Settings:
      return "; check the connector line of this port in ser2net.yaml on " + host + " and that its serial device exists";
    case OpenFailure::Other:
      return "; check that " + host + " is reachable from here (ping " + host + ") and that no firewall drops port " +
             port;
    default:
      return "";
  }
}

}  // namespace kelvane
