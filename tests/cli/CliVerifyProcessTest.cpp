// kelvane-cli --verify and --power-cmd as a process against the simulated
// box, whose power switch is a FIFO: the stand-in power command writes a
// byte into it and the box starts again and announces itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "JsonEvents.h"
#include "PowerSwitch.h"
#include "box/Box.h"
#include "upload/UploadTestSupport.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::BoxFault;
using box::BoxFaultKind;
using box::BoxResult;
using box::CBox;
using nlohmann::json;
using test::CChildProcess;
using test::EndOf;
using test::EventsByPort;
using test::ReadFile;
using test::Sha256Sum;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

// Path of the program under test, taken from KELVANE_CLI_PATH at build time; every test starts it
// as a child process and reads its exit status, standard error and JSON output.
const char* const kCli = KELVANE_CLI_PATH;

// Each test gets its own scratch directory holding program.bin and an empty tmp/, and the whole
// directory is removed afterwards.
class CliVerify : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the directory it made; an
  // ASSERT failing here ends the test before its body runs.
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-verify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = test::Area(20000, 4);
    image_[image_.size() - 11] = 0x45;  // a program image in every LinkMode
    WriteFile(dir_ + "/program.bin", image_);
    // tmp/ exists before any run so that TMPDIR can point into it and ExpectNoReadBackLeft can
    // check that it is empty again.
    mkdir((dir_ + "/tmp").c_str(), 0755);
  }
  // Removes the boxes' FIFOs, the links and every file the program wrote along with the directory,
  // so no case sees another test's files.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Byte 2 of the signature is set to the mode a case asks for (0x30, 0x40 or 0x20 below). The
  // FIFO name defaults to "power", which is why the directory listings expect an entry of that
  // name.
  BoxConfig Box(uint8_t mode, const std::string& fifo = "power") const {
    BoxConfig c = test::SwitchedBox(dir_, fifo);
    c.signature[2] = mode;
    return c;
  }
  // Tests pass this as --power-cmd, sometimes wrapped in more shell that logs or limits its runs.
  std::string PowerCommand() const { return test::PressSwitchCommand(dir_); }
  // The link's name.
  std::string LinkSwitch(const CBox& box) const { return test::LinkSwitch(dir_, box); }

  // The program runs in the scratch directory, its read-backs in tmp/ there.
  CChildProcess::Options ChildOptions() const {
    CChildProcess::Options o;
    o.cwd = dir_;
    // ASecondInterruptEndsThePowerCommandsToo appends to this list, so entries stay NAME=value
    // strings.
    o.env = {"TMPDIR=" + dir_ + "/tmp"};
    return o;
  }
  // Starts the program with the fixture's options and returns its exit status. A Start that fails
  // is recorded as a test failure, and Wait is still called.
  int Run(CChildProcess& child, std::vector<std::string> args, int timeoutMs = 30000) {
    EXPECT_TRUE(child.Start(kCli, args, ChildOptions()));
    return child.Wait(timeoutMs);
  }
  // Nothing of the read-backs is left.
  void ExpectNoReadBackLeft() const { EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp")); }

  // The scratch directory; every relative path the program is given resolves here, since it is the
  // child's cwd.
  std::string dir_;
  // The bytes written as program.bin, compared again after an interrupted run to show the file was
  // left alone.
  std::vector<uint8_t> image_;
};

// Prints each line in brackets on its own line for failure messages, so blank lines and trailing
// spaces still show.
std::string All(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += "  [" + l + "]\n";
  return s;
}

// Matches a whole line exactly, unlike the prefix matches the first two tests use.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

// Returns the first event of that kind, or nullptr; the pointer points into `events`, so that
// vector must outlive it.
const json* EventOf(const std::vector<json>& events, const std::string& kind) {
  for (const auto& e : events)
    if (e["event"] == kind) return &e;
  return nullptr;
}

