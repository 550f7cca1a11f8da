#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "serial/Event.h"
#include "serial/LineDevice.h"
#include "serial/TelnetCodec.h"

namespace kelvane {

constexpr const char kRfc2217Scheme[] = "rfc2217://";

// Host and port of a network port name rfc2217://HOST:PORT (HOST a name, an
// IPv4 address or [IPv6]). False, with *error saying what is wrong, for any
// other text.
bool ParseNetworkPort(const std::string& name, std::string* host, std::string* port, std::string* error);

// A serial port on another machine, served by a telnet serial server with the
// COM-PORT option (such as ser2net). It keeps the promises of a local port:
//  - Read never waits and returns only data bytes;
//  - TCP has no drain, so Write keeps the far line's clock (10 bit times per
//    byte at the speed in force) and returns when the bytes it sent would
//    have finished on the far line had the network carried them at once;
//  - a network may hold bytes and deliver them later, together with what was
//    sent after them. The server hands data to its serial device in the
//    order they came and answers a request for the current speed only once
//    it has handed over everything before it; it applies a new speed the
//    moment it reads it, whatever its device still has to send. So a
//    request goes right behind the bytes of a long Write (and Drain sends
//    one for shorter ones), and the answer's arrival bounds when they have
//    left the far line: no later than the answer plus their line time,
//    after what was before them. Drain waits for that bound (one round trip
//    after the last Write, at most), and a pause the caller makes after it
//    is a pause at the far end too;
//  - SetSpeed drains first, is sent after that, and returns only once the
//    server has confirmed the speed (or after a bounded wait, false);
//  - a connection that closes or resets is a line that went away: Read and
//    Queued return -1 once the data that came before are taken;
//  - Shutdown lets the line time of what was written pass before it closes.
class CRfc2217Device final : public ILineDevice {
 public:
  // Bounded waits: for the TCP connection, and for each answer of the server.
  static constexpr int kLookupMs = 5000;
  static constexpr int kConnectMs = 5000;
  static constexpr int kAnswerMs = 3000;
  // At open, input is discarded until the line has been quiet this long
  // (longer than the server's longest hold of received bytes), at most kSettleMaxMs.
  static constexpr int kQuietMs = 25;
  static constexpr int kSettleMaxMs = 250;
  // A Write whose bytes take the line at least this long has the request
  // that confirms them sent right behind it.
  static constexpr int64_t kConfirmAfterNs = 5000000;

  CRfc2217Device();
  ~CRfc2217Device() override;
  CRfc2217Device(const CRfc2217Device&) = delete;
  CRfc2217Device& operator=(const CRfc2217Device&) = delete;

  // Looks the host up, connects, negotiates binary data and COM-PORT, and
  // sets 9600 bit/s 8N1, no flow control, DTR and RTS off, each confirmed by
  // the server (the modem lines excepted: a server with no modem lines to set
  // does not answer). Every wait is bounded, and ends at once when abortFd
  // (>= 0) becomes readable: then false with OpenFailure::Interrupted.
  bool Open(const std::string& name, OpenFailure* failure, std::string* reason, int abortFd = -1);

  bool SetSpeed(uint32_t baud) override;
  // The speed the server last confirmed.
  uint32_t Speed() const override;
  int Queued() const override;
  int Read(uint8_t* buf, int max) override;
  int Write(const uint8_t* buf, int n) override;
  bool Drain() override;
  void Shutdown() override;
  bool IsShutDown() const override { return shut_.load(std::memory_order_acquire); }
  // Readable while data are waiting or the connection has something to say.
  int InputFd() const override { return IsShutDown() ? -1 : epoll_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Takes what the socket holds and decodes it; sends the replies the
  // negotiation needs when mayReply and the sending side is free (else they
  // wait in pendingReplies_). Caller holds mu_; with mayReply, not wmu_.
  void PumpLocked(bool mayReply = true) const;
  void UpdateReadyLocked() const;
  // Marks the connection ended after a send failed, once what the server
  // sent before has been read. Caller holds mu_.
  void EndAfterSendFailedLocked() const;
  // Sends raw bytes whole, waiting while the socket is full (bounded); false
  // when the connection failed or the device was shut down. Caller holds wmu_.
  bool SendAll(const uint8_t* data, size_t n) const;
  // Waits for the socket to have input, at most until the deadline; false
  // when the deadline passed or the device was shut down.
  bool WaitInput(Clock::time_point deadline) const;
  // Pumps until pred() holds under mu_, the connection ends or the deadline
  // passes. Returns pred()'s last value.
  template <class Pred>
  bool PumpUntil(Clock::time_point deadline, Pred pred);
  // Sleeps until the given time, taking the server's answers as they come
  // (their arrival times are what Drain builds on). Caller holds wmu_.
  void SleepTakingAnswers(int64_t untilNs);
  // Drain with the sending side held. Caller holds wmu_.
  bool DrainLocked();
  // Under wmu_: pumps the server's answers (sending the replies they call
  // for) until every request sent has its answer. True, with `sentBy` the
  // far line's time of the last one; false when the link has gone or
  // `answerBy` passed first.
  bool AwaitAnswersLocked(Clock::time_point answerBy, int64_t* sentBy);

  // Whether the open's abort descriptor is readable (false without one).
  bool OpenAborted() const;

  int sock_ = -1;
  int epoll_ = -1;
  int openAbort_ = -1;  // during Open only
  std::atomic<bool> shut_{false};
  std::atomic<int> writers_{0};
  CEvent abort_;
  mutable CEvent ready_;  // set while decoded data wait or the connection has ended

  mutable std::mutex mu_;  // the codec, the received data, gone_
  mutable CTelnetCodec codec_;
  mutable std::vector<uint8_t> rx_;
  mutable size_t rxHead_ = 0;
  mutable bool gone_ = false;
  mutable std::vector<uint8_t> pendingReplies_;
  // Speed requests sent and not yet answered, oldest first: the line time of
  // the data sent between the one before and this one. The server answers
  // them in order.
  mutable std::deque<int64_t> unanswered_;
  mutable uint32_t speedAnswersTaken_ = 0;
  int64_t unconfirmedNs_ = 0;  // line time of the bytes written since the last request (under wmu_)
  // Steady clock: by then the far line has certainly sent every byte that came
  // before the last answered request.
  mutable int64_t sentByNs_ = 0;

  mutable std::mutex wmu_;  // the sending side: one unit at a time, in order
  std::atomic<int64_t> lineFreeNs_{0};  // steady clock: when the far line has sent all
  std::atomic<uint32_t> baud_{9600};
};

}  // namespace kelvane

namespace kelvane {
// What an operator can check when a network port did not open, to follow the
// reason on its line ("; ..."); empty where nothing helps.
std::string NetworkOpenHint(const std::string& name, OpenFailure failure);
}  // namespace kelvane
