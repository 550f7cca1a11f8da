// kelvane-bench: how close kelvane-cli comes to the serial line's own limit.
//
// Runs the real kelvane-cli as a child process against the simulated box (in
// this process, so that every byte the program sends is seen with its arrival
// time) and prints:
//   - the box's line pacing against its theoretical time;
//   - paced transfers (each byte takes 10 bit-times each way, as on a UART):
//     the data phase's time and rate against the line rate and against the
//     best the protocol allows in that LinkMode, with the program's CPU time
//     and peak memory;
//   - four paced boxes at once through one kelvane-cli with four --ports:
//     each box's data phase against the bound, and the program's CPU time;
//   - unpaced transfers: the pause the program leaves between two blocks of a
//     LinkMode 0x30/0x40 Download, and the time per block of the exchanges
//     that wait for an acknowledgement;
//   - paced transfers through ser2net on loopback (the box's pseudo-terminal
//     as the server's serial device, the program on rfc2217://), with the
//     server's default chardelay and with chardelay off;
//   - the same behind a relay that adds a fixed round trip, as a network
//     between the workshop's PC and the bench does: each transfer against
//     its bound with that round trip counted once per acknowledged block.
// Nothing is asserted: the figures depend on the machine and its load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "box/Box.h"
#include "box/NetRelay.h"
#include "box/Ser2net.h"
#include "BenchPhase.h"
#include "protocol/Protocol.h"
#include "serial/Speeds.h"

extern char** environ;

