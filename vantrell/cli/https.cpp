#include "vantrell/cli/https.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace vantrell::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kUserAgent = "Vantrell-CLI/1.0";

struct Fetch {
  const std::string& host;
  const std::string& target;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const HeadCheck& head;
  const BodySink& body;
  std::chrono::seconds timeout;
  HttpsResult result;
};

asio::awaitable<void> Run(asio::ssl::context& tls, Fetch& f) {
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  boost::system::error_code ec;
  auto fail = [&f](HttpsStage::Kind stage, const boost::system::error_code& code) {
    f.result.stage = stage;
    f.result.error = code.message();
    f.result.code = code.value();
  };
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);

  boost::system::error_code parse_ec;
  (void)asio::ip::make_address(f.host, parse_ec);
  SSL* ssl = stream.native_handle();
  if (parse_ec) {
    SSL_set_tlsext_host_name(ssl, f.host.c_str());
    SSL_set1_host(ssl, f.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), f.host.c_str());
  }

  tcp::resolver resolver(executor);
  beast::get_lowest_layer(stream).expires_after(f.timeout);
  auto endpoints = co_await resolver.async_resolve(f.host, "443", on_error);
  if (ec) co_return fail(HttpsStage::kConnect, ec);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, on_error);
  if (ec) co_return fail(HttpsStage::kConnect, ec);

  beast::get_lowest_layer(stream).expires_after(f.timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::client, on_error);
  if (ec) co_return fail(HttpsStage::kRequest, ec);
  http::request<http::empty_body> request(http::verb::get, f.target, 11);
  request.set(http::field::host, f.host);
  request.set(http::field::user_agent, kUserAgent);
  for (const auto& [name, value] : f.headers) request.set(name, value);
  co_await http::async_write(stream, request, on_error);
  if (ec) co_return fail(HttpsStage::kRequest, ec);

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  beast::get_lowest_layer(stream).expires_after(f.timeout);
  co_await http::async_read_header(stream, buffer, parser, on_error);
  if (ec) co_return fail(HttpsStage::kResponse, ec);
  f.result.status = static_cast<int>(parser.get().result_int());
  auto location = parser.get().find(http::field::location);
  if (location != parser.get().end()) f.result.location = std::string(location->value());
  if (f.head && !f.head(f.result.status, f.result.location)) {
    f.result.stage = HttpsStage::kStopped;
    co_return;
  }
  std::vector<char> piece(65'536);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::get_lowest_layer(stream).expires_after(f.timeout);
    co_await http::async_read(stream, buffer, parser, on_error);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && f.body && !f.body(piece.data(), got)) {
      f.result.stage = HttpsStage::kStopped;
      co_return;
    }
    if (ec) co_return fail(HttpsStage::kResponse, ec);
  }
  // A body that ends with the connection is complete only when the peer
  // closed TLS properly; a cut stream is a failure, never a short file.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(on_error);
}

}  // namespace

bool SplitUrl(const std::string& url, std::string* host, std::string* path) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  size_t start = scheme + 3;
  size_t slash = url.find('/', start);
  std::string h = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (h.empty() || h.size() > 512) return false;
  *host = h;
  *path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

HttpsResult HttpsGet(const std::string& host, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HeadCheck& head,
                     const BodySink& body, std::chrono::seconds timeout) {
  Fetch f{host, target, headers, head, body, timeout, {}};
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) {
    f.result.stage = HttpsStage::kInit;
    f.result.error = ec.message();
    f.result.code = ec.value();
    return f.result;
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, Run(tls, f), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    f.result.stage = HttpsStage::kResponse;
    f.result.error = "internal failure";
  }
  return f.result;
}

}  // namespace vantrell::cli
