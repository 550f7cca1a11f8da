// The power command on its own: how it is killed, and what happens to one
// that does not end when killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CliPower.h"

namespace kelvane::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct CLines {
  std::mutex mu;
  std::vector<std::string> lines;
  CPowerCommand::LineFn Fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(l);
    };
  }
  std::string First() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.empty() ? "" : lines.front();
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.empty() ? "" : lines.back();
  }
};

// A command hung where no signal reaches it is out of the killer's reach
// the same way: here it has left its process group for the test's, so the
// group's SIGKILL misses it. Kill gives up on it after its bound, says so,
// and returns.
TEST(PowerCommand, OneThatDoesNotEndWhenKilledIsLeftBehindWithinTheBound) {
  CLines out;
  CPowerCommand cmd;
  std::string error;
  ASSERT_TRUE(cmd.Start("exec perl -e '$| = 1; setpgrp(0, getpgrp(getppid())) or die; print \"$$\\n\"; sleep 20'",
                        "/dev/null", out.Fn(), std::chrono::seconds(60), &error))
      << error;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (out.First().empty() && Clock::now() < end) {
    cmd.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string first = out.First();
  ASSERT_FALSE(first.empty()) << "the command did not start";
  const pid_t pid = static_cast<pid_t>(std::stol(first));

  const auto t0 = Clock::now();
  cmd.Kill();
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, kReapLimit - std::chrono::milliseconds(50));
  EXPECT_LT(took, kReapLimit + std::chrono::seconds(2));
  EXPECT_TRUE(cmd.Ended());
  EXPECT_EQ(out.Last(), "kelvane-cli: the power command (process " + std::to_string(pid) +
                            ") did not end when killed; it is left behind");
  kill(pid, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

}  // namespace
}  // namespace kelvane::cli
