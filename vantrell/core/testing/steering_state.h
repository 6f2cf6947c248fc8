#pragma once
// Everything the library may change in a network namespace (firewall tables
// of both families, policy rules, every routing table), without the save
// tools' time-stamped comments, so two readings compare equal when nothing
// was left behind.

#include <string>

#include "base/testing/process.h"

namespace vantrell::testing {

inline std::string SteeringState(const std::string& netns) {
  auto [code, text] =
      tarvo::testing::Run("ip netns exec " + netns +
                          " sh -c 'iptables-nft-save; ip6tables-nft-save; ip rule; ip -6 rule; "
                          "ip route show table all; ip -6 route show table all' 2>&1");
  (void)code;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line[0] == '#') continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace vantrell::testing
