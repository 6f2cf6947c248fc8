/*
 * Holds lists of headless rules that come from inline options, a watched local file or an HTTP
 * download, and matches flows against them. Each source ends in Install, which builds a new list
 * aside, swaps it in under access_ and then tells the registered callbacks. Matching copies the
 * shared pointer to the current list and works unlocked, so a reload never disturbs a match under
 * way. A local set loads when it is created and begins watching in StartContext. A remote set
 * loads from cache or network in StartContext, after which PostStart launches an update loop that
 * runs until its context is cancelled, as Close does.
 */
#include "engine/route/rule/rule_set.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/json.h"
#include "engine/common/srs/ip_set.h"
#include "engine/common/srs/read.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule {

namespace {

// Searches depth first and stops at the first hit. Logical rules are never handed to the test
// themselves, only the default rules below them, and inversion plays no part.
template <typename Test>
bool AnyRule(const std::vector<option::HeadlessRule>& rules, const Test& test) {
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      if (AnyRule(r.logical_options.rules, test)) return true;
    } else if (test(r.default_options)) {
      return true;
    }
  }
  return false;
}

// Works from the options, not the built rules, so the metadata describes what was loaded and stays
// valid after the rules are dropped.
adapter::RuleSetMetadata MetadataOf(const std::vector<option::HeadlessRule>& rules) {
  adapter::RuleSetMetadata m;
  m.contains_process_rule = AnyRule(rules, [](const option::DefaultHeadlessRule& r) {
    return !r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() ||
           !r.package_name.empty();
  });
  m.contains_wifi_rule = AnyRule(rules, [](const option::DefaultHeadlessRule& r) {
    return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
  });
  // Addresses may come as text prefixes or as a ready-made ip_set, and either one counts. Source
  // address conditions do not.
  m.contains_ip_cidr_rule = AnyRule(
      rules, [](const option::DefaultHeadlessRule& r) { return !r.ip_cidr.empty() || r.ip_set != nullptr; });
  return m;
}

