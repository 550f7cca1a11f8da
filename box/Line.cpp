// The simulated box's side of the line: reading and writing the
// pseudo-terminal's master, at the line's pace when asked to.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "box/Box.h"

namespace kelvane::box {

using namespace std::chrono;

BoxClock::duration CBox::ByteTime(uint32_t baud) const {
  if (baud == 0) baud = 9600;
  return duration_cast<BoxClock::duration>(nanoseconds(10'000'000'000LL / baud));
}

uint32_t CBox::SpeedLocked() { return pty_.SlaveSpeed(); }

uint32_t CBox::SlaveSpeed() {
  std::lock_guard<std::mutex> lock(ioMu_);
  return SpeedLocked();
}

bool CBox::WaitSlaveSpeed(uint32_t baud, int timeoutMs) {
  const auto deadline = BoxClock::now() + milliseconds(timeoutMs);
  for (;;) {
    if (SlaveSpeed() == baud) return true;
    if (stop_.load() || gone_.load() || BoxClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

CBox::Rd CBox::Pump(int waitMs) {
  if (gone_.load()) return Rd::kGone;
  if (stop_.load()) return Rd::kStop;
  // Only this thread closes the master while it runs, so polling it unlocked is safe.
  pollfd p{pty_.MasterFd(), POLLIN, 0};
  const int r = poll(&p, 1, std::max(0, waitMs));
  if (r <= 0) return Rd::kTimeout;
  if (!(p.revents & POLLIN)) {
    // The program has closed the slave and nobody holds it: the master
    // reports hang-up on every poll, so wait here instead of spinning.
    std::this_thread::sleep_for(milliseconds(std::max(1, waitMs)));
    return Rd::kTimeout;
  }
  uint8_t buf[4096];
  int n;
  uint32_t baud;
  {
    std::lock_guard<std::mutex> lock(ioMu_);
    n = pty_.ReadAvailable(buf, sizeof buf);
    baud = SpeedLocked();
  }
  if (n <= 0) {
    if (n < 0) std::this_thread::sleep_for(milliseconds(std::max(1, waitMs)));
    return Rd::kTimeout;
  }
  const auto now = BoxClock::now();
  const auto byteTime = ByteTime(baud);
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < n; ++i) {
    BoxClock::time_point at = now;
    if (cfg_.pacing) {
      // A UART hands a byte over once its stop bit is in: 10 bit-times after
      // the previous one at the earliest.
      at = std::max(now, rxLineFree_) + byteTime;
      rxLineFree_ = at;
    }
    if (cfg_.loader) pending_.push_back({buf[i], at});
    if (cfg_.keepRecords) received_.push_back({buf[i], at, baud});
  }
  cv_.notify_all();
  return Rd::kOk;
}

CBox::Rd CBox::ReadByte(uint8_t& b, BoxClock::time_point deadline) {
  for (;;) {
    if (stop_.load()) return Rd::kStop;
    const auto now = BoxClock::now();
    if (!pending_.empty() && pending_.front().at <= now) {
      b = pending_.front().byte;
      pending_.pop_front();
      return Rd::kOk;
    }
    if (gone_.load()) return Rd::kGone;
    if (now >= deadline) return Rd::kTimeout;
    auto until = std::min(deadline, now + milliseconds(10));
    if (!pending_.empty()) until = std::min(until, pending_.front().at);
    const int ms = static_cast<int>(duration_cast<milliseconds>(until - now).count());
    if (Pump(ms) == Rd::kTimeout && !pending_.empty() && ms == 0) std::this_thread::sleep_until(until);
  }
}

void CBox::PushBack(uint8_t b) { pending_.push_front({b, BoxClock::now()}); }

void CBox::Quiet(int ms) {
  if (ms < 0) {
    // Until the line has been still for -ms milliseconds.
    for (auto still = BoxClock::now(); !stop_.load() && !gone_.load() && BoxClock::now() - still < milliseconds(-ms);)
      if (Pump(10) == Rd::kOk) still = BoxClock::now();
  } else {
    const auto end = ms > 0 ? BoxClock::now() + milliseconds(ms) : BoxClock::time_point::max();
    while (!stop_.load() && !gone_.load() && BoxClock::now() < end) Pump(10);
  }
  pending_.clear();
}

bool CBox::SleepFor(int ms) {
  const auto end = BoxClock::now() + milliseconds(ms);
  while (BoxClock::now() < end) {
    if (stop_.load() || gone_.load()) return false;
    const auto left = duration_cast<milliseconds>(end - BoxClock::now()).count();
    // Keep taking (and recording) what the line brings meanwhile.
    Pump(static_cast<int>(std::clamp<long long>(left, 0, 10)));
  }
  return !stop_.load() && !gone_.load();
}

bool CBox::Send(const uint8_t* data, int n) {
  std::lock_guard<std::mutex> tx(txMu_);
  if (n <= 0) return true;
  const auto byteTime = ByteTime(SlaveSpeed());
  const auto start = std::max(BoxClock::now(), txLineFree_);
  // With pacing, byte k is handed over when its stop bit would have left:
  // start + (k + 1) byte-times, against these absolute deadlines, written in
  // slices of about a millisecond so that no sleep is per byte.
  const int slice = cfg_.pacing ? std::max<int>(1, static_cast<int>(milliseconds(1) / byteTime)) : n;
  int done = 0;
  while (done < n) {
    if (stop_.load() || gone_.load()) return false;
    int due = n;
    if (cfg_.pacing) {
      const auto now = BoxClock::now();
      due = static_cast<int>(std::min<long long>(n, (now - start) / byteTime));
      if (due <= done) {
        std::this_thread::sleep_until(start + byteTime * std::min(n, done + slice));
        continue;
      }
    }
    int w;
    {
      std::lock_guard<std::mutex> lock(ioMu_);
      w = pty_.WriteSome(data + done, due - done);
    }
    if (w < 0) return false;
    if (w == 0) std::this_thread::sleep_for(milliseconds(1));  // the program is not reading
    done += w;
  }
  if (cfg_.pacing) txLineFree_ = std::max(start + byteTime * n, BoxClock::now());
  return true;
}

bool CBox::Announce() {
  std::vector<uint8_t> out = cfg_.noise;
  out.insert(out.end(), cfg_.signature, cfg_.signature + 3);
  if (!Send(out)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  ++announcements_;
  cv_.notify_all();
  return true;
}

void CBox::HangUp() {
  // The loader thread polls the master without a lock, so from any other
  // thread the descriptor is closed only once that thread has seen gone_
  // (within one 10 ms poll) and finished: no poll is left on a number that a
  // later open() could be handed.
  gone_.store(true);
  if (started_ && std::this_thread::get_id() != loaderId_.load()) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return finished_; });
  }
  std::lock_guard<std::mutex> lock(ioMu_);
  pty_.CloseSlaveHold();
  pty_.HangUp();
}


}  // namespace kelvane::box
