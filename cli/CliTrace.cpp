/*
 * Implements the line monitor that the worker threads call with every chunk sent or received, and
 * the trace formatting. lastActivity_, transmitted_ and received_ are atomics read without a lock.
 * Under mu_, the received bytes feed two buffers: the last kKeptBytes, and the announcement, which
 * stops growing once the PC has transmitted.
 */
#include "CliTrace.h"

#include <cstdio>

#include "serial/Tick.h"

namespace kelvane::cli {

// lastActivity_ starts at construction, so idle time counts from there until the first byte moves.
CLineMonitor::CLineMonitor(CConsole& console, bool trace, SteadyClock::time_point origin)
    : console_(console), trace_(trace), origin_(origin), lastActivity_(GetTickMs()) {}

namespace {
double SecondsSince(SteadyClock::time_point origin) {
  return std::chrono::duration<double>(SteadyClock::now() - origin).count();
}
}  // namespace

void CLineMonitor::OnLineBytes(bool transmitted, const uint8_t* data, int n) {
  if (n <= 0) return;
  const uint32_t now = GetTickMs();
  lastActivity_.store(now, std::memory_order_release);
  if (!transmitted) {
    std::lock_guard<std::mutex> lock(mu_);
    lastReceived_.insert(lastReceived_.end(), data, data + n);
    if (lastReceived_.size() > kKeptBytes)
      lastReceived_.erase(lastReceived_.begin(), lastReceived_.end() - static_cast<long>(kKeptBytes));
    // transmitted_ is set only after this block, so the announcement keeps just what the box sent
    // before the PC's first write.
    if (!transmitted_.load(std::memory_order_acquire)) {
      // A pause on the line starts a new announcement; bytes that follow at
      // once belong to the same one.
      if (now - lastReceivedTick_ > kAnnouncementGapMs) announcement_.clear();
      lastReceivedTick_ = now;
      announcement_.insert(announcement_.end(), data, data + n);
      if (announcement_.size() > kAnnouncementBytes)
        announcement_.erase(announcement_.begin(),
                            announcement_.end() - static_cast<long>(kAnnouncementBytes));
    }
  }
  (transmitted ? transmitted_ : received_).store(true, std::memory_order_release);
  if (trace_) {
    std::string lines = FormatTraceBytes(SecondsSince(origin_), transmitted, data, n);
    // FormatTraceBytes always ends in a line break, and n is positive here, so the string is never
    // empty.
    lines.pop_back();  // the console adds the last line break
    console_.Line(lines);
  }
}

std::string CLineMonitor::Announcement() const {
  std::lock_guard<std::mutex> lock(mu_);
  return HexBytes(announcement_);
}

std::vector<uint8_t> CLineMonitor::LastReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastReceived_;
}

void CLineMonitor::OnLineSpeed(uint32_t baud) {
  if (trace_) console_.Line(FormatTraceTime(SecondsSince(origin_)) + " speed " + std::to_string(baud));
}

std::string FormatTraceTime(double seconds) {
  char buf[32];
  // A negative time prints as zero: -0.002 gives "+0.000".
  std::snprintf(buf, sizeof buf, "+%.3f", seconds < 0 ? 0.0 : seconds);
  return buf;
}

std::string FormatTraceBytes(double seconds, bool transmitted, const uint8_t* data, int n) {
  const std::string head = FormatTraceTime(seconds) + (transmitted ? " TX" : " RX");
  std::string out;
  // The reserve allows three characters per byte, plus a head and a break per 16-byte line. With
  // 20 bytes, the second head starts at i = 16.
  out.reserve(static_cast<size_t>(n) * 3 + (n / 16 + 1) * (head.size() + 1));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    if (i % 16 == 0) {
      if (i) out += '\n';
      out += head;
    }
    out += ' ';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  out += '\n';
  return out;
}

}  // namespace kelvane::cli
