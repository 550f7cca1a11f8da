// The simulated box's loader, driven by a test that plays the PC over the
// slave side of the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <chrono>
#include <string>
#include <vector>

#include "BoxTestSupport.h"

namespace kelvane::box::test {
namespace {

// A box in loader mode and the PC's end of its line. The box announces itself
// only once the PC has the line open (opening discards what is queued).
struct LoaderRig {
  // Config gives a box whose announcement ends with `mode` (the ternary yields mode in both
  // branches) and which stays silent until StartBox calls Announce. The 60 ms flash write and the
  // 600 ms peer timeout bound how long a case waits on the box.
  static BoxConfig Config(int mode) {
    BoxConfig cfg;
    cfg.signature[2] = static_cast<uint8_t>(mode == 0x20 ? 0x20 : mode);
    cfg.announceAtStart = false;
    cfg.flashWriteMs = 60;
    cfg.peerTimeoutMs = 600;
    return cfg;
  }
  void StartBox(BoxConfig cfg) {
    // The announcement is the noise bytes followed by the three signature bytes, so noise {0x00,
    // 0x55} gives 5 bytes, as the repeat test reads. The length is taken before cfg is moved away.
    const size_t announcement = cfg.noise.size() + 3;
    box = std::make_unique<CBox>(std::move(cfg));
    ASSERT_TRUE(box->Start());
    ASSERT_TRUE(pc.Open(box->SlavePath()));
    ASSERT_TRUE(box->Announce());
    const auto sig = pc.Take(announcement);
    ASSERT_EQ(sig.size(), announcement);
    // The announcement's last byte must be the configured mode byte, the byte the link mode
    // follows.
    EXPECT_EQ(sig.back(), box->Config().signature[2]);
  }
  // Waits up to 5 s for the first transfer to settle and returns it. When none was recorded it
  // returns a default BoxTransfer, so the caller's checks fail instead of indexing an empty list.
  BoxTransfer Outcome() {
    EXPECT_NE(box->WaitOutcome(5000), BoxResult::kPending);
    const auto transfers = box->Transfers();
    return transfers.empty() ? BoxTransfer{} : transfers[0];
  }

