#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "box/Pty.h"

namespace kelvane::box {

// The byte the box sends when it has finished writing its flash after the last
// Download block (LinkMode 0x30/0x40). Anything but 'K', 'e' and 'N' ends the
// PC's transfer; 'O' ("OK") reads well in a line trace.
constexpr uint8_t kClosingReply = 0x4F;

using BoxClock = std::chrono::steady_clock;

// What can go wrong on purpose. Each fault names the block (or packet) it
// strikes, counted from 1; kinds that do not concern a block ignore it. To add
// a fault: a new kind here, its row in the fault table (Faults.cpp: name and
// help), and the line in the loader (Loader.cpp) where it fires.
enum class BoxFaultKind {
  // Download
  kRefuse,             // 'e', text, 0x00 instead of 'E'
  kRefuseUnended,      // 'e', text, then silence (no 0x00)
  kNak,                // 'N' instead of 'K' for block `block` (LinkMode 0x30/0x40)
  kFlashError,         // 'e' instead of 'K' for block `block`; the box goes on
  kWrongSum,           // a wrong 3-byte sum for packet `block` (LinkMode 0x20)
  kStrayBeforeAccept,  // `bytes` (default 0x00) sent just before 'E'
  kTrailing,           // `bytes` (default 'x') sent right behind the reply to block `block`, in the same write (LinkMode 0x30/0x40)
  kMisstore,           // the Download goes through, but `count` bytes of the image from byte `offset` (counted
                       // over the whole image) are kept inverted in the area an Upload reads back
  kShortArea,          // the Download goes through, but its area keeps only the first `count` bytes of the image
  // Upload
  kBadBlockSum,     // the 4-byte sum of block `block` is off by one (LinkMode 0x20: the box judges with a wrong sum)
  kVerdictN,        // 'N' for packet `block` whatever the PC's sum (LinkMode 0x20)
  kExtraSizeByte,   // one byte (`bytes`, default 0xFF) more after the size record, in the same write
  kSplitRecord,     // the size record goes out one byte at a time, `silenceMs` (default 20) apart (LinkMode 0x30/0x40)
  kMisread,         // an unsteady read: `count` bytes of the area from byte `offset` go out inverted, with sums
                    // that match them, so the Upload completes with data the area does not hold
  // Either direction
  kReset,     // before block `block`: the box restarts and, once the line is still, announces itself again
  kSilence,   // the box goes quiet at `phase` (and `block`); see `silenceMs`
  kHangUp,    // the line goes away before block `block`
  kFlipByte,  // byte `offset` of block `block` inverted on the line
  kDropByte,  // byte `offset` of block `block` lost on the line
  kDupByte,   // byte `offset` of block `block` doubled on the line
  kNoise,     // `bytes` (default 55 AA 00) sent before the reply to block `block` (Download) or before block `block` (Upload)
  kAnnounceInstead,  // no answer to the request: the box announces itself every `silenceMs` (default 100) until stopped
};

// Where a kSilence fault strikes.
enum class BoxPhase {
  kRequest,  // no answer to the request: no 'E'/'e' (Download), no size record (Upload)
  kStart,    // Upload: the size record, then nothing (no 'E', no first packet)
  kBlock,    // block `block`: no reply to it (Download), it is never sent (Upload)
  kClosing,  // Download, LinkMode 0x30/0x40: every block answered, no closing reply
};

struct BoxFault {
  BoxFaultKind kind = BoxFaultKind::kSilence;
  int block = 1;
  BoxPhase phase = BoxPhase::kBlock;
  int offset = 0;
  int count = 1;               // kMisstore, kMisread: how many bytes from `offset`; kShortArea: the bytes kept
  std::vector<uint8_t> bytes;  // refusal text, noise, stray or extra byte
  // kSilence: 0 keeps the box quiet until it is stopped; otherwise it serves
  // again (announcing itself) after that many milliseconds. kSplitRecord,
  // kAnnounceInstead: the gap between bytes or announcements (0: the default).
  int silenceMs = 0;
  // The transfer it strikes, counted from 0; -1 strikes every transfer.
  int transfer = 0;
};

const char* FaultKindName(BoxFaultKind kind);
// The fault kinds for --help: a line each, grouped by direction.
std::string FaultHelp();
// Hex bytes such as "030430" or "03 04 30" (spaces, ':' and '-' allowed between pairs).
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>* out);
// Parses "kind[:key=value,...]" (keys: block, offset, count, phase, bytes (hex),
// text, ms, transfer). Returns nothing and sets *error on a bad description.
std::optional<BoxFault> ParseFault(const std::string& text, std::string* error);

