/*
 * Keeps endpoints, inbounds, outbounds and services by tag and in ordered lists, and moves them
 * through creation, staged start and close. Create builds through a registry, takes a component
 * through the stages when its manager has already started, and closes the one it replaces under
 * the same tag. Start accepts stages in rising order and throws on a repeated or earlier one. The
 * inbound and outbound managers also look tags up among the endpoints. At "start" the outbound
 * manager starts the endpoints as well, each after its dependencies, while the endpoint manager
 * skips that stage.
 */
#include "engine/adapter/manager.h"

#include <algorithm>

#include "engine/common/taskmonitor/monitor.h"
#include "engine/constant/timeout.h"

namespace corvane::adapter {
namespace {

// The list given to StartOutbounds mixes outbounds with endpoints, so the kind is asked of the
// object itself.
std::string KindOf(const Outbound& o) { return dynamic_cast<const Endpoint*>(&o) ? "endpoint" : "outbound"; }

// Takes a component created after the manager started through every stage.
template <typename C>
Error StartAllStages(const LoggerPtr& logger, C& component, const std::string& display) {
  // A failure ends the walk with stage and name in front of the cause. Create then returns before
  // it registers the component, so a tag already in use keeps its old holder.
  for (StartStage stage : ListStartStages()) {
    auto done = LogElapsed(logger, StageString(stage), " ", display);
    Error err = LegacyStart(component, stage);
    done();
    if (err) return Wrap(err, StageString(stage) + " " + display);
  }
  return Error();
}

// Stops at the first failure and leaves the entries before it started. It takes no lock itself:
// EndpointManager calls it under its mutex, the other managers with a list copied beforehand.
template <typename C>
Error StartAtStage(const LoggerPtr& logger, const std::vector<std::shared_ptr<C>>& list,
                   std::string_view kind, StartStage stage) {
  for (const auto& c : list) {
    std::string display = DisplayName(kind, *c);
    auto done = LogElapsed(logger, StageString(stage), " ", display);
    Error err = LegacyStart(*c, stage);
    done();
    if (err) return Wrap(err, StageString(stage) + " " + display);
  }
  return Error();
}

// Closes every entry that can be closed, in order, collecting every failure.
template <typename C>
Error CloseAll(const LoggerPtr& logger, const std::vector<std::shared_ptr<C>>& list,
               const std::function<std::string(const C&)>& display_of) {
  // One monitor serves the whole list, so Start and Finish must stay paired around each Close.
  taskmonitor::Monitor monitor(logger, constant::StopTimeout);
  std::vector<Error> errors;
  for (const auto& c : list) {
    auto* closable = dynamic_cast<Closable*>(c.get());
    if (!closable) continue;
    std::string display = display_of(*c);
    auto done = LogElapsed(logger, "close ", display);
    monitor.Start("close ", display);
    Error err = closable->Close();
    monitor.Finish();
    done();
    // A failure is noted and the loop goes on, because the entries after it still have to be
    // closed.
    if (err) errors.push_back(Wrap(err, "close " + display));
  }
  return Join(errors);
}

// Closes the component a new one replaces; a failure keeps the old one.
template <typename C>
Error CloseReplaced(const std::shared_ptr<C>& old, const std::string& display) {
  auto* closable = dynamic_cast<Closable*>(old.get());
  if (!closable) return Error();
  // Wrap is called on success too and has to pass an empty Error through as empty; otherwise
  // Create would take each replacement for a failure.
  return Wrap(closable->Close(), "close " + display);
}

template <typename C>
void RemoveFromList(std::vector<std::shared_ptr<C>>& list, const std::shared_ptr<C>& c) {
  // Matches by pointer, not by tag. The remaining entries keep their order, which is also the
  // order of starting and closing.
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

// A wrong stage order is a mistake in the calling code, so it is thrown, while a failing component
// comes back as an Error.
[[noreturn]] void AlreadyStarted() { throw std::logic_error("already started"); }

}  // namespace

Error ErrTypeNotFound(std::string_view type) { return Errorf("outbound type not found: {}", type); }

// ---- endpoints

EndpointManager::EndpointManager(LoggerPtr logger, std::shared_ptr<EndpointRegistry> registry)
    : logger_(std::move(logger)), registry_(std::move(registry)) {}

Error EndpointManager::Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                              const std::string& tag, const std::string& type, OptionsPtr options) {
  // The logger argument goes to the new endpoint; traces of its start go to the manager's own
  // logger_.
  auto created = registry_->Create(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  if (!created.ok()) return created.error();
  EndpointPtr endpoint = std::move(*created);
  // Held from the check of started_ to the insertion, so Start cannot run in between and miss the
  // new endpoint.
  std::lock_guard lock(mu_);
  if (started_) {
    if (Error err = StartAllStages(logger_, *endpoint, DisplayName("endpoint", *endpoint))) return err;
  }
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
    // Replaced before or after the start, the old one is closed: it is ours.
    if (Error err = CloseReplaced(it->second, DisplayName("endpoint", *it->second))) return err;
    RemoveFromList(endpoints_, it->second);
  }
  // A replacement goes to the end of the list and does not inherit the place of the one it
  // replaces.
  endpoints_.push_back(endpoint);
  by_tag_[tag] = endpoint;
  return Error();
}

Error EndpointManager::Start(StartStage stage) {
  std::lock_guard lock(mu_);
  // After "initialize" (0), stage 1 passes because 0 is below 1, while a second 0 throws. started_
  // is tested first, since stage_ means nothing before the first Start or after a Close.
  if (started_ && stage_ >= stage) AlreadyStarted();
  started_ = true;
  // Recorded before the components run, so a stage that failed cannot be repeated until Close has
  // reset started_.
  stage_ = stage;
  // The outbound manager starts the endpoints at "start", in dependency order.
  if (stage == StartStateStart) return Error();
  return StartAtStage(logger_, endpoints_, "endpoint", stage);
}

Error EndpointManager::Close() {
  std::lock_guard lock(mu_);
  started_ = false;
  // Taking the list out means that a second Close finds no entries and closes nothing twice.
  auto list = std::move(endpoints_);
  endpoints_.clear();
  return CloseAll<Endpoint>(logger_, list, [](const Endpoint& e) { return DisplayName("endpoint", e); });
}

std::optional<EndpointPtr> EndpointManager::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return std::nullopt;
  return it->second;
}

