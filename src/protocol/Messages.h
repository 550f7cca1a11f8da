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
  kInformation,   // changes nothing: said outside a transfer (choosing a file,
                  // opening the port) or as a remark after its end
};

// Why a transfer did not complete, for a program that reads the result: each
// message that ends or spoils a transfer names one, and so does each line of
// the front end's own about a failure.
enum class Reason : uint8_t {
  kNone,           // nothing went wrong, or the message only follows another
  kRefused,        // the box refused the Download
  kWrongFile,      // the file is wrong for the box (or for any box)
  kBadAnswer,      // the box answered bad: 'N' or an error packet
  kFlashWrite,     // the box could not write its flash
  kChecksum,       // a sum did not match
  kSilence,        // nothing came within the limit
  kLineLost,       // the line went away
  kOverrun,        // more came than could be taken
  kSpeedRefused,   // the port would not take the chosen speed
  kPcFile,         // a file on this PC could not be read or written
  kNoData,         // the box sent no data
  kSize,           // a size the kind cannot take
  kVerifyDiffers,  // the area read back differs from the file
  kVerifyShorter,  // the area read back is shorter than the file
  kVerifyNotRead,  // the area could not be read back or compared
  kReadsDiffer,    // an Upload's two reads differ
  kPowerCommand,   // the power command failed or hung
  kPortNotOpened,  // the port could not be opened
  kNoBox,          // no box answered within --wait
  kInterrupted,    // Ctrl-C
  kCount
};

// Who must act on a Reason.
enum class Side : uint8_t {
  kNone,
  kBox,       // the box's own answers
  kLine,      // the cable or adapter: silence, a lost line, sums, overruns
  kLab,       // the port, the server, the power switch
  kPc,        // files on this PC
  kOperator,  // the person at the bench
  kCount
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
  kBoxSentNoData,       // Upload: the box's area is empty
  kFileRenameError,     // Upload: the data could not take the destination's name; the path they are kept under follows
  kUnexpectedDataSize,  // Upload: a size the kind cannot take back; the size, then where the data are kept
  kFileInUse,           // Upload: another Upload is writing the destination
  kBaudRateError,       // the line would not take the chosen speed
  kKindAgainstMarks,    // Download: the kind given goes against the file's marks; the kind, then what the marks select
  kCount
};

struct CMessageRow {
  MsgId id;
  const char* text;  // exactly as the operator reads it; "{}" stands for the message's detail (a second: the second detail)
  MsgIcon icon;
  MsgEffect effect;
  uint16_t maxLength;  // the longest text shown, detail included (a box's text is cut); 0: no limit
  const char* name;    // a stable name for programs ("time-out"): never changes once given
  Reason reason;       // what a transfer that shows it ends for; kNone: it ends none
  Side side;           // who must act on it
};

// The row of a message; every identifier below kCount has one.
const CMessageRow& MessageRow(MsgId id);

// A message as a worker thread or a file check passes it on: its identifier
// and, where the row has a place for one, its detail (the box's own text for
// a refusal, a path, a size).
struct CMessage {
  CMessage(MsgId messageId, std::string text = {}) : id(messageId), detail(std::move(text)) {}  // NOLINT: implicit
  // A row with two places: the first detail, then the second.
  CMessage(MsgId messageId, std::string text, std::string text2)
      : id(messageId), detail(std::move(text)), detail2(std::move(text2)) {}

  MsgId id;
  std::string detail;
  std::string detail2;
  // Why, in the system's words ("No space left on device"), for a front end
  // that shows it beside the text; the window shows the text alone.
  std::string reason;

  // The text the window shows: the row's text with the details in their
  // places, cut to the row's longest length.
  std::string Text() const;
  MsgIcon Icon() const { return MessageRow(id).icon; }
  MsgEffect Effect() const { return MessageRow(id).effect; }
  const char* Name() const { return MessageRow(id).name; }
  // The same message as the window shows it: the reason, which it does not
  // show, is left out.
  bool operator==(const CMessage& other) const {
    return id == other.id && detail == other.detail && detail2 == other.detail2;
  }
};

// `message` with the system's words for errno `error` as its reason; as it
// is for 0.
CMessage WithReason(CMessage message, int error);

}  // namespace kelvane
