// kelvane-cli with several --port options against several simulated boxes,
// and the --json events of every kind of end, one port or several.
// g++ 12 with the sanitizers warns that std::regex's compiler moves a
// std::function whose invoker may be uninitialized: a false alarm inside its
// own headers (GCC bug 105562). It arises in the headers' code, so only a
// pragma ahead of every include reaches it: for this file alone.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "JsonEvents.h"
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
using test::ReadFile;
using test::WriteFile;
using test::EventsByPort;
using test::EndOf;
using test::Kinds;
using test::Sha256Sum;
using Clock = std::chrono::steady_clock;

const char* const kCli = KELVANE_CLI_PATH;

class CliSeveral : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-several-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = test::Area(20000, 1);
    image_[image_.size() - 11] = 0x45;  // a program image in every LinkMode
    WriteFile(dir_ + "/program.bin", image_);
    mkdir((dir_ + "/sub").c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A box that announces itself until the program answers.
  static BoxConfig Box(uint8_t mode) {
    BoxConfig c;
    c.signature[2] = mode;
    c.repeatMs = 100;
    c.flashWriteMs = 50;
    return c;
  }

  int Run(CChildProcess& child, std::vector<std::string> args, int timeoutMs = 30000,
          CChildProcess::Options o = {}) {
    o.cwd = dir_;
    EXPECT_TRUE(child.Start(kCli, args, o));
    return child.Wait(timeoutMs);
  }

  std::string dir_;
  std::vector<uint8_t> image_;
};

std::string All(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += "  [" + l + "]\n";
  return s;
}

TEST_F(CliSeveral, EveryPortCompletesItsOwnTransfer) {
  std::vector<std::unique_ptr<CBox>> boxes;
  std::vector<std::string> args = {"--json"};
  for (uint8_t mode : {0x30, 0x40, 0x20}) {
    boxes.push_back(std::make_unique<CBox>(Box(mode)));
    ASSERT_TRUE(boxes.back()->Start());
    args.insert(args.end(), {"-p", boxes.back()->SlavePath()});
  }
  args.push_back("program.bin");
  CChildProcess cli;
  EXPECT_EQ(Run(cli, args), 0);
  const auto lines = cli.StderrLines();
  for (size_t i = 0; i < boxes.size(); ++i) {
    const std::string port = boxes[i]->SlavePath();
    SCOPED_TRACE(port);
    EXPECT_EQ(boxes[i]->WaitOutcome(5000), BoxResult::kDone);
    EXPECT_EQ(boxes[i]->Flash(), image_);
    // Its messages, prefixed with the port; its row of the table.
    EXPECT_NE(std::find(lines.begin(), lines.end(), port + ": Upgrade Complete"), lines.end()) << All(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), port + ": Waiting for the box on " + port + ": switch the box on now."),
              lines.end())
        << All(lines);
    bool row = false;
    for (const auto& l : lines) row |= std::regex_match(l, std::regex(port + R"( +completed +20000 +\d+\.\d\d +\d+)"));
    EXPECT_TRUE(row) << All(lines);
  }
  // Nothing but JSON on standard output, and each port's events in order.
  const auto events = EventsByPort(cli.Stdout());
  ASSERT_EQ(events.size(), boxes.size()) << cli.Stdout();
  const char* modes[] = {"0x30", "0x40", "0x20"};
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto& ev = events.at(boxes[i]->SlavePath());
    const json end = EndOf(ev);
    EXPECT_EQ(end["result"], "completed");
    EXPECT_EQ(end["exit"], 0);
    EXPECT_EQ(end["bytes"], image_.size());
    EXPECT_FALSE(end.contains("file")) << "a download stores no file";
    const auto kinds = Kinds(ev);
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds.front(), "waiting");
    EXPECT_EQ(kinds[1], "start");
    EXPECT_EQ(ev[1]["direction"], "download");
    EXPECT_EQ(ev[1]["kind"], "program");
    EXPECT_EQ(ev[1]["linkmode"], modes[i]);
    EXPECT_EQ(ev[1]["bytes_total"], image_.size());
    EXPECT_EQ(ev[ev.size() - 2]["event"], "message");
    EXPECT_EQ(ev[ev.size() - 2]["text"], "Upgrade Complete");
    EXPECT_EQ(ev[ev.size() - 2]["level"], "warning");
  }
}

