/*
 * Keeps at most one open connection, held as a shared CLinkSession. Open builds the session, opens
 * its device, sets the connect speed, publishes it under mu_ and starts the worker threads; each
 * thread holds its own shared_ptr to that session. Close detaches the session under the lock, then
 * shuts the device down and signals the quit events without waiting. Finished workers are joined
 * at the next Open, or all at once by WaitForThreads. mu_ guards the session pointer, the worker
 * list, the paths and the last failure; the atomic fields are shared without the lock.
 */
#include "serial/SerialLink.h"

#include "protocol/Receiver.h"
#include "protocol/Sender.h"
#include "serial/PortResolver.h"
#include "serial/QuietThread.h"
#include "serial/Tick.h"

namespace kelvane {

// ---- one connection ---------------------------------------------------------

int CLinkSession::Read(uint8_t* buf, int max) {
  // Only bytes actually taken are traced; 0 and -1 reach the caller with no trace call.
  const int n = device.Read(buf, max);
  if (n > 0)
    if (ILineTrace* t = link.pTrace.load()) t->OnLineBytes(false, buf, n);
  return n;
}

int CLinkSession::Write(const uint8_t* data, int n) {
  // The trace sees the bytes before the write, so bytes are traced even when the device writes
  // fewer of them or fails.
  if (ILineTrace* t = link.pTrace.load()) t->OnLineBytes(true, data, n);
  return device.Write(data, n);
}

int CLinkSession::PauseLine(uint32_t ms) {
  // When the drain fails, it returns at once, without the pause.
  if (!device.Drain()) return 0;
  if (ms) SleepMs(ms);
  return 1;
}

int CLinkSession::ApplyLineSettings() {
  // dwBaudRate is read when this runs; the trace reports a speed only after the device accepted
  // it.
  const uint32_t baud = link.dwBaudRate.load();
  if (!device.SetSpeed(baud)) return 0;
  if (ILineTrace* t = link.pTrace.load()) t->OnLineSpeed(baud);
  return 1;
}

// Passing this lets CloseSession refuse when a newer connection has replaced this one, so a late
// worker cannot close it.
int CLinkSession::Close() { return link.CloseSession(this); }

void CLinkSession::Cancel() {
  // The flag is link-wide, but only this session's abort events are set, so a later connection's
  // threads are not disturbed.
  link.bTransferRunning.store(0);
  hAbortTx.Set();
  hAbortRx.Set();
}

int SetBaudIndex(CLinkSession& session, int index) {
  // An index outside the table gives 0, so dwBaudRate keeps its value and the current speed is
  // applied again; for example, index 7 re-applies whatever speed was set before.
  if (const uint32_t baud = BaudForIndex(index)) session.link.dwBaudRate.store(baud);
  return session.ApplyLineSettings();
}

int SetBaudIndex(CSerialLink& link, int index) {
  if (auto s = link.Session()) return SetBaudIndex(*s, index);
  // With no open session nothing is applied, so it returns 0; the next Open still resets
  // dwBaudRate to the connect speed.
  if (const uint32_t baud = BaudForIndex(index)) link.dwBaudRate.store(baud);
  return 0;
}

// ---- the link ---------------------------------------------------------------

CSerialLink::CSerialLink() : receiverProc_(&ReceiverThread), senderProc_(&SenderThread) {}

CSerialLink::~CSerialLink() {
  Close();
  WaitForThreads();
}

void CSerialLink::SetDevicePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  devicePath_ = path;
}

void CSerialLink::SetWorkerProcs(WorkerProc receiver, WorkerProc sender) {
  std::lock_guard<std::mutex> lock(mu_);
  receiverProc_ = receiver;
  senderProc_ = sender;
}

std::shared_ptr<CLinkSession> CSerialLink::Session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

std::string CSerialLink::LastDevice() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastDevice_;
}
OpenFailure CSerialLink::LastFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastFailure_;
}
std::string CSerialLink::LastFailureReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastReason_;
}

void CSerialLink::ReapFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set only after the worker's procedure has returned, so this join waits at most for
    // the thread to exit.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

int CSerialLink::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // An already open link returns 0 and leaves the last device and failure untouched.
  if (bOpen.load()) return 0;
  // Reaping before adding new workers keeps the list from growing across reconnects.
  ReapFinishedLocked();

  lastDevice_ = devicePath_.empty() ? ResolvePortDevice(nPort.load()) : devicePath_;
  lastFailure_ = OpenFailure::None;
  lastReason_.clear();
  auto s = std::make_shared<CLinkSession>(*this);
  // All five events are checked before the device opens, so this failure leaves no device to
  // release.
  if (!s->hQuitRx.Valid() || !s->hQuitTx.Valid() || !s->hGo.Valid() || !s->hAbortTx.Valid() ||
      !s->hAbortRx.Valid()) {
    lastFailure_ = OpenFailure::Other;
    lastReason_ = "cannot create the thread events";
    return 0;
  }
  // device.Open writes the failure and reason straight into the fields the getters return; on
  // failure s is the only reference and is destroyed on return.
  if (!s->device.Open(lastDevice_, &lastFailure_, &lastReason_, openAbortFd_.load())) return 0;
  // Every connection starts at the connect speed, replacing any speed chosen while the link was
  // closed.
  dwBaudRate.store(BaudForIndex(kConnectBaudIndex));
  if (!s->ApplyLineSettings()) {
    lastFailure_ = OpenFailure::Settings;
    lastReason_ = "the driver refused the line settings";
    s->device.Shutdown();
    return 0;
  }
  bOpen.store(1, std::memory_order_release);
  session_ = s;
  // A null procedure is skipped. Each thread captures s, which keeps the session alive after Close
  // has cleared session_.
  for (WorkerProc proc : {receiverProc_, senderProc_}) {
    if (!proc) continue;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{StartQuietThread([proc, s, done] {
                                proc(s);
                                done->store(true);
                              }),
                              done});
  }
  return 1;
}

int CSerialLink::CloseSession(CLinkSession* s) {
  std::shared_ptr<CLinkSession> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A null s (Close) closes whatever is open; a session closes only itself.
    if (!bOpen.load() || (s && session_.get() != s)) return 0;
    bOpen.store(0, std::memory_order_release);
    closing.swap(session_);
  }
  // The shutdown and the events run outside mu_, so a worker calling Session or Close meanwhile
  // does not block on the lock.
  closing->device.Shutdown();
  closing->hQuitRx.Set();
  closing->hQuitTx.Set();
  return 1;
}

int CSerialLink::Close() { return CloseSession(nullptr); }

void CSerialLink::Cancel() {
  bTransferRunning.store(0);
  if (auto s = Session()) {
    s->hAbortTx.Set();
    s->hAbortRx.Set();
  }
}

int CSerialLink::Read(uint8_t* buf, int max) {
  auto s = Session();
  return s ? s->Read(buf, max) : -1;
}

int CSerialLink::Write(const uint8_t* data, int n) {
  auto s = Session();
  return s ? s->Write(data, n) : 0;
}

int CSerialLink::ApplyLineSettings() {
  auto s = Session();
  return s ? s->ApplyLineSettings() : 0;
}

void CSerialLink::WaitForThreads() {
  std::vector<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are joined after the lock is released, so a worker that takes mu_ while it ends
    // cannot deadlock with this wait.
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

}  // namespace kelvane
