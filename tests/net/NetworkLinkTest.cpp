// The link on a network serial port: ser2net on loopback, the simulated box
// on a pseudo-terminal as its serial device, the test driving the link.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "box/Ser2net.h"
#include "box/Box.h"
#include "serial/Rfc2217Device.h"
#include "serial/SerialLink.h"
#include "serial/Tick.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::CBox;
using Clock = std::chrono::steady_clock;
using box::CSer2net;

// Records what the link reports to --trace.
class CTraceRecorder : public ILineTrace {
 public:
  void OnLineBytes(bool transmitted, const uint8_t* data, int n) override {
    std::lock_guard<std::mutex> lock(mu);
    (transmitted ? tx : rx).insert(transmitted ? tx.end() : rx.end(), data, data + n);
  }
  void OnLineSpeed(uint32_t baud) override {
    std::lock_guard<std::mutex> lock(mu);
    speeds.push_back(baud);
  }
  std::mutex mu;
  std::vector<uint8_t> tx, rx;
  std::vector<uint32_t> speeds;
};

std::vector<uint8_t> EveryByteAndRuns() {
  std::vector<uint8_t> v;
  for (int i = 0; i < 256; ++i) v.push_back(static_cast<uint8_t>(i));
  v.insert(v.end(), 300, 0xFF);  // erased flash, padding
  v.insert(v.end(), {0xFF, 0x00, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA});  // what would read as telnet commands
  return v;
}

class NetworkLink : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxConfig cfg;
    cfg.loader = false;  // the test drives the line
    cfg.pacing = true;   // arrival times as a UART would hand the bytes over
    box = std::make_unique<CBox>(cfg);
    ASSERT_TRUE(box->Start());
    ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box->SlavePath(), {"max-connections: 1"}}})) << server.Error();
    link.SetWorkerProcs(nullptr, nullptr);
    link.SetTrace(&trace);
    link.SetDevicePath(server.Url(0));
  }
  void TearDown() override {
    link.Close();
    server.Stop();
  }

  // Reads from the link until n bytes have come or the time is up.
  std::vector<uint8_t> ReadFromLink(size_t n, int timeoutMs = 10000) {
    std::vector<uint8_t> out;
    uint8_t buf[1024];
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && Clock::now() < end) {
      const int r = link.Read(buf, sizeof buf);
      if (r < 0) break;
      out.insert(out.end(), buf, buf + r);
      if (r == 0) SleepMs(1);
    }
    return out;
  }

  CTraceRecorder trace;
  std::unique_ptr<CBox> box;
  CSer2net server;
  CSerialLink link;
};