// Each case runs a Download with --verify against a box in one mode, optionally told by a fault to
// keep the image wrongly, and checks the exit status, the verify event and the line on standard
// error.
TEST_F(CliVerify, ADownloadReadBackAndComparedInEachLinkMode) {
  struct Case {
    const char* name;
    uint8_t mode;
    std::vector<std::string> faults;  // the box keeps the image as these say
    int status;
    std::string verdict;  // the verify event's result
    std::string line;     // the line that says so
    // The image is 20000 bytes, so only the short-area case needs to set this, to 12000.
    int areaBytes = 20000;
  } cases[] = {
      {"0x30, as sent", 0x30, {}, 0, "verified",
       "Verified: the box's Program Only area holds the 20000 bytes of 'program.bin' (SHA-256 "},
      {"0x40, as sent", 0x40, {}, 0, "verified",
       "Verified: the box's Program Only area holds the 20000 bytes of 'program.bin' (SHA-256 "},
      {"0x20, as sent", 0x20, {}, 0, "verified",
       "Verified: the box's Program Only area holds the 20000 bytes of 'program.bin' (SHA-256 "},
      {"0x30, one byte kept wrong", 0x30, {"misstore:offset=4660"}, 1, "differs",
       "kelvane-cli: verify failed: the box's area differs from 'program.bin' at offset 4660 (0x1234); 1 of 20000 "
       "bytes differ"},
      {"0x40, an area smaller than the image", 0x40, {"short-area:count=12000"}, 1, "area-shorter",
       "kelvane-cli: verify failed: the box's area holds 12000 bytes, fewer than the 20000 of 'program.bin'; those "
       "it holds are the same",
       12000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(c.mode);
    for (const auto& f : c.faults) cfg.faults.push_back(*box::ParseFault(f, nullptr));
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    // The link is removed at the end of each case so that the next case's directory listing sees
    // only its own link.
    const std::string link = LinkSwitch(box);
    CChildProcess cli;
    // The box starts only when the power command writes to its FIFO, so each announcement counted
    // below is one run of the command.
    EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "--verify", "--power-cmd", PowerCommand(), "--json", "program.bin"}),
              c.status);
    const auto lines = cli.StderrLines();
    bool said = false;
    // A prefix test: the verified line goes on past the given text with the digest.
    for (const auto& l : lines) said |= l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(said) << All(lines);
    // Switched on twice, by the command: a Download, then an Upload of its area.
    EXPECT_EQ(box.Announcements(), 2);
    const auto transfers = box.Transfers();
    // The first transfer is the Download, the second the Upload that reads the area back; the
    // read-back must have finished on the box's side.
    ASSERT_EQ(transfers.size(), 2u) << All(lines);
    EXPECT_FALSE(transfers[0].upload);
    EXPECT_TRUE(transfers[1].upload);
    EXPECT_EQ(transfers[1].result, BoxResult::kDone);

    const auto events = EventsByPort(cli.Stdout());
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events.begin()->second;
    const json* verify = EventOf(ev, "verify");
    ASSERT_NE(verify, nullptr) << cli.Stdout();
    EXPECT_EQ((*verify)["result"], c.verdict);
    EXPECT_EQ((*verify)["file_bytes"], 20000);
    EXPECT_EQ((*verify)["area_bytes"], c.areaBytes);
    EXPECT_EQ((*verify)["file_sha256"], Sha256Sum(dir_ + "/program.bin"));
    if (c.verdict != "differs") {
      // In the short-area case (status 1) the 12000 bytes held cannot hash like the 20000 of the
      // file, so equal digests go with status 0 only.
      EXPECT_EQ((*verify)["area_sha256"] == (*verify)["file_sha256"], c.status == 0);
      EXPECT_FALSE(verify->contains("first_difference"));
    } else {
      EXPECT_NE((*verify)["area_sha256"], (*verify)["file_sha256"]);
      // The misstore fault at offset 4660 leaves exactly one differing byte, and that is where the
      // first difference is reported.
      EXPECT_EQ((*verify)["first_difference"], 4660);
      EXPECT_EQ((*verify)["differing_bytes"], 1);
    }
    // The read-back is announced as such; the end is the last word.
    std::vector<std::string> waiting;  // the phase of each
    for (const auto& e : ev)
      if (e["event"] == "waiting") waiting.push_back(e.value("phase", ""));
    EXPECT_EQ(waiting, (std::vector<std::string>{"", "verify"})) << cli.Stdout();
    const json end = EndOf(ev);
    EXPECT_EQ(end["exit"], c.status);
    EXPECT_EQ(end["result"], c.status == 0 ? "completed" : "failed");
    ExpectNoReadBackLeft();
    // Exactly these entries: the program wrote nothing else into its working directory.
    EXPECT_EQ(test::Entries(dir_), (std::set<std::string>{"power", link, "program.bin", "tmp"}));
    std::filesystem::remove(dir_ + "/" + link);
  }
}

