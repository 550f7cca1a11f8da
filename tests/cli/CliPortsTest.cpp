// --list-ports as a person and as a script read it, over a fake machine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CliPorts.h"
#include "support/FakeSysfs.h"

namespace kelvane::cli {
namespace {

using kelvane::testing::CFakeSysfs;

// Each test starts with COM6 pointed by the environment at a pseudo-terminal path and with ttyUSB3
// held open and locked by this very process, so the listing shows one port that is missing, one
// that is busy and the rest free.
class CliPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listing is expected to report this path as missing and to name KELVANE_COM6 as where it
    // came from.
    setenv("KELVANE_COM6", "/dev/pts/424242", 1);
    // This process holds the CH340 open and locked, as a terminal program would.
    fd_ = open(sys_.Dev("ttyUSB3").c_str(), O_RDWR);
    ASSERT_GE(fd_, 0);
    // LOCK_NB makes SetUp fail at once instead of blocking if the node is already locked; this
    // exclusive lock is what the listing reports as busy, with this process as the holder.
    ASSERT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    unsetenv("KELVANE_COM6");
    // fd_ stays -1 when the open failed, so nothing is closed then.
    if (fd_ >= 0) close(fd_);
  }
  // Reads the process name afresh on each call, since a test renames the process; the expected
  // holder text uses this name.
  static std::string Me() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  CFakeSysfs sys_;
  int fd_ = -1;
};

TEST_F(CliPorts, TextNamesEachPortsIdentityAndState) {
  const std::string text = FormatPortList(ListPorts(sys_.Root()));
  const std::vector<std::string> expected = {
      "COM1   " + sys_.Dev("ttyUSB2") + "  free\n"
      "       usb     0403:6001  FTDI  FT232R USB UART  serial FT9ZL3K2\n"
      "       driver  ftdi_sio, latency timer 1 ms\n",
      "COM2   " + sys_.Dev("ttyUSB3") + "  busy: held by " + Me() + " (pid " + std::to_string(getpid()) + ")\n"
      "       usb     1a86:7523  USB Serial\n"
      "       driver  ch341\n",
      "COM3   " + sys_.Dev("ttyUSB10") + "  free\n"
      "       by-id   " + sys_.Root() + "/dev/serial/by-id/" + CFakeSysfs::FirstById() + "\n",
      "       driver  cdc_acm\n",
      "COM5   " + sys_.Dev("ttyS0") + "  free\n       driver  port\n",
      "COM6   /dev/pts/424242  missing: no such device\n       set by KELVANE_COM6\n",
  };
  // Each expected part is searched for on its own, so other lines between the parts do not fail
  // the test.
  for (const auto& part : expected) EXPECT_NE(text.find(part), std::string::npos) << "lacks:\n" << part << "\nin:\n" << text;
  EXPECT_EQ(text.find("ttyS1"), std::string::npos) << "no UART behind it";
  EXPECT_EQ(text.find("ttyUSB4"), std::string::npos) << "no device node";
}

// A process names itself (/proc/PID/comm): a name that would retitle and
// clear the terminal of whoever lists the ports is shown escaped, like every
// other field from outside.
TEST_F(CliPorts, AHoldersOwnNameCannotDriveTheTerminal) {
  const std::string own = Me();
  // The name is 14 bytes, within the 15 that a process name keeps, so it reaches the listing
  // whole.
  ASSERT_EQ(prctl(PR_SET_NAME, "\x1b]2;pwned\x07\x1b[2J"), 0);
  const std::string text = FormatPortList(ListPorts(sys_.Root()));
  // The real name is put back right after the listing, before any check, so later calls to Me()
  // see it.
  prctl(PR_SET_NAME, own.c_str());
  EXPECT_NE(text.find("busy: held by \\x1B]2;pwned\\x07\\x1B[2J (pid "), std::string::npos) << text;
  // No raw control byte may remain: every byte is a newline or at least 0x20.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(CliPorts, NoPortsSaysWhatToDo) {
  // Without the override, the empty root yields no ports at all; with it, COM6 would still be
  // listed as missing.
  unsetenv("KELVANE_COM6");
  const std::string text = FormatPortList(ListPorts(sys_.Root() + "/nothing-here"));
  EXPECT_NE(text.find("No serial ports found"), std::string::npos) << text;
  // An empty list gives empty JSON output rather than a message, so a script reads zero lines.
  EXPECT_EQ(FormatPortListJson({}), "");
}

// One object per line, in COM order, each with the same keys a script can rely on.
TEST_F(CliPorts, JsonIsOneObjectPerPortAndLine) {
  std::istringstream lines(FormatPortListJson(ListPorts(sys_.Root())));
  std::vector<nlohmann::json> ports;
  // Each line must parse as JSON on its own; a line that does not throws and fails the test.
  for (std::string line; std::getline(lines, line);) ports.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(ports.size(), 6u);
  const char* coms[] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};
  const char* states[] = {"free", "busy", "free", "free", "free", "missing"};
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ports[i]["port"], coms[i]);
    EXPECT_EQ(ports[i]["state"], states[i]);
    EXPECT_TRUE(ports[i].contains("device"));
    EXPECT_TRUE(ports[i].contains("override"));
  }
  // Index i holds COM(i+1), so ports[2] is COM3.
  const auto& ftdi = ports[2];
  EXPECT_EQ(ftdi["device"], sys_.Dev("ttyUSB10"));
  EXPECT_EQ(ftdi["name"], "ttyUSB10");
  EXPECT_EQ(ftdi["driver"], "ftdi_sio");
  EXPECT_EQ(ftdi["latency_timer_ms"], 16);
  EXPECT_EQ(ftdi["usb"]["vendor_id"], "0403");
  EXPECT_EQ(ftdi["usb"]["product_id"], "6001");
  EXPECT_EQ(ftdi["usb"]["serial"], "A60408VE");
  EXPECT_EQ(ftdi["by_id"], nlohmann::json({sys_.Root() + "/dev/serial/by-id/" + CFakeSysfs::FirstById()}));
  EXPECT_TRUE(ftdi["override"].is_null());
  EXPECT_EQ(ports[1]["holder"]["pid"], getpid());
  EXPECT_EQ(ports[1]["holder"]["program"], Me());
  // COM2 passes whether its USB object has no serial or an empty one.
  EXPECT_FALSE(ports[1]["usb"].contains("serial") && !ports[1]["usb"]["serial"].get<std::string>().empty());
  EXPECT_FALSE(ports[4].contains("usb")) << "a UART is no USB device";
  EXPECT_FALSE(ports[4].contains("latency_timer_ms"));
  EXPECT_EQ(ports[5]["override"], "KELVANE_COM6");
  EXPECT_FALSE(ports[5].contains("name")) << "nothing known about a device that is not there";
}

}  // namespace
}  // namespace kelvane::cli
