/*
 * Expands "start:end" strings into a flat list of ports, stopping at the first entry that is
 * malformed.
 */
#include "engine/vellquic/hysteria/ports.h"

#include <charconv>
#include <string_view>

namespace corvane::vellquic::hysteria {

namespace {

// Decimal digits only, as the number parser of the configuration reads them.
Error ParsePort(std::string_view text, uint16_t& out) {
  // The text must not be empty, since its first character is read; ParsePorts skips empty sides.
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text[0] < '0' || text[0] > '9' || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    return Errorf("parse \"{}\": invalid syntax", text);
  }
  // 70000 fits an unsigned and fails the comparison, while 99999999999 does not fit and sets the
  // error code.
  if (ec == std::errc::result_out_of_range || value > 65535) return Errorf("parse \"{}\": value out of range", text);
  out = uint16_t(value);
  return {};
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(const std::vector<std::string>& entries) {
  std::vector<uint16_t> ports;
  for (const auto& entry : entries) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) return Errorf("bad port range: {}", entry);
    // Splits at the first colon only, so "1:2:3" leaves "2:3" as the end, which ParsePort rejects.
    std::string_view start_text = std::string_view(entry).substr(0, colon);
    std::string_view end_text = std::string_view(entry).substr(colon + 1);
    uint16_t start = 0, end = 65535;
    if (!start_text.empty()) {
      if (auto err = ParsePort(start_text, start)) return Wrapf(err, "bad port range: {}", entry);
    }
    if (!end_text.empty()) {
      if (auto err = ParsePort(end_text, end)) return Wrapf(err, "bad port range: {}", entry);
    }
    // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and the loop would
    // not end.
    for (uint32_t p = start; p <= end; ++p) ports.push_back(uint16_t(p));
  }
  return ports;
}

}  // namespace corvane::vellquic::hysteria
