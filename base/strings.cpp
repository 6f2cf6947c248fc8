#include "base/strings.h"

#include <cstdint>
#include <cstdio>

namespace tarvo {
namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The code point encoded at s[i] and its length, or length 0 when the bytes
// there are not well-formed UTF-8.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n + 1;
}

// Length of a white-space code point starting at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = DecodeRune(s, i, cp);
  bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
               (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return n != 0 && space ? n : 0;
}

// Length of a white-space code point ending at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

// Characters a reader would not see, or not tell apart from others: what
// Quote escapes among well-formed ones beyond ASCII.
bool Invisible(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},         // C1 controls, no-break space
      {0xAD, 0xAD},         // soft hyphen
      {0x600, 0x605},       // Arabic number signs
      {0x61C, 0x61C},       // Arabic letter mark
      {0x6DD, 0x6DD},       // Arabic end of ayah
      {0x70F, 0x70F},       // Syriac abbreviation mark
      {0x890, 0x891},       // Arabic pound and piastre marks
      {0x8E2, 0x8E2},       // Arabic disputed end of ayah
      {0x1680, 0x1680},     // Ogham space
      {0x180E, 0x180E},     // Mongolian vowel separator
      {0x2000, 0x200F},     // spaces, zero-width characters, direction marks
      {0x2028, 0x202F},     // line and paragraph separators, embeddings, narrow space
      {0x205F, 0x206F},     // medium space, word joiner, invisible operators, isolates
      {0x3000, 0x3000},     // ideographic space
      {0xD800, 0xF8FF},     // surrogates, private use
      {0xFDD0, 0xFDEF},     // non-characters
      {0xFEFF, 0xFEFF},     // zero-width no-break space
      {0xFFF9, 0xFFFB},     // interlinear annotation
      {0x110BD, 0x110BD},   // Kaithi number sign
      {0x110CD, 0x110CD},   // Kaithi number sign above
      {0x13430, 0x1343F},   // Egyptian hieroglyph format controls
      {0x1BCA0, 0x1BCA3},   // shorthand format controls
      {0x1D173, 0x1D17A},   // musical symbol format controls
      {0xE0001, 0xE0001},   // language tag
      {0xE0020, 0xE007F},   // tag characters
      {0xF0000, 0x10FFFF},  // private use planes
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF are non-characters in every plane
  for (const auto& r : kRanges) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

void AppendHex(std::string& out, const char* format, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), format, v);
  out += buf;
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool IsValidUtf8(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    n = DecodeRune(s, i, cp);
    if (n == 0) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      AppendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          AppendHex(out, "\\x%02x", cp);
        } else if (cp >= 0x80 && Invisible(cp)) {
          AppendHex(out, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace tarvo
