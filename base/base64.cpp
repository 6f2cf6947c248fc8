/*
 * Converts bytes to padded Base64 and back through constant tables. The encoder cuts each three
 * bytes into four 6-bit indexes and pads a shorter tail. The decoder strips the padding and judges
 * it by length first, then gathers 6-bit digits into bytes and finally checks the bits left over;
 * a broken rule yields nullopt, never partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tarvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using Reverse = std::array<int8_t, 256>;

// Everything outside the alphabet maps to -1, "=" included, so padding in the middle of a text is
// refused as a bad digit.
constexpr Reverse MakeReverse(char c62, char c63) {
  Reverse r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 62; i++) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  r[static_cast<unsigned char>(c62)] = 62;
  r[static_cast<unsigned char>(c63)] = 63;
  return r;
}
constexpr Reverse kStandardReverse = MakeReverse('+', '/');
constexpr Reverse kUrlReverse = MakeReverse('-', '_');

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" is 0x666F6F, giving indexes 25, 38, 61, 47: "Zm9v". The uint8_t casts keep bytes above
    // 0x7F from sign-extending over their neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) { return Base64Decode(text, Base64Form{}); }

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') pads++;
  text.remove_suffix(pads);
  // One character alone in the last group carries less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding that completes the group: 2 characters left over need 2, 3 need 1; the outer % 4 turns
  // 4 into 0.
  const std::size_t full = (4 - text.size() % 4) % 4;
  switch (form.padding) {
    case Base64Padding::kRequired:
      if (pads != full) return std::nullopt;
      break;
    case Base64Padding::kOptional:
      if (pads != 0 && pads != full) return std::nullopt;
      break;
    case Base64Padding::kPartial:
      if (pads > full) return std::nullopt;
      break;
    case Base64Padding::kForbidden:
      if (pads != 0) return std::nullopt;
      break;
  }
  const Reverse& reverse = form.alphabet == Base64Alphabet::kUrl ? kUrlReverse : kStandardReverse;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t d = reverse[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
      // Keeps just the unused bits, so acc never outgrows 12 bits. In "Zh" the digits 25 and 33
      // give 0x66 and leave 0001, which the check after the loop refuses unless lenient_bits is
      // set.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0 && !form.lenient_bits) return std::nullopt;
  return out;
}

}  // namespace tarvo
