/*
 * Parses DNS responses and keeps a bounded map from address to host name. Snoop walks a message
 * with ReadDnsName and hands its A and AAAA addresses to Store, under the name in the first
 * question. Each address family pairs a hash map with a list in store order, and the two must
 * change together because an entry holds an iterator to its list node. Writers take the mutex
 * exclusively, readers share it, and callers supply the time in milliseconds.
 */
#include "vantrell/core/dns_snoop.h"

#include <cstring>
#include <mutex>

namespace vantrell {
namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Only host-name characters are kept: the name goes on into reports, logs and
// the requests sent to the proxies.
bool IsPlainName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// On false *offset is unchanged, and out may hold part of the name.
bool ReadDnsName(const uint8_t* msg, size_t len, size_t* offset, char* out) {
  size_t pos = *offset;
  size_t out_len = 0;
  size_t after_first_pointer = 0;
  int pointers = 0;
  out[0] = '\0';
  while (pos < len) {
    uint8_t b = msg[pos];
    if (b == 0) {
      out[out_len] = '\0';
      *offset = pointers > 0 ? after_first_pointer : pos + 1;
      return true;
    }
    if (b >= 192) {
      if (pos + 1 >= len) return false;
      // The cap ends the walk when pointers form a loop.
      if (++pointers > 10) return false;
      if (pointers == 1) after_first_pointer = pos + 2;
      // The low six bits and the next byte give an offset from the start of the message: C0 0C is
      // 12, just past the header.
      pos = (static_cast<size_t>(b & 63) << 8) | msg[pos + 1];
      continue;
    }
    // Counts a dot, the label and the terminator, so the text never outgrows out.
    if (pos + 1 + b > len || out_len + b + 2 >= 256) return false;
    if (out_len > 0) out[out_len++] = '.';
    std::memcpy(out + out_len, msg + pos + 1, b);
    out_len += b;
    out[out_len] = '\0';
    pos += 1 + b;
  }
  return false;
}

size_t DnsCache::KeyHash::operator()(const Key& k) const {
  uint32_t h = 2166136261u;
  for (int i = 0; i < (k.addr.v6 ? 16 : 4); ++i) h = (h ^ k.addr.bytes[i]) * 16777619u;
  return h;
}

void DnsCache::Snoop(const uint8_t* msg, size_t len, uint64_t now) {
  if (len < 12 || (msg[2] & 0x80) == 0 || (msg[3] & 0x0f) != 0) return;
  const unsigned questions = Be16(msg + 4);
  const unsigned answers = Be16(msg + 6);
  if (answers == 0) return;
  size_t off = 12;
  char asked[256] = {};
  char scratch[256];
  for (unsigned i = 0; (i == 0 || i < questions) && off < len; ++i) {
    if (!ReadDnsName(msg, len, &off, i == 0 ? asked : scratch)) return;
    off += 4;
  }
  if (!IsPlainName(asked)) return;
  const std::string name(asked);
  for (unsigned i = 0; i < answers && off < len; ++i) {
    if (!ReadDnsName(msg, len, &off, scratch)) return;
    if (off + 10 > len) return;
    const uint16_t type = Be16(msg + off), klass = Be16(msg + off + 2), rdlen = Be16(msg + off + 8);
    off += 10;
    if (off + rdlen > len) return;
    if (klass == 1 && type == 1 && rdlen == 4) {
      uint32_t a;
      std::memcpy(&a, msg + off, 4);
      Store(Address::V4(a), name, now);
    } else if (klass == 1 && type == 28 && rdlen == 16) {
      Store(Address::V6(msg + off), name, now);
    }
    off += rdlen;
  }
}

void DnsCache::Store(const Address& addr, const std::string& name, uint64_t now) {
  std::unique_lock lock(mu_);
  Family& f = addr.v6 ? v6_ : v4_;
  Key key{addr};
  auto it = f.entries.find(key);
  if (it != f.entries.end()) {
    it->second.name = name;
    it->second.expiry = now + kDnsEntryLifetimeMs;
    // Splicing moves the node to the newest end without invalidating the age iterator.
    f.order.splice(f.order.end(), f.order, it->second.age);
    return;
  }
  if (f.entries.size() >= kDnsCacheLimit) {
    // The map entry goes first, since the key passed to erase lives in the list node.
    f.entries.erase(f.order.front());
    f.order.pop_front();
  }
  f.order.push_back(key);
  f.entries.emplace(key, Entry{name, now + kDnsEntryLifetimeMs, std::prev(f.order.end())});
}

bool DnsCache::Lookup(const Address& addr, char* name, uint64_t now) const {
  std::shared_lock lock(mu_);
  const Family& f = addr.v6 ? v6_ : v4_;
  auto it = f.entries.find(Key{addr});
  // An entry counts as expired at the very millisecond of its expiry. It is not removed here, as
  // the lock is only shared; Purge does that.
  if (it == f.entries.end() || it->second.expiry <= now) return false;
  std::memcpy(name, it->second.name.c_str(), it->second.name.size() + 1);
  return true;
}

void DnsCache::Purge(uint64_t now) {
  std::unique_lock lock(mu_);
  for (Family* f : {&v4_, &v6_}) {
    for (auto it = f->entries.begin(); it != f->entries.end();) {
      if (it->second.expiry <= now) {
        // The list node must go before the map entry that holds its iterator.
        f->order.erase(it->second.age);
        it = f->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void DnsCache::Clear() {
  std::unique_lock lock(mu_);
  v4_ = Family{};
  v6_ = Family{};
}

size_t DnsCache::size() const {
  std::shared_lock lock(mu_);
  return v4_.entries.size() + v6_.entries.size();
}

}  // namespace vantrell
