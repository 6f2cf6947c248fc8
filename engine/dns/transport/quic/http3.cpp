// DNS over HTTP/3: the "https" server's requests on the HTTP/3 client of
// quic/h3, whose connections this transport dials.
#include <boost/beast/http/status.hpp>

#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/dns/transport/https.h"
#include "engine/dns/transport/quic/quic.h"
#include "engine/dns/transport/tcp.h"
#include "engine/dns/transport/tls.h"

namespace corvane::dns::quic {

namespace h3 = tarvo::quic::h3;

namespace {

// A known code gets its standard phrase, such as "404 Not Found"; Beast supplies a placeholder
// phrase for a code it does not know.
std::string H3StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return std::to_string(status) + " " + std::string(reason);
}

// Sends the request and reads the answer's body, refusing an announced or
// actual body longer than a DNS message before holding it.
Awaitable<Result<httpclient::Response>> PostOnH3(std::shared_ptr<h3::Client> client, h3::RequestHead head,
                                                 std::string body) {
  auto stream = co_await client->Open(head, false);
  if (!stream.ok()) co_return stream.error();
  // The span only views body, which is a by-value parameter and so lives in the coroutine frame
  // until the write has finished.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (Error err = co_await stream->Write(bytes, true)) co_return err;
  auto response = co_await stream->ReadResponse();
  if (!response.ok()) co_return response.error();
  httpclient::Response out;
  out.status = response->status;
  out.protocol = "HTTP/3.0";
  for (const auto& h : response->headers) out.headers.push_back({h.name, h.value});
  // Another status is not an error at this level: it is returned with an empty body, and Exchange
  // turns it into one. The stream is canceled because its body will not be read.
  if (out.status != 200) {
    co_await stream->Cancel();
    co_return out;
  }
  if (auto length = h3::FindHeader(response->headers, "content-length")) {
    uint64_t n = 0;
    // Digits are added while n is within the limit; anything else sets n to the largest value,
    // which then fails the limit test for each later character. "12x4" runs 1, 12, maximum,
    // maximum. A malformed length is therefore refused like one that is too long, and checking
    // before multiplying keeps a long row of digits from wrapping round.
    for (char c : *length) n = (c >= '0' && c <= '9' && n <= transport::kMaxDNSMessageBytes) ? n * 10 + uint64_t(c - '0') : ~uint64_t(0);
    if (n > transport::kMaxDNSMessageBytes) {
      co_await stream->Cancel();
      co_return httpclient::internal::BodyTooLarge(n, transport::kMaxDNSMessageBytes);
    }
  }
  // The limit applies again here because the length header may be absent or smaller than the body
  // that follows.
  auto read = co_await stream->ReadAll(transport::kMaxDNSMessageBytes);
  if (!read.ok()) co_return read.error();
  out.body.assign(read->begin(), read->end());
  co_return out;
}

// The client may go while its dial runs: everything the dial needs is its own.
Awaitable<Result<vellquic::QuicConnectionPtr>> DialH3(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
                                                      std::shared_ptr<vellquic::ClientTLSConfig> tls) {
  // The background context ties the dial to no single query, so a query that gives up does not
  // cancel it.
  auto made = co_await DialQUIC(Context::Background(), std::move(dialer), std::move(server), std::move(tls));
  if (!made.ok()) co_return made.error();
  // Only the connection is passed on. The QUICConn around it may be dropped, because the watcher
  // started by DialQUIC holds the connection and the socket itself.
  co_return (*made)->conn;
}

}  // namespace

HTTP3Transport::HTTP3Transport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                               std::shared_ptr<adapter::Dialer> dialer, httpclient::internal::Target destination,
                               std::vector<httpclient::Header> headers, Socksaddr server,
                               std::shared_ptr<vellquic::ClientTLSConfig> tls)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      destination_(std::move(destination)),
      headers_(std::move(headers)),
      server_(std::move(server)),
      tls_(std::move(tls)) {
  // NewClient copies dialer_, server_ and tls_, so it has to run after they are set.
  client_ = NewClient();
}

HTTP3Transport::~HTTP3Transport() { Close(); }

std::shared_ptr<h3::Client> HTTP3Transport::NewClient() {
  auto dialer = dialer_;
  auto server = server_;
  auto tls = tls_;
  // Each connection's socket closes when the connection ends.
  h3::Client::DialFn dial = [dialer, server, tls] { return DialH3(dialer, server, tls); };
  return std::make_shared<h3::Client>(std::move(dial));
}

// Only this one stage does any work; the others succeed at once.
Error HTTP3Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return dialer::InitializeDetour(dialer_);
}

Error HTTP3Transport::Close() {
  std::lock_guard lock(mu_);
  client_->Close();
  return {};
}

// The swap happens under the lock, so an Exchange gets either the old client or the new one. One
// that already holds the old client keeps the object alive by its shared pointer, though it is
// closed. Close, by contrast, leaves the closed client in place.
void HTTP3Transport::Reset() {
  std::lock_guard lock(mu_);
  client_->Close();
  client_ = NewClient();
}

Awaitable<Result<std::shared_ptr<Message>>> HTTP3Transport::Exchange(ContextPtr ctx,
                                                                     std::shared_ptr<Message> message) {
  auto request = transport::NewDoHRequest(headers_, *message);
  if (!request.ok()) co_return request.error();
  h3::RequestHead head;
  head.method = "POST";
  head.scheme = "https";
  head.authority = destination_.authority;
  head.path = destination_.path;
  for (const auto& h : request->headers) head.headers.push_back({h.name, h.value});
  std::shared_ptr<h3::Client> client;
  {
    // The lock covers only the copying of the pointer. It must not be held across the co_await
    // below, where it would block Close and Reset for the length of a request.
    std::lock_guard lock(mu_);
    client = client_;
  }
  auto response = co_await adapter::RunWithContext(ctx, PostOnH3(client, std::move(head), std::move(request->body)));
  // The context is checked before the response, so a caller whose deadline passed gets the
  // context's error, even if a response arrived at the same moment.
  if (ctx->Done()) co_return ctx->Err();
  if (!response.ok()) co_return response.error();
  if (response->status != 200) co_return Error::New("unexpected status: " + H3StatusText(response->status));
  co_return transport::ReadDoHResponse(*response);
}

Result<adapter::DNSTransportPtr> NewHTTP3(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                          const std::string& tag,
                                          const option::RemoteHTTPSDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  option::OutboundTLSOptions tls_options = transport::ForcedTLSOptions(options);
  if (tls_options.utls && tls_options.utls->enabled) return Error::New("unsupported usage for uTLS");
  if (tls_options.reality && tls_options.reality->enabled) return Error::New("unsupported usage for reality");
  auto tls = vellquic::NewClientTLSConfig(options.address.server, tls_options);
  if (!tls.ok()) return tls.error();
  // The HTTP/3 client speaks "h3" whatever the record names.
  (*tls)->SetNextProtos({"h3"});
  // The target takes the server name from the TLS configuration, which therefore has to be built
  // first.
  auto target = transport::NewDoHTarget(options, (*tls)->ServerName(), 443);
  if (!target.ok()) return target.error();
  auto server = transport::ServerAddress(options.address, 443);
  if (!server.ok()) return server.error();
  return adapter::DNSTransportPtr(std::make_shared<HTTP3Transport>(
      NewTransportAdapterWithRemoteOptions("h3", tag, options), std::move(logger), std::move(dialer).value(),
      std::move(target->target), std::move(target->headers), *server, *tls));
}

}  // namespace corvane::dns::quic
