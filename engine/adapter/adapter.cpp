/*
 * Builds display text for components and brings Wi-Fi access-point addresses to one spelling. An
 * address is trimmed, tried in the separated notations, then as bare hex, and formatted if it
 * parsed. Text that is no six-octet address comes back trimmed rather than as an error.
 */
#include "engine/adapter/adapter.h"

#include <cctype>
#include <optional>

#include "base/strings.h"

namespace corvane::adapter {

std::string DisplayName(std::string_view kind, const Component& component) {
  return fmt::format("{}/{}[{}]", kind, component.Type(), component.Tag());
}

std::string OutboundTag(const Outbound& outbound) {
  // OutboundGroup inherits Outbound virtually, so only a dynamic_cast can go down to it; null
  // means a plain outbound.
  if (auto* group = dynamic_cast<const OutboundGroup*>(&outbound)) return group->Now();
  return outbound.Tag();
}

namespace {

// Hardware-address notations: xx:xx:.., xx-xx-.. (two-digit groups) and
// xxxx.xxxx.xxxx (four-digit groups). The byte count is whatever the text holds.
std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s) {
  std::vector<uint8_t> out;
  if (s.size() >= 14 && s[4] == '.') {
    // Whole groups keep every digit index below in range: 14 characters make (14 + 1) / 5 = 3
    // groups, so six bytes.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
      for (size_t j = 0; j < 4; j += 2) {
        int hi = tarvo::HexDigitValue(s[i + j]), lo = tarvo::HexDigitValue(s[i + j + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
    return out;
  }
  if (s.size() < 14 || (s[2] != ':' && s[2] != '-') || (s.size() + 1) % 3 != 0) return std::nullopt;
  char sep = s[2];
  for (size_t i = 0; i < s.size(); i += 3) {
    if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
    int hi = tarvo::HexDigitValue(s[i]), lo = tarvo::HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string FormatMac(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::string NormalizeWIFIBSSID(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view t = text.substr(b, e - b);
  if (t.empty()) return "";
  // An eight-octet address (23 characters with colons) parses too, but fails the size test and is
  // returned trimmed, its case unchanged.
  if (auto hw = ParseHardwareAddr(t); hw && hw->size() == 6) return FormatMac(*hw);
  // Twelve bare digits are below the parser's minimum of 14 characters, so text like AABBCC001122
  // is decoded here.
  if (t.size() == 12) {
    auto bytes = tarvo::DecodeHex(t);
    return bytes ? FormatMac(*bytes) : std::string(t);
  }
  return std::string(t);
}

}  // namespace corvane::adapter