  std::unique_ptr<CBox> box;
  CTestPc pc;
};

// Mixes the rig into a gtest fixture so that TEST_F and TEST_P bodies reach box and pc as members.
class LoaderTest : public ::testing::Test, public LoaderRig {};

// ---- the PC's side of a Download, as tokens of what the box answered -------

class Trace {
 public:
  // Tokens are joined by single blanks with none in front: adding "E" then "K" gives "E K", the
  // form the expected traces are written in.
  void Add(const std::string& token) { text_ += (text_.empty() ? "" : " ") + token; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A trace matches one of the '|'-separated alternatives; '.' stands for any
// hex digit (bytes whose value the case does not fix).
bool TraceMatches(const std::string& trace, const std::string& pattern) {
  // Each alternative is cut out between the bars and compared character by character, and only at
  // equal length. Example: "E K gone|E gone" against "E gone" fails the first alternative on
  // length (8 against 6), then matches the second. An empty pattern matches only an empty trace,
  // as NoAcceptance expects, and "X(......)" accepts any six hex digits.
  size_t from = 0;
  for (;;) {
    const size_t bar = pattern.find('|', from);
    const std::string alt = pattern.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    bool same = alt.size() == trace.size();
    for (size_t i = 0; same && i < alt.size(); ++i)
      same = alt[i] == '.' ? std::isxdigit(static_cast<unsigned char>(trace[i])) != 0 : alt[i] == trace[i];
    if (same) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

// Known letters become one-letter tokens and every other byte becomes its hex. This is how a
// reset's announcement shows as "03 04 30" among the replies.
std::string ReplyToken(uint8_t b) {
  switch (b) {
    case kLetterAccept: return "E";
    case kLetterGood: return "K";
    case kLetterBad: return "N";
    case kLetterRefuse: return "e";
    case kClosingReply: return "O";
    default: return Hex({b});
  }
}

// Sends the request (its descriptor names `area`), switches speed 30 ms after
// it, and reads the answer: "E", or "e(<text>)" followed by "00" when the
// text was ended.
bool RequestDownload(CTestPc& pc, int mode, const std::vector<uint8_t>& file, int baudIndex, uint8_t channel,
                     Trace& trace, uint8_t area = 0x4F) {
  const uint32_t length = static_cast<uint32_t>(file.size());
  // LinkMode 0x20 asks with kLetterKeyData only for a file of exactly 16384 bytes, the case
  // DownloadServed checks as keyData.
  std::vector<uint8_t> req{kLetterRequest, mode == 0x20 && length == 16384 ? kLetterKeyData : kLetterDownload};
  // The extra zero byte in LinkMode 0x40 makes the box record a five-byte descriptor instead of
  // four.
  if (mode == 0x40) req.push_back(0x00);
  req.insert(req.end(), {area, 0x11, 0x22, 0x33});
  // The length goes as 24-bit little-endian in LinkMode 0x20 and as 32-bit big-endian otherwise:
  // 5000 bytes are 88 13 00 in the first and 00 00 13 88 in the second.
  if (mode == 0x20) AppendLe24(req, length);
  else AppendBe32(req, length);
  req.push_back(channel);
  req.push_back(static_cast<uint8_t>(baudIndex));
  pc.Put(req);
  // The speed switch waits 30 ms so that the request still leaves at the old speed. DownloadServed
  // checks that the first received byte came at 9600 bit/s and the last at the chosen speed.
  SleepMs(30);
  pc.Speed(baudIndex);
  // Up to eight bytes other than the two answer letters are traced in hex and skipped;
  // StrayByteBeforeAccept shows "58" before "E". After eight such bytes the request counts as
  // failed.
  for (int stray = 0; stray < 8; ++stray) {
    const auto b = pc.Take(1, 400);
    // "gone" is added only when the line hung up. A silent box leaves the trace as it was.
    if (b.empty()) {
      if (pc.gone) trace.Add("gone");
      return false;
    }
    if (b[0] == kLetterAccept) {
      trace.Add("E");
      return true;
    }
    // The refusal text runs to a zero byte or to a read that brings nothing. "00" follows only in
    // the first case, so "e(BAD)" alone marks a text that was never ended.
    if (b[0] == kLetterRefuse) {
      std::string text;
      for (;;) {
        const auto c = pc.Take(1, 300);
        if (c.empty() || c[0] == 0x00) {
          trace.Add("e(" + text + ")");
          if (!c.empty()) trace.Add("00");
          return false;
        }
        text += static_cast<char>(c[0]);
      }
    }
    trace.Add(Hex(b));
  }
  return false;
}

// LinkMode 0x30/0x40: blocks 10 ms apart without waiting for replies, as the
// PC's sender does; then every reply, one token per byte.
std::string PlayDownload(CTestPc& pc, int mode, const std::vector<uint8_t>& file, int baudIndex = 4,
                         uint8_t channel = 0, uint8_t area = 0x4F) {
  Trace trace;
  if (!RequestDownload(pc, mode, file, baudIndex, channel, trace, area)) return trace.Text();
  // The file goes in kBlockSize pieces with a shorter last one: 5000 bytes make three blocks and
  // 4096 make exactly two, as the K counts of the cases show.
  for (size_t off = 0; off < file.size(); off += kBlockSize) {
    const int n = static_cast<int>(std::min<size_t>(kBlockSize, file.size() - off));
    std::vector<uint8_t> block(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + n);
    // Each block carries its ByteSum as four big-endian bytes behind the data.
    AppendBe32(block, ByteSum(block.data(), n));
    if (!pc.Put(block)) break;
    // No reply is read between blocks. The 10 ms pause is the only pacing, and every reply is
    // collected by the drain below.
    SleepMs(10);
  }
  // Whatever the box sent after the blocks becomes one token per byte. This includes an
  // announcement that follows a completed transfer or a reset.
  for (uint8_t b : pc.Drain(300)) trace.Add(ReplyToken(b));
  if (pc.gone) trace.Add("gone");
  return trace.Text();
}

// LinkMode 0x20: per packet "S" (the box's sum is right; 'K' sent) or
// "X(hex)" (wrong; 'N' sent, the PC stops), then the box's "F".
std::string PlayDownload20(CTestPc& pc, const std::vector<uint8_t>& file, int baudIndex = 4, uint8_t channel = 0) {
  Trace trace;
  if (!RequestDownload(pc, 0x20, file, baudIndex, channel, trace)) return trace.Text();
  for (size_t off = 0; off < file.size(); off += kBlockSize) {
    const int n = static_cast<int>(std::min<size_t>(kBlockSize, file.size() - off));
    std::vector<uint8_t> packet;
    // A packet is a 24-bit little-endian length followed by that many bytes.
    AppendLe24(packet, static_cast<uint32_t>(n));
    packet.insert(packet.end(), file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + n);
    if (!pc.Put(packet)) break;
    // The box answers each packet with its own 24-bit sum. Fewer than three bytes end the
    // exchange, with any partial bytes traced in hex.
    const auto sum = pc.Take(3, 400);
    if (sum.size() < 3) {
      if (!sum.empty()) trace.Add(Hex(sum));
      break;
    }
    const uint32_t theirs = sum[0] | (sum[1] << 8) | (sum[2] << 16);
    // Only the low 24 bits of ByteSum are compared, since the box's answer carries no more.
    const bool good = theirs == (ByteSum(file.data() + off, n) & 0xFFFFFF);
    trace.Add(good ? "S" : "X(" + Hex(sum) + ")");
    // The verdict is sent before the loop stops on a bad sum, so the box still hears 'N'.
    pc.Put({good ? kLetterGood : kLetterBad});
    if (!good) break;
    // After 'K' the box must send kLetterReady, which is traced as "F"; any other byte is traced
    // in hex.
    const auto f = pc.Take(1, 400);
    if (f.empty()) break;
    trace.Add(f[0] == kLetterReady ? "F" : Hex(f));
  }
  // Leftovers become hex tokens here, not ReplyToken letters as in PlayDownload.
  for (uint8_t b : pc.Drain(150)) trace.Add(Hex({b}));
  if (pc.gone) trace.Add("gone");
  return trace.Text();
}

struct DownloadCase {
  const char* name;
  int mode;
  size_t size;
  int baudIndex;
  uint8_t channel;
  const char* trace;  // see TraceMatches
};

class DownloadServed : public LoaderTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadServed, KeepsTheFileAndAnswersAtTheNewSpeed) {
  const DownloadCase& c = GetParam();
  StartBox(Config(c.mode));
  const auto file = Pattern(c.size, static_cast<unsigned>(c.size));
  const std::string trace = c.mode == 0x20 ? PlayDownload20(pc, file, c.baudIndex, c.channel)
                                           : PlayDownload(pc, c.mode, file, c.baudIndex, c.channel);
  EXPECT_TRUE(TraceMatches(trace, c.trace)) << trace;
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, BoxResult::kDone) << t.detail;
  EXPECT_FALSE(t.upload);
  EXPECT_EQ(t.linkMode, c.mode);
  EXPECT_EQ(t.length, c.size);
  EXPECT_EQ(t.channelByte, c.channel);
  EXPECT_EQ(t.baudIndex, c.baudIndex);
  // keyData is expected only for the LinkMode 0x20 file of 16384 bytes, the one sent with
  // kLetterKeyData.
  EXPECT_EQ(t.keyData, c.mode == 0x20 && c.size == 16384);
  EXPECT_EQ(t.descriptor.size(), c.mode == 0x40 ? 5u : 4u);
  EXPECT_EQ(t.baudBefore, 9600u);
  EXPECT_EQ(t.baudAfter, BaudForIndex(c.baudIndex));
  EXPECT_EQ(box->Flash(), file);
  // The request went out at 9600 bit/s, the blocks at the chosen speed.
  const auto rx = box->Received();
  ASSERT_FALSE(rx.empty());
  EXPECT_EQ(rx.front().baud, 9600u);
  EXPECT_EQ(rx.back().baud, BaudForIndex(c.baudIndex));
}

// Mode20KeyData's 16384 bytes make eight packets, hence eight "S F" pairs after "E".
// Mode30OneByteAtTheSameSpeed sends its request and its single block with baud index 0.
INSTANTIATE_TEST_SUITE_P(
    EveryLinkMode, DownloadServed,
    ::testing::Values(DownloadCase{"Mode30ThreeBlocksShortLast", 0x30, 5000, 4, 1, "E K K K O"},
                      DownloadCase{"Mode40ExactlyTwoBlocks", 0x40, 4096, 2, 0, "E K K O"},
                      DownloadCase{"Mode30OneByteAtTheSameSpeed", 0x30, 1, 0, 0, "E K O"},
                      DownloadCase{"Mode20ThreePackets", 0x20, 5000, 3, 0, "E S F S F S F"},
                      DownloadCase{"Mode20KeyData", 0x20, 16384, 1, 1, "E S F S F S F S F S F S F S F S F"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a 150 ms flash write, the 'K' for the single 100-byte block comes first and the closing
// reply arrives on its own. Nothing comes in the 50 ms after 'K', and kClosingReply arrives at
// least 100 ms later.
TEST_F(LoaderTest, TheClosingReplyComesAfterTheFlashWriteInAReadOfItsOwn) {
  BoxConfig cfg = Config(0x30);
  cfg.flashWriteMs = 150;
  StartBox(cfg);
  Trace trace;
  const auto file = Pattern(100);
  ASSERT_TRUE(RequestDownload(pc, 0x30, file, 4, 0, trace));
  std::vector<uint8_t> block = file;
  AppendBe32(block, ByteSum(file.data(), 100));
  pc.Put(block);
  EXPECT_EQ(pc.Take(1), std::vector<uint8_t>{kLetterGood});
  const uint32_t afterK = GetTickMs();
  // Nothing else comes with the 'K'.
  EXPECT_TRUE(pc.Take(1, 50).empty());
  EXPECT_EQ(pc.Take(1), std::vector<uint8_t>{kClosingReply});
  EXPECT_GE(GetTickMs() - afterK, 100u);
  EXPECT_EQ(Outcome().result, BoxResult::kDone);
}

TEST_F(LoaderTest, APacedDownloadTakesItsLineTime) {
  BoxConfig cfg = Config(0x30);
  cfg.pacing = true;
  StartBox(cfg);
  const auto file = Pattern(3000);
  const auto t0 = BoxClock::now();
  EXPECT_EQ(PlayDownload(pc, 0x30, file, 4), "E K K O");
  EXPECT_EQ(box->Flash(), file);
  // 12 request bytes at 9600 bit/s, then 3000 data and 8 sum bytes at 115200.
  const double lineMs = 12 * 10 * 1000.0 / 9600 + 3008 * 10 * 1000.0 / 115200;
  const double ms = std::chrono::duration<double, std::milli>(box->Received().back().at - t0).count();
  EXPECT_GE(ms, lineMs);
  // The PC's 30 ms pause before the switch and its block pace come on top.
  EXPECT_LT(ms, lineMs + 150);
}

TEST_F(LoaderTest, RefusesWhatItCannotTake) {
  struct Row {
    std::vector<uint8_t> file;
    int baudIndex;
    uint32_t maxImageSize;
    const char* trace;
  };
  // Each row gets a fresh rig, and each refusal must leave the flash empty and the transfer
  // kRefused. Baud index 7 draws "BAD SPEED"; 3000 bytes against a 2048-byte maxImageSize draw
  // "BAD SIZE".
  const Row rows[] = {
      {Pattern(10), 7, 0x1000000, "e(BAD SPEED) 00"},
      {Pattern(3000), 4, 2048, "e(BAD SIZE) 00"},
  };
  for (const Row& row : rows) {
    BoxConfig cfg = Config(0x30);
    cfg.maxImageSize = row.maxImageSize;
    LoaderRig r;
    r.StartBox(cfg);
    const std::string trace = PlayDownload(r.pc, 0x30, row.file, row.baudIndex);
    EXPECT_TRUE(TraceMatches(trace, row.trace)) << trace;
    EXPECT_EQ(r.Outcome().result, BoxResult::kRefused);
    EXPECT_TRUE(r.box->Flash().empty());
  }
}

// ---- Download faults ----------------------------------------------------------

struct FaultCase {
  const char* name;
  int mode;
  std::string fault;
  const char* trace;
  BoxResult result;
  bool flashWhole;  // the box kept the whole file all the same
};

class DownloadFault : public LoaderTest, public ::testing::WithParamInterface<FaultCase> {};

// The fault is parsed from its text form and added to the config before the box starts. The case
// then checks the trace, the result, faultFired, and whether the flash still equals the 5000-byte
// file.
TEST_P(DownloadFault, ShowsOnTheLine) {
  const FaultCase& c = GetParam();
  BoxConfig cfg = Config(c.mode);
  std::string error;
  auto fault = ParseFault(c.fault, &error);
  ASSERT_TRUE(fault) << error;
  cfg.faults.push_back(*fault);
  StartBox(cfg);
  const auto file = Pattern(5000);
  const std::string trace = c.mode == 0x20 ? PlayDownload20(pc, file) : PlayDownload(pc, c.mode, file);
  EXPECT_TRUE(TraceMatches(trace, c.trace)) << trace;
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, c.result) << t.detail;
  EXPECT_TRUE(t.faultFired);
  // flashWhole is true for faults that leave every block stored: a flash error that goes on, a
  // stray or noise byte, or a silent closing reply. These still end with the whole file in flash.
  EXPECT_EQ(box->Flash() == file, c.flashWhole);
}

// "E e K K O" has the flash error's refusal letter among the replies. NoAcceptance's empty trace
// comes from a silent box that never hung up. A hang-up may land before or after block 1's reply,
// hence two alternatives. After a reset the announcement arrives where a reply was awaited; in
// LinkMode 0x20 it is read as the three sum bytes "030420".
INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFault,
    ::testing::Values(
        FaultCase{"Refusal", 0x30, "refuse:text=OLD LOADER", "e(OLD LOADER) 00", BoxResult::kRefused, false},
        FaultCase{"RefusalUnended", 0x40, "refuse-unended:text=BAD", "e(BAD)", BoxResult::kFaultInjected, false},
        FaultCase{"NakMidTransfer", 0x30, "nak:block=2", "E K N", BoxResult::kFaultInjected, false},
        FaultCase{"FlashErrorGoesOn", 0x40, "flash-error:block=1", "E e K K O", BoxResult::kFaultInjected, true},
        FaultCase{"WrongSum", 0x20, "wrong-sum:block=2", "E S F X(......)", BoxResult::kFaultInjected, false},
        FaultCase{"NoAcceptance", 0x30, "silence:phase=request", "", BoxResult::kFaultInjected, false},
        FaultCase{"NoReplyToABlock", 0x30, "silence:block=2", "E K", BoxResult::kFaultInjected, false},
        FaultCase{"NoClosingReply", 0x40, "silence:phase=closing", "E K K K", BoxResult::kFaultInjected, true},
        FaultCase{"StrayByteBeforeAccept", 0x30, "stray:bytes=58", "58 E K K K O", BoxResult::kFaultInjected, true},
        FaultCase{"HangUp", 0x30, "hangup:block=2", "E K gone|E gone", BoxResult::kFaultInjected, false},
        FaultCase{"HangUp20", 0x20, "hangup:block=2", "E S F gone|E S gone", BoxResult::kFaultInjected, false},
        FaultCase{"FlippedByte", 0x30, "flip:block=1,offset=5", "E N", BoxResult::kFaultInjected, false},
        FaultCase{"FlippedByte20", 0x20, "flip:block=1,offset=5", "E X(......)", BoxResult::kFaultInjected, false},
        FaultCase{"DroppedByte", 0x40, "drop:block=2,offset=0", "E K N", BoxResult::kFaultInjected, false},
        FaultCase{"DuplicatedByte", 0x30, "dup:block=2,offset=100", "E K N", BoxResult::kFaultInjected, false},
        FaultCase{"ResetMidTransfer", 0x30, "reset:block=2", "E K 03 04 30", BoxResult::kFaultInjected, false},
        FaultCase{"ResetMidTransfer20", 0x20, "reset:block=2", "E S F X(030420)", BoxResult::kFaultInjected, false},
        FaultCase{"NoiseBeforeAReply", 0x30, "noise:block=3,bytes=58", "E K K 58 K O", BoxResult::kFaultInjected,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// transfer=1 limits the NAK to the second transfer, counted from 0 as WaitOutcome's index is. The
// first transfer completes; the second is refused at its first block.
TEST_F(LoaderTest, AFaultStrikesOnlyTheTransferItNames) {
  BoxConfig cfg = Config(0x30);
  cfg.transfers = 2;
  cfg.faults.push_back(*ParseFault("nak:block=1,transfer=1", nullptr));
  StartBox(cfg);
  const auto file = Pattern(3000);
  // The second transfer starts with a fresh announcement once the line is still.
  EXPECT_EQ(PlayDownload(pc, 0x30, file), "E K K O 03 04 30");
  ASSERT_EQ(box->WaitOutcome(5000, 0), BoxResult::kDone);
  // The PC's end was left at the speed of the first transfer's blocks, so the second request goes
  // out after a return to index 0.
  pc.Speed(0);
  EXPECT_EQ(PlayDownload(pc, 0x30, file), "E N");
  EXPECT_EQ(box->WaitOutcome(5000, 1), BoxResult::kFaultInjected);
  EXPECT_TRUE(box->WaitFinished(2000));
}

// With a 60 s peer timeout, only Stop can end the wait for block 1. It must do so within 1 s and
// record the transfer as kError.
TEST_F(LoaderTest, StopEndsATransferThatIsWaitingForThePc) {
  BoxConfig cfg = Config(0x30);
  cfg.peerTimeoutMs = 60000;
  StartBox(cfg);
  Trace trace;
  ASSERT_TRUE(RequestDownload(pc, 0x30, Pattern(5000), 4, 0, trace));
  const uint32_t t0 = GetTickMs();
  box->Stop();
  EXPECT_LT(GetTickMs() - t0, 1000u);
  const auto transfers = box->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].result, BoxResult::kError);
}

// A PC that falls silent ends the transfer with a detail that reads whatever
// the box was waiting for.
TEST_F(LoaderTest, APcThatFallsSilentIsNamedInTheDetail) {
  BoxConfig cfg = Config(0x30);
  cfg.peerTimeoutMs = 200;
  StartBox(cfg);
  Trace trace;
  ASSERT_TRUE(RequestDownload(pc, 0x30, Pattern(5000), 4, 0, trace));
  // The 200 ms peer timeout ends the transfer as kError soon after the request is accepted.
  ASSERT_EQ(box->WaitOutcome(5000), BoxResult::kError);
  EXPECT_EQ(box->Transfers().at(0).detail, "nothing from the PC while waiting for block 1");
}

// ---- Upload -------------------------------------------------------------------

// Plays the PC's side of an Upload. Tokens: "size(N)" for the size record;
// LinkMode 0x30/0x40: "E", then "B" per good block ('K' sent) or "X" (bad
// sum; 'N' sent, the PC stops); LinkMode 0x20: "P K" / "P N" per packet and
// verdict ('F' sent after 'K'), "head(hex)" for a packet length past the
// end. "short(n[:hex])" for a block that stopped
// short, "extra(hex)" for bytes after the end, other stray bytes in hex.
std::string PlayUpload(CTestPc& pc, int mode, uint8_t area, int baudIndex, std::vector<uint8_t>* data) {
  Trace trace;
  // shortToken gives the byte count, and adds the hex only for one to four bytes. This yields
  // "short(0)" or "short(3:030430)", but a long partial block shows as "short(2051)".
  auto shortToken = [&](const std::vector<uint8_t>& got) {
    trace.Add("short(" + std::to_string(got.size()) + (got.size() && got.size() <= 4 ? ":" + Hex(got) : "") + ")");
  };
  // LinkMode 0x20 sends only the request letter, kLetterUpload20 and the baud index, and expects a
  // three-byte size record. The other modes name the area and pad with eight 0xFF bytes, adding
  // one zero byte before the area in LinkMode 0x40. They expect a 12- or 13-byte record.
  std::vector<uint8_t> req{kLetterRequest};
  size_t recordLength = 3;
  if (mode == 0x20) {
    req.insert(req.end(), {kLetterUpload20, static_cast<uint8_t>(baudIndex)});
  } else {
    req.push_back(kLetterUpload);
    if (mode == 0x40) req.push_back(0x00);
    req.insert(req.end(), {area, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(baudIndex)});
    recordLength = mode == 0x40 ? 13 : 12;
  }
  pc.Put(req);
  const auto record = pc.Take(recordLength, 400);
  if (record.size() < recordLength) {
    shortToken(record);
    return trace.Text();
  }
  uint32_t size = 0;
  if (mode == 0x20) {
    size = record[0] | (record[1] << 8) | (record[2] << 16);
  } else {
    // The record must echo the two request letters.
    EXPECT_EQ(record[0], kLetterRequest);
    EXPECT_EQ(record[1], kLetterUpload);
    // The big-endian size sits one byte later in LinkMode 0x40, behind its extra zero. A 10-byte
    // area therefore puts 10 at record[10], as the repeat test reads.
    const size_t at = mode == 0x40 ? 7 : 6;
    size = (uint32_t{record[at]} << 24) | (record[at + 1] << 16) | (record[at + 2] << 8) | record[at + 3];
  }
  trace.Add("size(" + std::to_string(size) + ")");
  // The speed changes only after the whole record has arrived at the old speed.
  pc.Speed(baudIndex);
  if (mode == 0x20) {
    // In LinkMode 0x20 the PC starts the flow with the accept letter. For each packet the box
    // sends a 24-bit length and the body, the PC answers with its 24-bit sum, and the box gives
    // its verdict. After 'K' the PC sends kLetterReady.
    pc.Put({kLetterAccept});
    for (uint32_t got = 0; got < size;) {
      const auto head = pc.Take(3, 400);
      if (head.size() < 3) {
        shortToken(head);
        break;
      }
      const uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16);
      // A length beyond what remains ends the upload with the packet's head in hex. After two
      // packets of a 5000-byte area, 904 bytes remain. A reset's announcement 03 04 20 read as a
      // length is 0x200403.
      if (n > size - got) {
        trace.Add("head(" + Hex(head) + ")");
        break;
      }
      const auto body = pc.Take(n, 300);
      if (body.size() < n) {
        shortToken(body);
        break;
      }
      std::vector<uint8_t> sum;
      AppendLe24(sum, ByteSum(body.data(), static_cast<int>(n)));
      pc.Put(sum);
      const auto verdict = pc.Take(1, 400);
      if (verdict.empty()) break;
      trace.Add("P " + ReplyToken(verdict[0]));
      // Only packets with verdict 'K' are kept in data.
      if (verdict[0] != kLetterGood) break;
      data->insert(data->end(), body.begin(), body.end());
      pc.Put({kLetterReady});
      got += n;
    }
  } else {
    // Bytes before 'E' are traced as they come, for example "FF E" for an extra size byte. A
    // silent line or a ninth byte ends the upload here.
    for (int stray = 0;; ++stray) {
      const auto b = pc.Take(1, 400);
      if (b.empty() || stray == 8) {
        if (pc.gone) trace.Add("gone");
        return trace.Text();
      }
      trace.Add(ReplyToken(b[0]));
      if (b[0] == kLetterAccept) break;
    }
    for (uint32_t off = 0; off < size; off += kBlockSize) {
      const size_t n = std::min<size_t>(kBlockSize, size - off);
      // Each frame is the block's n bytes plus its four-byte big-endian sum. A dropped byte in
      // block 1 leaves 2048 + 4 − 1 = 2051 bytes, traced as "short(2051)".
      const auto frame = pc.Take(n + 4, 300);
      if (frame.size() < n + 4) {
        shortToken(frame);
        break;
      }
      const uint32_t sum = (uint32_t{frame[n]} << 24) | (frame[n + 1] << 16) | (frame[n + 2] << 8) | frame[n + 3];
      const bool good = sum == ByteSum(frame.data(), static_cast<int>(n));
      trace.Add(good ? "B" : "X");
      // The PC answers 'N' and stops at the first block whose sum fails.
      pc.Put({good ? kLetterGood : kLetterBad});
      if (!good) break;
      data->insert(data->end(), frame.begin(), frame.begin() + static_cast<long>(n));
    }
  }
  // Bytes left after the expected end, such as the surplus of a duplicated byte or of noise,
  // become "extra(...)".
  const auto extra = pc.Drain(150);
  if (!extra.empty()) trace.Add("extra(" + Hex(extra) + ")");
  if (pc.gone) trace.Add("gone");
  return trace.Text();
}

struct UploadCase {
  const char* name;
  int mode;
  uint8_t area;
  size_t size;
  int baudIndex;
  const char* trace;
  bool startApart = false;
};

class UploadServed : public LoaderTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadServed, SendsTheAreaItWasGiven) {
  const UploadCase& c = GetParam();
  BoxConfig cfg = Config(c.mode);
  const auto image = Pattern(c.size, 7);
  // The asked area holds the image and another area holds a distractor. LinkMode 0x20 names no
  // area, so the image also goes to anyArea.
  cfg.areas[c.area] = image;
  cfg.areas[0x01] = Pattern(64, 9);  // another area, never asked for
  if (c.mode == 0x20) cfg.anyArea = image;
  cfg.startApart = c.startApart;
  StartBox(cfg);
  std::vector<uint8_t> data;
  const std::string trace = PlayUpload(pc, c.mode, c.area, c.baudIndex, &data);
  EXPECT_TRUE(TraceMatches(trace, c.trace)) << trace;
  EXPECT_EQ(data, image);
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, BoxResult::kDone) << t.detail;
  EXPECT_TRUE(t.upload);
  EXPECT_EQ(t.linkMode, c.mode);
  EXPECT_EQ(t.length, c.size);
  EXPECT_EQ(t.baudIndex, c.baudIndex);
  EXPECT_EQ(t.baudBefore, 9600u);
  EXPECT_EQ(t.baudAfter, BaudForIndex(c.baudIndex));
  // The area is checked only where the request carried one.
  if (c.mode != 0x20) {
    EXPECT_EQ(t.area, c.area);
  }
}

// A 0-byte area still brings 'E' in LinkMode 0x30, but no packet at all in LinkMode 0x20. 2049
// bytes make one full block and a one-byte block.
INSTANTIATE_TEST_SUITE_P(
    EveryLinkMode, UploadServed,
    ::testing::Values(UploadCase{"Mode30ShortLastBlock", 0x30, 0x4F, 5000, 4, "size(5000) E B B B"},
                      UploadCase{"Mode30TwoFullBlocks", 0x30, 0x1F, 4096, 3, "size(4096) E B B"},
                      UploadCase{"Mode40OneByteLastBlock", 0x40, 0x7F, 2049, 2, "size(2049) E B B"},
                      UploadCase{"Mode40StartApart", 0x40, 0x20, 3000, 4, "size(3000) E B B", true},
                      UploadCase{"Mode30EmptyArea", 0x30, 0x2F, 0, 1, "size(0) E"},
                      UploadCase{"Mode20ThreePackets", 0x20, 0, 5000, 4, "size(5000) P K P K P K"},
                      UploadCase{"Mode20EmptyArea", 0x20, 0, 0, 0, "size(0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Area 0x7F was never given, so the box sends nothing at all and ends with kError.
TEST_F(LoaderTest, AnUploadOfAnAreaItDoesNotHaveEndsWithoutASizeRecord) {
  BoxConfig cfg = Config(0x30);
  cfg.areas[0x1F] = Pattern(10);
  StartBox(cfg);
  std::vector<uint8_t> data;
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x7F, 4, &data), "short(0)");
  EXPECT_EQ(Outcome().result, BoxResult::kError);
}

struct UploadFaultCase {
  const char* name;
  int mode;
  std::string fault;
  const char* trace;
};

class UploadFault : public LoaderTest, public ::testing::WithParamInterface<UploadFaultCase> {};

TEST_P(UploadFault, ShowsOnTheLine) {
  const UploadFaultCase& c = GetParam();
  BoxConfig cfg = Config(c.mode);
  cfg.anyArea = Pattern(5000, 3);
  std::string error;
  auto fault = ParseFault(c.fault, &error);
  ASSERT_TRUE(fault) << error;
  cfg.faults.push_back(*fault);
  StartBox(cfg);
  std::vector<uint8_t> data;
  const std::string trace = PlayUpload(pc, c.mode, 0x4F, 4, &data);
  EXPECT_TRUE(TraceMatches(trace, c.trace)) << trace;
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, BoxResult::kFaultInjected) << t.detail;
  EXPECT_TRUE(t.faultFired);
}

// DuplicatedByte and NoiseBetweenBlocks push block 2's frame out by one and two bytes. Its sum
// then fails, and the surplus shows as one or two extra hex bytes. StallsBeforeABlock shows block
// 3 never arriving.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFault,
    ::testing::Values(
        UploadFaultCase{"WrongBlockSum", 0x30, "bad-sum:block=2", "size(5000) E B X"},
        UploadFaultCase{"WrongPacketSum", 0x20, "bad-sum:block=1", "size(5000) P N"},
        UploadFaultCase{"VerdictN", 0x20, "verdict-n:block=2", "size(5000) P K P N"},
        UploadFaultCase{"NoSizeRecord", 0x40, "silence:phase=request", "short(0)"},
        UploadFaultCase{"NoStart", 0x30, "silence:phase=start", "size(5000)"},
        UploadFaultCase{"NoFirstPacket", 0x20, "silence:phase=start", "size(5000) short(0)"},
        UploadFaultCase{"StallsBeforeABlock", 0x40, "silence:block=3", "size(5000) E B B short(0)"},
        UploadFaultCase{"ByteAfterTheSizeRecord", 0x30, "extra-size-byte", "size(5000) FF E B B B"},
        UploadFaultCase{"HangUp", 0x30, "hangup:block=2", "size(5000) E B short(0) gone|size(5000) E B gone"},
        UploadFaultCase{"FlippedByte", 0x40, "flip:block=1,offset=7", "size(5000) E X"},
        UploadFaultCase{"DroppedByte", 0x30, "drop:block=1,offset=0", "size(5000) E short(2051)"},
        UploadFaultCase{"DuplicatedByte", 0x30, "dup:block=2,offset=9", "size(5000) E B X extra(..)"},
        UploadFaultCase{"NoiseBetweenBlocks", 0x30, "noise:block=2,bytes=5858",
                        "size(5000) E B X extra(....)"},
        UploadFaultCase{"ResetMidTransfer", 0x30, "reset:block=2", "size(5000) E B short(3:030430)"},
        UploadFaultCase{"ResetMidTransfer20", 0x20, "reset:block=3", "size(5000) P K P K head(030420)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, LineDamageStaysInsideATinyBlock) {
  BoxConfig cfg = Config(0x30);
  cfg.anyArea = Pattern(1, 3);
  // The drop empties the block; the doubling and the far offset then have nothing to act on.
  cfg.faults.push_back(*ParseFault("drop:block=1,offset=100", nullptr));
  cfg.faults.push_back(*ParseFault("dup:block=1,offset=100", nullptr));
  StartBox(cfg);
  std::vector<uint8_t> data;
  // The one data byte is dropped, so only the four sum bytes arrive, four of the five expected.
  // The sum of one byte is that byte, hence 000000 followed by its hex.
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x4F, 4, &data), "size(1) E short(4:000000" + Hex(*box->Config().anyArea) + ")");
  EXPECT_EQ(Outcome().result, BoxResult::kFaultInjected);
}

// The reset ends transfer 0 as kFaultInjected after block 1. The second request is then served in
// full from anyArea, and the box has announced itself twice: once at start and once after the
// reset.
TEST_F(LoaderTest, AfterAResetTheBoxServesTheNextRequest) {
  BoxConfig cfg = Config(0x30);
  cfg.anyArea = Pattern(3000, 5);
  cfg.faults.push_back(*ParseFault("reset:block=2", nullptr));
  StartBox(cfg);
  std::vector<uint8_t> data;
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x4F, 4, &data), "size(3000) E B short(3:030430)");
  EXPECT_EQ(box->WaitOutcome(5000, 0), BoxResult::kFaultInjected);
  pc.Speed(0);
  data.clear();
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x4F, 4, &data), "size(3000) E B B");
  EXPECT_EQ(data, *box->Config().anyArea);
  EXPECT_EQ(box->WaitOutcome(5000, 1), BoxResult::kDone);
  EXPECT_EQ(box->Announcements(), 2);
}

