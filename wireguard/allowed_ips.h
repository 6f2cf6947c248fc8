#pragma once
// Cryptokey routing: which peer owns an address, by the longest allowed
// prefix that holds it. One binary trie per family; a prefix belongs to one
// peer at a time, and adding it for another peer moves it.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/netaddr.h"

namespace tarvo::wireguard {

class Peer;

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // The prefix is masked first; an invalid one is ignored.
  void Insert(const Prefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  // The owner of the longest prefix holding `ip`, or nullptr.
  Peer* Lookup(const IPAddr& ip) const;
  // The same with the address as 4 or 16 raw bytes (from a packet header).
  Peer* Lookup(const uint8_t* addr, bool v6) const;
  // Every prefix `peer` owns, masked.
  std::vector<Prefix> EntriesFor(const Peer* peer) const;

 private:
  struct Node;
  std::unique_ptr<Node> root4_;
  std::unique_ptr<Node> root6_;
};

}  // namespace tarvo::wireguard
