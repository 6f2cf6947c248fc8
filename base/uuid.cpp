/*
 * Reads, derives and prints 16-byte UUIDs. ParseUuid strips one kind of wrapping, and the length
 * that remains decides whether ParseDigits expects hyphens. UuidFromText tries that first and
 * falls back to NameUuidV5, so it yields a UUID for text of any form.
 */
#include "base/uuid.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace tarvo {

namespace {

// Hex digits with hyphens only where `hyphens` says, into 16 bytes.
std::optional<Uuid> ParseDigits(std::string_view text, bool hyphens) {
  // The caller must pass exactly 32 characters, or 36 with hyphens, because the indexing below has
  // no bounds checks.
  Uuid out{};
  size_t pos = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Two digits make a byte, so the hyphen after the 8th digit comes before byte 4.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = HexDigitValue(text[pos]);
    const int lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace

std::optional<Uuid> ParseUuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The strict comparison leaves a bare "urn:uuid:" unstripped; its 9 characters then fail the
  // length checks.
  if (text.size() > kUrn.size() && EqualFold(text.substr(0, kUrn.size()), kUrn)) {
    text.remove_prefix(kUrn.size());
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) return ParseDigits(text, false);
  if (text.size() == 36) return ParseDigits(text, true);
  return std::nullopt;
}

Uuid NameUuidV5(const Uuid& name_space, std::string_view name) {
  std::vector<uint8_t> input(name_space.begin(), name_space.end());
  input.insert(input.end(), name.begin(), name.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha1(), nullptr);
  Uuid out;
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy_n(digest, out.size(), out.begin());
  // The high four bits become the version, 5, and the top two bits of byte 8 the variant, binary
  // 10: 0xab turns into 0x5b here, and 0xc5 into 0x85 there.
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

Uuid UuidFromText(std::string_view text) {
  if (auto parsed = ParseUuid(text)) return *parsed;
  // ParseUuid trims its own view, so the name hashed is the whole text, prefix or braces included.
  return NameUuidV5(Uuid{}, text);
}

std::string FormatUuid(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0x0f]);
  }
  return out;
}

}  // namespace tarvo