// The box is never switched on here, so any transfer or announcement would mean the port went on
// after the command failed.
TEST_F(CliVerify, PowerCommandsThatFailEndThePortBeforeAnyTransfer) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> lines;  // among the output, in this order
  } cases[] = {
      {"an exit status", "echo relay 3 not found; exit 3",
       {"PORT: relay 3 not found", "kelvane-cli: the power command failed (exit status 3)"}},
      {"a missing tool", "no-such-relay-tool 2>/dev/null", {"kelvane-cli: the power command failed (exit status 127)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBox box(Box(0x30));
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    const auto start = Clock::now();
    EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "--power-cmd", c.command, "--json", "program.bin"}), 1);
    // Under 10 s: the port ends as soon as the command fails rather than waiting out a box.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    const auto lines = cli.StderrLines();
    size_t at = 0;
    // `at` is not reset between wanted lines, so they must appear in the given order. "PORT: relay
    // 3 not found" becomes "<slave path>: relay 3 not found", substr(4) keeping the ": " part.
    for (std::string want : c.lines) {
      if (want.rfind("PORT: ", 0) == 0) want = box.SlavePath() + want.substr(4);
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << want << "\n" << All(lines);
    }
    EXPECT_EQ(box.Announcements(), 0);
    EXPECT_TRUE(box.Transfers().empty());
    const auto events = EventsByPort(cli.Stdout());
    ASSERT_EQ(events.size(), 1u);
    const json end = EndOf(events.begin()->second);
    EXPECT_EQ(end["result"], "failed");
    EXPECT_EQ(end["exit"], 1);
  }
}

// --power-off-cmd runs once a port's transfers and read-back have ended,
// whatever their result; one that fails leaves the result alone, with a
// warning.
TEST_F(CliVerify, PowerOffCommandRunsAtTheEndWhateverTheResult) {
  // A box given a kRefuse fault, for the case whose transfer ends with exit 1.
  BoxConfig refusing = Box(0x30);
  BoxFault refuse;
  refuse.kind = BoxFaultKind::kRefuse;
  refusing.faults.push_back(refuse);
  // Both the power command and --power-off-cmd append to this file, so its content shows how often
  // and in which order they ran. In the verified case the switch is pressed for the Download and
  // again for the read-back, hence "on\non\noff\n".
  const std::string log = dir_ + "/log";
  struct Case {
    const char* name;
    BoxConfig box;
    bool useBox;
    std::vector<std::string> args;
    std::string offCommand;
    int status;
    std::string log;  // what the two commands wrote, in order
    std::vector<std::string> warnings;
  } cases[] = {
      {"verified", Box(0x30), true, {"--verify"}, "echo off >> '" + log + "'", 0, "on\non\noff\n", {}},
      {"refused", refusing, true, {}, "echo off >> '" + log + "'", 1, "on\noff\n", {}},
      {"port does not open", Box(0x30), false, {}, "echo off >> '" + log + "'", 3, "off\n", {}},
      {"the power-off command fails", Box(0x30), true, {}, "echo off >> '" + log + "'; exit 5", 0, "on\noff\n",
       {"power-off-failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the log holds that case's commands only.
    std::filesystem::remove(log);
    CBox box(c.box);
    ASSERT_TRUE(box.Start());
    const std::string link = LinkSwitch(box);
    // The case without the box uses a path the test never creates: the power command is not run
    // ("off\n" only), yet power-off still is, and the exit is 3.
    const std::string port = c.useBox ? box.SlavePath() : "/dev/ttyKELVANE9";
    std::vector<std::string> args = {"-p", port, "--power-cmd", "echo on >> '" + log + "'; " + PowerCommand(),
                                     "--power-off-cmd", c.offCommand, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("program.bin");
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), c.status) << cli.Stderr();
    const auto bytes = ReadFile(log);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.log);
    const auto events = EventsByPort(cli.Stdout());
    ASSERT_EQ(events.size(), 1u);
    const json end = EndOf(events.begin()->second);
    // An empty warnings list becomes the JSON array [], which the end event must also carry when
    // nothing went wrong.
    EXPECT_EQ(end["warnings"], json(c.warnings)) << cli.Stdout();
    if (!c.warnings.empty()) {
      EXPECT_TRUE(Has(cli.StderrLines(), "kelvane-cli: the power-off command failed (exit status 5)"))
          << cli.Stderr();
    }
    std::filesystem::remove(dir_ + "/" + link);
  }
}

