// kelvane-cli on a network serial port: transfers, a server that dies, and
// every way the port can fail to open, against the real ser2net on loopback
// with the simulated box on a pseudo-terminal as its serial device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "JsonEvents.h"
#include "box/Ser2net.h"
#include "box/Box.h"
#include "box/NetRelay.h"
#include "box/Pty.h"
#include "serial/Rfc2217Device.h"
#include "serial/SerialLink.h"
#include "serial/Speeds.h"
#include "serial/Tick.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::BoxResult;
using box::CBox;
using test::CChildProcess;
using box::CNetRelay;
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

  // Runs kelvane-cli over `url` to its end and checks that `data` went
  // whole: into the box's flash (a Download of image.bin, as `kind` or as
  // its marks say), or out of it into area.out (an Upload of `kind`).
  void TransferWhole(CBox& box, const std::string& url, bool upload, const char* kind, const Bytes& data,
                     const std::string& speed) {
    if (!upload) WriteFile(Path("image.bin"), data);
    std::vector<std::string> args = {"-q", "-p", url, "-s", speed};
    if (kind) args.insert(args.end(), {"-k", kind});
    if (upload)
      args.insert(args.end(), {"-u", "-o", "area.out"});
    else
      args.push_back("image.bin");
    CChildProcess cli;
    Start(cli, args);
    ASSERT_EQ(cli.Wait(60000), 0) << Joined(cli.StderrLines());
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    if (upload)
      EXPECT_EQ(ReadFile(Path("area.out")), data);
    else
      EXPECT_EQ(box.Flash(), data);
  }

  // The box read the whole request at 9600 bit/s and everything after it at
  // `speed`; `end` is the place of the first byte after the request.
  static void ExpectSwitchAfterTheRequest(CBox& box, uint32_t speed, size_t* end) {
    const auto t = box.Transfers().at(0);
    const auto records = box.Received();
    Bytes seen;
    for (const auto& r : records) seen.push_back(r.byte);
    const auto at = std::search(seen.begin(), seen.end(), t.request.begin(), t.request.end());
    ASSERT_NE(at, seen.end());
    *end = static_cast<size_t>(at - seen.begin()) + t.request.size();
    ASSERT_LT(*end, records.size());
    for (size_t i = 0; i < *end; ++i) ASSERT_EQ(records[i].baud, 9600u) << "byte " << i;
    for (size_t i = *end; i < records.size(); ++i) ASSERT_EQ(records[i].baud, speed) << "byte " << i;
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
    // A program area may have any size.
    ASSERT_NO_FATAL_FAILURE(
        TransferWhole(box, server.Url(0), c.upload, c.upload ? "program" : nullptr, c.data, c.speed));
    const uint32_t speed = static_cast<uint32_t>(std::stoul(c.speed));
    EXPECT_EQ(box.Transfers().at(0).baudBefore, 9600u);
    EXPECT_EQ(box.Transfers().at(0).baudAfter, speed);
    size_t end = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectSwitchAfterTheRequest(box, speed, &end));
  }
}

// Watches the speed of the box's line as the server sets it: each change and
// when it came. It reads the speed through a descriptor of its own, so that
// it never holds the box's reader up.
class CSpeedWatch {
 public:
  explicit CSpeedWatch(CBox& box)
      : fd_(open(box.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { Run(); }) {}
  ~CSpeedWatch() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::vector<std::pair<Clock::time_point, uint32_t>> Changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

 private:
  uint32_t Speed() const {
    termios t{};
    return fd_ >= 0 && tcgetattr(fd_, &t) == 0 ? BaudFromConstant(cfgetospeed(&t)) : 0;
  }
  void Run() {
    uint32_t last = Speed();
    while (!stop_) {
      const uint32_t now = Speed();
      if (now != last) {
        std::lock_guard<std::mutex> lock(mu_);
        changes_.emplace_back(Clock::now(), now);
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, uint32_t>> changes_;
  std::thread thread_;
};

// A network that holds what the program sends for 0-80 ms a piece and lets
// later pieces queue behind a held one (seeded: a failure repeats). The
// server must still see each speed switch only after the request's last byte
// has reached the box and the switch pause has passed there, and LinkMode
// 0x30/0x40 blocks must reach the box no closer together than their pace.
TEST_F(NetworkCli, SpeedSwitchesAndBlockPacesHoldOnAnUnevenNetwork) {
  Bytes channels = RandomBytes(17000, 13);
  std::copy_n("SATCODX", 7, channels.begin());
  struct Case {
    const char* name;
    uint8_t mode;
    bool upload;
    const char* kind;  // -k; nullptr: a program image
    Bytes data;
    uint32_t speed;
    int paceMs;  // the least gap between Download blocks at the box; 0: paced by the box's replies
  };
  const Case cases[] = {
      {"0x30 download", 0x30, false, nullptr, ProgramImage(RandomBytes(20000, 11)), 115200, 10},
      {"0x40 download at 57600", 0x40, false, nullptr, ProgramImage(RandomBytes(17000, 12)), 57600, 10},
      {"0x30 download of a channel list", 0x31, false, "satcodx", channels, 115200, 15},
      {"0x20 download", 0x20, false, nullptr, ProgramImage(RandomBytes(5000, 14)), 115200, 0},
      {"0x30 upload", 0x30, true, "program", RandomBytes(9000, 15), 115200, 0},
  };
  // The box hands a byte over once it has read it; a reader that is a
  // moment late makes a gap look that much shorter.
  const auto lag = std::chrono::milliseconds(2);
  unsigned seed = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(c.mode);
    cfg.anyArea = c.data;
    cfg.promptReader = true;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CSer2net server;
    ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}}})) << server.Error();
    CNetRelay relay;
    CNetRelay::Config net;
    net.toServerMaxMs = 80;
    net.seed = ++seed;
    ASSERT_TRUE(relay.Start(std::stoi(server.Url(0).substr(server.Url(0).rfind(':') + 1)), net));
    CSpeedWatch watch(box);
    ASSERT_NO_FATAL_FAILURE(TransferWhole(box, relay.Url(), c.upload, c.kind, c.data, std::to_string(c.speed)));
    EXPECT_GT(relay.Bunched(), 0) << "the network held pieces back and let later ones catch up";
    size_t end = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectSwitchAfterTheRequest(box, c.speed, &end));
    const auto records = box.Received();
    const auto changes = watch.Changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().second, c.speed);
    if (c.upload) continue;

    // The switch came no sooner than the pause after the request's last byte.
    const auto pause = changes.front().first - records[end - 1].at;
    EXPECT_GE(pause + lag, std::chrono::milliseconds(30))
        << "the switch came " << std::chrono::duration<double, std::milli>(pause).count()
        << " ms after the request's last byte";
    if (!c.paceMs) continue;
    // Blocks of 2048 bytes and a 4-byte sum: the gap before each next block.
    // The box dates a byte when it reads it, so a reader that the machine
    // holds back for longer than the pace makes a gap look short now and
    // then; a network that shortens gaps shortens most (six to eight of
    // nine here).
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / c.speed);
    int gaps = 0;
    std::vector<std::string> shortGaps;
    for (size_t first = end + 2052; first < records.size(); first += 2052, ++gaps) {
      const auto gap = records[first].at - byteTime - records[first - 1].at;
      if (gap + lag < std::chrono::milliseconds(c.paceMs))
        shortGaps.push_back("block " + std::to_string((first - end) / 2052 + 1) + " came " +
                            std::to_string(std::chrono::duration<double, std::milli>(gap).count()) +
                            " ms after the one before");
    }
    EXPECT_GE(gaps, 7);
    EXPECT_LE(shortGaps.size(), 2u) << ::testing::PrintToString(shortGaps);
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

