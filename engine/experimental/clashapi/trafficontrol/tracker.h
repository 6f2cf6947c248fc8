#pragma once
// The control API's view of the engine's traffic: each routed flow wrapped in
// a tracker that counts its bytes, the live trackers by id, the totals since
// the manager was made, and the JSON the API hands its clients.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/adapter/counted.h"
#include "engine/adapter/forwarding.h"
#include "engine/adapter/inbound_context.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/rule.h"

namespace corvane::clashapi::trafficontrol {

namespace asio = boost::asio;

using UUID = std::array<uint8_t, 16>;
// A random version-4 id.
UUID NewUUID();
// 8-4-4-4-12 lower-case hexadecimal digits.
std::string UUIDString(const UUID& id);
// The form UUIDString writes, in either letter case; none for any other text.
std::optional<UUID> ParseUUID(std::string_view text);
// RFC 3339 in the local zone, nanoseconds with trailing zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t);

// What the tracker knows of one flow; written before the tracker joins its
// manager and never afterwards, but for the two counters.
struct TrackerMetadata {
  UUID ID{};
  adapter::InboundContext Metadata;
  std::chrono::system_clock::time_point CreatedAt;
  std::atomic<int64_t> Upload{0};    // bytes read from the connection
  std::atomic<int64_t> Download{0};  // bytes written to it
  std::vector<std::string> Chain;    // the outbound that carries the flow first
  std::shared_ptr<adapter::Rule> Rule;
  std::string Outbound;
  std::string OutboundType;

  nlohmann::json MarshalJSON() const;
};

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual Error Close() = 0;
  virtual const TrackerMetadata& Metadata() const = 0;
};

struct Snapshot {
  int64_t Download = 0;
  int64_t Upload = 0;
  std::vector<std::shared_ptr<Tracker>> Connections;
  uint64_t Memory = 0;

  // Counters are read now, not when the snapshot was taken.
  nlohmann::json MarshalJSON() const;
  // The same document as MarshalJSON's dump (text that is not UTF-8
  // replaced), written straight out: tens of thousands of flows are answered
  // without building a tree of them first.
  std::string MarshalText() const;
};

class Manager {
 public:
  // How the process's memory is measured; the engine's figure by default.
  explicit Manager(std::function<uint64_t()> memory = nullptr);

  void Join(std::shared_ptr<Tracker> tracker);
  // A tracker that already left changes nothing.
  void Leave(const Tracker& tracker);
  // (upload, download).
  std::pair<int64_t, int64_t> Total() const;
  // The live flows but those whose final outbound is a "dns" one.
  Snapshot GetSnapshot();

  std::atomic<int64_t>& upload_total() { return upload_total_; }
  std::atomic<int64_t>& download_total() { return download_total_; }

 private:
  struct UUIDHash {
    size_t operator()(const UUID& id) const;
  };
  // Flows come and go on many threads: each shard has its own lock, so no
  // two flows wait on one another unless their ids share a shard.
  struct Shard {
    std::mutex mu;
    std::unordered_map<UUID, std::shared_ptr<Tracker>, UUIDHash> trackers;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const UUID& id) { return shards_[id[0] % kShards]; }

  std::atomic<int64_t> upload_total_{0};
  std::atomic<int64_t> download_total_{0};
  std::atomic<uint64_t> memory_{0};
  std::function<uint64_t()> measure_;
  std::array<Shard, kShards> shards_;
};

// A tracked stream. Its reads count as upload and its writes as download, on
// the flow and in the manager's totals: two atomic additions per call. A relay
// may go past it to the stream beneath, taking the same counters along.
class TCPConn final : public adapter::ForwardingStream,
                      public adapter::ByteCounted,
                      public Tracker,
                      public std::enable_shared_from_this<TCPConn> {
 public:
  TCPConn(adapter::StreamPtr conn, std::shared_ptr<Manager> manager);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override;
  void AppendCounters(bool reading, adapter::ByteCounters& out) const override;
  // Leaves the manager, then closes the connection.
  Error Close() override;
  const TrackerMetadata& Metadata() const override { return metadata_; }
  TrackerMetadata& mutable_metadata() { return metadata_; }

 private:
  TrackerMetadata metadata_;
  std::shared_ptr<Manager> manager_;
};

// A tracked packet connection: each datagram read or written with at least
// one byte of payload counts its payload.
class UDPConn final : public adapter::ForwardingPacketConn,
                      public Tracker,
                      public std::enable_shared_from_this<UDPConn> {
 public:
  UDPConn(adapter::PacketConnPtr conn, std::shared_ptr<Manager> manager);

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  Error Close() override;
  const TrackerMetadata& Metadata() const override { return metadata_; }
  TrackerMetadata& mutable_metadata() { return metadata_; }

 private:
  TrackerMetadata metadata_;
  std::shared_ptr<Manager> manager_;
};

// Both join the manager before they return and never fail. `matched` is the
// outbound the rule chose, null for none (the default outbound's chain).
std::shared_ptr<TCPConn> NewTCPTracker(adapter::StreamPtr conn, std::shared_ptr<Manager> manager,
                                       const std::shared_ptr<adapter::OutboundManager>& outbounds,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::OutboundPtr& matched,
                                       const adapter::InboundContext& metadata);
std::shared_ptr<UDPConn> NewUDPTracker(adapter::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                       const std::shared_ptr<adapter::OutboundManager>& outbounds,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::OutboundPtr& matched,
                                       const adapter::InboundContext& metadata);

}  // namespace corvane::clashapi::trafficontrol
