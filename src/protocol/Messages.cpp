#include "protocol/Messages.h"

#include <cstring>

namespace kelvane {

namespace {

using enum MsgId;
using enum MsgEffect;
constexpr MsgIcon kError = MsgIcon::Error, kWarning = MsgIcon::Warning;

// Two situations, one text: a Download whose file does not open ends, an
// Upload whose destination does not open goes on without keeping anything.
constexpr char kFileOpenErrorText[] = "File Open Error";

constexpr CMessageRow kRows[] = {
    {kUpgradeComplete, "Upgrade Complete", kWarning, kCompletes, 0},
    {kDataUploadComplete, "Data Upload Complete", kWarning, kCompletes, 0},
    {kAbortDownload, "Abort Download", kWarning, kEnds, 0},
    {kTimeOut, "Time Out Error", kError, kEnds, 0},
    {kRefusalUnended, "version mismatch", kError, kEnds, 0},
    {kVersionMismatch, "Version mismatch \n{}", kError, kEnds, 255},
    {kImageSizeOverBox, "Image size over", kError, kEnds, 0},
    {kFlashWriteError, "Flash Write Error", kError, kGoesOn, 0},
    {kUpgradeError, "Upgrade Error", kError, kEnds, 0},
    {kPacketSumError, "CheckSum Error.", kError, kLeftOpen, 0},
    {kConnectionLost, "Connection Lost", kError, kEnds, 0},
    {kFileOpenError, kFileOpenErrorText, kError, kEnds, 0},
    {kFileIncorrect, "File is incorrect", kError, kEnds, 0},
    {kFileReadError, "File Read Error", kError, kEnds, 0},
    {kBlockSumError, "CheckSum Error", kError, kEnds, 0},
    {kUploadFileOpenError, kFileOpenErrorText, kError, kGoesOnInVain, 0},
    {kFileWriteError, "File Write Error", kError, kEnds, 0},
    {kUploadNotSaved, "Data Upload Not Saved", kError, kEnds, 0},
    {kReadBufferOver, "Read Buffer Over", kError, kLeftOpen, 0},
    {kErrorPacket, "Error Packet!!!", kError, kLeftOpen, 0},
    {kEventFailed, "Failed to create event for thread!", kWarning, kEnds, 0},
    {kJpegTooLarge, " Image Size Over 720*576 ", kWarning, kInformation, 0},
    {kJpegFileTooLong, "Image size is over", kWarning, kInformation, 0},
    {kJpegProgressive, " JPEG Image Type Error", kWarning, kInformation, 0},
    {kOpenError, "OPEN ERROR", MsgIcon::None, kInformation, 0},
    {kBoxSentNoData, "Box Sent No Data", kError, kEnds, 0},
    {kFileRenameError, "File Rename Error: data kept in {}", kError, kEnds, 0},
    {kUnexpectedDataSize, "Unexpected Data Size: {} bytes could not be sent back as this kind; data kept in {}", kError, kEnds, 0},
    {kFileInUse, "File In Use By Another Upload", kError, kEnds, 0},
    {kBaudRateError, "Baud Rate Error", kError, kEnds, 0},
    {kKindAgainstMarks, "Warning: --kind {} goes against the file's marks, which select {}; it is sent as --kind says",
     kWarning, kInformation, 0},
};

constexpr bool RowsInOrder() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(kCount)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  return true;
}
static_assert(RowsInOrder(), "one row per MsgId, in the enum's order");

}  // namespace

const CMessageRow& MessageRow(MsgId id) {
  const auto i = static_cast<size_t>(id);
  // Only a cast can make an identifier without a row: it reads as a plain failure.
  return kRows[i < static_cast<size_t>(kCount) ? i : static_cast<size_t>(kUpgradeError)];
}

CMessage WithReason(CMessage message, int error) {
  if (error != 0) {
    char buf[256];
    message.reason = strerror_r(error, buf, sizeof buf);  // the GNU form: thread-safe
  }
  return message;
}

std::string CMessage::Text() const {
  std::string text = MessageRow(id).text;
  size_t next = 0;
  for (const std::string* part : {&detail, &detail2}) {
    const size_t at = text.find("{}", next);
    if (at == std::string::npos) break;
    text.replace(at, 2, *part);
    next = at + part->size();
  }
  const size_t limit = MessageRow(id).maxLength;
  if (limit > 0 && text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace kelvane
