// kelvane-cli as a process against the simulated box on a pseudo-terminal:
// exit statuses, stderr lines, and what reached the box or the disk.

// g++ 12 with the sanitizers warns that std::regex's compiler moves a
// std::function whose invoker may be uninitialized: a false alarm inside its
// own headers (GCC bug 105562). It arises in the headers' code, so only a
// pragma ahead of every include reaches it: for this file alone.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CliReport.h"
#include "box/Box.h"
#include "protocol/ReadBack.h"
#include "protocol/ReceiverState.h"
#include "upload/UploadTestSupport.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::BoxFault;
using box::BoxFaultKind;
using box::BoxPhase;
using box::BoxResult;
using box::CBox;
using test::CChildProcess;
using Clock = std::chrono::steady_clock;

const char* const kCli = KELVANE_CLI_PATH;

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A program image every LinkMode takes: its area byte (11 bytes before the
// end) names the program area.
std::vector<uint8_t> ProgramImage(size_t n, unsigned seed) {
  auto v = RandomBytes(n, seed);
  v[n - 11] = 0x45;
  return v;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The summary line of a completed transfer of n bytes.
std::string SummaryPattern(size_t n) { return std::to_string(n) + R"( bytes in \d+\.\d\d s, \d+ bytes/s)"; }

std::string Quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Every line matches its pattern, in order, and there are no others.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  std::string all;
  for (auto& l : lines) all += "  [" + l + "]\n";
  ASSERT_EQ(lines.size(), patterns.size()) << all;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << "line " << i << " [" << lines[i]
                                                                      << "] vs /" << patterns[i] << "/\n" << all;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& pattern) {
  for (auto& l : lines)
    if (std::regex_match(l, std::regex(pattern))) return true;
  return false;
}

class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // the runs as an ordinary user read here
    program_ = ProgramImage(5000, 1);
    WriteFile(Path("program.bin"), program_);
    // A key-data block: its size alone makes it KeyData.
    key_ = RandomBytes(0x4000, 2);
    key_[0] = 0x82, key_[1] = 0x02;
    WriteFile(Path("key.bin"), key_);
    area_ = RandomBytes(10000, 3);
    mkdir(Path("sub").c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A box that keeps announcing itself until the program's request, so it
  // does not matter when kelvane-cli gets round to opening the port.
  static BoxConfig Box(uint8_t mode, uint8_t m1 = 0x03, uint8_t m2 = 0x04) {
    BoxConfig c;
    c.signature[0] = m1, c.signature[1] = m2, c.signature[2] = mode;
    c.repeatMs = 100;
    c.flashWriteMs = 50;
    return c;
  }

  // Starts kelvane-cli with the arguments, in the scratch directory.
  void Start(CChildProcess& child, const std::vector<std::string>& args, CChildProcess::Options o = {}) {
    if (o.cwd.empty()) o.cwd = dir_;
    ASSERT_TRUE(child.Start(kCli, args, o));
  }

  // Runs kelvane-cli to its end; the exit status.
  int Run(CChildProcess& child, const std::vector<std::string>& args, CChildProcess::Options o = {},
          int timeoutMs = 20000) {
    Start(child, args, o);
    return child.Wait(timeoutMs);
  }

  std::string dir_;
  std::vector<uint8_t> program_, key_, area_;
};

TEST_F(CliProcess, DownloadsInEachLinkMode) {
  struct Case {
    const char* name;
    uint8_t mode, m1, m2;
    std::string file;
    std::vector<std::string> extra;
    int linkMode;
    uint8_t channelByte;
    int baudIndex;
    bool keyData;
  } cases[] = {
      {"0x30, defaults", 0x30, 0x03, 0x04, "program.bin", {}, 0x30, 0x00, 4, false},
      {"0x40, keep channels, 57600", 0x40, 0x20, 0x10, "program.bin", {"--keep-channels", "-s", "57600"}, 0x40, 0x01, 3,
       false},
      {"0x20, 38400", 0x20, 0x20, 0x10, "program.bin", {"--speed=38400"}, 0x20, 0x00, 2, false},
      // The kind comes from the file: 16 KiB with the key mark is KeyData, sent with 'I'.
      {"0x20 (F2), key data by its size", 0xF2, 0x03, 0x04, "key.bin", {}, 0x20, 0x00, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBox box(Box(c.mode, c.m1, c.m2));
    ASSERT_TRUE(box.Start());
    std::vector<std::string> args = {"-q", "-p", box.SlavePath(), c.file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 0);
    const auto& sent = c.file == "key.bin" ? key_ : program_;
    ExpectLines(cli.StderrLines(), {"Upgrade Complete", SummaryPattern(sent.size())});
    EXPECT_EQ(cli.Stdout(), "");
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    const auto t = box.Transfers().at(0);
    EXPECT_EQ(t.linkMode, c.linkMode);
    EXPECT_EQ(t.channelByte, c.channelByte);
    EXPECT_EQ(t.baudIndex, c.baudIndex);
    EXPECT_EQ(t.keyData, c.keyData);
    EXPECT_EQ(box.Flash(), sent);
  }
}

TEST_F(CliProcess, UploadsInEachLinkMode) {
  // An earlier, different file of the default name is kept as a numbered
  // backup beside it.
  WriteFile(Path("Data.Dat"), {'o', 'l', 'd'});
  struct Case {
    const char* name;
    uint8_t mode;
    std::vector<std::string> args;
    uint8_t area;
    size_t size;
    std::string output;
  } cases[] = {
      {"0x30, default name", 0x30, {"-u", "-k", "data"}, 0x2F, 0x20000, "Data.Dat"},
      {"0x40, -o into a subdirectory", 0x40, {"--upload", "--kind=boot", "-o", "sub/boot.img"}, 0x1F, 0x10000,
       "sub/boot.img"},
      {"0x20, key data", 0x20, {"-u", "-k", "keydata", "-s", "19200", "--output", "key.out"}, 0x20, 0x4000, "key.out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto area = RandomBytes(c.size, 3);
    BoxConfig cfg = Box(c.mode);
    cfg.areas[c.area] = area;
    cfg.anyArea = area;  // LinkMode 0x20 names no area
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    std::vector<std::string> args = {"-q", "-p", box.SlavePath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 0);
    // The stored file's size and SHA-256 close the output.
    const std::string stored = "Stored '" + Quote(c.output) + "': " + std::to_string(area.size()) +
                               " bytes, SHA-256 " + FileSha256(Path(c.output));
    if (c.output == "Data.Dat") {
      ExpectLines(cli.StderrLines(), {Quote("kelvane-cli: the earlier 'Data.Dat' held other data; it is kept as "
                                            "'Data.Dat.~1~'"),
                                      "Data Upload Complete", SummaryPattern(area.size()), stored});
      EXPECT_EQ(ReadFile(Path("Data.Dat.~1~")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    } else {
      ExpectLines(cli.StderrLines(), {"Data Upload Complete", SummaryPattern(area.size()), stored});
    }
    EXPECT_EQ(ReadFile(Path(c.output)), area);
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    EXPECT_EQ(box.Transfers().at(0).linkMode, c.mode);
  }
}

// An area of a size its kind cannot take is no backup of that kind: it is
// kept beside the destination, an earlier file there stays, and the run fails.
TEST_F(CliProcess, AnAreaOfASizeTheKindCannotTakeIsKeptBeside) {
  WriteFile(Path("Data.Dat"), {'o', 'l', 'd'});
  const auto area = RandomBytes(70000, 3);
  BoxConfig cfg = Box(0x30);
  cfg.areas[0x2F] = area;
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "-u", "-k", "data"}), 1);
  std::string kept;
  for (const auto& n : std::filesystem::directory_iterator(dir_))
    if (n.path().filename().string().rfind("Data.Dat.received-", 0) == 0) kept = n.path().filename().string();
  ASSERT_FALSE(kept.empty());
  ExpectLines(cli.StderrLines(), {Quote("error: Unexpected Data Size: 70000 bytes could not be sent back as this "
                                        "kind; data kept in Data.Dat.received-") + "[0-9a-f]{8}"});
  EXPECT_NE(cli.Stderr().find(kept), std::string::npos);
  EXPECT_EQ(ReadFile(Path(kept)), area);
  EXPECT_EQ(ReadFile(Path("Data.Dat")), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST_F(CliProcess, FailuresEndWithTheirMessagesAndStatusOne) {
  WriteFile(Path("Data.Dat"), {'o', 'l', 'd'});
  struct Case {
    const char* name;
    uint8_t mode;
    std::vector<std::string> args;
    BoxFault fault;
    std::vector<std::string> required;  // these lines, in this order, among the output
    int maxMs;                          // the run ends this soon: nothing waits for an operator
  };
  auto fault = [](BoxFaultKind k, int block = 1, std::string text = "") {
    BoxFault f;
    f.kind = k;
    f.block = block;
    f.bytes.assign(text.begin(), text.end());
    return f;
  };
  const Case cases[] = {
      {"refusal", 0x30, {"program.bin"}, fault(BoxFaultKind::kRefuse, 1, "V1.2"),
       {"error: Version mismatch ", "V1\\.2"}, 5000},
      // A loader that takes pictures announces 0x32.
      {"refusal of a picture", 0x32, {"-k", "still", "program.bin"}, fault(BoxFaultKind::kRefuse),
       {"error: Image size over"}, 5000},
      {"block refused", 0x30, {"program.bin"}, fault(BoxFaultKind::kNak, 2), {"error: Upgrade Error"}, 5000},
      // The box goes on after a failed flash write, but the run is no success.
      {"flash write error", 0x40, {"program.bin"}, fault(BoxFaultKind::kFlashError, 1),
       {"error: Flash Write Error", "error: Upgrade Error"}, 5000},
      // The window would wait for Cancel after these two; the front end cancels.
      {"packet sum differs", 0x20, {"program.bin"}, fault(BoxFaultKind::kWrongSum, 2),
       {Quote("error: CheckSum Error.")}, 4000},
      {"packet refused in an upload", 0x20, {"-u", "-k", "data", "-o", "packets.out"},
       fault(BoxFaultKind::kVerdictN, 2), {Quote("error: Error Packet!!!")}, 4000},
      {"block sum differs in an upload", 0x30, {"-u", "-k", "data"}, fault(BoxFaultKind::kBadBlockSum, 2),
       {"error: CheckSum Error"}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(c.mode);
    cfg.anyArea = area_;
    if (!c.fault.bytes.empty()) cfg.refuseText.assign(c.fault.bytes.begin(), c.fault.bytes.end());
    cfg.faults.push_back(c.fault);
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    std::vector<std::string> args = {"-q", "-p", box.SlavePath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    const auto t0 = Clock::now();
    EXPECT_EQ(Run(cli, args), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(c.maxMs));
    const auto lines = cli.StderrLines();
    std::string all;
    for (auto& l : lines) all += "  [" + l + "]\n";
    size_t at = 0;
    for (const auto& want : c.required) {
      while (at < lines.size() && !std::regex_match(lines[at], std::regex(want))) ++at;
      EXPECT_LT(at, lines.size()) << "missing /" << want << "/ in\n" << all;
    }
    EXPECT_FALSE(HasLine(lines, R"(\d+ bytes in .*)")) << "no summary after a failure\n" << all;
    EXPECT_FALSE(HasLine(lines, "Data Upload Complete")) << all;
    EXPECT_FALSE(HasLine(lines, "Upgrade Complete")) << all;
  }
  // Failed uploads left the earlier file alone and created no new one.
  EXPECT_EQ(ReadFile(Path("Data.Dat")), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_FALSE(Exists(Path("packets.out")));
}

// The one test that lives through the receiver's real 5-second limit.
TEST_F(CliProcess, SilentBoxTimesOut) {
  BoxConfig cfg = Box(0x30);
  BoxFault f;
  f.kind = BoxFaultKind::kSilence;
  f.phase = BoxPhase::kRequest;
  cfg.faults.push_back(f);
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "program.bin"}), 1);
  ExpectLines(cli.StderrLines(), {"error: Time Out Error"});
}

// A file the front end must not send as the kind it would guess: refused
// before the port is opened (exit 2), saying why and what to do.
TEST_F(CliProcess, FilesNoBoxWouldTakeAreRefusedBeforeThePortOpens) {
  // Named as a picture, but no picture: its size would make it Program Only.
  const std::vector<uint8_t> notAPicture = program_;
  WriteFile(Path("photo.jpg"), notAPicture);
  // No boot image for any loader: 8192 bytes in LinkMode 0x20, 65536 otherwise.
  WriteFile(Path("boot.bin"), RandomBytes(8000, 4));
  // This program's own data backups: no size rule says data for 262144
  // bytes, and the byte 11 from the end happens to look like a program's.
  std::vector<uint8_t> data = RandomBytes(0x40000, 5);
  data[data.size() - 11] = 0x45;
  for (const char* name : {"Data.Dat", "DATA-ttyUSB0.DAT", "Data.Dat.~2~"}) WriteFile(Path(name), data);
  // Key data of 65536 bytes: its size preselects a boot image.
  std::vector<uint8_t> key = RandomBytes(0x10000, 6);
  key[0] = 0xBA, key[1] = 0xB0, key[0xFFF5] = 0x00;
  WriteFile(Path("Key-cust42-0003.Dat"), key);
  auto named = [](const std::string& file, const char* named, const char* option, const char* preselected,
                  const char* preOption) {
    return Quote("kelvane-cli: '" + file + "' is named as a " + named + " backup, but its size and marks preselect " +
                 preselected + "; give --kind " + option + " to send it back as " + named + ", or --kind " +
                 preOption + " if it is really meant as " + preselected);
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"photo.jpg"},
       {".*Image Size Over.*", Quote("kelvane-cli: 'photo.jpg' is named as a picture but is not one a box takes; "
                                     "give --kind program if it is really meant as Program Only")}},
      {{"-k", "boot", "boot.bin"},
       {Quote("kelvane-cli: 'boot.bin' cannot be sent as Boot Only: LinkMode 0x20: a boot image must be 8192 bytes; "
              "LinkMode 0x30/0x40: a boot image must be 65536 bytes") + ".*"}},
      {{"Data.Dat"}, {named("Data.Dat", "Data Only", "data", "Program Only", "program")}},
      {{"DATA-ttyUSB0.DAT"}, {named("DATA-ttyUSB0.DAT", "Data Only", "data", "Program Only", "program")}},
      {{"Data.Dat.~2~"}, {named("Data.Dat.~2~", "Data Only", "data", "Program Only", "program")}},
      {{"Key-cust42-0003.Dat"}, {named("Key-cust42-0003.Dat", "KeyData", "keydata", "Boot Only", "boot")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-q", "-p", "/dev/kelvane-no-such-port"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 2);
    ExpectLines(cli.StderrLines(), c.lines);
  }
  // On the operator's word it goes.
  CBox box(Box(0x30));
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "-k", "program", "photo.jpg"}), 0);
  // The data backup goes back as data; its look-alike program byte is worth
  // one line, not a refusal.
  CBox dataBox(Box(0x30));
  ASSERT_TRUE(dataBox.Start());
  CChildProcess restore;
  EXPECT_EQ(Run(restore, {"-q", "-p", dataBox.SlavePath(), "-k", "data", "Data.Dat"}), 0);
  const auto lines = restore.StderrLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Warning: --kind data goes against the file's marks, which select Program Only (its area byte "
                       "11 bytes before the end is 0x45, a program's); it is sent as --kind says"),
            1)
      << restore.Stderr();
  EXPECT_TRUE(HasLine(lines, "Upgrade Complete")) << restore.Stderr();
  EXPECT_EQ(dataBox.Flash(), data);
}

