// The kelvane-box program, run as an operator or a script would run it.

// g++ 12 with the sanitizers warns that std::regex's compiler moves a
// std::function whose invoker may be uninitialized: a false alarm inside its
// own headers (GCC bug 105562). It arises in the headers' code, so only a
// pragma ahead of every include reaches it: for this file alone.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "BoxTestSupport.h"

extern char** environ;

namespace kelvane::box::test {
namespace {

// One run of the program with its standard output on a pipe.
class CBoxProcess {
 public:
  // withStderr: standard error goes where standard output goes.
  explicit CBoxProcess(std::vector<std::string> args, bool withStderr = false) {
    args.insert(args.begin(), KELVANE_BOX_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (withStderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, KELVANE_BOX_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~CBoxProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The next line of standard output, or "" after timeoutMs.
  std::string Line(int timeoutMs = 3000) {
    std::string line;
    const uint32_t t0 = GetTickMs();
    while (GetTickMs() - t0 < static_cast<uint32_t>(timeoutMs)) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  // Everything up to the end of standard output.
  std::string Rest(int timeoutMs = 3000) {
    std::string text;
    const uint32_t t0 = GetTickMs();
    while (GetTickMs() - t0 < static_cast<uint32_t>(timeoutMs)) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // The exit status, or -1 if the program is still running after timeoutMs.
  int Wait(int timeoutMs) {
    const uint32_t t0 = GetTickMs();
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (GetTickMs() - t0 > static_cast<uint32_t>(timeoutMs)) return -1;
      SleepMs(10);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kelvane-box-" + std::to_string(getpid()) + "-" + name;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(BoxProgram, HelpDocumentsTheOptionsAndUsageErrorsAreRefused) {
  {
    CBoxProcess help({"--help"});
    const std::string text = help.Rest();
    EXPECT_EQ(help.Wait(3000), 0);
    for (const char* option : {"--signature", "--mode", "--noise", "--repeat", "--area", "--area-file",
                               "--flash-out", "--pace", "--fault", "--once", "--transfers", "--link", "--power-fifo", "misstore"})
      EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  {
    CBoxProcess version({"--version"}, true);
    const std::string text = version.Rest();
    EXPECT_EQ(version.Wait(3000), 0);
    EXPECT_EQ(text, "kelvane-box " KELVANE_VERSION "\n");
  }
  // Each refusal says what is wrong with the command line.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } bad[] = {
      {{"--mode", "50"}, "--mode is 20, 30 or 40"},
      {{"--signature", "0304"}, "--signature takes three hex bytes"},
      {{"--fault", "nak:block=x"}, "block"},
      {{"--repeat"}, "--repeat needs a value"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"stray"}, "unknown argument stray"},
  };
  for (const auto& b : bad) {
    CBoxProcess p(b.args, true);
    const std::string text = p.Rest();
    EXPECT_EQ(p.Wait(3000), 2) << b.args[0];
    EXPECT_NE(text.find(b.says), std::string::npos) << b.args[0] << ": " << text;
    if (b.says.find("needs a value") == std::string::npos) {
      EXPECT_EQ(text.find("needs a value"), std::string::npos) << text;
    }
  }
}

TEST(BoxProgram, ServesOneDownloadThroughItsLinkAndWritesTheFlash) {
  const std::string link = TempPath("line");
  const std::string flash = TempPath("flash.bin");
  unlink(flash.c_str());
  CBoxProcess box({"--once", "--repeat", "50", "--flash-ms", "50", "--link", link, "--flash-out", flash});
  const std::string slave = box.Line();
  ASSERT_FALSE(slave.empty());
  ASSERT_TRUE(IsLink(link));
  CTestPc pc;
  ASSERT_TRUE(pc.Open(link));
  // The box keeps announcing until the request's first letter arrives.
  std::vector<uint8_t> seen;
  for (int i = 0; i < 100 && (seen.size() < 3 || seen[seen.size() - 3] != 0x03); ++i) {
    const auto b = pc.Take(1, 500);
    seen.insert(seen.end(), b.begin(), b.end());
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(seen.end() - 3, seen.end()), (std::vector<uint8_t>{0x03, 0x04, 0x30}));
  pc.Put({kLetterRequest});
  pc.Drain(120);  // an announcement that was already on its way
  const auto file = Pattern(100);
  std::vector<uint8_t> rest{kLetterDownload, 0x4F, 0x00, 0x00, 0x00};
  AppendBe32(rest, 100);
  rest.insert(rest.end(), {0x00, 0x04});
  pc.Put(rest);
  SleepMs(30);
  pc.Speed(4);
  EXPECT_EQ(pc.Take(1), std::vector<uint8_t>{kLetterAccept});
  std::vector<uint8_t> block = file;
  AppendBe32(block, ByteSum(file.data(), 100));
  pc.Put(block);
  EXPECT_EQ(pc.Take(2), (std::vector<uint8_t>{kLetterGood, kClosingReply}));
  EXPECT_EQ(box.Wait(3000), 0);
  std::ifstream in(flash, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), file);
  EXPECT_FALSE(IsLink(link));
  unlink(flash.c_str());
}

// Two transfers, each after its own power-on: a Download, then an Upload
// that reads back what it wrote (the box was given no area of its own).
TEST(BoxProgram, APowerFifoSwitchesTheBoxOnForEachTransfer) {
  const std::string fifo = TempPath("power");
  unlink(fifo.c_str());
  const std::string press = "printf x > '" + fifo + "'";
  CBoxProcess box({"--transfers", "2", "--repeat", "0", "--flash-ms", "50", "--power-fifo", fifo});
  const std::string slave = box.Line();
  ASSERT_FALSE(slave.empty());
  struct stat st {};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  CTestPc pc;
  ASSERT_TRUE(pc.Open(slave));
  EXPECT_TRUE(pc.Take(1, 400).empty());  // off
  const std::vector<uint8_t> signature{0x03, 0x04, 0x30};

  ASSERT_EQ(std::system(press.c_str()), 0);
  ASSERT_EQ(pc.Take(3), signature);
  const auto file = Pattern(100);
  std::vector<uint8_t> request{kLetterRequest, kLetterDownload, 0x4F, 0x00, 0x00, 0x00};
  AppendBe32(request, 100);
  request.insert(request.end(), {0x00, 0x04});
  pc.Put(request);
  SleepMs(30);
  pc.Speed(4);
  EXPECT_EQ(pc.Take(1), std::vector<uint8_t>{kLetterAccept});
  std::vector<uint8_t> block = file;
  AppendBe32(block, ByteSum(file.data(), 100));
  pc.Put(block);
  EXPECT_EQ(pc.Take(2), (std::vector<uint8_t>{kLetterGood, kClosingReply}));
  EXPECT_TRUE(pc.Take(1, 400).empty());  // off again until the next press

  ASSERT_EQ(std::system(press.c_str()), 0);
  pc.Speed(0);
  ASSERT_EQ(pc.Take(3), signature);
  pc.Put({kLetterRequest, kLetterUpload, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04});
  const auto record = pc.Take(12);
  ASSERT_EQ(record.size(), 12u);
  EXPECT_EQ(record[9], 100);  // the size, big-endian in bytes 6 to 9
  pc.Speed(4);
  const auto sent = pc.Take(1 + 100 + 4);
  ASSERT_EQ(sent.size(), 105u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 1, sent.begin() + 101), file);
  pc.Put({kLetterGood});
  EXPECT_EQ(box.Wait(3000), 0);
  EXPECT_NE(stat(fifo.c_str(), &st), 0);  // the FIFO it made went with it
}

TEST(BoxProgram, RefusesAPowerFifoPathThatHoldsSomethingElse) {
  const std::string path = TempPath("not-a-fifo");
  std::ofstream(path) << "keep";
  CBoxProcess box({"--power-fifo", path}, true);
  const std::string text = box.Rest();
  EXPECT_EQ(box.Wait(3000), 1);
  EXPECT_NE(text.find("not a FIFO"), std::string::npos) << text;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  unlink(path.c_str());
}

TEST(BoxProgram, EndsCleanlyOnATerminationSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string link = TempPath("sig-line");
    CBoxProcess box({"--repeat", "20", "--link", link});
    ASSERT_FALSE(box.Line().empty());
    ASSERT_TRUE(IsLink(link));
    SleepMs(50);
    ASSERT_EQ(kill(box.Pid(), sig), 0);
    EXPECT_EQ(box.Wait(3000), 0) << sig;
    EXPECT_FALSE(IsLink(link));
  }
}

// The README's example of the simulated box, run exactly as written (in a
// scratch folder whose build/ holds the programs): it makes its image, the
// box paces the line, and the box ends up holding the image.
TEST(BoxProgram, TheReadmeExampleWorksAsWritten) {
  std::ifstream readme(KELVANE_README);
  ASSERT_TRUE(readme) << KELVANE_README;
  std::string line, script;
  bool inSection = false, inBlock = false;
  while (std::getline(readme, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inBlock) break;
      inSection = line == "## The simulated box";
      continue;
    }
    if (!inSection) continue;
    if (line.rfind("    ", 0) == 0) {
      inBlock = true;
      script += line.substr(4) + "\n";
    } else if (inBlock && !line.empty()) {
      break;
    }
  }
  ASSERT_NE(script.find("build/kelvane-cli"), std::string::npos) << script;

  char tmpl[] = "/tmp/kelvane-readme-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exe = KELVANE_BOX_EXE;
  ASSERT_EQ(std::string(KELVANE_CLI_EXE).substr(0, exe.rfind('/')), exe.substr(0, exe.rfind('/')));
  ASSERT_EQ(symlink(exe.substr(0, exe.rfind('/')).c_str(), (dir + "/build").c_str()), 0);
  {
    std::ofstream out(dir + "/example.sh");
    out << script;
  }
  const std::string command = "cd '" + dir + "' && sh example.sh > out.txt 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream outFile(dir + "/out.txt");
  const std::string output((std::istreambuf_iterator<char>(outFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Upgrade Complete"), std::string::npos) << output;
  EXPECT_NE(output.find("the box holds main.bin"), std::string::npos) << output;
  EXPECT_NE(output.find("kelvane-box: transfer 1: download, LinkMode 0x30, 20000 bytes, 9600 -> 115200 bit/s: done"),
            std::string::npos)
      << output;
  // The line was paced: 20000 bytes at 115200 bit/s take 1.74 s at least.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex(R"((\d+) bytes in ([0-9.]+) s)"))) << output;
  EXPECT_EQ(m[1].str(), "20000");
  EXPECT_GE(std::stod(m[2].str()), 1.7) << output;
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace kelvane::box::test
