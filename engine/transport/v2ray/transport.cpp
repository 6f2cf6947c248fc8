/*
 * Keeps a process-wide table from transport type to a pair of constructors, and builds transports
 * through it. RegisterTransport fills a slot; the two factories look the type up, check what it
 * needs and call the constructor for their side. A mutex guards the table, but constructors run
 * outside it.
 */
#include "engine/transport/v2ray/transport.h"

#include <map>
#include <mutex>

namespace corvane::v2ray {

namespace {

struct Slot {
  ServerConstructor server;
  ClientConstructor client;
};

std::mutex& SlotsMutex() {
  static std::mutex mu;
  return mu;
}

// Listing the names with empty constructors is what separates "not included" from "unknown". The
// table is built on first use, so registering during static initialisation works too.
std::map<std::string, Slot>& Slots() {
  static std::map<std::string, Slot> slots = {
      {"http", {}}, {"ws", {}}, {"quic", {}}, {"grpc", {}}, {"httpupgrade", {}}};
  return slots;
}

// The slot of a known type; an error for any other.
Result<Slot> Find(const std::string& type) {
  std::lock_guard lock(SlotsMutex());
  auto it = Slots().find(type);
  if (it == Slots().end()) return Error::New("unknown transport type: " + type);
  // Returned as a copy, so the constructor is called after the lock is gone and may itself use the
  // table.
  return it->second;
}

Error NotIncluded(const std::string& type) {
  return Error::New("v2ray transport " + type + " is not included in this build");
}

}  // namespace

const Error& ErrTLSRequired() {
  static const Error e = Error::New("TLS required");
  return e;
}

Result<adapter::V2RayServerTransportPtr> NewServerTransport(
    const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
    const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  // The result is ok but holds a null pointer, so callers must test both.
  if (options.type.empty()) return adapter::V2RayServerTransportPtr();
  auto slot = Find(options.type);
  if (!slot) return slot.error();
  // Comes before the slot check: "quic" without TLS gives this error even when no constructor is
  // registered.
  if (options.type == "quic" && !tls) return ErrTLSRequired();
  if (!slot->server) return NotIncluded(options.type);
  return slot->server(ctx, std::move(logger), options, std::move(tls), std::move(handler));
}

Result<adapter::V2RayClientTransportPtr> NewClientTransport(const ContextPtr& ctx,
                                                            std::shared_ptr<adapter::Dialer> dialer,
                                                            Socksaddr server,
                                                            const option::V2RayTransportOptions& options,
                                                            tls::ConfigPtr tls) {
  if (options.type.empty()) return adapter::V2RayClientTransportPtr();
  auto slot = Find(options.type);
  if (!slot) return slot.error();
  if (options.type == "quic" && !tls) return ErrTLSRequired();
  if (!slot->client) return NotIncluded(options.type);
  return slot->client(ctx, std::move(dialer), std::move(server), options, std::move(tls));
}

void RegisterTransport(const std::string& type, ServerConstructor server, ClientConstructor client) {
  std::lock_guard lock(SlotsMutex());
  // Replaces both sides at once. A name outside the initial list is added and from then on counts
  // as known.
  Slots()[type] = Slot{std::move(server), std::move(client)};
}

}  // namespace corvane::v2ray