struct BoxConfig {
  uint8_t signature[3] = {0x03, 0x04, 0x30};
  int linkMode = 0;               // 0x20, 0x30, 0x40, or 0: taken from the mode byte
  std::vector<uint8_t> noise;     // sent before every announcement
  int repeatMs = 0;               // announce again after this much silence; 0: once
  // A loader that hears no request this long after it has announced itself
  // boots the box's firmware: it stops announcing and stays quiet until it is
  // switched on again (with a power switch; without one, until stopped).
  // 0: it announces until a request comes.
  int bootAfterMs = 0;
  bool announceAtStart = true;    // false: the first transfer's announcement waits for Announce()
  bool loader = true;             // false: scripted, the test drives the line alone
  bool pacing = false;            // 10 bit-times per byte at the slave's speed, both ways
  // The box dates a byte when it reads it: on a loaded machine a reader held
  // back dates bytes late. true: its thread asks for real-time scheduling
  // (SCHED_FIFO, where permitted) so that arrival times hold under load.
  bool promptReader = false;
  bool keepRecords = true;        // false: received bytes are not kept (a long-running box)
  int flashWriteMs = 150;         // the "flash write" after the last block
  uint8_t closingReply = kClosingReply;
  int switchTimeoutMs = 3000;     // how long the box waits for the PC's speed switch
  int peerTimeoutMs = 10000;      // silence from the PC that ends a transfer
  uint32_t maxImageSize = 0x1000000;   // larger Downloads are refused
  std::string refuseText = "VERSION"; // text of the box's own refusals and of kRefuse without text
  // Upload images by area byte, and for other area bytes and LinkMode 0x20.
  // They are where the box starts from: a Download that completes replaces
  // the area its kind is read back from (see CBox::Area).
  std::map<uint8_t, std::vector<uint8_t>> areas;
  std::optional<std::vector<uint8_t>> anyArea;
  int packetSize = 2048;          // LinkMode 0x20 Upload packets
  bool startApart = false;        // Upload: 'E' in its own write, not with block 1
  int transfers = 1;              // transfers to serve before the loader ends; 0: until Stop
  std::vector<BoxFault> faults;
  // The box's power switch: a FIFO at this path (made by Start unless a FIFO
  // is there already). Every transfer's announcement, the first included,
  // then waits for a power-on: bytes written into it (all that are there at
  // once count as one), or PowerOn(). A power-on that comes while the box is
  // still answering a transfer is forgotten: the box discards what the FIFO
  // holds each time before it writes a reply, so only what arrives after its
  // last reply of a transfer switches it on again. After a reset fault the
  // box announces itself again without one (it never lost its power).
  // Empty: no switch, the box is always on.
  std::string powerFifo;
};

enum class BoxResult { kPending, kDone, kRefused, kFaultInjected, kError };
const char* BoxResultName(BoxResult r);

// One transfer as the box saw it.
struct BoxTransfer {
  BoxResult result = BoxResult::kPending;
  bool upload = false;
  int linkMode = 0;
  std::vector<uint8_t> request;     // from 'C' to the BaudIndex
  std::vector<uint8_t> descriptor;  // Download: 4 or 5 bytes
  bool keyData = false;             // LinkMode 0x20 Download opened with 'I'
  uint32_t length = 0;              // Download: announced length; Upload: area size
  uint8_t channelByte = 0;
  int baudIndex = -1;
  uint8_t area = 0;                 // Upload, LinkMode 0x30/0x40
  uint32_t baudBefore = 0;          // slave speed when the request ended
  uint32_t baudAfter = 0;           // slave speed the box answered at
  int blocks = 0;                   // blocks or packets confirmed
  std::vector<uint8_t> flash;       // Download: the image as it came off the line (the latest Download only; see Flash())
  bool faultFired = false;
  std::string detail;               // why it ended, in words
};

struct RxRecord {
  uint8_t byte;
  BoxClock::time_point at;  // arrival; with pacing, no earlier than the line allows
  uint32_t baud;            // the slave's speed when the byte was read
};

// The simulated box: a loader on its own thread behind the master side of a
// pseudo-terminal. All public calls are safe from any thread.
//
// In a test:
//   BoxConfig cfg;                       // signature 03 04 30: LinkMode 0x30
//   cfg.areas[0x4F] = image;             // what an Upload of the program area gets
//   cfg.faults.push_back(*ParseFault("nak:block=2", nullptr));
//   CBox box(cfg);
//   box.Start();                         // announces at once (announceAtStart)
//   link.SetDevicePath(box.SlavePath()); // ... the program connects and transfers
//   box.WaitOutcome(5000);               // kDone, kRefused, kFaultInjected, kError
//   box.Transfers()[0], box.Flash(), box.Received(), box.Area(0x4F)
// With cfg.powerFifo the box stays off until something is written into the
// FIFO (or PowerOn() is called), and again before every later transfer.
// Scripted (cfg.loader = false): the box only records; the test calls
// Announce(), Send() in exactly the chunks it wants, WaitReceived() and
// WaitSlaveSpeed().
class CBox {
 public:
  explicit CBox(BoxConfig config);
  ~CBox();
  CBox(const CBox&) = delete;
  CBox& operator=(const CBox&) = delete;