// A port's failure, refusal, lost line, missing box or missing device ends
// that port alone; the exit status is the highest of the ports'.
TEST_F(CliSeveral, OnePortsEndDoesNotStopTheOthers) {
  enum What { kOk, kRefuses, kUnplugged, kSilent, kMissing };
  struct Case {
    const char* name;
    std::vector<What> ports;
    std::vector<std::string> extra;
    int status;
  } cases[] = {
      {"one refuses", {kOk, kRefuses}, {}, 1},
      // A refusal writes nothing: the port that did not open is the worse.
      {"a port does not open", {kRefuses, kMissing, kOk}, {}, 3},
      {"one never answers, with --wait", {kOk, kRefuses, kSilent, kMissing, kOk}, {"-w", "3"}, 4},
      // A box left half-written needs the operator first, whatever else went wrong.
      {"one lost its line during the transfer", {kUnplugged, kMissing}, {}, 1},
      {"one lost its line, one never answers", {kOk, kRefuses, kUnplugged, kSilent, kMissing, kOk}, {"-w", "3"}, 1},
  };
  const std::map<What, std::pair<const char*, int>> expected = {
      {kOk, {"completed", 0}}, {kRefuses, {"failed", 1}}, {kUnplugged, {"failed", 1}},
      {kSilent, {"no-box", 4}}, {kMissing, {"open-failed", 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<CBox>> boxes;
    std::vector<std::string> args = {"--json"}, names;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (What w : c.ports) {
      BoxConfig cfg = Box(0x30);
      BoxFault f;
      if (w == kRefuses) {
        f.kind = BoxFaultKind::kRefuse;
        cfg.faults.push_back(f);
      } else if (w == kUnplugged) {
        f.kind = BoxFaultKind::kHangUp;
        f.block = 3;
        cfg.faults.push_back(f);
      } else if (w == kSilent) {
        cfg.announceAtStart = false;
        cfg.repeatMs = 0;
      }
      if (w == kMissing) {
        boxes.push_back(nullptr);
        names.push_back("/dev/ttyKELVANE9");
      } else {
        boxes.push_back(std::make_unique<CBox>(cfg));
        ASSERT_TRUE(boxes.back()->Start());
        names.push_back(boxes.back()->SlavePath());
      }
      args.insert(args.end(), {"-p", names.back()});
    }
    args.push_back("program.bin");
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), c.status);
    const auto events = EventsByPort(cli.Stdout());
    const auto lines = cli.StderrLines();
    for (size_t i = 0; i < c.ports.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const json end = EndOf(events.count(names[i]) ? events.at(names[i]) : std::vector<json>{});
      EXPECT_EQ(end["result"], expected.at(c.ports[i]).first);
      EXPECT_EQ(end["exit"], expected.at(c.ports[i]).second);
      if (c.ports[i] == kOk) {
        EXPECT_EQ(boxes[i]->WaitOutcome(5000), BoxResult::kDone);
        EXPECT_EQ(boxes[i]->Flash(), image_);
      }
      if (c.ports[i] == kMissing) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), names[i] + ": OPEN ERROR"), lines.end()) << All(lines);
        for (const auto& l : lines) EXPECT_NE(l.rfind(names[i] + ": " + names[i], 0), 0u) << "named twice: " << l;
      }
      if (c.ports[i] == kRefuses) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), names[i] + ": error: Version mismatch "), lines.end())
            << All(lines);
      }
    }
  }
}

