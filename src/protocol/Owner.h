#pragma once
#include <cstdint>
#include <string>

#include "protocol/Messages.h"

namespace kelvane {

// How the worker threads reach the window. Every call is synchronous: it
// returns when the window has carried it out (for ShowMessage, when the
// operator has closed the box). The Qt window runs each request on its own
// thread; the command-line front end and the tests implement it directly.
// Once the window is going away an implementation answers at once (with -1
// for the selections and empty texts) instead of blocking.
class IFlasherOwner {
 public:
  virtual ~IFlasherOwner() = default;

  // Current selections of the lists, read at the moment of use; -1 for none.
  virtual int KindSel() = 0;       // ImageKind 0..6
  virtual int DirectionSel() = 0;  // 0 Download, 1 Upload
  virtual int SpeedSel() = 0;      // BaudIndex 0..4

  virtual void SetProgressRange(uint16_t maxPos) = 0;  // range 0..maxPos
  virtual void SetProgressPos(int pos) = 0;
  virtual void ShowWriting(bool show) = 0;   // the writing notice
  virtual void EnableCancel(bool enable) = 0;
  virtual void UpdateControls(uint8_t busy) = 0;  // 1 transfer, 0 idle, other: nothing

  // A modal message box with an OK button, owned by the window, captioned
  // with the application's name, showing the message's text and icon.
  // Returns when the operator has closed it.
  virtual void ShowMessage(const CMessage& message) = 0;

  // The window settles the Upload destination name in its status text.
  virtual void UploadFileName() = 0;
  // Whole, consistent copies of the status text and the selected path.
  virtual std::string StatusText() = 0;
  virtual std::string SelectedPath() = 0;
  virtual void ClearSelectedPath() = 0;

  // Payload bytes moved so far in the running transfer and its total, for a
  // front end that shows bytes and rates. The window has no use for it.
  virtual void OnTransferBytes(uint64_t /*done*/, uint64_t /*total*/) {}
  // An Upload that completed into a name holding an earlier, different file
  // kept that file under `backupPath` ("Data.Dat.~1~"): called before the
  // completion message, so the window and a front end can say so.
  virtual void OnEarlierFileKept(const std::string& /*backupPath*/) {}
  // The box's first answer (to a Download or Upload request) did not come in
  // time, and the box announced itself again meanwhile: called right after
  // "Time Out Error", for a front end that explains it. The window shows
  // nothing more.
  virtual void OnBoxAnnouncedAgain() {}
};

}  // namespace kelvane
