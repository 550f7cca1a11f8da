// The simulated box's life (start, stop) and what tests observe of it.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "box/Box.h"

namespace kelvane::box {

using namespace std::chrono;

// ---- the box ----------------------------------------------------------------

CBox::CBox(BoxConfig config) : cfg_(std::move(config)), areas_(cfg_.areas), anyArea_(cfg_.anyArea) {}

CBox::~CBox() {
  Stop();
  if (powerFd_ >= 0) close(powerFd_);
  // Only the FIFO this box made, and only while it is still the one there.
  struct stat st {};
  if (powerFifoMade_ && lstat(cfg_.powerFifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == powerFifoDev_ && static_cast<uint64_t>(st.st_ino) == powerFifoIno_)
    unlink(cfg_.powerFifo.c_str());
}

bool CBox::CreatePowerFifo() {
  const std::string& path = cfg_.powerFifo;
  struct stat st {};
  // A link to a FIFO serves as the FIFO itself.
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      startError_ = "cannot use " + path + " as the power switch: " + std::strerror(errno);
      return false;
    }
    if (mkfifo(path.c_str(), 0600) != 0) {
      startError_ = "cannot make the power switch " + path + ": " + std::strerror(errno);
      return false;
    }
    powerFifoMade_ = true;
  } else if (!S_ISFIFO(st.st_mode)) {
    startError_ = "cannot use " + path + " as the power switch: it is there and is not a FIFO";
    return false;
  }
  // Read and write: writers never wait for a reader, and the box never sees
  // the end of the file when a writer closes it.
  powerFd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (powerFd_ < 0 || fstat(powerFd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    startError_ = "cannot open the power switch " + path + ": " + std::strerror(powerFd_ < 0 ? errno : EINVAL);
    if (powerFd_ >= 0) close(powerFd_);
    powerFd_ = -1;
    if (powerFifoMade_) unlink(path.c_str());
    powerFifoMade_ = false;
    return false;
  }
  powerFifoDev_ = static_cast<uint64_t>(st.st_dev);
  powerFifoIno_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool CBox::Start(bool keepSlaveOpen) {
  if (started_) {
    startError_ = "already started";
    return false;
  }
  if (!cfg_.powerFifo.empty() && powerFd_ < 0 && !CreatePowerFifo()) return false;
  if (!pty_.Create(keepSlaveOpen)) {
    startError_ = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  if (cfg_.promptReader) {
    // Where the system permits it; otherwise the thread runs as any other.
    sched_param sp{};
    sp.sched_priority = 1;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &sp);
  }
  return true;
}

void CBox::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void CBox::Publish(BoxTransfer t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!t.upload && t.result != BoxResult::kRefused && !t.request.empty()) {
    flash_ = t.flash;
    // One flash image is kept, not one per transfer: a box serving many
    // large Downloads must not grow without bound.
    for (BoxTransfer& earlier : transfers_) std::vector<uint8_t>().swap(earlier.flash);
  }
  transfers_.push_back(std::move(t));
  cv_.notify_all();
}

// ---- the power switch -------------------------------------------------------

void CBox::PowerOn() { powerOn_.store(true); }

bool CBox::TakePower() {
  bool on = powerOn_.exchange(false);
  if (powerFd_ >= 0) {
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(powerFd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) on = on || n > 0;
  }
  return on;
}

void CBox::DiscardPower() { TakePower(); }

bool CBox::WaitPower() {
  while (!stop_.load() && !gone_.load()) {
    if (TakePower()) return true;
    // A box without power hears nothing: what comes on the line meanwhile
    // is recorded, then forgotten.
    Pump(10);
    pending_.clear();
  }
  return false;
}

// ---- the areas --------------------------------------------------------------

void CBox::Keep(std::optional<uint8_t> area, std::vector<uint8_t> image) {
  std::lock_guard<std::mutex> lock(mu_);
  if (area) areas_[*area] = std::move(image);
  else anyArea_ = std::move(image);
}

std::optional<std::vector<uint8_t>> CBox::UploadImage(int linkMode, uint8_t area) {
  std::lock_guard<std::mutex> lock(mu_);
  if (linkMode != 0x20) {
    auto it = areas_.find(area);
    if (it != areas_.end()) return it->second;
  }
  return anyArea_;
}

std::optional<std::vector<uint8_t>> CBox::Area(uint8_t area) { return UploadImage(0x30, area); }

std::optional<std::vector<uint8_t>> CBox::AnyArea() { return UploadImage(0x20, 0); }

// ---- what the tests observe -----------------------------------------------

BoxResult CBox::WaitOutcome(int timeoutMs, int index) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, milliseconds(timeoutMs), [&] { return static_cast<int>(transfers_.size()) > index || finished_; });
  return static_cast<int>(transfers_.size()) > index ? transfers_[static_cast<size_t>(index)].result : BoxResult::kPending;
}

bool CBox::WaitFinished(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, milliseconds(timeoutMs), [&] { return finished_; });
}

std::vector<BoxTransfer> CBox::Transfers() {
  std::lock_guard<std::mutex> lock(mu_);
  return transfers_;
}

std::vector<uint8_t> CBox::Flash() {
  std::lock_guard<std::mutex> lock(mu_);
  return flash_;
}

int CBox::Announcements() {
  std::lock_guard<std::mutex> lock(mu_);
  return announcements_;
}

std::vector<RxRecord> CBox::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return {received_.begin(), received_.end()};
}

std::vector<uint8_t> CBox::ReceivedBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> out;
  out.reserve(received_.size());
  for (const RxRecord& r : received_) out.push_back(r.byte);
  return out;
}

bool CBox::WaitReceived(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}


}  // namespace kelvane::box
