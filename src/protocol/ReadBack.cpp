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
#include <fstream>
#include <memory>
#include <random>

#include "protocol/ReceiverState.h"

namespace kelvane {

CByteComparison CompareFiles(const std::string& first, const std::string& second, uint64_t limit) {
  CByteComparison c;
  std::error_code e1, e2;
  const uint64_t firstBytes = std::filesystem::file_size(first, e1);
  const uint64_t secondBytes = std::filesystem::file_size(second, e2);
  std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
  if (e1 || e2 || !a || !b) return c;
  c.firstBytes = firstBytes;
  c.secondBytes = secondBytes;
  c.compared = std::min({firstBytes, secondBytes, limit});
  std::vector<char> bufA(65536), bufB(65536);
  for (uint64_t offset = 0; offset < c.compared;) {
    const auto n = static_cast<std::streamsize>(std::min<uint64_t>(bufA.size(), c.compared - offset));
    // Both are read to the last compared byte, or the comparison says nothing.
    if (!a.read(bufA.data(), n) || !b.read(bufB.data(), n)) return c;
    for (std::streamsize i = 0; i < n; ++i) {
      if (bufA[static_cast<size_t>(i)] == bufB[static_cast<size_t>(i)]) continue;
      if (c.firstDifference < 0) c.firstDifference = static_cast<int64_t>(offset) + i;
      ++c.differing;
    }
    offset += static_cast<uint64_t>(n);
  }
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
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buf[65536];
  while (f) {
    f.read(buf, sizeof buf);
    if (f.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(f.gcount())) != 1) return "";
  }
  if (f.bad()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

CReadBackDir::~CReadBackDir() {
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

std::string CReadBackDir::File(const std::string& name) {
  const std::string path = path_ + "/" + name;
  files_.emplace_back(path, CUploadFile::ListForRemoval(path));
  return path;
}

}  // namespace kelvane
