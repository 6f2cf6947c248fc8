#pragma once
// A set of IP addresses kept as sorted, non-overlapping inclusive ranges, IPv4
// ranges apart from IPv6 ones. An IPv4-mapped IPv6 address stays IPv6.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/netaddr.h"

namespace corvane::srs {

using U128 = unsigned __int128;

class IPSet {
 public:
  // Ranges as a file lists them, taken as they are: a set read that way is
  // searched as if sorted and never rebuilt.
  static IPSet FromRanges(std::vector<std::pair<uint32_t, uint32_t>> v4,
                          std::vector<std::pair<U128, U128>> v6);

  bool Contains(const IPAddr& addr) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }
  const std::vector<std::pair<uint32_t, uint32_t>>& V4() const { return v4_; }
  const std::vector<std::pair<U128, U128>>& V6() const { return v6_; }
  // The fewest prefixes covering the set, IPv4 first, in canonical text.
  std::vector<std::string> PrefixStrings() const;
  size_t MemoryBytes() const;

 private:
  friend class IPSetBuilder;
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

class IPSetBuilder {
 public:
  void AddPrefix(const Prefix& prefix);  // host bits are ignored
  void AddAddress(const IPAddr& addr);
  // Sorts and merges what was added.
  IPSet Build();

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

uint32_t V4Value(const IPAddr& addr);
U128 V6Value(const IPAddr& addr);
IPAddr V4Addr(uint32_t value);
IPAddr V6Addr(U128 value);

}  // namespace corvane::srs
