/*
 * Sends a DNS query over a TCP stream that is dialed for it, used for a single write and read, and
 * then closed. ExchangeTCP does that work for TCPTransport::Exchange, which supplies the stored
 * dialer and server address. NewTCP builds both from the options before the transport exists, so a
 * bad address fails at construction and not at the first query. Errors from the network steps are
 * wrapped with the name of the step that failed.
 */
#include "engine/dns/transport/tcp.h"

#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"

namespace corvane::dns::transport {
namespace {

// Runs on the connection's executor.
Awaitable<Result<Message>> RoundTrip(adapter::StreamPtr conn, uint16_t id,
                                     std::shared_ptr<const Message> query) {
  if (Error err = co_await WriteMessage(*conn, id, *query)) co_return Wrap(err, "write request");
  auto answer = co_await ReadMessage(*conn);
  if (!answer.ok()) co_return Wrap(answer.error(), "read response");
  co_return answer;
}

}  // namespace

Awaitable<Result<Message>> ExchangeTCP(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                       Socksaddr server, uint16_t id, const Message& query) {
  auto conn = co_await dialer->DialContext(ctx, "tcp", server);
  if (!conn.ok()) co_return Wrap(conn.error(), "dial TCP connection");
  adapter::StreamPtr stream = std::move(conn).value();
  Result<Message> answer = Error();
  {
    // The inner block ends the deadline binding before Close runs on the stream, while `answer`,
    // declared outside, survives it.
    ConnDeadline bound(ctx, stream);
    // The round trip gets its own shared copy of the query, so it does not depend on the caller's
    // reference while it runs on the stream's executor. A failed round trip comes back as a value,
    // so Close below is reached in that case too.
    answer =
        co_await RunOn(stream->GetExecutor(), RoundTrip(stream, id, std::make_shared<const Message>(query)));
  }
  stream->Close();
  co_return answer;
}

Result<Socksaddr> ServerAddress(const option::DNSServerAddressOptions& options, uint16_t default_port) {
  Socksaddr addr = Socksaddr::FromHostPort(options.server, options.server_port);
  if (addr.port == 0) addr.port = default_port;
  if (!addr.IsValid()) return Errorf("invalid server address: {}", addr.String());
  return addr;
}

Error TCPTransport::Start(adapter::StartStage stage) {
  // Any other stage is a no-op that reports success with an empty Error.
  if (stage != adapter::StartStateStart) return {};
  return dialer::InitializeDetour(dialer_);
}

Awaitable<Result<std::shared_ptr<Message>>> TCPTransport::Exchange(ContextPtr ctx,
                                                                   std::shared_ptr<Message> message) {
  auto answer = co_await ExchangeTCP(ctx, dialer_, server_, 0, *message);
  if (!answer.ok()) co_return answer.error();
  co_return std::make_shared<Message>(std::move(answer).value());
}

Result<adapter::DNSTransportPtr> NewTCP(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger>,
                                        const std::string& tag,
                                        const option::RemoteDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  auto server = ServerAddress(options.address, 53);
  if (!server.ok()) return server.error();
  return adapter::DNSTransportPtr(std::make_shared<TCPTransport>(
      NewTransportAdapterWithRemoteOptions("tcp", tag, options), std::move(dialer).value(), *server));
}

}  // namespace corvane::dns::transport
