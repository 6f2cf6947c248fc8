/*
 * Keeps the DNS servers under one shared_mutex, as a list in creation order and an index by tag,
 * with separate slots for the default and the fake-IP server. Start runs a lifecycle stage over a
 * copy of the list and resolves dependencies only at the start stage. Lookups take the shared lock
 * and return shared pointers, so a server found stays alive after it is replaced or removed.
 * Initialize has to come before the start stage if no default server will exist by then.
 */
#include "engine/dns/transport_manager.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/sys_error.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/constant/timeout.h"

namespace corvane::dns {

namespace {

std::string Name(const adapter::DNSTransport& t) { return "dns/" + t.Type() + "[" + t.Tag() + "]"; }

// The fake-IP server's store as the routing core reads it.
class FakeIPStoreView final : public adapter::FakeIPStore {
 public:
  explicit FakeIPStoreView(std::shared_ptr<dns::FakeIPStore> store) : store_(std::move(store)) {}
  bool Contains(const IPAddr& address) const override { return store_->Contains(address); }
  std::optional<std::string> Lookup(const IPAddr& address) const override { return store_->Lookup(address); }

 private:
  std::shared_ptr<dns::FakeIPStore> store_;
};

Error StartAll(adapter::DNSTransport& t, adapter::StartStage stage) { return t.Start(stage); }

}  // namespace

void TransportManager::Initialize(Fallback fallback) {
  std::unique_lock lock(access_);
  fallback_ = std::move(fallback);
}

Error TransportManager::Create(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                               const std::string& tag, const std::string& type,
                               std::shared_ptr<option::Record> options) {
  if (tag.empty()) return tarvo::SysError(EINVAL);
  auto made = registry_->CreateDNSTransport(ctx, std::move(logger), tag, type, std::move(options));
  if (!made.ok()) return made.error();
  adapter::DNSTransportPtr transport = std::move(made).value();

  std::unique_lock lock(access_);
  if (started_) {
    // A server created after start has missed the stages already run, so it goes through the whole
    // list here, before the tables change; a failure leaves the old server registered.
    for (auto stage : adapter::ListStartStages()) {
      if (Error err = StartAll(*transport, stage)) {
        return Errorf("{} dns/{}[{}]: {}", adapter::StageString(stage), type, tag, err.Text());
      }
    }
  }
  // Everything that can refuse the new server is checked before the old one
  // leaves, so a refused replacement keeps the server that was there.
  auto old = by_tag_.find(tag);
  adapter::DNSTransportPtr replaced = old == by_tag_.end() ? nullptr : old->second;
  // The role goes to the configured tag or, with none configured, to a server that finds it empty
  // or replaces its holder. Creating a and then b without a configured tag makes a the default,
  // and recreating a keeps it there.
  bool becomes_default = tag == default_tag_ || (default_tag_.empty() && (!default_ || default_ == replaced));
  if (becomes_default && type == "fakeip") return Error::New("default server cannot be fakeip");
  std::shared_ptr<FakeIPTransport> fake_ip;
  if (type == "fakeip") {
    if (fake_ip_ && fake_ip_ != replaced) return Error::New("multiple fakeip server are not supported");
    fake_ip = std::dynamic_pointer_cast<FakeIPTransport>(transport);
  }
  if (replaced) {
    if (started_) {
      if (Error err = replaced->Close()) {
        return Errorf("close {}: {}", Name(*replaced), err.Text());
      }
    }
    // The new server is appended further down, so replacing a in [a, b] yields [b, a].
    std::erase(transports_, replaced);
    // A replaced default or fake-IP server hands its role to the new one.
    if (default_ == replaced) default_ = nullptr;
    if (fake_ip_ == replaced) fake_ip_ = nullptr;
  }
  transports_.push_back(transport);
  by_tag_[tag] = transport;
  // Indexes dependents by what they need: if a needs b, the list for b gains a, which Remove
  // reads. b need not exist yet; StartTransports reports it if it is still missing.
  for (const auto& dependency : transport->Dependencies()) depend_by_tag_[dependency].push_back(tag);
  if (becomes_default) {
    default_ = transport;
    if (started_) logger_->Info("updated default server to ", tag);
  }
  if (type == "fakeip") fake_ip_ = fake_ip;
  return {};
}

Error TransportManager::Remove(const std::string& tag) {
  adapter::DNSTransportPtr transport;
  {
    std::unique_lock lock(access_);
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return Errorf("transport not found: {}", tag);
    for (const auto& dependent : depend_by_tag_[tag]) {
      if (by_tag_.count(dependent) != 0) return Errorf("transport {} is depended on by {}", tag, dependent);
    }
    transport = it->second;
    by_tag_.erase(it);
    std::erase(transports_, transport);
    for (const auto& dependency : transport->Dependencies()) std::erase(depend_by_tag_[dependency], tag);
    // No other server is promoted; the role stays empty until a later Create or the fallback at
    // the start stage fills it.
    if (default_ == transport) default_ = nullptr;
    if (fake_ip_ == transport) fake_ip_ = nullptr;
    if (!started_) return {};
  }
  // Closed outside the lock, so lookups do not wait for it.
  if (Error err = transport->Close()) return Errorf("close {}: {}", Name(*transport), err.Text());
  return {};
}

Error TransportManager::Start(adapter::StartStage stage) {
  std::vector<adapter::DNSTransportPtr> list;
  {
    std::unique_lock lock(access_);
    // Stages must rise strictly: repeating one or going back while started is a programming error
    // and aborts. Close clears started_, which lifts the check.
    if (started_ && stage_ >= stage) {
      logger_->Error("already started");
      std::abort();
    }
    started_ = true;
    stage_ = stage;
    if (stage == adapter::StartStateStart) {
      if (!default_tag_.empty() && by_tag_.count(default_tag_) == 0) {
        return Errorf("default DNS server not found: {}", default_tag_);
      }
      // The fallback server joins both the list and the tag index, so the copy taken below starts
      // it along with the others.
      if (!default_) {
        if (!fallback_) return Error::New("default DNS server fallback: no fallback");
        auto made = fallback_();
        if (!made.ok()) return Wrap(made.error(), "default DNS server fallback");
        adapter::DNSTransportPtr transport = std::move(made).value();
        transports_.push_back(transport);
        by_tag_[transport->Tag()] = transport;
        default_ = transport;
      }
    }
    // Copied so that the lock is free while servers start: StartTransports takes it again through
    // Transport, and one thread must not lock a shared_mutex twice.
    list = transports_;
  }
  if (stage == adapter::StartStateStart) return StartTransports(list);
  for (const auto& t : list) {
    if (Error err = StartAll(*t, stage)) {
      return Errorf("{} {}: {}", adapter::StageString(stage), Name(*t), err.Text());
    }
  }
  return {};
}

// Starts servers in repeated passes, taking those whose dependencies have all started. With [a, b]
// and a needing b, the first pass skips a and starts b, and the second starts a; with [b, a] one
// pass is enough. A pass that starts nothing means a cycle or a missing tag.
Error TransportManager::StartTransports(const std::vector<adapter::DNSTransportPtr>& transports) {
  std::set<std::string> started;
  taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
  for (;;) {
    bool progress = false;
    for (const auto& t : transports) {
      if (started.count(t->Tag()) != 0) continue;
      bool ready = true;
      for (const auto& d : t->Dependencies()) ready = ready && started.count(d) != 0;
      if (!ready) continue;
      started.insert(t->Tag());
      progress = true;
      // A server that is no Lifecycle counts as started without a call, so those depending on it
      // can go on.
      if (auto* lifecycle = dynamic_cast<adapter::Lifecycle*>(t.get())) {
        monitor.Start("start ", Name(*t));
        Error err = lifecycle->Start(adapter::StartStateStart);
        monitor.Finish();
        if (err) return Errorf("start {}: {}", Name(*t), err.Text());
      }
    }
    if (started.size() >= transports.size()) return {};
    if (progress) continue;

    // Nothing could start: name the first dependency that blocks, following
    // it until a tag repeats or is missing.
    adapter::DNSTransportPtr current;
    for (const auto& t : transports) {
      if (started.count(t->Tag()) == 0) {
        current = t;
        break;
      }
    }
    std::vector<std::string> chain = {current->Tag()};
    for (;;) {
      std::string problem;
      // After a pass without progress current has an unstarted dependency, so problem gets a tag.
      // If a needs b and b needs a, the chain grows to a, b, then meets a again and the error
      // reads "a -> b -> a".
      for (const auto& d : current->Dependencies()) {
        if (started.count(d) == 0) {
          problem = d;
          break;
        }
      }
      if (std::find(chain.begin(), chain.end(), problem) != chain.end()) {
        std::string text;
        for (const auto& c : chain) text += c + " -> ";
        return Errorf("circular server dependency: {}{}", text, problem);
      }
      auto next = Transport(problem);
      if (!next) return Errorf("dependency[{}] not found for server[{}]", problem, current->Tag());
      chain.push_back(problem);
      current = *next;
    }
  }
}

Error TransportManager::Close() {
  std::vector<adapter::DNSTransportPtr> list;
  {
    std::unique_lock lock(access_);
    if (!started_) return {};
    started_ = false;
    // Taking the list out lets the servers close without the lock. Errors are collected, so one
    // failing server does not keep the rest open, and a second Close finds started_ false and
    // returns.
    list.swap(transports_);
  }
  taskmonitor::Monitor monitor(logger_, constant::StopTimeout);
  std::vector<Error> errors;
  for (const auto& t : list) {
    monitor.Start("close server/", t->Type(), "[", t->Tag(), "]");
    Error err = t->Close();
    monitor.Finish();
    if (err) errors.push_back(Errorf("close server/{}[{}]: {}", t->Type(), t->Tag(), err.Text()));
  }
  return Join(errors);
}

adapter::DNSTransportPtr TransportManager::Default() {
  std::shared_lock lock(access_);
  return default_;
}

std::optional<adapter::DNSTransportPtr> TransportManager::Transport(const std::string& tag) {
  std::shared_lock lock(access_);
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return std::nullopt;
  return it->second;
}

std::vector<adapter::DNSTransportPtr> TransportManager::Transports() {
  std::shared_lock lock(access_);
  return transports_;
}

std::shared_ptr<FakeIPTransport> TransportManager::FakeIPServer() const {
  std::shared_lock lock(access_);
  return fake_ip_;
}

std::shared_ptr<adapter::FakeIPStore> TransportManager::FakeIP() const {
  auto server = FakeIPServer();
  if (!server) return nullptr;
  // The view shares ownership of the store, so it stays usable after the server is replaced or
  // removed.
  return std::make_shared<FakeIPStoreView>(server->Store());
}

// For the dialers an unknown tag gives a null pointer, where the non-const overload gives an empty
// optional; the constness of the manager picks between them.
std::shared_ptr<adapter::DNSTransport> TransportManager::Transport(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : it->second;
}

std::shared_ptr<adapter::DNSTransport> TransportManager::Default() const {
  std::shared_lock lock(access_);
  return default_;
}

size_t TransportManager::Count() const {
  std::shared_lock lock(access_);
  return transports_.size();
}

}  // namespace corvane::dns
