#pragma once
// Small ASCII text helpers shared by the agent's checks.

#include <string>
#include <string_view>

namespace tarvo::agent {

std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Removes ASCII and Unicode white space at both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s);
// True for well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view s);
// %q form: the text in double quotes with quotes, backslashes and unprintable
// bytes escaped.
std::string Quote(std::string_view s);

}  // namespace tarvo::agent