// A file some loader takes, but not the one that announced itself: after
// "File is incorrect" one line names that loader's rule.
TEST_F(CliProcess, FileIsIncorrectNamesTheRule) {
  std::vector<uint8_t> image = program_;
  image[image.size() - 11] = 0x00;  // no program area byte: only the short loaders take it
  WriteFile(Path("short.bin"), image);
  CBox box(Box(0x40));
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "short.bin"}), 1);
  ExpectLines(cli.StderrLines(),
              {"error: File is incorrect",
               Quote("kelvane-cli: the box's loader (LinkMode 0x40) refused it: a program image must end with its "
                     "descriptor, its area byte (11 bytes before the end) 0x40 to 0x4F")});
}

// A box without the area asked for (or one that restarted) announces itself
// again and again instead of sending its size record: the Upload still ends
// after the first answer's limit, and the front end says why.
TEST_F(CliProcess, BoxThatKeepsAnnouncingItselfTimesOut) {
  BoxConfig cfg = Box(0x30);
  cfg.anyArea = area_;
  BoxFault f;
  f.kind = BoxFaultKind::kAnnounceInstead;
  cfg.faults.push_back(f);
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "-u", "-k", "data", "-o", "never.out"}), 1);
  ExpectLines(cli.StderrLines(), {"error: Time Out Error",
                                  "the box announced itself again instead of answering: it may not have this area"});
  EXPECT_GT(box.Announcements(), 10);
  EXPECT_FALSE(Exists(Path("never.out")));
}

