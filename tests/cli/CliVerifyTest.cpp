// The power command of --power-cmd, a process of its own: its lines, its exit
// status, a hung one killed with what it started.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "image/TestFiles.h"
#include "CliPower.h"

namespace kelvane::cli {
namespace {

using namespace std::chrono_literals;

class CliVerifyTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    return dir.Write(name, test::Bytes(bytes.begin(), bytes.end()));
  }
  test::CTempDir dir;
  const std::string dir_ = dir.Path().string();
};

// Runs the command to its end; its lines and failure.
struct PowerRun {
  std::vector<std::string> lines;
  std::string failure;
  std::chrono::steady_clock::duration took;
};
PowerRun RunPower(const std::string& command, std::chrono::milliseconds limit = 5000ms) {
  PowerRun run;
  CPowerCommand power;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(power.Start(
      command, "/dev/ttyUSB3", [&run](const std::string& line) { run.lines.push_back(line); }, limit, &error))
      << error;
  while (!power.Ended()) {
    power.Poll();
    std::this_thread::sleep_for(5ms);
  }
  run.took = std::chrono::steady_clock::now() - start;
  run.failure = power.Failure();
  return run;
}

TEST_F(CliVerifyTest, PowerCommandLinesExitStatusAndPort) {
  struct Case {
    const char* command;
    std::vector<std::string> lines;
    std::string failure;
  } cases[] = {
      {"echo on $KELVANE_PORT", {"on /dev/ttyUSB3"}, ""},
      {"echo out; echo err >&2; printf 'no line break'", {"out", "err", "no line break"}, ""},
      {"echo relay busy; exit 3", {"relay busy"}, "the power command failed (exit status 3)"},
      {"kill -TERM $$", {}, "the power command was ended by signal 15"},
      {"no-such-relay-tool-here 2>/dev/null", {}, "the power command failed (exit status 127)"},
      // The front end ignores SIGPIPE; a command gets it back as the default,
      // so a pipeline's writer ends quietly instead of complaining.
      {"yes | head -c 3 >/dev/null; echo done", {"done"}, ""},
  };
  const auto ignored = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const PowerRun run = RunPower(c.command);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.failure, c.failure);
  }
  signal(SIGPIPE, ignored);
}

// Another port's backup may be open at the moment a power command starts,
// by code that did not ask for close-on-exec: the command gets none of it,
// only its own standard descriptors.
TEST_F(CliVerifyTest, APowerCommandInheritsNoDescriptorOfThisProgram) {
  const std::string backup = dir_ + "/Data.Dat";
  std::ofstream(backup) << "a customer's data";
  const int raw = open(backup.c_str(), O_RDONLY);  // no O_CLOEXEC, as std::ifstream opens
  ASSERT_GE(raw, 0);
  const int inherited = fcntl(raw, F_DUPFD, 50);  // well clear of the numbers ls uses itself
  close(raw);
  ASSERT_GE(inherited, 50);
  const PowerRun run = RunPower("ls /proc/self/fd/ | sort -n | tr '\\n' ' '; echo");
  close(inherited);
  // 0, 1 and 2 of the command, and the descriptor ls itself reads the directory with.
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0].find(" " + std::to_string(inherited) + " "), std::string::npos) << run.lines[0];
  EXPECT_EQ(run.lines[0].rfind("0 1 2 3 ", 0), 0u) << run.lines[0];
  EXPECT_EQ(run.failure, "");
}

TEST_F(CliVerifyTest, AHungPowerCommandIsKilledWithWhatItStarted) {
  const std::string pidFile = dir_ + "/child.pid";
  // The shell starts a child of its own that would outlive it: the whole
  // process group goes.
  const PowerRun run = RunPower("sleep 60 & echo $! > " + pidFile + "; echo waiting; wait", 300ms);
  EXPECT_EQ(run.lines, std::vector<std::string>{"waiting"});
  EXPECT_EQ(run.failure, "the power command ran longer than 0.3 s and was stopped");
  EXPECT_LT(run.took, 5s);
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  ASSERT_GT(child, 0);
  // Gone (or a zombie of init's): kill(0) fails or the process is a zombie.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(CliVerifyTest, KillEndsTheCommandAtOnce) {
  CPowerCommand power;
  std::string error;
  std::vector<std::string> lines;
  ASSERT_TRUE(power.Start(
      "echo started; exec sleep 60", "COM1", [&lines](const std::string& l) { lines.push_back(l); }, 30000ms,
      &error));
  for (int i = 0; i < 400 && lines.empty(); ++i) {
    power.Poll();
    std::this_thread::sleep_for(5ms);
  }
  const auto start = std::chrono::steady_clock::now();
  power.Kill();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(power.Ended());
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
}

}  // namespace
}  // namespace kelvane::cli