// A loopback listener whose backlog is full and that never accepts: the
// kernel drops further connection attempts, so a connect to it hangs without
// anything leaving the machine.
class CFullListener {
 public:
  ~CFullListener() {
    for (int fd : fds_) close(fd);
  }
  bool Start() {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) return false;
    fds_.push_back(l);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 0) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    // Connections that fill the backlog, until one gets no answer.
    for (int i = 0; i < 16; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0) return false;
      const int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (r != 0 && (errno != EINPROGRESS || poll(&p, 1, 300) == 0)) {
        close(c);
        return true;
      }
      fds_.push_back(c);
    }
    return false;
  }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<int> fds_;
  int port_ = 0;
};

TEST_F(NetworkCli, AConnectThatGetsNoAnswerEndsAfterItsTimeOut) {
  CFullListener hole;
  ASSERT_TRUE(hole.Start());
  CChildProcess cli;
  const auto t0 = Clock::now();
  Start(cli, {"-q", "-p", hole.Url(), "-u", "-k", "data"});
  EXPECT_EQ(cli.Wait(20000), 3);
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(CRfc2217Device::kConnectMs - 200));
  EXPECT_LT(took, std::chrono::milliseconds(CRfc2217Device::kConnectMs + 5000));
  const auto lines = cli.StderrLines();
  ASSERT_EQ(lines.size(), 2u) << Joined(lines);
  EXPECT_NE(lines[1].find(hole.Url() + ": no answer within 5 s"), std::string::npos) << lines[1];
}

// Ctrl-C, SIGTERM and SIGHUP while a network port's open waits (for the
// connect, for the server's answers) end the run at once as interrupted.
TEST_F(NetworkCli, ASignalDuringANetworkPortsOpenEndsItAtOnce) {
  BoxConfig quiet = Box(0x30);
  quiet.announceAtStart = false;
  CBox box(quiet);
  ASSERT_TRUE(box.Start());
  CSer2net server;
  ASSERT_TRUE(server.Start({{"telnet(rfc2217)", box.SlavePath(), {"max-connections: 1"}}})) << server.Error();
  CFullListener hole;
  ASSERT_TRUE(hole.Start());
  struct Case {
    const char* name;
    bool stoppedServer;  // else the connect hangs
    int sig;
  } cases[] = {
      {"Ctrl-C while the server does not answer", true, SIGINT},
      {"SIGTERM while the server does not answer", true, SIGTERM},
      {"SIGHUP while the connect hangs", false, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stoppedServer) server.Signal(SIGSTOP);
    CChildProcess cli;
    Start(cli, {"-q", "--json", "-p", c.stoppedServer ? server.Url(0) : hole.Url(), "-u", "-k", "data"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto signalled = Clock::now();
    cli.Signal(c.sig);
    EXPECT_EQ(cli.Wait(20000), 1);
    EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(1500));
    if (c.stoppedServer) server.Signal(SIGCONT);
    const auto events = test::EventsByPort(cli.Stdout());
    ASSERT_EQ(events.size(), 1u) << cli.Stdout();
    const auto end = test::EndOf(events.begin()->second);
    EXPECT_EQ(end["result"], "interrupted") << cli.Stdout();
    EXPECT_EQ(end["exit"], 1);
  }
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
