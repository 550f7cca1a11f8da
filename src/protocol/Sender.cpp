#include "protocol/Sender.h"

#include <algorithm>
#include <cstring>

#include "image/ImageFile.h"
#include "protocol/ByteOrder.h"
#include "protocol/CheckImage.h"
#include "protocol/Handshake.h"
#include "protocol/Kinds.h"
#include "protocol/Owner.h"
#include "protocol/Protocol.h"
#include "serial/SerialLink.h"
#include "serial/Tick.h"

namespace kelvane {

namespace {

enum TxState : uint8_t {
  TxIdle = 0,
  TxHeaderSent = 1,
  TxSendBlocks = 2,
  TxAwaitFinish = 3,
  TxAwaitSum = 4,
  TxAwaitFlash = 5,
};

// Indices of the sender's wait list.
constexpr int kQuit = 0, kGo = 1, kAbort = 2;

// The line needs this long after the request's last byte before the speed changes.
constexpr uint32_t kSwitchPauseMs = 30;

class CSender {
 public:
  explicit CSender(std::shared_ptr<CLinkSession> session)
      : s_(std::move(session)), link_(s_->link), owner_(OwnerOf(s_->link)) {}

  int Run();

 private:
  void OnIdle(int r);
  void OnHeaderSent(int r);
  void OnSendBlocks(int r);
  void OnAwaitFinish(int r);
  void OnAwaitSum(int r);
  void OnAwaitFlash(int r);
  void OnAckWaitEvent(int r);

  bool StartRequest();
  enum class Block { kSent, kSentCancelled, kNotSent };
  Block SendNextBlock(int r);
  void Complete();
  void ShowConfirmed();
  void ShowWriting();
  void ShowAbort();
  void EndOnLostLine();
  void WriteByte(uint8_t b) { s_->Write(&b, 1); }

  std::shared_ptr<CLinkSession> s_;
  CSerialLink& link_;
  IFlasherOwner& owner_;

