#pragma once
// Helpers shared by the item files of this folder.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/unicode_case.h"
#include "engine/adapter/inbound_context.h"

namespace corvane::rule::internal {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Exact membership; a few entries are scanned, more are hashed.
class StringSet {
 public:
  StringSet() = default;
  explicit StringSet(const std::vector<std::string>& entries) {
    if (entries.size() <= 8) {
      small_ = entries;
    } else {
      big_.insert(entries.begin(), entries.end());
      use_hash_ = true;
    }
  }
  bool Contains(std::string_view s) const {
    if (use_hash_) return big_.find(s) != big_.end();
    return std::find(small_.begin(), small_.end(), s) != small_.end();
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> big_;
  bool use_hash_ = false;
};

// The lowered name domain items test: the sniffed or requested domain, else
// the destination's domain, in Unicode lower case. Short ASCII names stay on
// the stack.
class MatchHost {
 public:
  explicit MatchHost(const adapter::InboundContext& m) {
    const std::string& src = !m.domain.empty() ? m.domain : m.destination.fqdn;
    const bool ascii = std::all_of(src.begin(), src.end(), [](char c) { return uint8_t(c) < 0x80; });
    if (!ascii) {
      heap_ = tarvo::ToLowerUnicode(src);
      view_ = heap_;
      return;
    }
    char* out = buf_;
    if (src.size() > sizeof(buf_)) {
      heap_.resize(src.size());
      out = heap_.data();
    }
    for (size_t i = 0; i < src.size(); ++i) {
      char c = src[i];
      out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    view_ = std::string_view(out, src.size());
  }
  MatchHost(const MatchHost&) = delete;
  MatchHost& operator=(const MatchHost&) = delete;
  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }

 private:
  char buf_[256];
  std::string heap_;
  std::string_view view_;
};

template <typename T, typename F>
std::vector<std::string> Texts(const std::vector<T>& v, F f) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(f(x));
  return out;
}

}  // namespace corvane::rule::internal
