#pragma once
// Names learned from the DNS answers this machine receives: each address of an
// answer maps to the name its question asked, for 300 s from its last answer.

#include <cstddef>
#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vantrell/core/address.h"

namespace vantrell {

inline constexpr uint64_t kDnsEntryLifetimeMs = 300000;
inline constexpr size_t kDnsCacheLimit = 65536;

// Reads a possibly compressed name at *offset into out (256 bytes); on success
// *offset is past the name (past the first pointer when one was followed).
bool ReadDnsName(const uint8_t* msg, size_t len, size_t* offset, char* out);

class DnsCache {
 public:
  void Snoop(const uint8_t* payload, size_t len, uint64_t now);
  bool Lookup(const Address& addr, char* name, uint64_t now) const;
  void Purge(uint64_t now);
  void Clear();
  size_t size() const;

 private:
  struct Key {
    Address addr;
    bool operator==(const Key& o) const { return addr == o.addr; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::string name;
    uint64_t expiry = 0;
    std::list<Key>::iterator age;  // place in the family's store order
  };
  struct Family {
    std::unordered_map<Key, Entry, KeyHash> entries;
    std::list<Key> order;  // oldest store first
  };
  void Store(const Address& addr, const std::string& name, uint64_t now);

  mutable std::shared_mutex mu_;
  Family v4_, v6_;
};

}  // namespace vantrell
