#include <gtest/gtest.h>

#include <string>

#include "serial/LineDevice.h"
#include "serial/Rfc2217Device.h"

namespace kelvane {
namespace {

TEST(NetworkPortName, HostAndPortOrWhatIsWrong) {
  struct Case {
    std::string name;
    bool ok;
    std::string host, port, error;
  } cases[] = {
      {"rfc2217://bench-pi:3001", true, "bench-pi", "3001", ""},
      {"rfc2217://192.168.1.20:2217", true, "192.168.1.20", "2217", ""},
      {"rfc2217://[::1]:4001", true, "::1", "4001", ""},
      {"rfc2217://[fe80::1%eth0]:65535", true, "fe80::1%eth0", "65535", ""},
      {"rfc2217://bench-pi", false, "", "", "no port number"},
      {"rfc2217://:3001", false, "", "", "no host"},
      {"rfc2217://::1:3001", false, "", "", "an IPv6 address goes in brackets"},
      {"rfc2217://[::1]3001", false, "", "", "an IPv6 address needs its brackets and a port"},
      {"rfc2217://bench-pi:0", false, "", "", "the port is not a number from 1 to 65535"},
      {"rfc2217://bench-pi:65536", false, "", "", "the port is not a number from 1 to 65535"},
      {"rfc2217://bench-pi:30a", false, "", "", "the port is not a number from 1 to 65535"},
      {"rfc2217://bench-pi/x:3001", false, "", "", "not a host name"},
  };
  for (const auto& c : cases) {
    std::string host, port, error;
    EXPECT_EQ(ParseNetworkPort(c.name, &host, &port, &error), c.ok) << c.name;
    // Every case, good or bad, counts as a network port, so a malformed name still reaches the
    // parser's error instead of being opened as a local device.
    EXPECT_TRUE(IsNetworkPort(c.name)) << c.name;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.name;
      EXPECT_EQ(port, c.port) << c.name;
    } else {
      // The whole error text is compared, so each message must carry exactly this suffix.
      EXPECT_EQ(error, c.error + " (expected rfc2217://HOST:PORT)") << c.name;
    }
  }
  // Local devices stay local, whatever they hold.
  for (const char* local : {"/dev/ttyUSB0", "/dev/serial/by-id/usb-rfc2217://x", "COM1", ""})
    EXPECT_FALSE(IsNetworkPort(local)) << local;
}

}  // namespace
}  // namespace kelvane
