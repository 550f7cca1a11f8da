#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

class CLinkSession;
class CSerialLink;
class IFlasherOwner;

// True when the last three of the `count` bytes are a loader announcement
// (marker 0x03 or 0x20, marker 0x04 or 0x10, one of the eight mode bytes);
// then *mode gets the third byte. Only the end of the collection counts: an
// announcement followed by anything else is not found. *mode is left alone
// when nothing is found.
bool FindSignature(int count, const uint8_t* bytes, uint8_t* mode);

// The two marker bytes that open every loader announcement: a box that has
// restarted sends them before anything else.
inline bool IsAnnounceMarker1(uint8_t b) { return b == 0x03 || b == 0x20; }
inline bool IsAnnounceMarker2(uint8_t b) { return b == 0x04 || b == 0x10; }

// The LinkMode (0x20, 0x30 or 0x40) an announcement with mode byte `mode`
// starts for the selected ImageKind and Direction (0 Download, 1 Upload), or
// 0 when the announcement is to be ignored. A kind outside 0..6 or a direction
// other than 0 and 1 (no selection) ignores every announcement.
uint8_t DecideLinkMode(uint8_t mode, int kind, int direction);

// An announcement's mode byte that is answered, and the LinkMode it starts.
struct CTakenMode {
  uint8_t mode;
  uint8_t linkMode;
};
// Every mode byte of the table FindSignature knows that DecideLinkMode
// answers for `kind` and `direction`, in the table's order: what a box must
// announce (after the markers) to be answered for that kind.
std::vector<CTakenMode> ModesTaken(int kind, int direction);

// The area byte of an Upload request for ImageKind `kind` (its row of the
// kind table); 0x00 for no selection.
uint8_t UploadAreaByte(int kind);

// Puts the request letters and the mode descriptor on the wire.
// Upload (upload 1): LinkMode 0x20 'C' 'Z' baudIndex; LinkMode 0x30/0x40 'C'
// 'U' and the 4- or 5-byte descriptor (area byte, then FF FF FF; in 0x40 a
// 00 in front). Download (upload 0): 'C' 'D' in LinkMode 0x30/0x40, then the
// first 4 (0x20, 0x30) or 5 (0x40) bytes of `desc`. Every letter and single
// byte is a write of its own; the descriptor is one write.
void SendHandshake(uint8_t linkMode, int upload, int kind, const uint8_t* desc, CLinkSession& session,
                   int baudIndex);

// The Download request. Two threads put it on the wire, each part as soon as
// it can: in LinkMode 0x20 the receiver sends 'C' and the letter that tells
// key data from an image the moment the box has announced itself
// (SendDownloadOpening); the sender, once the file has passed its check,
// sends the rest (SendDownloadRequest). Every single byte is a write of its
// own; the descriptor is one write.
//
// LinkMode 0x20: 'C', then 'I' for a file of exactly 16384 bytes or 'D' for
// any other; no letter when the file at `path` does not open (the sender
// reports that).
void SendDownloadOpening(CLinkSession& session, const std::string& path);
// The letter after 'C' that opens a LinkMode 0x20 Download of a file of
// `length` bytes: 'I' for exactly 16384 bytes (key data), 'D' for any other.
uint8_t DownloadOpeningLetter(int64_t length);

// A whole Download request, in the parts that go out in turn: the opening
// letters ('C' and 'D'; in LinkMode 0x20 'C' and DownloadOpeningLetter), the
// descriptor (4 bytes, 5 in LinkMode 0x40) and the header (the length, the
// channel-list byte and the BaudIndex).
struct CDownloadRequest {
  std::vector<uint8_t> opening, descriptor, header;
};
CDownloadRequest DownloadRequest(uint8_t linkMode, const uint8_t desc[5], uint32_t length, bool keepChannels,
                                 int baudIndex);

// 'C' 'D' (LinkMode 0x30/0x40 only) and the descriptor, the file's length
// (4 bytes big-endian in LinkMode 0x30/0x40, 3 little-endian in 0x20), the
// channel-list byte (0x01 keep, 0x00 clear) and the BaudIndex.
void SendDownloadRequest(CLinkSession& session, uint8_t linkMode, int kind, const uint8_t desc[5], uint32_t length,
                         bool keepChannels, int baudIndex);

// The window a worker thread talks to: the link's owner, or a stand-in that
// answers every request with nothing when the link has none.
IFlasherOwner& OwnerOf(CSerialLink& link);

// True while `session` is still the link's open connection or the link is
// closed: a thread that ends must not clear what a later connection uses.
bool SessionIsCurrent(CLinkSession& session);

// True while `session` is the link's open connection. A step that fails on a
// connection no longer open (the receiver heard the box refuse, the line went
// away, the operator disconnected) failed because of that Close, whose author
// says why: such a failure adds no message of its own.
bool SessionIsOpen(CLinkSession& session);

}  // namespace kelvane