// A box that does not come back for the read-back: --wait gives up on it as
// on a box that never came, and the Download is not called verified.
TEST_F(CliVerify, ABoxThatDoesNotComeBackForTheReadBack) {
  CBox box(Box(0x30));
  ASSERT_TRUE(box.Start());
  LinkSwitch(box);
  // The switch works once only.
  const std::string once = "[ -e '" + dir_ + "/used' ] || { touch '" + dir_ + "/used'; " + PowerCommand() + "; }";
  CChildProcess cli;
  // With -w 2 the missing read-back ends like a box that never came: exit 4 and the end result
  // no-box, although the Download itself finished.
  EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "-w", "2", "--verify", "--power-cmd", once, "--json", "program.bin"}),
            4);
  const auto lines = cli.StderrLines();
  EXPECT_TRUE(Has(lines, "Upgrade Complete")) << All(lines);
  EXPECT_TRUE(Has(lines, "kelvane-cli: verify failed: the area could not be read back")) << All(lines);
  // Only the Download reached the box.
  EXPECT_EQ(box.Transfers().size(), 1u);
  const auto events = EventsByPort(cli.Stdout());
  ASSERT_EQ(events.size(), 1u);
  const json* verify = EventOf(events.begin()->second, "verify");
  ASSERT_NE(verify, nullptr) << cli.Stdout();
  EXPECT_EQ((*verify)["result"], "not-read");
  EXPECT_EQ((*verify)["file_sha256"], Sha256Sum(dir_ + "/program.bin"));
  const json end = EndOf(events.begin()->second);
  EXPECT_EQ(end["result"], "no-box");
  EXPECT_EQ(end["exit"], 4);
  ExpectNoReadBackLeft();
}

