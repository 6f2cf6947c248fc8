#include "engine/experimental/clashapi/server.h"

#include <algorithm>

#include "engine/adapter/service_map.h"
#include "engine/common/urltest/urltest.h"
#include "engine/experimental/servers.h"

namespace corvane::clashapi {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(const ContextPtr& ctx, std::shared_ptr<log::ObservableFactory> factory,
                                            const option::ClashAPIOptions& options) {
  if (!options.cache_file.empty() || !options.cache_id.empty() || options.store_mode || options.store_selected ||
      options.store_fakeip) {
    return Error::New(
        "cache_file and related fields in Clash API is deprecated in Corvane 1.8.0, use experimental.cache_file "
        "instead.");
  }
  std::shared_ptr<Server> s(new Server());
  s->ctx_ = ctx;
  s->options_ = options;
  if (factory) s->logger_ = factory->NewLogger("clash-api");
  s->history_ = adapter::LookupService<adapter::URLTestHistoryStorage>(ctx);
  if (!s->history_) s->history_ = std::make_shared<urltest::HistoryStorage>();
  s->mode_list_ = options.mode_list;
  std::string mode = options.default_mode.empty() ? "Rule" : options.default_mode;
  if (std::find(s->mode_list_.begin(), s->mode_list_.end(), mode) == s->mode_list_.end()) {
    s->mode_list_.insert(s->mode_list_.begin(), mode);
  }
  s->mode_ = mode;
  return s;
}

Error Server::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  auto ctx = ctx_.lock();
  auto cache = ctx ? adapter::LookupService<adapter::CacheFile>(ctx) : nullptr;
  if (!cache) return {};
  std::string stored = cache->LoadMode();
  for (const auto& m : mode_list_) {
    if (EqualFold(m, stored)) {
      std::lock_guard lock(mode_mu_);
      mode_ = stored;
      break;
    }
  }
  return {};
}

Error Server::Close() { return {}; }

std::string Server::Mode() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

void Server::SetMode(const std::string& requested) {
  std::string next;
  if (std::find(mode_list_.begin(), mode_list_.end(), requested) != mode_list_.end()) {
    next = requested;
  } else {
    auto it = std::find_if(mode_list_.begin(), mode_list_.end(),
                           [&](const std::string& m) { return EqualFold(m, requested); });
    if (it == mode_list_.end()) return;
    next = *it;
  }
  {
    std::lock_guard lock(mode_mu_);
    if (next == mode_) return;
    mode_ = next;
  }
  auto ctx = ctx_.lock();
  if (ctx) {
    if (auto dns = adapter::LookupService<adapter::DNSRouter>(ctx)) dns->ClearCache();
    if (auto cache = adapter::LookupService<adapter::CacheFile>(ctx)) {
      if (Error err = cache->StoreMode(next); err && logger_) logger_->Error("save mode: ", err);
    }
  }
  if (logger_) logger_->Info("updated mode: ", next);
}

std::shared_ptr<adapter::OutboundManager> Server::Outbounds() const {
  auto ctx = ctx_.lock();
  return ctx ? adapter::LookupService<adapter::OutboundManager>(ctx) : nullptr;
}

adapter::StreamPtr Server::RoutedConnection(ContextPtr, adapter::StreamPtr conn,
                                            const adapter::InboundContext& metadata,
                                            std::shared_ptr<adapter::Rule> matched, adapter::OutboundPtr outbound) {
  return trafficontrol::NewTCPTracker(std::move(conn), traffic_, Outbounds(), std::move(matched), outbound,
                                      metadata);
}

adapter::PacketConnPtr Server::RoutedPacketConnection(ContextPtr, adapter::PacketConnPtr conn,
                                                      const adapter::InboundContext& metadata,
                                                      std::shared_ptr<adapter::Rule> matched,
                                                      adapter::OutboundPtr outbound) {
  return trafficontrol::NewUDPTracker(std::move(conn), traffic_, Outbounds(), std::move(matched), outbound,
                                      metadata);
}

void Register() {
  experimental::RegisterClashServerConstructor(
      [](const ContextPtr& ctx, std::shared_ptr<log::ObservableFactory> factory,
         const option::ClashAPIOptions& options) -> Result<std::shared_ptr<adapter::ClashServer>> {
        auto s = Server::New(ctx, std::move(factory), options);
        if (!s.ok()) return s.error();
        return std::shared_ptr<adapter::ClashServer>(std::move(s).value());
      });
}

}  // namespace corvane::clashapi
