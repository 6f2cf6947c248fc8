/*
 * Turns the configured multiplex records into checked settings, and picks the pooled connection
 * for a client's next stream. Both settings builders return an empty optional for a disabled
 * section without checking the rest of it. Otherwise the Brutal rates are checked first, so a bad
 * rate is reported ahead of a bad protocol name. Place then weighs the client settings against a
 * snapshot of the pool and keeps no state of its own.
 */
#include "engine/common/mux/options.h"

namespace corvane::mux {

namespace {
// One megabit is 1,000,000 bits or 125,000 bytes, so 1 Mbps already clears the 65,536 floor and 0
// does not.
constexpr uint64_t kBytesPerMbps = 125000;
constexpr int64_t kDefaultMinStreams = 8;
}  // namespace

void BrutalOptions::Fields(option::FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("up_mbps", up_mbps);
  v.Field("down_mbps", down_mbps);
}

void OutboundMultiplexOptions::Fields(option::FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("protocol", protocol);
  v.Field("max_connections", max_connections);
  v.Field("min_streams", min_streams);
  v.Field("max_streams", max_streams);
  v.Field("padding", padding);
  v.Field("brutal", brutal);
}

void InboundMultiplexOptions::Fields(option::FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("padding", padding);
  v.Field("brutal", brutal);
}

Result<BrutalRates> CheckBrutal(const std::optional<BrutalOptions>& brutal) {
  if (!brutal || !brutal->enabled) return BrutalRates{};
  BrutalRates rates;
  rates.enabled = true;
  // Taken as unsigned, as the rates are: a negative figure wraps to a huge
  // rate, which passes, exactly as the peer would read it.
  rates.send = static_cast<uint64_t>(brutal->up_mbps) * kBytesPerMbps;
  if (rates.send < kBrutalMinRate) return Error::New("brutal: invalid upload speed");
  rates.receive = static_cast<uint64_t>(brutal->down_mbps) * kBytesPerMbps;
  if (rates.receive < kBrutalMinRate) return Error::New("brutal: invalid download speed");
  return rates;
}

Result<std::optional<ClientSettings>> ClientSettingsFrom(const OutboundMultiplexOptions& options) {
  if (!options.enabled) return std::optional<ClientSettings>();
  auto brutal = CheckBrutal(options.brutal);
  if (!brutal) return brutal.error();
  auto protocol = ParseProtocol(options.protocol);
  if (!protocol) return protocol.error();
  ClientSettings s;
  s.protocol = *protocol;
  s.max_connections = options.max_connections;
  s.min_streams = options.min_streams;
  s.max_streams = options.max_streams;
  // The default applies only with both limits at zero; max_streams of 4 alone leaves min_streams
  // as configured.
  if (s.max_streams == 0 && s.max_connections == 0) s.min_streams = kDefaultMinStreams;
  s.padding = options.padding;
  s.brutal = *brutal;
  return std::optional<ClientSettings>(s);
}

Result<std::optional<ServerSettings>> ServerSettingsFrom(const InboundMultiplexOptions& options) {
  if (!options.enabled) return std::optional<ServerSettings>();
  auto brutal = CheckBrutal(options.brutal);
  if (!brutal) return brutal.error();
  // Brutal sets the kernel's congestion control of the socket, which this
  // build does not do.
  if (brutal->enabled) return Error::New("TCP Brutal is only supported on Linux");
  return std::optional<ServerSettings>(ServerSettings{options.padding});
}

std::optional<size_t> Place(const ClientSettings& s, const std::vector<PooledConnection>& pool) {
  // Brutal keeps to one connection: the first is reused whatever its stream count, and the other
  // limits are not consulted.
  if (s.brutal.enabled) {
    if (pool.empty()) return std::nullopt;
    return size_t{0};
  }
  std::optional<size_t> best;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (!pool[i].can_take_stream) continue;
    // Strictly fewer, so a tie keeps the earliest: counts 5, 2, 2 give index 1.
    if (!best || pool[i].streams < pool[*best].streams) best = i;
  }
  if (!best) return std::nullopt;
  const auto streams = static_cast<int64_t>(pool[*best].streams);
  if (streams == 0) return best;
  if (s.max_connections > 0) {
    // With a maximum of 4 and min_streams 8, a lone connection with 3 streams is shared; with
    // min_streams 3 it is full enough to open another.
    if (static_cast<int64_t>(pool.size()) >= s.max_connections || streams < s.min_streams) return best;
    return std::nullopt;
  }
  // With both limits zero a busy connection is not shared, so only an idle one is reused.
  if (s.max_streams > 0 && streams < s.max_streams) return best;
  return std::nullopt;
}

}  // namespace corvane::mux
