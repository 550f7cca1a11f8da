#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "serial/OpenFailureText.h"

namespace kelvane {
namespace {

TEST(OpenFailureText, NamesThePortTheDeviceTheReasonAndWhatToDo) {
  // parts lists substrings that must all appear in the line, in any order.
  struct Case {
    std::string port, device;
    OpenFailure failure;
    std::string reason;
    std::vector<std::string> parts;
  } cases[] = {
      // A device that is not there to look at: the usual group.
      {"COM1", "/dev/kelvane-no-such-device", OpenFailure::Permission, "cannot open: Permission denied",
       {"COM1 (/dev/kelvane-no-such-device): cannot open: Permission denied", "'dialout' group"}},
      {"/dev/ttyS0", "/dev/ttyS0", OpenFailure::Busy, "the port is in use by another program",
       {"/dev/ttyS0: the port is in use by another program", "fuser -v /dev/ttyS0"}},
      {"COM4", "", OpenFailure::NotFound, "no device for this port",
       {"COM4: no device for this port", "KELVANE_COM4=", "--port"}},
      {"/dev/ttyUSB3", "/dev/ttyUSB3", OpenFailure::NotFound, "cannot open: No such file or directory",
       {"/dev/ttyUSB3: cannot open: No such file or directory", "plugged in", "braille"}},
      {"/tmp/x", "/tmp/x", OpenFailure::NotATerminal, "not a serial device", {"/tmp/x: not a serial device"}},
      // Network ports: host and port are in the name; the hints speak of the server, not of a local device.
      {"COM7", "rfc2217://[::1]:4001", OpenFailure::Busy,
       "the port is in use by another client (the server said \"Port already in use\")",
       {"COM7 (rfc2217://[::1]:4001): the port is in use by another client", "Port already in use",
        "max-connections: 1"}},
      {"rfc2217://bench-pi:3001", "rfc2217://bench-pi:3001", OpenFailure::NotFound, "connection refused",
       {"rfc2217://bench-pi:3001: connection refused", "ser2net runs on bench-pi", "telnet(rfc2217),tcp,3001"}},
      {"rfc2217://10.0.0.5:3001", "rfc2217://10.0.0.5:3001", OpenFailure::NotATerminal,
       "the server does not speak RFC 2217 (it refused the COM-PORT option)",
       {"rfc2217://10.0.0.5:3001: the server does not speak RFC 2217", "telnet(rfc2217),tcp,3001"}},
      {"rfc2217://10.0.0.5:3001", "rfc2217://10.0.0.5:3001", OpenFailure::Other, "no answer within 5 s",
       {"no answer within 5 s", "ping 10.0.0.5", "port 3001"}},
      // Stable names: the adapter is not plugged in; the listing shows what is.
      {"serial:A60408VE", "", OpenFailure::NotFound, "no USB adapter with serial number A60408VE is plugged in",
       {"serial:A60408VE: no USB adapter", "plugged in?", "--list-ports"}},
      {"usb-FTDI_X-if00-port0", "/dev/serial/by-id/usb-FTDI_X-if00-port0", OpenFailure::NotFound,
       "cannot open: No such file or directory", {"plugged in?", "--list-ports"}},
  };
  for (const auto& c : cases) {
    const std::string line = ExplainOpenFailure(c.port, c.device, c.failure, c.reason, OpenHintFor::kFrontEnd);
    for (const auto& p : c.parts) EXPECT_NE(line.find(p), std::string::npos) << line << "\n lacks " << p;
    // The text must stay on one line however many hints it carries.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // rfind at position 0 tests for the prefix. Network devices must get no local-device hints,
    // neither the fuser command nor the dialout group.
    if (c.device.rfind("rfc2217://", 0) == 0) {
      EXPECT_EQ(line.find("fuser"), std::string::npos) << line;
      EXPECT_EQ(line.find("dialout"), std::string::npos) << line;
    }
  }
}

// The window takes no options: its hints name the environment variable only.
TEST(OpenFailureText, TheWindowIsToldAboutKelvaneComOnly) {
  // Each pair gives a failure kind and a reason as a C string, taken by value from the initializer
  // list.
  for (auto [failure, reason] : {std::pair{OpenFailure::NotFound, "no device for this port"},
                                 std::pair{OpenFailure::NotATerminal, "not a serial device"}}) {
    // NotFound is tried with no device at all, as when a COM name maps to nothing; NotATerminal is
    // tried with a device that is not a terminal.
    const std::string device = failure == OpenFailure::NotFound ? "" : "/dev/null";
    const std::string line = ExplainOpenFailure("COM5", device, failure, reason, OpenHintFor::kWindow);
    EXPECT_NE(line.find("KELVANE_COM5"), std::string::npos) << line;
    // The window's hints may name the environment variable but never the --port option.
    EXPECT_EQ(line.find("--port"), std::string::npos) << line;
  }
}

// A permission hint names the group the device belongs to, or says that only
// its owner may open it.
TEST(OpenFailureText, PermissionHintFollowsTheDevicesOwnerGroupAndMode) {
  char path[] = "/tmp/kelvane-deviceXXXXXX";
  // mkstemp fills in the XXXXXX and creates the file for the running user, so its owner and group
  // are the test user's.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  // Names come from the group and user databases, falling back to the bare number when an id has
  // no entry.
  const std::string group = getgrgid(st.st_gid) ? getgrgid(st.st_gid)->gr_name : std::to_string(st.st_gid);
  const std::string owner = getpwuid(st.st_uid) ? getpwuid(st.st_uid)->pw_name : std::to_string(st.st_uid);
  // With 0660 the group may write, so the hint is to join the group. With 0600 or 0640 the group
  // cannot write, so only the owner is named.
  const struct {
    mode_t mode;
    std::string part;
  } cases[] = {
      {0660, "add your user to the '" + group + "' group (sudo usermod -aG " + group + " $USER)"},
      {0600, "only its owner (" + owner + ") may open it"},
      {0640, "only its owner (" + owner + ") may open it"},
  };
  for (const auto& c : cases) {
    // The same file is reused, with only its mode changed between cases.
    ASSERT_EQ(chmod(path, c.mode), 0);
    const std::string line =
        ExplainOpenFailure("COM1", path, OpenFailure::Permission, "cannot open: Permission denied", OpenHintFor::kWindow);
    EXPECT_NE(line.find(c.part), std::string::npos) << line;
  }
  unlink(path);
}

}  // namespace
}  // namespace kelvane
