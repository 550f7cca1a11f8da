/*
 * Checks how a COM number becomes a device path, how a sysfs scan orders and describes serial
 * ports, and how a device is judged free, busy, missing or not permitted. Tests set KELVANE_COMn
 * and KELVANE_TELNET, and the PortResolver fixture clears them afterwards so that each test starts
 * without them. Tests given a CFakeSysfs root scan that temporary tree instead of the machine's.
 * PortUsageTest uses an empty file in a fresh temporary directory as the device and deletes the
 * directory afterwards.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "serial/PortResolver.h"
#include "serial/PortUsage.h"
#include "support/FakeSysfs.h"

namespace kelvane {
namespace {

using testing::CFakeSysfs;

class PortResolver : public ::testing::Test {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left set would change
    // ResolvePortDevice in later tests; every name is cleared whether or not it was set.
    for (int n = 1; n <= 7; ++n) unsetenv(("KELVANE_COM" + std::to_string(n)).c_str());
    unsetenv("KELVANE_TELNET");
  }
};

TEST_F(PortResolver, EnvironmentNamesTheDevice) {
  setenv("KELVANE_COM3", "/dev/pts/77", 1);
  EXPECT_EQ(ResolvePortDevice(3), "/dev/pts/77");
}

TEST_F(PortResolver, PortZeroResolvesToNothing) { EXPECT_EQ(ResolvePortDevice(0), ""); }

TEST_F(PortResolver, PortsSevenAndUpNeverTakeAComDevice) {
  // The network port stands apart: even a KELVANE_COM7 is not used for it.
  setenv("KELVANE_COM7", "/dev/pts/78", 1);
  // Port 7 ignores KELVANE_COM7; once KELVANE_TELNET is set, 7 and any higher number (12 here)
  // resolve to its value.
  EXPECT_EQ(ResolvePortDevice(7), "");
  setenv("KELVANE_TELNET", "/dev/pts/79", 1);
  EXPECT_EQ(ResolvePortDevice(7), "/dev/pts/79");
  EXPECT_EQ(ResolvePortDevice(12), "/dev/pts/79");
}

TEST_F(PortResolver, WithoutEnvironmentTheNthDevicePresentIsTaken) {
  // The machine's own scan is the oracle, so this passes on any hardware: with two devices
  // present, COM1 and COM2 get them and COM3 to COM6 expect "".
  const auto devices = ListSerialDevices();
  for (int n = 1; n <= 6; ++n) {
    const std::string expected = static_cast<size_t>(n) <= devices.size() ? devices[n - 1] : "";
    EXPECT_EQ(ResolvePortDevice(n), expected) << "COM" << n;
  }
}

// USB adapters first, in numeric order (ttyUSB10 after ttyUSB3), then ACM,
// then the UARTs that exist; a port without a device node and a ttyS without
// a UART are not counted, nor are virtual terminals.
TEST_F(PortResolver, ScanReadsEachPortsFactsInComOrder) {
  CFakeSysfs sys;
  struct Row {
    const char* name;
    const char* driver;
    bool usb;
    const char* ids;  // vendor:product
    const char* manufacturer;
    const char* serial;
    int latency;
    size_t byIds;
  } rows[] = {
      {"ttyUSB2", "ftdi_sio", true, "0403:6001", "FTDI", "FT9ZL3K2", 1, 0},
      {"ttyUSB3", "ch341", true, "1a86:7523", "", "", -1, 0},
      {"ttyUSB10", "ftdi_sio", true, "0403:6001", "FTDI", "A60408VE", 16, 1},
      {"ttyACM0", "cdc_acm", true, "1546:01a8", "u-blox AG", "0123", -1, 0},
      {"ttyS0", "port", false, ":", "", "", -1, 0},
  };
  // Five ports are expected because ttyUSB4 (no node), ttyS1 (type 0) and tty1 (virtual) are all
  // dropped from the fake tree.
  const auto ports = ScanSerialPorts(sys.Root());
  ASSERT_EQ(ports.size(), std::size(rows));
  for (size_t i = 0; i < ports.size(); ++i) {
    const auto& p = ports[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(p.device, sys.Dev(r.name));
    EXPECT_EQ(p.driver, r.driver);
    EXPECT_EQ(p.usb, r.usb);
    EXPECT_EQ(p.vendorId + ":" + p.productId, r.ids);
    EXPECT_EQ(p.manufacturer, r.manufacturer);
    EXPECT_EQ(p.serial, r.serial);
    // -1 stands for a port with no latency_timer attribute, as for the CH340, ACM and UART ports
    // here.
    EXPECT_EQ(p.latencyTimerMs, r.latency);
    ASSERT_EQ(p.byId.size(), r.byIds);
  }
  // Only ttyUSB10 has a by-id link; the reported path is the link under the root, not its relative
  // target.
  EXPECT_EQ(ports[2].byId[0], sys.Root() + "/dev/serial/by-id/" + CFakeSysfs::FirstById());
  EXPECT_EQ(ports[0].product, "FT232R USB UART");
}

TEST_F(PortResolver, ComNumbersFollowTheScanAndVariablesTakePrecedence) {
  CFakeSysfs sys;
  // Scan order gives COM1 ttyUSB2, COM2 ttyUSB3, COM3 ttyUSB10, COM4 ttyACM0 and COM5 ttyS0, so
  // COM6 has nothing left.
  EXPECT_EQ(ResolvePortDevice(1, sys.Root()), sys.Dev("ttyUSB2"));
  EXPECT_EQ(ResolvePortDevice(3, sys.Root()), sys.Dev("ttyUSB10"));
  EXPECT_EQ(ResolvePortDevice(5, sys.Root()), sys.Dev("ttyS0"));
  EXPECT_EQ(ResolvePortDevice(6, sys.Root()), "");
  setenv("KELVANE_COM3", "/dev/pts/9", 1);
  EXPECT_EQ(ResolvePortDevice(3, sys.Root()), "/dev/pts/9");
  // The variable replaces only the COM3 slot; COM4 is still the fourth scanned port.
  EXPECT_EQ(ResolvePortDevice(4, sys.Root()), sys.Dev("ttyACM0")) << "one variable does not shift the others";
}

TEST_F(PortResolver, SerialNumberFindsItsAdapterWhereverItIsPlugged) {
  CFakeSysfs sys;
  EXPECT_EQ(FindPortBySerialNumber("A60408VE", sys.Root()), sys.Dev("ttyUSB10"));
  EXPECT_EQ(FindPortBySerialNumber("0123", sys.Root()), sys.Dev("ttyACM0"));
  // GONE0001 belongs to ttyUSB4, whose sysfs entry exists but whose dev node does not.
  EXPECT_EQ(FindPortBySerialNumber("GONE0001", sys.Root()), "") << "its device node is missing";
  EXPECT_EQ(FindPortBySerialNumber("NOPE", sys.Root()), "");
  // An empty serial must match nothing, not the CH340, whose serial is also empty.
  EXPECT_EQ(FindPortBySerialNumber("", sys.Root()), "") << "the CH340 has no serial number";
}

// The listing shows what COM1..COM6 stand for (a variable's device marked as
// such), then the ports no COMn reaches, then the network port.
TEST_F(PortResolver, ListingFollowsResolutionAndShowsOverrides) {
  CFakeSysfs sys;
  // COM1 names ttyUSB10, which the scan also makes COM3, so the same device appears twice in the
  // listing.
  setenv("KELVANE_COM1", sys.Dev("ttyUSB10").c_str(), 1);
  setenv("KELVANE_COM6", "/dev/pts/424242", 1);
  setenv("KELVANE_TELNET", "rfc2217://127.0.0.1:7000", 1);
  const auto list = ListPorts(sys.Root());
  struct Row {
    const char* com;
    const char* var;
    std::string device;
    bool scanned;
    bool checked;
    PortUse use;
  } rows[] = {
      {"COM1", "KELVANE_COM1", sys.Dev("ttyUSB10"), true, true, PortUse::Free},
      {"COM2", "", sys.Dev("ttyUSB3"), true, true, PortUse::Free},
      {"COM3", "", sys.Dev("ttyUSB10"), true, true, PortUse::Free},
      {"COM4", "", sys.Dev("ttyACM0"), true, true, PortUse::Free},
      {"COM5", "", sys.Dev("ttyS0"), true, true, PortUse::Free},
      {"COM6", "KELVANE_COM6", "/dev/pts/424242", false, true, PortUse::Missing},
      // ttyUSB2 would be COM1 but for the variable.
      {"", "", sys.Dev("ttyUSB2"), true, true, PortUse::Free},
      {"COM7+", "KELVANE_TELNET", "rfc2217://127.0.0.1:7000", false, false, PortUse::Missing},
  };
  // Eight rows: six COM slots, the one scanned port that no slot reaches (ttyUSB2), then the
  // network entry.
  ASSERT_EQ(list.size(), std::size(rows));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].comName, rows[i].com);
    EXPECT_EQ(list[i].overrideVar, rows[i].var);
    EXPECT_EQ(list[i].device, rows[i].device);
    EXPECT_EQ(list[i].scanned, rows[i].scanned);
    EXPECT_EQ(list[i].usageChecked, rows[i].checked);
    // The network entry is not checked for usage, so its use field is not compared.
    if (rows[i].checked) {
      EXPECT_EQ(list[i].usage.use, rows[i].use);
    }
  }
  EXPECT_EQ(list[0].info.serial, "A60408VE") << "a variable naming a known port keeps its facts";
}

// ---- free or busy -------------------------------------------------------------

class PortUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created directory afterwards.
    char tmpl[] = "/tmp/kelvane-usage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    device_ = dir_ + "/ttyUSB0";
    // An empty regular file stands in for the device; that is enough to open it and to lock it.
    std::ofstream(device_) << "";
  }
  void TearDown() override {
    // A forking test records its child here, so that a failed assertion still kills and reaps it
    // rather than leaving sleep running for 30 s.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_, device_;
  pid_t child_ = -1;
};

TEST_F(PortUsageTest, AnUnheldDeviceIsFreeAndAMissingOneMissing) {
  EXPECT_EQ(CheckPortUsage(device_).use, PortUse::Free);
  // A nonexistent path and an empty path both read as Missing.
  EXPECT_EQ(CheckPortUsage(dir_ + "/ttyUSB9").use, PortUse::Missing);
  EXPECT_EQ(CheckPortUsage("").use, PortUse::Missing);
}

// Another program holding the device open is found with its name and pid.
TEST_F(PortUsageTest, AProgramHoldingTheDeviceIsNamed) {
  child_ = fork();
  ASSERT_GE(child_, 0);
  if (child_ == 0) {
    const int fd = open(device_.c_str(), O_RDWR);
    // If the device cannot be opened, the child exits with status 1; the polling loop then runs
    // out and the expectations fail.
    if (fd < 0 || dup2(fd, 0) < 0) _exit(1);
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(1);
  }
  // Wait for the child to reach sleep with the device open.
  PortUsage u;
  // Polls up to 500 times at 10 ms, about 5 s, because right after fork the child may not yet have
  // opened the device or become sleep.
  for (int i = 0; i < 500; ++i) {
    u = CheckPortUsage(device_);
    if (u.use == PortUse::Busy && u.holderProgram == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(u.use, PortUse::Busy);
  EXPECT_EQ(u.holderPid, child_);
  EXPECT_EQ(u.holderProgram, "sleep");
}

// A lock names its holder even where the holder's descriptors cannot be
// seen (another user's process): here a process table with no descriptors.
TEST_F(PortUsageTest, ALockNamesItsHolderWhenItsDescriptorsAreOutOfSight) {
  const int fd = open(device_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // This process holds the lock itself, so the expected holder pid is getpid().
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string proc = dir_ + "/proc";
  const std::string self = proc + "/" + std::to_string(getpid());
  // The fake process table has a comm file but no descriptor directory, so the holder can be found
  // only through the copied lock table.
  ASSERT_EQ(std::system(("mkdir -p '" + self + "'").c_str()), 0);
  std::ifstream real("/proc/locks");
  std::ofstream(proc + "/locks") << real.rdbuf();
  std::ofstream(self + "/comm") << "minicom\n";
  const PortUsage u = CheckPortUsage(device_, proc);
  EXPECT_EQ(u.use, PortUse::Busy);
  EXPECT_EQ(u.holderPid, getpid());
  EXPECT_EQ(u.holderProgram, "minicom");
  close(fd);
  // /proc/locks is copied again after close, so that the fake table no longer lists the released
  // lock.
  std::ifstream after("/proc/locks");
  std::ofstream(proc + "/locks") << after.rdbuf();
  EXPECT_EQ(CheckPortUsage(device_, proc).use, PortUse::Free) << "the lock is gone";
}

TEST_F(PortUsageTest, ADeviceThisUserMayNotOpenIsNotPermitted) {
  // Root bypasses permission bits, so chmod 0 would not make the open fail.
  if (geteuid() == 0) GTEST_SKIP() << "root may open any device";
  ASSERT_EQ(chmod(device_.c_str(), 0), 0);
  const PortUsage u = CheckPortUsage(device_);
  EXPECT_EQ(u.use, PortUse::NotPermitted);
  // The result also carries a group name, checked here only for being non-empty.
  EXPECT_FALSE(u.group.empty());
}

}  // namespace
}  // namespace kelvane