// ---- the announcement ---------------------------------------------------------

TEST_F(LoaderTest, TheModeByteChoosesTheLinkModeUnlessOverridden) {
  struct Row {
    uint8_t modeByte;
    int overrideMode;
    int linkMode;
  };
  // Mode bytes 0x30 to 0x32 give LinkMode 0x30, 0x40 to 0x42 give 0x40, and 0x20 and 0xF2 give
  // 0x20. In the last two rows a non-zero cfg.linkMode overrides the mode byte.
  const Row rows[] = {{0x30, 0, 0x30}, {0x31, 0, 0x30}, {0x32, 0, 0x30}, {0x40, 0, 0x40}, {0x41, 0, 0x40},
                      {0x42, 0, 0x40}, {0x20, 0, 0x20}, {0xF2, 0, 0x20}, {0x30, 0x40, 0x40}, {0x20, 0x30, 0x30}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Hex({row.modeByte}));
    BoxConfig cfg = Config(0x30);
    cfg.signature[2] = row.modeByte;
    cfg.linkMode = row.overrideMode;
    cfg.anyArea = Pattern(10);
    LoaderRig r;
    r.StartBox(cfg);
    std::vector<uint8_t> data;
    const std::string trace = PlayUpload(r.pc, row.linkMode, 0x1F, 0, &data);
    EXPECT_EQ(trace, row.linkMode == 0x20 ? "size(10) P K" : "size(10) E B");
    EXPECT_EQ(r.Outcome().linkMode, row.linkMode);
  }
}