std::vector<EndpointPtr> EndpointManager::Endpoints() {
  std::lock_guard lock(mu_);
  // Returns a copy, which lets OutboundManager::Start walk the endpoints without holding this
  // mutex.
  return endpoints_;
}

Error EndpointManager::Remove(const std::string&) { return Errorf("not implemented"); }

// ---- inbounds

InboundManager::InboundManager(LoggerPtr logger, std::shared_ptr<InboundRegistry> registry,
                               std::shared_ptr<EndpointManager> endpoint)
    : logger_(std::move(logger)), registry_(std::move(registry)), endpoint_(std::move(endpoint)) {}

Error InboundManager::Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                             const std::string& tag, const std::string& type, OptionsPtr options) {
  auto created = registry_->Create(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  if (!created.ok()) return created.error();
  InboundPtr inbound = std::move(*created);
  std::lock_guard lock(mu_);
  // As with endpoints, the new inbound goes through its stages before the old one is closed, and a
  // failed start leaves the old one registered.
  if (started_) {
    if (Error err = StartAllStages(logger_, *inbound, DisplayName("inbound", *inbound))) return err;
  }
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
    if (Error err = CloseReplaced(it->second, DisplayName("inbound", *it->second))) return err;
    RemoveFromList(inbounds_, it->second);
  }
  inbounds_.push_back(inbound);
  by_tag_[tag] = inbound;
  return Error();
}

Error InboundManager::Start(StartStage stage) {
  std::vector<InboundPtr> list;
  {
    std::lock_guard lock(mu_);
    if (started_ && stage_ >= stage) AlreadyStarted();
    started_ = true;
    stage_ = stage;
    // Copied so that the inbounds start without the lock, and calls to Get or Inbounds need not
    // wait for a slow start.
    list = inbounds_;
  }
  return StartAtStage(logger_, list, "inbound", stage);
}

