#pragma once
// The control API's server: keeper of the running mode and of the delay
// history, and the router's tracker of every routed flow. Its HTTP side comes
// on top of this core.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/experimental/clashapi/http.h"
#include "engine/experimental/clashapi/trafficontrol/tracker.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"

namespace corvane::clashapi {

class Server final : public adapter::ClashServer, public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(const ContextPtr& ctx,
                                             std::shared_ptr<log::ObservableFactory> factory,
                                             const option::ClashAPIOptions& options);

  std::string Name() const override { return "clash server"; }
  // "start": the mode stored in the cache file, in its stored letter case,
  // when the list knows it. "finish-start": the HTTP server, when
  // "external_controller" is set.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  std::string Mode() const override;
  std::vector<std::string> ModeList() const override { return mode_list_; }
  std::shared_ptr<adapter::URLTestHistoryStorage> HistoryStorage() override { return history_; }

  adapter::StreamPtr RoutedConnection(ContextPtr ctx, adapter::StreamPtr conn,
                                      const adapter::InboundContext& metadata,
                                      std::shared_ptr<adapter::Rule> matched,
                                      adapter::OutboundPtr outbound) override;
  adapter::PacketConnPtr RoutedPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                                                const adapter::InboundContext& metadata,
                                                std::shared_ptr<adapter::Rule> matched,
                                                adapter::OutboundPtr outbound) override;

  // The list entry equal to `mode`, else the first equal to it without
  // regard to case; a text no entry matches changes nothing. A change clears
  // the DNS cache and is stored in the cache file.
  void SetMode(const std::string& mode);
  // Told of every mode change; it must not block.
  void SetModeUpdateHook(std::function<void()> hook);

  const std::shared_ptr<trafficontrol::Manager>& TrafficManager() const { return traffic_; }

 private:
  Server() = default;
  std::shared_ptr<adapter::OutboundManager> Outbounds() const;
  std::optional<Outcome> Route(const Request& req);
  std::optional<Outcome> Configs(const Request& req);
  std::optional<Outcome> Connections(const Request& req, std::string_view path);
  std::optional<Outcome> Placeholder(const Request& req, std::string_view path) const;
  std::optional<Outcome> Proxies(const Request& req, std::string_view path);
  std::optional<Outcome> Groups(const Request& req, std::string_view path);
  std::optional<Outcome> QueryDNS(const Request& req);
  // "/ui" and the files below "/ui/", without the access check.
  std::optional<Outcome> UI(const Request& req);
  std::optional<Outcome> UpgradeUI(const Request& req);
  // Fills an empty dashboard folder before the listener opens.
  void CheckAndDownloadExternalUI();
  boost::asio::awaitable<Error> DownloadUI();

  std::weak_ptr<const Context> ctx_;
  std::shared_ptr<log::ObservableFactory> log_factory_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<trafficontrol::Manager> traffic_ = std::make_shared<trafficontrol::Manager>();
  std::shared_ptr<adapter::URLTestHistoryStorage> history_;
  mutable std::mutex mode_mu_;  // a reader sees the old or the new text whole
  std::string mode_;
  std::function<void()> mode_update_hook_;
  std::vector<std::string> mode_list_;
  option::ClashAPIOptions options_;
  std::shared_ptr<HttpServer> http_;
  std::string external_ui_;  // after expansion
  std::string external_ui_download_url_;
  std::mutex ui_mu_;  // one download writes into the folder at a time
};

// Installs Server::New as the engine's control API constructor.
void Register();

}  // namespace corvane::clashapi
