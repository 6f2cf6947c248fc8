/*
 * Keeps proxied flows in a map that owns the entries, plus a map of destination buckets holding
 * bare pointers to them, both under one shared mutex. Adding, re-pointing and removing take the
 * lock exclusively; lookups share it, touch only atomic fields and return copies. An entry must
 * leave the destination index before its destination changes or it is freed. Beside the table, a
 * fixed array of slots remembers recent decisions without a lock of its own, and a report log
 * tells whether a connection was reported already: ShouldReport asks, Record remembers.
 */
#include "vantrell/core/flow_table.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vantrell {

// Needs mu_ held for the plain fields. The atomic ones are read one by one, so under a shared lock
// they may not stem from the same instant.
FlowView FlowTable::Entry::View() const {
  FlowView v;
  v.key = key;
  v.client = client;
  v.dest = dest;
  v.dest_port = dest_port;
  v.proxy_config_id = proxy_config_id;
  v.pid = pid;
  v.rule_id = rule_id;
  v.last_activity = last_activity.load(std::memory_order_relaxed);
  v.bytes_up = bytes_up.load(std::memory_order_relaxed);
  v.bytes_down = bytes_down.load(std::memory_order_relaxed);
  return v;
}

uint32_t FlowTable::DestBucket(const Address& dest, uint16_t port) {
  if (!dest.v6) {
    uint32_t a = static_cast<uint32_t>(dest.bytes[0]) | static_cast<uint32_t>(dest.bytes[1]) << 8 |
                 static_cast<uint32_t>(dest.bytes[2]) << 16 | static_cast<uint32_t>(dest.bytes[3]) << 24;
    // The negative factors wrap to large unsigned values, and the products wrap modulo 2^32
    // without undefined behaviour.
    uint32_t h =
        (static_cast<uint32_t>(port) * static_cast<uint32_t>(-457)) ^ (a * static_cast<uint32_t>(-1615));
    return h % 4096;
  }
  uint32_t h = 55u * port;
  uint32_t weight = 1;
  // Runs from the last byte to the first, the weight growing by 31 each time. ::1 with port 53
  // gives 55 * 53 + 1 = 2916, which is also its bucket.
  for (int i = 15; i >= 0; --i) {
    h += dest.bytes[i] * weight;
    weight *= 31;
  }
  return h % 4096;
}

void FlowTable::Index(Entry* e) {
  // The bucket and the list position are kept in the entry, so Unindex can remove it without
  // hashing or searching. List iterators stay valid while other entries come and go.
  e->index_bucket = DestBucket(e->dest, e->dest_port);
  auto& chain = dest_index_[e->index_bucket];
  chain.push_front(e);
  e->index_pos = chain.begin();
  e->indexed = true;
}

void FlowTable::Unindex(Entry* e) {
  if (!e->indexed) return;
  auto it = dest_index_.find(e->index_bucket);
  it->second.erase(e->index_pos);
  // Dropping empty buckets keeps the index from growing with every destination ever seen.
  if (it->second.empty()) dest_index_.erase(it);
  e->indexed = false;
}

// The caller holds mu_, shared or exclusive, and may use the pointer only as long as it does.
FlowTable::Entry* FlowTable::FindLocked(const FlowKey& key) const {
  auto it = entries_.find(key.Packed());
  return it == entries_.end() ? nullptr : it->second.get();
}

void FlowTable::RemoveLocked(const FlowKey& key) {
  auto it = entries_.find(key.Packed());
  if (it == entries_.end()) return;
  Unindex(it->second.get());
  // Callers may pass the entry's own key, which dies here, so key must not be read after this.
  entries_.erase(it);
}

