/*
 * Turns a call that carries a bare source and destination into one that carries an InboundContext.
 * A handler object starts from a record, either a stored template or the one in the call's
 * context, lets Fill lay the call's valid addresses over it, and passes the result to a stored
 * function. The Ex form hands on the close callback and returns nothing, while the legacy form
 * returns the function's Error to the caller.
 */
#include "engine/adapter/upstream.h"

namespace corvane::adapter {
namespace {

InboundContext Fill(InboundContext record, const Socksaddr& source, const Socksaddr& destination) {
  if (source.IsValid()) record.source = source;
  if (destination.IsValid()) record.destination = destination;
  return record;
}

// Only a copy of the record is kept. The context ExtendContext returns is dropped, so the handler
// later receives the context of the call itself.
InboundContext FromCallContext(const ContextPtr& ctx) {
  auto [unused, record] = ExtendContext(ctx);
  return *record;
}

class TemplateHandler final : public UpstreamHandlerAdapterEx {
 public:
  TemplateHandler(std::optional<InboundContext> tmpl, StreamHandlerFunc s, PacketHandlerFunc p)
      : template_(std::move(tmpl)), stream_(std::move(s)), packet_(std::move(p)) {}
  void NewConnectionEx(ContextPtr ctx, StreamPtr conn, Socksaddr source, Socksaddr destination,
                       OnClose on_close) override {
    // This has to come before the next line, which moves ctx away. on_close is not called here;
    // from then on it is up to the stream function.
    InboundContext record = Fill(template_ ? *template_ : FromCallContext(ctx), source, destination);
    stream_(std::move(ctx), std::move(conn), std::move(record), std::move(on_close));
  }
  void NewPacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, Socksaddr source, Socksaddr destination,
                             OnClose on_close) override {
    InboundContext record = Fill(template_ ? *template_ : FromCallContext(ctx), source, destination);
    packet_(std::move(ctx), std::move(conn), std::move(record), std::move(on_close));
  }

 private:
  std::optional<InboundContext> template_;  // absent: the call's context gives the record
  StreamHandlerFunc stream_;
  PacketHandlerFunc packet_;
};

class LegacyHandler final : public UpstreamHandlerAdapter {
 public:
  LegacyHandler(InboundContext tmpl, LegacyStreamHandlerFunc s, LegacyPacketHandlerFunc p, ErrorHandlerFunc e)
      : template_(std::move(tmpl)), stream_(std::move(s)), packet_(std::move(p)), error_(std::move(e)) {}
  Error NewConnection(ContextPtr ctx, StreamPtr conn, FlowMetadata m) override {
    // m.Protocol is not carried into the record. An error from the function goes back to the
    // caller and does not pass through error_.
    return stream_(std::move(ctx), std::move(conn), Fill(template_, m.Source, m.Destination));
  }
  void NewError(ContextPtr ctx, Error err) override {
    // The error handler is optional: without one the error is dropped, as calling an empty
    // std::function would throw.
    if (error_) error_(std::move(ctx), std::move(err));
  }
  Error NewPacketConnection(ContextPtr ctx, PacketConnPtr conn, FlowMetadata m) override {
    return packet_(std::move(ctx), std::move(conn), Fill(template_, m.Source, m.Destination));
  }

 private:
  InboundContext template_;
  LegacyStreamHandlerFunc stream_;
  LegacyPacketHandlerFunc packet_;
  ErrorHandlerFunc error_;
};

}  // namespace

std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               StreamHandlerFunc stream,
                                                               PacketHandlerFunc packet) {
  // The metadata fills the optional, which makes TemplateHandler ignore any record in the call's
  // context.
  return std::make_shared<TemplateHandler>(std::move(metadata), std::move(stream), std::move(packet));
}

std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamContextHandlerEx(StreamHandlerFunc stream,
                                                                      PacketHandlerFunc packet) {
  return std::make_shared<TemplateHandler>(std::nullopt, std::move(stream), std::move(packet));
}

std::shared_ptr<UpstreamHandlerAdapterEx> NewRouteContextHandlerEx(
    std::shared_ptr<ConnectionRouterEx> router) {
  // Both lambdas hold their own shared_ptr, so the router lives at least as long as the handler.
  return std::make_shared<TemplateHandler>(
      std::nullopt,
      [router](ContextPtr ctx, StreamPtr c, InboundContext m, OnClose done) {
        router->RouteConnectionEx(std::move(ctx), std::move(c), std::move(m), std::move(done));
      },
      [router](ContextPtr ctx, PacketConnPtr c, InboundContext m, OnClose done) {
        router->RoutePacketConnectionEx(std::move(ctx), std::move(c), std::move(m), std::move(done));
      });
}

std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           LegacyStreamHandlerFunc stream,
                                                           LegacyPacketHandlerFunc packet,
                                                           ErrorHandlerFunc error_handler) {
  return std::make_shared<LegacyHandler>(std::move(metadata), std::move(stream), std::move(packet),
                                         std::move(error_handler));
}

FlowMetadata UpstreamMetadata(const InboundContext& metadata) {
  FlowMetadata m;
  m.Source = metadata.source.Unwrap();
  m.Destination = metadata.destination.Unwrap();
  return m;
}

}  // namespace corvane::adapter
