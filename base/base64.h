#pragma once
// Base64 (RFC 4648, sections 4 and 5). Encoding writes the standard alphabet
// with padding. Decoding is strict unless told otherwise: no blanks, no
// missing or stray padding, no bits left over; a form relaxes the padding or
// the left-over bits, or takes the URL-safe alphabet, for texts that other
// tools write that way.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

enum class Base64Alphabet {
  kStandard,  // "+" and "/"
  kUrl,       // "-" and "_"
};

// The "=" that fill the last group of four characters.
enum class Base64Padding {
  kRequired,   // all of them
  kOptional,   // none or all of them
  kPartial,    // none, some or all of them
  kForbidden,  // none
};

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  Base64Padding padding = Base64Padding::kRequired;
  // Bits of the last character that no byte uses may be set; otherwise they
  // must be zero, so that every text has one decoding.
  bool lenient_bits = false;
};

std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding required, no bits left over.
std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form);

}  // namespace tarvo
