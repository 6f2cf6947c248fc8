/*
 * Sends dials, packet sockets and whole flows to one selected member outbound. New only records
 * the configuration and looks up services; Start must succeed before traffic arrives, since it
 * resolves the members and makes the first selection. Each call takes its own reference to the
 * selected member, so a change midway does not affect it. SelectOutbound swaps the selection,
 * stores it and interrupts the tracked connections, which are those opened through DialContext and
 * ListenPacket.
 */
#include "engine/protocol/group/selector.h"

#include <algorithm>

#include "engine/adapter/service_map.h"
#include "engine/route/conn.h"

namespace corvane::group {
std::string RealTag(const adapter::Outbound& outbound) { return adapter::OutboundTag(outbound); }

Result<std::shared_ptr<Selector>> Selector::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                adapter::LoggerPtr logger, const std::string& tag,
                                                const SelectorOutboundOptions& options) {
  // Now and Start read tags_.front(), so an empty list has to be refused here.
  if (options.outbounds.empty()) return Error::New("missing tags");
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Selector> s(new Selector());
  s->services_ = adapter::ServiceMapFromContext(ctx);
  s->logger_ = std::move(logger);
  s->outbound_manager_ = adapter::LookupService<adapter::OutboundManager>(ctx);
  s->connection_manager_ = adapter::LookupService<adapter::ConnectionManager>(ctx);
  s->tag_ = tag;
  s->tags_ = options.outbounds;
  s->default_tag_ = options.default_tag;
  s->interrupt_external_connections_ = options.interrupt_exist_connections;
  return s;
}

// Before Start this reports the first tag, even if Start will go on to pick the stored or default
// one.
std::string Selector::Now() const {
  auto selected = Selected();
  return selected ? selected->Tag() : tags_.front();
}

std::vector<std::string> Selector::Network() const {
  auto selected = Selected();
  if (!selected) return {"tcp", "udp"};
  return selected->Network();
}

Error Selector::Start(adapter::StartStage stage) {
  // The other stages do nothing and report success.
  if (stage != adapter::StartStateStart) return {};
  auto manager = outbound_manager_.lock();
  for (size_t i = 0; i < tags_.size(); ++i) {
    // A manager that no longer exists gives the same error as an unknown tag. The index counts
    // from 0: with tags a and x, where x is unknown, the text is "outbound 1 not found: x".
    std::optional<adapter::OutboundPtr> out = manager ? manager->Outbound(tags_[i]) : std::nullopt;
    if (!out) return Errorf("outbound {} not found: {}", i, tags_[i]);
    outbounds_[tags_[i]] = *out;
  }
  // The cache file is made after the outbounds, so it is looked up only now.
  if (auto services = services_.lock()) cache_file_ = services->Get<adapter::CacheFile>();
  if (!tag_.empty() && cache_file_) {
    std::string stored = cache_file_->LoadSelected(tag_);
    // A stored tag counts only while it still names a member; otherwise the default is tried next.
    // Returning here also means that a wrong default goes unnoticed while the stored choice is
    // valid.
    if (auto it = outbounds_.find(stored); !stored.empty() && it != outbounds_.end()) {
      std::atomic_store(&selected_, it->second);
      return {};
    }
  }
  if (!default_tag_.empty()) {
    auto it = outbounds_.find(default_tag_);
    if (it == outbounds_.end()) return Error::New("default outbound not found: " + default_tag_);
    std::atomic_store(&selected_, it->second);
    return {};
  }
  std::atomic_store(&selected_, outbounds_.at(tags_.front()));
  return {};
}

bool Selector::SelectOutbound(const std::string& tag) {
  auto it = outbounds_.find(tag);
  if (it == outbounds_.end()) return false;
  // The exchange returns the old member in the same atomic step. Selecting the current member
  // again ends below, with nothing stored and nothing interrupted.
  auto previous = std::atomic_exchange(&selected_, it->second);
  if (previous == it->second) return true;
  if (!tag_.empty() && cache_file_) {
    // A failed store is only logged: the new selection stays in force and the call still returns
    // true.
    if (Error err = cache_file_->StoreSelected(tag_, tag)) logger_->Error("store selected: ", err);
  }
  // Comes after the swap, so a client that dials again because its connection was closed already
  // gets the new member.
  interrupt_group_->Interrupt(interrupt_external_connections_);
  return true;
}

asio::awaitable<Result<adapter::StreamPtr>> Selector::DialContext(ContextPtr ctx, std::string network,
                                                                  Socksaddr destination) {
  auto member = Selected();
  // Read before the next line moves ctx away.
  const bool external = IsExternalConnectionFromContext(ctx);
  // The local member reference keeps the outbound alive while the coroutine is suspended, even if
  // the selection changes meanwhile.
  auto conn = co_await member->DialContext(std::move(ctx), std::move(network), std::move(destination));
  if (!conn.ok()) co_return conn.error();
  co_return interrupt_group_->NewConn(std::move(*conn), external);
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> Selector::ListenPacket(ContextPtr ctx,
                                                                           Socksaddr destination) {
  auto member = Selected();
  const bool external = IsExternalConnectionFromContext(ctx);
  auto conn = co_await member->ListenPacket(std::move(ctx), std::move(destination));
  if (!conn.ok()) co_return conn.error();
  co_return interrupt_group_->NewPacketConn(std::move(*conn), external);
}

void Selector::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  // Marked before the hand-over, so that a group further down that dials with this context tracks
  // the connection as external.
  ctx = ContextWithIsExternalConnection(std::move(ctx));
  auto member = Selected();
  // A member that takes whole flows gets this one directly. For other members the connection
  // manager dials, using the member and not this selector, so the connection does not enter
  // interrupt_group_.
  if (auto handler = std::dynamic_pointer_cast<adapter::ConnectionHandlerEx>(member)) {
    handler->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  if (!connection_manager_) {
    // Nothing else takes the stream on this path, so it is closed here and on_close is told why.
    // The stream may be null.
    if (conn) conn->Close();
    on_close(Error::New("missing connection manager"));
    return;
  }
  connection_manager_->NewConnection(std::move(ctx), route::AsDialer(member), std::move(conn),
                                     std::move(metadata), std::move(on_close));
}

void Selector::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close) {
  ctx = ContextWithIsExternalConnection(std::move(ctx));
  auto member = Selected();
  // The same choice as for streams: the member itself if it handles packet flows, else the
  // connection manager dialling through it.
  if (auto handler = std::dynamic_pointer_cast<adapter::PacketConnectionHandlerEx>(member)) {
    handler->NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  if (!connection_manager_) {
    if (conn) conn->Close();
    on_close(Error::New("missing connection manager"));
    return;
  }
  connection_manager_->NewPacketConnection(std::move(ctx), route::AsDialer(member), std::move(conn),
                                           std::move(metadata), std::move(on_close));
}

Result<adapter::DirectRouteDestinationPtr> Selector::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, adapter::DirectRouteContextPtr route_context,
    std::chrono::nanoseconds timeout) {
  auto member = Selected();
  const auto networks = member->Network();
  // The network is checked first, so an unsupported one is reported as such even when the member
  // cannot route directly at all.
  if (std::find(networks.begin(), networks.end(), metadata.network) == networks.end())
    return Error::New(metadata.network + " is not supported by outbound: " + member->Tag());
  // Direct routing is an optional interface, so whether it works depends on the type of the member
  // selected at this moment.
  auto direct = std::dynamic_pointer_cast<adapter::DirectRouteOutbound>(member);
  if (!direct) return Error::New("outbound " + member->Tag() + " does not route packets directly");
  return direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
}

}  // namespace corvane::group
