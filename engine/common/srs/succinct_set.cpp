#include "engine/common/srs/succinct_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace corvane::srs {
namespace {

// Dense enough that a select scans about two words past its sample.
constexpr uint32_t kSampleEvery = 64;

void SetBit(std::vector<uint64_t>& words, uint64_t bit) {
  if (words.size() <= bit / 64) words.resize(bit / 64 + 1);
  words[bit / 64] |= uint64_t(1) << (bit % 64);
}

constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i) {
      if ((b >> i) & 1) t[b][r++] = uint8_t(i);
    }
  }
  return t;
}();

// Position of the r-th (from 0) set bit of w; w has more than r set bits.
// Every trie step selects twice, so this avoids a loop over the bits: byte
// prefix counts find the byte, a table the bit within it.
int SelectInWord(uint64_t w, uint32_t r) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t s = w - ((w >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = ((s + (s >> 4)) & 0x0f0f0f0f0f0f0f0full) * kOnes;  // byte i: set bits in bytes 0..i
  // Bytes whose running count is at most r come before the one holding the bit.
  // They form a prefix, so the first byte without its high bit set is the one
  // (a count of trailing zeros needs no popcount instruction on plain x86-64).
  uint64_t before_bytes = ((uint64_t(r) * kOnes | kHigh) - s) & kHigh;
  int byte = std::countr_zero(~before_bytes & kHigh) >> 3;
  uint32_t before = byte == 0 ? 0 : uint32_t((s >> (8 * byte - 8)) & 0xff);
  return 8 * byte + kSelectInByte[(w >> (8 * byte)) & 0xff][r - before];
}

}  // namespace

SuccinctSet::SuccinctSet() {
  // The empty set: a root without edges.
  bitmap_.push_back(1);
  BuildIndex();
}

SuccinctSet SuccinctSet::Build(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  SuccinctSet s;
  s.bitmap_.clear();
  struct Span {
    size_t lo, hi, depth;
  };
  std::vector<Span> level{{0, keys.size(), 0}};
  uint64_t bit = 0;
  uint64_t node = 0;
  // Breadth first: each span is one node, the keys sharing its path.
  for (size_t qi = 0; qi < level.size(); ++qi) {
    Span sp = level[qi];
    if (sp.lo < sp.hi && keys[sp.lo].size() == sp.depth) {
      SetBit(s.leaves_, node);
      ++sp.lo;
    }
    for (size_t i = sp.lo; i < sp.hi;) {
      char c = keys[i][sp.depth];
      size_t j = i;
      while (j < sp.hi && keys[j][sp.depth] == c) ++j;
      s.labels_.push_back(c);
      level.push_back({i, j, sp.depth + 1});
      ++bit;  // a 0 bit for the edge
      i = j;
    }
    SetBit(s.bitmap_, bit++);
    ++node;
  }
  s.BuildIndex();
  return s;
}

Result<SuccinctSet> SuccinctSet::FromArrays(std::vector<uint64_t> leaves, std::vector<uint64_t> label_bitmap,
                                            std::string labels) {
  SuccinctSet s;
  if (label_bitmap.empty() && labels.empty()) {
    // Nothing stored: the empty set, whatever the leaf bitmap says.
    return s;
  }
  // One 1 bit per node, one 0 bit per label before the last 1 bit, and every
  // edge leading to a node numbered after its parent: then the arrays form a
  // tree and a walk only visits nodes 0 ... labels.
  uint64_t ones = 0, zeros = 0;
  const uint64_t nodes = uint64_t(labels.size()) + 1;
  for (size_t w = 0; w < label_bitmap.size(); ++w) {
    uint64_t word = label_bitmap[w];
    for (int b = 0; b < 64; ++b) {
      if (ones == nodes) {
        if (word >> b) return Error::New("label bitmap has bits after its last node");
        break;
      }
      if ((word >> b) & 1) {
        ++ones;
      } else {
        if (zeros + 1 <= ones) return Error::New("label bitmap edge points backwards");
        ++zeros;
        if (zeros > labels.size()) return Error::New("label bitmap has more edges than labels");
      }
    }
  }
  if (ones != nodes || zeros != labels.size()) {
    return Error::New("label bitmap does not match labels");
  }
  if (leaves.size() > (nodes + 63) / 64) return Error::New("leaf bitmap longer than the trie");
  if (!leaves.empty() && nodes % 64 != 0 && (leaves.back() >> (nodes % 64)) != 0 &&
      leaves.size() == (nodes + 63) / 64) {
    return Error::New("leaf bitmap marks nodes beyond the trie");
  }
  s.leaves_ = std::move(leaves);
  s.bitmap_ = std::move(label_bitmap);
  s.labels_ = std::move(labels);
  s.BuildIndex();
  return s;
}

