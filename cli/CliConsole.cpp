#include "CliConsole.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kelvane::cli {

CConsole::CConsole(Sink sink, bool terminal, int width)
    : sink_(std::move(sink)), terminal_(terminal), width_(std::clamp(width, 20, 400)) {}

void CConsole::ClearBarLocked() {
  if (!barShown_) return;
  sink_("\r\033[K");
  barShown_ = false;
}

void CConsole::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  ClearBarLocked();
  sink_(text + "\n");
}

void CConsole::Bar(const std::string& text) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  sink_("\r\033[K" + text);
  barShown_ = true;
}

void CConsole::ClearBar() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearBarLocked();
}

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = c >= 0x80 ? Utf8Length(text, i) : 0;
    // C1 controls written in UTF-8 (U+0080..U+009F: C2 80..C2 9F) act on a
    // terminal as the 8-bit ones do.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (len > 0 && !c1) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    // A C0 or C1 control, DEL, or a byte that is no part of well-formed UTF-8
    // (an 8-bit C1 control on a terminal that is not in UTF-8).
    const size_t n = c1 ? 2 : 1;
    for (size_t k = 0; k < n; ++k) AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
    i += n;
  }
  return out;
}

std::string FormatMessageLines(const std::string& text, bool errorIcon) {
  // A refusal is the system's words, its own line break, then the box's text,
  // in which every byte, line breaks included, stays on the line it came on.
  // The system's other messages break lines only where they mean to.
  static const std::string kRefusal = "Version mismatch \n";
  std::string out = errorIcon ? "error: " : "";
  if (text.compare(0, kRefusal.size(), kRefusal) == 0) {
    out += kRefusal + Printable(text.substr(kRefusal.size()));
  } else {
    size_t start = 0;
    for (size_t brk; (brk = text.find('\n', start)) != std::string::npos; start = brk + 1)
      out += Printable(text.substr(start, brk - start)) + "\n";
    out += Printable(text.substr(start));
  }
  // One message, one or more whole lines: a trailing line break would leave
  // an empty line behind, which the message never had.
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", v);
    out += b;
  }
  return out;
}

std::string FormatMessage(const CMessage& message) {
  std::string out = FormatMessageLines(message.Text(), message.Icon() == MsgIcon::Error);
  if (!message.reason.empty()) out += "\nkelvane-cli: the system's reason: " + Printable(message.reason);
  return out;
}

std::string FormatBytes(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return buf;
}

namespace {

// "[#####-----]" of the given inner width.
std::string BarGraphic(double fraction, int inner) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * inner);
  return "[" + std::string(filled, '#') + std::string(inner - filled, '-') + "]";
}

std::string Fit(std::string text, int width) {
  if (static_cast<int>(text.size()) > width - 1) text.resize(std::max(0, width - 1));
  return text;
}

}  // namespace

std::string FormatProgressBar(uint64_t done, uint64_t total, double elapsedSeconds, int width) {
  std::string figures;
  double fraction = 0;
  if (total > 0) {
    done = std::min(done, total);
    fraction = static_cast<double>(done) / static_cast<double>(total);
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
    figures = std::string(pct) + "  " + FormatBytes(done) + " of " + FormatBytes(total);
  } else {
    figures = FormatBytes(done);
  }
  const CTransferFigures f = TransferFigures(done, total, elapsedSeconds);
  if (f.bytesPerSecond > 0) {
    figures += "  " + FormatBytes(static_cast<uint64_t>(f.bytesPerSecond)) + "/s";
    if (f.secondsLeft >= 0) figures += "  " + FormatDuration(f.secondsLeft) + " left";
  }
  const int inner = std::min(30, width - 1 - static_cast<int>(figures.size()) - 4);
  if (total > 0 && inner >= 10) return Fit(BarGraphic(fraction, inner) + "  " + figures, width);
  return Fit(figures, width);
}

std::string FormatWritingBar(uint64_t total, double writingSeconds, int width) {
  std::string text = "all " + FormatBytes(total) + " sent; the box is writing its flash (" +
                     FormatDuration(writingSeconds) + ")";
  if (total == 0) text = "the box is writing its flash (" + FormatDuration(writingSeconds) + ")";
  return Fit(text, width);
}

std::string FormatSummary(uint64_t bytes, double seconds) {
  const double s = std::max(seconds, 0.001);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%llu bytes in %.2f s, %.0f bytes/s", static_cast<unsigned long long>(bytes),
                seconds < 0 ? 0.0 : seconds, bytes / s);
  return buf;
}

}  // namespace kelvane::cli
