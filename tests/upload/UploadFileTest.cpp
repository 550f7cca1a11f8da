#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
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
    for (const auto& n : Entries()) std::filesystem::remove(n);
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
    const std::set<std::string> names = earlier ? std::set<std::string>{"Boot.Dat", "Boot.Dat.~1~"}
                                                : std::set<std::string>{"Boot.Dat"};
    EXPECT_EQ(Entries(), names);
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
    bool ownerOnly;  // key data
    mode_t expected;
  } cases[] = {
      {"a fresh name", -1, 027, false, 0640},
      {"a fresh name, another umask", -1, 022, false, 0644},
      // Key data is nobody else's business, whatever the umask.
      {"fresh key data", -1, 022, true, 0600},
      {"fresh key data, an open umask", -1, 0, true, 0600},
      // A key backup kept private stays private.
      {"an earlier private file", 0600, 022, false, 0600},
      {"an earlier file open to all", 0666, 022, false, 0666},
      {"an earlier key file open to the group", 0640, 022, true, 0640},
      {"an earlier file of an odd mode", 0604, 077, false, 0604},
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
    const bool opened = f.Open("Key.Dat", c.ownerOnly);
    const bool committed = opened && f.Commit();
    umask(old);
    ASSERT_TRUE(committed);
    struct stat st {};
    ASSERT_EQ(stat("Key.Dat", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
    EXPECT_TRUE(ReadFile("Key.Dat").empty());
  }
}

// A later Upload into the same name keeps an earlier, different backup under
// the next free number, as `cp --backup=numbered` would; the same data again
// keep nothing.
TEST_P(UploadFileTest, AnEarlierDifferentFileIsKeptAsANumberedBackup) {
  struct Case {
    const char* why;
    std::vector<std::string> before;  // names present before, besides Data.Dat
    const char* earlier;              // Data.Dat's content; nullptr: none
    const char* backup;               // the backup expected; "" none
  } cases[] = {
      {"a fresh name", {}, nullptr, ""},
      {"the same data again", {}, "the area", ""},
      {"different data", {}, "first box", "Data.Dat.~1~"},
      {"earlier backups, with a gap", {"Data.Dat.~1~", "Data.Dat.~3~"}, "first box", "Data.Dat.~4~"},
      {"names that only look like backups", {"Data.Dat.~x~", "Data.Dat.~~", "Data.Dat.~2", "Boot.Dat.~7~"}, "first box",
       "Data.Dat.~1~"},
      {"an empty earlier file", {}, "", "Data.Dat.~1~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& n : Entries()) std::filesystem::remove(n);
    std::set<std::string> expected{"Data.Dat"};
    for (const std::string& n : c.before) {
      WriteFile(n, Text("older: " + n));
      expected.insert(n);
    }
    if (c.earlier) WriteFile("Data.Dat", Text(c.earlier));
    CUploadFile f;
    ASSERT_TRUE(f.Open("Data.Dat"));
    const Bytes area = Text("the area");
    ASSERT_TRUE(f.Append(area.data(), static_cast<int>(area.size())));
    ASSERT_TRUE(f.Commit());
    EXPECT_EQ(f.BackupPath(), c.backup);
    EXPECT_EQ(ReadFile("Data.Dat"), area);
    if (*c.backup) {
      EXPECT_EQ(ReadFile(c.backup), Text(c.earlier));
      expected.insert(c.backup);
    }
    EXPECT_EQ(Entries(), expected);
    for (const std::string& n : c.before) EXPECT_EQ(ReadFile(n), Text("older: " + n)) << n;
  }
}

TEST_P(UploadFileTest, AnEarlierFileKeepsItsModeInItsBackup) {
  WriteFile("Key.Dat", Text("the first box's keys"));
  ASSERT_EQ(chmod("Key.Dat", 0600), 0);
  CUploadFile f;
  ASSERT_TRUE(f.Open("Key.Dat", true));
  const Bytes area = Text("the second box's keys");
  ASSERT_TRUE(f.Append(area.data(), static_cast<int>(area.size())));
  ASSERT_TRUE(f.Commit());
  struct stat st {};
  ASSERT_EQ(stat("Key.Dat.~1~", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile("Key.Dat.~1~"), Text("the first box's keys"));
}

// Names up to the longest the file system takes: the hidden names beside
// them never grow past it, and complete data always end under a name.
TEST_P(UploadFileTest, NamesOfAnyLengthTheFileSystemTakesAreWritten) {
  for (const size_t length : {size_t{48}, size_t{49}, size_t{240}, size_t{241}, size_t{249}, size_t{250}, size_t{255}}) {
    SCOPED_TRACE(length);
    for (const auto& n : Entries()) std::filesystem::remove(n);
    const std::string name = std::string(length - 4, 'd') + ".Dat";
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(earlier ? "an earlier file" : "a fresh name");
      if (earlier) WriteFile(name, Text("earlier"));
      CUploadFile f;
      ASSERT_TRUE(f.Open(name));
      for (const auto& n : Entries()) {
        if (n != name) {
          EXPECT_LE(n.size(), 80u) << n;
        }
      }
      const Bytes area = test::Area(3000);
      ASSERT_TRUE(f.Append(area.data(), 3000));
      // A numbered backup of a name this long would not fit a name: the
      // earlier file stays, and the data are kept beside it.
      const bool fits = length + 4 <= 255;
      EXPECT_EQ(f.Commit(), !earlier || fits);
      if (!earlier || fits) {
        EXPECT_EQ(ReadFile(name), area);
      } else {
        EXPECT_EQ(ReadFile(name), Text("earlier"));
        ASSERT_FALSE(f.KeptPath().empty());
        EXPECT_EQ(ReadFile(f.KeptPath()), area);
        EXPECT_LE(f.KeptPath().size(), 255u);
      }
      for (const auto& n : Entries()) EXPECT_NE(n[0], '.') << "left behind: " << n;
    }
  }
}

// Complete data that must not stand under the destination's name are kept
// beside it, and an earlier file there stays exactly as it was.
TEST_P(UploadFileTest, DataKeptBesideLeaveTheEarlierFileAlone) {
  for (const std::string& name : {std::string("Data.Dat"), std::string(251, 'd') + ".Dat"}) {
    SCOPED_TRACE(name.size());
    for (const auto& n : Entries()) std::filesystem::remove(n);
    WriteFile(name, Text("a good backup"));
    CUploadFile f;
    ASSERT_TRUE(f.Open(name));
    const Bytes area = test::Area(7000);
    ASSERT_TRUE(f.Append(area.data(), 7000));
    ASSERT_TRUE(f.KeepBeside());
    const std::string kept = f.KeptPath();
    EXPECT_NE(kept.find(".received-"), std::string::npos) << kept;
    EXPECT_EQ(ReadFile(kept), area);
    EXPECT_EQ(ReadFile(name), Text("a good backup"));
    EXPECT_EQ(f.BackupPath(), "");
    EXPECT_EQ(Entries(), (std::set<std::string>{name, kept}));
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

// Far more names than one chunk of the list holds (24 ports with --verify
// hold more than 64): every one of them is removed.
TEST_P(UploadFileTest, EndingAtOnceRemovesEveryNameHoweverMany) {
  std::filesystem::create_directory("readback");
  EXPECT_EQ(EndingAtOnce([] {
              static std::vector<std::unique_ptr<CUploadFile>> open;
              for (int i = 0; i < 150; ++i) {
                open.push_back(std::make_unique<CUploadFile>());
                if (!open.back()->Open("Data-" + std::to_string(i) + ".Dat")) _exit(1);
              }
              for (int i = 0; i < 40; ++i) {
                int place = -1;
                if (!CUploadFile::MakeListedDirectory("readback/dir-" + std::to_string(i), &place)) _exit(1);
              }
            }),
            7);
  EXPECT_EQ(Entries(), std::set<std::string>{"readback"});
  EXPECT_EQ(Entries("readback"), std::set<std::string>{});
}

// The end may come while another thread is creating or removing a claim or
// a hidden file: whatever the moment, nothing is left behind.
TEST_P(UploadFileTest, EndingAtOnceWhileUploadsComeAndGoLeavesNothing) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the forked child that starts these threads faults
  // inside the sanitizer's own atomic operations on the removal list's page
  // (a SEGV in its compare-and-swap, not a report of a race). The test
  // process has had threads before it forks, and the sanitizer does not
  // support a child of such a fork that goes on with threads and atomics:
  // it switches itself off after the fork and may still fail in them. The
  // plain and AddressSanitizer builds run this case.
  GTEST_SKIP() << "the sanitizer's runtime faults in this forked child";
#endif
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
      // A read-back directory made and removed as a --verify run does.
      std::thread([] {
        for (;;) {
          int place = -1;
          if (CUploadFile::MakeListedDirectory("readback", &place)) {
            rmdir("readback");
            CUploadFile::Unlist(place);
          }
        }
      }).detach();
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
