// The receiver's two Download states: the box's answer to the request, and
// its replies while the blocks go out (LinkMode 0x30/0x40).
#include <cstring>
#include <string>

#include "protocol/Handshake.h"
#include "protocol/Protocol.h"
#include "protocol/Receiver.h"
#include "protocol/ReceiverState.h"
#include "serial/Tick.h"

namespace kelvane {

namespace {

// A refusal is complete once its terminating 0x00 has arrived, or once this
// many bytes are held without one.
constexpr int kRefusalLimit = 240;

}  // namespace

void CReceiver::OnAwaitAccept(const uint8_t* data, int n) {
  if (accCount + n < static_cast<int>(sizeof accBuf)) {
    std::memcpy(accBuf + accCount, data, static_cast<size_t>(n));
    accCount = static_cast<uint8_t>(accCount + n);
  } else {
    std::memset(accBuf, 0, sizeof accBuf);
    accCount = 0;
    bMismatchSeen = 0;
    return;
  }

  if (accBuf[0] == kLetterAccept) {
    accCount = 0;
    s->hGo.Set();
    // In LinkMode 0x20 the sender reads the box's replies itself.
    rxState = link.linkMode.load() == 0x20 ? RxListen : RxWatchDownload;
    downloadAcks = 0;
    s->downloadAnswered.store(0);
    flashWriteFailed = false;
    markerPending = false;
    link.dwRxTimeout.store(kSilenceReplyMs);
    link.dwLastActivity.store(GetTickMs());
    return;
  }
  if (accBuf[0] != kLetterRefuse) return;  // keep collecting: the silence limit or an overflow ends it

  bMismatchSeen = 1;
  if (accBuf[accCount - 1] != 0x00 && accCount < kRefusalLimit) return;

  // The box's text runs from after the 'e' to its first 0x00, or over every
  // byte held when none came.
  const char* text = reinterpret_cast<const char*>(accBuf + 1);
  const size_t held = static_cast<size_t>(accCount - 1);
  const std::string boxText(text, strnlen(text, held));
  accCount = 0;
  bMismatchSeen = 0;
  s->Cancel();
  rxState = RxListen;
  owner.ShowMessage(owner.KindSel() == kStillImage ? CMessage(MsgId::kImageSizeOverBox)
                                                   : CMessage(MsgId::kVersionMismatch, boxText));
}

void CReceiver::OnWatchDownload(const uint8_t* data, int n) {
  if (markerPending) {
    // The previous read ended with an announcement's first marker byte.
    markerPending = false;
    EndWatch(!IsAnnounceMarker2(data[0]));
    return;
  }
  // Each 'K' acknowledges one block. A read that falls behind the box can
  // hold acknowledgements and the box's next reply together: an 'e' or an
  // 'N' behind a run of 'K's is judged as if it had come in a read of its
  // own, so neither is lost behind an acknowledgement. Any other byte counts
  // only as the first of a read, or once every block has been answered (the
  // closing reply); while blocks remain, a stray byte behind an
  // acknowledgement is ignored.
  for (int i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (b == kLetterGood) {
      s->downloadAnswered.store(++downloadAcks);
      continue;
    }
    if (b == kLetterRefuse) {
      s->downloadAnswered.store(++downloadAcks);  // a failed write still answers its block
      flashWriteFailed = true;
      owner.ShowMessage(MsgId::kFlashWriteError);
      continue;
    }
    if (b == kLetterBad) {
      s->Cancel();
      rxState = RxListen;
      owner.ShowMessage(MsgId::kUpgradeError);
      return;
    }
    const bool allAnswered = downloadAcks >= s->downloadBlocks.load();
    // A box that restarted announces itself: that ends the transfer wherever
    // it stands.
    const bool announcement = IsAnnounceMarker1(b) && i + 1 < n && IsAnnounceMarker2(data[i + 1]);
    if (i > 0 && !allAnswered && !announcement) continue;
    if (!allAnswered) {
      // The box has ended the transfer before answering every block (a
      // reset, noise on the line): no completion, whether or not the last
      // block has gone out. The sender reports it.
      EndWatch(false);
      return;
    }
    // Every block is answered: this is the box's closing reply, unless it is
    // an announcement (the box restarted instead of finishing its flash).
    if (IsAnnounceMarker1(b)) {
      if (i + 1 == n) {
        markerPending = true;
        markerTick = GetTickMs();
        return;
      }
      EndWatch(!IsAnnounceMarker2(data[i + 1]));
      return;
    }
    EndWatch(true);
    return;
  }
}

void CReceiver::EndWatch(bool finished) {
  // hGo tells the sender that the box finished its flash write before Cancel
  // reaches it, and stays set even when the link's Close overtakes Cancel in
  // its wait. Any other end is no completion: the sender says so ("Upgrade
  // Error"). A box that reported a failed flash write has not completed
  // either, even when it then finishes.
  if (finished && !flashWriteFailed) {
    s->hGo.Set();
  } else {
    s->downloadUnconfirmed.store(1);
  }
  s->Cancel();
  rxState = RxListen;
}

}  // namespace kelvane