TEST_F(CliProcess, WaitGivesUpOnlyBeforeTheBoxIsAccepted) {
  // A loader that takes channel lists only: its signature is ignored for a program image.
  {
    CBox box(Box(0x31));
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    const auto t0 = Clock::now();
    EXPECT_EQ(Run(cli, {"-q", "-w", "0.5", "-p", box.SlavePath(), "program.bin"}), 4);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    ExpectLines(cli.StderrLines(), {"kelvane-cli: no box answered within 0\\.5 s \\(--wait\\).*"});
    EXPECT_GT(box.Announcements(), 0);
    EXPECT_TRUE(box.ReceivedBytes().empty()) << "the PC never answered";
  }
  // Once accepted, the transfer may take longer than --wait.
  {
    BoxConfig cfg = Box(0x30);
    cfg.flashWriteMs = 800;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, {"-q", "-w", "0.4", "-p", box.SlavePath(), "program.bin"}), 0);
    ExpectLines(cli.StderrLines(), {"Upgrade Complete", SummaryPattern(program_.size())});
  }
}

TEST_F(CliProcess, CtrlCCancels) {
  // Before the box has said anything.
  {
    BoxConfig cfg = Box(0x30);
    cfg.announceAtStart = false;
    cfg.repeatMs = 0;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    Start(cli, {"-p", box.SlavePath(), "program.bin"});
    ASSERT_TRUE(cli.WaitForStderr("switch the box on now.\n", 5000)) << cli.Stderr();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(3000), 1);
    const auto lines = cli.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kelvane-cli: interrupted");
  }
  // In the middle of the blocks, on a line paced at its real speed.
  const auto big = ProgramImage(60 * 1024, 4);  // 64 KiB would be taken for a boot image
  WriteFile(Path("big.bin"), big);
  for (uint8_t mode : {0x30, 0x20}) {
    SCOPED_TRACE(mode);
    BoxConfig cfg = Box(mode);
    cfg.pacing = true;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    Start(cli, {"-q", "-p", box.SlavePath(), "big.bin"});
    ASSERT_TRUE(box.WaitReceived(8 * 1024, 10000));
    const auto t0 = Clock::now();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(5000), 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    const auto lines = cli.StderrLines();
    std::string all;
    for (auto& l : lines) all += "  [" + l + "]\n";
    EXPECT_TRUE(HasLine(lines, "kelvane-cli: interrupted")) << all;
    // 0x30: the sender was sending blocks and says so; 0x20: it was waiting for a sum, silently.
    if (mode == 0x30) {
      EXPECT_TRUE(HasLine(lines, "Abort Download")) << all;
    }
    EXPECT_FALSE(HasLine(lines, "Upgrade Complete")) << all;
    box.Stop();
    ASSERT_FALSE(box.Transfers().empty());
    EXPECT_NE(box.Transfers().at(0).result, BoxResult::kDone);
  }
  // While the box writes its flash there is no Cancel: the front end lets go
  // of the line and says so, and claims no success. The bar says so only once
  // the box has answered every block, though the line (paced at its real
  // speed) took the blocks long before the box had them all.
  {
    BoxConfig cfg = Box(0x30);
    cfg.flashWriteMs = 10000;
    cfg.pacing = true;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    CChildProcess::Options o;
    o.stderrTerminal = true;  // the bar tells when the writing has begun
    Start(cli, {"-p", box.SlavePath(), "big.bin"}, o);
    ASSERT_TRUE(cli.WaitForStderr("writing its flash", 20000)) << cli.Stderr();
    EXPECT_EQ(box.ReceivedBytes().size(), 12 + big.size() + 4 * (big.size() / 2048)) << "the box is still receiving";
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(3000), 1);
    const std::string err = cli.Stderr();
    EXPECT_NE(err.find("kelvane-cli: interrupted while the box writes its flash"), std::string::npos) << err;
    EXPECT_EQ(err.find("Upgrade Complete"), std::string::npos) << err;
  }
}

