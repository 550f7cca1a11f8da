#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/OpenFailureText.h"

namespace kelvane {
namespace {

TEST(OpenFailureText, NamesThePortTheDeviceTheReasonAndWhatToDo) {
  struct Case {
    std::string port, device;
    OpenFailure failure;
    std::string reason;
    std::vector<std::string> parts;
  } cases[] = {
      {"COM1", "/dev/ttyUSB0", OpenFailure::Permission, "cannot open: Permission denied",
       {"COM1 (/dev/ttyUSB0): cannot open: Permission denied", "dialout"}},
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
    const std::string line = ExplainOpenFailure(c.port, c.device, c.failure, c.reason);
    for (const auto& p : c.parts) EXPECT_NE(line.find(p), std::string::npos) << line << "\n lacks " << p;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    if (c.device.rfind("rfc2217://", 0) == 0) {
      EXPECT_EQ(line.find("fuser"), std::string::npos) << line;
      EXPECT_EQ(line.find("dialout"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kelvane
