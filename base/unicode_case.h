#pragma once
// Unicode letter case for names that users and peers write in any script:
// the simple lower-case mapping, one character to one character, with no
// regard to language or context. Bytes that are not UTF-8 stay as they are.

#include <string>
#include <string_view>

namespace tarvo {

// The simple lower case of a code point; the point itself when it has none.
char32_t SimpleLower(char32_t c);
// The text with every character lowered by SimpleLower.
std::string ToLowerUnicode(std::string_view s);
// Whether two texts are the same once lowered.
bool EqualLowerUnicode(std::string_view a, std::string_view b);

}  // namespace tarvo