// The port is a path that does not exist, so the refusal must come before any attempt to open it:
// exit 2 and a single line on standard error.
TEST_F(CliVerify, KindsWithoutAnAreaToReadBackAreRefusedBeforeThePort) {
  // A small file the program takes as SatcoDX when no -k is given, as the second case's message
  // says.
  WriteFile(dir_ + "/list.sdx", std::vector<uint8_t>{'S', 'A', 'T', 'C', 'O', 'D', 'X', 0, 1, 2});
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--verify", "-k", "satcodx", "list.sdx"},
       "kelvane-cli: --verify reads the area back from the box, and a box keeps no area it can read back for "
       "SatcoDX (satcodx): verify applies to boot, data, program, all or keydata"},
      // The kind comes from the file: refused as soon as it is known.
      {{"--verify", "list.sdx"},
       "kelvane-cli: 'list.sdx' is taken as SatcoDX; --verify reads the area back from the box, and a box keeps "
       "no area it can read back for SatcoDX (satcodx): verify applies to boot, data, program, all or keydata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"-p", dir_ + "/no-such-port"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 2);
    EXPECT_EQ(cli.StderrLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(CliVerify, AnUploadIsKeptOnlyWhenTwoReadsAgree) {
  const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
  // 0x20000 is 131072 bytes, the size named in the stored line and in file_bytes below.
  const auto area = test::Area(0x20000, 9);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int status;
  } cases[] = {
      {"the same twice", {}, 0},
      {"the second read differs", {"misread:offset=70000,transfer=1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case because a successful case replaces Data.Dat.
    WriteFile(dir_ + "/Data.Dat", earlier);
    BoxConfig cfg = Box(0x30);
    cfg.areas[0x2F] = area;
    for (const auto& f : c.faults) cfg.faults.push_back(*box::ParseFault(f, nullptr));
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    const std::string link = LinkSwitch(box);
    CChildProcess cli;
    // -u without -o stores into Data.Dat in the working directory, as the expectations below show.
    EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "-u", "-k", "data", "--verify", "--power-cmd", PowerCommand(),
                        "--json"}),
              c.status);
    const auto lines = cli.StderrLines();
    EXPECT_EQ(box.Announcements(), 2);
    ASSERT_EQ(box.Transfers().size(), 2u) << All(lines);
    const auto events = EventsByPort(cli.Stdout());
    ASSERT_EQ(events.size(), 1u);
    const auto& ev = events.begin()->second;
    const json* verify = EventOf(ev, "verify");
    ASSERT_NE(verify, nullptr) << cli.Stdout();
    const json end = EndOf(ev);
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(dir_ + "/Data.Dat"), area);
      EXPECT_TRUE(Has(lines, "Both reads are the same.")) << All(lines);
      EXPECT_TRUE(Has(lines, "Stored 'Data.Dat': 131072 bytes, SHA-256 " + Sha256Sum(dir_ + "/Data.Dat")))
          << All(lines);
      EXPECT_EQ((*verify)["result"], "verified");
      EXPECT_EQ(end["file"], "Data.Dat");
      EXPECT_EQ(end["file_bytes"], 131072);
      EXPECT_EQ(end["sha256"], Sha256Sum(dir_ + "/Data.Dat"));
      // The earlier file of other data stays as the first numbered backup.
      EXPECT_EQ(end["kept"], "Data.Dat.~1~");
      EXPECT_EQ(ReadFile(dir_ + "/Data.Dat.~1~"), earlier);
      // Removed so that the directory listing at the end holds the same entries in both cases.
      std::filesystem::remove(dir_ + "/Data.Dat.~1~");
    } else {
      EXPECT_EQ(ReadFile(dir_ + "/Data.Dat"), earlier);
      EXPECT_TRUE(Has(lines,
                      "kelvane-cli: the two reads differ at offset 70000 (0x11170); 1 of 131072 bytes differ; "
                      "nothing was stored under 'Data.Dat'"))
          << All(lines);
      EXPECT_EQ((*verify)["result"], "differs");
      EXPECT_EQ((*verify)["first_difference"], 70000);
      EXPECT_NE((*verify)["first_sha256"], (*verify)["second_sha256"]);
      // A failed run names no stored file in its end event.
      EXPECT_FALSE(end.contains("file"));
    }
    ExpectNoReadBackLeft();
    EXPECT_EQ(test::Entries(dir_), (std::set<std::string>{"Data.Dat", "power", link, "program.bin", "tmp"}));
    std::filesystem::remove(dir_ + "/" + link);
  }
}

// An area of a size the kind cannot take, read with --verify: the read ends
// in the error, and what the box sent is kept beside the destination, not in
// the read-back directory that goes at the end.
TEST_F(CliVerify, AnUploadOfASizeTheKindCannotTakeIsKeptBesideTheDestination) {
  const std::vector<uint8_t> earlier = {'o', 'l', 'd'};
  WriteFile(dir_ + "/Data.Dat", earlier);
  // A 70000-byte area, a size the data kind does not take; the run is expected to end with exit 1.
  const auto area = test::Area(70000, 9);
  BoxConfig cfg = Box(0x30);
  cfg.areas[0x2F] = area;
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  const std::string link = LinkSwitch(box);
  CChildProcess cli;
  EXPECT_EQ(Run(cli, {"-p", box.SlavePath(), "-u", "-k", "data", "--verify", "--power-cmd", PowerCommand()}), 1);
  const auto lines = cli.StderrLines();
  std::string kept;
  // The kept file's name has a suffix the test cannot know, so it is found by its prefix in the
  // directory listing.
  for (const auto& n : test::Entries(dir_))
    if (n.rfind("Data.Dat.received-", 0) == 0) kept = n;
  ASSERT_FALSE(kept.empty()) << All(lines);
  EXPECT_TRUE(Has(lines, "kelvane-cli: what the box sent is kept in '" + kept + "'")) << All(lines);
  EXPECT_EQ(ReadFile(dir_ + "/" + kept), area);
  EXPECT_EQ(ReadFile(dir_ + "/Data.Dat"), earlier);
  ExpectNoReadBackLeft();
  EXPECT_EQ(test::Entries(dir_), (std::set<std::string>{"Data.Dat", kept, "power", link, "program.bin", "tmp"}));
}

