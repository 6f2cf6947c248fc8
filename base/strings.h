#pragma once
// Text helpers for names, headers and messages. Letter case folds A-Z only:
// a byte of UTF-8 text is never a letter here, so multi-byte characters and
// the process locale never change a result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// Removes white space at both ends of UTF-8 text: ASCII blanks and the
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);
// Pairs of hexadecimal digits as bytes; nullopt for an odd length or any
// other character.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s);

// True for well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view s);

// The text in double quotes, escaped so that it reads back the same and shows
// no control or invisible character: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN
// for characters that do not print (C1 controls, spaces other than U+0020,
// format characters, private use, non-characters). Other characters stay as
// they are, unassigned ones included.
std::string Quote(std::string_view s);

}  // namespace tarvo
