/*
 * Wraps each routed flow in a tracker that counts its bytes, and renders the live flows as JSON.
 * NewTCPTracker and NewUDPTracker build the wrapper, let Fill write its metadata, and only then
 * join it to the Manager, from which point other threads may read it. Reads and writes pass
 * through to the inner connection and add to two counters, the flow's own and the manager's total.
 * Close takes the tracker out of the manager again. GetSnapshot gathers the live trackers, and a
 * Snapshot can be written either as a JSON tree or directly as text; the two forms have to be kept
 * in step.
 */
#include "engine/experimental/clashapi/trafficontrol/tracker.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "engine/service/oomkiller/oomkiller.h"

namespace corvane::clashapi::trafficontrol {
namespace {

// A group's chain cannot loop (the configuration is checked for cycles);
// the bound only keeps a broken manager from hanging a flow.
constexpr int kMaxChain = 64;

// The path is preferred, then the first Android package name, then the bare user id; -1 means no
// user id. With a path, the user name goes in brackets, or the id if there is no name: "/bin/app"
// with id 1000 gives "/bin/app (1000)". A null owner gives an empty string.
std::string OwnerText(const adapter::ConnectionOwner* owner) {
  if (!owner) return {};
  std::string text = owner->process_path;
  if (text.empty() && !owner->android_package_names.empty()) text = owner->android_package_names.front();
  if (text.empty()) return owner->user_id != -1 ? std::to_string(owner->user_id) : std::string();
  if (!owner->user_name.empty()) return text + " (" + owner->user_name + ")";
  if (owner->user_id != -1) return text + " (" + std::to_string(owner->user_id) + ")";
  return text;
}

// Resolves the chain of outbounds by tag, starting at the matched one or else the manager's
// default. It must run before Join, because the fields it writes are later read without a lock.
void Fill(TrackerMetadata& m, const std::shared_ptr<adapter::OutboundManager>& outbounds,
          std::shared_ptr<adapter::Rule> rule, const adapter::OutboundPtr& matched,
          const adapter::InboundContext& metadata) {
  m.ID = NewUUID();
  std::string tag;
  if (matched) {
    tag = matched->Tag();
  } else if (outbounds) {
    if (auto d = outbounds->Default()) tag = d->Tag();
  }
  for (int i = 0; outbounds && i < kMaxChain; ++i) {
    auto found = outbounds->Outbound(tag);
    // A tag that does not resolve ends the walk; Outbound and OutboundType then keep the values of
    // the last one found, or stay empty if there was none.
    if (!found || !*found) break;
    m.Chain.push_back(tag);
    m.Outbound = (*found)->Tag();
    m.OutboundType = (*found)->Type();
    auto group = std::dynamic_pointer_cast<adapter::OutboundGroup>(*found);
    if (!group) break;
    // A group is followed to the member it has selected at this moment; a later change of
    // selection does not alter the recorded chain.
    tag = group->Now();
  }
  m.CreatedAt = std::chrono::system_clock::now();
  // The walk goes from the outermost group inwards, while Chain lists the carrying outbound first:
  // "select" then "proxy" is stored as "proxy", "select".
  std::reverse(m.Chain.begin(), m.Chain.end());
  m.Rule = std::move(rule);
  m.Metadata = metadata;
}

}  // namespace

UUID NewUUID() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The system's source failing is not a reason to drop a flow; the id only
    // has to be unique among the live ones.
    static std::atomic<uint64_t> fallback{1};
    uint64_t n = fallback.fetch_add(1) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant, so 0xAB
  // in byte 6 becomes 0x4B and 0xFF in byte 8 becomes 0xBF.
  id[6] = (id[6] & 0x0F) | 0x40;
  id[8] = (id[8] & 0x3F) | 0x80;
  return id;
}