void SuccinctSet::BuildIndex() {
  ranks_.assign(bitmap_.size() + 1, 0);
  samples_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < bitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint32_t in_word = uint32_t(std::popcount(bitmap_[w]));
    // Record the word of every kSampleEvery-th 1 bit that falls in this word.
    uint32_t next = (ones + kSampleEvery - 1) / kSampleEvery * kSampleEvery;
    while (next < ones + in_word) {
      samples_.push_back(uint32_t(w));
      next += kSampleEvery;
    }
    ones += in_word;
  }
  ranks_[bitmap_.size()] = ones;
}

uint32_t SuccinctSet::Select1(uint32_t k) const {
  size_t w = samples_[k / kSampleEvery];
  while (ranks_[w + 1] <= k) ++w;
  return uint32_t(w * 64 + SelectInWord(bitmap_[w], k - ranks_[w]));
}

void SuccinctSet::Edges(uint32_t node, uint32_t& first, uint32_t& last) const {
  uint32_t start = node == 0 ? 0 : Select1(node - 1) + 1;
  // The node's own 1 bit is the next one: usually in the same word.
  size_t w = start / 64;
  uint64_t word = bitmap_[w] & (~uint64_t(0) << (start % 64));
  while (word == 0 && w + 1 < bitmap_.size()) word = bitmap_[++w];
  uint32_t end = uint32_t(w * 64 + std::countr_zero(word));
  first = start - node;
  last = end - node;
}

uint32_t SuccinctSet::Child(uint32_t node, uint8_t label) const {
  uint32_t first, last;
  Edges(node, first, last);
  // Labels of one node ascend; a short list is faster scanned than halved.
  if (last - first <= 8) {
    for (uint32_t e = first; e < last; ++e) {
      if (uint8_t(labels_[e]) == label) return e + 1;
    }
    return 0;
  }
  auto b = labels_.begin() + first, e = labels_.begin() + last;
  auto it = std::lower_bound(b, e, label, [](char x, uint8_t l) { return uint8_t(x) < l; });
  if (it != e && uint8_t(*it) == label) return uint32_t(it - labels_.begin()) + 1;
  return 0;
}

bool SuccinctSet::Has(std::string_view key) const {
  uint32_t node = 0;
  for (char c : key) {
    node = Child(node, uint8_t(c));
    if (node == 0) return false;
  }
  return IsLeaf(node);
}

Result<std::vector<std::string>> SuccinctSet::Keys(size_t max_bytes) const {
  std::vector<std::string> out;
  size_t total = 0;
  std::string path;
  // Depth first in label order gives the keys sorted.
  struct Frame {
    uint32_t node, edge, last;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t node) -> bool {
    if (IsLeaf(node)) {
      total += path.size();
      if (total > max_bytes) return false;
      out.push_back(path);
    }
    Frame f{node, 0, 0};
    Edges(node, f.edge, f.last);
    stack.push_back(f);
    return true;
  };
  if (!enter(0)) return Error::New("rule-set keys exceed the size limit");
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.edge == f.last) {
      stack.pop_back();
      if (!path.empty() && !stack.empty()) path.pop_back();
      continue;
    }
    uint32_t e = f.edge++;
    path.push_back(labels_[e]);
    if (!enter(e + 1)) return Error::New("rule-set keys exceed the size limit");
  }
  return out;
}

size_t SuccinctSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * 8 + bitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + samples_.capacity() * 4;
}

}  // namespace corvane::srs
