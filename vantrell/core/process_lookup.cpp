#include "vantrell/core/process_lookup.h"

#include <cstring>
#include <mutex>

namespace vantrell {

using tarvo::platform::SocketProtocol;

OwnerSource OwnerSource::System() {
  OwnerSource s;
  s.table = [](SocketProtocol p, bool v6) { return tarvo::platform::ReadSocketTable(p, v6); };
  s.inode_owner = [](uint64_t inode) -> std::optional<uint32_t> {
    auto r = tarvo::platform::FindSocketInodeOwner(inode);
    if (!r.ok()) return std::nullopt;
    return *r;
  };
  s.image_path = [](uint32_t pid) -> std::optional<std::string> {
    if (pid == 0) return std::nullopt;
    auto r = tarvo::platform::ProcessImagePath(pid);
    if (!r.ok() || r->empty()) return std::nullopt;
    return *r;
  };
  return s;
}

uint32_t OwnerLookup::Scan(SocketProtocol proto, const Address& local, uint16_t port, bool wildcard_too) {
  ++table_scans_;
  auto rows = source_.table(proto, local.v6);
  if (!rows.ok()) return 0;
  const tarvo::platform::SocketRow* exact = nullptr;
  const tarvo::platform::SocketRow* wildcard = nullptr;
  for (const auto& row : *rows) {
    if (row.local_port != port) continue;
    bool same = local.v6 ? row.local_addr.Is6() && std::memcmp(row.local_addr.As16().data(), local.bytes, 16) == 0
                         : row.local_addr.Is4() && std::memcmp(row.local_addr.As4().data(), local.bytes, 4) == 0;
    if (same && row.inode != 0) {
      exact = &row;
      break;
    }
    if (wildcard_too && wildcard == nullptr && row.local_addr.IsUnspecified() && row.inode != 0) wildcard = &row;
  }
  const auto* row = exact != nullptr ? exact : wildcard;
  if (row == nullptr) return 0;
  return source_.inode_owner(row->inode).value_or(0);
}

uint32_t OwnerLookup::TcpOwner(const Address& local, uint16_t port, uint64_t now) {
  if (!local.v6) {
    if (uint32_t pid = CacheGet(local.v4(), port, false, now)) return pid;
  }
  uint32_t pid = Scan(SocketProtocol::kTcp, local, port, false);
  if (pid != 0 && !local.v6) CachePut(local.v4(), port, pid, false, now);
  return pid;
}

uint32_t OwnerLookup::UdpOwner(const Address& local, uint16_t port, uint64_t now) {
  if (!local.v6) {
    if (uint32_t pid = CacheGet(local.v4(), port, true, now)) return pid;
  }
  uint32_t pid = Scan(SocketProtocol::kUdp, local, port, true);
  if (pid != 0 && !local.v6) CachePut(local.v4(), port, pid, true, now);
  return pid;
}

std::optional<std::string> OwnerLookup::ImagePath(uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  return source_.image_path(pid);
}

uint32_t OwnerLookup::CacheGet(uint32_t addr, uint16_t port, bool udp, uint64_t now) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(CacheKey(addr, port, udp));
  if (it == cache_.end()) return 0;
  if (now > it->second.time && now - it->second.time >= kPidCacheLifetimeMs) return 0;
  return it->second.pid;
}

void OwnerLookup::CachePut(uint32_t addr, uint16_t port, uint32_t pid, bool udp, uint64_t now) {
  std::unique_lock lock(mu_);
  cache_[CacheKey(addr, port, udp)] = Cached{pid, now};
}

void OwnerLookup::CacheForget(uint32_t addr, uint16_t port, bool udp) {
  std::unique_lock lock(mu_);
  cache_.erase(CacheKey(addr, port, udp));
}

void OwnerLookup::CachePurge(uint64_t now, uint64_t max_age) {
  std::unique_lock lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return now > kv.second.time && now - kv.second.time >= max_age; });
}

void OwnerLookup::CacheClear() {
  std::unique_lock lock(mu_);
  cache_.clear();
}

std::string ProcessNameOf(const std::string& image_path) {
  size_t cut = image_path.find_last_of("\\/");
  return cut == std::string::npos ? image_path : image_path.substr(cut + 1);
}

}  // namespace vantrell
