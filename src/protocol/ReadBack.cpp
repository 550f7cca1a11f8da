/*
 * Checks a transfer after the fact. CompareFiles walks two files in 64 KiB steps and counts the
 * bytes that differ, and FileSha256 digests a file with OpenSSL. CReadBackDir makes a randomly
 * named directory under $TMPDIR or /tmp, and each file in it is registered with CUploadFile for
 * removal. Create must succeed before File is used, since File only joins names onto the
 * directory's path. The destructor unlinks every listed file and then removes the directory.
 */
#include "protocol/ReadBack.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "image/ImageFile.h"
#include "protocol/ReceiverState.h"

namespace kelvane {

CByteComparison CompareFiles(const std::string& first, const std::string& second, uint64_t limit) {
  CByteComparison c;
  CImageFile a, b;  // close-on-exec: a power command started meanwhile inherits neither
  if (!a.Open(first) || !b.Open(second)) return c;
  const int64_t firstBytes = a.Length(), secondBytes = b.Length();
  if (firstBytes < 0 || secondBytes < 0) return c;
  c.firstBytes = static_cast<uint64_t>(firstBytes);
  c.secondBytes = static_cast<uint64_t>(secondBytes);
  // Only the common prefix is compared: a 100-byte file against an 80-byte one compares 80 bytes.
  // The 20 extra bytes are not counted in differing; the caller sees them only through the two
  // sizes.
  c.compared = std::min({c.firstBytes, c.secondBytes, limit});
  std::vector<uint8_t> bufA(65536), bufB(65536);
  for (uint64_t offset = 0; offset < c.compared;) {
    const int n = static_cast<int>(std::min<uint64_t>(bufA.size(), c.compared - offset));
    // Both are read to the last compared byte, or the comparison says nothing.
    if (a.Read(bufA.data(), n) != n || b.Read(bufB.data(), n) != n) return c;
    for (int i = 0; i < n; ++i) {
      if (bufA[static_cast<size_t>(i)] == bufB[static_cast<size_t>(i)]) continue;
      if (c.firstDifference < 0) c.firstDifference = static_cast<int64_t>(offset) + i;
      ++c.differing;
    }
    offset += static_cast<uint64_t>(n);
  }
  // read is set only here. A file that does not open, a negative length or a short read returns
  // earlier with read false, though the sizes may already be filled in.
  c.read = true;
  return c;
}

std::string OffsetText(uint64_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(offset));
  return text;
}

std::string FileSha256(const std::string& path) {
  CImageFile f;  // close-on-exec: a power command started meanwhile does not inherit it
  if (!f.Open(path)) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const int n = f.Read(buf.data(), static_cast<int>(buf.size()));
    // A failed read yields "" instead of a digest of part of the file.
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two digits, high nibble first, so 0xA5 gives "a5" and SHA-256's 32
  // bytes give 64 digits.
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

CReadBackDir::~CReadBackDir() {
  // Files go first so that rmdir, which removes only an empty directory, can succeed. A directory
  // never made has an empty path and is not touched.
  for (const auto& [file, place] : files_) {
    unlink(file.c_str());
    CUploadFile::Unlist(place);
  }
  if (!path_.empty()) rmdir(path_.c_str());
  CUploadFile::Unlist(place_);
}

bool CReadBackDir::Create(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  std::random_device rd;
  std::mt19937 gen(rd());
  // Up to 100 random names are tried; only EEXIST, a name already taken, leads to another attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kelvane-readback-%08x", static_cast<unsigned>(gen()));
    const std::string path = base + "/" + name;
    // Made and listed in one step, so that an end at once never finds it
    // made and unlisted, nor removes it before it is made.
    int place = -1;
    if (CUploadFile::MakeListedDirectory(path, &place)) {
      path_ = path;
      place_ = place;
      return true;
    }
    // errno is saved at once, before the string building below can change it.
    const int err = errno;
    if (err != EEXIST) {
      *error = "cannot make a directory in " + base + ": " + std::strerror(err);
      return false;
    }
  }
  *error = "cannot make a directory in " + base;
  return false;
}

std::string CReadBackDir::File(const std::string& name) {
  const std::string path = path_ + "/" + name;
  // Nothing is created here. The path is only recorded, with the place ListForRemoval returns, so
  // the destructor can unlink and unlist it.
  files_.emplace_back(path, CUploadFile::ListForRemoval(path));
  return path;
}

}  // namespace kelvane
