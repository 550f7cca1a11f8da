#pragma once
#include <cstdint>
#include <string>

namespace kelvane {

// The icon of a message box. None: the window's own "OPEN ERROR" box.
enum class MsgIcon { Error, Warning, None };

// What a message means for the transfer that shows it.
enum class MsgEffect {
  kCompletes,     // the transfer completed
  kEnds,          // the transfer has ended (or ends now); the threads close the link themselves
  kLeftOpen,      // the transfer cannot go on, but the window leaves the link open for the operator
  kGoesOn,        // the transfer goes on
  kGoesOnInVain,  // the transfer goes on, but nothing it brings is kept
  kNoTransfer,    // said outside a transfer (choosing a file, opening the port)
};

// Every message the system shows, one identifier per row of the table.
enum class MsgId : uint8_t {
  kUpgradeComplete,
  kDataUploadComplete,
  kAbortDownload,
  kTimeOut,
  kRefusalUnended,     // the box began a refusal, then fell silent
  kVersionMismatch,    // the box refused the Download; its own text follows
  kImageSizeOverBox,   // the box refused a still picture
  kFlashWriteError,
  kUpgradeError,
  kPacketSumError,     // LinkMode 0x20 Download: the box's sum of a packet is wrong
  kConnectionLost,
  kFileOpenError,      // Download: the selected file does not open
  kFileIncorrect,
  kFileReadError,
  kBlockSumError,      // Upload: a block's sum is wrong
  kUploadFileOpenError,  // Upload: the destination cannot be created
  kFileWriteError,
  kUploadNotSaved,
  kReadBufferOver,
  kErrorPacket,
  kEventFailed,
  kJpegTooLarge,
  kJpegFileTooLong,
  kJpegProgressive,
  kOpenError,
  kCount
};

struct CMessageRow {
  MsgId id;
  const char* text;  // exactly as the operator reads it
  MsgIcon icon;
  MsgEffect effect;
};

// The row of a message; every identifier below kCount has one.
const CMessageRow& MessageRow(MsgId id);

// A message as a worker thread or a file check passes it on: its identifier
// and, for a refusal, the box's own text, which follows the row's text.
struct CMessage {
  CMessage(MsgId messageId, std::string text = {}) : id(messageId), boxText(std::move(text)) {}  // NOLINT: implicit

  MsgId id;
  std::string boxText;

  // The text the window shows: the row's text, then the box's, at most 255 characters.
  std::string Text() const;
  MsgIcon Icon() const { return MessageRow(id).icon; }
  MsgEffect Effect() const { return MessageRow(id).effect; }
  bool operator==(const CMessage&) const = default;
};

}  // namespace kelvane