// Both reads agree, but the destination cannot take the area (its folder
// has been moved away meanwhile): a failed run, whatever the reads did.
TEST_F(CliVerify, TwoReadsThatAgreeButCannotBeStoredAreAFailure) {
  // The destination's folder exists when the run starts, so the run gets as far as its reads.
  std::filesystem::create_directory(dir_ + "/sub");
  BoxConfig cfg = Box(0x30);
  cfg.areas[0x2F] = test::Area(0x20000, 10);
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  LinkSwitch(box);
  CChildProcess cli;
  ASSERT_TRUE(cli.Start(kCli,
                        {"-p", box.SlavePath(), "-u", "-k", "data", "-o", "sub/Data.Dat", "--verify",
                         "--power-cmd", PowerCommand(), "--json"},
                        ChildOptions()));
  // The folder is renamed only once the second read has begun, so the reads succeed and only the
  // final store into sub/ can fail.
  ASSERT_TRUE(cli.WaitForStderr("Reading the area a second time", 20000)) << cli.Stderr();
  std::filesystem::rename(dir_ + "/sub", dir_ + "/moved");
  EXPECT_EQ(cli.Wait(30000), 1);
  const auto lines = cli.StderrLines();
  EXPECT_TRUE(Has(lines, "error: File Write Error")) << All(lines);
  EXPECT_FALSE(Has(lines, "Both reads are the same.")) << All(lines);
  const auto events = EventsByPort(cli.Stdout());
  ASSERT_EQ(events.size(), 1u);
  const json end = EndOf(events.begin()->second);
  EXPECT_EQ(end["result"], "failed");
  EXPECT_EQ(end["exit"], 1);
  EXPECT_FALSE(end.contains("file"));
  // Nothing may appear under the folder's new name either.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/moved/Data.Dat"));
  ExpectNoReadBackLeft();
}

// Ctrl-C while the area is being read back: the read-back goes, however the
// program ends, and the operator's files stay as they were.
TEST_F(CliVerify, AReadBackEndedAnyWayLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool together;  // the second while the first is being handled: the program leaves at once
  } cases[] = {
      {"Ctrl-C", {SIGINT}, false},
      {"Ctrl-C twice", {SIGINT, SIGTERM}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig cfg = Box(0x30);
    cfg.pacing = true;  // the read-back of 20000 bytes takes about 2 s
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    const std::string link = LinkSwitch(box);
    CChildProcess cli;
    // -q keeps standard error quiet; this test looks only at files and the exit status.
    ASSERT_TRUE(cli.Start(kCli, {"-q", "-p", box.SlavePath(), "--verify", "--power-cmd", PowerCommand(), "program.bin"},
                          ChildOptions()));
    // The destination of the read-back is claimed once its size record has come.
    bool claimed = false;
    // Polls every 5 ms, for up to 20 s, for .area.lock in any directory under tmp/; sending the
    // signals only after it is seen makes them land during the read-back and not during the
    // Download.
    for (auto end = Clock::now() + std::chrono::seconds(20); !claimed && Clock::now() < end;) {
      for (const auto& d : std::filesystem::directory_iterator(dir_ + "/tmp"))
        claimed |= std::filesystem::exists(d.path() / ".area.lock");
      if (!claimed) usleep(5000);
    }
    ASSERT_TRUE(claimed) << cli.Stderr();
    cli.Signals(c.signals, c.together);
    EXPECT_EQ(cli.Wait(10000), 1);
    ExpectNoReadBackLeft();
    // The image file the Download read is byte for byte the same after the interrupt.
    EXPECT_EQ(ReadFile(dir_ + "/program.bin"), image_);
    std::filesystem::remove(dir_ + "/" + link);
  }
}

