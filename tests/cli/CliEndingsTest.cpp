// Every ending of the fault matrix that the front end can meet, run through
// the front end in this process with --json: every event parses, carries its
// time, and the "end" names the reason and the side a program must act on.
// The silence limits expire on the replaceable tick, as in the matrix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "JsonEvents.h"
#include "faults/FaultMatrix.h"
#include "protocol/Kinds.h"
#include "serial/SerialDevice.h"
#include "serial/Tick.h"
#include "upload/UploadTestSupport.h"

namespace kelvane::cli {
namespace {

using faults::Action;
using faults::Dir;
using faults::FaultRow;
using nlohmann::json;

const std::vector<FaultRow>& Rows() {
  static const std::vector<FaultRow> rows = faults::MatrixRows();
  return rows;
}

// What "end" must say after each message that can end a transfer: the
// reason and who must act.
const std::map<MsgId, std::pair<std::string, std::string>>& Blame() {
  static const std::map<MsgId, std::pair<std::string, std::string>> blame = {
      {MsgId::kTimeOut, {"silence", "line"}},
      {MsgId::kRefusalUnended, {"refused", "box"}},
      {MsgId::kVersionMismatch, {"refused", "box"}},
      {MsgId::kFlashWriteError, {"flash-write", "box"}},
      {MsgId::kUpgradeError, {"bad-answer", "box"}},
      {MsgId::kAbortDownload, {"bad-answer", "box"}},  // the sender found no sense in the box's reply
      {MsgId::kPacketSumError, {"checksum", "line"}},
      {MsgId::kBlockSumError, {"checksum", "line"}},
      {MsgId::kConnectionLost, {"line-lost", "line"}},
      {MsgId::kReadBufferOver, {"overrun", "line"}},
      {MsgId::kErrorPacket, {"bad-answer", "box"}},
      {MsgId::kBaudRateError, {"speed-refused", "lab"}},
      {MsgId::kFileIncorrect, {"wrong-file", "box"}},
      {MsgId::kFileOpenError, {"pc-file", "pc"}},
      {MsgId::kFileReadError, {"pc-file", "pc"}},
      {MsgId::kFileWriteError, {"pc-file", "pc"}},
  };
  return blame;
}

// The front end plays no operator who keeps a message box open.
bool Reachable(const FaultRow& row) { return row.knownFault.empty() && !row.holdMessage; }

std::vector<size_t> ReachableRows() {
  std::vector<size_t> out;
  for (size_t i = 0; i < Rows().size(); ++i)
    if (Reachable(Rows()[i])) out.push_back(i);
  return out;
}

// The events as the run writes them, from its thread.
class CEvents {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += line;
    lines_ += 1;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  size_t Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Has(const std::string& event) { return Text().find("\"event\":\"" + event + "\"") != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
  size_t lines_ = 0;
};

template <typename Pred>
bool WaitUntil(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class CliEndings : public ::testing::TestWithParam<size_t> {};

TEST_P(CliEndings, EveryEventParsesAndTheEndNamesReasonAndSide) {
  const FaultRow& row = Rows()[GetParam()];
  const bool download = row.dir == Dir::kDownload;
  test::CScratchDir dir;
  ASSERT_TRUE(dir.Ok());
  test::Bytes content = test::Area(row.size, 5);
  if (download) content[row.size - 11] = 0x45;  // a program image for every LinkMode
  const std::string source = dir.Path() + "/image.bin";
  if (download) test::WriteFile(source, content);

  box::BoxConfig cfg = faults::BoxFor(row);  // announced once the front end says it waits
  if (!download) cfg.anyArea = content;
  // A file changed under a running transfer needs one still running: at the
  // line's own rate, not at a pseudo-terminal's.
  cfg.pacing = row.action == Action::kDeleteDuring || row.action == Action::kTruncateDuring;
  box::CBox box(cfg);
  ASSERT_TRUE(box.Start());

  CliOptions o;
  o.portNumber = 0;
  o.devicePath = box.SlavePath();
  o.portText = box.SlavePath();
  o.kind = kProgramOnly;
  o.quiet = true;
  o.upload = !download;
  if (download) o.file = source;
  else o.output = dir.Path() + "/Program.Dat";

  CEvents events;
  CJsonOut out([&events](const std::string& line) { events.Add(line); });
  CConsole console([](const std::string&) {}, false);
  CInterrupt interrupt;
  std::atomic<int> status{-1};
  std::unique_ptr<test::CFileSizeLimit> limit;
  if (row.action == Action::kDiskFull) limit = std::make_unique<test::CFileSizeLimit>(4096);
  CSerialDevice::KeepSpeedForTest(row.keepSpeed);
  CSerialDevice::FailDrainForTest(row.failDrainFrom);
  std::thread run([&] { status = RunTransfer(o, console, interrupt, RunLimits(), &out); });

  EXPECT_TRUE(WaitUntil([&] { return events.Has("waiting"); }, 10000)) << events.Text();
  if (row.action == Action::kDeleteBefore) unlink(source.c_str());
  if (row.action == Action::kTruncateBefore) {
    EXPECT_EQ(truncate(source.c_str(), 0), 0);
  }
  EXPECT_TRUE(box.Announce());
  if (row.action == Action::kDeleteDuring || row.action == Action::kTruncateDuring) {
    EXPECT_TRUE(WaitUntil([&] { return box.ReceivedBytes().size() > 2 * 2048; }, 10000));
    if (row.action == Action::kDeleteDuring) unlink(source.c_str());
    else {
      EXPECT_EQ(truncate(source.c_str(), 0), 0);
    }
  }
  // Whenever nothing has moved for a while, the clock moves on, in steps
  // just over the threads' shortest silence limit and well under the
  // watchdog's margin: each limit runs out in the order it would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t lastLines = 0, lastBytes = 0;
  int still = 0;
  while (status < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t lines = events.Lines(), bytes = box.ReceivedBytes().size();
    still = lines == lastLines && bytes == lastBytes ? still + 1 : 0;
    lastLines = lines;
    lastBytes = bytes;
    if (still >= 6) {
      AdvanceTickForTest(6000);
      still = 0;
    }
  }
  if (status < 0) interrupt.Raise();  // a hang fails below, but ends
  run.join();
  CSerialDevice::KeepSpeedForTest(0);
  CSerialDevice::FailDrainForTest(0);
  limit.reset();

  // The row's messages say how it must end: completed, or failed for the
  // first error among them, or else the first warning, that blames something.
  // A row with another list that completes (noise read with the last
  // block's reply) may end either way.
  bool completes = false, mayFail = false;
  std::set<std::pair<std::string, std::string>> blames;
  for (const auto& list : row.messages) {
    bool blamed = false, listCompletes = false;
    for (const CMessage& m : list) listCompletes |= m.Effect() == MsgEffect::kCompletes;
    completes |= listCompletes;
    mayFail |= !listCompletes;
    for (const bool errors : {true, false})
      for (const CMessage& m : list) {
        const auto b = Blame().find(m.id);
        if (b == Blame().end() || blamed || (m.Icon() == MsgIcon::Error) != errors) continue;
        blames.insert(b->second);
        blamed = true;
      }
    // Left open without a word: the front end's watchdog ends it.
    if (!blamed) blames.insert({"silence", "line"});
  }
  if (row.messages.empty()) blames.insert({"silence", "line"});

  json runObject;
  const auto byPort = test::EventsByPort(events.Text(), &runObject);
  ASSERT_EQ(byPort.count(o.portText), 1u) << events.Text();
  const auto& ev = byPort.at(o.portText);
  const json end = test::EndOf(ev);
  EXPECT_EQ(runObject["direction"], download ? "download" : "upload");
  EXPECT_EQ(end["exit"], status.load());
  if (completes && (!mayFail || !row.mayComplete || status == kExitCompleted)) {
    EXPECT_EQ(status, kExitCompleted) << events.Text();
    EXPECT_EQ(end["result"], "completed");
  } else {
    EXPECT_EQ(status, kExitFailed) << events.Text();
    EXPECT_EQ(end["result"], "failed");
    const std::pair<std::string, std::string> got = {end.value("reason", std::string("(null)")),
                                                     end.value("side", std::string("(null)"))};
    EXPECT_EQ(blames.count(got), 1u) << "end says " << got.first << "/" << got.second << ", expected "
                                     << blames.begin()->first << "/" << blames.begin()->second << "\n"
                                     << events.Text();
  }
  // Each message event names its row; each one of the threads is verbatim.
  for (const json& e : ev) {
    if (e["event"] != "message") continue;
    bool known = false;
    for (int i = 0; i < static_cast<int>(MsgId::kCount) && !known; ++i) {
      const CMessage m(static_cast<MsgId>(i));
      known = e["id"] == m.Name() && (e["text"] == m.Text() || std::string(MessageRow(m.id).text).find("{}") !=
                                                                    std::string::npos);
    }
    for (int i = 0; i < static_cast<int>(CliLine::kCount) && !known; ++i)
      known = e["id"] == CliLineRow(static_cast<CliLine>(i)).name && e["level"] == "error";
    EXPECT_TRUE(known) << e.dump();
  }
  // Once the box has been answered and data move, "start" says what it announced and how much.
  for (const json& e : ev) {
    if (e["event"] != "start") continue;
    char sig[16];
    std::snprintf(sig, sizeof sig, "%02X %02X %02X", cfg.signature[0], cfg.signature[1], cfg.signature[2]);
    const std::string announcement = e["announcement"];
    EXPECT_NE(announcement.find(sig), std::string::npos) << e.dump();
    if (row.action == Action::kNone) {
      EXPECT_EQ(e["bytes_total"], row.size) << e.dump();
    }
  }
}

std::string RowName(const ::testing::TestParamInfo<size_t>& info) { return Rows()[info.param].Name(); }

INSTANTIATE_TEST_SUITE_P(Matrix, CliEndings, ::testing::ValuesIn(ReachableRows()), RowName);

}  // namespace
}  // namespace kelvane::cli
