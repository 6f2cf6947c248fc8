#pragma once
// UDP over TCP: streams addressed to one of two reserved names carry framed
// datagrams. The router wrapper turns them into packet flows; the packet
// connection types serve both ends.
#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/log/logger.h"

namespace corvane::uot {

inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";

struct Request {
  bool is_connect = false;
  Socksaddr destination;
};

// Reads a version 2 request from the front of the stream (which must be a
// bufio::BufferedStream or is wrapped in one by the caller).
boost::asio::awaitable<Result<Request>> ReadRequest(adapter::Stream& conn);
std::vector<uint8_t> EncodeRequest(const Request& request);

// A packet connection over a stream: connected mode carries bare
// length-prefixed payloads to/from `destination`; otherwise every datagram is
// addressed.
adapter::PacketConnPtr NewConn(adapter::StreamPtr stream, bool connected, Socksaddr destination);

class Router : public adapter::ConnectionRouterEx {
 public:
  Router(std::shared_ptr<adapter::ConnectionRouterEx> router, std::shared_ptr<log::ContextLogger> logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}
  Error RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) override;
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override;
  Error RoutePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                              adapter::InboundContext metadata) override {
    return router_->RoutePacketConnection(ctx, conn, std::move(metadata));
  }
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    router_->RoutePacketConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
  }

 private:
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
};

std::shared_ptr<adapter::ConnectionRouterEx> NewRouter(std::shared_ptr<adapter::ConnectionRouterEx> router,
                                                       std::shared_ptr<log::ContextLogger> logger);

}  // namespace corvane::uot
