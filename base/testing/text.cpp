/*
 * Views a string's bytes in place, valid while it lives unchanged, and splits text at newlines.
 */
#include "base/testing/text.h"

namespace tarvo::testing {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    // So "a\n\nb\n" gives "a", "", "b", with no empty last line.
    at = nl + 1;
  }
  return out;
}

}  // namespace tarvo::testing
