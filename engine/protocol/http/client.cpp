#include "engine/protocol/http/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "engine/common/base64.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::http {

namespace asio = boost::asio;
using adapter::StreamPtr;

namespace {

// A proxy that accepts and then says nothing must not hold a dial forever.
constexpr std::chrono::seconds kHandshakeTimeout{15};
constexpr size_t kMaxResponseHead = 64 * 1024;

// Text that goes into the request head verbatim must not end a line or the head.
bool SafeText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool Token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

struct Status {
  int code = 0;
  std::string text;  // "502 Bad Gateway"
};

// Reads the status line and the header lines up to the blank line.
asio::awaitable<Result<Status>> ReadResponseHead(bufio::BufferedStream& in) {
  size_t total = 0;
  auto line = co_await in.ReadUntil('\n', kMaxResponseHead);
  if (!line) co_return line.error();
  total += line->size();
  std::string l = Trim(*line);
  auto sp = l.find(' ');
  if (!l.starts_with("HTTP/") || sp == std::string::npos)
    co_return Error::New("malformed HTTP response " + l);
  Status status;
  status.text = Trim(std::string_view(l).substr(sp + 1));
  std::string_view code = std::string_view(status.text).substr(0, 3);
  if (code.size() != 3 ||
      std::from_chars(code.data(), code.data() + code.size(), status.code).ec != std::errc() ||
      (status.text.size() > 3 && status.text[3] != ' '))
    co_return Error::New("malformed HTTP status code " + std::string(code));
  for (;;) {
    auto h = co_await in.ReadUntil('\n', kMaxResponseHead);
    if (!h) co_return h.error();
    total += h->size();
    if (total > kMaxResponseHead) co_return Error::New("response header too large");
    if (Trim(*h).empty()) co_return status;
  }
}

asio::awaitable<std::optional<Result<int>>> RunHandshake(std::shared_ptr<bufio::BufferedStream> conn,
                                                         std::string head) {
  conn->SetDeadline(adapter::Clock::now() + kHandshakeTimeout);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  auto w = co_await conn->Write(bytes);
  if (!w) co_return Result<int>(w.error());
  auto status = co_await ReadResponseHead(*conn);
  conn->SetDeadline(std::nullopt);
  if (!status) co_return Result<int>(status.error());
  switch (status->code) {
    case 200:
      co_return Result<int>(200);
    case 405:
      co_return Result<int>(Error::New("method not allowed"));
    case 407:
      co_return Result<int>(Error::New("authentication required"));
    default:
      co_return Result<int>(Error::New("unexpected status: " + status->text));
  }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  for (const auto& [name, values] : options.headers) {
    if (!Token(name)) return Error::New("invalid header name: " + name);
    for (const auto& v : values) {
      if (!SafeText(v)) return Error::New("invalid value of header " + name);
    }
  }
  if (!SafeText(options.host) || options.host.find(' ') != std::string::npos)
    return Error::New("invalid Host header: " + options.host);
  if (!SafeText(options.path) || options.path.find(' ') != std::string::npos)
    return Error::New("invalid path: " + options.path);
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Result<std::string> Client::RequestHead(const Socksaddr& destination) const {
  if (!options_.host.empty() && !options_.path.empty())
    return Error::New("Host header and path are not allowed at the same time");
  // The destination comes from the flow: a name that could end a header line
  // or the request line must not reach the proxy.
  if (destination.IsFqdn() &&
      (!SafeText(destination.fqdn) || destination.fqdn.find_first_of(" \t") != std::string::npos))
    return Error::New("invalid host: " + destination.fqdn);
  std::string authority = destination.String();
  std::string host = authority;
  if (!options_.host.empty() && !(destination.IsFqdn() && options_.host == destination.fqdn))
    host = options_.host;
  std::string target = authority;
  if (!options_.path.empty()) target = options_.path.front() == '/' ? options_.path : "/" + options_.path;
  std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, values] : options_.headers) {
    for (const auto& v : values) head += name + ": " + v + "\r\n";
  }
  if (!options_.username.empty()) {
    head +=
        "Proxy-Authorization: Basic " + Base64Encode(options_.username + ":" + options_.password) + "\r\n";
  }
  head += "Proxy-Connection: Keep-Alive\r\n\r\n";
  return head;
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
  if (err || ctx->Done()) {
    conn->Close();
    co_return ctx->Done() ? ctx->Err() : err;
  }
  co_return StreamPtr(buffered);
}

}  // namespace corvane::http