TEST_F(CliProcess, PortsThatDoNotOpen) {
  CBox box(Box(0x30));
  ASSERT_TRUE(box.Start());
  // Another program holds the box's port.
  const int holder = open(box.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string second;  // the line after OPEN ERROR
  } cases[] = {
      {"no such device", {"-p", "/dev/ttyKELVANE9"}, {}, Quote("/dev/ttyKELVANE9: cannot open: No such file or directory")},
      {"a COM port set to a missing device", {"-p", "COM4"}, {"KELVANE_COM4=/dev/ttyKELVANE9"},
       Quote("COM4 (/dev/ttyKELVANE9): cannot open: No such file or directory")},
      {"a COM port with no device", {"--port=com5"}, {"KELVANE_COM5="},
       Quote("com5: no device for this port; ") + ".*KELVANE_COM5=.*"},
      {"not a serial device", {"-p", "/dev/null"}, {}, Quote("/dev/null: not a serial device") + ".*"},
      {"held by another program", {"-p", box.SlavePath()}, {},
       Quote(box.SlavePath() + ": the port is in use by another program; ") + ".*fuser.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("program.bin");
    CChildProcess::Options o;
    o.env = c.env;
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args, o), 3);
    ExpectLines(cli.StderrLines(), {"OPEN ERROR", c.second});
  }
  close(holder);
  EXPECT_TRUE(box.ReceivedBytes().empty());
}