void FlowTable::Add(const FlowKey& key, const Address& client, const Address& dest, uint16_t dest_port,
                    uint32_t proxy_config_id, uint32_t pid, uint32_t rule_id, uint64_t now) {
  std::unique_lock lock(mu_);
  Entry* e = FindLocked(key);
  if (e != nullptr) {
    Unindex(e);  // a reused port: the byte counts stay
  } else {
    auto fresh = std::make_unique<Entry>();
    // Only new entries get a number; a reused one keeps its old place in the order ForEachUdp
    // produces.
    fresh->created = ++created_;
    e = fresh.get();
    entries_.emplace(key.Packed(), std::move(fresh));
  }
  e->key = key;
  e->client = client;
  e->dest = dest;
  e->dest_port = dest_port;
  e->proxy_config_id = proxy_config_id;
  e->pid = pid;
  e->rule_id = rule_id;
  // Otherwise a FIN left from the port's previous connection would combine with one from the new
  // and remove the flow too early.
  e->fin_seen = 0;
  e->last_activity.store(now, std::memory_order_relaxed);
  Index(e);
}

bool FlowTable::TcpFlowExists(uint16_t port, bool ipv6) const {
  std::shared_lock lock(mu_);
  return FindLocked(FlowKey{port, false, ipv6}) != nullptr;
}

void FlowTable::RemoveTcpFlow(uint16_t port, bool ipv6) {
  std::unique_lock lock(mu_);
  RemoveLocked(FlowKey{port, false, ipv6});
}

void FlowTable::RemoveTcpFlowTo(uint16_t port, bool ipv6, const Address& dest, uint16_t dest_port) {
  std::unique_lock lock(mu_);
  Entry* e = FindLocked(FlowKey{port, false, ipv6});
  if (e != nullptr && e->dest == dest && e->dest_port == dest_port) RemoveLocked(e->key);
}

void FlowTable::MarkTcpFin(uint16_t port, bool ipv6, FinSide side) {
  std::unique_lock lock(mu_);
  Entry* e = FindLocked(FlowKey{port, false, ipv6});
  if (e == nullptr) return;
  e->fin_seen |= side;
  // Removed once both sides have closed: 1 | 2 = 3. A repeated FIN from one side sets the same bit
  // again and changes nothing.
  if (e->fin_seen == (kFinClient | kFinRelay)) RemoveLocked(e->key);
}

void FlowTable::ForgetTcpPort(uint16_t port, bool ipv6, uint16_t relay_port) {
  // The relay's own port is left alone.
  if (port == relay_port) return;
  RemoveTcpFlow(port, ipv6);
}

bool FlowTable::TrackUdpFlow(uint16_t port, bool ipv6, const Address& dest, uint16_t dest_port,
                             uint64_t now) {
  const FlowKey key{port, true, ipv6};
  // Another thread may have stored a later time than now; the unsigned subtraction would then wrap
  // to a huge age, so that case counts as fresh. An age of exactly 20000 is still fresh, 20001 is
  // not.
  auto fresh = [now](uint64_t last) { return last > now || now - last <= kUdpRepointWindowMs; };
  {
    // The common case, a datagram to the same destination, needs only the shared lock because the
    // time is atomic.
    std::shared_lock lock(mu_);
    Entry* e = FindLocked(key);
    if (e == nullptr) return false;
    if (e->dest == dest && e->dest_port == dest_port && fresh(e->last_activity.load())) {
      e->last_activity.exchange(now);
      return true;
    }
  }
  std::unique_lock lock(mu_);
  // A shared lock cannot be upgraded, and the flow may have changed or gone between the two locks,
  // so everything is looked up and tested again.
  Entry* e = FindLocked(key);
  if (e == nullptr) return false;
  if (!fresh(e->last_activity.load())) {
    RemoveLocked(key);
    return false;
  }
  // Must come before the destination changes, so that the entry moves to the bucket of its new
  // one.
  Unindex(e);
  e->dest = dest;
  e->dest_port = dest_port;
  e->last_activity.store(now);
  Index(e);
  return true;
}

std::optional<FlowView> FlowTable::CarryUdpDatagram(uint16_t port, bool ipv6, const Address& client,
                                                    const Address& dest, uint16_t dest_port, uint64_t now,
                                                    uint64_t bytes_up) {
  {
    // Looked at, not refreshed: the window is measured from the flow's last
    // datagram, not from this one.
    std::shared_lock lock(mu_);
    Entry* e = FindLocked(FlowKey{port, true, ipv6});
    // The same port on another client address is a different application socket and must not use
    // this flow.
    if (e == nullptr || !(e->client == client)) return std::nullopt;
  }
  if (!TrackUdpFlow(port, ipv6, dest, dest_port, now)) return std::nullopt;
  // The lock is released between the steps, so the flow may vanish in between; the result is then
  // empty.
  return FindUdpFlow(port, ipv6, now, bytes_up);
}