std::string UUIDString(const UUID& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes, the 36 characters
    // reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0F]);
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view text) {
  // This check keeps every text[at++] below in bounds, as the loop consumes exactly 32 digits and
  // 4 dashes. The version and variant bits are not checked.
  if (text.size() != 36) return std::nullopt;
  UUID id{};
  size_t at = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[at++] != '-') return std::nullopt;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[at++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      // The first digit ends up in the high half: "4f" gives 4, then 4 * 16 + 15 = 79.
      v = v << 4 | d;
    }
    id[i] = static_cast<uint8_t>(v);
  }
  return id;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounding down rather than towards zero keeps nanos non-negative for times before 1970: half a
  // second before the epoch is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 50000000 ns
    // becomes "050000000" and then ".05". As nanos is not zero, there is always a digit to stop
    // the trimming.
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is taken before abs so that hours and minutes are both split from a positive number:
  // -12600 seconds is 210 minutes, written "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
}

nlohmann::json TrackerMetadata::MarshalJSON() const {
  const adapter::InboundContext& c = Metadata;
  // An inbound with a tag shows as type/tag, for example "mixed/in"; without one the type stands
  // alone.
  std::string type = c.inbound.empty() ? c.inbound_type : c.inbound_type + "/" + c.inbound;
  nlohmann::json metadata = {
      {"network", c.network},
      {"type", type},
      {"sourceIP", c.source.addr.IsValid() ? c.source.addr.String() : ""},
      {"destinationIP", c.destination.addr.IsValid() ? c.destination.addr.String() : ""},
      {"sourcePort", std::to_string(c.source.port)},
      {"destinationPort", std::to_string(c.destination.port)},
      {"host", !c.domain.empty() ? c.domain : c.destination.fqdn},
      {"dnsMode", "normal"},
      {"processPath", OwnerText(c.process_info.get())},
  };
  // Reported when no rule matched the flow.
  std::string rule = "final";
  if (Rule) {
    auto action = Rule->Action();
    rule = Rule->String() + " => " + (action ? action->String() : "");
  }
  return {
      {"id", UUIDString(ID)},
      {"metadata", std::move(metadata)},
      {"upload", Upload.load(std::memory_order_relaxed)},
      {"download", Download.load(std::memory_order_relaxed)},
      {"start", FormatTime(CreatedAt)},
      {"chains", Chain.empty() ? nlohmann::json(nullptr) : nlohmann::json(Chain)},
      {"rule", rule},
      {"rulePayload", ""},
  };
}

nlohmann::json Snapshot::MarshalJSON() const {
  nlohmann::json connections = nlohmann::json::array();
  for (const auto& t : Connections) connections.push_back(t->Metadata().MarshalJSON());
  return {
      {"downloadTotal", Download},
      {"uploadTotal", Upload},
      {"connections", std::move(connections)},
      {"memory", Memory},
  };
}

namespace {

// A JSON string as the JSON library writes it (UTF-8 kept, broken bytes
// replaced); printable ASCII, the usual case, is copied as it is.
void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    // Control characters, quotes and backslashes need escaping, and bytes from 0x80 up need a
    // UTF-8 check, so any of these sends the whole string to the library.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keys in the order the library's sorted tables write them.
void AppendTracker(std::string& out, const TrackerMetadata& m) {
  // Writes the same fields as TrackerMetadata::MarshalJSON. A field added or changed in one must
  // be changed in the other, and a new key has to go in at its sorted place.
  const adapter::InboundContext& c = m.Metadata;
  out += "{\"chains\":";
  if (m.Chain.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < m.Chain.size(); ++i) {
      if (i) out.push_back(',');
      AppendString(out, m.Chain[i]);
    }
    out.push_back(']');
  }
  out += ",\"download\":" + std::to_string(m.Download.load(std::memory_order_relaxed));
  out += ",\"id\":\"" + UUIDString(m.ID) + "\"";
  out += ",\"metadata\":{\"destinationIP\":";
  AppendString(out, c.destination.addr.IsValid() ? c.destination.addr.String() : "");
  out += ",\"destinationPort\":\"" + std::to_string(c.destination.port) + "\"";
  out += ",\"dnsMode\":\"normal\",\"host\":";
  AppendString(out, !c.domain.empty() ? c.domain : c.destination.fqdn);
  out += ",\"network\":";
  AppendString(out, c.network);
  out += ",\"processPath\":";
  AppendString(out, OwnerText(c.process_info.get()));
  out += ",\"sourceIP\":";
  AppendString(out, c.source.addr.IsValid() ? c.source.addr.String() : "");
  out += ",\"sourcePort\":\"" + std::to_string(c.source.port) + "\"";
  out += ",\"type\":";
  AppendString(out, c.inbound.empty() ? c.inbound_type : c.inbound_type + "/" + c.inbound);
  out += "},\"rule\":";
  std::string rule = "final";
  if (m.Rule) {
    auto action = m.Rule->Action();
    rule = m.Rule->String() + " => " + (action ? action->String() : "");
  }
  AppendString(out, rule);
  out += ",\"rulePayload\":\"\",\"start\":";
  AppendString(out, FormatTime(m.CreatedAt));
  out += ",\"upload\":" + std::to_string(m.Upload.load(std::memory_order_relaxed)) + "}";
}

}  // namespace