TEST_F(CliProcess, UsageErrorsComeBeforeThePort) {
  // Every one of these names a port that does not exist: the usage error wins.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--colour", "program.bin"}, "kelvane-cli: unknown option '--colour' (kelvane-cli --help lists them)"},
      {{"-s", "4800", "program.bin"}, "kelvane-cli: bad speed '4800' (9600, 19200, 38400, 57600 or 115200)"},
      {{"-k", "flash", "program.bin"},
       "kelvane-cli: bad kind 'flash' (boot, data, program, all, satcodx, still or keydata)"},
      {{}, "kelvane-cli: no FILE given: name the image to download (or -u to upload)"},
      {{"missing.bin"}, "kelvane-cli: cannot read 'missing.bin': No such file or directory"},
      {{"-u", "-k", "data", "-o", "nodir/Data.Dat"},
       "kelvane-cli: cannot write 'nodir/Data.Dat': directory 'nodir': No such file or directory"},
      {{"-u", "-k", "still"}, "kelvane-cli: an upload of kind still needs -o/--output FILE"},
      {{"-w", "4294968", "program.bin"},
       "kelvane-cli: bad --wait '4294968' (a number of seconds above 0, at most 4294967: 49 days)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"-p", "/dev/ttyKELVANE9"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 2);
    ExpectLines(cli.StderrLines(), {Quote(c.line)});
    EXPECT_EQ(cli.Stdout(), "");
  }
  EXPECT_FALSE(Exists(Path("nodir")));
}

