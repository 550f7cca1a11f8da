#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "protocol/Owner.h"
#include "serial/SerialLink.h"

namespace kelvane {

enum RxState : uint8_t {
  RxListen = 0,
  RxAwaitSize = 1,      // Upload: UploadRequest sent, waiting for the SizeRecord
  RxReceiveData = 2,    // Upload: blocks or packets arriving
  RxAwaitVerdict = 3,   // Upload, LinkMode 0x20: packet sum sent, waiting for 'K'/'N'
  RxAwaitAccept = 4,    // Download: request going out, waiting for 'E' or 'e'
  RxWatchDownload = 5,  // Download, LinkMode 0x30/0x40: watching the box's replies
};

// The Upload destination. Data goes to a temporary file beside the final
// name and replaces it only when the Upload completes, so an earlier file of
// that name survives any failure and no partial data ever stands under it.
// The name itself is replaced, as `mv` would: a symbolic link standing there
// is replaced, never written through; an earlier regular file's mode is kept.
// An earlier regular file whose content differs from the new data is kept
// beside under a numbered name first ("Data.Dat.~1~", "~2~", ..., the next
// number after the highest there), so a later Upload never loses an earlier
// backup; the same content again keeps nothing.
// While open, the name is claimed (a locked hidden file beside it), so two
// Uploads into one name cannot both succeed with one backup lost. The hidden
// names (the claim, a named temporary file) are at most 80 bytes long
// whatever the destination's length, so any name the file system takes can
// be written.
class CUploadFile {
 public:
  CUploadFile() = default;
  ~CUploadFile();  // discards an unfinished temporary file
  CUploadFile(const CUploadFile&) = delete;
  CUploadFile& operator=(const CUploadFile&) = delete;

  // false: nothing could be created, or the name is claimed (NameInUse).
  // ownerOnly: a new file is readable by its owner alone (0600), whatever
  // the umask; an earlier file's mode is kept either way.
  bool Open(const std::string& finalPath, bool ownerOnly = false);
  // The last Open failed because another Upload holds the name.
  bool NameInUse() const { return inUse_; }
  bool IsOpen() const { return fd_ >= 0; }
  bool Append(const uint8_t* data, int n);  // false: the write failed (full disk, ...)
  // Flush, keep a different earlier file as a numbered backup, then rename
  // over the final name. false when the data are not under the final name;
  // KeptPath() then tells where they were kept instead (the name was taken
  // meanwhile, the folder became read-only, the earlier file could not be
  // kept), or is empty when they could not be kept.
  bool Commit();
  // Flush, then keep the data under a visible name beside the destination
  // ("Data.Dat.received-1a2b3c4d"), never under the destination itself,
  // which stays as it was: for data that are complete but must not stand
  // under the destination's name. false when they could not be kept.
  bool KeepBeside();
  const std::string& KeptPath() const { return keptPath_; }
  // The numbered backup the last Commit made of the earlier file; empty when
  // there was no earlier file or it held the same data.
  const std::string& BackupPath() const { return backupPath_; }
  // The errno of the last write, flush or naming that failed; 0 when none did.
  int WriteError() const { return writeError_; }
  void Discard();                           // remove the temporary file, keep the final name untouched

  // For a process that must end at once (a second Ctrl-C): removes every
  // named temporary file and claim of an unfinished Upload, then ends the
  // process with `status`. Safe in a signal handler, whichever thread the
  // Uploads run on; an Upload that would create a name meanwhile waits for
  // the end instead. The list grows as needed: what it can hold is bounded
  // by memory alone, never by a fixed count of Uploads or ports.
  [[noreturn]] static void RemoveUnfinishedFilesAndExit(int status);
  // Another path of this process's own making that such an end removes too
  // (an empty directory included); its place in the list, for Unlist once
  // the path has been removed the ordinary way.
  static int ListForRemoval(const std::string& path);
  static void Unlist(int place);
  // Makes a directory (mode 0700) listed for removal, in one step that such
  // an end never sees half done: false, with errno set, when mkdir failed.
  static bool MakeListedDirectory(const std::string& path, int* place);

  // Tests: use a named temporary file even where the file system offers an
  // unnamed one (the way taken on file systems without O_TMPFILE).
  static void UseNamedTemporaryForTest(bool named);