TEST_F(CliSeveral, CtrlCCancelsEveryRunningTransfer) {
  // About 5 s at the real line rate for LinkMode 0x20, whose packets wait for
  // the box; the other two may have handed all their blocks to the line by
  // then, which the box has not answered yet. All three are running at the
  // Ctrl-C.
  auto big = test::Area(60 * 1024, 2);
  big[big.size() - 11] = 0x45;
  WriteFile(dir_ + "/big.bin", big);
  std::vector<std::unique_ptr<CBox>> boxes;
  std::vector<std::string> args = {"--json"};
  for (uint8_t mode : {0x30, 0x40, 0x20}) {
    BoxConfig cfg = Box(mode);
    cfg.pacing = true;
    cfg.flashWriteMs = 30000;
    boxes.push_back(std::make_unique<CBox>(cfg));
    ASSERT_TRUE(boxes.back()->Start());
    args.insert(args.end(), {"-p", boxes.back()->SlavePath()});
  }
  args.push_back("big.bin");
  CChildProcess cli;
  CChildProcess::Options o;
  o.cwd = dir_;
  ASSERT_TRUE(cli.Start(kCli, args, o));
  for (auto& box : boxes) ASSERT_TRUE(box->WaitReceived(6 * 1024, 15000));
  const auto t0 = Clock::now();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(8000), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  const auto events = EventsByPort(cli.Stdout());
  const auto lines = cli.StderrLines();
  for (auto& box : boxes) {
    SCOPED_TRACE(box->SlavePath());
    const json end = EndOf(events.count(box->SlavePath()) ? events.at(box->SlavePath()) : std::vector<json>{});
    EXPECT_EQ(end["result"], "interrupted");
    EXPECT_EQ(end["exit"], 1);
    EXPECT_GT(end["bytes"].get<uint64_t>(), 0u);
    bool said = false;
    for (const auto& l : lines)
      said |= std::regex_match(l, std::regex(box->SlavePath() +
                                             ": kelvane-cli: interrupted( while the box writes.*| after the last block.*)?"));
    EXPECT_TRUE(said) << All(lines);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), box->SlavePath() + ": Upgrade Complete"), lines.end()) << All(lines);
    box->Stop();
    ASSERT_FALSE(box->Transfers().empty());
    EXPECT_NE(box->Transfers().at(0).result, BoxResult::kDone);
  }
}

// "/dev/pts/7" -> "7": the name a port's Upload file carries.
std::string PtsTag(const std::string& slave) { return slave.substr(slave.rfind('/') + 1); }

TEST_F(CliSeveral, UploadWritesOneFilePerPort) {
  WriteFile(dir_ + "/Data.Dat", {'o', 'l', 'd'});
  struct Case {
    std::vector<std::string> args;
    std::string prefix, extension;
  } cases[] = {
      {{}, "Data-", ".Dat"},
      {{"-o", "sub/area.bin"}, "sub/area-", ".bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::unique_ptr<CBox>> boxes;
    std::vector<std::vector<uint8_t>> areas;
    std::vector<std::string> args = {"--json", "-q", "-u", "-k", "data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (unsigned i = 0; i < 2; ++i) {
      areas.push_back(test::Area(0x20000, 10 + i));  // a data area's size
      BoxConfig cfg = Box(i ? 0x40 : 0x30);
      cfg.areas[0x2F] = areas.back();
      boxes.push_back(std::make_unique<CBox>(cfg));
      ASSERT_TRUE(boxes.back()->Start());
      args.insert(args.end(), {"-p", boxes.back()->SlavePath()});
    }
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 0);
    EXPECT_EQ(cli.Stderr(), "") << "-q with --json: nothing on standard error";
    const auto events = EventsByPort(cli.Stdout());
    for (size_t i = 0; i < boxes.size(); ++i) {
      const std::string file = c.prefix + PtsTag(boxes[i]->SlavePath()) + c.extension;
      SCOPED_TRACE(file);
      EXPECT_EQ(ReadFile(dir_ + "/" + file), areas[i]);
      const json end = EndOf(events.at(boxes[i]->SlavePath()));
      EXPECT_EQ(end["result"], "completed");
      EXPECT_EQ(end["bytes"], areas[i].size());
      EXPECT_EQ(end["file"], file);
      EXPECT_EQ(end["sha256"], Sha256Sum(dir_ + "/" + file));
    }
  }
  EXPECT_EQ(ReadFile(dir_ + "/Data.Dat"), (std::vector<uint8_t>{'o', 'l', 'd'})) << "the earlier file stays";
}