// Permission bits stop an ordinary user, not root: run those cases as one.
TEST_F(CliProcess, WhatAnOrdinaryUserMayNotDo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the program as another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody'";
  WriteFile(Path("secret.bin"), program_);
  chmod(Path("secret.bin").c_str(), 0600);
  chmod(Path("program.bin").c_str(), 0644);
  mkdir(Path("ro").c_str(), 0755);  // root's, so nobody cannot write in it

  CBox box(Box(0x30));
  ASSERT_TRUE(box.Start());
  // The device's group: dialout where the system has it.
  const group* dialout = getgrnam("dialout");
  const gid_t gid = dialout ? dialout->gr_gid : 0;
  const std::string group = dialout ? "dialout" : getgrgid(0)->gr_name;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
    mode_t mode = 0;  // the device's mode for this case; 0: as it is
  } cases[] = {
      {{"-p", "/dev/ttyKELVANE9", "secret.bin"}, 2, {Quote("kelvane-cli: cannot read 'secret.bin': Permission denied")}},
      {{"-p", "/dev/ttyKELVANE9", "-u", "-k", "boot", "-o", "ro/Boot.Dat"},
       2,
       {Quote("kelvane-cli: cannot write 'ro/Boot.Dat': directory 'ro': Permission denied")}},
      // The pseudo-terminal is root's, open to its group: the group's name.
      {{"-p", box.SlavePath(), "program.bin"},
       3,
       {"OPEN ERROR", Quote(box.SlavePath() + ": cannot open: Permission denied; ") + ".*'" + group + "' group.*"},
       0660},
      // ... open to root alone: no group helps.
      {{"-p", box.SlavePath(), "program.bin"},
       3,
       {"OPEN ERROR", Quote(box.SlavePath() + ": cannot open: Permission denied; only its owner (root) may open it") + ".*"},
       0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    if (c.mode) {
      ASSERT_EQ(chown(box.SlavePath().c_str(), 0, gid), 0);
      ASSERT_EQ(chmod(box.SlavePath().c_str(), c.mode), 0);
    }
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess::Options o;
    o.uid = nobody->pw_uid;
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args, o), c.status);
    ExpectLines(cli.StderrLines(), c.lines);
  }
  EXPECT_FALSE(Exists(Path("ro/Boot.Dat")));
}