TEST_F(NetworkLink, OpensLikeALocalPortAndCarriesEveryByteBothWays) {
  // What the box said before the connection (earlier announcements) is gone
  // after Open, as on a local port.
  ASSERT_TRUE(box->Send({0x03, 0x04, 0x30, 0x03, 0x04, 0x30}));
  ASSERT_EQ(link.Open(), 1) << link.LastFailureReason();
  EXPECT_EQ(box->SlaveSpeed(), 9600u) << "the server set the line before Open returned";
  EXPECT_EQ(link.Session()->device.Speed(), 9600u);
  SleepMs(50);
  uint8_t none[8];
  EXPECT_EQ(link.Read(none, sizeof none), 0) << "nothing new has come, and Read does not wait";

  const auto data = EveryByteAndRuns();
  ASSERT_EQ(SetBaudIndex(link, 4), 1);  // keep the test short
  EXPECT_EQ(link.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  ASSERT_TRUE(box->WaitReceived(data.size(), 10000));
  EXPECT_EQ(box->ReceivedBytes(), data);

  ASSERT_TRUE(box->Send(data));
  EXPECT_EQ(ReadFromLink(data.size()), data);

  // --trace sees the data bytes only, never the telnet commands around them.
  std::lock_guard<std::mutex> lock(trace.mu);
  EXPECT_EQ(trace.tx, data);
  EXPECT_EQ(trace.rx, data);
  EXPECT_EQ(trace.speeds, (std::vector<uint32_t>{9600, 115200}));
}

TEST_F(NetworkLink, PortSevenAndUpOpenTheNetworkPortNamedByTheEnvironment) {
  link.SetDevicePath("");
  setenv("KELVANE_TELNET", server.Url(0).c_str(), 1);
  link.nPort = 7;
  EXPECT_EQ(link.Open(), 1) << link.LastFailureReason();
  unsetenv("KELVANE_TELNET");
  EXPECT_EQ(link.LastDevice(), server.Url(0));
}

TEST_F(NetworkLink, WriteKeepsTheFarLinesClockAndASpeedSwitchComesAfterIt) {
  ASSERT_EQ(link.Open(), 1) << link.LastFailureReason();
  // Watch the speed of the box's line as the server sets it.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> switchedNs{0};
  std::thread watcher([&] {
    for (bool last = false; !last && switchedNs.load() == 0;) {
      last = stop.load();  // one more look after SetBaudIndex has returned
      if (box->SlaveSpeed() == 115200) switchedNs = Clock::now().time_since_epoch().count();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::vector<uint8_t> request(48, 0x43);  // 50 ms at 9600 bit/s
  const auto t0 = Clock::now();
  link.Write(request.data(), static_cast<int>(request.size()));
  const auto written = Clock::now();
  const int switched = SetBaudIndex(link, 4);
  const uint32_t seenAtReturn = box->SlaveSpeed();
  stop = true;
  watcher.join();

  // TCP has no drain: the link waits for the line time itself.
  EXPECT_GE(written - t0, std::chrono::microseconds(48 * 10 * 1000000LL / 9600));
  EXPECT_EQ(switched, 1);
  EXPECT_EQ(seenAtReturn, 115200u) << "the switch is confirmed before SetBaudIndex returns";
  EXPECT_EQ(link.Session()->device.Speed(), 115200u);
  // The box read the request at the old speed, and the line changed no
  // earlier than the request's last stop bit, counted from when it was sent.
  ASSERT_TRUE(box->WaitReceived(request.size(), 5000));
  for (const auto& r : box->Received()) EXPECT_EQ(r.baud, 9600u);
  ASSERT_NE(switchedNs.load(), 0);
  const auto lastStopBit = t0 + std::chrono::microseconds(48 * 10 * 1000000LL / 9600);
  EXPECT_GE(switchedNs.load(), std::chrono::duration_cast<Clock::duration>(lastStopBit.time_since_epoch()).count());

  const uint8_t block[] = {0x01, 0xFF, 0x02};
  link.Write(block, 3);
  ASSERT_TRUE(box->WaitReceived(request.size() + 3, 5000));
  for (size_t i = request.size(); i < request.size() + 3; ++i) EXPECT_EQ(box->Received()[i].baud, 115200u);
}

TEST_F(NetworkLink, CloseLetsTheLastBytesOut) {
  ASSERT_EQ(link.Open(), 1) << link.LastFailureReason();
  const std::vector<uint8_t> tail = {'x', 'y', 0xFF, 'K'};
  link.Write(tail.data(), static_cast<int>(tail.size()));
  EXPECT_EQ(link.Close(), 1);
  ASSERT_TRUE(box->WaitReceived(tail.size(), 5000));
  EXPECT_EQ(box->ReceivedBytes(), tail);
}

TEST_F(NetworkLink, AServerThatStopsAnsweringFailsTheSpeedSwitchInBoundedTime) {
  ASSERT_EQ(link.Open(), 1) << link.LastFailureReason();
  server.Signal(SIGSTOP);
  const auto t0 = Clock::now();
  EXPECT_EQ(SetBaudIndex(link, 4), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(CRfc2217Device::kAnswerMs + 3000));
  server.Signal(SIGCONT);
}

TEST_F(NetworkLink, AConnectionThatEndsIsALineThatWentAway) {
  ASSERT_EQ(link.Open(), 1) << link.LastFailureReason();
  ASSERT_TRUE(box->Send({'a', 'b', 'c'}));
  ASSERT_EQ(ReadFromLink(3, 5000).size(), 3u);
  // One more byte has come, unread, when the server dies.
  ASSERT_TRUE(box->Send({'d'}));
  const auto queuedBy = Clock::now() + std::chrono::seconds(5);
  while (link.Session()->device.Queued() < 1 && Clock::now() < queuedBy) SleepMs(1);
  ASSERT_EQ(link.Session()->device.Queued(), 1);
  pollfd p{-1, POLLIN, 0};
  server.Signal(SIGKILL);
  server.Stop();
  // What came before the end is still read; then the line reads as gone, and
  // a wait on the device wakes for that at once.
  std::vector<uint8_t> rest;
  uint8_t buf[16];
  int r = 0;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && (r = link.Read(buf, sizeof buf)) >= 0) {
    rest.insert(rest.end(), buf, buf + r);
    if (r == 0) {
      p.fd = link.Session()->device.InputFd();
      ASSERT_GE(p.fd, 0);
      poll(&p, 1, 1000);
    }
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(rest, (std::vector<uint8_t>{'d'}));
  EXPECT_EQ(link.Session()->device.Queued(), -1);
  const uint8_t k = 'K';
  EXPECT_EQ(link.Write(&k, 1), 0);
}

}  // namespace
}  // namespace kelvane
