/*
 * Counts sessions, bytes and packets in total and per user by wrapping each tracked connection in
 * an object that adds to shared atomic counters. Tracking counts the session, fetches the user's
 * counters under user_access_ and hands them to the wrapper, which from then on adds without a
 * lock or a lookup. The lock guards the user tables, not the numbers; the totals are read and
 * written without it. Totals and user figures are therefore no common snapshot while traffic
 * flows.
 */
#include "engine/service/ssmapi/traffic.h"

#include "engine/adapter/counted.h"
#include "engine/adapter/forwarding.h"

namespace corvane::ssmapi {
namespace {

using Kinds = std::array<Counter, TrafficManager::kKinds>;

// Reads count as uplink, writes as downlink: the global counter and the
// user's, two atomic additions per call. A relay that goes past the wrapper
// takes the same counters along.
class CountingStream final : public adapter::ForwardingStream, public adapter::ByteCounted {
 public:
  CountingStream(adapter::StreamPtr conn, std::shared_ptr<TrafficManager> manager, Kinds user)
      : ForwardingStream(std::move(conn)), manager_(std::move(manager)), user_(std::move(user)) {}

  // A failed read and a read of 0 bytes, such as at the end of the stream, add nothing.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r && *r > 0) Add(TrafficManager::kUplink, static_cast<int64_t>(*r));
    co_return r;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto r = co_await inner_->Write(buf);
    if (r && *r > 0) Add(TrafficManager::kDownlink, static_cast<int64_t>(*r));
    co_return r;
  }
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override {
    // The size must be taken before the buffer is moved into the inner call. It is added only once
    // that call has succeeded.
    const size_t n = buf.size();
    Error err = co_await inner_->WriteBuffer(std::move(buf));
    if (!err && n > 0) Add(TrafficManager::kDownlink, static_cast<int64_t>(n));
    co_return err;
  }
  // Appends plain pointers that own nothing. manager_ and user_ keep the counters alive, so
  // whoever uses the pointers should hold on to this stream meanwhile.
  void AppendCounters(bool reading, adapter::ByteCounters& out) const override {
    auto kind = reading ? TrafficManager::kUplink : TrafficManager::kDownlink;
    out.Append(&manager_->global(kind));
    out.Append(user_[kind].get());
  }

 private:
  void Add(TrafficManager::Kind kind, int64_t n) {
    // Relaxed order is enough, because no other data is published through these counters; only the
    // sums matter.
    manager_->global(kind).fetch_add(n, std::memory_order_relaxed);
    user_[kind]->fetch_add(n, std::memory_order_relaxed);
  }
  std::shared_ptr<TrafficManager> manager_;
  Kinds user_;
};

class CountingPacketConn final : public adapter::ForwardingPacketConn {
 public:
  CountingPacketConn(adapter::PacketConnPtr conn, std::shared_ptr<TrafficManager> manager, Kinds user)
      : ForwardingPacketConn(std::move(conn)), manager_(std::move(manager)), user_(std::move(user)) {}

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    // The buffer may already hold bytes, so only its growth counts: from 10 to 110 is one packet
    // of 100 bytes. An empty packet counts neither as bytes nor as a packet.
    const size_t before = buf.size();
    auto r = co_await inner_->ReadPacket(buf);
    if (r && buf.size() > before) {
      Add(TrafficManager::kUplink, TrafficManager::kUplinkPackets, static_cast<int64_t>(buf.size() - before));
    }
    co_return r;
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override {
    const auto n = static_cast<int64_t>(buf.size());
    Error err = co_await inner_->WritePacket(std::move(buf), std::move(destination));
    if (!err && n > 0) Add(TrafficManager::kDownlink, TrafficManager::kDownlinkPackets, n);
    co_return err;
  }

