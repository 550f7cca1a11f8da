// kelvane-cli on a network serial port: transfers, a server that dies, and
// every way the port can fail to open, against the real ser2net on loopback
// with the simulated box on a pseudo-terminal as its serial device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "box/Ser2net.h"
#include "box/Box.h"
#include "box/Pty.h"
#include "serial/SerialLink.h"
#include "serial/Tick.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::BoxResult;
using box::CBox;
using test::CChildProcess;
using box::CPtyPair;
using box::CSer2net;
using box::FreeLoopbackPort;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const char* const kCli = KELVANE_CLI_PATH;

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A program image every LinkMode takes: its area byte (11 bytes before the end) names the program area.
Bytes ProgramImage(Bytes v) {
  v[v.size() - 11] = 0x45;
  return v;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (auto& l : lines) all += "  [" + l + "]\n";
  return all;
}

class NetworkCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-net-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A box that keeps announcing itself until the program's request, paced
  // like a real line. The answer to an announcement passes the server and
  // the program: on a loaded machine that can take a while, and an answer
  // that crosses the next announcement is another test's subject.
  static BoxConfig Box(uint8_t mode) {
    BoxConfig c;
    c.signature[0] = 0x03, c.signature[1] = 0x04, c.signature[2] = mode;
    c.repeatMs = 300;
    c.flashWriteMs = 50;
    c.pacing = true;
    return c;
  }

  void Start(CChildProcess& cli, const std::vector<std::string>& args) {
    CChildProcess::Options o;
    o.cwd = dir_;
    ASSERT_TRUE(cli.Start(kCli, args, o));
  }

  std::string dir_;
};

TEST_F(NetworkCli, TransfersInEachLinkModeByteForByteWithTheSwitchInItsPlace) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool upload;
    Bytes data;
    const char* speed;
  };
  const Case cases[] = {
      {"0x30 download", 0x30, false, ProgramImage(RandomBytes(5000, 1)), "115200"},
      {"0x40 download at 57600", 0x40, false, ProgramImage(RandomBytes(5000, 2)), "57600"},
      {"0x20 download", 0x20, false, ProgramImage(RandomBytes(5000, 3)), "115200"},
      {"0x30 download of an image full of 0xFF", 0x30, false, ProgramImage(Bytes(6000, 0xFF)), "115200"},
      {"0x30 upload", 0x30, true, RandomBytes(10000, 4), "115200"},
      {"0x40 upload of an area full of 0xFF", 0x40, true, Bytes(10000, 0xFF), "115200"},
      {"0x20 upload", 0x20, true, RandomBytes(10000, 5), "38400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(c.mode);
    cfg.anyArea = c.data;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CSer2net server;
    ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}}})) << server.Error();
    if (!c.upload) WriteFile(Path("image.bin"), c.data);
    std::vector<std::string> args = {"-q", "-p", server.Url(0), "-s", c.speed};
    if (c.upload)
      args.insert(args.end(), {"-u", "-k", "program", "-o", "area.out"});  // a program area may have any size
    else
      args.push_back("image.bin");
    CChildProcess cli;
    Start(cli, args);
    ASSERT_EQ(cli.Wait(60000), 0) << Joined(cli.StderrLines());
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    if (c.upload)
      EXPECT_EQ(ReadFile(Path("area.out")), c.data);
    else
      EXPECT_EQ(box.Flash(), c.data);

    // The box read the whole request at 9600 bit/s and everything after it at the chosen speed.
    const auto t = box.Transfers().at(0);
    const uint32_t speed = static_cast<uint32_t>(std::stoul(c.speed));
    EXPECT_EQ(t.baudBefore, 9600u);
    EXPECT_EQ(t.baudAfter, speed);
    const auto records = box.Received();
    Bytes seen;
    for (const auto& r : records) seen.push_back(r.byte);
    const auto at = std::search(seen.begin(), seen.end(), t.request.begin(), t.request.end());
    ASSERT_NE(at, seen.end());
    const size_t end = static_cast<size_t>(at - seen.begin()) + t.request.size();
    ASSERT_LT(end, records.size());
    for (size_t i = 0; i < end; ++i) ASSERT_EQ(records[i].baud, 9600u) << "byte " << i;
    for (size_t i = end; i < records.size(); ++i) ASSERT_EQ(records[i].baud, speed) << "byte " << i;
  }
}

