/*
 * Opens a tunnel by sending an HTTP proxy a CONNECT head and waiting for its 200 answer. Options
 * are checked once in New, while RequestHead builds the head for each destination. DialContext
 * makes that head before it dials, so a refused destination costs no connection. It then runs the
 * handshake on the connection's executor and returns the buffered stream that read the answer.
 */
#include "engine/protocol/http/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "engine/common/base64.h"
#include "engine/common/bufio/buffered.h"
#include "engine/protocol/http/head.h"

namespace corvane::http {

namespace asio = boost::asio;
using adapter::StreamPtr;

namespace {

// A proxy that accepts and then says nothing must not hold a dial forever.
constexpr std::chrono::seconds kHandshakeTimeout{15};

// Success is 200 alone, so a 204 ends as "unexpected status". The optional gives the spawned
// coroutine's result an empty state, which DialContext turns into an error of its own.
asio::awaitable<std::optional<Result<int>>> RunHandshake(std::shared_ptr<bufio::BufferedStream> conn,
                                                         std::string head) {
  conn->SetDeadline(adapter::Clock::now() + kHandshakeTimeout);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  auto w = co_await conn->Write(bytes);
  if (!w) co_return Result<int>(w.error());
  auto resp = co_await ReadResponse(*conn);
  // One deadline covers both the write and the read. It is lifted before the answer is judged, or
  // the tunnel's later traffic would inherit it.
  conn->SetDeadline(std::nullopt);
  if (!resp) co_return Result<int>(resp.error());
  switch (resp->status) {
    case 200:
      co_return Result<int>(200);
    case 405:
      co_return Result<int>(Error::New("method not allowed"));
    case 407:
      co_return Result<int>(Error::New("authentication required"));
    default:
      co_return Result<int>(Error::New("unexpected status: " + resp->StatusText()));
  }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  for (const auto& [name, values] : options.headers) {
    if (!IsToken(name)) return Error::New("invalid header name: " + name);
    for (const auto& v : values) {
      if (!IsFieldValue(v)) return Error::New("invalid value of header " + name);
    }
  }
  // Blanks are legal in a field value but not in a host, hence the extra search. An empty host
  // passes and means no override.
  if (!IsFieldValue(options.host) || options.host.find_first_of(" \t") != std::string::npos)
    return Error::New("invalid Host header: " + options.host);
  if (!options.path.empty() && !IsRequestTarget(options.path))
    return Error::New("invalid path: " + options.path);
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Result<std::string> Client::RequestHead(const Socksaddr& destination) const {
  if (!options_.host.empty() && !options_.path.empty())
    return Error::New("Host header and path are not allowed at the same time");
  // The destination comes from the flow: a name that could end a header line
  // or the request line must not reach the proxy.
  if (destination.IsFqdn() &&
      (!IsFieldValue(destination.fqdn) || destination.fqdn.find_first_of(" \t") != std::string::npos))
    return Error::New("invalid host: " + destination.fqdn);
  std::string authority = destination.String();
  std::string host = authority;
  // With host "a.test", a dial to b.test sends "Host: a.test". A host equal to the destination's
  // name changes nothing, so the authority from destination.String() stays.
  if (!options_.host.empty() && !(destination.IsFqdn() && options_.host == destination.fqdn))
    host = options_.host;
  std::string target = authority;
  // A path "tunnel" is sent as "/tunnel". As host must then be empty, the Host header is what
  // still carries the destination.
  if (!options_.path.empty()) target = options_.path.front() == '/' ? options_.path : "/" + options_.path;
  Request req;
  req.method = "CONNECT";
  req.target = target;
  req.headers.emplace_back("Host", host);
  for (const auto& [name, values] : options_.headers) {
    for (const auto& v : values) req.headers.emplace_back(name, v);
  }
  if (!options_.username.empty())
    req.headers.emplace_back("Proxy-Authorization",
                             "Basic " + Base64Encode(options_.username + ":" + options_.password));
  req.headers.emplace_back("Proxy-Connection", "Keep-Alive");
  return Encode(req);
}

asio::awaitable<Result<StreamPtr>> Client::DialContext(ContextPtr ctx, std::string network,
                                                       Socksaddr destination) {
  if (!network.starts_with("tcp")) co_return Error::New("unknown network: " + network);
  auto head = RequestHead(destination);
  if (!head) co_return head.error();
  auto raw = co_await options_.dialer->DialContext(ctx, "tcp", options_.server);
  if (!raw) co_return raw.error();
  StreamPtr conn = *raw;
  auto buffered = std::make_shared<bufio::BufferedStream>(conn);
  // Closing the stream makes a pending read or write fail, which is how the end of ctx reaches the
  // handshake.
  auto done = ctx->OnDone([conn](const Error&) { conn->Close(); });
  auto r = co_await asio::co_spawn(conn->GetExecutor(), RunHandshake(buffered, std::move(*head)),
                                   asio::use_awaitable);
  done.Reset();
  Error err;
  if (!r) {
    err = Error::New("proxy handshake ended without a result");
  } else if (!*r) {
    err = r->error();
  }
  // ctx is checked even after a 200, since its callback may already have closed the stream. Its
  // error also wins over the read error that such a close causes.
  if (err || ctx->Done()) {
    conn->Close();
    co_return ctx->Done() ? ctx->Err() : err;
  }
  // Returning conn instead would lose whatever ReadResponse had buffered behind the blank line.
  co_return StreamPtr(buffered);
}

}  // namespace corvane::http