TEST_F(CliProcess, TraceShowsEveryByteAndTheSpeedSwitch) {
  CBox box(Box(0x30));
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "--trace", "-s", "19200", "-p", box.SlavePath(), "program.bin"}), 0);
  const auto lines = cli.StderrLines();
  std::string all;
  for (auto& l : lines) all += "  [" + l + "]\n";
  const std::string t = R"(\+\d+\.\d{3} )";
  EXPECT_TRUE(HasLine(lines, t + "speed 9600")) << all;
  EXPECT_TRUE(HasLine(lines, t + "RX( 03 04 30)+")) << all;
  EXPECT_TRUE(HasLine(lines, t + "TX 43")) << all;
  // The length, 5000, big-endian, one byte at a time; then the channel byte and BaudIndex 1.
  EXPECT_TRUE(HasLine(lines, t + "TX 13")) << all;
  EXPECT_TRUE(HasLine(lines, t + "TX 88")) << all;
  EXPECT_TRUE(HasLine(lines, t + "speed 19200")) << all;
  // Blocks go out in lines of 16 bytes: the first line of the image is there, as sent.
  char first[64];
  std::snprintf(first, sizeof first, "TX %02X %02X %02X %02X", program_[0], program_[1], program_[2], program_[3]);
  EXPECT_TRUE(HasLine(lines, t + first + ".*")) << all;
  // Every byte the box received was traced: count the TX bytes.
  size_t txBytes = 0;
  for (auto& l : lines)
    if (std::regex_match(l, std::regex(t + "TX( [0-9A-F]{2})+"))) txBytes += (l.size() - l.find(" TX") - 3) / 3;
  EXPECT_EQ(txBytes, box.ReceivedBytes().size());
  EXPECT_EQ(lines.back().find("5000 bytes in"), 0u) << all;
}

TEST_F(CliProcess, ProgressBarOnATerminalOnly) {
  const auto big = RandomBytes(24 * 1024, 5);
  BoxConfig cfg = Box(0x30);
  cfg.pacing = true;  // about 2 s at 115200 bit/s: a bar gets drawn
  cfg.areas[0x4F] = big;  // a program area may have any size
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess::Options o;
  o.stderrTerminal = true;
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "-u", "-k", "program"}, o), 0);
  const std::string err = cli.Stderr();
  EXPECT_NE(err.find("\r\033[K["), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d+%  [\d.]+ KiB of 24\.0 KiB  [\d.]+ KiB/s  \d+:\d\d left)")))
      << err;
  // Once the bar is wiped, what is left reads as plain lines.
  const std::string plain = std::regex_replace(err, std::regex("\r\033\\[K[^\r\n]*(?=\r)|\r\033\\[K"), "");
  const auto lines = test::SplitLines(plain);
  ASSERT_GE(lines.size(), 3u) << plain;
  EXPECT_EQ(lines[lines.size() - 3], "Data Upload Complete");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex(SummaryPattern(big.size())))) << plain;
  EXPECT_EQ(lines.back().rfind("Stored 'Program.Dat': 24576 bytes, SHA-256 ", 0), 0u) << plain;
  EXPECT_EQ(ReadFile(Path("Program.Dat")), big);
}

// A job runner (LAVA) reads both streams from one pseudo-terminal: a bar
// drawn there would cut into the event lines, so with --json none is drawn
// and every event stays a line of its own.
TEST_F(CliProcess, EventsSharingTheTerminalGetNoBar) {
  const auto big = RandomBytes(24 * 1024, 5);
  BoxConfig cfg = Box(0x30);
  cfg.pacing = true;  // about 2 s at 115200 bit/s, as long as the bar is drawn above
  cfg.areas[0x4F] = big;
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess::Options o;
  o.stderrTerminal = true;
  o.stdoutOnTerminal = true;
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"--json", "-p", box.SlavePath(), "-u", "-k", "program"}, o), 0);
  const std::string all = cli.Stderr();
  EXPECT_EQ(all.find('\033'), std::string::npos) << all;
  size_t events = 0, progress = 0;
  for (const std::string& line : test::SplitLines(all)) {
    if (line.find("{\"") == std::string::npos) continue;
    ++events;
    progress += line.find("\"event\":\"progress\"") != std::string::npos;
    EXPECT_TRUE((line.rfind("{\"port\":", 0) == 0 || line.rfind("{\"event\":\"run\",", 0) == 0) &&
                line.back() == '}')
        << "[" << line << "]\n" << all;
  }
  EXPECT_GE(progress, 2u) << all;
  EXPECT_GE(events, progress + 4) << all;  // run, waiting, start, the messages, end
  // The human lines are still there.
  EXPECT_NE(all.find("Data Upload Complete\n"), std::string::npos) << all;
  EXPECT_EQ(ReadFile(Path("Program.Dat")), big);
}

// Waits until `path` exists; false when the time runs out.
bool WaitForFile(const std::string& path, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!Exists(path)) {
    if (Clock::now() > end) return false;
    usleep(5000);
  }
  return true;
}

