/*
 * Carries each worker thread's request over to the window's thread and keeps the worker blocked
 * until the request is done or the bridge detaches. RunOnGui is the single path for this. On the
 * window's thread it runs the job at once. From any other thread it posts a Serve call to the
 * window with a shared Request and waits on the condition variable. The Request's state, guarded
 * by mu_, decides the outcome: Serve starts a request only while it is Pending, and a waiter
 * released by Detach marks it Abandoned. Each override runs one step on the window through
 * RunOnGui; if the job never ran, the override keeps its -1 or empty default.
 */
#include "ui/GuiBridge.h"

#include <QComboBox>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

#include "ui/FlasherDlg.h"

namespace kelvane {

// The waiting worker and the queued Serve call share the Request through a shared_ptr. It
// therefore stays alive until both have let go, even when the worker has already returned.
struct CGuiBridge::Request {
  enum State { Pending, Running, Done, Abandoned };
  State state = Pending;  // guarded by the bridge's mutex
  std::function<void()> job;
};

CGuiBridge::CGuiBridge(CFlasherDlg& dlg) : dlg_(dlg), guiThread_(dlg.thread()) {}

CGuiBridge::~CGuiBridge() { Detach(); }

void CGuiBridge::Detach() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is stored under mu_ so that a worker which has just checked its wait predicate
    // cannot miss the notify that follows.
    detached_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool CGuiBridge::RunOnGui(std::function<void()> job) {
  if (QThread::currentThread() == guiThread_) {
    if (IsDetached()) return false;
    job();
    return true;
  }
  auto req = std::make_shared<Request>();
  req->job = std::move(job);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (IsDetached()) return false;
  }
  // Queued to the window's thread. The job only ever runs while this worker
  // is still waiting below, so it may refer to the worker's locals.
  QMetaObject::invokeMethod(&dlg_, [this, req] { Serve(req); }, Qt::QueuedConnection);

  std::unique_lock<std::mutex> lock(mu_);
  // A Running job is waited for even after detach, because it may still write to this frame's
  // locals.
  cv_.wait(lock, [&] { return req->state == Request::Done || (IsDetached() && req->state == Request::Pending); });
  if (req->state == Request::Done) return true;
  // Abandoned makes a Serve call that arrives later skip the job.
  req->state = Request::Abandoned;
  return false;
}

void CGuiBridge::Serve(const std::shared_ptr<Request>& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (req->state != Request::Pending || IsDetached()) return;
    req->state = Request::Running;
  }
  req->job();
  {
    std::lock_guard<std::mutex> lock(mu_);
    req->state = Request::Done;
  }
  cv_.notify_all();
}

int CGuiBridge::KindSel() {
  int r = -1;
  RunOnGui([&] { r = dlg_.WorkerKind(); });
  return r;
}

int CGuiBridge::DirectionSel() {
  int r = -1;
  RunOnGui([&] { r = dlg_.WorkerDirection(); });
  return r;
}

int CGuiBridge::SpeedSel() {
  int r = -1;
  RunOnGui([&] { r = dlg_.cbSpeed->currentIndex(); });
  return r;
}

void CGuiBridge::SetProgressRange(uint16_t maxPos) {
  RunOnGui([&] { dlg_.SetProgressRange(maxPos); });
}

void CGuiBridge::SetProgressPos(int pos) {
  RunOnGui([&] { dlg_.SetProgressPos(pos); });
}

void CGuiBridge::ShowWriting(bool show) {
  RunOnGui([&] { dlg_.stWriting->setVisible(show); });
}

void CGuiBridge::EnableCancel(bool enable) {
  RunOnGui([&] { dlg_.btnCancel->setEnabled(enable); });
}

void CGuiBridge::UpdateControls(uint8_t busy) {
  RunOnGui([&] { dlg_.UpdateControls(busy); });
}

void CGuiBridge::OnTransferBytes(uint64_t done, uint64_t total) {
  RunOnGui([&] { dlg_.OnTransferBytes(done, total); });
}

void CGuiBridge::ShowMessage(const CMessage& message) {
  RunOnGui([&] { dlg_.ShowAppMessage(message); });
}

void CGuiBridge::UploadFileName() {
  RunOnGui([&] { dlg_.OnUploadFileName(); });
}

void CGuiBridge::OnEarlierFileKept(const std::string& backupPath) {
  RunOnGui([&] { dlg_.NoteEarlierFileKept(backupPath); });
}

std::string CGuiBridge::StatusText() {
  // The receiver creates the file this names: the status text's name in the
  // folder the Upload goes to.
  std::string r;
  RunOnGui([&] { r = dlg_.UploadDestination(); });
  return r;
}

std::string CGuiBridge::SelectedPath() {
  std::string r;
  RunOnGui([&] { r = dlg_.SelectedPath(); });
  return r;
}

void CGuiBridge::ClearSelectedPath() {
  RunOnGui([&] { dlg_.ClearSelectedPathForWorker(); });
}

}  // namespace kelvane
