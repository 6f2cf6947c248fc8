/*
 * Stores prefixes in two bitwise tries, where the depth of a node is the prefix length and the way
 * down to it spells the address bits. Insert builds the way, Lookup follows it and keeps the
 * deepest owner met, and EntriesFor turns ways back into prefixes. Nodes hold plain Peer pointers
 * without owning them, so RemoveByPeer has to run before a peer is destroyed.
 */
#include "wireguard/allowed_ips.h"

#include <functional>

namespace tarvo::wireguard {

struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
};

namespace {

// Counts from the top bit of the first byte: i = 10 reads byte 1 shifted right by 5.
inline int Bit(const uint8_t* addr, int i) { return (addr[i >> 3] >> (7 - (i & 7))) & 1; }

}  // namespace

AllowedIps::AllowedIps() : root4_(std::make_unique<Node>()), root6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::Insert(const Prefix& prefix, Peer* peer) {
  if (!prefix.IsValid()) return;
  Prefix p = prefix.Masked();
  bool v6 = p.addr.Is6();
  auto bytes4 = p.addr.As4();
  const uint8_t* addr = v6 ? p.addr.As16().data() : bytes4.data();
  Node* n = v6 ? root6_.get() : root4_.get();
  for (int i = 0; i < p.bits; ++i) {
    auto& next = n->child[Bit(addr, i)];
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  // Overwrites an earlier owner, which is how a prefix moves between peers. A /8 marks the node
  // eight steps down, a /0 the root itself.
  n->peer = peer;
}

void AllowedIps::RemoveByPeer(Peer* peer) {
  // Prunes branches left without owners so a long-lived device that
  // reconfigures its peers does not keep growing.
  std::function<bool(std::unique_ptr<Node>&)> prune = [&](std::unique_ptr<Node>& n) -> bool {
    if (n->peer == peer) n->peer = nullptr;
    for (auto& c : n->child) {
      // Children are pruned before the node is judged, so a whole bare chain goes in one pass.
      if (c && prune(c)) c.reset();
    }
    return n->peer == nullptr && !n->child[0] && !n->child[1];
  };
  prune(root4_);  // the roots stay, even when bare
  prune(root6_);
}

Peer* AllowedIps::Lookup(const uint8_t* addr, bool v6) const {
  const Node* n = v6 ? root6_.get() : root4_.get();
  int bits = v6 ? 128 : 32;
  Peer* best = n->peer;
  for (int i = 0; i < bits; ++i) {
    n = n->child[Bit(addr, i)].get();
    if (n == nullptr) break;
    if (n->peer != nullptr) best = n->peer;
  }
  return best;
}

Peer* AllowedIps::Lookup(const IPAddr& ip) const {
  if (ip.Is4()) {
    auto b = ip.As4();
    return Lookup(b.data(), false);
  }
  if (ip.Is6()) return Lookup(ip.As16().data(), true);
  return nullptr;
}

std::vector<Prefix> AllowedIps::EntriesFor(const Peer* peer) const {
  std::vector<Prefix> out;
  std::array<uint8_t, 16> path{};
  std::function<void(const Node*, int, bool)> walk = [&](const Node* n, int depth, bool v6) {
    if (n->peer == peer) {
      Prefix p;
      if (v6) {
        p.addr = IPAddr::From16(path);
      } else {
        p.addr = IPAddr::From4({path[0], path[1], path[2], path[3]});
      }
      p.bits = depth;
      out.push_back(p);
    }
    for (int b = 0; b < 2; ++b) {
      if (!n->child[b]) continue;
      uint8_t mask = static_cast<uint8_t>(0x80 >> (depth & 7));
      if (b) {
        path[depth >> 3] |= mask;
      } else {
        path[depth >> 3] &= static_cast<uint8_t>(~mask);
      }
      walk(n->child[b].get(), depth + 1, v6);
      // Clears the bit on the way back, so that a shorter prefix found later in a sibling branch
      // has zeros behind its length.
      path[depth >> 3] &= static_cast<uint8_t>(~mask);
    }
  };
  walk(root4_.get(), 0, false);
  path.fill(0);
  walk(root6_.get(), 0, true);
  return out;
}

}  // namespace tarvo::wireguard
