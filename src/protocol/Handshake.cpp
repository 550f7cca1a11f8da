/*
 * Decides and sends the opening exchange with a loader. FindSignature takes the mode byte from the
 * tail of an announcement, and DecideLinkMode maps it, with the selected kind and direction, to
 * LinkMode 0x20, 0x30 or 0x40. The Send functions then write request letters, descriptor and
 * length header through a CLinkSession. DownloadRequest builds those bytes in one place, so
 * SendHandshake and SendDownloadRequest agree on the layout. OwnerOf and the session checks let
 * workers reach the window, or a do-nothing owner when none is attached, and tell whether their
 * session is still the link's.
 */
#include "protocol/Handshake.h"

#include <cstring>

#include "image/ImageFile.h"
#include "protocol/ByteOrder.h"
#include "protocol/Kinds.h"
#include "protocol/Owner.h"
#include "protocol/Protocol.h"
#include "serial/SerialLink.h"

namespace kelvane {

namespace {

// The mode bytes an announcement may end with.
constexpr uint8_t kModeBytes[] = {0x30, 0x31, 0x32, 0x40, 0x41, 0x42, 0x20, 0xF2};

bool IsModeByte(uint8_t m) {
  for (uint8_t mode : kModeBytes)
    if (m == mode) return true;
  return false;
}

// Answers -1 or empty text to every question and ignores every update, so OwnerOf can always
// return a reference.
class CNullOwner final : public IFlasherOwner {
 public:
  int KindSel() override { return -1; }
  int DirectionSel() override { return -1; }
  int SpeedSel() override { return -1; }
  void SetProgressRange(uint16_t) override {}
  void SetProgressPos(int) override {}
  void ShowWriting(bool) override {}
  void EnableCancel(bool) override {}
  void UpdateControls(uint8_t) override {}
  void ShowMessage(const CMessage&) override {}
  void UploadFileName() override {}
  std::string StatusText() override { return {}; }
  std::string SelectedPath() override { return {}; }
  void ClearSelectedPath() override {}
};

}  // namespace

bool FindSignature(int count, const uint8_t* bytes, uint8_t* mode) {
  // Only the last three bytes count (marker, marker, mode byte); anything before them in the
  // buffer is ignored.
  if (count < 3 || !bytes) return false;
  const uint8_t a = bytes[count - 3], b = bytes[count - 2], m = bytes[count - 1];
  if (!IsAnnounceMarker1(a) || !IsAnnounceMarker2(b) || !IsModeByte(m)) return false;
  if (mode) *mode = m;
  return true;
}

uint8_t DecideLinkMode(uint8_t m, int kind, int direction) {
  // A result of 0 means the mode is not taken. Direction 1 is an upload and 0 a download.
  if (kind < kBootOnly || kind > kKeyData || (direction != 0 && direction != 1)) return 0;
  const bool upload = direction == 1;
  uint8_t passed;
  // Example: downloading a channel list on 0x41 gives 0x40 and on 0x30 gives 0, while uploading on
  // 0x30 keeps 0x30.
  if (kind == kSatcoDX || kind == kKeyData) {
    if (m == 0x31 || m == 0x41) {
      passed = m & 0xF0;
    } else if (m == 0x20 || m == 0xF2 || upload) {
      passed = m;
    } else {
      return 0;
    }
  } else if (kind == kStillImage) {
    // Pictures go only on 0x32 or 0x42, which run as 0x30 or 0x40.
    if (m != 0x32 && m != 0x42) return 0;
    passed = m & 0xF0;
  } else {
    if (m == 0x31 || m == 0x32 || m == 0x41 || m == 0x42) return 0;
    passed = m;
  }
  // Whatever is left that is not 0x30 or 0x40 runs as LinkMode 0x20. That covers 0x20, 0xF2, and
  // 0x32 or 0x42 on a channel-list or key upload.
  return (passed == 0x30 || passed == 0x40) ? passed : 0x20;
}

std::vector<CTakenMode> ModesTaken(int kind, int direction) {
  std::vector<CTakenMode> taken;
  // Pairs appear in kModeBytes order; a mode that DecideLinkMode refuses is left out.
  for (uint8_t mode : kModeBytes)
    if (const uint8_t linkMode = DecideLinkMode(mode, kind, direction)) taken.push_back({mode, linkMode});
  return taken;
}

uint8_t UploadAreaByte(int kind) { return KindRow(kind) ? KindRow(kind)->uploadArea : 0x00; }

void SendHandshake(uint8_t linkMode, int upload, int kind, const uint8_t* desc, CLinkSession& s, int baudIndex) {
  auto one = [&s](uint8_t b) { s.Write(&b, 1); };
  if (upload) {
    // An upload in LinkMode 0x20 sends no descriptor, only two letters and the speed index.
    if (linkMode == 0x20) {
      one(kLetterRequest);
      one(kLetterUpload20);
      one(static_cast<uint8_t>(baudIndex));
      return;
    }
    one(kLetterRequest);
    one(kLetterUpload);
    uint8_t d[5] = {};
    // Example: for 0x40 the bytes are 00, area, FF, FF, FF; for 0x30 they are area, FF, FF, FF.
    const int at = linkMode == 0x40 ? 1 : 0;
    d[at] = UploadAreaByte(kind);
    d[at + 1] = d[at + 2] = d[at + 3] = 0xFF;
    s.Write(d, linkMode == 0x40 ? 5 : 4);
    return;
  }
  const uint8_t none[5] = {};
  // Length 0 and keepChannels false shape only the header, which is not sent here. A null desc
  // sends zero-valued descriptor bytes.
  const CDownloadRequest r = DownloadRequest(linkMode, desc ? desc : none, 0, false, baudIndex);
  // In LinkMode 0x20 the receiver has sent the opening already.
  if (linkMode != 0x20)
    for (uint8_t b : r.opening) one(b);
  s.Write(r.descriptor.data(), static_cast<int>(r.descriptor.size()));
}

// Any other length, including -1 from a failed Length, gives kLetterDownload.
uint8_t DownloadOpeningLetter(int64_t length) { return length == 16384 ? kLetterKeyData : kLetterDownload; }

CDownloadRequest DownloadRequest(uint8_t linkMode, const uint8_t desc[5], uint32_t length, bool keepChannels,
                                 int baudIndex) {
  CDownloadRequest r;
  r.opening = {kLetterRequest, linkMode == 0x20 ? DownloadOpeningLetter(length) : kLetterDownload};
  r.descriptor.assign(desc, desc + (linkMode == 0x40 ? 5 : 4));
  uint8_t lengthBytes[4];
  const bool longFrame = linkMode == 0x30 || linkMode == 0x40;
  // Example: 0x30 with length 0x20000 gives 00 02 00 00. LinkMode 0x20 keeps the low 24 bits, so
  // 0x01020304 becomes 04 03 02.
  if (longFrame) PutBe32(lengthBytes, length);
  else PutLe24(lengthBytes, length);
  r.header.assign(lengthBytes, lengthBytes + (longFrame ? 4 : 3));
  r.header.push_back(keepChannels ? 0x01 : 0x00);
  r.header.push_back(static_cast<uint8_t>(baudIndex));
  return r;
}

void SendDownloadOpening(CLinkSession& s, const std::string& path) {
  auto one = [&s](uint8_t b) { s.Write(&b, 1); };
  one(kLetterRequest);
  CImageFile file;
  // The second letter goes out only when the file opens; otherwise kLetterRequest is sent alone.
  if (file.Open(path)) one(DownloadOpeningLetter(file.Length()));
}

void SendDownloadRequest(CLinkSession& s, uint8_t linkMode, int kind, const uint8_t desc[5], uint32_t length,
                         bool keepChannels, int baudIndex) {
  auto one = [&s](uint8_t b) { s.Write(&b, 1); };
  // The header must follow the opening and descriptor that SendHandshake writes.
  SendHandshake(linkMode, 0, kind, desc, s, baudIndex);
  for (uint8_t b : DownloadRequest(linkMode, desc, length, keepChannels, baudIndex).header) one(b);
}

IFlasherOwner& OwnerOf(CSerialLink& link) {
  static CNullOwner none;
  IFlasherOwner* o = link.pOwner.load();
  return o ? *o : none;
}

bool SessionIsCurrent(CLinkSession& session) {
  // True when no session is installed or this one is. SessionIsOpen below is false when none is
  // installed.
  auto cur = session.link.Session();
  return !cur || cur.get() == &session;
}

bool SessionIsOpen(CLinkSession& session) { return session.link.Session().get() == &session; }

}  // namespace kelvane