TEST_F(CliSeveral, StatusLinePerPortOnATerminal) {
  std::vector<std::unique_ptr<CBox>> boxes;
  std::vector<std::string> args = {"-u", "-k", "program"};
  const auto area = test::Area(24 * 1024, 4);
  for (uint8_t mode : {0x30, 0x40}) {
    BoxConfig cfg = Box(mode);
    cfg.pacing = true;  // about 2 s at 115200 bit/s: the lines get redrawn
    cfg.areas[0x4F] = area;  // a program area of any size
    boxes.push_back(std::make_unique<CBox>(cfg));
    ASSERT_TRUE(boxes.back()->Start());
    args.insert(args.end(), {"-p", boxes.back()->SlavePath()});
  }
  CChildProcess::Options o;
  o.stderrTerminal = true;
  CChildProcess cli;
  EXPECT_EQ(Run(cli, args, 30000, o), 0);
  const std::string err = cli.Stderr();
  // The two status lines are taken back and redrawn below each new line.
  EXPECT_NE(err.find("\r\033[2A\033[J"), std::string::npos) << err;
  // The banner names each port's own file.
  EXPECT_NE(err.find("Upload of Program Only into 'Program-" + PtsTag(boxes[0]->SlavePath()) + ".Dat' and 'Program-" +
                     PtsTag(boxes[1]->SlavePath()) + ".Dat' at "),
            std::string::npos)
      << err;
  for (auto& box : boxes) {
    const std::string port = box->SlavePath();
    EXPECT_NE(err.find(port + "  waiting for the box\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(port + R"(  Program Only, 0x[34]0\n)"))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(port + R"(  0x[34]0  (\[[#-]+\] +)?\d+%  .* KiB/s  \d+:\d\d left\n)")))
        << err;
    EXPECT_NE(err.find(port + "  completed: 24576 bytes in"), std::string::npos) << err;
    EXPECT_NE(err.find(port + ": Data Upload Complete\n"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(dir_ + "/Program-" + PtsTag(port) + ".Dat"), area);
  }
}

// One port: the same events, one for every kind of end.
TEST_F(CliSeveral, JsonOfEveryEndOnOnePort) {
  // A boot area as a box holds it: 64 KiB, its area byte where a boot image has it.
  auto area = test::Area(0x10000, 3);
  area[0xFFF5] = 0x15;
  struct Case {
    const char* name;
    BoxConfig box;
    bool useBox;
    std::vector<std::string> args;
    bool interrupt;
    const char* result;
    int status;
    std::vector<std::string> kinds;  // the events in order, progress left out
    const char* reason;              // nullptr: null
    const char* side;
  };
  BoxConfig refusing = Box(0x30);
  BoxFault refuse;
  refuse.kind = BoxFaultKind::kRefuse;
  refusing.faults.push_back(refuse);
  refusing.refuseText = "V1\xff";  // a box's text need not be UTF-8
  BoxConfig silent = Box(0x30);
  silent.announceAtStart = false;
  silent.repeatMs = 0;
  BoxConfig uploading = Box(0x40);
  uploading.areas[0x1F] = area;
  const Case cases[] = {
      {"download completed", Box(0x30), true, {"program.bin"}, false, "completed", 0,
       {"waiting", "start", "message", "end"}, nullptr, nullptr},
      {"upload completed", uploading, true, {"-u", "-k", "boot", "-o", "boot.img"}, false, "completed", 0,
       {"waiting", "start", "message", "end"}, nullptr, nullptr},
      {"refused", refusing, true, {"program.bin"}, false, "failed", 1, {"waiting", "message", "end"}, "refused",
       "box"},
      {"interrupted", silent, true, {"program.bin"}, true, "interrupted", 1, {"waiting", "end"}, "interrupted",
       "operator"},
      // The front end's own line about the missing box is a message too.
      {"no box", silent, true, {"-w", "0.5", "program.bin"}, false, "no-box", 4, {"waiting", "message", "end"},
       "no-box", "operator"},
      // OPEN ERROR, then the line that names the device and the reason.
      {"port does not open", Box(0x30), false, {"program.bin"}, false, "open-failed", 3,
       {"message", "message", "end"}, "port-not-opened", "lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBox box(c.box);
    ASSERT_TRUE(box.Start());
    const std::string port = c.useBox ? box.SlavePath() : "/dev/ttyKELVANE9";
    std::vector<std::string> args = {"--json", "-p", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CChildProcess cli;
    CChildProcess::Options o;
    o.cwd = dir_;
    ASSERT_TRUE(cli.Start(kCli, args, o));
    if (c.interrupt) {
      ASSERT_TRUE(cli.WaitForStderr("switch the box on now.\n", 5000)) << cli.Stderr();
      cli.Signal(SIGINT);
    }
    EXPECT_EQ(cli.Wait(20000), c.status);
    json run;
    const auto events = EventsByPort(cli.Stdout(), &run);
    ASSERT_EQ(events.size(), 1u) << cli.Stdout();
    EXPECT_EQ(run["ports"], json::array({port}));
    if (c.args[0] == "program.bin" || c.args.back() == "program.bin") {
      EXPECT_EQ(run["direction"], "download");
      EXPECT_EQ(run["kind"], "program");
      EXPECT_EQ(run["file_bytes"], image_.size());
      EXPECT_EQ(run["file_sha256"], Sha256Sum(dir_ + "/program.bin"));
    } else {
      EXPECT_EQ(run["direction"], "upload");
      EXPECT_EQ(run["kind"], "boot");
      EXPECT_FALSE(run.contains("file_sha256"));
    }
    ASSERT_EQ(events.count(port), 1u) << cli.Stdout();
    const auto& ev = events.at(port);
    const json end = EndOf(ev);
    EXPECT_EQ(end["result"], c.result);
    EXPECT_EQ(end["exit"], c.status);
    EXPECT_EQ(end["reason"], c.reason ? json(c.reason) : json(nullptr));
    EXPECT_EQ(end["side"], c.side ? json(c.side) : json(nullptr));
    std::vector<std::string> kinds;
    for (const auto& k : Kinds(ev))
      if (k != "progress") kinds.push_back(k);
    EXPECT_EQ(kinds, c.kinds) << cli.Stdout();
    if (std::string(c.name) == "upload completed") {
      EXPECT_EQ(end["file"], "boot.img");
      EXPECT_EQ(end["sha256"], Sha256Sum(dir_ + "/boot.img"));
      EXPECT_EQ(ev[1]["direction"], "upload");
      EXPECT_EQ(ev[1]["kind"], "boot");
      EXPECT_EQ(ev[1]["linkmode"], "0x40");
      // The size the box announced, and the announcement as the box sent it.
      EXPECT_EQ(ev[1]["bytes_total"], area.size());
      EXPECT_EQ(ev[1]["announcement"], "03 04 40");
      EXPECT_EQ(ev[ev.size() - 2]["text"], "Data Upload Complete");
      EXPECT_EQ(ev[ev.size() - 2]["id"], "data-upload-complete");
      EXPECT_EQ(end["warnings"], json::array());
    }
    if (std::string(c.name) == "refused") {
      EXPECT_EQ(ev[1]["level"], "error");
      EXPECT_EQ(ev[1]["text"], "Version mismatch \nV1\xEF\xBF\xBD");
    }
    if (std::string(c.name) == "port does not open") {
      EXPECT_EQ(ev[0]["text"], "OPEN ERROR");
      EXPECT_EQ(ev[0]["id"], "open-error");
      EXPECT_EQ(ev[1]["id"], "open-failure");
      EXPECT_EQ(ev[1]["level"], "error");
      EXPECT_NE(ev[1]["text"].get<std::string>().find("/dev/ttyKELVANE9"), std::string::npos) << ev[1].dump();
    }
    // The person's lines stay on standard error, as without --json.
    EXPECT_NE(cli.Stderr(), "");
  }
}

// A shop backs up box after box into the same name: each earlier, different
// backup stays as a numbered one, said on stderr and in "end"; the same
// data again keep nothing. With --verify the same holds.
TEST_F(CliSeveral, ALaterUploadKeepsTheEarlierBackup) {
  struct Step {
    uint32_t seed;              // the box's area
    std::vector<std::string> extra;
    const char* kept;           // "" none
  } steps[] = {
      {1, {}, ""},
      {2, {}, "Program.Dat.~1~"},
      {2, {}, ""},
      {3, {"--verify"}, "Program.Dat.~2~"},
  };
  std::vector<std::vector<uint8_t>> stored;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seed);
    BoxConfig cfg = Box(0x30);
    cfg.areas[0x4F] = test::Area(5000, step.seed);
    cfg.transfers = 0;  // announces itself again after a read, as --verify needs
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    std::vector<std::string> args = {"--json", "-u", "-k", "program", "-p", box.SlavePath()};
    args.insert(args.end(), step.extra.begin(), step.extra.end());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, args), 0) << cli.Stderr();
    const json end = EndOf(EventsByPort(cli.Stdout()).at(box.SlavePath()));
    EXPECT_EQ(end["file"], "Program.Dat");
    EXPECT_EQ(ReadFile(dir_ + "/Program.Dat"), cfg.areas[0x4F]);
    const std::string line = "kelvane-cli: the earlier 'Program.Dat' held other data; it is kept as '" +
                             std::string(step.kept) + "'";
    const auto lines = cli.StderrLines();
    if (*step.kept) {
      EXPECT_EQ(end["kept"], step.kept);
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << All(lines);
      EXPECT_EQ(ReadFile(dir_ + "/" + step.kept), stored.back());
    } else {
      EXPECT_FALSE(end.contains("kept")) << end.dump();
      for (const auto& l : lines) EXPECT_EQ(l.find("it is kept as"), std::string::npos) << l;
    }
    if (stored.empty() || stored.back() != cfg.areas[0x4F]) stored.push_back(cfg.areas[0x4F]);
  }
  EXPECT_FALSE(test::Exists(dir_ + "/Program.Dat.~3~"));
}

// --info says what a transfer would send: the very bytes the box then gets.
using CliInfoProcess = CliSeveral;

TEST_F(CliInfoProcess, InfoTellsTheRequestTheBoxGets) {
  for (uint8_t mode : {0x20, 0x30, 0x40}) {
    SCOPED_TRACE(mode);
    CChildProcess info;
    EXPECT_EQ(Run(info, {"--info", "--json", "-s", "38400", "--keep-channels", "program.bin"}), 0);
    const json j = json::parse(info.Stdout());
    const json* lm = nullptr;
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", mode);
    for (const auto& m : j["linkmodes"])
      if (m["linkmode"] == name) lm = &m;
    ASSERT_NE(lm, nullptr) << info.Stdout();
    ASSERT_EQ((*lm)["accepted"], true);

    CBox box(Box(mode));
    ASSERT_TRUE(box.Start());
    CChildProcess cli;
    EXPECT_EQ(Run(cli, {"-q", "-s", "38400", "--keep-channels", "-p", box.SlavePath(), "program.bin"}), 0);
    ASSERT_EQ(box.WaitOutcome(5000), BoxResult::kDone);
    const auto t = box.Transfers().at(0);
    std::string request, descriptor;
    char b[4];
    for (uint8_t v : t.request) {
      std::snprintf(b, sizeof b, "%s%02X", request.empty() ? "" : " ", v);
      request += b;
    }
    for (uint8_t v : t.descriptor) {
      std::snprintf(b, sizeof b, "%s%02X", descriptor.empty() ? "" : " ", v);
      descriptor += b;
    }
    EXPECT_EQ((*lm)["request"], request);
    EXPECT_EQ((*lm)["descriptor"], descriptor);
    EXPECT_EQ((*lm)["blocks"], t.blocks);
  }
}

}  // namespace
}  // namespace kelvane
