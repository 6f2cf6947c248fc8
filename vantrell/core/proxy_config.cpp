/*
 * Holds the upstream proxies under a reader-writer lock and turns host text into IPv4 addresses.
 * Add and Edit cut and resolve the host before they take the lock, so a slow lookup does not hold
 * up readers. Lookups return copies or plain answers. Edit and Delete drop the entry's UDP
 * association and raise the change count while still holding the lock.
 */
#include "vantrell/core/proxy_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "vantrell/core/state.h"

namespace vantrell {
namespace {

// Null becomes empty text, and strnlen looks at no more than 255 bytes, so a name of 400
// characters is stored as its first 255.
std::string CutText(const char* s) {
  if (s == nullptr) return {};
  return std::string(s, strnlen(s, kMaxProxyText));
}

}  // namespace

bool LiteralIpv4(const char* s, uint32_t* out) {
  uint8_t b[4];
  const char* p = s;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      // Checking after each digit also keeps a long run of digits from overflowing: 300 is refused
      // at its third digit.
      if (v > 255) return false;
      ++p;
    }
    b[i] = static_cast<uint8_t>(v);
  }
  std::memcpy(out, b, 4);
  return *out != 0;
}

// Zero stands for failure, so callers need no second result. Literals return early without a
// lookup or a log line; otherwise the resolver's first answer is taken.
uint32_t ResolveIpv4(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  uint32_t addr = 0;
  if (LiteralIpv4(host, &addr)) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
    LogMessage("Failed to resolve hostname: %s", host);
    return 0;
  }
  uint32_t found = 0;
  if (res->ai_family == AF_INET && res->ai_addr != nullptr) {
    found = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(res);
  if (found == 0) {
    LogMessage("No IPv4 address found for hostname: %s", host);
    return 0;
  }
  // In network order the bytes lie in memory as they are written, so this prints correctly on any
  // byte order.
  const auto* b = reinterpret_cast<const uint8_t*>(&found);
  LogMessage("Resolved %s to %d.%d.%d.%d", host, b[0], b[1], b[2], b[3]);
  return found;
}

ProxyTable::~ProxyTable() { CloseAssociations(); }

// The caller holds the exclusive lock. Resetting the descriptors to -1 keeps a second call from
// closing numbers that have since been reused.
void ProxyTable::CloseAssociation(ProxyConfig& c) {
  if (c.assoc_control_socket >= 0) close(c.assoc_control_socket);
  if (c.assoc_udp_socket >= 0) close(c.assoc_udp_socket);
  c.assoc_control_socket = -1;
  c.assoc_udp_socket = -1;
  c.assoc_ready = 0;
}

uint32_t ProxyTable::Add(int32_t type, const char* host, uint16_t port, const char* username,
                         const char* password, int32_t send_domain) {
  if (host == nullptr || *host == '\0' || port == 0) return 0;
  std::string h = CutText(host);
  uint32_t ip = resolver_(h.c_str());
  if (ip == 0) return 0;
  ProxyConfig c;
  c.type = type != 0 ? ProxyType::kSocks5 : ProxyType::kHttp;
  c.host = std::move(h);
  c.port = port;
  c.username = CutText(username);
  c.password = CutText(password);
  c.send_domain = static_cast<uint32_t>(send_domain);
  c.proxy_ipv4 = ip;
  {
    std::unique_lock lock(mu_);
    // Checked under the same lock as the insertion, so that two simultaneous adds cannot both take
    // the last place.
    if (entries_.size() >= kMaxProxyConfigs) return 0;
    c.id = next_id_++;
    entries_.push_back(c);
  }
  LogMessage("Added proxy config ID %u: %s:%u (type %d)", c.id, c.host.c_str(), c.port,
             static_cast<int>(c.type));
  return c.id;
}

// Resolving first means that a bad host leaves the old entry and its association as they were.
bool ProxyTable::Edit(uint32_t id, int32_t type, const char* host, uint16_t port, const char* username,
                      const char* password, int32_t send_domain) {
  if (host == nullptr || *host == '\0' || port == 0) return false;
  std::string h = CutText(host);
  uint32_t ip = resolver_(h.c_str());
  if (ip == 0) return false;
  ProxyType t;
  {
    std::unique_lock lock(mu_);
    ProxyConfig* c = nullptr;
    for (auto& e : entries_) {
      if (e.id == id) c = &e;
    }
    if (c == nullptr) return false;
    CloseAssociation(*c);
    changes_.fetch_add(1);
    c->port = port;
    c->type = t = type != 0 ? ProxyType::kSocks5 : ProxyType::kHttp;
    c->send_domain = static_cast<uint32_t>(send_domain);
    c->host = h;
    c->proxy_ipv4 = ip;
    c->username = CutText(username);
    c->password = CutText(password);
  }
  LogMessage("Edited proxy config ID %u: %s:%u (type %d)", id, h.c_str(), port, static_cast<int>(t));
  return true;
}

bool ProxyTable::Delete(uint32_t id) {
  {
    std::unique_lock lock(mu_);
    auto it = entries_.begin();
    while (it != entries_.end() && it->id != id) ++it;
    if (it == entries_.end()) return false;
    // Must come before the erase, since a ProxyConfig does not close its descriptors when
    // destroyed.
    CloseAssociation(*it);
    changes_.fetch_add(1);
    entries_.erase(it);  // later entries keep their order
  }
  LogMessage("Deleted proxy config ID %u", id);
  return true;
}

std::optional<ProxyConfig> ProxyTable::Find(uint32_t id) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  if (entries_.empty()) return std::nullopt;
  return entries_.front();
}

std::vector<ProxyConfig> ProxyTable::Snapshot() const {
  std::shared_lock lock(mu_);
  return entries_;
}

bool ProxyTable::HasUsableSocks5() const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.type == ProxyType::kSocks5 && !e.host.empty() && e.port != 0) return true;
  }
  return false;
}

bool ProxyTable::IsProxyEndpoint(uint32_t addr, uint16_t port) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    if (e.id != 0 && e.proxy_ipv4 == addr && e.port == port) return true;
  }
  return false;
}

bool ProxyTable::IsUdpRelayEndpoint(uint32_t addr, uint16_t port) const {
  std::shared_lock lock(mu_);
  for (const auto& e : entries_) {
    // CloseAssociation leaves the relay address and port in place, so assoc_ready is what tells a
    // live endpoint from an old one.
    if (e.id != 0 && e.assoc_ready != 0 && e.assoc_relay_ipv4 == addr && e.assoc_relay_port == port) {
      return true;
    }
  }
  return false;
}

// fn must not call back into the table: the lock is not recursive and the call would deadlock.
bool ProxyTable::Update(uint32_t id, const std::function<void(ProxyConfig&)>& fn) {
  std::unique_lock lock(mu_);
  for (auto& e : entries_) {
    if (e.id == id) {
      fn(e);
      return true;
    }
  }
  return false;
}

void ProxyTable::CloseAssociations() {
  std::unique_lock lock(mu_);
  for (auto& e : entries_) CloseAssociation(e);
}

}  // namespace vantrell