TEST_F(CliProcess, AnUploadEndedAnyWayLeavesNothingBehind) {
  const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
  const auto area = RandomBytes(0x20000, 7);  // a data area: 11 s on a paced line
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent while the data arrive
    bool together;             // the second one while the first is being handled
    unsigned long fileSizeLimit;
    std::vector<std::string> lines;
  } cases[] = {
      {"Ctrl-C", {SIGINT}, false, 0, {"kelvane-cli: interrupted"}},
      {"SIGTERM", {SIGTERM}, false, 0, {"kelvane-cli: interrupted"}},
      {"a closed terminal", {SIGHUP}, false, 0, {"kelvane-cli: interrupted"}},
      {"Ctrl-\\", {SIGQUIT}, false, 0, {"kelvane-cli: interrupted"}},
      // The front end leaves at once on the second: nothing is cancelled in order.
      {"Ctrl-C twice", {SIGINT, SIGTERM}, true, 0, {""}},
      // The file may not grow past 4 KiB: a failed write, not a killed program.
      {"a file-size limit", {}, false, 4096,
       {"error: File Write Error", "kelvane-cli: the system's reason: File too large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("Data.Dat"), earlier);
    BoxConfig cfg = Box(0x30);
    cfg.pacing = true;
    cfg.areas[0x2F] = area;
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    CChildProcess::Options o;
    o.fileSizeLimit = c.fileSizeLimit;
    Start(cli, {"-q", "-p", box.SlavePath(), "-u", "-k", "data"}, o);
    // The destination is claimed once the size record has come.
    ASSERT_TRUE(WaitForFile(Path(".Data.Dat.lock"), 10000)) << cli.Stderr();
    cli.Signals(c.signals, c.together);
    EXPECT_EQ(cli.Wait(8000), 1);
    ExpectLines(cli.StderrLines(), c.lines);
    EXPECT_EQ(ReadFile(Path("Data.Dat")), earlier);
    EXPECT_EQ(test::Entries(dir_), (std::set<std::string>{"Data.Dat", "key.bin", "program.bin", "sub"}));
  }
}

TEST_F(CliProcess, OneUploadIntoANameAtATime) {
  // Another front end is writing Data.Dat: this one gives up before the box
  // has sent a byte of the area.
  const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
  WriteFile(Path("Data.Dat"), earlier);
  CUploadFile other;
  ASSERT_TRUE(other.Open(Path("Data.Dat")));
  BoxConfig cfg = Box(0x30);
  cfg.areas[0x2F] = RandomBytes(0x20000, 8);
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-q", "-p", box.SlavePath(), "-u", "-k", "data"}), 1);
  ExpectLines(cli.StderrLines(), {"error: File In Use By Another Upload"});
  box.Stop();
  ASSERT_FALSE(box.Transfers().empty());
  EXPECT_EQ(box.Transfers().at(0).blocks, 0);
  EXPECT_EQ(ReadFile(Path("Data.Dat")), earlier);
  other.Discard();
  // Once the other has let go, the name is free again.
  CBox again(cfg);
  ASSERT_TRUE(again.Start());
  CChildProcess second;
  EXPECT_EQ(Run(second, {"-q", "-p", again.SlavePath(), "-u", "-k", "data"}), 0);
  EXPECT_EQ(ReadFile(Path("Data.Dat")), cfg.areas[0x2F]);
}

TEST_F(CliProcess, StartedWithTheStandardDescriptorsClosed) {
  // As a service or cron job may start it. Its own first descriptors must not
  // take those numbers: a Ctrl-C pipe on 0 and 2 reads its first line as
  // Ctrl-C; a port on 2 receives its lines.
  for (const std::vector<int>& closed : {std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}, std::vector<int>{2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    CBox box(Box(0x30));
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    CChildProcess::Options o;
    o.closeFds = closed;
    EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "program.bin"}, o), 0) << cli.Stdout();
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    EXPECT_EQ(box.Flash(), program_);
    const auto got = box.ReceivedBytes();
    const std::string line(got.begin(), got.end());
    EXPECT_EQ(line.find("switch the box on"), std::string::npos);
    EXPECT_EQ(line.find("Upgrade Complete"), std::string::npos);
  }
}

TEST_F(CliProcess, HelpAndVersionOnStandardOutput) {
  CChildProcess help;
  EXPECT_EQ(Run(help, {"--help"}), 0);
  EXPECT_EQ(help.Stdout().rfind("Usage: kelvane-cli", 0), 0u);
  EXPECT_EQ(help.Stderr(), "");
  CChildProcess version;
  EXPECT_EQ(Run(version, {"-V"}), 0);
  EXPECT_EQ(version.Stdout(), std::string("kelvane-cli ") + KELVANE_VERSION + "\n");
}

}  // namespace
}  // namespace kelvane