// --verify opens the network port a second time for the read-back, right
// after the Download has let go of it; the power command starts the box.
TEST_F(NetworkCli, AVerifiedDownloadOverTheNetwork) {
  const Bytes image = ProgramImage(RandomBytes(8000, 9));
  WriteFile(Path("image.bin"), image);
  BoxConfig cfg = Box(0x30);
  cfg.powerFifo = Path("power");
  cfg.transfers = 2;
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CSer2net server;
  ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}}})) << server.Error();
  CChildProcess cli;
  Start(cli, {"-q", "-p", server.Url(0), "--verify", "--power-cmd", "printf x > '" + Path("power") + "'",
              "image.bin"});
  ASSERT_EQ(cli.Wait(60000), 0) << Joined(cli.StderrLines());
  const auto lines = cli.StderrLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.rfind("Verified: the box's Program Only area holds the 8000 bytes of 'image.bin'",
                                          0) == 0;
                         }),
            lines.end())
      << Joined(lines);
  ASSERT_EQ(box.Transfers().size(), 2u);
  EXPECT_TRUE(box.Transfers()[1].upload);
  EXPECT_EQ(box.Announcements(), 2);
}

TEST_F(NetworkCli, AServerKilledMidTransferIsAConnectionLost) {
  WriteFile(Path("Data.Dat"), {'o', 'l', 'd'});
  const Bytes image = ProgramImage(RandomBytes(30000, 6));
  WriteFile(Path("image.bin"), image);
  struct Case {
    const char* name;
    bool upload;
  } cases[] = {{"download", false}, {"upload", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(0x30);
    cfg.anyArea = RandomBytes(30000, 7);
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CSer2net server;
    ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}}})) << server.Error();
    std::vector<std::string> args = {"-q", "-p", server.Url(0), "-s", "19200"};
    if (c.upload)
      args.insert(args.end(), {"-u", "-k", "data"});
    else
      args.push_back("image.bin");
    CChildProcess cli;
    Start(cli, args);
    // Well into the transfer: a Download's first block, or an Upload's first answer, has reached the box.
    const auto into = Clock::now() + std::chrono::seconds(30);
    auto started = [&] {
      const Bytes got = box.ReceivedBytes();
      return c.upload ? std::count(got.begin(), got.end(), 'K') >= 1 : got.size() > 2100;
    };
    while (!started() && Clock::now() < into) SleepMs(10);
    ASSERT_TRUE(started()) << Joined(cli.StderrLines());

    server.Signal(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_EQ(cli.Wait(15000), 1);
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(10));
    const auto lines = cli.StderrLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error: Connection Lost"), lines.end()) << Joined(lines);
    EXPECT_EQ(ReadFile(Path("Data.Dat")), (Bytes{'o', 'l', 'd'})) << "the earlier Upload file is intact";
  }
}

