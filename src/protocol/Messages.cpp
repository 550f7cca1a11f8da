#include "protocol/Messages.h"

namespace kelvane {

namespace {

using enum MsgId;
using enum MsgEffect;
constexpr MsgIcon kError = MsgIcon::Error, kWarning = MsgIcon::Warning;

// Two situations, one text: a Download whose file does not open ends, an
// Upload whose destination does not open goes on without keeping anything.
constexpr char kFileOpenErrorText[] = "File Open Error";

constexpr CMessageRow kRows[] = {
    {kUpgradeComplete, "Upgrade Complete", kWarning, kCompletes},
    {kDataUploadComplete, "Data Upload Complete", kWarning, kCompletes},
    {kAbortDownload, "Abort Download", kWarning, kEnds},
    {kTimeOut, "Time Out Error", kError, kEnds},
    {kRefusalUnended, "version mismatch", kError, kEnds},
    {kVersionMismatch, "Version mismatch \n", kError, kEnds},
    {kImageSizeOverBox, "Image size over", kError, kEnds},
    {kFlashWriteError, "Flash Write Error", kError, kGoesOn},
    {kUpgradeError, "Upgrade Error", kError, kEnds},
    {kPacketSumError, "CheckSum Error.", kError, kLeftOpen},
    {kConnectionLost, "Connection Lost", kError, kEnds},
    {kFileOpenError, kFileOpenErrorText, kError, kEnds},
    {kFileIncorrect, "File is incorrect", kError, kEnds},
    {kFileReadError, "File Read Error", kError, kEnds},
    {kBlockSumError, "CheckSum Error", kError, kEnds},
    {kUploadFileOpenError, kFileOpenErrorText, kError, kGoesOnInVain},
    {kFileWriteError, "File Write Error", kError, kEnds},
    {kUploadNotSaved, "Data Upload Not Saved", kError, kEnds},
    {kReadBufferOver, "Read Buffer Over", kError, kLeftOpen},
    {kErrorPacket, "Error Packet!!!", kError, kLeftOpen},
    {kEventFailed, "Failed to create event for thread!", kWarning, kEnds},
    {kJpegTooLarge, " Image Size Over 720*576 ", kWarning, kNoTransfer},
    {kJpegFileTooLong, "Image size is over", kWarning, kNoTransfer},
    {kJpegProgressive, " JPEG Image Type Error", kWarning, kNoTransfer},
    {kOpenError, "OPEN ERROR", MsgIcon::None, kNoTransfer},
};

constexpr bool RowsInOrder() {
  if (sizeof kRows / sizeof kRows[0] != static_cast<size_t>(kCount)) return false;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (static_cast<size_t>(kRows[i].id) != i) return false;
  return true;
}
static_assert(RowsInOrder(), "one row per MsgId, in the enum's order");

// The longest text a message box gets; a longer box text is cut.
constexpr size_t kMessageLimit = 255;

}  // namespace

const CMessageRow& MessageRow(MsgId id) {
  const auto i = static_cast<size_t>(id);
  // Only a cast can make an identifier without a row: it reads as a plain failure.
  return kRows[i < static_cast<size_t>(kCount) ? i : static_cast<size_t>(kUpgradeError)];
}

std::string CMessage::Text() const {
  std::string text = std::string(MessageRow(id).text) + boxText;
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  return text;
}

}  // namespace kelvane