TEST_F(LoaderTest, RepeatsItsAnnouncementWithItsNoiseUntilARequestBegins) {
  BoxConfig cfg = Config(0x40);
  cfg.noise = {0x00, 0x55};
  // Every 40 ms the box repeats the noise and the signature, five bytes in all.
  cfg.repeatMs = 40;
  cfg.anyArea = Pattern(10);
  StartBox(cfg);
  const std::vector<uint8_t> announcement{0x00, 0x55, 0x03, 0x04, 0x40};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pc.Take(5, 500), announcement);
  // The request's first letter stops the announcements; one may have been on its way.
  pc.Put({kLetterRequest});
  const auto inFlight = pc.Drain(100);
  EXPECT_TRUE(inFlight.empty() || inFlight == announcement) << Hex(inFlight);
  // The rest of a LinkMode 0x40 Upload request follows the lone request letter: the zero byte,
  // area 0x1F, eight 0xFF bytes and baud index 0.
  pc.Put({kLetterUpload, 0x00, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  const auto record = pc.Take(13);
  ASSERT_EQ(record.size(), 13u);
  // This is the last byte of the big-endian size: 10, the anyArea's length.
  EXPECT_EQ(record[10], 10);
  EXPECT_EQ(pc.Take(1 + 10 + 4).size(), 15u);  // 'E' and the one block
  pc.Put({kLetterGood});
  EXPECT_TRUE(pc.Drain(150).empty());
  EXPECT_EQ(Outcome().result, BoxResult::kDone);
  // This counts at least the announcement StartBox took and the three read above.
  EXPECT_GE(box->Announcements(), 4);
}

TEST_F(LoaderTest, BytesBeforeTheRequestAreIgnored) {
  BoxConfig cfg = Config(0x30);
  cfg.anyArea = Pattern(10);
  StartBox(cfg);
  pc.Put({0x00, 0xFF, 0x12});
  std::vector<uint8_t> data;
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x1F, 0, &data), "size(10) E B");
  const BoxTransfer t = Outcome();
  // The three junk bytes are not in the recorded request. It starts at the request letter and has
  // the 12 bytes of a LinkMode 0x30 Upload request.
  EXPECT_EQ(t.request.size(), 12u);
  EXPECT_EQ(t.request[0], kLetterRequest);
}