namespace {

using kelvane::box::BoxConfig;
using kelvane::box::BoxResult;
using kelvane::box::CBox;
using kelvane::box::CNetRelay;
using kelvane::box::CSer2net;
using kelvane::box::RxRecord;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using kelvane::bench::MeasurePhase;
using kelvane::bench::Phase;
using kelvane::bench::PhaseInput;

constexpr int kBlock = kelvane::kBlockSize;

// Seconds one byte takes on the wire at baud bit/s with 8N1 framing.
double ByteSeconds(uint32_t baud) { return 10.0 / baud; }

double Seconds(Clock::duration d) { return duration<double>(d).count(); }

struct Stats {
  double median = 0, p99 = 0, worst = 0;
  size_t count = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.worst = v.back();
  return s;
}

std::vector<uint8_t> MakeImage(uint32_t size, bool channelList, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  if (channelList) {
    std::memcpy(v.data(), "SATCODX", 7);
  } else if (size >= 11) {
    v[size - 11] = 0x45;  // the descriptor's area byte: a program image in every LinkMode
  }
  return v;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// One transfer through kelvane-cli.

struct Transfer {
  int mode = 0x30;
  bool upload = false;
  uint32_t baud = 115200;
  uint32_t size = 0;
  bool paced = true;
  bool channelList = false;  // Download as a channel list (the slower pace)
  bool viaSer2net = false;   // through ser2net on loopback instead of the pseudo-terminal itself
  bool charDelay = true;     // ser2net's chardelay (its default: on)
  int roundTripMs = 0;       // through ser2net: a relay in front of it adds this round trip (half each way)
};

struct Outcome {
  bool ok = false;
  std::string why;
  int exitStatus = -1;
  double toolWall = 0;   // the child's life, s
  double toolCpu = 0;    // its user + system time, s
  long maxRssKb = 0;
  long wakeups = 0;      // voluntary context switches: each is a wait that ended
  Phase phase;           // measured at the box
};

std::string Describe(const Transfer& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%-8s 0x%02X %6u %8u", t.upload ? "Upload" : "Download", t.mode, t.baud, t.size);
  return buf;
}

// Starts the program; its standard output and error go to logPath.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The peak resident size of a running process (VmHWM), KiB; 0 when unknown.
long PeakRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Waits for the child with its resource use; kills it when the time runs out.
// Its peak memory is read while it runs: the ru_maxrss of a child also counts
// what the parent had resident when it forked, which here is the box's records.
bool Reap(pid_t pid, double timeoutS, int* status, rusage* ru, long* peakKb) {
  const auto deadline = Clock::now() + duration<double>(timeoutS);
  for (;;) {
    *peakKb = std::max(*peakKb, PeakRssKb(pid));
    const pid_t r = wait4(pid, status, WNOHANG, ru);
    if (r == pid) return true;
    if (r < 0) return false;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      wait4(pid, status, 0, ru);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One run of the program to its end (killed when timeoutS runs out), with its
// resource use.
struct ChildRun {
  bool started = false, ended = false;
  int exitStatus = -1;
  double wall = 0, cpu = 0;  // s
  long voluntarySwitches = 0, peakKb = 0;
};

ChildRun RunChild(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
                  double timeoutS, Clock::time_point start) {
  ChildRun c;
  const pid_t pid = Spawn(program, args, logPath);
  if (pid < 0) return c;
  c.started = true;
  int status = 0;
  rusage ru{};
  c.ended = Reap(pid, timeoutS, &status, &ru, &c.peakKb);
  c.wall = Seconds(Clock::now() - start);
  c.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  c.voluntarySwitches = ru.ru_nvcsw;
  c.exitStatus = c.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

Outcome RunTransfer(const std::string& cli, const std::string& dir, const Transfer& t) {
  Outcome o;
  const auto image = MakeImage(t.size, t.channelList, t.size ^ static_cast<unsigned>(t.mode));
  BoxConfig cfg;
  // Channel lists are taken only from a loader that announces mode byte 0x31 or 0x41.
  cfg.signature[2] = static_cast<uint8_t>(t.mode + (t.channelList ? 1 : 0));
  cfg.linkMode = t.mode;
  // Announce until the program listens. Through ser2net the answer passes
  // two more processes, which a loaded machine can delay beyond 30 ms.
  cfg.repeatMs = t.viaSer2net ? 300 : 30;
  cfg.pacing = t.paced;
  // Behind the relay the block gaps are judged against the pace: the box
  // must date what it reads without being held back by the machine's load.
  cfg.promptReader = t.roundTripMs > 0;
  cfg.flashWriteMs = 20;
  cfg.transfers = 1;
  if (t.upload) cfg.anyArea = image;
  CBox box(cfg);
  if (!box.Start()) {
    o.why = "the simulated box does not start";
    return o;
  }
  CSer2net server;
  std::string port = box.SlavePath();
  if (t.viaSer2net) {
    if (!server.Start({{"telnet(rfc2217)", box.SlavePath(),
                        {"max-connections: 1", t.charDelay ? "chardelay: true" : "chardelay: false"}}})) {
      o.why = server.Error();
      return o;
    }
    port = server.Url(0);
  }
  CNetRelay relay;
  if (t.viaSer2net && t.roundTripMs > 0) {
    CNetRelay::Config net;
    net.toServerMinMs = net.toServerMaxMs = t.roundTripMs / 2;
    net.toClientMs = t.roundTripMs - t.roundTripMs / 2;
    if (!relay.Start(std::stoi(port.substr(port.rfind(':') + 1)), net)) {
      o.why = "the relay does not start";
      return o;
    }
    port = relay.Url();
  }
  const std::string imagePath = dir + "/image.bin", outPath = dir + "/upload.bin", log = dir + "/cli-" + std::string(t.upload ? "up" : "down") +
                                                   (t.channelList ? "-sdx" : "") + "-" + std::to_string(t.mode) + "-" +
                                                   std::to_string(t.baud) + (t.paced ? "" : "-unpaced") +
                                                   (t.viaSer2net ? (t.charDelay ? "-ser2net" : "-ser2net-nodelay") : "") +
                                                   (t.roundTripMs ? "-rtt" + std::to_string(t.roundTripMs) : "") + ".log";
  std::vector<std::string> args = {"--port", port, "--speed", std::to_string(t.baud)};
  if (t.upload) {
    unlink(outPath.c_str());
    args.insert(args.end(), {"--upload", "--kind", "program", "--output", outPath});
  } else {
    if (!WriteFile(imagePath, image)) {
      o.why = "cannot write " + imagePath;
      return o;
    }
    args.insert(args.end(), {"--kind", t.channelList ? "satcodx" : "program", imagePath});
  }
  const double lineTime = t.size * ByteSeconds(t.baud);
  const auto start = Clock::now();
  const ChildRun run = RunChild(cli, args, log, lineTime * 2 + 60, start);
  if (!run.started) {
    o.why = "cannot start " + cli;
    return o;
  }
  const bool ended = run.ended;
  o.toolWall = run.wall;
  o.toolCpu = run.cpu;
  o.wakeups = run.voluntarySwitches;
  o.maxRssKb = run.peakKb;
  o.exitStatus = run.exitStatus;
  box.WaitOutcome(5000);
  box.Stop();
  const bool same = t.upload ? ReadFile(outPath) == image : box.Flash() == image;
  if (!ended) {
    o.why = "kelvane-cli did not end in time (log: " + log + ")";
  } else if (o.exitStatus != 0) {
    o.why = "kelvane-cli exited with " + std::to_string(o.exitStatus) + " (log: " + log + ")";
  } else if (!same) {
    o.why = "the data arrived changed";
  } else {
    o.ok = true;
  }
  if (o.ok) {
    // Arrival times at the box of everything the program sent, from the run's start.
    std::vector<double> arrivals;
    for (const RxRecord& r : box.Received()) arrivals.push_back(Seconds(r.at - start));
    o.phase = MeasurePhase(PhaseInput{t.mode, t.upload, t.baud, t.size, t.channelList, t.paced}, arrivals);
  }
  return o;
}

// ---------------------------------------------------------------------------
// Several boxes at once through one kelvane-cli: each port's data phase and
// the program's CPU time for all of them.

struct SeveralOutcome {
  bool ok = false;
  std::string why;
  double toolWall = 0, toolCpu = 0;
  std::vector<Phase> phases;  // one per box
};

SeveralOutcome RunSeveral(const std::string& cli, const std::string& dir, const Transfer& t, int count) {
  SeveralOutcome o;
  const auto image = MakeImage(t.size, false, t.size ^ static_cast<unsigned>(t.mode) ^ 0x5A5A);
  std::vector<std::unique_ptr<CBox>> boxes;
  std::vector<std::string> args = {"--speed", std::to_string(t.baud), "-q"};
  for (int i = 0; i < count; ++i) {
    BoxConfig cfg;
    cfg.signature[2] = static_cast<uint8_t>(t.mode);
    cfg.linkMode = t.mode;
    cfg.repeatMs = 30;
    cfg.pacing = true;
    cfg.flashWriteMs = 20;
    cfg.transfers = 1;
    if (t.upload) cfg.anyArea = image;
    boxes.push_back(std::make_unique<CBox>(cfg));
    if (!boxes.back()->Start()) {
      o.why = "a simulated box does not start";
      return o;
    }
    args.insert(args.end(), {"--port", boxes.back()->SlavePath()});
  }
  const std::string imagePath = dir + "/several.bin", outPath = dir + "/several-up.bin",
                    log = dir + "/cli-several-" + (t.upload ? "up" : "down") + ".log";
  if (t.upload) {
    args.insert(args.end(), {"--upload", "--kind", "program", "--output", outPath});
  } else {
    if (!WriteFile(imagePath, image)) {
      o.why = "cannot write " + imagePath;
      return o;
    }
    args.insert(args.end(), {"--kind", "program", imagePath});
  }
  const double lineTime = t.size * ByteSeconds(t.baud);
  const auto start = Clock::now();
  const ChildRun run = RunChild(cli, args, log, lineTime * 2 + 60, start);
  if (!run.started) {
    o.why = "cannot start " + cli;
    return o;
  }
  const bool ended = run.ended;
  const int exitStatus = run.exitStatus;
  o.toolWall = run.wall;
  o.toolCpu = run.cpu;
  bool same = true;
  for (auto& box : boxes) {
    box->WaitOutcome(5000);
    box->Stop();
    const std::string slave = box->SlavePath();
    const std::string tag = slave.substr(slave.rfind('/') + 1);
    same = same && (t.upload ? ReadFile(dir + "/several-up-" + tag + ".bin") == image : box->Flash() == image);
    std::vector<double> arrivals;
    for (const RxRecord& r : box->Received()) arrivals.push_back(Seconds(r.at - start));
    o.phases.push_back(MeasurePhase(PhaseInput{t.mode, t.upload, t.baud, t.size, false, true}, arrivals));
  }
  if (!ended) {
    o.why = "kelvane-cli did not end in time (log: " + log + ")";
  } else if (exitStatus != 0) {
    o.why = "kelvane-cli exited with " + std::to_string(exitStatus) + " (log: " + log + ")";
  } else if (!same) {
    o.why = "the data arrived changed";
  } else {
    o.ok = true;
  }
  return o;
}

// A control for the block gaps: how late a plain 10 ms sleep wakes on this
// machine meanwhile. A gap tail that this shows too is the scheduler's.
class CWakeProbe {
 public:
  CWakeProbe()
      : thread_([this] {
          while (!stop_.load()) {
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            late_.push_back(Seconds(Clock::now() - t0) - 0.010);
          }
        }) {}
  std::vector<double> Stop() {
    stop_.store(true);
    thread_.join();
    return late_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> late_;  // written by the thread until Stop has joined it
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The box's own line: a stream of known size, each way, against its theoretical time.

struct LineCheck {
  uint32_t baud;
  int bytes;
  double toProgram = 0;    // box -> program: from the first write until the last byte can be read, s
  double fromProgram = 0;  // program -> box: from the write until the box's arrival time of the last byte, s
  bool ok = false;
};

LineCheck CheckLine(uint32_t baud, int bytes) {
  LineCheck c{baud, bytes};
  BoxConfig cfg;
  cfg.loader = false;
  cfg.pacing = true;
  CBox box(cfg);
  if (!box.Start()) return c;
  const int fd = open(box.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return c;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, kelvane::BaudConstant(baud));
  cfsetospeed(&tio, kelvane::BaudConstant(baud));
  tcsetattr(fd, TCSANOW, &tio);
  box.WaitSlaveSpeed(baud, 1000);

  std::vector<uint8_t> data(static_cast<size_t>(bytes), 0x5A);
  // Box to program: a reader takes the bytes as they come.
  Clock::time_point lastByte{};
  std::thread reader([&] {
    std::vector<uint8_t> buf(4096);
    int got = 0;
    while (got < bytes) {
      const ssize_t r = read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      got += static_cast<int>(r);
      lastByte = Clock::now();
    }
  });
  const auto t0 = Clock::now();
  const bool sent = box.Send(data);
  reader.join();
  c.toProgram = Seconds(lastByte - t0);

  // Program to box: one write; the box dates each byte's arrival.
  const auto t1 = Clock::now();
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool received = box.WaitReceived(data.size(), static_cast<int>(bytes * ByteSeconds(baud) * 1000) + 5000);
  const auto rx = box.Received();
  if (!rx.empty()) c.fromProgram = Seconds(rx.back().at - t1);
  box.Stop();
  close(fd);
  c.ok = sent && written && received;
  return c;
}

// ---------------------------------------------------------------------------

void PrintLineChecks(const std::vector<LineCheck>& checks) {
  std::printf("\nLine pacing of the simulated box (one-way stream, theoretical time = bytes x 10 bit-times)\n");
  std::printf("%8s %7s %11s %11s %8s %11s %8s\n", "bit/s", "bytes", "theory s", "box->PC s", "error", "PC->box s",
              "error");
  for (const auto& c : checks) {
    const double theory = c.bytes * ByteSeconds(c.baud);
    if (!c.ok) {
      std::printf("%8u %7d  line check failed\n", c.baud, c.bytes);
      continue;
    }
    std::printf("%8u %7d %11.4f %11.4f %+7.2f%% %11.4f %+7.2f%%\n", c.baud, c.bytes, theory, c.toProgram,
                100 * (c.toProgram / theory - 1), c.fromProgram, 100 * (c.fromProgram / theory - 1));
  }
}

void PrintPacedHeader() {
  std::printf("\nPaced transfers (both directions at the line rate; data phase measured at the box)\n");
  std::printf("%-8s %4s %6s %8s %9s %8s %7s %7s %8s %8s %6s %8s %8s %7s\n", "dir", "mode", "bit/s", "bytes",
              "phase s", "B/s", "line", "bound", "tool s", "cpu s", "cpu%", "rss KiB", "wakes/s", "late ms");
}

void PrintPacedRow(const Transfer& t, const Outcome& o, double meanLate) {
  if (!o.ok || !o.phase.measured) {
    std::printf("%s  FAILED: %s\n", Describe(t).c_str(), o.why.empty() ? "no data phase measured" : o.why.c_str());
    return;
  }
  const Phase& p = o.phase;
  const double rate = static_cast<double>(p.payload) / p.seconds;
  std::printf("%s %9.3f %8.0f %6.2f%% %6.2f%% %8.2f %8.3f %5.2f%% %8ld %8.0f %7.3f\n", Describe(t).c_str(),
              p.seconds, rate, 100 * rate / (t.baud / 10.0), 100 * p.bound / p.seconds, o.toolWall, o.toolCpu,
              100 * o.toolCpu / o.toolWall, o.maxRssKb, o.wakeups / o.toolWall, meanLate * 1000);
}

// Runs one paced transfer and prints its row, with how late a 10 ms sleep
// woke meanwhile.
Outcome RunPacedRow(const std::string& cli, const std::string& dir, const Transfer& t) {
  CWakeProbe probe;
  const Outcome o = RunTransfer(cli, dir, t);
  const auto late = probe.Stop();
  double mean = 0;
  for (double l : late) mean += l / static_cast<double>(late.size());
  PrintPacedRow(t, o, mean);
  return o;
}

// ---------------------------------------------------------------------------
// A station: from a box's closing reply to the port listening for the next
// box, the settle time taken off.

// "2026-12-13T07:30:12.345Z" as milliseconds since the epoch; -1 otherwise.
long long EventMs(const std::string& text) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct StationOutcome {
  bool ok = false;
  std::string why;
  std::vector<double> handover;  // s, per box after the first
};

// One port serves `boxes` unpaced boxes with --settle `settle` and a journal;
// the box is switched on as soon as the port waits for it. The closing reply's
// moment is when the box has published the transfer (right after the reply);
// the port listens again at its "waiting" event.
StationOutcome RunStation(const std::string& cli, const std::string& dir, int boxes, double settle) {
  StationOutcome o;
  BoxConfig cfg;
  cfg.repeatMs = 30;
  cfg.flashWriteMs = 20;
  cfg.transfers = 0;
  cfg.powerFifo = dir + "/station-power";
  CBox box(cfg);
  if (!box.Start()) {
    o.why = "the simulated box does not start: " + box.StartError();
    return o;
  }
  const std::string imagePath = dir + "/station.bin", log = dir + "/cli-station.log",
                    journal = dir + "/station.jsonl";
  if (!WriteFile(imagePath, MakeImage(16384, false, 7))) {
    o.why = "cannot write " + imagePath;
    return o;
  }
  unlink(journal.c_str());
  char settleText[32];
  std::snprintf(settleText, sizeof settleText, "%g", settle);
  const pid_t pid = Spawn(cli,
                          {"--port", box.SlavePath(), "--station", "--count", std::to_string(boxes), "--settle",
                           settleText, "--journal", journal, "--json", "--quiet", "--kind", "program", imagePath},
                          log);
  if (pid < 0) {
    o.why = "cannot start " + cli;
    return o;
  }
  // The moment each transfer was published, in the clock the events use.
  std::vector<long long> replied;
  std::thread watcher([&] {
    for (int i = 0; i < boxes; ++i) {
      if (box.WaitOutcome(30000, i) == BoxResult::kPending) return;
      replied.push_back(NowMs());
    }
  });
  // The box switched on each time the port waits for it.
  std::vector<long long> waiting;
  int status = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(30 + static_cast<int>(boxes * (settle + 2)));
  for (size_t pressed = 0;;) {
    waiting.clear();
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      if (line.find("\"event\":\"waiting\"") == std::string::npos) continue;
      const size_t at = line.find("\"time\":\"");
      if (at != std::string::npos) waiting.push_back(EventMs(line.substr(at + 8, 24)));
    }
    for (; pressed < waiting.size(); ++pressed) box.PowerOn();
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      o.why = "kelvane-cli did not end in time (log: " + log + ")";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  watcher.join();
  box.Stop();
  if (!o.why.empty()) return o;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    o.why = "kelvane-cli exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " (log: " +
            log + ")";
    return o;
  }
  if (static_cast<int>(replied.size()) != boxes || static_cast<int>(waiting.size()) != boxes) {
    o.why = "boxes served: " + std::to_string(replied.size()) + ", waits: " + std::to_string(waiting.size());
    return o;
  }
  for (int i = 0; i + 1 < boxes; ++i) o.handover.push_back((waiting[i + 1] - replied[i]) / 1000.0 - settle);
  o.ok = true;
  return o;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kelvane-bench --cli PATH [--dir DIR] [--size BYTES] [--small BYTES] [--net-size BYTES]\n"
               "                     [--only paced|unpaced|line|network|rtt|several|station] [--match TEXT]\n"
               "  --size      image size for the 115200 bit/s runs (default 1048576)\n"
               "  --small     image size for the 9600 bit/s runs (default 16384)\n"
               "  --net-size  image size for the runs through ser2net (default 262144)\n"
               "  --match     only the paced runs whose row holds TEXT (e.g. \"Upload   0x30 115200\")\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli, dir = "/tmp", only, match;
  uint32_t size = 1u << 20, small = 16384, netSize = 1u << 18;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--cli") cli = v;
    else if (a == "--dir") dir = v;
    else if (a == "--size") size = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    else if (a == "--small") small = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    else if (a == "--net-size") netSize = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    else if (a == "--only") only = v;
    else if (a == "--match") match = v;
    else return Usage();
  }
  if (cli.empty() || size < 2 * kBlock || small < 2 * kBlock || netSize < 2 * kBlock) return Usage();
  signal(SIGPIPE, SIG_IGN);
  int failures = 0;
  // LinkMode 0x20 takes program images of at most 0xF0000 bytes.
  auto sizeFor = [](int mode, bool upload, uint32_t s) { return !upload && mode == 0x20 ? std::min<uint32_t>(s, 0xF0000) : s; };

  if (only.empty() || only == "line") {
    std::vector<LineCheck> checks = {CheckLine(115200, 23040), CheckLine(9600, 1920)};
    for (const auto& c : checks) failures += !c.ok;
    PrintLineChecks(checks);
    std::fflush(stdout);
  }

  if (only.empty() || only == "unpaced") {
    std::printf("\nUnpaced (pseudo-terminal speed). Block gap: from the arrival of a Download block's last byte to\n"
                "the arrival of the next block's first; over: gaps longer than the pace + 1 ms. Per block / packet:\n"
                "one acknowledgement of the program to the next, a whole round trip.\n");
    std::printf("%-8s %4s %8s %-37s %9s %8s %8s %6s %7s %7s %8s\n", "dir", "mode", "bytes", "measure", "median ms",
                "p99 ms", "worst ms", "over", "tool s", "cpu s", "rss KiB");
    struct Case {
      int mode;
      bool upload;
      bool channelList;
      const char* what;
    };
    const Case cases[] = {
        {0x30, false, false, "block gap (pace 10 ms)"},
        {0x40, false, false, "block gap (pace 10 ms)"},
        {0x30, false, true, "block gap, channel list (pace 15 ms)"},
        {0x20, false, false, "per packet, 'K' to 'K'"},
        {0x30, true, false, "per block, 'K' to 'K'"},
        {0x40, true, false, "per block, 'K' to 'K'"},
        {0x20, true, false, "per packet, 'F' to 'F'"},
    };
    for (const Case& c : cases) {
      Transfer t{c.mode, c.upload, 115200, sizeFor(c.mode, c.upload, size), false, c.channelList};
      CWakeProbe probe;
      const Outcome o = RunTransfer(cli, dir, t);
      const Stats late = Summarise(probe.Stop());
      const auto& v = o.phase.gaps.empty() ? o.phase.cycles : o.phase.gaps;
      const Stats s = Summarise(v);
      // Block gaps longer than the pace plus 1 ms.
      const double limit = (c.channelList ? 0.015 : 0.010) + 0.001;
      const long over = o.phase.gaps.empty() ? -1 : std::count_if(v.begin(), v.end(), [&](double g) { return g > limit; });
      if (!o.ok || s.count == 0) {
        std::printf("%s  FAILED: %s\n", Describe(t).c_str(), o.why.empty() ? "nothing measured" : o.why.c_str());
        ++failures;
      } else {
        char overText[24] = "-";
        if (over >= 0) std::snprintf(overText, sizeof overText, "%ld", over);
        std::printf("%-8s 0x%02X %8u %-37s %9.3f %8.3f %8.3f %6s %7.2f %7.3f %8ld\n", c.upload ? "Upload" : "Download",
                    c.mode, t.size, c.what, s.median * 1000, s.p99 * 1000, s.worst * 1000, overText, o.toolWall,
                    o.toolCpu, o.maxRssKb);
        if (over > 0 && std::getenv("KELVANE_BENCH_GAPS")) {
          // Where the long gaps fell: block numbers and lengths.
          for (size_t i = 0; i < o.phase.gaps.size(); ++i)
            if (o.phase.gaps[i] > limit) std::printf("    after block %zu: %.3f ms\n", i + 1, o.phase.gaps[i] * 1000);
        }
        if (!o.phase.gaps.empty())
          std::printf("%-8s %4s %8s %-37s %9.3f %8.3f %8.3f\n", "", "", "", "  control: a 10 ms sleep woke late by",
                      late.median * 1000, late.p99 * 1000, late.worst * 1000);
      }
      std::fflush(stdout);
    }
  }

  if (only.empty() || only == "several") {
    constexpr int kBoxes = 4;
    std::printf("\nFour paced boxes at once through one kelvane-cli (data phase of each, measured at its box;\n"
                "the program's CPU time for all four against its wall time)\n");
    std::printf("%-8s %4s %6s %8s %4s %9s %8s %7s %7s\n", "dir", "mode", "bit/s", "bytes", "box", "phase s", "B/s",
                "line", "bound");
    for (bool upload : {false, true}) {
      Transfer t{0x30, upload, 115200, size, true, false};
      const SeveralOutcome o = RunSeveral(cli, dir, t, kBoxes);
      if (!o.ok) {
        std::printf("%s  FAILED: %s\n", Describe(t).c_str(), o.why.c_str());
        ++failures;
        continue;
      }
      double worstBound = 1e9;
      for (size_t i = 0; i < o.phases.size(); ++i) {
        const Phase& p = o.phases[i];
        if (!p.measured) {
          std::printf("%s %4zu  no data phase measured\n", Describe(t).c_str(), i + 1);
          worstBound = 0;
          continue;
        }
        const double rate = static_cast<double>(p.payload) / p.seconds;
        worstBound = std::min(worstBound, p.bound / p.seconds);
        std::printf("%s %4zu %9.3f %8.0f %6.2f%% %6.2f%%\n", Describe(t).c_str(), i + 1, p.seconds, rate,
                    100 * rate / (t.baud / 10.0), 100 * p.bound / p.seconds);
      }
      std::printf("%-33s all: tool %.2f s, cpu %.3f s = %.2f%% of wall; lowest bound %.2f%% (%s)\n", "", o.toolWall,
                  o.toolCpu, 100 * o.toolCpu / o.toolWall, 100 * worstBound,
                  worstBound >= 0.99 && o.toolCpu / o.toolWall < 0.03 ? "meets 99% and 3%" : "BELOW 99% or ABOVE 3%");
      std::fflush(stdout);
    }
  }

  if (only.empty() || only == "station") {
    constexpr int kBoxes = 12;
    constexpr double kSettle = 0.2;
    std::printf("\nA station (--station --settle %g, a journal, %d boxes on one port, unpaced): from a box's closing\n"
                "reply to the port listening for the next box, the settle time taken off (target: under 100 ms)\n",
                kSettle, kBoxes);
    const StationOutcome o = RunStation(cli, dir, kBoxes, kSettle);
    if (!o.ok) {
      std::printf("station  FAILED: %s\n", o.why.c_str());
      ++failures;
    } else {
      const Stats h = Summarise(o.handover);
      std::printf("handover: median %.1f ms, p99 %.1f ms, worst %.1f ms over %zu boxes (%s)\n", h.median * 1000,
                  h.p99 * 1000, h.worst * 1000, o.handover.size(), h.worst < 0.1 ? "under 100 ms" : "OVER 100 ms");
    }
    std::fflush(stdout);
  }

  if (only.empty() || only == "paced") {
    PrintPacedHeader();
    long rssSmall = 0, rssLarge = 0;
    for (uint32_t baud : {115200u, 9600u}) {
      for (bool upload : {false, true}) {
        for (int mode : {0x20, 0x30, 0x40}) {
          Transfer t{mode, upload, baud, sizeFor(mode, upload, baud == 9600 ? small : size), true, false};
          if (!match.empty() && Describe(t).find(match) == std::string::npos) continue;
          const Outcome o = RunPacedRow(cli, dir, t);
          std::fflush(stdout);
          if (!o.ok) ++failures;
          long& rss = baud == 9600 ? rssSmall : rssLarge;
          rss = std::max(rss, o.maxRssKb);
        }
      }
    }
    std::printf("\npeak memory of kelvane-cli: %ld KiB with %u-byte images, %ld KiB with %u-byte images\n", rssLarge,
                size, rssSmall, small);
    std::printf("line = payload rate / (bit/s / 10); bound = the protocol's best time for the measured phase / the "
                "measured time;\nwakes/s = the program's voluntary context switches; late ms = how late, on average, a "
                "plain 10 ms sleep\nwoke meanwhile (the machine's wake-up latency, paid at each turn of an exchange)\n");
  }
  if (only.empty() || only == "network") {
    std::printf("\nThrough ser2net on loopback (paced; the box's pseudo-terminal is the server's serial device, the\n"
                "program opens rfc2217://127.0.0.1:PORT). gap: median block gap at the box of a LinkMode 0x30/0x40\n"
                "Download (pace 10 ms)\n");
    for (bool charDelay : {true, false}) {
      std::printf("\nser2net chardelay: %s\n", charDelay ? "true (its default)" : "false");
      PrintPacedHeader();
      for (bool upload : {false, true}) {
        for (int mode : {0x20, 0x30, 0x40}) {
          Transfer t{mode, upload, 115200, sizeFor(mode, upload, netSize), true, false, true, charDelay};
          if (!match.empty() && Describe(t).find(match) == std::string::npos) continue;
          const Outcome o = RunPacedRow(cli, dir, t);
          if (o.ok && !o.phase.gaps.empty()) {
            const Stats g = Summarise(o.phase.gaps);
            std::printf("%-8s %4s %6s %8s   gap median %.3f ms, p99 %.3f ms, worst %.3f ms\n", "", "", "", "",
                        g.median * 1000, g.p99 * 1000, g.worst * 1000);
            if (std::getenv("KELVANE_BENCH_GAPS"))
              for (size_t i = 0; i < o.phase.gaps.size(); ++i)
                if (o.phase.gaps[i] > 0.011) std::printf("    after block %zu: %.3f ms\n", i + 1, o.phase.gaps[i] * 1000);
          }
          std::fflush(stdout);
          if (!o.ok) ++failures;
        }
      }
    }
  }
  if (only.empty() || only == "network" || only == "rtt") {
    constexpr int kRoundTripMs = 20;
    std::printf("\nThrough ser2net behind a relay that adds a %d ms round trip (%d ms each way; paced, chardelay on).\n"
                "bound: the protocol's best on the line alone; +rtt: that plus one round trip for each exchange\n"
                "that must wait for the other side (an Upload block waits for the PC's answer, a LinkMode 0x20\n"
                "packet for two; a LinkMode 0x30/0x40 Download block waits until the server has confirmed that\n"
                "the one before has reached the box). gap: block gap at the box (pace 10 ms; the round trip comes\n"
                "on top)\n",
                kRoundTripMs, kRoundTripMs / 2);
    std::printf("%-8s %4s %6s %8s %9s %7s %8s %9s %7s\n", "dir", "mode", "bit/s", "bytes", "phase s", "bound",
                "+rtt s", "vs +rtt", "trips");
    for (bool upload : {false, true}) {
      for (int mode : {0x20, 0x30, 0x40}) {
        Transfer t{mode, upload, 115200, sizeFor(mode, upload, netSize), true, false, true, true, kRoundTripMs};
        if (!match.empty() && Describe(t).find(match) == std::string::npos) continue;
        const Outcome o = RunTransfer(cli, dir, t);
        std::fflush(stdout);
        if (!o.ok || !o.phase.measured) {
          std::printf("%s  FAILED: %s\n", Describe(t).c_str(), o.why.empty() ? "no data phase measured" : o.why.c_str());
          ++failures;
          continue;
        }
        // Round trips inside the measured interval (see BenchPhase.h): a
        // LinkMode 0x20 packet is two exchanges (its sum and 'K', or sum and
        // verdict, then 'F'), the first Download packet one and a half.
        const auto blocks = static_cast<long>(kelvane::bench::BlockLengths(t.size).size());
        const long trips = mode != 0x20 ? blocks - 1 : upload ? 2 * (blocks - 1) : 2 * blocks - 1;
        const Phase& p = o.phase;
        const double withTrips = p.bound + trips * kRoundTripMs / 1000.0;
        std::printf("%s %9.3f %6.2f%% %8.3f %8.2f%% %7ld\n", Describe(t).c_str(), p.seconds,
                    100 * p.bound / p.seconds, withTrips, 100 * withTrips / p.seconds, trips);
        if (!p.gaps.empty()) {
          const Stats g = Summarise(p.gaps);
          std::printf("%-8s %4s %6s %8s   gap median %.3f ms, worst %.3f ms, least %.3f ms\n", "", "", "", "",
                      g.median * 1000, g.worst * 1000, *std::min_element(p.gaps.begin(), p.gaps.end()) * 1000);
        }
        std::fflush(stdout);
      }
    }
  }
  return failures ? 1 : 0;
}
