// kelvane-cli --station as a process against simulated boxes with a power
// switch: box after box on each port, the journal, the settle rule that keeps
// a box that restarts from being served twice, failures among good boxes,
// Ctrl-C and a journal that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "JsonEvents.h"
#include "PowerSwitch.h"
#include "box/Box.h"
#include "upload/UploadTestSupport.h"

namespace kelvane {
namespace {

using box::BoxConfig;
using box::BoxResult;
using box::CBox;
using nlohmann::json;
using test::CChildProcess;
using test::EventsByPort;
using test::ReadFile;
using test::Sha256Sum;
using test::SplitLines;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

const char* const kCli = KELVANE_CLI_PATH;

// Presses a box's power switch each time the station says it waits for a
// box on that port, as an operator switching on the next box would.
class CPresser {
 public:
  CPresser(CChildProcess& cli, std::vector<CBox*> boxes) : cli_(cli), boxes_(std::move(boxes)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CPresser() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    std::vector<size_t> pressed(boxes_.size(), 0);
    while (!stop_) {
      const auto lines = SplitLines(cli_.Stdout());
      for (size_t i = 0; i < boxes_.size(); ++i) {
        const std::string port = "\"port\":\"" + boxes_[i]->SlavePath() + "\"";
        size_t waiting = 0;
        for (const auto& l : lines)
          waiting += l.find(port) != std::string::npos && l.find("\"event\":\"waiting\"") != std::string::npos;
        for (; pressed[i] < waiting; ++pressed[i]) boxes_[i]->PowerOn();
      }
      usleep(20000);
    }
  }
  CChildProcess& cli_;
  std::vector<CBox*> boxes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CliStation : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-station-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = test::Area(20000, 5);
    image_[image_.size() - 11] = 0x45;  // a program image in every LinkMode
    WriteFile(dir_ + "/program.bin", image_);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  BoxConfig Box(const std::string& fifo) const { return test::SwitchedBox(dir_, fifo); }
  std::string PowerCommand() const { return test::PressSwitchCommand(dir_); }
  void LinkSwitch(const CBox& box) const { test::LinkSwitch(dir_, box); }
  CChildProcess::Options ChildOptions() const {
    CChildProcess::Options o;
    o.cwd = dir_;
    return o;
  }
  // The journal's lines, each parsed.
  std::vector<json> Journal(const std::string& name = "journal.jsonl") const {
    std::vector<json> lines;
    const auto bytes = ReadFile(dir_ + "/" + name);
    for (const auto& l : SplitLines(std::string(bytes.begin(), bytes.end()))) {
      if (l.empty()) continue;
      try {
        lines.push_back(json::parse(l));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: [" << l << "]";
      }
    }
    return lines;
  }

