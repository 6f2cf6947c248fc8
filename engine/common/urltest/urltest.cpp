#include "engine/common/urltest/urltest.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "engine/common/dialer/dialer.h"
#include "engine/common/httpclient/client.h"
#include "engine/common/tls/config.h"
#include "engine/common/url.h"
#include "engine/constant/timeout.h"
#include "engine/option/tls.h"

namespace corvane::urltest {
namespace {

using Clock = std::chrono::steady_clock;

// The client's dial: the connection the measurement opened itself.
asio::awaitable<Result<adapter::StreamPtr>> Dialed(adapter::StreamPtr conn) { co_return conn; }

asio::awaitable<Result<uint16_t>> Measure(ContextPtr ctx, std::string link,
                                          std::shared_ptr<adapter::Outbound> detour) {
  if (link.empty()) link = kDefaultURLTestLink;
  auto url = ParseURL(link);
  if (!url) co_return url.error();
  std::string port = url->Port();
  if (port.empty()) port = url->scheme == "http" ? "80" : url->scheme == "https" ? "443" : "0";
  unsigned long number = 0;
  for (char c : port)
    number = c >= '0' && c <= '9' && number < 65536 ? number * 10 + unsigned(c - '0') : 65536;
  if (number > 65535) co_return Error::New("invalid port \"" + port + "\" in " + link);
  auto destination = Socksaddr::FromHostPort(url->Hostname(), uint16_t(number));

  auto start = Clock::now();
  // The dial is bounded by the caller alone; the time limit is the exchange's.
  auto dialed = co_await detour->DialContext(ctx, "tcp", destination);
  if (!dialed) co_return dialed.error();
  adapter::StreamPtr conn = std::move(*dialed);
  // Such a connection only dials when the request goes out; timing the dial
  // call would measure nothing.
  if (conn->NeedHandshake()) start = Clock::now();
  auto [exchange_ctx, cancel] =
      WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(constant::TCPTimeout));

  httpclient::Options options;
  options.http2 = false;
  options.dial = [conn](ContextPtr, Socksaddr) { return Dialed(conn); };
  options.tls_for_host = [ctx](const std::string& host) -> Result<tls::ConfigPtr> {
    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    return tls::NewSTDClient(ctx, nullptr, host, tls_options);
  };
  httpclient::Client client(std::move(options));
  httpclient::Request request;
  request.method = "HEAD";
  request.url = link;
  // No body follows a HEAD answer, but the client still holds the length a
  // server announces (that of the GET) against this limit.
  request.max_body_bytes = std::numeric_limits<size_t>::max();
  auto response = co_await client.Do(exchange_ctx, std::move(request));
  auto elapsed = Clock::now() - start;
  cancel({});
  (void)conn->Close();
  if (!response) co_return response.error();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return uint16_t(std::min<int64_t>(ms, 65535));
}

// Whether the detour, or an outbound it wraps, shares one connection
// between its streams.
bool Multiplexes(const std::shared_ptr<adapter::Outbound>& detour) {
  auto multiplex = std::dynamic_pointer_cast<adapter::OutboundWithMultiplex>(detour);
  if (multiplex && multiplex->MultiplexEnabled()) return true;
  auto layer = std::dynamic_pointer_cast<dialer::WithUpstream>(detour);
  // Wrappers do not loop, but a bound costs nothing should one ever do.
  for (int depth = 0; layer && depth < 64; ++depth) {
    auto upstream = layer->Upstream();
    multiplex = std::dynamic_pointer_cast<adapter::OutboundWithMultiplex>(upstream);
    if (multiplex && multiplex->MultiplexEnabled()) return true;
    layer = std::dynamic_pointer_cast<dialer::WithUpstream>(upstream);
  }
  return false;
}

}  // namespace

asio::awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string link,
                                          std::shared_ptr<adapter::Outbound> detour) {
  if (Multiplexes(detour)) {
    // The first request opens the shared connection; only the second
    // measures what a flow would see.
    auto first = co_await Measure(ctx, link, detour);
    if (!first) co_return first.error();
  }
  auto result = co_await Measure(std::move(ctx), std::move(link), std::move(detour));
  co_return result;
}

std::optional<adapter::URLTestHistory> HistoryStorage::LoadURLTestHistory(const std::string& tag) {
  std::shared_lock lock(access_);
  auto it = delay_history_.find(tag);
  if (it == delay_history_.end()) return std::nullopt;
  return it->second;
}

void HistoryStorage::StoreURLTestHistory(const std::string& tag, adapter::URLTestHistory history) {
  {
    std::unique_lock lock(access_);
    delay_history_[tag] = history;
  }
  Notify();
}

void HistoryStorage::DeleteURLTestHistory(const std::string& tag) {
  {
    std::unique_lock lock(access_);
    delay_history_.erase(tag);
  }
  Notify();
}

void HistoryStorage::SetHook(std::function<void()> hook) {
  std::unique_lock lock(access_);
  update_hook_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

Error HistoryStorage::Close() {
  std::unique_lock lock(access_);
  update_hook_ = nullptr;
  return {};
}

void HistoryStorage::Notify() {
  std::shared_ptr<std::function<void()>> hook;
  {
    std::shared_lock lock(access_);
    hook = update_hook_;
  }
  if (hook) (*hook)();
}

}  // namespace corvane::urltest
