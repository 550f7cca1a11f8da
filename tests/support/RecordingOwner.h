/*
 * A test double for the flasher's owner interface. Worker threads call its overrides, which answer
 * at once from recorded fields and log each control change and message. Every access goes through
 * one mutex. Update also notifies a condition variable after the lock is released, so WaitFor can
 * block a test until a predicate over the recorded state holds. Tests set the selections and path
 * through the Set methods, then read results through Messages, MessageTexts, Locked, or the fields
 * directly once the workers have ended.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Owner.h"
#include "protocol/Kinds.h"

namespace kelvane::test {

// A stand-in for the window: answers the worker threads at once, records
// every message box and control change, and lets a test wait for them.
class CRecordingOwner : public IFlasherOwner {
 public:
  struct Message {
    std::string text;  // as the window shows it
    MsgIcon icon;
    CMessage message;  // as the thread passed it
  };

  // Starting selections read back by KindSel, DirectionSel and SpeedSel; the Set methods change
  // them under the lock.
  int kind = 2, direction = 0, speed = 4;

  int KindSel() override { return Get(kind); }
  int DirectionSel() override { return Get(direction); }
  int SpeedSel() override { return Get(speed); }
  void SetKind(int k) { Set(kind, k); }
  void SetDirection(int d) { Set(direction, d); }
  void SetSpeed(int s) { Set(speed, s); }

  void SetProgressRange(uint16_t maxPos) override { Update([&] { progressMax = maxPos; }); }
  void SetProgressPos(int pos) override {
    Update([&] {
      progressPos = pos;
      progressHistory.push_back(pos);
    });
  }
  void ShowWriting(bool show) override { Update([&] { writing = show; if (show) writingShown = true; }); }
  void EnableCancel(bool enable) override { Update([&] { cancelEnabled = enable; }); }
  void UpdateControls(uint8_t busy) override {
    Update([&] {
      // Values above 1 are dropped whole, with no history entry. Busy 1 enables cancel; busy 0
      // disables it and resets the position, but progressMax stays.
      if (busy > 1) return;
      this->busy = busy;
      busyHistory.push_back(busy);
      if (busy == 1) cancelEnabled = true;
      if (busy == 0) {
        cancelEnabled = false;
        progressPos = 0;
      }
    });
  }
  void ShowMessage(const CMessage& message) override {
    // The hook is copied under the lock and called after it is released, so onMessage may call
    // Locked or the Set methods without deadlocking on the non-recursive mutex.
    std::function<void(const CMessage&)> hook;
    const std::string text = message.Text();
    Update([&] {
      messages.push_back({text, message.Icon(), message});
      hook = onMessage;
    });
    if (hook) hook(message);
  }
  void UploadFileName() override {
    Update([&] {
      // The call is counted in every case. The status changes only when direction is 1 and
      // UploadFileNameForKind gives a non-null name.
      ++uploadNameCalls;
      if (direction == 1)
        if (const char* name = UploadFileNameForKind(kind)) status = name;
    });
  }
  std::string StatusText() override { return GetS(status); }
  std::string SelectedPath() override { return GetS(path); }
  void ClearSelectedPath() override { Update([&] { path.clear(); }); }
  void SetPath(const std::string& p) { Update([&] { path = p; }); }
  void SetStatus(const std::string& s) { Update([&] { status = s; }); }
  void OnEarlierFileKept(const std::string& backupPath) override { Update([&] { keptBackups.push_back(backupPath); }); }
  void OnTransferBytes(uint64_t done, uint64_t total) override {
    Update([&] {
      bytesDone = done;
      bytesTotal = total;
    });
  }

  // Waits until pred() holds (checked under the lock) or the time runs out.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs under mu_, so it may read the recorded fields. The result is the
    // predicate's final value, so it can still be true at the timeout.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
  }
  bool WaitForMessage(const std::string& text, int timeoutMs = 10000) {
    return WaitFor([&] {
      for (auto& m : messages)
        if (m.text == text) return true;
      return false;
    }, timeoutMs);
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages;
  }
  std::vector<std::string> MessageTexts() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& m : messages) out.push_back(m.text);
    return out;
  }
  template <class F>
  auto Locked(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

  // Recorded state; read it under Locked() or after the threads have ended.
  std::vector<Message> messages;
  std::vector<int> busyHistory, progressHistory;
  int busy = 0, progressPos = 0, uploadNameCalls = 0;
  uint16_t progressMax = 100;
  bool writing = false, writingShown = false, cancelEnabled = false;
  std::string status, path;
  std::vector<std::string> keptBackups;  // OnEarlierFileKept, in order
  uint64_t bytesDone = 0, bytesTotal = 0;
  std::function<void(const CMessage&)> onMessage;  // runs on the worker's thread

 private:
  // The value is copied while the lock is held, so a worker never reads it during a Set.
  int Get(const int& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }
  void Set(int& v, int x) { Update([&] { v = x; }); }
  std::string GetS(const std::string& v) {
    std::lock_guard<std::mutex> lock(mu_);
    return v;
  }
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      f();
    }
    // Notifying after the unlock lets woken waiters take mu_ at once.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace kelvane::test