 private:
  bool Claim(const std::string& dir, const std::string& name);
  void ReleaseClaim();
  bool Finish(bool besideOnly);
  bool NameTheData(const std::string& dir);
  bool KeepEarlier();

  int fd_ = -1;
  bool unnamed_ = false;  // an O_TMPFILE file: it has no name until Commit
  bool inUse_ = false;
  int claimFd_ = -1;
  int tempSlot_ = -1, claimSlot_ = -1;  // their places in the list RemoveUnfinishedFilesAndExit reads
  std::string finalPath_, tempPath_, claimPath_, keptPath_, backupPath_;
  int writeError_ = 0;
};

// The receiver thread's state: exactly one per thread, so a new connection
// starts from scratch. The loop lives in Receiver.cpp; the Download states'
// handlers in RxDownload.cpp, the Upload states' in RxUpload.cpp.
struct CReceiver {
  explicit CReceiver(std::shared_ptr<CLinkSession> session);

  std::shared_ptr<CLinkSession> s;
  CSerialLink& link;
  IFlasherOwner& owner;  // a no-op stand-in when the link has none

  uint8_t rxState = RxListen;
  uint8_t accBuf[256] = {};
  uint8_t accCount = 0;
  int bMismatchSeen = 0;
  uint32_t downloadAcks = 0;  // the box's answers ('K' or 'e') to Download blocks
  bool flashWriteFailed = false;  // the box reported a failed flash write ('e') in this Download
  // A read ended with the first marker byte of an announcement after every
  // block had been answered: the next byte tells a restart from the closing
  // reply. Set at markerTick; a box that sends nothing more has finished.
  bool markerPending = false;
  uint32_t markerTick = 0;
  // The phase that waits for the box's first answer (RxAwaitAccept, and
  // RxAwaitSize until the SizeRecord) began at this tick; it ends after its
  // limit even while bytes keep coming. announcedAgain: the box has sent an
  // announcement's markers meanwhile; announcePrev: the last byte looked at.
  uint32_t phaseStartTick = 0;
  bool announcedAgain = false;
  uint8_t announcePrev = 0;
  uint8_t chunk[1024] = {};

  // Upload
  uint8_t dataBuf[4100] = {};
  int dataFill = 0;
  uint32_t uploadTotal = 0, uploadBlocks = 0, packetLength = 0, uploadDone = 0;
  CUploadFile dest;
  bool bSizeKnown = false;      // the SizeRecord of this Upload has arrived
  uint8_t packetHead[3] = {};   // LinkMode 0x20: the packet's length bytes,
  int packetHeadFill = 0;       // collected across chunks (3: length known)

  // Writes through the connection, one call per write as the protocol needs.
  void WriteBytes(const uint8_t* data, int n) { s->Write(data, n); }
  void WriteByte(uint8_t b) { s->Write(&b, 1); }

  // One handler per state, given a chunk of n bytes (1..1024).
  void OnChunk(const uint8_t* data, int n);
  void OnListen(const uint8_t* data, int n);
  void OnAwaitAccept(const uint8_t* data, int n);
  void OnWatchDownload(const uint8_t* data, int n);
  void OnAwaitSize(const uint8_t* data, int n);
  void OnReceiveData(const uint8_t* data, int n);
  void OnAwaitVerdict(const uint8_t* data, int n);

  // Download, LinkMode 0x30/0x40: the box has ended the transfer; `finished`
  // when it reported the end of its flash write (not a restart).
  void EndWatch(bool finished);
  // Time supervision of one pass: the silence limit, the first answer's
  // limit, a pending marker byte.
  void Supervise();
  // Starts the phase that waits for the box's first answer.
  void StartFirstAnswerPhase(uint32_t now);
  bool InFirstAnswerPhase() const;
  // Notes announcement markers among bytes that should have been an answer.
  void WatchForAnnouncement(const uint8_t* data, int n);

  // Upload start: counters to 0 (entry to RxAwaitSize).
  void ResetUploadCounters();
  // Upload: the bytes the current block or packet still lacks before there is
  // anything to answer; 0 when no block or packet is arriving.
  int BytesAwaited() const;
};

}  // namespace kelvane
