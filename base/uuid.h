#pragma once
// UUIDs (RFC 4122) as 16 bytes: the usual text forms, and the name-based
// version 5 that turns any other text into a UUID, so two sides configured
// with the same word agree on one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

using Uuid = std::array<uint8_t, 16>;

// 32 hex digits, or 36 characters with hyphens after the 8th, 12th, 16th and
// 20th digit; either in braces or behind "urn:uuid:". Digits in either case.
std::optional<Uuid> ParseUuid(std::string_view text);

// The name-based UUID of version 5 (SHA-1 of namespace and name).
Uuid NameUuidV5(const Uuid& name_space, std::string_view name);

// A text in one of ParseUuid's forms is that UUID; any other text is the
// version-5 UUID of the all-zero namespace with the text as the name.
Uuid UuidFromText(std::string_view text);

// The 36-character lower-case form.
std::string FormatUuid(const Uuid& uuid);

}  // namespace tarvo
