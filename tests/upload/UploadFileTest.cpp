#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "protocol/ReceiverState.h"
#include "UploadTestSupport.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::Entries;
using test::ReadFile;
using test::Text;
using test::WriteFile;

// Every case runs twice: with the unnamed temporary file the file system
// offers here, and with the named one used where it offers none.
class UploadFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    CUploadFile::UseNamedTemporaryForTest(GetParam());
  }
  void TearDown() override { CUploadFile::UseNamedTemporaryForTest(false); }

  // Names in the directory other than the ones the test made itself.
  std::set<std::string> Extra(const std::set<std::string>& own) {
    std::set<std::string> extra;
    for (auto& n : Entries())
      if (!own.count(n)) extra.insert(n);
    return extra;
  }

  test::CScratchDir dir;
};

TEST_P(UploadFileTest, TheDestinationChangesOnlyAtCommit) {
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier file" : "fresh name");
    std::filesystem::remove("Boot.Dat");
    if (earlier) WriteFile("Boot.Dat", Text("earlier backup"));
    CUploadFile f;
    ASSERT_TRUE(f.Open("Boot.Dat"));
    EXPECT_TRUE(f.IsOpen());
    const Bytes area = test::Area(5000);
    ASSERT_TRUE(f.Append(area.data(), 2048));
    ASSERT_TRUE(f.Append(area.data() + 2048, 2952));

    // While the data arrive the destination name shows what it showed before;
    // a temporary file, if it has a name at all, is hidden and cannot be
    // taken for an area file.
    EXPECT_EQ(test::Exists("Boot.Dat"), earlier);
    if (earlier) {
      EXPECT_EQ(ReadFile("Boot.Dat"), Text("earlier backup"));
    }
    // The claim on the name is hidden too.
    auto extra = Extra({"Boot.Dat"});
    EXPECT_EQ(extra.erase(".Boot.Dat.lock"), 1u);
    if (GetParam()) {
      ASSERT_EQ(extra.size(), 1u);
      EXPECT_EQ(extra.begin()->rfind(".Boot.Dat.part-", 0), 0u) << *extra.begin();
    } else {
      EXPECT_TRUE(extra.empty());
    }

    ASSERT_TRUE(f.Commit());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(ReadFile("Boot.Dat"), area);
    EXPECT_EQ(Entries(), std::set<std::string>{"Boot.Dat"});
  }
}

TEST_P(UploadFileTest, AnUnfinishedFileLeavesNoTrace) {
  enum class End { Discard, Destroy, Reopen };
  for (const End end : {End::Discard, End::Destroy, End::Reopen}) {
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "end " << static_cast<int>(end) << (earlier ? " earlier file" : " fresh name"));
      std::filesystem::remove("Data.Dat");
      if (earlier) WriteFile("Data.Dat", Text("earlier backup"));
      {
        CUploadFile f;
        ASSERT_TRUE(f.Open("Data.Dat"));
        const Bytes part = test::Area(3000);
        ASSERT_TRUE(f.Append(part.data(), 3000));
        if (end == End::Discard) {
          f.Discard();
          EXPECT_FALSE(f.IsOpen());
          EXPECT_FALSE(f.Commit());  // nothing left to commit
        }
        if (end == End::Reopen) {
          // A new Upload on the same connection drops the unfinished one.
          ASSERT_TRUE(f.Open("Key.Dat"));
          f.Discard();
        }
      }
      EXPECT_EQ(test::Exists("Data.Dat"), earlier);
      if (earlier) {
        EXPECT_EQ(ReadFile("Data.Dat"), Text("earlier backup"));
      }
      EXPECT_EQ(Entries(), earlier ? std::set<std::string>{"Data.Dat"} : std::set<std::string>{});
    }
  }
}

TEST_P(UploadFileTest, RefusesNamesItCannotCreateOrMustNotReplace) {
  std::filesystem::create_directory("adir");
  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"", "an empty status text names no file"},
      {"missing/Flash.Dat", "a directory that does not exist"},
      {"adir", "a directory of that name"},
      {"Flash.Dat/", "a name ending in a slash"},
      {"/dev/null", "a device: renaming over it would destroy it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CUploadFile f;
    EXPECT_FALSE(f.Open(c.path));
    EXPECT_FALSE(f.IsOpen());
    const Bytes b = Text("x");
    EXPECT_FALSE(f.Append(b.data(), 1));
    EXPECT_FALSE(f.Commit());
  }
  EXPECT_EQ(Entries(), std::set<std::string>{"adir"});
  EXPECT_TRUE(Entries("adir").empty());
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_P(UploadFileTest, AFullDiskFailsTheWriteAndKeepsTheEarlierFile) {
  WriteFile("Flash.Dat", Text("earlier backup"));
  CUploadFile f;
  ASSERT_TRUE(f.Open("Flash.Dat"));
  const Bytes area = test::Area(8192);
  {
    test::CFileSizeLimit limit(4096);
    ASSERT_TRUE(f.Append(area.data(), 2048));
    ASSERT_TRUE(f.Append(area.data() + 2048, 2048));
    EXPECT_FALSE(f.Append(area.data() + 4096, 2048));
  }
  f.Discard();
  EXPECT_EQ(ReadFile("Flash.Dat"), Text("earlier backup"));
  EXPECT_EQ(Entries(), std::set<std::string>{"Flash.Dat"});
}