std::string Snapshot::MarshalText() const {
  std::string out = "{\"connections\":[";
  // Only a starting size; longer output still grows the string.
  out.reserve(64 + Connections.size() * 400);
  for (size_t i = 0; i < Connections.size(); ++i) {
    if (i) out.push_back(',');
    AppendTracker(out, Connections[i]->Metadata());
  }
  out += "],\"downloadTotal\":" + std::to_string(Download) + ",\"memory\":" + std::to_string(Memory) +
         ",\"uploadTotal\":" + std::to_string(Upload) + "}";
  return out;
}

// Manager

size_t Manager::UUIDHash::operator()(const UUID& id) const {
  size_t h = 0;
  // Uses the last eight bytes because ShardOf already picks the shard by byte 0.
  for (int i = 0; i < 8; ++i) h = h << 8 | id[8 + i];
  return h;
}

// An empty function falls back to the process-wide measurement, so measure_ can be called without
// a check.
Manager::Manager(std::function<uint64_t()> memory)
    : measure_(memory ? std::move(memory) : std::function<uint64_t()>(oomkiller::ProcessMemoryUsage)) {}

void Manager::Join(std::shared_ptr<Tracker> tracker) {
  const UUID& id = tracker->Metadata().ID;
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  // From here the manager shares ownership of the tracker, and the tracker holds the manager in
  // turn; Leave is what breaks that cycle.
  shard.trackers[id] = std::move(tracker);
}

void Manager::Leave(const Tracker& tracker) {
  const UUID& id = tracker.Metadata().ID;
  std::shared_ptr<Tracker> gone;  // released outside the lock
  Shard& shard = ShardOf(id);
  std::lock_guard lock(shard.mu);
  auto it = shard.trackers.find(id);
  // Comparing the address as well as the id means a tracker can remove only its own entry, and a
  // second Leave finds nothing to do.
  if (it == shard.trackers.end() || it->second.get() != &tracker) return;
  gone = std::move(it->second);
  shard.trackers.erase(it);
}

std::pair<int64_t, int64_t> Manager::Total() const {
  // The two loads are separate, so under traffic the pair need not belong to one exact instant.
  return {upload_total_.load(std::memory_order_relaxed), download_total_.load(std::memory_order_relaxed)};
}

Snapshot Manager::GetSnapshot() {
  Snapshot s;
  for (Shard& shard : shards_) {
    // One shard is locked at a time, so flows may join or leave elsewhere during the pass. The
    // copied pointers keep the listed trackers alive after they leave.
    std::lock_guard lock(shard.mu);
    for (const auto& [id, t] : shard.trackers) {
      // Flows left out here still count in the totals, which are added to on each read and write.
      if (t->Metadata().OutboundType != "dns") s.Connections.push_back(t);
    }
  }
  // Measured after the shard locks are released, so a slow measurement holds up no flow.
  memory_.store(measure_(), std::memory_order_relaxed);
  s.Memory = memory_.load(std::memory_order_relaxed);
  auto [up, down] = Total();
  s.Upload = up;
  s.Download = down;
  return s;
}

// TCPConn

TCPConn::TCPConn(adapter::StreamPtr conn, std::shared_ptr<Manager> manager)
    : ForwardingStream(std::move(conn)), manager_(std::move(manager)) {}

asio::awaitable<Result<size_t>> TCPConn::Read(std::span<uint8_t> buf) {
  auto r = co_await inner_->Read(buf);
  // Errors and empty reads leave both counters alone. Relaxed order is enough because the counters
  // publish no other data.
  if (r && *r > 0) {
    metadata_.Upload.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
    manager_->upload_total().fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
  }
  co_return r;
}