TEST_F(LoaderTest, ARequestLetterOfAnotherFamilyIsAnError) {
  StartBox(Config(0x30));
  pc.Put({kLetterRequest, kLetterUpload20, 0x04});
  EXPECT_TRUE(pc.Drain(200).empty());
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, BoxResult::kError);
  EXPECT_NE(t.detail.find("5A"), std::string::npos) << t.detail;
}

// ---- the areas: what a completed Download leaves for the next Upload ---------

// Waits until the box has announced itself `n` times, then takes what is left
// of the announcement off the line.
bool TakeAnnouncement(CBox& box, CTestPc& pc, int n) {
  // Polls every 5 ms and gives up after 5 s. The drain then takes whatever announcement bytes a
  // trace has not already consumed, so the next transfer starts on an empty line.
  for (const uint32_t t0 = GetTickMs(); box.Announcements() < n; SleepMs(5))
    if (GetTickMs() - t0 > 5000) return false;
  pc.Drain(100);
  return true;
}

// Both are negative, so neither can equal an area byte from 0 to 255 in the kept comparison.
constexpr int kAnyArea = -1;  // LinkMode 0x20: the image for any area
constexpr int kNoArea = -2;   // kept nowhere

struct KeepCase {
  const char* name;
  int mode;
  uint8_t areaByte;  // the Download descriptor's
  size_t size;
  int kept;          // the area byte that now holds the file, kAnyArea or kNoArea
  uint8_t asked;     // the area the Upload after it asks for (LinkMode 0x30/0x40)
  const char* fault = "";
};

