#pragma once
#include <cstdint>

#include "protocol/Protocol.h"
#include "protocol/Receiver.h"

namespace kelvane {

// What the system knows of each ImageKind, one row per kind, in list order.
// How a file is checked for a kind is a table of rules of its own (CheckImage).
struct CKindRow {
  ImageKind kind;
  const char* listText;    // the window's kind list
  const char* optionName;  // the front end's --kind
  uint8_t uploadArea;      // the area byte of an Upload request
  bool readBack;           // the loader reads back an area that holds what a Download of this kind wrote
  const char* uploadFile;  // the Upload's file name; nullptr: the status text stays the name
  bool ownerOnly;          // a new Upload file of this kind is readable by its owner alone
  uint32_t blockPauseMs;   // the sender's pause after each Download block
  uint32_t flashLimitMs;   // the silence limit while the box writes its flash
};

// A channel list and a picture use the area bytes of their Download descriptors;
// what the box made of them cannot be read back.
inline constexpr CKindRow kKindRows[] = {
    {kBootOnly, "Boot Only", "boot", 0x1F, true, "Boot.Dat", false, 0, kSilenceFlashMs},
    {kDataOnly, "Data Only", "data", 0x2F, true, "Data.Dat", false, 0, kSilenceFlashMs},
    {kProgramOnly, "Program Only", "program", 0x4F, true, "Program.Dat", false, 0, kSilenceFlashMs},
    {kProgramAll, "Program All", "all", 0x7F, true, "Flash.Dat", false, 0, kSilenceFlashAllMs},
    {kSatcoDX, "SatcoDX", "satcodx", 0x80, false, nullptr, false, 5, kSilenceFlashMs},
    {kStillImage, "Still Image", "still", 0x10, false, nullptr, false, 5, kSilenceFlashMs},
    {kKeyData, "KeyData", "keydata", 0x20, true, "Key.Dat", true, 5, kSilenceFlashMs},
};
inline constexpr int kKindCount = static_cast<int>(sizeof kKindRows / sizeof kKindRows[0]);

// The kind the window's list starts with, and a file no rule claims gets.
inline constexpr ImageKind kDefaultKind = kProgramOnly;

// The row of ImageKind `kind`; nullptr for no selection or an index outside the list.
constexpr const CKindRow* KindRow(int kind) { return kind >= 0 && kind < kKindCount ? &kKindRows[kind] : nullptr; }

constexpr bool KindRowsInOrder() {
  for (int i = 0; i < kKindCount; ++i)
    if (kKindRows[i].kind != i) return false;
  return kKindCount == kKeyData + 1;
}
static_assert(KindRowsInOrder(), "one row per ImageKind, in list order");

// The file an Upload of this kind is stored under, or nullptr for the kinds
// that keep the status text as the name (and for no selection).
constexpr const char* UploadFileNameForKind(int kind) { return KindRow(kind) ? KindRow(kind)->uploadFile : nullptr; }

// Whether a new Upload file of this kind is kept from other users (key data).
constexpr bool UploadFileIsPrivate(int kind) { return KindRow(kind) && KindRow(kind)->ownerOnly; }

// Whether what a Download of this kind wrote can be read back and compared.
constexpr bool KindReadsBack(int kind) { return KindRow(kind) && KindRow(kind)->readBack; }

}  // namespace kelvane