asio::awaitable<Result<size_t>> TCPConn::Write(std::span<const uint8_t> buf) {
  auto r = co_await inner_->Write(buf);
  if (r && *r > 0) {
    metadata_.Download.fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
    manager_->download_total().fetch_add(static_cast<int64_t>(*r), std::memory_order_relaxed);
  }
  co_return r;
}

asio::awaitable<Error> TCPConn::WriteBuffer(adapter::PacketBuffer buf) {
  // Taken before the move, after which buf can no longer be relied on for its size.
  const size_t n = buf.size();
  Error err = co_await inner_->WriteBuffer(std::move(buf));
  if (!err && n > 0) {
    metadata_.Download.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    manager_->download_total().fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  co_return err;
}

void TCPConn::AppendCounters(bool reading, adapter::ByteCounters& out) const {
  // The counters are handed out for writing although this method is const. They point into this
  // tracker and its manager, so both must outlive their use.
  auto& self = const_cast<TCPConn&>(*this);
  out.Append(reading ? &self.metadata_.Upload : &self.metadata_.Download);
  out.Append(reading ? &manager_->upload_total() : &manager_->download_total());
}

Error TCPConn::Close() {
  // Leave drops the manager's reference and inner_ is used afterwards, so the caller must hold a
  // reference of its own.
  manager_->Leave(*this);
  return inner_->Close();
}

// UDPConn

UDPConn::UDPConn(adapter::PacketConnPtr conn, std::shared_ptr<Manager> manager)
    : ForwardingPacketConn(std::move(conn)), manager_(std::move(manager)) {}

asio::awaitable<Result<Socksaddr>> UDPConn::ReadPacket(adapter::PacketBuffer& buf) {
  // The buffer may already hold data, so only its growth counts: 10 bytes before and 110 after add
  // 100.
  const size_t before = buf.size();
  auto r = co_await inner_->ReadPacket(buf);
  if (r && buf.size() > before) {
    auto n = static_cast<int64_t>(buf.size() - before);
    metadata_.Upload.fetch_add(n, std::memory_order_relaxed);
    manager_->upload_total().fetch_add(n, std::memory_order_relaxed);
  }
  co_return r;
}

asio::awaitable<Error> UDPConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  // Read before buf is moved away; the count is added only once the write has succeeded.
  const auto n = static_cast<int64_t>(buf.size());
  Error err = co_await inner_->WritePacket(std::move(buf), std::move(destination));
  if (!err && n > 0) {
    metadata_.Download.fetch_add(n, std::memory_order_relaxed);
    manager_->download_total().fetch_add(n, std::memory_order_relaxed);
  }
  co_return err;
}

Error UDPConn::Close() {
  // As with TCPConn, the caller needs its own reference, since the manager's is gone before inner_
  // is closed.
  manager_->Leave(*this);
  return inner_->Close();
}

std::shared_ptr<TCPConn> NewTCPTracker(adapter::StreamPtr conn, std::shared_ptr<Manager> manager,
                                       const std::shared_ptr<adapter::OutboundManager>& outbounds,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::OutboundPtr& matched,
                                       const adapter::InboundContext& metadata) {
  // The manager is copied into the tracker rather than moved, as Join below still needs it; it
  // must not be null.
  auto t = std::make_shared<TCPConn>(std::move(conn), manager);
  Fill(t->mutable_metadata(), outbounds, std::move(rule), matched, metadata);
  manager->Join(t);
  return t;
}

std::shared_ptr<UDPConn> NewUDPTracker(adapter::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                       const std::shared_ptr<adapter::OutboundManager>& outbounds,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::OutboundPtr& matched,
                                       const adapter::InboundContext& metadata) {
  auto t = std::make_shared<UDPConn>(std::move(conn), manager);
  Fill(t->mutable_metadata(), outbounds, std::move(rule), matched, metadata);
  // Comes last because a snapshot on another thread can see the tracker as soon as it has joined.
  manager->Join(t);
  return t;
}

}  // namespace corvane::clashapi::trafficontrol
