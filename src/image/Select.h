#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "image/ImageFile.h"
#include "image/JpegScan.h"
#include "protocol/Owner.h"

namespace kelvane {

// Shows a modal message box; returns when the operator has closed it.
using MessageFn = std::function<void(const CMessage& message)>;

// The outcome of a selection, for the window to apply after the call returns
// (so any message box comes before the status line changes).
struct CSelection {
  bool selected = false;    // false: the file could not be opened; the caller clears szPath, keeps status text and kind
  int32_t fileSize = 0;     // the file's size, saturated at INT32_MAX (the status text has the true size)
  std::string status;       // "<name><ext>  <size> Bytes"
  int kind = -1;            // the kind to select (the caller's current kind when the classification could not open the file again)
};

// Measures the file at `path`, makes its status text and preselects its kind.
// Nothing is shown when the file cannot be opened (missing, a folder, a device,
// unreadable): `selected` is false. The path is used whole, never shortened.
CSelection SelectImageFile(const std::string& path, int currentKind, const MessageFn& message);

// Which rule chose the preselected kind: the size rules in their order, the
// channel-list magic, the picture check.
enum class ClassifyRule {
  kUnread,   // the file could not be opened or read: the current kind stays
  kKeySize,  // exactly 16384 bytes
  kKeyMark,  // begins 82 02
  kBootSize, // 8192 or 65536 bytes
  kDataSize, // 131072 or 524288 bytes
  kAllSize,  // 1048576 or 2097152 bytes
  kOther,    // no size rule applies
  kSatcodx,  // begins "SATCODX"
  kJpeg,     // named *jpg and passes the picture check
};

// A preselection and why: the rule that chose, and for a name ending in
// "jpg" what the picture check found.
struct CClassification {
  int kind = -1;
  ClassifyRule rule = ClassifyRule::kUnread;
  int64_t size = -1;
  bool jpegChecked = false;  // the name ends in "jpg"
  bool jpegPassed = false;
  bool jpegTooLong = false;  // more than kMaxJpegFileSize bytes: not scanned
  CJpegScan jpeg;            // what the scan found
};
CClassification ClassifyImage(const std::string& path, int currentKind, const MessageFn& message);

// Preselects the ImageKind of the file at `path` from its size, its first bytes
// and, for a path ending in "jpg" in any case, the picture check. Returns
// `currentKind` when the file cannot be opened or read.
int ClassifyImageFile(const std::string& path, int currentKind, const MessageFn& message);

// The kind a file's name says it holds, when it is named as this program
// names the files its Uploads write: an Upload file's name ("Data.Dat"),
// with the suffix a port, a label or a box's number adds ("Data-ttyUSB0.Dat",
// "Key-cust42-0003.Dat"), as a numbered backup ("Data.Dat.~2~") or kept
// beside ("Data.Dat.received-1a2b3c4d"); in any case. -1 for any other name.
int KindOfBackupName(const std::string& path);

// What a file's own bytes say of its kind: the kinds whose marks it carries.
// The marks: SATCODX at the start (a channel list); FF D8 FF at the start (a
// JPEG picture); BA B0 or 82 02 at the start (key data); 1048576 or 2097152
// bytes with a boot area byte 0x10..0x1F at 0xFFF5 (a whole flash); 65536
// bytes with that byte (a boot image); an area byte 0x40..0x4F 11 bytes
// before the end (a program image). A data area carries none of its own.
struct CFileMarks {
  unsigned kinds = 0;  // bit (1 << kind) for each kind marked
  int first = -1;      // the kind of the first mark found, in the order above; -1: none
  std::string mark;    // that mark, in words
  // Marks there are, and none of them is `kind`'s.
  bool Contradict(int kind) const { return kinds != 0 && (kind < 0 || !(kinds & (1u << kind))); }
};
CFileMarks ReadFileMarks(const std::string& path);

// True for a path whose name ends in "jpg", in any case: a file that says it
// is a picture.
bool EndsInJpg(const std::string& path);

// True when the open file is a baseline JPEG of at most 720 x 576 pixels and
// at most 0xFFF8 bytes. Shows kJpegFileTooLong for a file that is too long and
// kJpegProgressive for a progressive frame; other failures are
// silent (the caller has its own message). Leaves the file position wherever
// the read ended.
// `scan`, when given, gets what the scan found.
bool CheckJpegImage(CImageFile& file, const MessageFn& message, CJpegScan* scan = nullptr);

}  // namespace kelvane
