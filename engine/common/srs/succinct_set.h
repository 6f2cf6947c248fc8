#pragma once
// A set of byte strings stored as a trie in breadth-first order: for each node
// one 0 bit per child edge then a 1 bit (the label bitmap), the edge labels in
// the same order, and one bit per node telling whether a key ends there. Node
// k+1 is the child reached over edge k. A rank index over the label bitmap
// turns a node number into its edges.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace corvane::srs {

class SuccinctSet {
 public:
  SuccinctSet();
  // Any order; duplicates are dropped.
  static SuccinctSet Build(std::vector<std::string> keys);
  // The arrays as a file stores them; refused unless they describe one tree
  // that every walk stays inside.
  static Result<SuccinctSet> FromArrays(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                                        std::string labels);

  uint32_t NodeCount() const { return uint32_t(labels_.size()) + 1; }
  bool IsLeaf(uint32_t node) const {
    return node / 64 < leaves_.size() && ((leaves_[node / 64] >> (node % 64)) & 1) != 0;
  }
  // Edges of a node: [first, last); edge k has label Label(k) and leads to node k+1.
  void Edges(uint32_t node, uint32_t& first, uint32_t& last) const;
  uint8_t Label(uint32_t edge) const { return uint8_t(labels_[edge]); }
  // The node reached from node over label, or 0 when there is none (the root is
  // never a child).
  uint32_t Child(uint32_t node, uint8_t label) const;
  bool Has(std::string_view key) const;
  // Every key in byte order; refused when they would exceed max_bytes in all.
  Result<std::vector<std::string>> Keys(size_t max_bytes) const;

  const std::vector<uint64_t>& leaves() const { return leaves_; }
  const std::vector<uint64_t>& label_bitmap() const { return bitmap_; }
  const std::string& labels() const { return labels_; }
  size_t MemoryBytes() const;

 private:
  void BuildIndex();
  uint32_t Select1(uint32_t k) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> bitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;    // 1 bits before each word
  std::vector<uint32_t> samples_;  // word holding every 256th 1 bit
};

}  // namespace corvane::srs
