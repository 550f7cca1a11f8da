// --info FILE: the preselection and its reason, the verdict of each LinkMode,
// the request bytes and the times, on small fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CliInfo.h"
#include "protocol/Protocol.h"

namespace kelvane::cli {
namespace {

using nlohmann::json;

class CliInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-cli-info-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    return path;
  }

  // --info --json on the file: the exit status and the object.
  json Info(const std::string& path, int kind, int* status, int baudIndex = 4, bool keep = false) {
    CliOptions o;
    o.file = path;
    o.kind = kind;
    o.json = true;
    o.baudIndex = baudIndex;
    o.keepChannels = keep;
    std::string out;
    *status = RunInfo(o, &out);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one object on one line";
    return json::parse(out);
  }

  std::string dir_;
};

// A baseline JPEG's frame header: FF C0, length, precision, height, width.
std::vector<uint8_t> Jpeg(int width, int height) {
  std::vector<uint8_t> v = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08};
  v.push_back(static_cast<uint8_t>(height >> 8));
  v.push_back(static_cast<uint8_t>(height));
  v.push_back(static_cast<uint8_t>(width >> 8));
  v.push_back(static_cast<uint8_t>(width));
  v.resize(3000, 0x11);
  v.push_back(0xFF);
  v.push_back(0xD9);
  return v;
}