 private:
  void Add(TrafficManager::Kind bytes, TrafficManager::Kind packets, int64_t n) {
    manager_->global(bytes).fetch_add(n, std::memory_order_relaxed);
    user_[bytes]->fetch_add(n, std::memory_order_relaxed);
    manager_->global(packets).fetch_add(1, std::memory_order_relaxed);
    user_[packets]->fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<TrafficManager> manager_;
  Kinds user_;
};

}  // namespace

// Returns the same counter objects to all connections of a user, creating missing ones at zero.
// The name is not checked against the managed users, so traffic under an unknown name is counted
// too.
Kinds TrafficManager::CountersOf(const std::string& user) {
  std::lock_guard lock(user_access_);
  Kinds out;
  for (size_t k = 0; k < kKinds; k++) {
    // operator[] inserts a null pointer for a new name. The next line fills it under the same
    // lock, so no reader meets the null.
    Counter& c = users_[k][user];
    if (!c) c = std::make_shared<std::atomic<int64_t>>(0);
    out[k] = c;
  }
  return out;
}

adapter::StreamPtr TrafficManager::TrackConnection(adapter::StreamPtr conn,
                                                   const adapter::InboundContext& metadata) {
  global_[kTCPSessions].fetch_add(1, std::memory_order_relaxed);
  Kinds user = CountersOf(metadata.user);
  user[kTCPSessions]->fetch_add(1, std::memory_order_relaxed);
  // shared_from_this needs the manager to be owned by a shared_ptr already; the wrapper then keeps
  // it alive for as long as the connection lasts.
  return std::make_shared<CountingStream>(std::move(conn), shared_from_this(), std::move(user));
}

adapter::PacketConnPtr TrafficManager::TrackPacketConnection(adapter::PacketConnPtr conn,
                                                             const adapter::InboundContext& metadata) {
  global_[kUDPSessions].fetch_add(1, std::memory_order_relaxed);
  Kinds user = CountersOf(metadata.user);
  user[kUDPSessions]->fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<CountingPacketConn>(std::move(conn), shared_from_this(), std::move(user));
}

// Keeps the counters of the listed names and drops the rest. A new name gets no entry until its
// first connection, and a duplicate just stores the same pointer twice. Open connections of a
// dropped user go on adding to counters that the tables no longer hold.
void TrafficManager::UpdateUsers(const std::vector<std::string>& names) {
  std::lock_guard lock(user_access_);
  std::array<Table, kKinds> next;
  for (size_t k = 0; k < kKinds; k++) {
    for (const auto& name : names) {
      auto it = users_[k].find(name);
      if (it != users_[k].end()) next[k][name] = it->second;
    }
  }
  users_ = std::move(next);
}

namespace {

void Fill(const std::array<TrafficManager::Table, TrafficManager::kKinds>& tables, UserObject& user,
          bool clear) {
  // Indexed by the same k as the tables, so this order must follow the Kind enum; a kind added
  // there needs its field here.
  int64_t* fields[TrafficManager::kKinds] = {&user.UplinkBytes,     &user.DownlinkBytes, &user.UplinkPackets,
                                             &user.DownlinkPackets, &user.TCPSessions,   &user.UDPSessions};
  for (size_t k = 0; k < TrafficManager::kKinds; k++) {
    auto it = tables[k].find(user.UserName);
    // Without a counter the field keeps the value the caller gave it.
    if (it == tables[k].end()) continue;
    *fields[k] = clear ? it->second->exchange(0) : it->second->load();
  }
}

}  // namespace

void TrafficManager::ReadUser(UserObject& user) {
  std::lock_guard lock(user_access_);
  Fill(users_, user, false);
}

// One lock spans the list, so the tables cannot change between two users. When clearing, a name
// listed twice would read 0 the second time.
void TrafficManager::ReadUsers(std::vector<UserObject>& users, bool clear) {
  std::lock_guard lock(user_access_);
  for (auto& u : users) Fill(users_, u, clear);
}

std::array<int64_t, TrafficManager::kKinds> TrafficManager::ReadGlobal(bool clear) {
  std::array<int64_t, kKinds> out{};
  // exchange reads and resets in one step, so an addition made meanwhile lands either in this
  // result or in the next.
  for (size_t k = 0; k < kKinds; k++) out[k] = clear ? global_[k].exchange(0) : global_[k].load();
  return out;
}

std::array<std::map<std::string, int64_t>, TrafficManager::kKinds> TrafficManager::SnapshotUsers() {
  std::lock_guard lock(user_access_);
  std::array<std::map<std::string, int64_t>, kKinds> out;
  for (size_t k = 0; k < kKinds; k++) {
    for (const auto& [name, c] : users_[k]) {
      // Zeros are left out to keep the snapshot small; CountersOf creates them again when needed.
      if (int64_t v = c->load(); v > 0) out[k][name] = v;
    }
  }
  return out;
}

// Puts new counter objects in the tables, so wrappers made earlier keep adding to the old ones. It
// therefore belongs before the first tracked connection.
void TrafficManager::Restore(const std::array<int64_t, kKinds>& global,
                             const std::array<std::map<std::string, int64_t>, kKinds>& users) {
  for (size_t k = 0; k < kKinds; k++) global_[k].store(global[k]);
  std::lock_guard lock(user_access_);
  for (size_t k = 0; k < kKinds; k++) {
    users_[k].clear();
    for (const auto& [name, v] : users[k]) users_[k][name] = std::make_shared<std::atomic<int64_t>>(v);
  }
}

}  // namespace corvane::ssmapi