class AreaKept : public LoaderTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(AreaKept, TheNextUploadReadsBackWhatTheDownloadWrote) {
  const KeepCase& c = GetParam();
  BoxConfig cfg = Config(c.mode);
  cfg.transfers = 2;
  const uint8_t areas[] = {0x1F, 0x2F, 0x4F, 0x7F, 0x20};
  // Each area starts with its own pattern of 100 + a bytes, so any area the Download touched by
  // mistake shows in the comparison.
  for (uint8_t a : areas) cfg.areas[a] = Pattern(100 + a, a);
  cfg.anyArea = Pattern(77, 0xAA);
  if (*c.fault) cfg.faults.push_back(*ParseFault(c.fault, nullptr));
  StartBox(cfg);
  const auto file = Pattern(c.size, 0x5EED);
  const std::string trace =
      c.mode == 0x20 ? PlayDownload20(pc, file) : PlayDownload(pc, c.mode, file, 4, 0, c.areaByte);
  ASSERT_EQ(box->WaitOutcome(5000, 0), *c.fault ? BoxResult::kFaultInjected : BoxResult::kDone) << trace;
  // The area the kind is read back from holds the file; every other one what it held.
  for (uint8_t a : areas) EXPECT_EQ(box->Area(a), c.kept == a ? file : cfg.areas[a]) << Hex({a});
  EXPECT_EQ(box->AnyArea(), c.kept == kAnyArea ? file : *cfg.anyArea);
  // With a fault the flash size is compared with itself, so only clean Downloads check it.
  EXPECT_EQ(box->Flash().size(), *c.fault ? box->Flash().size() : c.size);

  // The same box's next transfer: an Upload, over the line.
  ASSERT_TRUE(TakeAnnouncement(*box, pc, 2));
  pc.Speed(0);
  std::vector<uint8_t> data;
  const std::string upload = PlayUpload(pc, c.mode, c.asked, 4, &data);
  ASSERT_EQ(box->WaitOutcome(5000, 1), BoxResult::kDone) << upload;
  // This is what the asked area held before the Download: the anyArea in LinkMode 0x20, the asked
  // area otherwise. It comes back unchanged when the file was kept nowhere.
  const std::vector<uint8_t>& before = c.mode == 0x20 ? *cfg.anyArea : cfg.areas[c.asked];
  EXPECT_EQ(data, c.kept == kNoArea ? before : file);
}

