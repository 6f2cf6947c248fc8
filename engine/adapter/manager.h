/*
 * Keeps components by kind and carries each from creation to close. Every manager has a vector,
 * which gives its components an order, beside a map for look-ups by tag, with a mutex, a started
 * flag and a stage of its own. A caller normally runs Create for each component, then Start once
 * per stage in order, then Close. The inbound and outbound managers share ownership of an endpoint
 * manager, which therefore lives at least as long as they do.
 */
#pragma once
// The four component managers: each creates its components through its
// registry, owns them, starts them stage by stage, answers look-ups by tag and
// closes them. The outbound manager also keeps the default outbound and
// starts outbounds and endpoints in dependency order.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/registry.h"

namespace corvane::adapter {

class EndpointManager final : public Lifecycle {
 public:
  EndpointManager(LoggerPtr logger, std::shared_ptr<EndpointRegistry> registry);
  Error Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
               const std::string& type, OptionsPtr options);
  Error Start(StartStage stage) override;
  Error Close() override;
  std::optional<EndpointPtr> Get(const std::string& tag);
  std::vector<EndpointPtr> Endpoints();
  Error Remove(const std::string& tag);

 private:
  LoggerPtr logger_;
  std::shared_ptr<EndpointRegistry> registry_;
  std::mutex mu_;
  bool started_ = false;
  StartStage stage_ = 0;
  std::vector<EndpointPtr> endpoints_;
  std::map<std::string, EndpointPtr> by_tag_;
};

class InboundManager final : public Lifecycle {
 public:
  InboundManager(LoggerPtr logger, std::shared_ptr<InboundRegistry> registry,
                 std::shared_ptr<EndpointManager> endpoint);
  Error Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
               const std::string& type, OptionsPtr options);
  Error Start(StartStage stage) override;
  Error Close() override;
  // Falls back to the endpoints.
  std::optional<InboundPtr> Get(const std::string& tag);
  std::vector<InboundPtr> Inbounds();
  Error Remove(const std::string& tag);

 private:
  LoggerPtr logger_;
  std::shared_ptr<InboundRegistry> registry_;
  std::shared_ptr<EndpointManager> endpoint_;
  std::mutex mu_;
  bool started_ = false;
  StartStage stage_ = 0;
  std::vector<InboundPtr> inbounds_;
  std::map<std::string, InboundPtr> by_tag_;
};

class OutboundManager final : public Lifecycle {
 public:
  using Fallback = std::function<Result<OutboundPtr>()>;
  OutboundManager(LoggerPtr logger, std::shared_ptr<OutboundRegistry> registry,
                  std::shared_ptr<EndpointManager> endpoint, std::string default_tag);
  // The maker of the default outbound when none is configured or created.
  void Initialize(Fallback fallback);
  // An empty tag or an unknown type is an error. A tag already in use replaces its component: the
  // old one is closed and the new one goes to the end of the list, so creating a, b, a leaves b,
  // a. After the manager has started, the new component runs the stages at once, and if one fails
  // it is not kept.
  Error Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
               const std::string& type, OptionsPtr options);
  Error Start(StartStage stage) override;
  // Works through the outbounds in creation order, past those that fail, and joins the failures
  // into one error. A second call closes nothing.
  Error Close() override;
  // Falls back to the endpoints.
  std::optional<OutboundPtr> Outbound(const std::string& tag);
  std::vector<OutboundPtr> Outbounds();
  // Absent before the "start" stage unless created as the default.
  OutboundPtr Default();
  Error Remove(const std::string& tag);

 private:
  Error StartOutbounds(const std::vector<OutboundPtr>& list);
  Error LintDependency(const OutboundPtr& entry, const std::map<std::string, bool>& started);
  std::optional<OutboundPtr> OwnOutbound(const std::string& tag);

  LoggerPtr logger_;
  std::shared_ptr<OutboundRegistry> registry_;
  std::shared_ptr<EndpointManager> endpoint_;
  // When empty, the first outbound created becomes the default. Otherwise the tag is resolved in
  // the "start" stage, endpoints included, and that stage fails if nothing has it.
  std::string default_tag_;
  std::shared_mutex mu_;
  bool started_ = false;
  StartStage stage_ = 0;
  std::vector<OutboundPtr> outbounds_;
  std::map<std::string, OutboundPtr> by_tag_;
  std::map<std::string, std::vector<std::string>> depend_by_tag_;
  OutboundPtr default_;
  Fallback fallback_;
};

class ServiceManager final : public Lifecycle {
 public:
  ServiceManager(LoggerPtr logger, std::shared_ptr<ServiceRegistry> registry);
  Error Create(const ContextPtr& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
               OptionsPtr options);
  // The first component that fails ends the stage, and those created after it are not started. The
  // stage still counts as reached: running it again throws std::logic_error.
  Error Start(StartStage stage) override;
  Error Close() override;
  std::optional<ServicePtr> Get(const std::string& tag);
  std::vector<ServicePtr> Services();
  Error Remove(const std::string& tag);

 private:
  LoggerPtr logger_;
  std::shared_ptr<ServiceRegistry> registry_;
  std::mutex mu_;
  bool started_ = false;
  StartStage stage_ = 0;
  std::vector<ServicePtr> services_;
  std::map<std::string, ServicePtr> by_tag_;
};

}  // namespace corvane::adapter
