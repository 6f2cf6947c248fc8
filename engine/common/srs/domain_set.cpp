/*
 * Turns domain lists and AdGuard host rules into keys of a SuccinctSet trie and answers lookups by
 * walking it from the last character of the host to the first. Names are stored reversed, so a
 * suffix test becomes a prefix test. Marker bytes among the labels tell a walk where a suffix or
 * an open rule may stop, so building, matching and turning keys back into text must agree on them.
 * Node 0 is the root, which is why a child of 0 means there is none.
 */
#include "engine/common/srs/domain_set.h"

#include <algorithm>
#include <unordered_map>

namespace corvane::srs {
namespace {

std::string Reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

}  // namespace

DomainMatcher DomainMatcher::Build(const std::vector<std::string>& domains,
                                   const std::vector<std::string>& suffixes) {
  std::vector<std::string> keys;
  keys.reserve(domains.size() + suffixes.size());
  for (const auto& d : domains) keys.push_back(Reversed(d));
  for (const auto& s : suffixes) {
    std::string k = Reversed(s);
    // The marker follows the reversed name: "a.com" becomes "moc.a" plus kSuffix, ".a.com" becomes
    // "moc.a." plus kDotSuffix. The dot stays in the key, and Restore relies on that.
    k.push_back(char(!s.empty() && s[0] == '.' ? kDotSuffix : kSuffix));
    keys.push_back(std::move(k));
  }
  return DomainMatcher(SuccinctSet::Build(std::move(keys)));
}

bool DomainMatcher::Match(std::string_view host) const {
  uint32_t node = 0;
  // Walk the host from its end; q[i] is host[n - 1 - i].
  const size_t n = host.size();
  for (size_t i = 0; i < n; ++i) {
    // The key's own dot is already walked and a character is still left, so "x.a.com" matches
    // ".a.com" after "moc.a.".
    if (set_.Child(node, kDotSuffix) != 0) return true;
    char c = host[n - 1 - i];
    if (c == '.') {
      // A kSuffix key counts only on a label boundary: after "moc.a" the host "x.a.com" goes on
      // with a dot and matches, "xa.com" goes on with "x" and does not.
      uint32_t s = set_.Child(node, kSuffix);
      if (s != 0 && set_.IsLeaf(s)) return true;
    }
    node = set_.Child(node, uint8_t(c));
    if (node == 0) return false;
  }
  // The host is used up: it matches as a full name or as the suffix's own name. So "a.com" matches
  // the suffix "a.com" but not ".a.com", whose key still needs a dot.
  return set_.IsLeaf(node) || set_.Child(node, kSuffix) != 0 || set_.Child(node, kDotSuffix) != 0;
}

// suffixes is appended to before it is rebuilt, so a caller passes it empty; domains is
// overwritten. If the keys cannot be listed, both stay as they were.
Error DomainMatcher::Restore(std::vector<std::string>& domains, std::vector<std::string>& suffixes,
                             size_t max_bytes) const {
  auto keys = set_.Keys(max_bytes);
  if (!keys) return keys.error();
  std::vector<std::string> full;
  for (const auto& k : *keys) {
    if (!k.empty() && uint8_t(k.back()) == kDotSuffix) {
      suffixes.push_back(Reversed(std::string_view(k).substr(0, k.size() - 1)));
    } else if (!k.empty() && uint8_t(k.back()) == kSuffix) {
      suffixes.push_back(Reversed(std::string_view(k).substr(0, k.size() - 1)));
    } else {
      full.push_back(Reversed(k));
    }
  }
  std::sort(full.begin(), full.end());
  // A legacy pair (the name N and the suffix ".N") stands for the one suffix N.
  std::vector<std::string> merged;
  std::vector<bool> paired(full.size(), false);
  for (auto& s : suffixes) {
    if (!s.empty() && s[0] == '.') {
      auto it = std::lower_bound(full.begin(), full.end(), std::string_view(s).substr(1));
      if (it != full.end() && *it == std::string_view(s).substr(1)) {
        // With "a.com" among the names and ".a.com" among the suffixes, only the suffix "a.com" is
        // given back and the name is left out below.
        paired[it - full.begin()] = true;
        merged.push_back(s.substr(1));
        continue;
      }
    }
    merged.push_back(std::move(s));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < full.size(); ++i) {
    if (!paired[i]) names.push_back(std::move(full[i]));
  }
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  full = std::move(names);
  domains = std::move(full);
  suffixes = std::move(merged);
  return {};
}

// Markers go around the text first and the whole is reversed last, so the end marker opens the key
// and the start marker closes it. "||a.com^" becomes "moc.a" plus kSuffix, "ads" becomes
// kAdGuardOpen, "sda", kDotSuffix, and "|a.com^" becomes plain "moc.a".
std::string AdGuardMatcher::Key(std::string_view line) {
  std::string s;
  bool boundary = false, anchored = false;
  if (line.substr(0, 2) == "||") {
    boundary = true;
    line.remove_prefix(2);
  } else if (line.substr(0, 1) == "|") {
    anchored = true;
    line.remove_prefix(1);
  }
  bool end = false;
  if (!line.empty() && line.back() == '^') {
    end = true;
    line.remove_suffix(1);
  }
  if (boundary) s.push_back(char(kSuffix));
  if (!boundary && !anchored) s.push_back(char(kDotSuffix));
  s.append(line);
  if (!end) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    s.push_back(char(kAdGuardOpen));
  }
  return Reversed(s);
}