std::vector<FlowView> FlowTable::NewlySilentUdpFlows(uint64_t now) {
  std::vector<FlowView> silent;
  std::shared_lock lock(mu_);
  for (const auto& [packed, e] : entries_) {
    if (!e->key.is_udp) continue;
    const uint64_t last = e->last_activity.load();
    // A flow last active at 1000 is handed out at 21001 and noted as 1000. Later calls skip it
    // until a new datagram changes last_activity.
    if (last > now || now - last <= kUdpRepointWindowMs || e->silence_noted.load() == last) continue;
    e->silence_noted.store(last);
    silent.push_back(e->View());
  }
  return silent;
}

std::optional<FlowView> FlowTable::FindTcpFlow(uint16_t port, bool ipv6, uint64_t now) {
  std::shared_lock lock(mu_);
  Entry* e = FindLocked(FlowKey{port, false, ipv6});
  if (e == nullptr) return std::nullopt;
  e->last_activity.exchange(now);
  return e->View();
}

std::optional<FlowView> FlowTable::FindUdpFlow(uint16_t port, bool ipv6, uint64_t now, uint64_t bytes_up) {
  std::shared_lock lock(mu_);
  Entry* e = FindLocked(FlowKey{port, true, ipv6});
  if (e == nullptr) return std::nullopt;
  e->last_activity.exchange(now);
  e->bytes_up.fetch_add(bytes_up);
  return e->View();
}

std::optional<FlowView> FlowTable::FindUdpFlowByDestination(const Address& dest, uint16_t dest_port,
                                                            uint64_t now, uint64_t bytes_down) {
  std::shared_lock lock(mu_);
  auto chain = dest_index_.find(DestBucket(dest, dest_port));
  if (chain == dest_index_.end()) return std::nullopt;
  Entry* best = nullptr;
  for (Entry* e : chain->second) {
    // Different destinations can share a bucket and TCP flows are indexed too, so each field is
    // compared.
    if (!e->key.is_udp || e->key.is_ipv6 != dest.v6 || !(e->dest == dest) || e->dest_port != dest_port)
      continue;
    // On equal times the entry nearer the front stays, which is the one indexed last.
    if (best == nullptr || e->last_activity.load() > best->last_activity.load()) best = e;
  }
  if (best == nullptr) return std::nullopt;
  best->last_activity.exchange(now);
  best->bytes_down.fetch_add(bytes_down);
  return best->View();
}

