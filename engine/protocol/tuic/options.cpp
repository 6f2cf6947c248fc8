/*
 * Parses a UUID from text and, when the library's parser refuses it, goes over the text again only
 * to choose the error that fits.
 */
#include "engine/protocol/tuic/options.h"

#include <cctype>

namespace corvane::tuic {

Result<tarvo::Uuid> ParseUUID(const std::string& text) {
  if (auto uuid = tarvo::ParseUuid(text)) return *uuid;
  // The lengths of the four forms: bare, hyphenated, in braces, "urn:uuid:".
  size_t n = text.size();
  if (n != 32 && n != 36 && n != 38 && n != 45)
    return Error::New("uuid: incorrect UUID length " + std::to_string(n) + " in string \"" + text + "\"");
  std::string_view digits = text;
  // Both longer forms are cut down to the 36 hyphenated characters: 45 loses the 9 of "urn:uuid:",
  // 38 the brace at each end.
  if (n == 45) digits.remove_prefix(9);
  if (n == 38) digits = digits.substr(1, 36);
  for (size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    bool hyphen_place = digits.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
      if (!hyphen_place && c != '-') return Error::New("uuid: invalid UUID format");
      return Error::New("uuid: incorrect UUID format in string \"" + text + "\"");
    }
  }
  // Reached when the digits are all in order, so the fault lies in what was cut off, such as the
  // braces.
  return Error::New("uuid: incorrect UUID format in string \"" + text + "\"");
}

}  // namespace corvane::tuic