TEST_F(CliInfoTest, PreselectionAndEachLinkModesVerdict) {
  std::vector<uint8_t> boot(0x10000, 0x00);
  boot[0xFFF4] = 0x99, boot[0xFFF5] = 0x1A, boot[0xFFF6] = 0x01, boot[0xFFF7] = 0x02, boot[0xFFF8] = 0x03;
  std::vector<uint8_t> key(0x4000, 0x33);
  key[0] = 0x82, key[1] = 0x02;
  struct Case {
    const char* name;
    std::string path;
    int kind;  // -1: the preselection
    std::string preselected, rule;
    std::vector<std::string> verdicts;  // per LinkMode: the descriptor, or "refused: RULE"
    int status;
  } cases[] = {
      {"boot image", Write("boot.bin", boot), -1, "boot", "65536 bytes, the size of a boot image",
       {"refused: a boot image must be 8192 bytes", "1A 01 02 03", "99 1A 01 02 03"}, 0},
      {"key data, by its size", Write("key.bin", key), -1, "keydata", "16384 bytes, the size of a key-data block",
       {"37 22 72 01", "20 00 00 00", "00 20 00 00 00"}, 0},
      {"a picture that passes", Write("pic.JPG", Jpeg(720, 576)), -1, "still",
       "named *jpg, a baseline JPEG of 720 x 576 pixels",
       {"refused: these loaders take no file of this kind", "10 00 00 00",
        "00 10 00 00 00"},
       0},
      {"a channel list asked of a program image", Write("prog.bin", std::vector<uint8_t>(5000, 0x45)), 4, "program",
       "no size, mark or name rule applies: the list's default",
       {"refused: these loaders take no file of this kind",
        "refused: a channel list must begin with SATCODX", "refused: a channel list must begin with SATCODX"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const json j = Info(c.path, c.kind, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(j["accepted"], c.status == 0);
    EXPECT_EQ(j["preselected"]["kind"], c.preselected);
    EXPECT_EQ(j["preselected"]["rule"], c.rule);
    // Only what the box keeps in an area it can read back can be verified.
    EXPECT_EQ(j["verify"], c.kind < 0 ? c.preselected != "still" : c.kind != 4);
    ASSERT_EQ(j["linkmodes"].size(), 3u);
    for (size_t m = 0; m < 3; ++m) {
      const json& lm = j["linkmodes"][m];
      SCOPED_TRACE(lm["linkmode"].get<std::string>());
      if (c.verdicts[m].rfind("refused: ", 0) == 0) {
        EXPECT_EQ(lm["accepted"], false);
        EXPECT_EQ(lm["refusal"], c.verdicts[m].substr(9));
        EXPECT_FALSE(lm.contains("request"));
      } else {
        EXPECT_EQ(lm["accepted"], true);
        EXPECT_EQ(lm["descriptor"], c.verdicts[m]);
      }
    }
  }
}

// A LinkMode's verdict holds only for a box whose announcement is answered
// for the kind: key data goes to a box announcing 31, 41, 20 or F2, never to
// one announcing 30 or 40. The bytes come from the receiver's own table.
TEST_F(CliInfoTest, EachLinkModeNamesTheAnnouncementsThatTakeTheKind) {
  std::vector<uint8_t> key(0x4000, 0x33);
  key[0] = 0x82, key[1] = 0x02;
  std::vector<uint8_t> prog(5000, 0x00);
  prog[5000 - 11] = 0x45;
  const struct {
    std::string path;
    int kind;
    std::vector<std::string> announcements;  // LinkMode 0x20, 0x30, 0x40
  } cases[] = {
      {Write("key.bin", key), -1, {"03 04 20 or 03 04 F2", "03 04 31", "03 04 41"}},
      {Write("prog.bin", prog), -1, {"03 04 20 or 03 04 F2", "03 04 30", "03 04 40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int status = -1;
    const json j = Info(c.path, c.kind, &status);
    ASSERT_EQ(j["linkmodes"].size(), 3u);
    for (size_t m = 0; m < 3; ++m) {
      EXPECT_EQ(j["linkmodes"][m]["accepted"], true);
      EXPECT_EQ(j["linkmodes"][m]["announcements"], c.announcements[m]);
    }
  }
  CliOptions o;
  o.file = cases[0].path;
  std::string out;
  EXPECT_EQ(RunInfo(o, &out), 0);
  EXPECT_NE(out.find("LinkMode 0x30: accepted, by a box announcing 03 04 31 (20 10 in place of 03 04 too)\n"),
            std::string::npos)
      << out;
  // The same words for the whole table, as the waiting line gives them.
  EXPECT_EQ(TakenAnnouncementsText(kKeyData, 0),
            "03 04 31 (LinkMode 0x30), 03 04 41 (LinkMode 0x40), 03 04 20 or 03 04 F2 (LinkMode 0x20)");
  // An Upload of key data is answered for every announcement; a picture's
  // mode bytes start LinkMode 0x20.
  EXPECT_EQ(TakenAnnouncementsText(kKeyData, 1),
            "03 04 30 or 03 04 31 (LinkMode 0x30), 03 04 40 or 03 04 41 (LinkMode 0x40), 03 04 32 or 03 04 42 or "
            "03 04 20 or 03 04 F2 (LinkMode 0x20)");
  EXPECT_EQ(TakenAnnouncementsText(kStillImage, 0, 0x20), "");
}

TEST_F(CliInfoTest, APictureThatFailsItsCheckSaysWhy) {
  struct Case {
    std::vector<uint8_t> data;
    std::string why;
  } cases[] = {
      {Jpeg(721, 576), "721 x 576 pixels, over 720 x 576"},
      {std::vector<uint8_t>(3000, 0x00), "no baseline frame header (FF C0)"},
      {std::vector<uint8_t>(0xFFF9, 0x00), "more than 65528 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int status = -1;
    const json j = Info(Write("picture.jpg", c.data), -1, &status);
    EXPECT_EQ(j["preselected"]["kind"], "program");
    EXPECT_EQ(j["preselected"]["jpeg_check_failed"], c.why);
  }
}

TEST_F(CliInfoTest, RequestBlocksAndTimes) {
  // 5000 bytes: three blocks, the last one short.
  std::vector<uint8_t> prog(5000, 0x00);
  prog[5000 - 11] = 0x45;
  int status = -1;
  const json j = Info(Write("prog.bin", prog), -1, &status, /*57600*/ 3, /*keep channels*/ true);
  ASSERT_EQ(status, 0);
  const json& lm20 = j["linkmodes"][0];
  const json& lm30 = j["linkmodes"][1];
  // 'C' 'D', the descriptor, the length (3 bytes little-endian, 4 big-endian), keep, BaudIndex 3.
  EXPECT_EQ(lm20["request"], "43 44 00 00 00 00 88 13 00 01 03");
  EXPECT_EQ(lm30["request"], "43 44 45 00 00 00 00 00 13 88 01 03");
  EXPECT_EQ(lm30["blocks"], 3);
  ASSERT_EQ(lm30["times"].size(), 5u);
  const json& at9600 = lm30["times"][0];
  EXPECT_EQ(at9600["baud"], 9600);
  // Data and a 4-byte sum per block at 10 bit-times a byte; 10 ms between blocks.
  EXPECT_DOUBLE_EQ(at9600["line_seconds"].get<double>(), (5000 + 3 * 4) * 10.0 / 9600);
  EXPECT_DOUBLE_EQ(at9600["pace_seconds"].get<double>(), 2 * 0.010);
  // LinkMode 0x20 waits for the box instead: its packets, sums, 'K' and 'F' on the line, no pace.
  const json& packets = lm20["times"][4];
  EXPECT_EQ(packets["baud"], 115200);
  EXPECT_DOUBLE_EQ(packets["line_seconds"].get<double>(), (5000 + 3 * (3 + 3 + 1 + 1)) * 10.0 / 115200);
  EXPECT_DOUBLE_EQ(packets["pace_seconds"].get<double>(), 0.0);
  // A picture's blocks each wait 5 ms more.
  const json pic = Info(Write("p.jpg", Jpeg(100, 100)), -1, &status);
  EXPECT_DOUBLE_EQ(pic["linkmodes"][1]["times"][0]["pace_seconds"].get<double>(), 1 * 0.015);
}

TEST_F(CliInfoTest, TextForAPerson) {
  std::vector<uint8_t> prog(5000, 0x00);
  prog[5000 - 11] = 0x45;
  CliOptions o;
  o.file = Write("prog.bin", prog);
  o.kind = -1;
  std::string out;
  EXPECT_EQ(RunInfo(o, &out), 0);
  EXPECT_NE(out.find("prog.bin: 5000 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("preselected: Program Only ("), std::string::npos) << out;
  EXPECT_NE(out.find("LinkMode 0x30: accepted, by a box announcing 03 04 30 (20 10 in place of 03 04 too)\n"
                     "  descriptor 45 00 00 00\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  115200 bit/s: 0:00 (line 0.4 s + pace 0.0 s)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n--verify: applies (the area is read back and compared)\n"), std::string::npos) << out;
  o.kind = 5;
  RunInfo(o, &out);
  EXPECT_NE(out.find("\n--verify: does not apply: a box keeps no area it can read back for Still Image (it applies "
                     "to boot, data, program, all or keydata)\n"),
            std::string::npos)
      << out;
  o.kind = -1;
  o.file = dir_ + "/missing.bin";
  EXPECT_EQ(RunInfo(o, &out), 2);
}

}  // namespace
}  // namespace kelvane::cli