  std::string dir_;
  std::vector<uint8_t> image_;
};

// The transfers a box has served once the program has ended: the box
// records a transfer a moment after its last reply, which the program may
// have seen and ended on first. One more than `n` would still show.
size_t Served(CBox& box, size_t n) {
  if (n > 0) box.WaitOutcome(5000, static_cast<int>(n) - 1);
  usleep(100000);
  return box.Transfers().size();
}

std::string All(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += "  [" + l + "]\n";
  return s;
}

bool Said(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The summary event of each port.
std::map<std::string, json> Summaries(const std::map<std::string, std::vector<json>>& events) {
  std::map<std::string, json> out;
  for (const auto& [port, ev] : events)
    for (const auto& e : ev)
      if (e["event"] == "summary") {
        EXPECT_FALSE(out.count(port)) << "one summary per port";
        EXPECT_EQ(&e, &ev.back()) << "the summary comes last";
        out[port] = e;
      }
  return out;
}

// Two ports serve three boxes each: a Download with the boxes switched on by
// hand, and an Upload with the power command and --next-cmd; each box has
// its journal line, an Upload its own file.
TEST_F(CliStation, TwoPortsServeThreeBoxesEach) {
  const auto area = test::Area(0x20000, 7);
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    std::vector<std::unique_ptr<CBox>> boxes;
    for (int i = 0; i < 2; ++i) {
      BoxConfig cfg = Box("power" + std::to_string(i) + (upload ? "u" : "d"));
      cfg.areas[0x2F] = area;
      boxes.push_back(std::make_unique<CBox>(cfg));
      ASSERT_TRUE(boxes.back()->Start());
      if (upload) LinkSwitch(*boxes.back());
    }
    const std::string labels[2] = {"left", "right-2"};
    // A file of that name is there already: its number is skipped, and said.
    if (upload) WriteFile(dir_ + "/Data-left-0002.Dat", {'o', 'l', 'd'});
    std::vector<std::string> args = {"--station", "--count", "3", "--settle", "0.3", "--journal",
                                     "journal.jsonl", "--json"};
    for (int i = 0; i < 2; ++i) args.insert(args.end(), {"-p", labels[i] + "=" + boxes[i]->SlavePath()});
    if (upload) args.insert(args.end(), {"-u", "-k", "data", "--power-cmd", PowerCommand(), "--next-cmd", "true"});
    else args.push_back("program.bin");
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(kCli, args, ChildOptions()));
    int status = 0;
    {
      std::unique_ptr<CPresser> presser;
      if (!upload) presser = std::make_unique<CPresser>(cli, std::vector<CBox*>{boxes[0].get(), boxes[1].get()});
      status = cli.Wait(60000);
    }
    const auto lines = cli.StderrLines();
    EXPECT_EQ(status, 0) << All(lines);
    for (auto& b : boxes) {
      EXPECT_EQ(Served(*b, 3), 3u);
    }

    json run;
    const auto events = EventsByPort(cli.Stdout(), &run);
    EXPECT_EQ(run["station"], true);
    EXPECT_EQ(run["labels"], (json{"left", "right-2"}));
    const auto summaries = Summaries(events);
    ASSERT_EQ(summaries.size(), 2u) << cli.Stdout();
    for (const auto& b : boxes) {
      const json& s = summaries.at(b->SlavePath());
      EXPECT_EQ(s["boxes"], 3);
      EXPECT_EQ(s["completed"], 3);
      EXPECT_EQ(s["failed"], 0);
      EXPECT_EQ(s["exit"], 0);
      EXPECT_GT(s["boxes_per_hour"].get<double>(), 0);
      // Every event of a box carries its number; the ends come as 1, 2, 3.
      std::vector<int> ends;
      for (const auto& e : events.at(b->SlavePath())) {
        if (e["event"] == "summary") continue;
        EXPECT_TRUE(e.contains("box")) << e.dump();
        if (e["event"] == "end") ends.push_back(e["box"]);
      }
      EXPECT_EQ(ends, (std::vector<int>{1, 2, 3}));
    }

    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 6u);
    std::map<std::string, std::vector<int>> numbers;
    for (const auto& j : journal) {
      EXPECT_EQ(j["run_id"], run["run_id"]);
      EXPECT_TRUE(test::IsEventTime(j["time"])) << j.dump();
      EXPECT_EQ(j["event"], "end");
      EXPECT_EQ(j["result"], "completed");
      EXPECT_TRUE(j["reason"].is_null());
      EXPECT_EQ(j["linkmode"], "0x30");
      // The box's announcement, repeated when the program was slow to answer.
      EXPECT_EQ(j["announcement"].get<std::string>().rfind("03 04 30", 0), 0u) << j.dump();
      EXPECT_EQ(j["direction"], upload ? "upload" : "download");
      EXPECT_EQ(j["kind"], upload ? "data" : "program");
      EXPECT_TRUE(j["verify"].is_null());
      numbers[j["label"]].push_back(j["box"]);
      if (upload) {
        EXPECT_EQ(j["sha256"], Sha256Sum(dir_ + "/" + j["file"].get<std::string>())) << j.dump();
        EXPECT_EQ(j["file_bytes"], 0x20000);
      } else {
        EXPECT_EQ(j["file"], "program.bin");
        EXPECT_EQ(j["file_sha256"], Sha256Sum(dir_ + "/program.bin"));
        EXPECT_EQ(j["bytes"], 20000);
      }
    }
    EXPECT_EQ(numbers["left"], (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(numbers["right-2"], (std::vector<int>{1, 2, 3}));
    if (upload) {
      std::set<std::string> files;
      for (const auto& j : journal) files.insert(j["file"]);
      EXPECT_EQ(files, (std::set<std::string>{"Data-left-0001.Dat", "Data-left-0003.Dat", "Data-left-0004.Dat",
                                              "Data-right-2-0001.Dat", "Data-right-2-0002.Dat",
                                              "Data-right-2-0003.Dat"}));
      for (const auto& f : files) EXPECT_EQ(ReadFile(dir_ + "/" + f), area) << f;
      EXPECT_EQ(ReadFile(dir_ + "/Data-left-0002.Dat"), (std::vector<uint8_t>{'o', 'l', 'd'}));
      EXPECT_TRUE(Said(lines, "'Data-left-0002.Dat' is there already: box 2 goes into 'Data-left-0003.Dat'"))
          << All(lines);
    }
    // The table at the end: both ports and the total.
    EXPECT_TRUE(Said(lines, "boxes/hour")) << All(lines);
    std::filesystem::remove(dir_ + "/journal.jsonl");
  }
}

// A box that restarts after its flash write keeps announcing itself for a
// while: the port does not answer it until the line has been quiet for the
// settle time, and says why it waits; the box switched on after that is
// served.
TEST_F(CliStation, ABoxThatRestartsWithinTheSettleTimeIsNotServedAgain) {
  BoxConfig cfg = Box("power");
  cfg.bootAfterMs = 2500;  // announces for 2.5 s, then runs its firmware, quietly
  CBox box(cfg);
  ASSERT_TRUE(box.Start());
  box.PowerOn();
  CChildProcess cli;
  ASSERT_TRUE(cli.Start(kCli,
                        {"-p", box.SlavePath(), "--station", "--count", "2", "--settle", "1", "--journal",
                         "journal.jsonl", "--json", "program.bin"},
                        ChildOptions()));
  ASSERT_EQ(box.WaitOutcome(20000, 0), BoxResult::kDone) << cli.Stderr();
  // It restarts at once, as after its flash write.
  box.PowerOn();
  ASSERT_TRUE(cli.WaitForStderr("the last box is still on: switch it off or take it off", 10000)) << cli.Stderr();
  // Still on, and not served again, until its loader has gone quiet.
  const auto restarted = Clock::now();
  while (Clock::now() - restarted < std::chrono::milliseconds(2000)) {
    EXPECT_EQ(box.Transfers().size(), 1u);
    usleep(50000);
  }
  // Quiet now: once the settle time has passed the port waits for the next box.
  for (auto end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && SplitLines(cli.Stdout()).size() < 2;)
    usleep(20000);
  bool waitingForTwo = false;
  for (auto end = Clock::now() + std::chrono::seconds(10); !waitingForTwo && Clock::now() < end; usleep(20000))
    for (const auto& l : SplitLines(cli.Stdout()))
      waitingForTwo |= l.find("\"box\":2,\"event\":\"waiting\"") != std::string::npos;
  ASSERT_TRUE(waitingForTwo) << cli.Stdout();
  EXPECT_EQ(box.Transfers().size(), 1u);
  box.PowerOn();
  EXPECT_EQ(cli.Wait(20000), 0) << cli.Stderr();
  ASSERT_EQ(Served(box, 2), 2u);
  EXPECT_EQ(box.Transfers()[1].result, BoxResult::kDone);
  EXPECT_EQ(Journal().size(), 2u);
}

// Good boxes, a box that fails, a port that does not exist and a box that
// never comes: each port goes its own way, and a failed box makes the exit 1.
TEST_F(CliStation, AFailingBoxAmongGoodOnes) {
  BoxConfig good = Box("good");
  BoxConfig bad = Box("bad");
  bad.faults.push_back(*box::ParseFault("nak:block=2,transfer=1", nullptr));
  BoxConfig absent = Box("absent");  // never switched on
  CBox goodBox(good), badBox(bad), absentBox(absent);
  for (CBox* b : {&goodBox, &badBox, &absentBox}) ASSERT_TRUE(b->Start());
  CChildProcess cli;
  ASSERT_TRUE(cli.Start(kCli,
                        {"--station", "--count", "3", "--settle", "0.3", "-w", "4", "--journal", "journal.jsonl",
                         "--json", "-p", goodBox.SlavePath(), "-p", badBox.SlavePath(), "-p",
                         dir_ + "/no-such-port", "-p", absentBox.SlavePath(), "program.bin"},
                        ChildOptions()));
  int status = 0;
  {
    CPresser presser(cli, {&goodBox, &badBox});
    status = cli.Wait(60000);
  }
  const auto lines = cli.StderrLines();
  EXPECT_EQ(status, 1) << All(lines);
  EXPECT_EQ(Served(goodBox, 3), 3u);
  EXPECT_EQ(Served(badBox, 3), 3u);
  EXPECT_TRUE(absentBox.Transfers().empty());

  const auto events = EventsByPort(cli.Stdout());
  const auto summaries = Summaries(events);
  struct Want {
    std::string port;
    int completed, failed, exit;
  } wants[] = {{goodBox.SlavePath(), 3, 0, 0},
               {badBox.SlavePath(), 2, 1, 1},
               {dir_ + "/no-such-port", 0, 0, 3},
               {absentBox.SlavePath(), 0, 0, 4}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.port);
    ASSERT_TRUE(summaries.count(w.port)) << cli.Stdout();
    const json& s = summaries.at(w.port);
    EXPECT_EQ(s["completed"], w.completed);
    EXPECT_EQ(s["failed"], w.failed);
    EXPECT_EQ(s["exit"], w.exit);
  }
  // Only boxes that were there have journal lines: the failed one with its
  // reason and side.
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 6u);
  int failed = 0;
  for (const auto& j : journal) {
    if (j["result"] == "completed") continue;
    ++failed;
    EXPECT_EQ(j["port"], badBox.SlavePath());
    EXPECT_EQ(j["box"], 2);
    EXPECT_EQ(j["result"], "failed");
    EXPECT_FALSE(j["reason"].is_null());
    EXPECT_EQ(j["side"], "box");
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(Said(lines, "box 2 FAILED")) << All(lines);
}

// Ctrl-C while a port waits for its next box ends the station at once, the
// boxes served all counted as completed; during a transfer it cancels it,
// and that box counts as failed.
TEST_F(CliStation, CtrlCWhileWaitingAndWhileTransferring) {
  for (const bool duringTransfer : {false, true}) {
    SCOPED_TRACE(duringTransfer ? "while transferring" : "while waiting");
    BoxConfig cfg = Box(duringTransfer ? "power-t" : "power-w");
    cfg.pacing = true;  // 20000 bytes take about 2 s at 115200 bit/s
    CBox box(cfg);
    ASSERT_TRUE(box.Start());
    box.PowerOn();
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(kCli,
                          {"-p", box.SlavePath(), "--station", "--settle", "0.2", "--journal", "journal.jsonl",
                           "--json", "program.bin"},
                          ChildOptions()));
    ASSERT_EQ(box.WaitOutcome(20000, 0), BoxResult::kDone) << cli.Stderr();
    auto seen = [&cli](const std::string& what) {
      for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end; usleep(20000))
        for (const auto& l : SplitLines(cli.Stdout()))
          if (l.find(what) != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(seen("\"box\":2,\"event\":\"waiting\"")) << cli.Stdout();
    if (duringTransfer) {
      box.PowerOn();
      ASSERT_TRUE(seen("\"box\":2,\"event\":\"start\"")) << cli.Stdout();
    }
    const auto signalled = Clock::now();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(10000), duringTransfer ? 1 : 0) << cli.Stderr();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(duringTransfer ? 8 : 2));
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), duringTransfer ? 2u : 1u);
    EXPECT_EQ(journal[0]["result"], "completed");
    if (duringTransfer) {
      EXPECT_EQ(journal[1]["result"], "interrupted");
    }
    const auto summaries = Summaries(EventsByPort(cli.Stdout()));
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries.begin()->second["completed"], 1);
    EXPECT_EQ(summaries.begin()->second["failed"], duringTransfer ? 1 : 0);
    std::filesystem::remove(dir_ + "/journal.jsonl");
  }
}

