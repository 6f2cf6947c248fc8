#pragma once
// The "multiplex" settings of outbounds and inbounds, their creation checks,
// and where a client puts a new stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/mux/protocol.h"
#include "engine/option/option.h"

namespace corvane::mux {

struct BrutalOptions : option::Record {
  bool enabled = false;
  int64_t up_mbps = 0;
  int64_t down_mbps = 0;
  void Fields(option::FieldVisitor& v) override;
};

struct OutboundMultiplexOptions : option::Record {
  bool enabled = false;
  std::string protocol;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  bool padding = false;
  std::optional<BrutalOptions> brutal;
  void Fields(option::FieldVisitor& v) override;
};

struct InboundMultiplexOptions : option::Record {
  bool enabled = false;
  bool padding = false;
  std::optional<BrutalOptions> brutal;
  void Fields(option::FieldVisitor& v) override;
};

// Rates in bytes per second; both 0 when Brutal is off.
struct BrutalRates {
  bool enabled = false;
  uint64_t send = 0;
  uint64_t receive = 0;
};
inline constexpr uint64_t kBrutalMinRate = 65536;
Result<BrutalRates> CheckBrutal(const std::optional<BrutalOptions>& brutal);

struct ClientSettings {
  Protocol protocol = Protocol::kH2mux;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  bool padding = false;
  BrutalRates brutal;
};
// Nothing when multiplexing is off.
Result<std::optional<ClientSettings>> ClientSettingsFrom(const OutboundMultiplexOptions& options);

struct ServerSettings {
  bool padding = false;
};
// Nothing when multiplexing is off: the inbound keeps its own router.
Result<std::optional<ServerSettings>> ServerSettingsFrom(const InboundMultiplexOptions& options);

// One pooled connection as placement sees it.
struct PooledConnection {
  size_t streams = 0;
  bool can_take_stream = true;  // an HTTP/2 connection may refuse more
};
// The index of the connection to open the stream on, or nullopt for a new
// connection. Closed connections are already gone from `pool`.
std::optional<size_t> Place(const ClientSettings& settings, const std::vector<PooledConnection>& pool);

}  // namespace corvane::mux