void FlowTable::Purge(uint64_t now) {
  std::vector<std::unique_ptr<Entry>> gone;
  {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      uint64_t last = it->second->last_activity.load();
      // The first test keeps the subtraction from wrapping when the flow was touched after now was
      // taken. A flow idle for exactly the limit stays.
      if (now > last && now - last > kFlowIdleLimitMs) {
        Unindex(it->second.get());
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // freed here, with the lock released
}

void FlowTable::Clear() {
  std::unique_lock lock(mu_);
  // Both maps go together, so no entry has to be unindexed on its own.
  dest_index_.clear();
  entries_.clear();
}

void FlowTable::ForEachUdp(uint64_t now, uint64_t max_age,
                           const std::function<bool(const FlowView&)>& fn) const {
  std::shared_lock lock(mu_);
  std::vector<const Entry*> listed;
  for (const auto& [packed, e] : entries_) {
    if (!e->key.is_udp) continue;
    uint64_t last = e->last_activity.load();
    if (last <= now && now - last > max_age) continue;
    listed.push_back(e.get());
  }
  std::sort(listed.begin(), listed.end(), [](const Entry* a, const Entry* b) {
    // Ports 904 and 5000 share chain 904, as 5000 - 4096 = 904; within it the higher created
    // number comes first.
    const uint32_t chain_a = a->key.client_port % 4096, chain_b = b->key.client_port % 4096;
    return chain_a != chain_b ? chain_a < chain_b : a->created > b->created;
  });
  for (const Entry* e : listed) {
    // fn runs with the shared lock held, so it must not call back into this table. Returning false
    // ends the walk.
    if (!fn(e->View())) return;
  }
}

size_t FlowTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

size_t DecisionCache::SlotOf(const Address& dest, uint16_t dest_port) {
  uint32_t h = (dest.v6 ? 2489u : 0u) ^ dest_port;
  // All 16 bytes count even for IPv4, so equal addresses must agree in the unused ones. The client
  // port is left out: two clients of one destination share a slot and displace each other.
  for (int i = 0; i < 16; ++i) h = h * 31 + dest.bytes[i];
  return h % 4096;
}

bool DecisionCache::Cached(const Address& dest, uint16_t client_port, uint16_t dest_port,
                           uint32_t now32) const {
  const Slot& s = slots_[SlotOf(dest, dest_port)];
  return s.expiry != 0 && s.client_port == client_port && s.dest_port == dest_port && s.addr == dest &&
         static_cast<int32_t>(s.expiry - now32) > 0;
}

void DecisionCache::Store(const Address& dest, uint16_t client_port, uint16_t dest_port, uint32_t now32) {
  Slot& s = slots_[SlotOf(dest, dest_port)];
  s.addr = dest;
  s.client_port = client_port;
  s.dest_port = dest_port;
  s.expiry = now32 + 5000;
  // Zero marks an empty slot, so an expiry that wraps to exactly 0 is moved on by one.
  if (s.expiry == 0) s.expiry = 1;
}

void DecisionCache::Clear() {
  for (auto& s : slots_) s = Slot{};
}

bool ReportLog::ShouldReport(bool log_every, uint32_t pid, uint32_t key, uint16_t dest_port,
                             uint16_t client_port, bool is_udp, uint32_t action, uint64_t now) {
  if (!log_every) {
    std::shared_lock lock(mu_);
    for (const auto& l : log_) {
      // The client port is not compared, so repeated connections of a process to the same target
      // are reported once. Nothing is stored here; that is left to Record.
      if (l.pid == pid && l.key == key && l.dest_port == dest_port && l.action == action) return false;
    }
    return true;
  }
  if (!is_udp) return true;
  std::unique_lock lock(mu_);
  for (auto& s : udp_) {
    if (s.used && s.pid == pid && s.key == key && s.client_port == client_port && s.dest_port == dest_port &&
        s.action == static_cast<uint8_t>(action)) {
      uint64_t previous = s.last;
      // Refreshed even when nothing is reported, so the 30 seconds measure silence: datagrams at
      // 0, 20000 and 40000 give one report, the first.
      s.last = now;
      return now > previous && now - previous > 29999;
    }
  }
  UdpSlot* pick = nullptr;
  for (auto& s : udp_) {
    if (!s.used) {
      pick = &s;
      break;
    }
  }
  if (pick == nullptr) {
    pick = &udp_[0];
    for (auto& s : udp_) {
      // With all slots taken, the one unused for longest is overwritten.
      if (s.last < pick->last) pick = &s;
    }
  }
  *pick = UdpSlot{true, pid, key, client_port, dest_port, static_cast<uint8_t>(action), now};
  return true;
}

void ReportLog::Record(bool log_every, uint32_t pid, uint32_t key, uint16_t dest_port, uint32_t action) {
  if (log_every) return;
  std::list<Logged> cut;
  {
    std::unique_lock lock(mu_);
    // Keeps the newest 99 so that the push below makes 100. The cut entries are freed after the
    // lock is released, because the list outlives the inner block.
    if (log_.size() >= 100) cut.splice(cut.begin(), log_, std::next(log_.begin(), 99), log_.end());
    log_.push_front(Logged{pid, key, dest_port, action});
  }
}

void ReportLog::Clear() {
  std::unique_lock lock(mu_);
  log_.clear();
  // Both memories are emptied, whichever mode filled them.
  for (auto& s : udp_) s = UdpSlot{};
}

size_t ReportLog::size() const {
  std::shared_lock lock(mu_);
  return log_.size();
}

}  // namespace vantrell