// Destination IP sets of a rule and its members, whatever their inversion.
void CollectIPSets(const adapter::Rule& rule, std::vector<std::shared_ptr<const srs::IPSet>>& out) {
  if (const auto* d = dynamic_cast<const DefaultRule*>(&rule)) {
    for (auto& set : d->DestinationIPSets()) out.push_back(set);
  } else if (const auto* l = dynamic_cast<const LogicalRule*>(&rule)) {
    for (const auto& member : l->members()) CollectIPSets(*member, out);
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file is no error here: the failed insertion marks buf, not in, so an empty string is
  // returned and the decoder has to judge it.
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return std::move(buf).str();
}

// An outbound as the dialer a download goes through.
class OutboundDialer final : public adapter::Dialer {
 public:
  explicit OutboundDialer(adapter::OutboundPtr outbound) : outbound_(std::move(outbound)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    co_return co_await outbound_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override {
    co_return co_await outbound_->ListenPacket(std::move(ctx), std::move(destination));
  }

 private:
  adapter::OutboundPtr outbound_;
};

// The manager is looked up now but the outbound only when the returned function runs, so a missing
// manager or detour shows up as an error at the set's start. An unknown detour name is refused and
// does not fall back to the default outbound.
RemoteRuleSet::DialerSource OutboundManagerDialers(const ContextPtr& ctx) {
  auto manager = adapter::LookupService<adapter::OutboundManager>(ctx);
  return [manager](const std::string& detour) -> Result<std::shared_ptr<adapter::Dialer>> {
    if (!manager) return Error::New("missing outbound manager");
    adapter::OutboundPtr outbound;
    if (!detour.empty()) {
      auto found = manager->Outbound(detour);
      if (!found) return Error::New("download detour not found: " + detour);
      outbound = *found;
    } else {
      outbound = manager->Default();
      if (!outbound) return Error::New("missing default outbound");
    }
    return std::shared_ptr<adapter::Dialer>(std::make_shared<OutboundDialer>(std::move(outbound)));
  };
}

}  // namespace

// Shared part.

std::string RuleSetBase::String() const {
  std::shared_ptr<const RuleList> rules;
  {
    // The lock covers just the pointer copy. A swap during the loop below leaves this list alive
    // until the last reader lets go.
    std::shared_lock lock(access_);
    rules = rules_;
  }
  std::string s;
  for (const auto& r : *rules) s += (s.empty() ? "" : " ") + r->String();
  return s;
}

adapter::RuleSetMetadata RuleSetBase::Metadata() const {
  std::shared_lock lock(access_);
  return metadata_;
}

void RuleSetBase::IncRef() { refs_.fetch_add(1); }

// fetch_sub returns the count before the subtraction: 1 is the last regular release, and 0 means a
// release without a matching IncRef, which ends the process.
void RuleSetBase::DecRef() {
  if (refs_.fetch_sub(1) <= 0) {
    std::fprintf(stderr, "rule-set: negative refs\n");
    std::abort();
  }
}

// Does nothing while anyone holds a reference. Otherwise the rules go, but the metadata stays
// readable.
void RuleSetBase::Cleanup() {
  if (refs_.load() == 0) DropRules();
}

// Installs an empty list rather than a null pointer, because readers dereference rules_ without a
// check. A set without rules matches nothing.
void RuleSetBase::DropRules() {
  auto empty = std::make_shared<const RuleList>();
  std::unique_lock lock(access_);
  rules_ = std::move(empty);
}

bool RuleSetBase::Match(const adapter::InboundContext& metadata, adapter::RuleMatchFlags& flags) const {
  return MatchStatesWithBase(metadata, flags, 0) != 0;
}

// Returns the union of the states of all rules. There is no early exit on the first match, since a
// later rule may add states that the caller still needs. The caller's did_match is left as it was,
// because each rule writes to its own flags.
uint16_t RuleSetBase::MatchStatesWithBase(const adapter::InboundContext& metadata,
                                          adapter::RuleMatchFlags& flags, uint8_t base) const {
  std::shared_ptr<const RuleList> rules;
  {
    std::shared_lock lock(access_);
    rules = rules_;
  }
  uint16_t states = 0;
  for (const auto& rule : *rules) {
    // Each rule starts from clear match flags, keeping the two the rule_set
    // item set for this evaluation.
    adapter::RuleMatchFlags own{flags.ip_cidr_match_source, flags.ip_cidr_accept_empty, false,
                                flags.ignore_destination_ip_cidr_match};
    states |= rule->MatchStatesWithBase(metadata, own, base);
  }
  return states;
}

// The shared pointers keep the address sets alive for the caller even if a reload replaces the
// rules afterwards.
std::vector<std::shared_ptr<const srs::IPSet>> RuleSetBase::ExtractIPSet() const {
  std::shared_lock lock(access_);
  std::vector<std::shared_ptr<const srs::IPSet>> out;
  for (const auto& r : *rules_) CollectIPSets(*r, out);
  return out;
}

// Keep the handle: its pointer identity is what UnregisterCallback looks for. The callback is not
// run on registration, only after later installs.
adapter::RuleSet::CallbackHandle RuleSetBase::RegisterCallback(UpdateCallback callback) {
  auto handle = std::make_shared<const UpdateCallback>(std::move(callback));
  std::unique_lock lock(access_);
  callbacks_.push_back(handle);
  return handle;
}

void RuleSetBase::UnregisterCallback(const CallbackHandle& handle) {
  std::unique_lock lock(access_);
  std::erase(callbacks_, handle);
}

// All or nothing: the rules are built before anything is swapped, so one bad entry leaves the old
// rules and metadata in force. A failure in the third rule reads "parse rule_set.rules.[2]".
Error RuleSetBase::Install(const std::vector<option::HeadlessRule>& options) {
  auto rules = std::make_shared<RuleList>();
  rules->reserve(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    auto rule = NewHeadlessRule(ctx_, options[i]);
    if (!rule) return Wrapf(rule.error(), "parse rule_set.rules.[{}]", i);
    rules->push_back(std::move(*rule));
  }
  adapter::RuleSetMetadata metadata = MetadataOf(options);
  std::vector<CallbackHandle> callbacks;
  {
    std::unique_lock lock(access_);
    rules_ = std::move(rules);
    metadata_ = metadata;
    // Copied so the callbacks run after the lock is released. One that calls ExtractIPSet,
    // Metadata or UnregisterCallback on this set would otherwise block on access_ for good.
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) (*cb)(*this);
  return {};
}

// Both formats lead to the versioned form, which Upgrade turns into plain rules. An empty format
// is refused here, so a caller that wants a default has to fill it in first.
Result<option::PlainRuleSet> RuleSetBase::Decode(const ContextPtr& ctx, const std::string& format,
                                                 std::string_view bytes) {
  option::PlainRuleSetCompat compat;
  if (format == option::kRuleSetFormatBinary) {
    auto read = srs::Read(bytes, false);
    if (!read) return read.error();
    compat = std::move(*read);
  } else if (format == option::kRuleSetFormatSource) {
    auto json = ParseJSON(bytes);
    if (!json) return json.error();
    if (Error e = compat.Decode(ctx, *json)) return e;
  } else {
    return Error::New("unknown rule-set format: " + format);
  }
  return compat.Upgrade();
}

// Inline and local sets.

LocalRuleSet::LocalRuleSet(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                           const option::RuleSet& options)
    : RuleSetBase(std::move(ctx), std::move(logger), options.tag), format_(options.format) {}

namespace {
// Set while a watcher callback runs on the watcher's thread.
thread_local bool in_watcher_callback = false;
}  // namespace

// Can run on the watcher's thread, when a reload holds the last reference. Once the watcher has
// been moved out, Close finds none and only drops the rules.
LocalRuleSet::~LocalRuleSet() {
  if (in_watcher_callback && watcher_) {
    // The last holder let go inside a reload: the watcher cannot be closed
    // from its own thread, so another thread waits for it to end.
    std::thread([w = std::move(watcher_)] { w->Close(); }).detach();
  }
  (void)Close();
}

// Reads the first content at once, so bad rules or an unreadable file fail here and not at start.
// Inline sets return early and never get a watcher.
Result<std::shared_ptr<LocalRuleSet>> LocalRuleSet::New(ContextPtr ctx,
                                                        std::shared_ptr<log::ContextLogger> logger,
                                                        const option::RuleSet& options) {
  std::shared_ptr<LocalRuleSet> set(new LocalRuleSet(std::move(ctx), std::move(logger), options));
  if (options.type == option::kRuleSetTypeInline || options.type.empty()) {
    if (options.inline_options.rules.empty()) return Error::New("empty inline rule-set");
    if (Error e = set->Install(options.inline_options.rules)) return e;
    return set;
  }
  std::error_code ec;
  // Made absolute so that loads and the watcher keep naming the same file if the working directory
  // changes.
  set->path_ = std::filesystem::absolute(options.local_options.path, ec).string();
  if (ec) return Error::New(ec.message());
  if (Error e = set->Load()) return e;
  // The set owns the watcher and the watcher owns this callback, so a strong pointer here would be
  // a cycle and the set would never be freed.
  std::weak_ptr<LocalRuleSet> weak = set;
  // The watcher calls back on its own thread, one call at a time, so reloads
  // of this file never overlap and the newest file is the last installed.
  auto watcher = tarvo::platform::FileWatcher::Create({set->path_}, [weak](const std::string&) {
    in_watcher_callback = true;
    if (auto self = weak.lock()) {
      // A failed reload is only logged. Install swaps last, so the rules from the previous good
      // file stay in use.
      if (Error e = self->Load(); e && self->logger_) {
        self->logger_->ErrorContext(self->ctx_, "reload rule-set ", self->tag_, ": ", e.Text());
      }
    }
    // Reset only after self has gone out of scope, because releasing it may run the destructor,
    // which reads this flag.
    in_watcher_callback = false;
  });
  if (!watcher) return watcher.error();
  set->watcher_ = std::move(*watcher);
  return set;
}

// An empty format means source. The format is checked before the file is read, so a wrong one is
// reported even if the file is missing too.
Error LocalRuleSet::Load() {
  std::string format = format_.empty() ? option::kRuleSetFormatSource : format_;
  if (format != option::kRuleSetFormatBinary && format != option::kRuleSetFormatSource) {
    return Error::New("unknown rule-set format: " + format);
  }
  auto bytes = ReadWholeFile(path_);
  if (!bytes) return bytes.error();
  auto plain = Decode(ctx_, format, *bytes);
  if (!plain) return plain.error();
  return Install(plain->rules);
}

// Begins the watch that New prepared. Inline sets and closed ones have no watcher and succeed at
// once. The mutex keeps Close from taking the watcher away while it is being started.
asio::awaitable<Error> LocalRuleSet::StartContext(ContextPtr, std::shared_ptr<httpclient::StartContext>) {
  std::lock_guard lock(watcher_mu_);
  if (!watcher_) co_return Error();
  // Without a watch the set keeps the rules it has; that is no reason to
  // refuse the engine's start.
  if (Error err = watcher_->Start(); err && logger_) {
    logger_->ErrorContext(ctx_, "watch rule-set file", ": ", err.Text());
  }
  co_return Error();
}

// The watcher is moved out under the lock and closed outside it; a second call finds none. The
// rules are dropped only after that, as a reload still running could otherwise install them again.
Error LocalRuleSet::Close() {
  std::unique_ptr<tarvo::platform::FileWatcher> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Close();
  DropRules();
  return {};
}

// Remote sets.

RemoteRuleSet::RemoteRuleSet(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                             const option::RuleSet& options, DialerSource dialers)
    : RuleSetBase(ctx, std::move(logger), options.tag), options_(options), dialers_(std::move(dialers)) {
  auto interval = options.remote_options.update_interval;
  // Zero and negative intervals fall back to the default, which also keeps the update loop from
  // spinning.
  update_interval_ = interval > Duration(0) ? std::chrono::nanoseconds(interval) : kDefaultUpdateInterval;
  // The set's own context ends with the parent or through cancel_, so either one stops the update
  // loop.
  std::tie(own_ctx_, cancel_) = WithCancel(ctx);
  if (!dialers_) dialers_ = OutboundManagerDialers(ctx);
}

// Nothing is fetched or checked yet; a bad format or an unknown detour is reported by
// StartContext.
std::shared_ptr<RemoteRuleSet> RemoteRuleSet::New(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                                                  const option::RuleSet& options, DialerSource dialers) {
  return std::shared_ptr<RemoteRuleSet>(
      new RemoteRuleSet(std::move(ctx), std::move(logger), options, std::move(dialers)));
}

std::string RemoteRuleSet::last_etag() const {
  std::lock_guard lock(state_mu_);
  return last_etag_;
}

std::chrono::system_clock::time_point RemoteRuleSet::last_updated() const {
  std::lock_guard lock(state_mu_);
  return last_updated_;
}

// Unlike in a local set, an empty format is not read as source here but refused.
Error RemoteRuleSet::LoadBytes(std::string_view bytes) {
  const std::string& format = options_.format;
  if (format != option::kRuleSetFormatBinary && format != option::kRuleSetFormatSource) {
    return Error::New("unknown rule-set format: " + format);
  }
  auto plain = Decode(ctx_, format, bytes);
  if (!plain) return plain.error();
  return Install(plain->rules);
}

// Brings the set to a usable state: restores the cached copy if there is one that loads, else
// downloads and fails the start if that fails.
asio::awaitable<Error> RemoteRuleSet::StartContext(ContextPtr ctx,
                                                   std::shared_ptr<httpclient::StartContext> http) {
  executor_ = co_await asio::this_coro::executor;
  // Null when there is no cache file or it cannot store rule-sets; each use checks for that, and
  // the set then simply downloads.
  cache_file_ =
      std::dynamic_pointer_cast<adapter::RuleSetCache>(adapter::LookupService<adapter::CacheFile>(ctx_));
  auto dialer = dialers_(options_.remote_options.download_detour);
  if (!dialer) co_return dialer.error();
  dialer_ = std::move(*dialer);
  if (cache_file_) {
    if (auto saved = cache_file_->LoadRuleSet(tag_)) {
      // The time and ETag are taken over only if the saved content loads. After a broken copy both
      // stay unset, so the fetch below sends no stored ETag and gets a full body instead of a 304
      // with nothing behind it.
      if (Error e = LoadBytes(saved->Content)) {
        if (logger_) logger_->WarnContext(ctx_, "restore cached rule-set, will refetch", ": ", e.Text());
      } else {
        std::lock_guard lock(state_mu_);
        last_updated_ = saved->LastUpdated;
        last_etag_ = saved->LastEtag;
      }
    }
  }
  // The epoch means that nothing was restored. A cached copy of any age is good enough to start
  // with; UpdateLoop refreshes an old one right after PostStart.
  if (last_updated() == std::chrono::system_clock::time_point{}) {
    if (Error e = co_await Fetch(ctx, http)) co_return Wrap(e, "initial rule-set: " + tag_);
  }
  co_return Error();
}

// Makes one conditional request. 200 installs and saves the body, 304 only renews the time, and
// any other status is an error that leaves rules, time and ETag as they were.
asio::awaitable<Error> RemoteRuleSet::Fetch(ContextPtr ctx, std::shared_ptr<httpclient::StartContext> http) {
  const std::string& url = options_.remote_options.url;
  if (logger_) logger_->DebugContext(ctx_, "updating rule-set ", tag_, " from URL: ", url);
  std::shared_ptr<httpclient::Client> client;
  // The start context is there only during the engine's start; the update loop passes null and
  // gets a client of its own.
  if (http) {
    client = http->HTTPClient(options_.remote_options.download_detour, dialer_);
  } else {
    client = httpclient::NewEngineClient(ctx_, dialer_);
  }
  httpclient::Request request;
  request.url = url;
  request.max_body_bytes = kMaxRuleSetDownloadBytes;
  if (std::string etag = last_etag(); !etag.empty()) request.headers.push_back({"If-None-Match", etag});
  auto response = co_await client->Do(ctx, request);
  if (!response) co_return response.error();
  auto now = std::chrono::system_clock::now();
  if (response->status == 200) {
    // Loading comes before the time and ETag change. Were the ETag stored first, a body that fails
    // to parse would be answered with 304 next time and never be fetched again.
    if (Error e = LoadBytes(response->body)) co_return e;
    adapter::SavedBinary saved;
    {
      std::lock_guard lock(state_mu_);
      if (std::string etag = response->Get("ETag"); !etag.empty()) last_etag_ = etag;
      last_updated_ = now;
      saved = {response->body, now, last_etag_};
    }
    // A cache that cannot be written is logged and no more, since the new rules are already in
    // force.
    if (cache_file_) {
      if (Error e = cache_file_->SaveRuleSet(tag_, saved); e && logger_) {
        logger_->ErrorContext(ctx_, "save rule-set cache: ", e.Text());
      }
    }
    if (logger_) logger_->InfoContext(ctx_, "updated rule-set ", tag_);
    co_return Error();
  }
  // The rules in hand are still current, so just the time moves on. Saving it with the cached
  // content lets a restart count the copy as fresh instead of fetching it at once.
  if (response->status == 304) {
    {
      std::lock_guard lock(state_mu_);
      last_updated_ = now;
    }
    if (cache_file_) {
      if (auto saved = cache_file_->LoadRuleSet(tag_)) {
        saved->LastUpdated = now;
        if (Error e = cache_file_->SaveRuleSet(tag_, *saved)) {
          if (logger_) logger_->ErrorContext(ctx_, "save rule-set updated time: ", e.Text());
          co_return Error();
        }
      }
    }
    if (logger_) logger_->InfoContext(ctx_, "update rule-set ", tag_, ": not modified");
    co_return Error();
  }
  co_return Error::New("unexpected status: " + response->StatusText());
}

// Needs StartContext first, which stores the executor. The loop holds a shared pointer to the set,
// so dropping all other references does not end it; Close or the end of the parent context does.
Error RemoteRuleSet::PostStart() {
  if (!executor_) return Error::New("rule-set " + tag_ + " was not started");
  asio::co_spawn(*executor_, UpdateLoop(shared_from_this()), asio::detached);
  return {};
}

asio::awaitable<void> RemoteRuleSet::UpdateLoop(std::shared_ptr<RemoteRuleSet> self) {
  // Shared with the done callback, which may run after this loop ended.
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // Closing the set ends the wait at once.
  auto registration = self->own_ctx_->OnDone(
      [timer](const Error&) { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  auto fetch = [&]() -> asio::awaitable<void> {
    Error e = co_await self->Fetch(self->own_ctx_, nullptr);
    if (e) {
      // An error after cancellation is just the result of closing, so it is not logged.
      if (!self->own_ctx_->Done() && self->logger_) {
        self->logger_->ErrorContext(self->ctx_, "fetch rule-set ", self->tag_, ": ", e.Text());
      }
    } else if (self->refs() == 0) {
      self->DropRules();
    }
  };
  // Catches up on a copy restored from cache: saved 30 hours ago with an interval of 24, it is
  // fetched at once, while one saved an hour ago waits a full interval.
  if (std::chrono::system_clock::now() - self->last_updated() > self->update_interval_) co_await fetch();
  while (!self->own_ctx_->Done()) {
    // Counted from the end of the last fetch, whether it worked or not, so a failed update is
    // tried again only after a full interval.
    timer->expires_after(self->update_interval_);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The wait ends both on expiry and on cancellation, and ec is not looked at, so the context
    // tells which it was.
    if (self->own_ctx_->Done()) break;
    co_await fetch();
  }
}

Error RemoteRuleSet::Close() {
  cancel_({});
  DropRules();
  return {};
}

// A remote set is only constructed here and reports its problems at start, whereas inline and
// local sets load now and can fail. An empty type means inline, as in LocalRuleSet::New.
Result<std::shared_ptr<adapter::RuleSet>> NewRuleSet(const ContextPtr& ctx,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::RuleSet& options) {
  if (options.type == option::kRuleSetTypeRemote) {
    return std::shared_ptr<adapter::RuleSet>(RemoteRuleSet::New(ctx, std::move(logger), options));
  }
  if (options.type.empty() || options.type == option::kRuleSetTypeInline ||
      options.type == option::kRuleSetTypeLocal) {
    auto set = LocalRuleSet::New(ctx, std::move(logger), options);
    if (!set) return set.error();
    return std::shared_ptr<adapter::RuleSet>(std::move(*set));
  }
  return Error::New("unknown rule-set type: " + options.type);
}

}  // namespace corvane::rule