AdGuardMatcher AdGuardMatcher::Build(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (const auto& l : lines) keys.push_back(Key(l));
  return AdGuardMatcher(SuccinctSet::Build(std::move(keys)));
}

// One lookup: the walk of the trie along the reversed host. Wildcards nest at
// most kAdGuardWildcardLimit deep along one path. Where a wildcard has let
// the walk reach a node at a position of the host, a failure there is noted:
// it would fail again at the same or a deeper nesting, so many wildcards
// over a long host cost one visit per node and position, not one per way to
// get there.
class AdGuardMatcher::Lookup {
 public:
  Lookup(const SuccinctSet& set, std::string_view q) : set_(set), q_(q) {}

  bool Walk(uint32_t node, size_t pos, int depth) {
    const uint64_t state = (uint64_t(node) << 32) | pos;
    // Without a wildcard a node is reached by one path and at one position, so depth 0 has nothing
    // to remember.
    if (depth > 0) {
      auto it = failed_.find(state);
      // A failure at a shallower nesting had at least as many wildcards left to spend, so it holds
      // here too.
      if (it != failed_.end() && it->second <= depth) return false;
    }
    if (Matches(node, pos, depth)) return true;
    if (depth > 0) {
      auto [it, fresh] = failed_.try_emplace(state, depth);
      if (!fresh) it->second = std::min(it->second, depth);
    }
    return false;
  }

 private:
  bool Matches(uint32_t node, size_t pos, int depth) {
    if (pos == q_.size() && set_.IsLeaf(node)) return true;
    uint32_t first, last;
    set_.Edges(node, first, last);
    for (uint32_t e = first; e < last; ++e) {
      uint8_t label = set_.Label(e);
      // Edge e leads to node e + 1, as the root has no edge of its own.
      uint32_t child = e + 1;
      if (label == kDotSuffix) {
        // Anything may stand before an unanchored pattern.
        if (set_.IsLeaf(child)) return true;
      } else if (label == kSuffix) {
        if (set_.IsLeaf(child) && (pos == q_.size() || q_[pos] == '.')) return true;
      } else if (label == '*' || label == kAdGuardOpen) {
        if (depth >= kAdGuardWildcardLimit) continue;
        // j runs from pos to the end inclusive, so a wildcard may take nothing or all of the rest.
        for (size_t j = pos; j <= q_.size(); ++j) {
          if (Walk(child, j, depth + 1)) return true;
        }
      } else if (pos < q_.size() && uint8_t(q_[pos]) == label) {
        if (Walk(child, pos + 1, depth)) return true;
      }
    }
    return false;
  }

  const SuccinctSet& set_;
  std::string_view q_;
  std::unordered_map<uint64_t, int> failed_;  // state -> shallowest nesting it failed at
};

bool AdGuardMatcher::Match(std::string_view host) const {
  // Reversed host on the stack for ordinary names.
  char buf[256];
  std::string heap;
  std::string_view q;
  if (host.size() <= sizeof(buf)) {
    std::reverse_copy(host.begin(), host.end(), buf);
    q = std::string_view(buf, host.size());
  } else {
    heap = Reversed(host);
    q = heap;
  }
  return Lookup(set_, q).Walk(0, 0, 0);
}

Result<std::vector<std::string>> AdGuardMatcher::Lines(size_t max_bytes) const {
  auto keys = set_.Keys(max_bytes);
  if (!keys) return keys.error();
  std::vector<std::string> out;
  out.reserve(keys->size());
  for (const auto& k : *keys) {
    std::string s = Reversed(k);
    std::string line;
    std::string_view body = s;
    // The reverse of Key: a start marker is in front again and an open marker at the back. No
    // start marker means "|", no open marker means "^".
    bool open = !body.empty() && uint8_t(body.back()) == kAdGuardOpen;
    if (open) body.remove_suffix(1);
    if (!body.empty() && uint8_t(body.front()) == kSuffix) {
      line = "||";
      body.remove_prefix(1);
    } else if (!body.empty() && uint8_t(body.front()) == kDotSuffix) {
      body.remove_prefix(1);
    } else {
      line = "|";
    }
    line.append(body);
    if (!open) line.push_back('^');
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace corvane::srs
