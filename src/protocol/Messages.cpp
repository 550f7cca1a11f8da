/*
 * Keeps one row per MsgId in a constexpr table, so an identifier reaches its text, icon, effect,
 * stable name, reason and side by plain indexing. A compile-time check ties the table to the
 * enum's order and count. MessageRow falls back to a fixed row for an identifier that has no row.
 * CMessage::Text fills the row's "{}" places with the message's details and cuts the result to the
 * row's limit. WithReason attaches the system's words for an errno.
 */
#include "protocol/Messages.h"

#include <cstring>

namespace kelvane {

namespace {

using enum MsgId;
using enum MsgEffect;
constexpr MsgIcon kError = MsgIcon::Error, kWarning = MsgIcon::Warning;
using R = Reason;
using S = Side;

// Two situations, one text: a Download whose file does not open ends, an
// Upload whose destination does not open goes on without keeping anything.
constexpr char kFileOpenErrorText[] = "File Open Error";

// Row i must describe MsgId i, because MessageRow indexes this array with the identifier itself. A
// row added, dropped or moved out of the enum's order fails the static_assert below instead of
// showing the wrong text.
constexpr CMessageRow kRows[] = {
    {kUpgradeComplete, "Upgrade Complete", kWarning, kCompletes, 0, "upgrade-complete", R::kNone, S::kNone},
    {kDataUploadComplete, "Data Upload Complete", kWarning, kCompletes, 0, "data-upload-complete", R::kNone, S::kNone},
    {kAbortDownload, "Abort Download", kWarning, kEnds, 0, "abort-download", R::kBadAnswer, S::kBox},
    {kTimeOut, "Time Out Error", kError, kEnds, 0, "time-out", R::kSilence, S::kLine},
    {kRefusalUnended, "version mismatch", kError, kEnds, 0, "refusal-unended", R::kRefused, S::kBox},
    {kVersionMismatch, "Version mismatch \n{}", kError, kEnds, 255, "version-mismatch", R::kRefused, S::kBox},
    {kImageSizeOverBox, "Image size over", kError, kEnds, 0, "image-size-over-box", R::kWrongFile, S::kBox},
    {kFlashWriteError, "Flash Write Error", kError, kGoesOn, 0, "flash-write-error", R::kFlashWrite, S::kBox},
    {kUpgradeError, "Upgrade Error", kError, kEnds, 0, "upgrade-error", R::kBadAnswer, S::kBox},
    {kPacketSumError, "CheckSum Error.", kError, kLeftOpen, 0, "packet-checksum-error", R::kChecksum, S::kLine},
    {kConnectionLost, "Connection Lost", kError, kEnds, 0, "connection-lost", R::kLineLost, S::kLine},
    {kFileOpenError, kFileOpenErrorText, kError, kEnds, 0, "file-open-error", R::kPcFile, S::kPc},
    {kFileIncorrect, "File is incorrect", kError, kEnds, 0, "file-incorrect", R::kWrongFile, S::kBox},
    {kFileReadError, "File Read Error", kError, kEnds, 0, "file-read-error", R::kPcFile, S::kPc},
    {kBlockSumError, "CheckSum Error", kError, kEnds, 0, "block-checksum-error", R::kChecksum, S::kLine},
    {kUploadFileOpenError, kFileOpenErrorText, kError, kGoesOnInVain, 0, "upload-file-open-error", R::kPcFile, S::kPc},
    {kFileWriteError, "File Write Error", kError, kEnds, 0, "file-write-error", R::kPcFile, S::kPc},
    {kUploadNotSaved, "Data Upload Not Saved", kError, kEnds, 0, "upload-not-saved", R::kPcFile, S::kPc},
    {kReadBufferOver, "Read Buffer Over", kError, kLeftOpen, 0, "read-buffer-over", R::kOverrun, S::kLine},
    {kErrorPacket, "Error Packet!!!", kError, kLeftOpen, 0, "error-packet", R::kBadAnswer, S::kBox},
    {kEventFailed, "Failed to create event for thread!", kWarning, kEnds, 0, "event-failed", R::kPcFile, S::kPc},
    {kJpegTooLarge, " Image Size Over 720*576 ", kWarning, kInformation, 0, "jpeg-too-large", R::kNone, S::kNone},
    {kJpegFileTooLong, "Image size is over", kWarning, kInformation, 0, "jpeg-file-too-long", R::kNone, S::kNone},
    {kJpegProgressive, " JPEG Image Type Error", kWarning, kInformation, 0, "jpeg-progressive", R::kNone, S::kNone},
    {kOpenError, "OPEN ERROR", MsgIcon::None, kInformation, 0, "open-error", R::kPortNotOpened, S::kLab},
    {kBoxSentNoData, "Box Sent No Data", kError, kEnds, 0, "box-sent-no-data", R::kNoData, S::kBox},
    {kFileRenameError, "File Rename Error: data kept in {}", kError, kEnds, 0, "file-rename-error", R::kPcFile, S::kPc},
    {kUnexpectedDataSize, "Unexpected Data Size: {} bytes could not be sent back as this kind; data kept in {}", kError, kEnds, 0, "unexpected-data-size", R::kSize, S::kBox},
    {kFileInUse, "File In Use By Another Upload", kError, kEnds, 0, "file-in-use", R::kPcFile, S::kPc},
    {kBaudRateError, "Baud Rate Error", kError, kEnds, 0, "baud-rate-error", R::kSpeedRefused, S::kLab},
    {kKindAgainstMarks, "Warning: --kind {} goes against the file's marks, which select {}; it is sent as --kind says",
     kWarning, kInformation, 0, "kind-against-marks", R::kNone, S::kNone},
};

constexpr bool RowsInOrder() {
  // A table with a row too few or too many fails here, before any identifier is compared.
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(kCount)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  return true;
}
static_assert(RowsInOrder(), "one row per MsgId, in the enum's order");

}  // namespace

// Indexes the table directly, which RowsInOrder makes correct; any value at or past kCount gets
// the "Upgrade Error" row.
const CMessageRow& MessageRow(MsgId id) {
  const auto i = static_cast<size_t>(id);
  // Only a cast can make an identifier without a row: it reads as a plain failure.
  return kRows[i < static_cast<size_t>(kCount) ? i : static_cast<size_t>(kUpgradeError)];
}

// The message is taken by value and returned, so the caller's copy is untouched; an error of 0
// leaves whatever reason it already had.
CMessage WithReason(CMessage message, int error) {
  if (error != 0) {
    // The GNU strerror_r may return its own static text instead of filling buf. Its return value,
    // not buf, is what is copied into the string before buf goes out of scope.
    char buf[256];
    message.reason = strerror_r(error, buf, sizeof buf);  // the GNU form: thread-safe
  }
  return message;
}

std::string CMessage::Text() const {
  std::string text = MessageRow(id).text;
  size_t next = 0;
  // Details fill the places from left to right: detail takes the first "{}" and detail2 the
  // second. A row without a place ignores both, and a row with one ignores detail2. For
  // kUnexpectedDataSize with "1000" and "/tmp/x" the text reads "Unexpected Data Size: 1000 bytes
  // ... data kept in /tmp/x".
  for (const std::string* part : {&detail, &detail2}) {
    const size_t at = text.find("{}", next);
    if (at == std::string::npos) break;
    text.replace(at, 2, *part);
    // The search resumes after the inserted text, so a detail that itself contains "{}" is never
    // filled by detail2.
    next = at + part->size();
  }
  // The cut is applied after the details are in place, so the limit counts them. A 300-byte box
  // text in kVersionMismatch gives 18 + 300 = 318 bytes, which is cut to 255.
  const size_t limit = MessageRow(id).maxLength;
  if (limit > 0 && text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace kelvane