Error InboundManager::Close() {
  std::lock_guard lock(mu_);
  started_ = false;
  auto list = std::move(inbounds_);
  inbounds_.clear();
  return CloseAll<Inbound>(logger_, list, [](const Inbound& c) { return DisplayName("inbound", c); });
}

std::optional<InboundPtr> InboundManager::Get(const std::string& tag) {
  {
    std::lock_guard lock(mu_);
    auto it = by_tag_.find(tag);
    if (it != by_tag_.end()) return it->second;
  }
  // Reached after the manager's own lock is released, so the two mutexes are not held together. An
  // inbound wins over an endpoint with the same tag.
  if (auto e = endpoint_->Get(tag)) return InboundPtr(*e);
  return std::nullopt;
}

std::vector<InboundPtr> InboundManager::Inbounds() {
  std::lock_guard lock(mu_);
  return inbounds_;
}

Error InboundManager::Remove(const std::string&) { return Errorf("not implemented"); }

// ---- outbounds

OutboundManager::OutboundManager(LoggerPtr logger, std::shared_ptr<OutboundRegistry> registry,
                                 std::shared_ptr<EndpointManager> endpoint, std::string default_tag)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      endpoint_(std::move(endpoint)),
      default_tag_(std::move(default_tag)) {}

// Has to run before the "start" stage whenever no default outbound will exist by then; without a
// fallback that stage fails.
void OutboundManager::Initialize(Fallback fallback) { fallback_ = std::move(fallback); }

Error OutboundManager::Create(const ContextPtr& ctx, RouterPtr router, LoggerPtr logger,
                              const std::string& tag, const std::string& type, OptionsPtr options) {
  // An empty default_tag_ means that no default was chosen, so an empty tag would match it in the
  // comparison below and take over as default.
  if (tag.empty()) return Error::New("invalid argument");
  auto created =
      registry_->CreateOutbound(ctx, std::move(router), std::move(logger), tag, type, std::move(options));
  if (!created.ok()) return created.error();
  OutboundPtr outbound = std::move(*created);
  bool started;
  {
    std::shared_lock lock(mu_);
    // Only the flag is read under the lock. The outbound then starts unlocked, so lookups go on
    // while it does.
    started = started_;
  }
  if (started) {
    if (Error err = StartAllStages(logger_, *outbound, DisplayName("outbound", *outbound))) return err;
  }
  std::unique_lock lock(mu_);
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
    if (Error err = CloseReplaced(it->second, DisplayName("outbound", *it->second))) return err;
    RemoveFromList(outbounds_, it->second);
    // Cleared so that the replacement can take its place. With no default tag set, a new "a" that
    // replaces the default "a" finds default_ null and becomes the default itself.
    if (default_ == it->second) default_ = nullptr;
  }
  outbounds_.push_back(outbound);
  by_tag_[tag] = outbound;
  for (const auto& dep : outbound->Dependencies()) depend_by_tag_[dep].push_back(tag);
  // With a default tag set, only the outbound of that tag qualifies; without one, the first
  // outbound created does.
  if (tag == default_tag_ || (default_tag_.empty() && !default_)) {
    default_ = outbound;
    if (started_) logger_->Info("updated default outbound to ", tag);
  }
  return Error();
}

