#pragma once
// Test support: DNS names in wire form, for the messages tests build.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrell::testing {

// Appends name as length-prefixed labels and the closing zero byte.
inline void AppendDnsName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  m.push_back(0);
}

}  // namespace vantrell::testing
