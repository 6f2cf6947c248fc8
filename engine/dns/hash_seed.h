#pragma once
// A per-process seed for the DNS side's hash tables, whose keys (names,
// addresses) come from the network: a fixed hash would let a peer aim
// collisions at one bucket.

#include <cstddef>
#include <random>

namespace corvane::dns {

inline size_t HashSeed() {
  static const size_t seed = std::random_device{}();
  return seed;
}

}  // namespace corvane::dns
