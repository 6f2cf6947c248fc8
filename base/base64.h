#pragma once
// Standard Base64 (RFC 4648, section 4) with padding; decoding is strict: no
// blanks, no missing or stray padding, no bits left over.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tarvo