TEST_P(UploadFileTest, TheModeIsTheEarlierFilesOrThatOfAPlainCreate) {
  struct Case {
    const char* why;
    int earlier;  // the earlier file's mode; -1: none
    mode_t mask;
    mode_t expected;
  } cases[] = {
      {"a fresh name", -1, 027, 0640},
      {"a fresh name, another umask", -1, 022, 0644},
      // A key backup kept private stays private.
      {"an earlier private file", 0600, 022, 0600},
      {"an earlier file open to all", 0666, 022, 0666},
      {"an earlier file of an odd mode", 0604, 077, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove("Key.Dat");
    if (c.earlier >= 0) {
      WriteFile("Key.Dat", Text("earlier backup"));
      ASSERT_EQ(chmod("Key.Dat", static_cast<mode_t>(c.earlier)), 0);
    }
    const mode_t old = umask(c.mask);
    CUploadFile f;
    const bool opened = f.Open("Key.Dat");
    const bool committed = opened && f.Commit();
    umask(old);
    ASSERT_TRUE(committed);
    struct stat st {};
    ASSERT_EQ(stat("Key.Dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
    EXPECT_TRUE(ReadFile("Key.Dat").empty());
  }
}

TEST_P(UploadFileTest, ASymbolicLinkIsReplacedNeverWrittenThrough) {
  // A link planted under the destination's name points at a file of the
  // operator's, a missing file, a directory, a device: the link is replaced,
  // as mv would replace it, and what it points to stays as it was.
  std::filesystem::create_directory("private");
  WriteFile("private/key.bin", Text("the operator's own file"));
  ASSERT_EQ(chmod("private/key.bin", 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat("private/key.bin", &before), 0);
  struct Case {
    const char* target;
    const char* why;
  } cases[] = {
      {"private/key.bin", "a file of the operator's"},
      {"private/missing.bin", "a name that does not exist"},
      {"private", "a directory"},
      {"/dev/null", "a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove("Flash.Dat");
    std::filesystem::create_symlink(c.target, "Flash.Dat");
    CUploadFile f;
    ASSERT_TRUE(f.Open("Flash.Dat"));
    const Bytes area = test::Area(100);
    ASSERT_TRUE(f.Append(area.data(), 100));
    ASSERT_TRUE(f.Commit());
    EXPECT_FALSE(std::filesystem::is_symlink("Flash.Dat"));
    EXPECT_EQ(ReadFile("Flash.Dat"), area);
    EXPECT_EQ(Entries(), (std::set<std::string>{"Flash.Dat", "private"}));
    EXPECT_EQ(Entries("private"), std::set<std::string>{"key.bin"});
    EXPECT_EQ(ReadFile("private/key.bin"), Text("the operator's own file"));
    struct stat after {};
    ASSERT_EQ(stat("private/key.bin", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_P(UploadFileTest, OneUploadIntoANameAtATime) {
  CUploadFile first;
  ASSERT_TRUE(first.Open("Flash.Dat"));
  EXPECT_FALSE(first.NameInUse());
  // The same name, however it is spelt, is taken; another name is not.
  for (const char* same : {"Flash.Dat", "./Flash.Dat", "sub/../Flash.Dat"}) {
    SCOPED_TRACE(same);
    std::filesystem::create_directory("sub");
    CUploadFile second;
    EXPECT_FALSE(second.Open(same));
    EXPECT_TRUE(second.NameInUse());
    EXPECT_FALSE(second.IsOpen());
  }
  CUploadFile other;
  ASSERT_TRUE(other.Open("Boot.Dat"));
  other.Discard();
  const Bytes area = test::Area(100);
  ASSERT_TRUE(first.Append(area.data(), 100));
  ASSERT_TRUE(first.Commit());
  // Let go at the end, and nothing of the claim stays behind.
  EXPECT_EQ(Entries(), (std::set<std::string>{"Flash.Dat", "sub"}));
  CUploadFile after;
  EXPECT_TRUE(after.Open("Flash.Dat"));
  EXPECT_FALSE(after.NameInUse());
  after.Discard();
  EXPECT_EQ(ReadFile("Flash.Dat"), area);
  EXPECT_EQ(Entries(), (std::set<std::string>{"Flash.Dat", "sub"}));
}

TEST_P(UploadFileTest, AClaimLeftByAKilledProgramDoesNotBlock) {
  // A program killed outright leaves its lock file, but no lock.
  WriteFile(".Data.Dat.lock", {});
  CUploadFile f;
  ASSERT_TRUE(f.Open("Data.Dat"));
  ASSERT_TRUE(f.Commit());
  EXPECT_EQ(Entries(), std::set<std::string>{"Data.Dat"});
}

TEST_P(UploadFileTest, ALinkPlantedAsTheClaimIsNotFollowed) {
  WriteFile("victim", Text("keep me"));
  std::filesystem::create_symlink("victim", ".Data.Dat.lock");
  CUploadFile f;
  EXPECT_FALSE(f.Open("Data.Dat"));
  EXPECT_FALSE(f.NameInUse());
  EXPECT_EQ(ReadFile("victim"), Text("keep me"));
  EXPECT_EQ(Entries(), (std::set<std::string>{".Data.Dat.lock", "victim"}));
}

TEST_P(UploadFileTest, ACompleteFileThatCannotTakeItsNameIsKeptBesideIt) {
  std::filesystem::create_directory("backups");
  for (const std::string dest : {"Boot.Dat", "backups/Boot.Dat"}) {
    SCOPED_TRACE(dest);
    CUploadFile f;
    ASSERT_TRUE(f.Open(dest));
    const Bytes area = test::Area(3000);
    ASSERT_TRUE(f.Append(area.data(), 3000));
    // Someone else takes the name meanwhile (here with a directory, which
    // no rename may replace).
    std::filesystem::create_directory(dest);
    EXPECT_FALSE(f.Commit());
    const std::string kept = f.KeptPath();
    EXPECT_EQ(kept.rfind(dest + ".received-", 0), 0u) << kept;
    EXPECT_EQ(ReadFile(kept), area);
    EXPECT_TRUE(std::filesystem::is_directory(dest));
    const std::string dir = dest.find('/') == std::string::npos ? "." : "backups";
    const std::string keptName = kept.substr(kept.rfind('/') == std::string::npos ? 0 : kept.rfind('/') + 1);
    std::set<std::string> expected{"Boot.Dat", keptName};
    if (dir == ".") expected.insert("backups");
    EXPECT_EQ(Entries(dir), expected);
  }
}

// Runs `body` in a child process, which ends as a second Ctrl-C ends the
// front end; the child's exit status.
int EndingAtOnce(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    CUploadFile::RemoveUnfinishedFilesAndExit(7);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(UploadFileTest, AProgramThatMustEndAtOnceRemovesItsHiddenFiles) {
  WriteFile("Boot.Dat", Text("earlier backup"));
  EXPECT_EQ(EndingAtOnce([] {
              // Files of Uploads that ended in order are not touched.
              CUploadFile c;
              if (!c.Open("Data.Dat") || !c.Commit()) _exit(1);
              static CUploadFile a, b;  // still open as the process ends
              if (!a.Open("Boot.Dat") || !b.Open("Key.Dat")) _exit(1);
              const Bytes area = test::Area(3000);
              if (!a.Append(area.data(), 3000)) _exit(1);
            }),
            7);
  EXPECT_EQ(Entries(), (std::set<std::string>{"Boot.Dat", "Data.Dat"}));
  EXPECT_EQ(ReadFile("Boot.Dat"), Text("earlier backup"));
}

// The end may come while another thread is creating or removing a claim or
// a hidden file: whatever the moment, nothing is left behind.
TEST_P(UploadFileTest, EndingAtOnceWhileUploadsComeAndGoLeavesNothing) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int status = EndingAtOnce([round] {
      std::atomic<int> opened{0};
      for (const char* name : {"Boot.Dat", "Key.Dat"}) {
        std::thread([name, &opened] {
          for (;;) {
            CUploadFile f;
            if (f.Open(name)) opened.fetch_add(1);
            f.Discard();
          }
        }).detach();
      }
      while (opened.load() < 20 + round * 7) std::this_thread::yield();
    });
    ASSERT_EQ(status, 7);
    ASSERT_EQ(Entries(), std::set<std::string>{});
  }
}

TEST_P(UploadFileTest, ACommitThatCannotPutTheFileInPlaceFails) {
  std::filesystem::create_directory("backups");
  CUploadFile f;
  ASSERT_TRUE(f.Open("backups/Boot.Dat"));
  const Bytes area = test::Area(100);
  ASSERT_TRUE(f.Append(area.data(), 100));
  std::filesystem::rename("backups", "moved");
  EXPECT_FALSE(f.Commit());
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.KeptPath(), "");
  EXPECT_EQ(Entries(), std::set<std::string>{"moved"});
  // A named temporary file and the claim moved with their directory; they
  // are not removed from there, but they are hidden and never take the
  // destination's name.
  for (const auto& n : Entries("moved"))
    EXPECT_TRUE(n.rfind(".Boot.Dat.part-", 0) == 0 || n == ".Boot.Dat.lock") << n;
}

INSTANTIATE_TEST_SUITE_P(Temporary, UploadFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

}  // namespace
}  // namespace kelvane