// Box 1 runs in another mode and box 2 keeps its last byte (offset 19999 of 20000) wrong, so one
// port fails and the whole run exits 1.
TEST_F(CliVerify, SeveralPortsEachVerifyTheirOwnBox) {
  std::vector<std::unique_ptr<CBox>> boxes;
  for (int i = 0; i < 3; ++i) {
    BoxConfig cfg = Box(i == 1 ? 0x40 : 0x30, "power" + std::to_string(i));
    if (i == 2) cfg.faults.push_back(*box::ParseFault("misstore:offset=19999", nullptr));
    boxes.push_back(std::make_unique<CBox>(cfg));
    ASSERT_TRUE(boxes.back()->Start());
    LinkSwitch(*boxes.back());
  }
  CChildProcess cli;
  std::vector<std::string> args = {"--verify", "--power-cmd", PowerCommand(), "--json", "program.bin"};
  // Each port is inserted at the front; the order does not matter, as events are looked up by
  // port.
  for (auto& b : boxes) args.insert(args.begin(), {"-p", b->SlavePath()});
  EXPECT_EQ(Run(cli, args, 60000), 1);
  const auto events = EventsByPort(cli.Stdout());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events.count(boxes[i]->SlavePath())) << cli.Stdout();
    const auto& ev = events.at(boxes[i]->SlavePath());
    const json* verify = EventOf(ev, "verify");
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ((*verify)["result"], i == 2 ? "differs" : "verified");
    EXPECT_EQ(EndOf(ev)["exit"], i == 2 ? 1 : 0);
    EXPECT_EQ(boxes[i]->Announcements(), 2);
  }
  ExpectNoReadBackLeft();
}


// Whether process `pid` has ended (a zombie nobody has reaped yet counts).
bool Ended(pid_t pid) {
  // Once the process has been reaped its /proc entry is gone, and the failed read below counts as
  // ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is used; the
  // state letter follows it and a space. For "1234 (sleep) Z ..." the ')' is at index 11 and
  // text[13] is 'Z'.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A second Ctrl-C ends the program at once; the power command's process
// group, which the terminal's Ctrl-C never reaches, ends with it, for one
// port and for several.
TEST_F(CliVerify, ASecondInterruptEndsThePowerCommandsToo) {
  for (int ports : {1, 2}) {
    SCOPED_TRACE(ports);
    std::vector<std::unique_ptr<CBox>> boxes;
    std::vector<std::string> args = {"-u", "-k", "data", "--power-cmd",
                                     "echo $$ > '" + dir_ + "'/pid-${KELVANE_PORT##*/}; exec sleep 300"};
    std::vector<std::string> pidFiles;
    for (int i = 0; i < ports; ++i) {
      // Switched off, and nobody presses its switch: the front end waits.
      boxes.push_back(std::make_unique<CBox>(Box(0x30, "off" + std::to_string(i))));
      ASSERT_TRUE(boxes.back()->Start());
      const std::string path = boxes.back()->SlavePath();
      args.insert(args.begin(), {"-p", path});
      // Derives the file name the same way the shell does, from the part after the last '/' of the
      // slave path.
      pidFiles.push_back(dir_ + "/pid-" + path.substr(path.rfind('/') + 1));
    }
    CChildProcess cli;
    CChildProcess::Options o = ChildOptions();
    // It ends at once, its port threads unjoined on purpose: under a thread
    // sanitizer, that is no leak to report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    // Keeps any TSAN_OPTIONS the test itself was given and adds report_thread_leaks=0 after them.
    o.env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + " report_thread_leaks=0");
    ASSERT_TRUE(cli.Start(kCli, args, o));
    std::vector<pid_t> sleepers;
    for (const auto& file : pidFiles) {
      const auto end = Clock::now() + std::chrono::seconds(10);
      std::string text;
      while (Clock::now() < end) {
        const auto bytes = ReadFile(file);
        text.assign(bytes.begin(), bytes.end());
        // A trailing newline means echo has finished writing, so the pid read next is whole.
        if (!text.empty() && text.back() == '\n') break;
        usleep(5000);
      }
      ASSERT_FALSE(text.empty()) << cli.Stderr();
      sleepers.push_back(static_cast<pid_t>(std::stol(text)));
    }
    // Both signals are sent together, so the second arrives while the first is still being
    // handled.
    cli.Signals({SIGINT, SIGTERM}, true);
    EXPECT_EQ(cli.Wait(8000), 1) << cli.Stderr();
    // Each sleeper gets 3 s to go; any still alive is killed so that a failed check leaves no
    // sleep 300 running after the test.
    for (pid_t pid : sleepers) {
      const auto end = Clock::now() + std::chrono::seconds(3);
      while (!Ended(pid) && Clock::now() < end) usleep(5000);
      EXPECT_TRUE(Ended(pid)) << "the power command " << pid << " lives on";
      if (!Ended(pid)) kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace kelvane