  // Creates the power FIFO (if configured) and the pseudo-terminal and starts
  // the loader (or, scripted, the recorder). keepSlaveOpen as in
  // CPtyPair::Create. 1/0; on 0 StartError() says what failed.
  bool Start(bool keepSlaveOpen = true);
  const std::string& StartError() const { return startError_; }
  // Ends the thread and waits for it; the line stays up until destruction.
  void Stop();
  const std::string& SlavePath() const { return pty_.SlavePath(); }
  const BoxConfig& Config() const { return cfg_; }

  // Waits until transfer `index` (from 0) has ended; kPending on timeout.
  BoxResult WaitOutcome(int timeoutMs, int index = 0);
  // True once the loader thread has ended (all transfers served, hang-up, Stop).
  bool WaitFinished(int timeoutMs);
  std::vector<BoxTransfer> Transfers();
  // What the last Download that got as far as the blocks received (as the
  // line delivered it, before any misstore fault).
  std::vector<uint8_t> Flash();
  // What an Upload naming area byte `area` (LinkMode 0x30/0x40) would send
  // now: that area's image, else the image for any area, else nothing. A
  // Download that completed (kDone) has replaced the area its kind is read
  // back from: area byte 0x10-0x1F -> 1F, 2F -> 2F, 40-4F -> 4F, 70-7F -> 7F,
  // 20 -> 20; a picture (area byte 10, not 65536 bytes long) and a channel
  // list (80) are kept in none. In LinkMode 0x20 it replaces AnyArea().
  std::optional<std::vector<uint8_t>> Area(uint8_t area);
  // What an Upload in LinkMode 0x20 (or of an area without its own image) sends now.
  std::optional<std::vector<uint8_t>> AnyArea();
  int Announcements();
  // Switches the box on, as bytes written into the power FIFO do (only a box
  // with a powerFifo waits for it).
  void PowerOn();

  // Everything received so far (nothing unless keepRecords).
  std::vector<RxRecord> Received();
  std::vector<uint8_t> ReceivedBytes();
  bool WaitReceived(size_t count, int timeoutMs);

  // Writes bytes to the program (paced when pacing is on); returns when the
  // last one has been handed over. 1/0.
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), static_cast<int>(bytes.size())); }
  bool Send(const uint8_t* data, int n);
  // Sends the noise and the signature once.
  bool Announce();
  uint32_t SlaveSpeed();
  bool WaitSlaveSpeed(uint32_t baud, int timeoutMs);
  // Drops the line: the program's next read fails.
  void HangUp();

 private:
  enum class Rd { kOk, kTimeout, kStop, kGone };
  class Session;
  friend class Session;

  void Run();
  // Reads what the line holds (waiting at most waitMs for something) into pending_.
  Rd Pump(int waitMs);
  Rd ReadByte(uint8_t& b, BoxClock::time_point deadline);
  void PushBack(uint8_t b);
  // Stays silent, still recording: for ms, until Stop when ms is 0, or until
  // the line has been still for -ms when ms is negative. Forgets what came.
  void Quiet(int ms);
  bool SleepFor(int ms);  // false when stopped or hung up
  BoxClock::duration ByteTime(uint32_t baud) const;
  uint32_t SpeedLocked();
  void Publish(BoxTransfer t);
  // The power switch (loader thread): waits for a power-on, false when
  // stopped or hung up first; forgets the power-ons that have come so far.
  bool WaitPower();
  void DiscardPower();
  bool TakePower();
  // Keeps a completed Download's image where an Upload reads it back.
  void Keep(std::optional<uint8_t> area, std::vector<uint8_t> image);
  std::optional<std::vector<uint8_t>> UploadImage(int linkMode, uint8_t area);
  bool CreatePowerFifo();

  BoxConfig cfg_;
  CPtyPair pty_;
  std::mutex ioMu_;    // the master descriptor and its hold
  std::mutex txMu_;    // one write at a time on the line
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
  std::atomic<std::thread::id> loaderId_{};  // set by the loader thread itself
  bool started_ = false;                     // written before the thread starts
  std::string startError_;
  int powerFd_ = -1;             // the power FIFO, read by the loader thread only
  bool powerFifoMade_ = false;   // Start made it: the destructor removes it
  uint64_t powerFifoDev_ = 0, powerFifoIno_ = 0;
  std::atomic<bool> powerOn_{false};  // PowerOn() since the last discard

  // Loader-thread only.
  struct Pending { uint8_t byte; BoxClock::time_point at; };
  std::deque<Pending> pending_;
  BoxClock::time_point rxLineFree_{};
  BoxClock::time_point txLineFree_{};  // under txMu_

  std::mutex mu_;  // everything below
  std::condition_variable cv_;
  std::deque<RxRecord> received_;  // a deque: growing it never copies the record (the loader holds the lock)
  std::vector<BoxTransfer> transfers_;
  std::vector<uint8_t> flash_;
  std::map<uint8_t, std::vector<uint8_t>> areas_;  // the live areas (see Area())
  std::optional<std::vector<uint8_t>> anyArea_;
  int announcements_ = 0;
  bool finished_ = false;
};

}  // namespace kelvane::box