Error OutboundManager::Start(StartStage stage) {
  std::vector<OutboundPtr> list;
  {
    std::unique_lock lock(mu_);
    if (started_ && stage_ >= stage) AlreadyStarted();
    started_ = true;
    stage_ = stage;
    // At "start" the list is copied later, because a fallback outbound may still be added to it.
    if (stage != StartStateStart) {
      list = outbounds_;
    }
  }
  if (stage != StartStateStart) return StartAtStage(logger_, list, "outbound", stage);

  {
    std::unique_lock lock(mu_);
    if (!default_tag_.empty() && !default_) {
      // No outbound has the configured tag, so it may belong to an endpoint. The lock is dropped
      // for the lookup, so mu_ is not held while waiting for the endpoint manager's mutex.
      lock.unlock();
      auto endpoint = endpoint_->Get(default_tag_);
      if (!endpoint) return Errorf("default outbound not found: {}", default_tag_);
      lock.lock();
      default_ = *endpoint;
    }
    // Still null only when no default tag was set and no outbound was created: with a tag, the
    // block above has either filled default_ or returned.
    if (!default_) {
      if (!fallback_) return Wrap(Error::New("no fallback"), "create direct outbound for fallback");
      auto direct = fallback_();
      if (!direct.ok()) return Wrap(direct.error(), "create direct outbound for fallback");
      // Added before the list is copied, so the fallback starts with the rest and can be found by
      // its tag.
      outbounds_.push_back(*direct);
      by_tag_[(*direct)->Tag()] = *direct;
      default_ = *direct;
    }
    list = outbounds_;
  }
  // Outbounds and endpoints may depend on each other, so both go into one list to be ordered
  // together. Only the local list grows; the endpoints stay out of outbounds_.
  for (auto& e : endpoint_->Endpoints()) list.push_back(e);
  return StartOutbounds(list);
}

// Goes over the list in passes, starting what has its dependencies met. For the list a, b, c,
// where a needs b and b needs c, the first pass starts c, the second b and the third a; listed as
// c, b, a, one pass is enough. It stops at the first error.
Error OutboundManager::StartOutbounds(const std::vector<OutboundPtr>& list) {
  taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
  std::map<std::string, bool> started;
  for (;;) {
    bool progressed = false;
    for (const auto& o : list) {
      std::string tag = o->Tag();
      if (started.count(tag)) continue;
      auto deps = o->Dependencies();
      // With no dependencies any_of is false, so such an entry starts in the first pass.
      if (std::any_of(deps.begin(), deps.end(), [&](const std::string& d) { return !started.count(d); }))
        continue;
      // Marked before its start runs. A failing start returns at once, so no dependent goes ahead
      // because of that mark.
      started[tag] = true;
      progressed = true;
      std::string display = KindOf(*o) + "/" + o->Type() + "[" + tag + "]";
      auto done = LogElapsed(logger_, "start ", display);
      monitor.Start("start ", display);
      Error err;
      // An entry with neither interface has nothing to start, but its mark still lets its
      // dependents go on.
      if (auto* lc = dynamic_cast<Lifecycle*>(o.get())) {
        err = lc->Start(StartStateStart);
      } else if (auto* s = dynamic_cast<LegacyStarter*>(o.get())) {
        err = s->Start();
      }
      monitor.Finish();
      done();
      if (err) return Wrap(err, "start " + display);
    }
    bool all =
        std::all_of(list.begin(), list.end(), [&](const OutboundPtr& o) { return started.count(o->Tag()); });
    if (all) return Error();
    // A pass that started nothing changed nothing, so another could not help: what remains waits
    // for a missing tag or for itself.
    if (!progressed) break;
  }
  for (const auto& o : list) {
    if (!started.count(o->Tag())) return LintDependency(o, started);
  }
  return Error();
}

// Explains why an entry is blocked by following the first unstarted dependency from one outbound
// to the next. If a needs b and b needs a, the chain grows from a to a, b; then a turns up again
// and the text ends in "a -> b -> a". Each step adds a new tag to the chain, so the walk ends.
Error OutboundManager::LintDependency(const OutboundPtr& first, const std::map<std::string, bool>& started) {
  std::vector<std::string> chain{first->Tag()};
  OutboundPtr entry = first;
  for (;;) {
    std::string problem;
    for (const auto& d : entry->Dependencies()) {
      if (!started.count(d)) {
        problem = d;
        break;
      }
    }
    if (problem.empty()) return Error();  // cannot happen: the entry was blocked
    if (std::find(chain.begin(), chain.end(), problem) != chain.end()) {
      std::string text = "circular outbound dependency: ";
      for (const auto& t : chain) text += t + " -> ";
      return Error::New(text + problem);
    }
    auto next = OwnOutbound(problem);
    // Names the outbound that asked for the tag, which may be further down the chain than the one
    // the walk began with.
    if (!next) return Errorf("dependency[{}] not found for outbound[{}]", problem, entry->Tag());
    chain.push_back(problem);
    entry = *next;
  }
}

