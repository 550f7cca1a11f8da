// The simulated box's life (start, stop) and what tests observe of it.
#include "box/Box.h"

namespace kelvane::box {

using namespace std::chrono;

// ---- the box ----------------------------------------------------------------

CBox::CBox(BoxConfig config) : cfg_(std::move(config)) {}

CBox::~CBox() { Stop(); }

bool CBox::Start(bool keepSlaveOpen) {
  if (started_) return false;
  if (!pty_.Create(keepSlaveOpen)) return false;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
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