TEST_F(NetworkCli, PortsThatDoNotOpenAreOpenErrorsThatSayWhy) {
  // One server, four ports: a COM-PORT serial port, a raw TCP port, a telnet
  // port without COM-PORT, each with a line of its own behind it, and a
  // COM-PORT port whose serial device does not exist.
  BoxConfig quiet = Box(0x30);
  quiet.announceAtStart = false;
  quiet.repeatMs = 0;
  CBox box(quiet);
  ASSERT_TRUE(box.Start());
  CPtyPair raw, plainTelnet;
  ASSERT_TRUE(raw.Create());
  ASSERT_TRUE(plainTelnet.Create());
  CSer2net server;
  ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}},
                            {"", raw.SlavePath(), {}},
                            {"telnet", plainTelnet.SlavePath(), {}},
                            {"telnet(rfc2217)", "/dev/kelvane-no-such-tty", {}}}))
      << server.Error();
  // The first client holds the serial port.
  CSerialLink holder;
  holder.SetWorkerProcs(nullptr, nullptr);
  holder.SetDevicePath(server.Url(0));
  ASSERT_EQ(holder.Open(), 1) << holder.LastFailureReason();

  const std::string nobody = "rfc2217://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string rawUrl = server.Url(1), telnetUrl = server.Url(2), noDeviceUrl = server.Url(3);
  struct Case {
    const char* name;
    std::string port;
    std::vector<std::string> parts;  // in the explanation
  } cases[] = {
      {"nothing listens", nobody, {nobody + ": connection refused", "ser2net runs on 127.0.0.1"}},
      {"unknown host", "rfc2217://no-such-host.invalid:2217", {"rfc2217://no-such-host.invalid:2217: no such host"}},
      {"port held by another client",
       server.Url(0),
       {server.Url(0) + ": the port is in use by another client (the server said \"Port already in use\")",
        "max-connections: 1"}},
      {"a plain TCP port",
       rawUrl,
       {rawUrl + ": the server does not speak RFC 2217 (no COM-PORT answer within 3 s)", "telnet(rfc2217),tcp,"}},
      {"telnet without COM-PORT",
       telnetUrl,
       {telnetUrl + ": the server does not speak RFC 2217 (it refused the COM-PORT option)"}},
      {"no serial device behind the port",
       noDeviceUrl,
       {noDeviceUrl + ": the server closed the connection (it said \"Device open failure", "its serial device exists"}},
      {"a name without a port", "rfc2217://127.0.0.1", {"no port number (expected rfc2217://HOST:PORT)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CChildProcess cli;
    Start(cli, {"-q", "-p", c.port, "-s", "115200", "-u", "-k", "data"});
    EXPECT_EQ(cli.Wait(20000), 3);
    const auto lines = cli.StderrLines();
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    EXPECT_EQ(lines[0], "OPEN ERROR");
    for (const auto& p : c.parts) EXPECT_NE(lines[1].find(p), std::string::npos) << lines[1] << "\n lacks " << p;
  }
  // The holder's connection is untouched by the refused ones.
  EXPECT_TRUE(holder.IsOpen());
  const uint8_t probe[] = {0x5A, 0xFF};
  holder.Write(probe, 2);
  ASSERT_TRUE(box.WaitReceived(2, 5000));
  EXPECT_EQ(box.ReceivedBytes(), (Bytes{0x5A, 0xFF}));
}

// Several ports, one of them behind ser2net: each box gets its own transfer
// and the network port's Upload file is named HOST_PORT.
TEST_F(NetworkCli, SeveralPortsOneOfThemOnTheNetwork) {
  const Bytes local = RandomBytes(9000, 21), remote = RandomBytes(11000, 22);
  BoxConfig near = Box(0x30);
  near.areas[0x4F] = local;  // a program area may have any size
  BoxConfig far = Box(0x40);
  far.areas[0x4F] = remote;
  CBox nearBox(near), farBox(far);
  ASSERT_TRUE(nearBox.Start());
  ASSERT_TRUE(farBox.Start());
  CSer2net server;
  ASSERT_TRUE(server.Start({{"telnet(rfc2217)", farBox.SlavePath(), {"max-connections: 1"}}})) << server.Error();
  const std::string url = server.Url(0);
  CChildProcess cli;
  Start(cli, {"-q", "-u", "-k", "program", "-p", nearBox.SlavePath(), "-p", url});
  ASSERT_EQ(cli.Wait(60000), 0) << Joined(cli.StderrLines());
  const std::string nearTag = nearBox.SlavePath().substr(nearBox.SlavePath().rfind('/') + 1);
  const std::string farTag = "127.0.0.1_" + url.substr(url.rfind(':') + 1);
  EXPECT_EQ(ReadFile(Path("Program-" + nearTag + ".Dat")), local);
  EXPECT_EQ(ReadFile(Path("Program-" + farTag + ".Dat")), remote);
  const auto lines = cli.StderrLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), url + ": Data Upload Complete"), lines.end()) << Joined(lines);
}

}  // namespace
}  // namespace kelvane
