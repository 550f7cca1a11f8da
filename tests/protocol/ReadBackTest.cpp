// Checking a transfer after the fact: two files compared byte for byte, a
// file's SHA-256, and the private directory that read-backs go into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "image/TestFiles.h"
#include "protocol/ReadBack.h"

namespace kelvane {
namespace {

// Fixture giving each test its own temporary directory. Write stores a string's bytes there under
// a name and returns the full path.
class ReadBackTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    return dir.Write(name, test::Bytes(bytes.begin(), bytes.end()));
  }
  test::CTempDir dir;
  // Members are initialised in declaration order, so dir is built before dir_ reads its path;
  // moving dir_ above dir would read an unconstructed object.
  const std::string dir_ = dir.Path().string();
};

TEST_F(ReadBackTest, CompareFindsTheFirstDifferenceAndCountsThem) {
  // Large enough to span several of the comparison's buffers.
  std::string base(200000, '\0');
  // Byte i is i * 7 + (i >> 9), cut to a char. The second term shifts the 256-byte cycle of i * 7
  // every 512 bytes, so offset 0 holds 0 and offset 512 holds 1, and a block read from the wrong
  // place shows.
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7 + (i >> 9));
  // Inverts every bit at each listed offset, so those bytes are sure to differ, then cuts or pads
  // the copy with 'z' to size. The flips come first, so offsets must be below 200000.
  auto changed = [&](std::vector<size_t> at, size_t size) {
    std::string s = base;
    for (size_t i : at) s[i] = static_cast<char>(~s[i]);
    s.resize(size, 'z');
    return s;
  };
  // limit caps how many bytes are compared. compared and differing are the expected counts, first
  // is the expected first differing offset or -1 for none, and secondBytes is the second file's
  // size.
  struct Case {
    const char* name;
    std::string second;
    uint64_t limit;
    uint64_t compared, differing;
    int64_t first;
    uint64_t secondBytes;
  } cases[] = {
      {"the same", base, UINT64_MAX, 200000, 0, -1, 200000},
      {"one byte at the start", changed({0}, 200000), UINT64_MAX, 200000, 1, 0, 200000},
      {"across buffers", changed({65535, 65536, 199999}, 200000), UINT64_MAX, 200000, 3, 65535, 200000},
      {"second shorter, same so far", base.substr(0, 70000), UINT64_MAX, 70000, 0, -1, 70000},
      {"second longer", base + "tail", UINT64_MAX, 200000, 0, -1, 200004},
      {"shorter and different", changed({5}, 100), UINT64_MAX, 100, 1, 5, 100},
      {"a difference past the limit", changed({150000}, 200000), 100000, 100000, 0, -1, 200000},
      {"empty", "", UINT64_MAX, 0, 0, -1, 0},
  };
  // The first file is written once from base. Each case rewrites the same "second" file, so
  // firstBytes stays 200000 throughout.
  const std::string first = Write("first", base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the common length counts. A longer second file compares 200000 bytes with no difference
    // for its "tail". A 100-byte one compares 100 and finds the flip at 5. A flip at 150000 lies
    // past a 100000 limit and is not counted.
    const CByteComparison r = CompareFiles(first, Write("second", c.second), c.limit);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.firstBytes, 200000u);
    EXPECT_EQ(r.secondBytes, c.secondBytes);
    EXPECT_EQ(r.compared, c.compared);
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.firstDifference, c.first);
  }
  // A second file that does not exist gives read false rather than a zero-length comparison.
  EXPECT_FALSE(CompareFiles(first, dir_ + "/missing").read);
  // The offset is shown in decimal, then in hex in brackets: 4660 is 0x1234.
  EXPECT_EQ(OffsetText(4660), "4660 (0x1234)");
}

TEST_F(ReadBackTest, TheReadBackDirectoryIsPrivateAndGoesAwayWithItsFiles) {
  // The third argument 1 overwrites any existing TMPDIR, so the directory is made inside the
  // fixture's directory.
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string made, file;
  {
    CReadBackDir d;
    std::string error;
    ASSERT_TRUE(d.Create(&error)) << error;
    made = d.Path();
    // rfind with position 0 returns 0 only when the path starts with the prefix.
    EXPECT_EQ(made.rfind(dir_ + "/kelvane-readback-", 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    // Only the permission bits are compared: owner read, write and search, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    file = d.File("area");
    // Putting a file in means the directory is not empty when d goes out of scope.
    std::ofstream(file) << "read back";
  }
  unsetenv("TMPDIR");
  struct stat st {};
  // With d destroyed at the brace, stat failing on both paths shows the file and the directory are
  // both gone.
  EXPECT_NE(stat(file.c_str(), &st), 0);
  EXPECT_NE(stat(made.c_str(), &st), 0);
  // A directory that cannot be written in: said, not ignored.
  setenv("TMPDIR", (dir_ + "/none").c_str(), 1);
  CReadBackDir d;
  std::string error;
  EXPECT_FALSE(d.Create(&error));
  EXPECT_NE(error.find(dir_ + "/none"), std::string::npos) << error;
  unsetenv("TMPDIR");
}

TEST_F(ReadBackTest, Sha256OfAFile) {
  // Known digests: the empty file, "abc", and a file longer than one read.
  EXPECT_EQ(FileSha256(Write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(FileSha256(Write("abc", "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256(Write("million", std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // A file that cannot be read gives an empty digest string.
  EXPECT_EQ(FileSha256(dir_ + "/missing"), "");
}

}  // namespace
}  // namespace kelvane
