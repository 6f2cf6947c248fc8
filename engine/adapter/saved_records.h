#pragma once
// Values the cache file stores as opaque bytes: the last downloaded copy of a
// remote rule-set and the fake-address allocator's state. Later runs read these
// bytes back, so both layouts are fixed.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::adapter {

struct SavedBinary {
  std::string Content;
  std::chrono::system_clock::time_point LastUpdated;
  std::string LastEtag;

  // Never fails: writing to memory cannot.
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // On failure the fields read so far stay set.
  Error UnmarshalBinary(const std::vector<uint8_t>& data);
};

struct FakeIPMetadata {
  Prefix Inet4Range;
  Prefix Inet6Range;
  IPAddr Inet4Current;
  IPAddr Inet6Current;

  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(const std::vector<uint8_t>& data);
};

}  // namespace corvane::adapter