  uint8_t txState_ = TxIdle;
  bool quit_ = false;
  bool abortShown_ = false;
  CImageFile file_;
  uint32_t length_ = 0;
  uint32_t blockCount_ = 0, blockIndex_ = 0;
  uint32_t shownBlocks_ = 0;  // the blocks the progress bar shows as answered
  bool writingShown_ = false;
  uint64_t offset_ = 0;
  uint8_t block_[kBlockSize] = {};
  uint32_t blockSum_ = 0;
  uint8_t desc_[5] = {};
  uint8_t sumReply_[10] = {};
  int sumCount_ = 0;
};

int CSender::Run() {
  const CEvent* events[] = {&s_->hQuitTx, &s_->hGo, &s_->hAbortTx};
  while (!quit_) {
    // LinkMode 0x20 packets are paced by the box's own replies, not by the
    // pass: wake as soon as the box's sum or its 'F' arrives, and send the
    // next packet without first waiting out a pass. The events are still
    // looked at, in their order, before every step.
    const bool packets = link_.linkMode.load() == 0x20;
    const bool awaitingBox = txState_ == TxAwaitSum || txState_ == TxAwaitFlash;
    const bool packetDue = packets && txState_ == TxSendBlocks;
    const int r = WaitForEvents(events, 3, packetDue ? 0 : kSenderPassMs, awaitingBox ? s_->device.InputFd() : -1);
    if (r >= 0) const_cast<CEvent*>(events[r])->Reset();
    switch (txState_) {
      case TxIdle: OnIdle(r); break;
      case TxHeaderSent: OnHeaderSent(r); break;
      case TxSendBlocks: OnSendBlocks(r); break;
      case TxAwaitFinish: OnAwaitFinish(r); break;
      case TxAwaitSum: OnAwaitSum(r); break;
      case TxAwaitFlash: OnAwaitFlash(r); break;
      default: txState_ = TxIdle; break;
    }
    if ((txState_ == TxSendBlocks || txState_ == TxAwaitFinish) && !packets) ShowConfirmed();
  }
  file_.Close();
  // The box ended the transfer without answering every block, after the
  // last one had gone out (before that, kAbortDownload has said so).
  if (s_->downloadUnconfirmed.load() && !abortShown_) owner_.ShowMessage(MsgId::kUpgradeError);
  if (SessionIsCurrent(*s_)) {
    owner_.ShowWriting(false);
    link_.bTransferRunning.store(0);
    owner_.UpdateControls(0);
  }
  return 0;
}

void CSender::OnIdle(int r) {
  if (r == kQuit) {
    quit_ = true;
    link_.bTransferRunning.store(0);
  } else if (r == kAbort) {
    link_.bTransferRunning.store(0);
  } else if (r == kGo) {
    if (StartRequest()) txState_ = TxHeaderSent;
  }
}

// The box has announced itself and the receiver has sent what only it sends:
// check the file, send the rest of the request, switch the line's speed.
bool CSender::StartRequest() {
  if (!file_.Open(owner_.SelectedPath())) {
    owner_.ShowMessage(MsgId::kFileOpenError);
    s_->Close();
    return false;
  }
  const uint8_t linkMode = link_.linkMode.load();
  std::memset(desc_, 0, sizeof desc_);
  const int64_t len = file_.Length();
  // The request carries the length in at most 32 bits.
  if (len < 0 || len > 0xFFFFFFFFll || !CheckImage(linkMode, owner_.KindSel(), file_, desc_)) {
    file_.Close();
    owner_.ShowMessage(MsgId::kFileIncorrect);
    s_->Close();
    return false;
  }
  const int baud = owner_.SpeedSel();
  length_ = static_cast<uint32_t>(len);
  SendDownloadRequest(*s_, linkMode, owner_.KindSel(), desc_, length_, link_.bSaveChannelList.load() != 0, baud);
  // The pause runs from the moment the request's last byte has left the far
  // end of the line (on a network port, once the server has confirmed it),
  // then the line takes the chosen speed.
  if (!s_->PauseLine(kSwitchPauseMs) || !SetBaudIndex(*s_, baud)) {
    // A link closed meanwhile (the receiver heard the box refuse, the line
    // went away, the operator disconnected) was closed by someone who says
    // why: the switch failed on a closed device, not on a refused speed.
    // Asked before the Cancel below, after which the receiver closes it too.
    const bool refused = SessionIsOpen(*s_);
    // The box now listens at the chosen speed and would hear garbage at any
    // other: end here. Cancel first, so the receiver closes the link while
    // the operator reads the message.
    file_.Close();
    s_->Cancel();
    if (refused) owner_.ShowMessage(MsgId::kBaudRateError);
    return false;
  }
  return true;
}

void CSender::OnHeaderSent(int r) {
  // A go that comes with a cancel not yet taken is no acceptance of this
  // request: the transfer was cancelled first (the box's first answer never
  // came, the operator pressed Cancel), and the go is the receiver's for an
  // announcement heard since. No block goes out to a box that never accepted.
  if (r == kGo && s_->hAbortTx.IsSet()) r = kAbort;
  if (r == kQuit) {
    quit_ = true;
  } else if (r == kAbort) {
    link_.bTransferRunning.store(0);
    txState_ = TxIdle;
  } else if (r == kGo) {
    link_.bTransferRunning.store(1);
    blockCount_ = BlockCount(length_);
    s_->downloadBlocks.store(blockCount_);
    blockIndex_ = 0;
    shownBlocks_ = 0;
    writingShown_ = false;
    offset_ = 0;
    txState_ = TxSendBlocks;
    owner_.UpdateControls(1);
    owner_.SetProgressRange(static_cast<uint16_t>(std::min<uint32_t>(blockCount_, 0xFFFF)));
    owner_.OnTransferBytes(0, length_);
    link_.dwLastActivity.store(GetTickMs());
    link_.dwRxTimeout.store(kSilenceReplyMs);
  }
}

// Reads and sends the next block (LinkMode 0x30/0x40: data and 4-byte sum;
// 0x20: 3-byte length and data); r is what this pass's wait returned.
// kNotSent when the file could not be read (the transfer has then been
// cancelled); kSentCancelled when a Cancel came while the block went out.
CSender::Block CSender::SendNextBlock(int r) {
  const uint8_t linkMode = link_.linkMode.load();
  offset_ += kBlockSize;
  ++blockIndex_;
  const int n = offset_ > length_ ? static_cast<int>(length_ % kBlockSize) : kBlockSize;
  if (file_.Read(block_, n) != n) {
    // Gone or shrunk since the check: end as the Cancel button does, so the
    // receiver idles the window and closes the link, and say why.
    s_->Cancel();
    txState_ = TxIdle;
    owner_.ShowMessage(MsgId::kFileReadError);
    return Block::kNotSent;
  }
  blockSum_ = ByteSum(block_, n);
  if (linkMode == 0x20) {
    uint8_t len[3];
    PutLe24(len, static_cast<uint32_t>(n));
    s_->Write(len, 3);
  }
  const int written = s_->Write(block_, n);
  if (linkMode == 0x20 && written != n) {
    // The packet did not leave. Nobody watches the line's silence while
    // packets go out: end the transfer as a lost line does.
    EndOnLostLine();
    return Block::kNotSent;
  }
  if (linkMode != 0x20) {
    if (written != n) {
      // The line took nothing (or not all): stop; the receiver's silence
      // limit ends the transfer.
      txState_ = TxIdle;
    } else {
      uint8_t sum[4];
      PutBe32(sum, blockSum_);
      s_->Write(sum, 4);
    }
  }
  const CKindRow* kind = KindRow(owner_.KindSel());
  const uint32_t pauseMs = kind ? kind->blockPauseMs : 0;
  if (linkMode != 0x20) {
    // The next block follows this one's pause and the next pass's wait, both
    // counted from when its last byte has left the far end of the line: a
    // network that held this block and delivers the next right behind it
    // must not shorten the box's time to store it.
    // A pause that fails on a link closed meanwhile is no failed write: a
    // quick box's closing reply may have closed it right after the last
    // block, and the check below finishes that complete transfer.
    if (txState_ != TxIdle && !s_->PauseLine(pauseMs) && SessionIsOpen(*s_)) txState_ = TxIdle;
  } else if (pauseMs) {
    SleepMs(pauseMs);
  }
  Block result = Block::kSent;
  if (linkMode != 0x20 && link_.bTransferRunning.load() == 0) {
    // Cancelled. Once the last block is out, the box's closing reply cancels
    // too (hGo set after this pass's wait): that is the end of a complete
    // transfer, which the next pass finishes. Any other end after the last
    // block (its 'N', a lost line) has been reported by the receiver.
    const bool lastOut = blockIndex_ == blockCount_;
    const bool closingReply = lastOut && r == kWaitTimeout && s_->hGo.IsSet();
    if (!closingReply) {
      txState_ = TxIdle;
      if (!lastOut) result = Block::kSentCancelled;
    }
  }
  // The progress bar moves on as the box answers (ShowConfirmed, and the
  // packet's sum), not as blocks leave: a line that buffers them would
  // otherwise show the transfer far ahead of the box.
  if (linkMode == 0x20) {
    txState_ = TxAwaitSum;
    sumCount_ = 0;
  }
  if (blockIndex_ == blockCount_) owner_.EnableCancel(false);
  return result;
}

void CSender::OnSendBlocks(int r) {
  if (blockIndex_ + 1 > blockCount_) {
    if (link_.linkMode.load() == 0x20) {
      txState_ = TxIdle;
      link_.bTransferRunning.store(0);
      owner_.ShowMessage(MsgId::kUpgradeComplete);
      s_->Close();
      return;
    }
    link_.dwLastActivity.store(GetTickMs());
    const CKindRow* kind = KindRow(owner_.KindSel());
    link_.dwRxTimeout.store(kind ? kind->flashLimitMs : kSilenceFlashMs);
    txState_ = TxAwaitFinish;
    // An event that ended this wait belongs to the flash phase now: a quick
    // box may already have sent its closing reply.
    if (r >= 0) OnAwaitFinish(r);
    return;
  }
  const Block block = SendNextBlock(r);
  if (block == Block::kNotSent) {
    if (r == kQuit) quit_ = true;
    return;
  }
  // A cancel while blocks remain is reported once, whichever way it reaches
  // this thread: as hAbortTx, as hGo (the box ended the transfer before the
  // last block went out, which is no completion), as the transfer no longer
  // running, or as the quit event of the receiver's Close overtaking them.
  if (r == kQuit) {
    quit_ = true;
    if (block == Block::kSentCancelled || s_->hAbortTx.IsSet())
      ShowAbort();
  } else if (r == kAbort || r == kGo || block == Block::kSentCancelled) {
    ShowAbort();
    s_->Close();
    txState_ = TxIdle;
  }
}

void CSender::ShowAbort() {
  abortShown_ = true;
  owner_.ShowMessage(MsgId::kAbortDownload);
}

void CSender::Complete() {
  // A quick box's closing reply can come before this thread has seen the
  // answer to the last block: the notice is still shown for the write it did.
  ShowConfirmed();
  s_->Close();
  txState_ = TxIdle;
  owner_.ShowMessage(MsgId::kUpgradeComplete);
}

// LinkMode 0x30/0x40: the blocks the box has answered so far, on the
// progress bar and in bytes; once it has answered the last one, the writing
// notice.
void CSender::ShowConfirmed() {
  const uint32_t answered = std::min(s_->downloadAnswered.load(), blockIndex_);
  if (answered != shownBlocks_) {
    shownBlocks_ = answered;
    owner_.SetProgressPos(static_cast<int>(std::min<uint32_t>(answered, 0xFFFF)));
    owner_.OnTransferBytes(std::min<uint64_t>(uint64_t{answered} * kBlockSize, length_), length_);
  }
  if (blockCount_ > 0 && answered == blockCount_) ShowWriting();
}

// The box has answered the last block: what remains is its flash write.
void CSender::ShowWriting() {
  if (writingShown_) return;
  writingShown_ = true;
  owner_.ShowWriting(true);
}

// All blocks have gone; the box writes its flash. Its closing reply reaches
// this thread as hGo (set by the receiver before its Cancel). Any other end
// (the box's 'N', a silence, a lost line) comes as hAbortTx or hQuitTx alone
// and is no completion.
void CSender::OnAwaitFinish(int r) {
  if (r < 0) return;
  const bool boxFinished = r == kGo || s_->hGo.IsSet();
  if (r == kQuit) {
    quit_ = true;
    if (boxFinished) {
      ShowConfirmed();
      txState_ = TxIdle;
      owner_.ShowMessage(MsgId::kUpgradeComplete);
    }
    return;
  }
  if (boxFinished) {
    Complete();
  } else {
    s_->Close();
    txState_ = TxIdle;
  }
}

void CSender::EndOnLostLine() {
  txState_ = TxIdle;
  if (s_->device.IsShutDown()) return;  // closed by someone else: the quit event follows
  if (!s_->ClaimLineLost()) return;     // the receiver found it first and has said so
  // The line has gone: hand the port back and end the transfer; the receiver
  // idles the window and closes the link.
  s_->Cancel();
  owner_.ShowMessage(MsgId::kConnectionLost);
}

void CSender::OnAckWaitEvent(int r) {
  if (r == kQuit) {
    quit_ = true;
    txState_ = TxIdle;
  } else if (r == kAbort) {
    s_->Close();
    txState_ = TxIdle;
  }
}

void CSender::OnAwaitSum(int r) {
  uint8_t in[10];
  const int n = s_->Read(in, static_cast<int>(sizeof in));
  if (n < 0) {
    EndOnLostLine();
    OnAckWaitEvent(r);
    return;
  }
  if (n > 0 && sumCount_ + n < static_cast<int>(sizeof sumReply_)) {
    std::memcpy(sumReply_ + sumCount_, in, static_cast<size_t>(n));
    sumCount_ += n;
  }
  if (sumCount_ == 3) {
    if (GetLe24(sumReply_) == blockSum_) {
      WriteByte(kLetterGood);
      txState_ = TxAwaitFlash;
      // The box has this packet: the progress bar shows it now.
      owner_.SetProgressPos(static_cast<int>(std::min<uint32_t>(blockIndex_, 0xFFFF)));
      owner_.OnTransferBytes(std::min<uint64_t>(offset_, length_), length_);
      if (blockIndex_ == blockCount_) ShowWriting();
    } else {
      // Sending stops; the transfer stays marked running (the receiver
      // stays off the port) until the operator cancels or disconnects.
      WriteByte(kLetterBad);
      owner_.ShowMessage(MsgId::kPacketSumError);
      txState_ = TxIdle;
    }
  }
  OnAckWaitEvent(r);
}

void CSender::OnAwaitFlash(int r) {
  uint8_t in[10];
  const int n = s_->Read(in, static_cast<int>(sizeof in));
  if (n < 0) {
    EndOnLostLine();
  } else if (n > 0 && in[0] == kLetterReady) {
    txState_ = TxSendBlocks;
  }
  OnAckWaitEvent(r);
}

}  // namespace

int SenderThread(std::shared_ptr<CLinkSession> session) {
  auto sender = std::make_unique<CSender>(std::move(session));
  return sender->Run();
}

}  // namespace kelvane