// With a power command the station cannot see a new box: it asks for Enter,
// and only an Enter typed after the question counts; when standard input
// ends, nobody can answer, and the port serves no further box.
TEST_F(CliStation, ThePowerCommandWaitsForEnterBeforeTheNextBox) {
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "Enter" : "standard input ended");
    CBox box(Box(input ? "power-e" : "power-n"));
    ASSERT_TRUE(box.Start());
    LinkSwitch(box);
    CChildProcess::Options o = ChildOptions();
    o.stdinPipe = input;
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(kCli,
                          {"-p", box.SlavePath(), "--station", "--count", "2", "--settle", "0.2", "--power-cmd",
                           PowerCommand(), "--journal", "journal.jsonl", "--json", "program.bin"},
                          o));
    if (!input) {
      EXPECT_EQ(cli.Wait(20000), 1);
      EXPECT_TRUE(Said(cli.StderrLines(), "kelvane-cli: standard input has ended: nobody can press Enter for the "
                                          "next box"))
          << cli.Stderr();
      EXPECT_EQ(Served(box, 1), 1u);
      EXPECT_EQ(Journal().size(), 1u);
      std::filesystem::remove(dir_ + "/journal.jsonl");
      continue;
    }
    // Typed while the first box is served: no answer to a question not asked yet.
    ASSERT_TRUE(cli.Input("\n"));
    const std::string question = box.SlavePath() + ": connect the next box and press Enter";
    ASSERT_TRUE(cli.WaitForStderr(question, 20000)) << cli.Stderr();
    // Not switched on: no announcement comes.
    const int announced = box.Announcements();
    usleep(500000);
    EXPECT_EQ(box.Transfers().size(), 1u);
    EXPECT_EQ(box.Announcements(), announced);
    ASSERT_TRUE(cli.Input("\n"));
    EXPECT_EQ(cli.Wait(20000), 0) << cli.Stderr();
    EXPECT_EQ(Served(box, 2), 2u);
    EXPECT_EQ(Journal().size(), 2u);
    std::filesystem::remove(dir_ + "/journal.jsonl");
  }
}

