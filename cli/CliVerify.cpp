/*
 * Compares two files byte by byte up to a limit, and formats offsets. CReadBackDir keeps a private
 * temporary directory for read-back files. It lists the directory, and each file it names, with
 * CUploadFile's removal list. Its destructor unlinks the files, removes the directory and unlists
 * everything.
 */
#include "CliVerify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "protocol/ReceiverState.h"

namespace kelvane::cli {

// c.read stays false when either file cannot be opened or a read goes bad, and the counts are then
// partial. Both sizes are counted in full, and only the comparison stops at limit.
CByteComparison CompareFiles(const std::string& first, const std::string& second, uint64_t limit) {
  CByteComparison c;
  std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
  if (!a || !b) return c;
  std::vector<char> bufA(65536), bufB(65536);
  uint64_t offset = 0;
  bool aEnded = false, bEnded = false;
  while (!aEnded || !bEnded) {
    size_t na = 0, nb = 0;
    if (!aEnded) {
      a.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
      na = static_cast<size_t>(a.gcount());
      if (a.bad()) return c;
      // A short read sets failbit as well as eofbit, so !a marks the last chunk.
      aEnded = !a;
    }
    if (!bEnded) {
      b.read(bufB.data(), static_cast<std::streamsize>(bufB.size()));
      nb = static_cast<size_t>(b.gcount());
      if (b.bad()) return c;
      bEnded = !b;
    }
    c.firstBytes += na;
    c.secondBytes += nb;
    // Both files go on in step until the shorter one ends: the bytes of
    // this round that both have are compared.
    const size_t both = std::min(na, nb);
    for (size_t i = 0; i < both && offset + i < limit; ++i) {
      if (bufA[i] != bufB[i]) {
        if (c.firstDifference < 0) c.firstDifference = static_cast<int64_t>(offset + i);
        ++c.differing;
      }
    }
    if (na != nb) {
      // One has ended: count the rest of the other without comparing.
      std::ifstream& longer = na > nb ? a : b;
      uint64_t& size = na > nb ? c.firstBytes : c.secondBytes;
      bool& ended = na > nb ? aEnded : bEnded;
      while (!ended) {
        // bufA serves as scratch for whichever stream is longer, since the rest is only counted.
        longer.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
        size += static_cast<uint64_t>(longer.gcount());
        if (longer.bad()) return c;
        ended = !longer;
      }
      break;
    }
    offset += both;
  }
  // With a limit of 100 and two 200-byte files, compared is 100.
  c.compared = std::min({c.firstBytes, c.secondBytes, limit});
  c.read = true;
  return c;
}

// 255 gives "255 (0xFF)".
std::string OffsetText(uint64_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(offset));
  return text;
}

// The files are unlinked first, because rmdir fails on a directory that still holds any.
CReadBackDir::~CReadBackDir() {
  for (const auto& [file, place] : files_) {
    unlink(file.c_str());
    CUploadFile::Unlist(place);
  }
  if (!path_.empty()) rmdir(path_.c_str());
  CUploadFile::Unlist(place_);
}

// An unset or empty TMPDIR falls back to /tmp. Up to 100 random names are tried. EEXIST moves on
// to the next name, and any other mkdir error stops at once. Mode 0700 keeps the directory to its
// owner.
bool CReadBackDir::Create(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  std::random_device rd;
  std::mt19937 gen(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kelvane-readback-%08x", static_cast<unsigned>(gen()));
    const std::string path = base + "/" + name;
    // Listed before it exists, so that no moment is left in which it exists unlisted.
    const int place = CUploadFile::ListForRemoval(path);
    if (mkdir(path.c_str(), 0700) == 0) {
      path_ = path;
      place_ = place;
      return true;
    }
    const int err = errno;
    CUploadFile::Unlist(place);
    if (err != EEXIST) {
      *error = "cannot make a directory in " + base + ": " + std::strerror(err);
      return false;
    }
  }
  *error = "cannot make a directory in " + base;
  return false;
}

// Only names the file and lists it for removal; nothing is created here.
std::string CReadBackDir::File(const std::string& name) {
  const std::string path = path_ + "/" + name;
  files_.emplace_back(path, CUploadFile::ListForRemoval(path));
  return path;
}

}  // namespace kelvane::cli
