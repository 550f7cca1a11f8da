// Real pictures written by Qt's JPEG writer, run through the preselection.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>

#include "TestFiles.h"
#include "image/Select.h"
#include "protocol/Protocol.h"

namespace kelvane::test {
namespace {

// The three warnings the selection shows for a picture, compared as whole strings with their
// leading and trailing spaces; each row's list also fixes the order in which they appear.
const std::string kSizeOver = " Image Size Over 720*576 ";
const std::string kTooLong = "Image size is over";
const std::string kTypeError = " JPEG Image Type Error";

// Plain pictures compress to small files; Noise pictures, random pixels written at the highest
// quality, compress so poorly that a 400x300 one passes the 0xFFF8-byte limit the last row depends
// on.
enum Fill { Plain, Noise };

// Writes a real picture through Qt's JPEG writer into memory: baseline, or progressive when asked,
// and returns the file's bytes.
Bytes WriteJpeg(int width, int height, bool progressive, Fill fill = Plain) {
  QImage image(width, height, QImage::Format_RGB32);
  if (fill == Plain) {
    image.fill(QColor(30, 90, 160));
  } else {
    // A fixed seed gives each Noise picture the same pixels, and so the same size, on every run.
    QRandomGenerator rng(42);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image.setPixel(x, y, rng.generate() | 0xFF000000u);
  }
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  // Quality 100 keeps noise pictures large; 75 is enough for a single flat colour.
  writer.setQuality(fill == Noise ? 100 : 75);
  writer.setProgressiveScanWrite(progressive);
  // If the write fails, the writer's own error text is added to the test failure.
  EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
  return Bytes(data.begin(), data.end());
}

// g++ 12 warns that the vector copies below read and write out of bounds
// inside its own memcpy: false alarms (GCC bug 107852).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
// A picture with a second, smaller picture (a thumbnail) in an application
// segment in front of its own frame header, as cameras write them.
Bytes WithThumbnail(const Bytes& main, const Bytes& thumb) {
  // The thumbnail segment goes directly after the start-of-image marker, so the scan meets the
  // thumbnail's frame header before the main picture's.
  Bytes out(main.begin(), main.begin() + 2);  // FF D8
  // A segment's length counts its own two length bytes but not the marker, and it is written high
  // byte first: a 3000-byte thumbnail gives 3002, stored as 0B BA. The field has 16 bits, so the
  // thumbnail must be at most 65533 bytes.
  const size_t len = thumb.size() + 2;
  out.insert(out.end(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), thumb.begin(), thumb.end());
  // The rest of the main file follows unchanged, starting after its own FF D8.
  out.insert(out.end(), main.begin() + 2, main.end());
  return out;
}
#pragma GCC diagnostic pop

// Joins two complete files, each with its own start and end markers; the expected kinds show that
// the later frame header decides.
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One table row: a label that PrintTo shows as the test's name, a maker that builds the picture
// inside the test, the expected kind, and the expected warnings in the order they are shown.
struct FixtureCase {
  const char* what;
  // Runs inside the test body, so a failed write is reported against the row that caused it.
  std::function<Bytes()> make;
  int kind;
  std::vector<std::string> messages;
  friend void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.what; }
};

class QtJpeg : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(QtJpeg, KindAndMessagesInOrder) {
  const FixtureCase& c = GetParam();
  const Bytes bytes = c.make();
  // Any real JPEG from the writer is longer than 100 bytes, so a shorter result means the maker
  // failed.
  ASSERT_GE(bytes.size(), 100u);
  // Sizes with a rule of their own would change the kind a failing picture keeps.
  for (uint64_t ruled : {0x2000u, 0x4000u, 0x10000u}) ASSERT_NE(bytes.size(), ruled);
  // Each row writes to a fresh temporary folder, always under the name picture.jpg, so the name
  // check runs on every row.
  CTempDir dir;
  const std::string path = dir.Write("picture.jpg", bytes);
  CMessageLog log;
  // The current kind passed in is kBootOnly. Every row expects either kStillImage or kProgramOnly,
  // so no row expects that kind to be kept.
  const CSelection sel = SelectImageFile(path, kBootOnly, log.Fn());
  EXPECT_TRUE(sel.selected);
  // The status is the bare file name, two spaces, the size in decimal and "Bytes".
  EXPECT_EQ(sel.status, "picture.jpg  " + std::to_string(bytes.size()) + " Bytes");
  EXPECT_EQ(sel.kind, c.kind) << c.what << ", " << bytes.size() << " bytes";
  EXPECT_EQ(log.Texts(), c.messages) << c.what;
  // Every message shown for a picture must use the warning icon.
  for (auto& m : log.shown) EXPECT_EQ(m.second, MsgIcon::Warning);
}

// Tests are named "Row" plus their index, because the labels contain spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, QtJpeg,
    ::testing::Values(
        FixtureCase{"baseline 720x576", [] { return WriteJpeg(720, 576, false); }, kStillImage, {}},
        FixtureCase{"baseline 16x16", [] { return WriteJpeg(16, 16, false); }, kStillImage, {}},
        FixtureCase{"baseline 721x576", [] { return WriteJpeg(721, 576, false); }, kProgramOnly, {kSizeOver}},
        FixtureCase{"baseline 720x577", [] { return WriteJpeg(720, 577, false); }, kProgramOnly, {kSizeOver}},
        FixtureCase{"baseline 576x720 (on its side)", [] { return WriteJpeg(576, 720, false); }, kProgramOnly,
                    {kSizeOver}},
        FixtureCase{"progressive 720x576", [] { return WriteJpeg(720, 576, true); }, kProgramOnly,
                    {kTypeError, kSizeOver}},
        FixtureCase{"progressive 16x16", [] { return WriteJpeg(16, 16, true); }, kProgramOnly,
                    {kTypeError, kSizeOver}},
        FixtureCase{"two pictures, 160x120 then 800x600",
                    [] { return Cat(WriteJpeg(160, 120, false), WriteJpeg(800, 600, false)); }, kProgramOnly,
                    {kSizeOver}},
        FixtureCase{"two pictures, 800x600 then 160x120",
                    [] { return Cat(WriteJpeg(800, 600, false), WriteJpeg(160, 120, false)); }, kStillImage, {}},
        FixtureCase{"720x576 with a 160x120 thumbnail",
                    [] { return WithThumbnail(WriteJpeg(720, 576, false), WriteJpeg(160, 120, false)); },
                    kStillImage, {}},
        FixtureCase{"800x600 with a 160x120 thumbnail",
                    [] { return WithThumbnail(WriteJpeg(800, 600, false), WriteJpeg(160, 120, false)); },
                    kProgramOnly, {kSizeOver}},
        FixtureCase{"baseline with a progressive thumbnail",
                    [] { return WithThumbnail(WriteJpeg(320, 240, false), WriteJpeg(160, 120, true)); },
                    kProgramOnly, {kTypeError, kSizeOver}},
        FixtureCase{"over 0xFFF8 bytes", [] { return WriteJpeg(400, 300, false, Noise); }, kProgramOnly,
                    {kTooLong, kSizeOver}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// This test checks the fixtures themselves, so a change in Qt's writer shows up here rather than
// as unexplained failures in the table above.
TEST(QtJpeg, FixturesAreWhatTheyClaim) {
  // The writer really produced the frame types the table relies on.
  auto hasPair = [](const Bytes& b, uint8_t second) {
    // Looks for an FF byte followed by the given byte anywhere in the file. FF C0 is a baseline
    // frame header and FF C2 a progressive one.
    for (size_t i = 0; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == second) return true;
    return false;
  };
  // The same 720x576 picture written both ways, so only the frame type differs.
  const Bytes baseline = WriteJpeg(720, 576, false);
  const Bytes progressive = WriteJpeg(720, 576, true);
  EXPECT_TRUE(hasPair(baseline, 0xC0));
  EXPECT_FALSE(hasPair(baseline, 0xC2));
  EXPECT_TRUE(hasPair(progressive, 0xC2));
  // The plain 720x576 picture stays within the scan limit, so the baseline rows really are
  // scanned; the noise picture has to exceed it.
  EXPECT_LE(baseline.size(), 0xFFF8u);
  EXPECT_GT(WriteJpeg(400, 300, false, Noise).size(), 0xFFF8u);
  QImage back;
  // Decoding the file back confirms that the writer produced a readable JPEG of the requested
  // size.
  EXPECT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(baseline.data()), int(baseline.size()), "JPEG"));
  EXPECT_EQ(back.size(), QSize(720, 576));
}

}  // namespace
}  // namespace kelvane::test
