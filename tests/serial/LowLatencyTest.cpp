// Low-latency mode through the device layer. A pseudo-terminal has no serial
// driver and refuses the request for real; the request and the restore are
// seen through a driver stand-in, since no adapter is plugged in here.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "serial/LowLatency.h"
#include "serial/SerialDevice.h"

namespace kelvane {
namespace {

class CPty {
 public:
  CPty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
  }
  ~CPty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST(LowLatency, APseudoTerminalRefusesItAndStillOpens) {
  CPty pty;
  ASSERT_FALSE(pty.Path().empty());
  CSerialDevice device;
  OpenFailure failure = OpenFailure::None;
  std::string reason;
  ASSERT_TRUE(device.Open(pty.Path(), &failure, &reason)) << reason;
  CLowLatency direct;
  EXPECT_FALSE(direct.Request(device.InputFd())) << "a pseudo-terminal has no serial driver";
  EXPECT_EQ(device.Speed(), 9600u);
  device.Shutdown();
}

// A driver with serial flags, as an FTDI adapter's: it keeps the flags and
// records every call.
struct FakeDriver {
  std::mutex mu;
  int flags = 0;
  bool refuseSet = false;
  std::vector<int> sets;  // the flags of each TIOCSSERIAL it took
  static FakeDriver* current;

  static int Ioctl(int, unsigned long request, void* arg) {
    auto* info = static_cast<serial_struct*>(arg);
    std::lock_guard<std::mutex> lock(current->mu);
    if (request == TIOCGSERIAL) {
      *info = serial_struct{};
      info->flags = current->flags;
      return 0;
    }
    if (request == TIOCSSERIAL) {
      if (current->refuseSet) {
        errno = EPERM;
        return -1;
      }
      current->flags = info->flags;
      current->sets.push_back(info->flags);
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
};
FakeDriver* FakeDriver::current = nullptr;

TEST(LowLatency, RequestedAtOpenAndPutBackAtClose) {
  constexpr int kOther = ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF;  // flags the driver had besides
  struct Case {
    const char* what;
    int before;
    bool refuseSet;
    bool shutdown;       // closed by Shutdown, else by the destructor
    int whileOpen;       // the driver's flags while the port is open
    size_t sets;         // TIOCSSERIAL calls over the whole connection
  } cases[] = {
      {"off before: on while open, off again after Shutdown", kOther, false, true, kOther | ASYNC_LOW_LATENCY, 2},
      {"off before: the destructor puts it back too", kOther, false, false, kOther | ASYNC_LOW_LATENCY, 2},
      {"already on: nothing to do, and it stays on", kOther | ASYNC_LOW_LATENCY, false, true,
       kOther | ASYNC_LOW_LATENCY, 0},
      {"the driver refuses: the port opens all the same", kOther, true, true, kOther, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDriver driver;
    driver.flags = c.before;
    driver.refuseSet = c.refuseSet;
    FakeDriver::current = &driver;
    CLowLatency::SetIoctlForTest(&FakeDriver::Ioctl);
    CPty pty;
    {
      CSerialDevice device;
      OpenFailure failure = OpenFailure::None;
      std::string reason;
      ASSERT_TRUE(device.Open(pty.Path(), &failure, &reason)) << reason;
      EXPECT_EQ(driver.flags, c.whileOpen);
      if (c.shutdown) {
        device.Shutdown();
        EXPECT_EQ(driver.flags, c.before) << "put back at Shutdown";
      }
    }
    EXPECT_EQ(driver.flags, c.before);
    EXPECT_EQ(driver.sets.size(), c.sets);
    CLowLatency::SetIoctlForTest(nullptr);
    FakeDriver::current = nullptr;
  }
}

}  // namespace
}  // namespace kelvane
