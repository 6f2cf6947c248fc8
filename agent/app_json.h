#pragma once
// The app side writes JSON with "<", ">", "&" and the two Unicode line
// separators escaped; files the agent writes for its children follow it, so
// their bytes are the same whichever side wrote them.

#include <string>

namespace tarvo::agent {

inline std::string EscapeJSONLikeTheApp(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvo::agent
