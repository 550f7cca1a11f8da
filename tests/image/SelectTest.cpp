// Choosing a file: the status text, the preselected kind and the picture check.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <ostream>

#include "TestFiles.h"
#include "image/JpegScan.h"
#include "image/Select.h"
#include "protocol/Protocol.h"

namespace kelvane::test {
namespace {

// Passed in as the current kind, so a test can tell whether the classification chose a kind or
// returned the one it was given.
constexpr int kNoKind = -1;  // the kind list as it was before the selection
const std::string kSizeOver = " Image Size Over 720*576 ";
const std::string kTooLong = "Image size is over";
const std::string kTypeError = " JPEG Image Type Error";

// A frame header: marker FF C0 (or FF C2), length, precision, height, width, components.
Bytes Frame(uint16_t height, uint16_t width, uint8_t marker = 0xC0) {
  // The length 00 11 is 17: two length bytes, the precision, two bytes each for height and width,
  // the component count and three components of three bytes. Height comes before width, high byte
  // first, so a height of 576 is written 02 40.
  return {0xFF, marker, 0x00, 0x11, 0x08, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8),
          uint8_t(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
}
// Joins the parts in order into a single byte string.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
// A start marker, one baseline frame header of 19 bytes and an end marker: 23 bytes in all. The
// height argument comes first.
Bytes Jpeg(uint16_t h, uint16_t w) { return Cat({kSoi, Frame(h, w), kEoi}); }

// ---------------------------------------------------------------------------
// Size, mark and magic: the first rule that applies, then the magic override.

struct KindCase {
  const char* what;
  // The file's total length; it may be far longer than its head.
  uint64_t size;
  // Bytes written at offset 0; kNone writes nothing there.
  Bytes head;
  int kind;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.what; }
};

class ClassifyBySize : public ::testing::TestWithParam<KindCase> {};

// The current kind is kNoKind, so every row's expected kind must come from one of the rules, never
// from the value passed in.
TEST_P(ClassifyBySize, PreselectsKind) {
  const KindCase& c = GetParam();
  CTempDir dir;
  // A name not ending in jpg, so only the size, the mark and the magic decide.
  const std::string path = dir.Make("image.bin", c.size, {{0, c.head}});
  CMessageLog log;
  // Classification by size alone raises no message.
  EXPECT_EQ(ClassifyImageFile(path, kNoKind, log.Fn()), c.kind);
  EXPECT_TRUE(log.shown.empty());
}

const Bytes kNone;
const Bytes kMark8202 = {0x82, 0x02};
const Bytes kMarkBAB0 = {0xBA, 0xB0};

// Only exact sizes have a rule: 0x2000 and 0x10000 give boot, 0x4000 gives key data, 0x20000 and
// 0x80000 give data, and 0x100000 and 0x200000 give a whole flash. Any other size gives a program.
// A leading 82 02 gives key data at any size of two bytes or more, and BA B0 does so only at 16K.
// An upper-case SATCODX in the first seven bytes overrides every size.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyBySize,
    ::testing::Values(
        KindCase{"16K whatever it begins with", 0x4000, kNone, kKeyData},
        KindCase{"16K beginning BA B0", 0x4000, kMarkBAB0, kKeyData},
        KindCase{"one byte under 16K", 0x3FFF, kNone, kProgramOnly},
        KindCase{"one byte over 16K", 0x4001, kNone, kProgramOnly},
        KindCase{"16K channel list", 0x4000, Text("SATCODX"), kSatcoDX},
        KindCase{"64K with 82 02 is key data", 0x10000, kMark8202, kKeyData},
        KindCase{"64K with BA B0 stays boot", 0x10000, kMarkBAB0, kBootOnly},
        KindCase{"64K plain", 0x10000, kNone, kBootOnly},
        KindCase{"8K", 0x2000, kNone, kBootOnly},
        KindCase{"8K - 1", 0x1FFF, kNone, kProgramOnly},
        KindCase{"8K + 1", 0x2001, kNone, kProgramOnly},
        KindCase{"64K - 1", 0xFFFF, kNone, kProgramOnly},
        KindCase{"64K + 1", 0x10001, kNone, kProgramOnly},
        KindCase{"128K", 0x20000, kNone, kDataOnly},
        KindCase{"512K", 0x80000, kNone, kDataOnly},
        KindCase{"256K is not a data size here", 0x40000, kNone, kProgramOnly},
        KindCase{"128K - 1", 0x1FFFF, kNone, kProgramOnly},
        KindCase{"1M", 0x100000, kNone, kProgramAll},
        KindCase{"2M", 0x200000, kNone, kProgramAll},
        KindCase{"1.5M", 0x180000, kNone, kProgramOnly},
        KindCase{"1M + 1", 0x100001, kNone, kProgramOnly},
        KindCase{"1M beginning 82 02 is key data", 0x100000, kMark8202, kKeyData},
        KindCase{"small file beginning 82 02", 100, kMark8202, kKeyData},
        KindCase{"two bytes 82 02", 2, kMark8202, kKeyData},
        KindCase{"one byte 82 has no mark", 1, {0x82}, kProgramOnly},
        KindCase{"empty file", 0, kNone, kProgramOnly},
        KindCase{"02 82 is no mark", 100, {0x02, 0x82}, kProgramOnly},
        KindCase{"1M channel list", 0x100000, Text("SATCODX"), kSatcoDX},
        KindCase{"64K channel list", 0x10000,
                 Text("SATCODX header"), kSatcoDX},
        KindCase{"magic alone, seven bytes", 7, Text("SATCODX"), kSatcoDX},
        KindCase{"six bytes of the magic", 6, Text("SATCOD"), kProgramOnly},
        KindCase{"lower-case magic", 100, Text("satcodx"), kProgramOnly},
        KindCase{"seventh byte differs", 100, Text("SATCODY"), kProgramOnly}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Names ending in "jpg" and the picture check, with the messages in order.

struct JpegCase {
  const char* what;
  std::string name;
  Bytes content;
  uint64_t size;  // 0: the content's own length; else the content padded with zeros
  int kind;
  std::vector<std::string> messages;
  friend void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.what; }
};

class ClassifyJpeg : public ::testing::TestWithParam<JpegCase> {};

// A picture check runs only when the name ends in jpg, compared without regard to case; every
// message it shows must be a warning.
TEST_P(ClassifyJpeg, KindAndMessages) {
  const JpegCase& c = GetParam();
  CTempDir dir;
  // A nonzero size pads the content out to that length, which moves the file onto a size rule or
  // past the scan limit.
  const std::string path = dir.Make(c.name, c.size ? c.size : c.content.size(), {{0, c.content}});
  CMessageLog log;
  EXPECT_EQ(ClassifyImageFile(path, kNoKind, log.Fn()), c.kind) << c.what;
  EXPECT_EQ(log.Texts(), c.messages) << c.what;
  for (auto& m : log.shown) EXPECT_EQ(m.second, MsgIcon::Warning) << m.first;
}

// Exactly 720 by 576, the largest picture that passes.
const Bytes kJpeg720x576 = Jpeg(576, 720);

// The rows show that the picture check can override a 16K key-data kind when it passes, but a 64K
// file keeps its boot kind. Files over 0xFFF8 bytes are not scanned and get both warnings. A file
// that fails the check keeps the kind the size rules gave it.
INSTANTIATE_TEST_SUITE_P(
    Pictures, ClassifyJpeg,
    ::testing::Values(
        JpegCase{"720 x 576 fits", "pic.jpg", kJpeg720x576, 0, kStillImage, {}},
        JpegCase{"upper-case name", "PICTURE.JPG", kJpeg720x576, 0, kStillImage, {}},
        JpegCase{"mixed-case name", "picture.JpG", kJpeg720x576, 0, kStillImage, {}},
        JpegCase{"no dot before jpg", "picturejpg", kJpeg720x576, 0, kStillImage, {}},
        JpegCase{".jpeg is not checked", "picture.jpeg", kJpeg720x576, 0, kProgramOnly, {}},
        JpegCase{"jpg inside the name is not checked", "jpg.bin", kJpeg720x576, 0, kProgramOnly, {}},
        JpegCase{"721 wide", "pic.jpg", Jpeg(576, 721), 0, kProgramOnly, {kSizeOver}},
        JpegCase{"577 high", "pic.jpg", Jpeg(577, 720), 0, kProgramOnly, {kSizeOver}},
        JpegCase{"1 x 1", "pic.jpg", Jpeg(1, 1), 0, kStillImage, {}},
        JpegCase{"width bytes D0 02 read big-endian", "pic.jpg", Jpeg(0x0240, 0xD002), 0, kProgramOnly,
                 {kSizeOver}},
        JpegCase{"last frame decides: 160x120 then 800x600", "pic.jpg",
                 Cat({kSoi, Frame(120, 160), Frame(600, 800), kEoi}), 0, kProgramOnly, {kSizeOver}},
        JpegCase{"last frame decides: 800x600 then 160x120", "pic.jpg",
                 Cat({kSoi, Frame(600, 800), Frame(120, 160), kEoi}), 0, kStillImage, {}},
        JpegCase{"progressive frame", "pic.jpg", Cat({kSoi, Frame(576, 720, 0xC2), kEoi}), 0, kProgramOnly,
                 {kTypeError, kSizeOver}},
        JpegCase{"progressive after a good baseline frame", "pic.jpg",
                 Cat({kSoi, Frame(120, 160), Frame(120, 160, 0xC2), kEoi}), 0, kProgramOnly,
                 {kTypeError, kSizeOver}},
        JpegCase{"no frame header at all", "pic.jpg", Cat({kSoi, kEoi}), 0, kProgramOnly, {kSizeOver}},
        JpegCase{"empty file", "pic.jpg", {}, 0, kProgramOnly, {kSizeOver}},
        JpegCase{"one byte", "pic.jpg", {0xFF}, 0, kProgramOnly, {kSizeOver}},
        JpegCase{"frame header ends on the last byte", "pic.jpg", Bytes{0xFF, 0xC0, 0, 0x11, 8, 2, 0x40, 2, 0xD0},
                 0, kStillImage, {}},
        JpegCase{"frame header one byte short at the end", "pic.jpg",
                 Cat({Jpeg(120, 160), Bytes{0xFF, 0xC0, 0, 0x11, 8, 0, 1, 0}}), 0, kProgramOnly, {kSizeOver}},
        JpegCase{"FF C0 as the last two bytes", "pic.jpg", Cat({Jpeg(120, 160), Bytes{0xFF, 0xC0}}), 0,
                 kProgramOnly, {kSizeOver}},
        JpegCase{"FF as the last byte is no pair", "pic.jpg", Cat({Jpeg(120, 160), Bytes{0xFF}}), 0,
                 kStillImage, {}},
        JpegCase{"FF C2 as the last two bytes", "pic.jpg", Cat({Jpeg(120, 160), Bytes{0xFF, 0xC2}}), 0,
                 kProgramOnly, {kTypeError, kSizeOver}},
        JpegCase{"longest picture file is scanned", "pic.jpg", kJpeg720x576, 0xFFF8, kStillImage, {}},
        JpegCase{"one byte too long", "pic.jpg", kJpeg720x576, 0xFFF9, kProgramOnly, {kTooLong, kSizeOver}},
        JpegCase{"64K picture keeps the boot kind", "pic.jpg", kJpeg720x576, 0x10000, kBootOnly,
                 {kTooLong, kSizeOver}},
        JpegCase{"16K picture overrides key data", "pic.jpg", kJpeg720x576, 0x4000, kStillImage, {}},
        JpegCase{"failing 16K picture stays key data", "pic.jpg", Jpeg(600, 800), 0x4000, kKeyData, {kSizeOver}},
        JpegCase{"channel list named .jpg stays a channel list", "list.jpg", Text("SATCODX"), 0, kSatcoDX,
                 {kSizeOver}},
        JpegCase{"picture beginning with the magic passes", "list.jpg", Cat({Text("SATCODX"), Jpeg(1, 1)}), 0,
                 kStillImage, {}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// The scan on its own, for the boundaries of a frame header at the end.

TEST(ScanJpeg, NeverReadsPastTheEndAndKeepsTheLastCompleteFrame) {
  // Exactly nine bytes from FF to the last width byte: complete.
  const Bytes full = {0xFF, 0xC0, 0, 0x11, 8, 0x01, 0x02, 0x03, 0x04};
  // Cuts the complete header at every length from 0 to 9 bytes.
  for (size_t n = 0; n <= full.size(); ++n) {
    // A heap copy of exactly n bytes, so a read past it is caught under ASan.
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    // A heap copy of exactly the cut length, so any read past the end lands outside the buffer.
    const CJpegScan s = ScanJpeg(cut.data(), cut.size());
    SCOPED_TRACE(n);
    // The FF C0 pair alone counts as a frame once both of its bytes are present.
    EXPECT_EQ(s.frames, n >= 2 ? 1 : 0);
    // A header cut short is flagged: with n = 5 there is one frame, it is marked as cut, and both
    // height and width stay 0.
    EXPECT_EQ(s.lastFrameCut, n >= 2 && n < 9);
    // Height and width are set only when all nine bytes are present, read high byte first.
    EXPECT_EQ(s.height, n == 9 ? 0x0102 : 0);
    EXPECT_EQ(s.width, n == 9 ? 0x0304 : 0);
  }
  // The first FF is a fill byte: the scan must also try the second FF as the start of a pair,
  // which gives height 10 and width 20.
  const Bytes overlapping = {0xFF, 0xFF, 0xC0, 0, 0x11, 8, 0, 10, 0, 20};
  const CJpegScan s = ScanJpeg(overlapping.data(), overlapping.size());
  EXPECT_EQ(s.frames, 1);
  EXPECT_EQ(s.width, 20);
  EXPECT_EQ(s.height, 10);
}

// ---------------------------------------------------------------------------
// The selection: status text, size, and files that cannot be selected.

TEST(SelectImageFile, StatusTextNamesTheFileAndItsSize) {
  // The file lies two folders deep, to show that the status names only the last part of the path.
  CTempDir dir;
  std::filesystem::create_directories(dir.Path() / "some" / "folder");
  // 1048576 is one of the exact whole-flash sizes, hence kProgramAll.
  const std::string path = dir.Make("some/folder/main.bin", 1048576);
  CMessageLog log;
  const CSelection sel = SelectImageFile(path, kNoKind, log.Fn());
  EXPECT_TRUE(sel.selected);
  EXPECT_EQ(sel.status, "main.bin  1048576 Bytes");
  EXPECT_EQ(sel.fileSize, 1048576);
  EXPECT_EQ(sel.kind, kProgramAll);
  EXPECT_TRUE(log.shown.empty());

  // Dots, a leading dot and a backslash must all appear unchanged in the status.
  const struct {
    const char* name;
    uint64_t size;
    const char* status;
  } names[] = {
      {"noextension", 5, "noextension  5 Bytes"},
      {"a.b.c", 0, "a.b.c  0 Bytes"},
      {".hidden", 12, ".hidden  12 Bytes"},
      {"back\\slash.bin", 3, "back\\slash.bin  3 Bytes"},  // a backslash is part of a Linux name
  };
  // One log serves every name, since none of these files is a picture.
  for (auto& n : names) {
    const CSelection s = SelectImageFile(dir.Make(n.name, n.size), kNoKind, log.Fn());
    EXPECT_TRUE(s.selected) << n.name;
    EXPECT_EQ(s.status, n.status);
    // The size field is a signed 32-bit value; these small sizes fit without change.
    EXPECT_EQ(s.fileSize, static_cast<int32_t>(n.size));
  }
}

// A failing picture is still selected: the warning comes with the selection, not in place of it.
TEST(SelectImageFile, MessagesOfAFailingPictureComeWithASelectedFile) {
  CTempDir dir;
  const std::string path = dir.Write("wide.JPG", Jpeg(576, 721));
  CMessageLog log;
  // The current kind is kStillImage; the failing check replaces it with the size rule's
  // kProgramOnly.
  const CSelection sel = SelectImageFile(path, kStillImage, log.Fn());
  EXPECT_TRUE(sel.selected);
  EXPECT_EQ(sel.kind, kProgramOnly);
  EXPECT_EQ(sel.status, "wide.JPG  " + std::to_string(Jpeg(576, 721).size()) + " Bytes");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{kSizeOver});
}

// Paths that cannot be opened as a regular file: no selection, no message, and the current kind is
// kept as it was.
TEST(SelectImageFile, FilesThatCannotBeOpenedAreNotSelectedSilently) {
  CTempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder");
  const std::string fifo = (dir.Path() / "pipe.bin").string();
  // Mode 0644 for the named pipe; test setup stops if it cannot be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The last path is an existing file followed by a NUL and "x". Code that stopped at the NUL
  // would open embedded.bin and select it.
  const std::string cases[] = {
      (dir.Path() / "missing.bin").string(),
      (dir.Path() / "folder").string(),
      (dir.Path() / "folder/").string(),
      fifo,  // would block a plain open() for reading
      "/dev/null",
      "",
      std::string(5000, 'a'),                               // longer than the system takes
      (dir.Path() / std::string(300, 'n')).string(),        // a name longer than the system takes
      dir.Make("embedded.bin", 4) + std::string(1, '\0') + "x",  // never cut at a NUL
  };
  // Each path is checked both through the selection and through the classification on its own.
  for (const std::string& path : cases) {
    CMessageLog log;
    const CSelection sel = SelectImageFile(path, kDataOnly, log.Fn());
    EXPECT_FALSE(sel.selected) << path.substr(0, 80);
    // kDataOnly goes in and must come back unchanged.
    EXPECT_EQ(sel.kind, kDataOnly);
    EXPECT_TRUE(log.shown.empty());
    // The classification alone must also return the kind it was given.
    EXPECT_EQ(ClassifyImageFile(path, kSatcoDX, log.Fn()), kSatcoDX);
  }
}

// An 8K file that could be read would get the boot kind, so an unchanged kKeyData shows that it
// was never read.
TEST(SelectImageFile, UnreadableFileIsNotSelected) {
  CTempDir dir;
  const std::string path = dir.Make("secret.bin", 0x2000);
  // Mode 0 denies reading to any user other than root.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The folder must stay searchable, so that the open fails on the file itself and not on the path
  // to it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  auto check = [&] {
    CMessageLog log;
    const CSelection sel = SelectImageFile(path, kKeyData, log.Fn());
    return !sel.selected && sel.kind == kKeyData && log.shown.empty();
  };
  // An ordinary user is denied the read directly, so no child process is needed.
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // Root reads any file: check as an ordinary user in a child process.
  const pid_t pid = ::fork();
  // Setup stops if fork fails.
  ASSERT_GE(pid, 0);
  // In the child: the group is dropped before the user, because a process that has already given
  // up root cannot change its group.
  if (pid == 0) {
    // Exit code 2 means the privileges could not be dropped, which is a separate failure from the
    // check itself.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  // The parent waits for its child and reads the verdict from the exit status.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means the check passed as an unprivileged user.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not drop privileges, 1: the file was selected";
}

// Opening this file succeeds but reading it at offset 0 fails; a read error must leave the kind as
// it was and show no message.
TEST(SelectImageFile, ReadErrorKeepsTheCurrentKind) {
  // A regular file whose reads fail with EIO at offset 0.
  CMessageLog log;
  // kDataOnly goes in and must come out unchanged.
  EXPECT_EQ(ClassifyImageFile("/proc/self/mem", kDataOnly, log.Fn()), kDataOnly);
  EXPECT_TRUE(log.shown.empty());
}

// If the long path were cut to 260 characters it would name the 8K file instead, giving kBootOnly;
// the expected kDataOnly proves the 128K file was read.
TEST(SelectImageFile, LongPathIsUsedWholeNeverShortened) {
  // Two files where the long path cut to 260 characters names the other one.
  CTempDir dir;
  // Adds 40-character folders until the path is at least 200 characters long.
  std::filesystem::path folder = dir.Path();
  while (folder.string().size() < 200) folder /= std::string(40, 'd');
  std::filesystem::create_directories(folder);
  // The length is chosen so that folder, separator and name together make exactly 260 characters.
  const std::string shortName = std::string(260 - folder.string().size() - 1, 'x');
  const std::string longName = shortName + "_long.bin";
  const std::string shortPath = (folder / shortName).string();
  // Confirms the arithmetic before either file is made.
  ASSERT_EQ(shortPath.size(), 260u);
  // The file at the short path is 0x2000 bytes, so it would be classified as a boot image.
  dir.Make((folder / shortName).lexically_relative(dir.Path()).string(), 0x2000);
  // The file at the long path is 0x20000 bytes, a data size, and its path runs past 260
  // characters.
  const std::string longPath = dir.Make((folder / longName).lexically_relative(dir.Path()).string(), 0x20000);
  ASSERT_GT(longPath.size(), 260u);

  CMessageLog log;
  // kNoKind, so the expected kind comes only from the file that was actually opened.
  const CSelection sel = SelectImageFile(longPath, kNoKind, log.Fn());
  EXPECT_TRUE(sel.selected);
  EXPECT_EQ(sel.status, longName + "  131072 Bytes");
  EXPECT_EQ(sel.kind, kDataOnly);
}

// A sparse 3 GiB file, so the test needs almost no disk space.
TEST(SelectImageFile, SizeBeyondSigned32BitsIsShownWhole) {
  CTempDir dir;
  const std::string path = dir.Make("huge.bin", 0xC0000000ull);  // 3 GiB, sparse
  CMessageLog log;
  const CSelection sel = SelectImageFile(path, kNoKind, log.Fn());
  EXPECT_TRUE(sel.selected);
  EXPECT_EQ(sel.status, "huge.bin  3221225472 Bytes");
  // The size does not fit a signed 32-bit field and is stored as INT32_MAX, while the status text
  // still shows the full size.
  EXPECT_EQ(sel.fileSize, INT32_MAX);
  // A size with no rule of its own gives a program.
  EXPECT_EQ(sel.kind, kProgramOnly);
}

// ---------------------------------------------------------------------------
// What a file's name and its own bytes say of its kind.

TEST(KindOfBackupName, TheNamesThisProgramsUploadsWrite) {
  // Names that this program's uploads write, including suffixes for the port or address, numbered
  // backups and received copies, each with the kind it implies. Any other name gives -1. The match
  // on the stem ignores case, as KEY.DAT shows, and the whole name must match.
  const struct {
    const char* path;
    int kind;
  } cases[] = {
      {"Data.Dat", kDataOnly},
      {"/backups/cust42/Boot.Dat", kBootOnly},
      {"Program.Dat", kProgramOnly},
      {"Flash.Dat", kProgramAll},
      {"Key.Dat", kKeyData},
      {"KEY.DAT", kKeyData},  // copied through a FAT stick
      {"Data-ttyUSB0.Dat", kDataOnly},
      {"Data-5.Dat", kDataOnly},
      {"Data-192.168.1.5_7001.Dat", kDataOnly},
      {"Key-cust42-0003.Dat", kKeyData},
      {"Data.Dat.~1~", kDataOnly},
      {"Flash-ttyUSB1.Dat.~12~", kProgramAll},
      {"Data.Dat.received-1a2b3c4d", kDataOnly},
      // Anything else says nothing.
      {"data.bin", -1},
      {"Data.Dat.bak", -1},
      {"Data.Dat.~x~", -1},
      {"Data.Dat.received-xyz", -1},
      {"MyData.Dat", -1},
      {"Data-.Dat", -1},
      {"Data-a b.Dat", -1},
      {"Datas.Dat", -1},
      {"Data", -1},
      {"Data.Dat/", -1},
      {"Still.Dat", -1},  // pictures and channel lists keep the operator's own name
  };
  // Only the name is read; none of these paths has to exist.
  for (const auto& c : cases) EXPECT_EQ(KindOfBackupName(c.path), c.kind) << c.path;
}

// Marks are read from the file's own bytes. kinds is a bitmask of every kind a mark points to,
// first is the one reported, and mark is the text explaining it.
TEST(ReadFileMarks, TheKindsAFilesOwnBytesPointAt) {
  CTempDir dir;
  // Every row writes file.bin at its size with the given patches at their offsets.
  const struct {
    const char* why;
    uint64_t size;
    std::vector<Patch> patches;
    unsigned kinds;
    int first;
    const char* mark;
  } cases[] = {
      {"zeros: no mark", 262144, {}, 0, -1, ""},
      {"a program's area byte", 262144, {{262144 - 11, {0x45}}}, 1u << kProgramOnly, kProgramOnly,
       "its area byte 11 bytes before the end is 0x45, a program's"},
      {"just below a program's", 5000, {{5000 - 11, {0x3F}}}, 0, -1, ""},
      {"just above", 5000, {{5000 - 11, {0x50}}}, 0, -1, ""},
      {"a boot image", 65536, {{0xFFF5, {0x1A}}}, 1u << kBootOnly, kBootOnly,
       "a boot image's size with its area byte 0x1A at 0xFFF5"},
      {"a whole flash", 1048576, {{0xFFF5, {0x10}}}, 1u << kProgramAll, kProgramAll,
       "a whole flash's size with the boot area byte 0x10 at 0xFFF5"},
      {"a boot byte in a file of another size", 70000, {{0xFFF5, {0x10}}}, 0, -1, ""},
      {"key data", 16384, {{0, {0x82, 0x02}}}, 1u << kKeyData, kKeyData, "it begins with the key-data mark 82 02"},
      {"key data that also ends like a program", 65536, {{0, {0xBA, 0xB0}}, {0xFFF5, {0x41}}},
       1u << kKeyData | 1u << kProgramOnly, kKeyData, "it begins with the key-data mark BA B0"},
      {"a channel list", 3000, {{0, Text("SATCODX103")}}, 1u << kSatcoDX, kSatcoDX, "it begins with SATCODX"},
      {"a picture", 3000, {{0, {0xFF, 0xD8, 0xFF, 0xE0}}}, 1u << kStillImage, kStillImage,
       "it begins FF D8 FF, as a JPEG picture"},
      {"shorter than any mark", 1, {{0, {0x45}}}, 0, -1, ""},
      {"empty", 0, {}, 0, -1, ""},
  };
  // SCOPED_TRACE tags each failure with the row's reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The same name is rewritten for each row, at that row's size and with its patches.
    const CFileMarks m = ReadFileMarks(dir.Make("file.bin", c.size, c.patches));
    EXPECT_EQ(m.kinds, c.kinds);
    EXPECT_EQ(m.first, c.first);
    EXPECT_EQ(m.mark, c.mark);
    // A data area carries no mark of its own: any mark goes against it.
    EXPECT_EQ(m.Contradict(kDataOnly), c.kinds != 0);
    // Rows without a mark have first equal to -1 and are skipped here.
    if (c.first >= 0) {
      // A file never contradicts the kind that its own first mark names.
      EXPECT_FALSE(m.Contradict(c.first));
    }
  }
  // A missing file yields no kinds at all rather than an error.
  EXPECT_EQ(ReadFileMarks((dir.Path() / "missing.bin").string()).kinds, 0u);
}

}  // namespace
}  // namespace kelvane::test
