#pragma once
// The "urltest" outbound: stands for a list of members and sends each
// connection through the one with the lowest measured delay that carries its
// network. It measures the members by fetching a link through each, once
// after start and then periodically while it is used, and moves to another
// member only when that one is faster by more than a tolerance.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/common/pause/pause.h"
#include "engine/protocol/group/interrupt.h"
#include "engine/protocol/group/options.h"

namespace corvane::group {

struct URLTestProbes;

// A periodic tick that holds still while the engine is paused and starts a
// full period anew on wake.
class PauseTicker : public std::enable_shared_from_this<PauseTicker> {
 public:
  PauseTicker(asio::any_io_executor executor, std::chrono::nanoseconds period);
  // Runs on executor(): true on a tick, false once stopped.
  asio::awaitable<bool> Next();
  asio::any_io_executor executor() const { return strand_; }
  // Safe from any thread.
  void Pause();
  void Resume();
  void Stop();

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  bool paused_ = false;
  bool stopped_ = false;
};

// The measuring and selecting engine behind one "urltest" outbound.
class URLTestGroup : public std::enable_shared_from_this<URLTestGroup> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::string link;
    std::chrono::nanoseconds interval{0};
    uint16_t tolerance = 0;
    std::chrono::nanoseconds idle_timeout{0};
    bool interrupt_external_connections = false;
  };

  static Result<std::shared_ptr<URLTestGroup>> New(const ContextPtr& ctx, adapter::LoggerPtr logger,
                                                   std::vector<adapter::OutboundPtr> outbounds,
                                                   Settings settings);

  // First measuring pass, on a task of its own.
  void PostStart();
  // Marks the group used; starts the periodic loop when it is not running.
  void Touch();
  void Close();
  // The member for "tcp" or "udp" from the history (flag set), else the
  // first member carrying the network (flag clear); null when none does.
  std::pair<adapter::OutboundPtr, bool> Select(const std::string& network);
  // One measuring pass in the group's context.
  asio::awaitable<std::map<std::string, uint16_t>> CheckOutbounds(bool force);
  // One measuring pass, not forced, for a caller that waits for it.
  asio::awaitable<std::map<std::string, uint16_t>> URLTest(ContextPtr ctx);

  adapter::OutboundPtr SelectedTCP() const { return std::atomic_load(&selected_tcp_); }
  adapter::OutboundPtr SelectedUDP() const { return std::atomic_load(&selected_udp_); }
  const std::shared_ptr<InterruptGroup>& interrupt_group() const { return interrupt_group_; }
  const std::shared_ptr<adapter::URLTestHistoryStorage>& history() const { return history_; }
  const adapter::LoggerPtr& logger() const { return logger_; }
  bool interrupt_external_connections() const { return settings_.interrupt_external_connections; }
  // Whether the periodic loop runs.
  bool Looping() const;
  // Whether a measuring pass runs.
  bool Checking() const { return checking_.load(); }

 private:
  URLTestGroup() = default;
  asio::awaitable<std::map<std::string, uint16_t>> Pass(ContextPtr ctx, bool force);
  void PerformUpdateCheck();
  static asio::awaitable<void> Loop(std::shared_ptr<URLTestGroup> self, std::shared_ptr<PauseTicker> ticker);
  static asio::awaitable<void> FirstPass(std::shared_ptr<URLTestGroup> self);
  // Waits for the probes, then moves the selection and lets the next pass start.
  static asio::awaitable<void> FinishPass(std::shared_ptr<URLTestGroup> self,
                                          std::shared_ptr<URLTestProbes> probes);
  ContextPtr Ctx() const;
  Clock::time_point LastActive() const { return Clock::time_point(Clock::duration(last_active_.load())); }
  void SetLastActive(Clock::time_point t) { last_active_.store(t.time_since_epoch().count()); }

  // The engine's context holds the managers that hold this group.
  std::weak_ptr<const Context> ctx_;
  asio::any_io_executor executor_;
  std::weak_ptr<adapter::OutboundManager> outbound_manager_;
  adapter::LoggerPtr logger_;
  std::vector<adapter::OutboundPtr> outbounds_;
  Settings settings_;
  std::shared_ptr<adapter::URLTestHistoryStorage> history_;
  std::shared_ptr<pause::Manager> pause_;
  std::atomic<bool> checking_{false};
  adapter::OutboundPtr selected_tcp_;  // swapped atomically
  adapter::OutboundPtr selected_udp_;  // swapped atomically
  std::shared_ptr<InterruptGroup> interrupt_group_ = std::make_shared<InterruptGroup>();

  mutable std::mutex access_;
  std::shared_ptr<PauseTicker> ticker_;
  uint64_t pause_registration_ = 0;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<Clock::rep> last_active_{0};
};

class URLTestOutbound final : public adapter::URLTestGroup,
                              public adapter::Lifecycle,
                              public adapter::ConnectionHandlerEx,
                              public adapter::PacketConnectionHandlerEx,
                              public adapter::DirectRouteOutbound,
                              public std::enable_shared_from_this<URLTestOutbound> {
 public:
  static Result<std::shared_ptr<URLTestOutbound>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      const URLTestOutboundOptions& options);

  std::string Type() const override { return "urltest"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return tags_; }
  std::vector<std::string> All() const override { return tags_; }
  std::string Now() const override;
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }

  // "start": resolves the members and makes the group; "finish-start": the
  // first measuring pass.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(ContextPtr ctx) override;
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                             adapter::OnClose on_close) override;
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(
      const adapter::InboundContext& metadata, adapter::DirectRouteContextPtr route_context,
      std::chrono::nanoseconds timeout) override;

  // Null before "start".
  std::shared_ptr<group::URLTestGroup> group() const { return std::atomic_load(&group_); }

 private:
  URLTestOutbound() = default;
  adapter::OutboundPtr Member(const std::string& network);

  // The engine makes each outbound's context as a child that nothing else
  // holds, and the group keeps only a weak reference to it: held here until
  // Close, which breaks the loop through the engine's managers.
  ContextPtr ctx_;  // swapped atomically
  adapter::LoggerPtr logger_;
  std::weak_ptr<adapter::OutboundManager> outbound_manager_;
  std::weak_ptr<adapter::ConnectionManager> connection_manager_;
  std::string tag_;
  std::vector<std::string> tags_;
  group::URLTestGroup::Settings settings_;
  std::shared_ptr<group::URLTestGroup> group_;  // swapped atomically
};

}  // namespace corvane::group