// The cases show the area byte and the size choosing the area. 0x1A keeps the file in 0x1F, 0x45
// in 0x4F and 0x7A in 0x7F. 0x10 keeps it in 0x1F at 0x10000 bytes but nowhere at 3000 or 0xFFF8.
// 0x20 at 16384 bytes keeps it in 0x20, and 0x80 keeps it nowhere.
INSTANTIATE_TEST_SUITE_P(
    EveryKindWithAnArea, AreaKept,
    ::testing::Values(KeepCase{"BootMode30", 0x30, 0x1A, 5000, 0x1F, 0x1F},
                      KeepCase{"BootWithAreaByte10Mode40", 0x40, 0x10, 0x10000, 0x1F, 0x1F},
                      KeepCase{"DataMode40", 0x40, 0x2F, 4096, 0x2F, 0x2F},
                      KeepCase{"ProgramMode30", 0x30, 0x45, 5000, 0x4F, 0x4F},
                      KeepCase{"WholeFlashMode40", 0x40, 0x7A, 6000, 0x7F, 0x7F},
                      KeepCase{"KeyDataMode30", 0x30, 0x20, 16384, 0x20, 0x20},
                      KeepCase{"Mode20", 0x20, 0, 5000, kAnyArea, 0},
                      KeepCase{"KeyDataMode20", 0x20, 0, 16384, kAnyArea, 0},
                      // Kept nowhere: a picture (its area byte is a boot area's, its
                      // size never a boot image's), a channel list, a Download that failed.
                      KeepCase{"PictureMode30", 0x30, 0x10, 3000, kNoArea, 0x1F},
                      KeepCase{"LargestPictureMode40", 0x40, 0x10, 0xFFF8, kNoArea, 0x1F},
                      KeepCase{"ChannelListMode40", 0x40, 0x80, 3000, kNoArea, 0x1F},
                      KeepCase{"RejectedBlockMode30", 0x30, 0x45, 5000, kNoArea, 0x4F, "nak:block=2"},
                      KeepCase{"WrongSumMode20", 0x20, 0, 5000, kNoArea, 0, "wrong-sum:block=2"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MisstoreCase {
  const char* name;
  int mode;
  const char* fault;
  std::vector<size_t> inverted;  // the image's bytes the area holds inverted
};

class Misstore : public LoaderTest, public ::testing::WithParamInterface<MisstoreCase> {};

// A misstore leaves the flash as delivered and the transfer kDone, but inverts bytes in the area.
// The next Upload then reads those inverted bytes back.
TEST_P(Misstore, TheAreaHoldsTheImageWithItsBytesInvertedWhileTheDownloadCompletes) {
  const MisstoreCase& c = GetParam();
  BoxConfig cfg = Config(c.mode);
  cfg.transfers = 2;
  cfg.anyArea = Pattern(77, 0xAA);
  std::string error;
  const auto fault = ParseFault(c.fault, &error);
  ASSERT_TRUE(fault) << error;
  cfg.faults.push_back(*fault);
  StartBox(cfg);
  const auto file = Pattern(5000, 0x5EED);
  const std::string trace = c.mode == 0x20 ? PlayDownload20(pc, file) : PlayDownload(pc, c.mode, file, 4, 0, 0x45);
  // Nothing shows on the line; the next announcement may follow in the same drain.
  const std::string announcement = c.mode == 0x20 ? " 03 04 20" : " 03 04 " + Hex({static_cast<uint8_t>(c.mode)});
  const std::string clean = c.mode == 0x20 ? "E S F S F S F" : "E K K K O";
  EXPECT_TRUE(TraceMatches(trace, clean + "|" + clean + announcement)) << trace;
  const BoxTransfer t = Outcome();
  EXPECT_EQ(t.result, BoxResult::kDone) << t.detail;
  // faultFired is expected only when some inverted byte fell inside the image.
  EXPECT_EQ(t.faultFired, !c.inverted.empty());
  EXPECT_EQ(box->Flash(), file);  // as the line delivered it

  std::vector<uint8_t> stored = file;
  // XOR with 0xFF inverts every bit of a byte.
  for (size_t i : c.inverted) stored[i] ^= 0xFF;
  EXPECT_EQ(c.mode == 0x20 ? box->AnyArea() : box->Area(0x4F), stored);
  ASSERT_TRUE(TakeAnnouncement(*box, pc, 2));
  pc.Speed(0);
  std::vector<uint8_t> data;
  PlayUpload(pc, c.mode, 0x4F, 4, &data);
  EXPECT_EQ(box->WaitOutcome(5000, 1), BoxResult::kDone);
  EXPECT_EQ(data, stored);
}

// The offset counts over the whole 5000-byte image. 4998 with count 5 inverts only 4998 and 4999,
// 5000 lies past the end, and transfer=1 spares the Download, which is transfer 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, Misstore,
    ::testing::Values(
        // The offset counts over the whole image: 3000 lies in the second block.
        MisstoreCase{"InTheSecondBlockMode30", 0x30, "misstore:offset=3000", {3000}},
        MisstoreCase{"ARunMode40", 0x40, "misstore:offset=0,count=3", {0, 1, 2}},
        MisstoreCase{"ARunCutAtTheEndMode20", 0x20, "misstore:offset=4998,count=5", {4998, 4999}},
        MisstoreCase{"PastTheEnd", 0x30, "misstore:offset=5000", {}},
        MisstoreCase{"ForAnotherTransfer", 0x40, "misstore:offset=10,transfer=1", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An area smaller than the image keeps its start; an unsteady read sends what
// the area does not hold, with sums that pass. Neither shows on the line.
TEST_F(LoaderTest, AShortAreaAndAnUnsteadyReadShowOnlyInWhatAnUploadSends) {
  BoxConfig cfg = Config(0x30);
  cfg.transfers = 3;
  // The area keeps only the first 3000 bytes. The misread strikes transfer 2, the second Upload,
  // and inverts bytes 10 and 11 of what it sends.
  for (const char* f : {"short-area:count=3000", "misread:offset=10,count=2,transfer=2"}) {
    std::string error;
    const auto fault = ParseFault(f, &error);
    ASSERT_TRUE(fault) << error;
    cfg.faults.push_back(*fault);
  }
  StartBox(cfg);
  const auto file = Pattern(5000, 0x5EED);
  const std::string trace = PlayDownload(pc, 0x30, file, 4, 0, 0x45);
  EXPECT_TRUE(TraceMatches(trace, "E K K K O|E K K K O 03 04 30")) << trace;
  const std::vector<uint8_t> kept(file.begin(), file.begin() + 3000);
  EXPECT_EQ(box->Area(0x4F), kept);
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    ASSERT_TRUE(TakeAnnouncement(*box, pc, read + 1));
    pc.Speed(0);
    std::vector<uint8_t> data;
    PlayUpload(pc, 0x30, 0x4F, 4, &data);
    std::vector<uint8_t> sent = kept;
    if (read == 2) sent[10] ^= 0xFF, sent[11] ^= 0xFF;
    EXPECT_EQ(data, sent);
    EXPECT_EQ(box->Area(0x4F), kept);  // the read changes nothing in the area
  }
}

// ---- the power switch -----------------------------------------------------------

// Writes into the power FIFO as a power command does.
bool WriteFifo(const std::string& path, const std::string& bytes) {
  // O_NONBLOCK makes a write-only open of a FIFO fail at once when nothing reads it, so the helper
  // returns false instead of waiting for a reader. A short write also returns false.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

std::string PowerPath(const std::string& name) {
  // The process id and the test's name keep concurrent runs and cases on different FIFO paths.
  return ::testing::TempDir() + "kelvane-power-" + std::to_string(getpid()) + "-" + name;
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A '/' left in the name would make the path point into a directory.
    std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's name
    fifo = PowerPath(name);
    // Removes whatever an earlier run left at the path.
    unlink(fifo.c_str());
  }
  void TearDown() override {
    // The box goes first, so the unlink after it finds whatever the box left.
    box.reset();
    unlink(fifo.c_str());
  }
  BoxConfig Config() {
    BoxConfig cfg = LoaderRig::Config(0x30);
    cfg.announceAtStart = true;  // a box with a power switch waits whatever this says
    cfg.powerFifo = fifo;
    cfg.transfers = 0;
    cfg.anyArea = Pattern(3000, 4);
    return cfg;
  }
  void StartBox(BoxConfig cfg) {
    box = std::make_unique<CBox>(std::move(cfg));
    ASSERT_TRUE(box->Start()) << box->StartError();
    ASSERT_TRUE(pc.Open(box->SlavePath()));
  }
  // The box stays off: nothing comes on the line, no announcement more.
  void ExpectOff(int announcements) {
    // An empty read gives "", so a stray byte shows its hex in the failure.
    EXPECT_EQ(Hex(pc.Take(1, 400)), "");
    EXPECT_EQ(box->Announcements(), announcements);
  }
  void ExpectAnnouncement(int announcements) {
    EXPECT_EQ(pc.Take(3, 5000), (std::vector<uint8_t>{0x03, 0x04, 0x30}));
    // The box counts an announcement once its write has returned, which may
    // be a moment after the bytes have reached the other end.
    for (const uint32_t t0 = GetTickMs(); box->Announcements() < announcements && GetTickMs() - t0 < 2000;)
      SleepMs(1);
    EXPECT_EQ(box->Announcements(), announcements);
  }

  std::string fifo;
  std::unique_ptr<CBox> box;
  CTestPc pc;
};

TEST_F(PowerTest, EveryTransferWaitsForAPowerOnThatCameAfterTheLastOne) {
  StartBox(Config());
  ExpectOff(0);
  // A shell's redirection into the FIFO, as a power command writes it.
  ASSERT_EQ(std::system(("printf x > '" + fifo + "'").c_str()), 0);
  ExpectAnnouncement(1);

  // A Download, block by block, up to the box's closing reply.
  auto download = [&](const std::vector<uint8_t>& file, bool pressMidway) {
    Trace trace;
    ASSERT_TRUE(RequestDownload(pc, 0x30, file, 4, 0, trace));
    if (pressMidway) {
      ASSERT_TRUE(WriteFifo(fifo, "x"));
    }
    for (size_t off = 0; off < file.size(); off += kBlockSize) {
      const int n = static_cast<int>(std::min<size_t>(kBlockSize, file.size() - off));
      std::vector<uint8_t> block(file.begin() + static_cast<long>(off), file.begin() + static_cast<long>(off) + n);
      AppendBe32(block, ByteSum(block.data(), n));
      ASSERT_TRUE(pc.Put(block));
      ASSERT_EQ(pc.Take(1), std::vector<uint8_t>{kLetterGood});
    }
    ASSERT_EQ(pc.Take(1), std::vector<uint8_t>{kClosingReply});
  };

  // The switch pressed while the box answers a transfer: forgotten.
  download(Pattern(3000, 6), true);
  EXPECT_EQ(box->WaitOutcome(5000, 0), BoxResult::kDone);
  pc.Speed(0);
  // The press during transfer 0 brought no new announcement: the count stays at 1.
  ExpectOff(1);
  // Several bytes in one write: one power-on.
  ASSERT_TRUE(WriteFifo(fifo, "xyz"));
  ExpectAnnouncement(2);

  // Pressed the moment the last reply is in: it counts for the next transfer.
  const auto file = Pattern(3000, 8);
  download(file, false);
  ASSERT_TRUE(WriteFifo(fifo, "x"));
  EXPECT_EQ(box->WaitOutcome(5000, 1), BoxResult::kDone);
  pc.Speed(0);
  ExpectAnnouncement(3);
  std::vector<uint8_t> data;
  // The Upload reads back the second Download's file, 3000 bytes in two blocks.
  EXPECT_EQ(PlayUpload(pc, 0x30, 0x4F, 4, &data), "size(3000) E B B");
  EXPECT_EQ(data, file);
  EXPECT_EQ(box->WaitOutcome(5000, 2), BoxResult::kDone);
  pc.Speed(0);
  // No press came after transfer 2, so the box stays silent with three announcements and three
  // transfers.
  ExpectOff(3);
  EXPECT_EQ(box->Transfers().size(), 3u);
}

TEST_F(PowerTest, ARepeatedAnnouncementAndAResetNeedNoPowerOn) {
  BoxConfig cfg = Config();
  // With repeats every 50 ms, three announcements (nine bytes) arrive within the 3 s read after
  // PowerOn.
  cfg.repeatMs = 50;
  cfg.faults.push_back(*ParseFault("reset:block=2", nullptr));
  StartBox(cfg);
  ExpectOff(0);
  box->PowerOn();  // from inside the process
  // Switched on, it repeats its announcement until a request begins.
  EXPECT_EQ(pc.Take(9, 3000), (std::vector<uint8_t>{0x03, 0x04, 0x30, 0x03, 0x04, 0x30, 0x03, 0x04, 0x30}));
  pc.Put({kLetterRequest});
  pc.Drain(100);  // an announcement that was already on its way
  pc.Put({kLetterUpload, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04});
  ASSERT_EQ(pc.Take(12).size(), 12u);  // the size record
  // Baud index 4, the one the request named.
  pc.Speed(4);
  // 'E', block 1 and its sum; then the box restarts on its own and announces itself.
  ASSERT_EQ(pc.Take(1 + kBlockSize + 4).size(), 1u + kBlockSize + 4);
  pc.Put({kLetterGood});
  EXPECT_EQ(pc.Take(3, 5000), (std::vector<uint8_t>{0x03, 0x04, 0x30}));
  EXPECT_EQ(box->WaitOutcome(5000, 0), BoxResult::kFaultInjected);
}

TEST_F(PowerTest, StopOrAHangUpEndsTheWaitForPowerPromptly) {
  for (const bool hangUp : {false, true}) {
    SCOPED_TRACE(hangUp ? "hang-up" : "stop");
    CBox off(Config());
    ASSERT_TRUE(off.Start()) << off.StartError();
    CTestPc line;
    ASSERT_TRUE(line.Open(off.SlavePath()));
    EXPECT_TRUE(line.Take(1, 400).empty());
    const uint32_t t0 = GetTickMs();
    if (hangUp) off.HangUp();
    else off.Stop();
    EXPECT_LT(GetTickMs() - t0, 1000u);
    // WaitFinished(0) must already be true, because the box finished within the second measured
    // above.
    EXPECT_TRUE(off.WaitFinished(0));
    EXPECT_TRUE(off.Transfers().empty());
    EXPECT_EQ(off.Announcements(), 0);
  }
}

struct FifoCase {
  const char* name;
  const char* there;  // "", "fifo", "link to fifo", "file", "directory"
  bool starts;
};

class PowerFifoPlace : public PowerTest, public ::testing::WithParamInterface<FifoCase> {};

// A FIFO the box made goes with it; one that was there stays; anything else
// there is refused and left as it was.
TEST_P(PowerFifoPlace, IsMadeOrTakenAndNothingElseIsUsed) {
  const FifoCase& c = GetParam();
  const std::string there = c.there;
  const std::string target = fifo + ".target";
  unlink(target.c_str());
  if (there == "fifo") {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  if (there == "link to fifo") {
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), fifo.c_str()), 0);
  }
  if (there == "file") std::ofstream(fifo) << "keep me";
  if (there == "directory") {
    ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
  }

  box = std::make_unique<CBox>(Config());
  ASSERT_EQ(box->Start(), c.starts);
  struct stat st {};
  if (c.starts) {
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (there.empty()) {
      // Checked only for a FIFO the box made; a FIFO already there keeps its own mode.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_TRUE(pc.Open(box->SlavePath()));
    ASSERT_TRUE(WriteFifo(fifo, "x"));
    ExpectAnnouncement(1);
  } else {
    EXPECT_NE(box->StartError().find(fifo), std::string::npos) << box->StartError();
    EXPECT_NE(box->StartError().find("not a FIFO"), std::string::npos) << box->StartError();
  }
  box.reset();
  // lstat does not follow a link, so for "link to fifo" this checks that the link itself remains.
  // Only a FIFO the box made itself is gone.
  const bool left = lstat(fifo.c_str(), &st) == 0;
  EXPECT_EQ(left, !there.empty());
  if (there == "file") {
    std::ifstream in(fifo);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
  // unlink does not remove a directory, so rmdir does.
  if (there == "directory") rmdir(fifo.c_str());
  // The link's target FIFO is the test's own to remove.
  unlink(target.c_str());
}

// A file or a directory at the path makes Start fail. Nothing at the path, a FIFO, or a link to a
// FIFO lets the box start.
INSTANTIATE_TEST_SUITE_P(Places, PowerFifoPlace,
                         ::testing::Values(FifoCase{"Nothing", "", true}, FifoCase{"AFifo", "fifo", true},
                                           FifoCase{"ALinkToAFifo", "link to fifo", true},
                                           FifoCase{"AFile", "file", false},
                                           FifoCase{"ADirectory", "directory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvane::box::test