std::optional<OutboundPtr> OutboundManager::OwnOutbound(const std::string& tag) {
  // Takes the lock itself, so callers must not hold mu_: one thread may not lock a shared mutex
  // twice.
  std::shared_lock lock(mu_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return std::nullopt;
  return it->second;
}

Error OutboundManager::Close() {
  std::vector<OutboundPtr> list;
  {
    std::unique_lock lock(mu_);
    started_ = false;
    // Taken out under the lock and closed outside it, so lookups do not wait for slow closes.
    // Endpoints started by this manager are not in the list; EndpointManager closes them.
    list = std::move(outbounds_);
    outbounds_.clear();
  }
  return CloseAll<adapter::Outbound>(logger_, list,
                                     [](const adapter::Outbound& c) { return DisplayName("outbound", c); });
}

std::optional<OutboundPtr> OutboundManager::Outbound(const std::string& tag) {
  // The manager's own outbounds come first, so an endpoint is found only when no outbound has the
  // tag.
  if (auto own = OwnOutbound(tag)) return own;
  if (auto e = endpoint_->Get(tag)) return OutboundPtr(*e);
  return std::nullopt;
}

std::vector<OutboundPtr> OutboundManager::Outbounds() {
  std::shared_lock lock(mu_);
  return outbounds_;
}

OutboundPtr OutboundManager::Default() {
  std::shared_lock lock(mu_);
  // Null until Create has picked a default or Start has settled one at "start".
  return default_;
}

Error OutboundManager::Remove(const std::string&) { return Errorf("not implemented"); }

// ---- services

ServiceManager::ServiceManager(LoggerPtr logger, std::shared_ptr<ServiceRegistry> registry)
    : logger_(std::move(logger)), registry_(std::move(registry)) {}

Error ServiceManager::Create(const ContextPtr& ctx, LoggerPtr logger, const std::string& tag,
                             const std::string& type, OptionsPtr options) {
  auto created = registry_->Create(ctx, std::move(logger), tag, type, std::move(options));
  if (!created.ok()) return created.error();
  ServicePtr service = std::move(*created);
  // Held until the service is stored, so a Start on another thread comes either before the check
  // of started_ or after the insertion.
  std::lock_guard lock(mu_);
  if (started_) {
    if (Error err = StartAllStages(logger_, *service, DisplayName("service", *service))) return err;
  }
  if (auto it = by_tag_.find(tag); it != by_tag_.end()) {
    if (Error err = CloseReplaced(it->second, DisplayName("service", *it->second))) return err;
    RemoveFromList(services_, it->second);
  }
  services_.push_back(service);
  by_tag_[tag] = service;
  return Error();
}

Error ServiceManager::Start(StartStage stage) {
  std::vector<ServicePtr> list;
  {
    std::lock_guard lock(mu_);
    if (started_ && stage_ >= stage) AlreadyStarted();
    started_ = true;
    stage_ = stage;
    // Copied so that the services start without the lock.
    list = services_;
  }
  return StartAtStage(logger_, list, "service", stage);
}

Error ServiceManager::Close() {
  std::lock_guard lock(mu_);
  // From here on Create only stores a service, until the next Start. Unlike in OutboundManager,
  // the lock stays held while the entries close, so Get and Services wait for that.
  started_ = false;
  auto list = std::move(services_);
  services_.clear();
  return CloseAll<Service>(logger_, list, [](const Service& c) { return DisplayName("service", c); });
}

std::optional<ServicePtr> ServiceManager::Get(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return std::nullopt;
  return it->second;
}

std::vector<ServicePtr> ServiceManager::Services() {
  std::lock_guard lock(mu_);
  // A copy: services created or replaced later do not show in it, and its pointers keep the listed
  // ones alive.
  return services_;
}

Error ServiceManager::Remove(const std::string&) { return Errorf("not implemented"); }

}  // namespace corvane::adapter