// A journal that cannot be opened stops the run before any port opens; one
// that cannot take a line later (a full disk, here the file-size limit)
// stops the station before the next box, its earlier lines whole.
TEST_F(CliStation, AJournalThatCannotBeWritten) {
  std::filesystem::create_directory(dir_ + "/a-directory");
  for (const std::string journal : {"a-directory", "no-such-directory/journal.jsonl"}) {
    SCOPED_TRACE(journal);
    CBox box(Box("power-open"));
    ASSERT_TRUE(box.Start());
    box.PowerOn();
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(kCli, {"-p", box.SlavePath(), "--journal", journal, "program.bin"}, ChildOptions()));
    EXPECT_EQ(cli.Wait(10000), 2);
    EXPECT_TRUE(Said(cli.StderrLines(), "kelvane-cli: cannot open the journal '" + journal + "'")) << cli.Stderr();
    EXPECT_TRUE(box.Transfers().empty());
  }

  // Room for one line, not for two.
  const std::vector<uint8_t> earlier(4000, '\n');
  WriteFile(dir_ + "/journal.jsonl", earlier);
  CBox box(Box("power"));
  ASSERT_TRUE(box.Start());
  CChildProcess::Options o = ChildOptions();
  o.fileSizeLimit = 4000 + 700;  // a line is about 450 bytes
  CChildProcess cli;
  ASSERT_TRUE(cli.Start(kCli,
                        {"-p", box.SlavePath(), "--station", "--count", "3", "--settle", "0.2", "--journal",
                         "journal.jsonl", "--json", "program.bin"},
                        o));
  int status = 0;
  {
    CPresser presser(cli, {&box});
    status = cli.Wait(30000);
  }
  const auto lines = cli.StderrLines();
  EXPECT_EQ(status, 1) << All(lines);
  EXPECT_EQ(Served(box, 2), 2u);
  EXPECT_TRUE(Said(lines, "kelvane-cli: cannot write the journal 'journal.jsonl': File too large; box 2 on " +
                              box.SlavePath() + " is not recorded there; this port serves no further box"))
      << All(lines);
  const auto bytes = ReadFile(dir_ + "/journal.jsonl");
  ASSERT_GT(bytes.size(), earlier.size());
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 1u);  // the empty lines of before are no lines
  EXPECT_EQ(journal[0]["box"], 1);
  EXPECT_EQ(bytes.back(), '\n');
  bool said = false;
  const auto events = EventsByPort(cli.Stdout());
  ASSERT_EQ(events.size(), 1u);
  for (const auto& e : events.begin()->second) said |= e["event"] == "message" && e["id"] == "journal-failed";
  EXPECT_TRUE(said) << cli.Stdout();
}

}  // namespace
}  // namespace kelvane
