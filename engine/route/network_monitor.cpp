/*
 * Keeps a cached list of interfaces, works out which one carries the IPv4 default route, and tells
 * the callbacks when that changes. NetworkUpdated only sets a deadline; the Loop thread waits it
 * out, refreshes the finder and runs Check, which asks the chooser for an index and looks it up in
 * the finder's list. Start does the same refresh and check on its caller before the thread exists.
 * mu_ covers the deadline and the thread's life, state_mu_ the current interface, and neither is
 * held while callbacks run. callbacks_ has no lock, so it must be complete before Start.
 */
#include "engine/route/network_monitor.h"

#include <limits>

namespace corvane::route {
namespace {

Error NoSuchInterface() { return Error::New("no such network interface"); }

adapter::NetworkInterface FromPlatform(const platform::NetInterface& i) {
  adapter::NetworkInterface out;
  out.index = static_cast<int>(i.index);
  out.mtu = static_cast<int>(i.mtu);
  out.name = i.name;
  out.hardware_addr = i.hardware_addr;
  out.flags = i.flags;
  out.addresses = i.addresses;
  return out;
}

// Zones aside: a destination rarely names the link of a link-local address.
bool SameAddress(const IPAddr& a, const IPAddr& b) {
  // Unmapping both sides lets an IPv4-mapped IPv6 address equal its plain IPv4 form. Two invalid
  // addresses don't count as the same.
  IPAddr x = a.Unmap(), y = b.Unmap();
  return x.Is4() == y.Is4() && x.IsValid() && y.IsValid() && x.As16() == y.As16();
}

bool Running(const adapter::NetworkInterface& i) {
  return (i.flags & platform::kInterfaceUp) != 0 && (i.flags & platform::kInterfaceRunning) != 0;
}

constant::InterfaceType KindOf(const platform::Adapter& a) {
  switch (a.if_type) {
    case platform::kIfTypeWifi:
      return constant::InterfaceTypeWIFI;
    case platform::kIfTypeWwan:
      return constant::InterfaceTypeCellular;
    case platform::kIfTypeEthernet:
      return a.hardware ? constant::InterfaceTypeEthernet : constant::InterfaceTypeOther;
    default:
      return constant::InterfaceTypeOther;
  }
}

}  // namespace

// The source runs and the entries are converted before the lock is taken, so readers wait only for
// the move. If the source fails, the previous list stays in place.
Error InterfaceFinder::Update() {
  auto list = source_();
  if (!list.ok()) return list.error();
  std::vector<adapter::NetworkInterface> fresh;
  fresh.reserve(list->size());
  for (const auto& i : *list) fresh.push_back(FromPlatform(i));
  std::unique_lock lock(mu_);
  list_ = std::move(fresh);
  return {};
}

std::vector<adapter::NetworkInterface> InterfaceFinder::Interfaces() const {
  std::shared_lock lock(mu_);
  return list_;
}

Result<adapter::NetworkInterface> InterfaceFinder::ByName(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& i : list_) {
    if (i.name == name) return i;
  }
  return NoSuchInterface();
}

Result<adapter::NetworkInterface> InterfaceFinder::ByIndex(int index) const {
  std::shared_lock lock(mu_);
  for (const auto& i : list_) {
    if (i.index == index) return i;
  }
  return NoSuchInterface();
}

Result<adapter::NetworkInterface> InterfaceFinder::ByAddr(const IPAddr& address) const {
  const IPAddr ip = address.Unmap();
  std::shared_lock lock(mu_);
  for (const auto& i : list_) {
    if (!Running(i)) continue;
    for (const auto& p : i.addresses) {
      if (SameAddress(p.addr, ip)) return i;
    }
  }
  // Here list order decides, not prefix length: the first running interface with a matching subnet
  // is returned.
  for (const auto& i : list_) {
    if (!Running(i)) continue;
    for (const auto& p : i.addresses) {
      if (p.IsValid() && p.Contains(ip)) return i;
    }
  }
  return NoSuchInterface();
}

std::optional<DefaultChoice> PickDefaultInterface(const std::vector<platform::Adapter>& adapters,
                                                  const std::vector<platform::Ipv4Route>& routes) {
  std::optional<DefaultChoice> best;
  uint64_t best_metric = std::numeric_limits<uint64_t>::max();
  for (const auto& r : routes) {
    if (r.prefix_len != 0) continue;
    for (const auto& a : adapters) {
      if (a.index != r.interface_index) continue;
      if (!a.up || !a.hardware || a.if_type == platform::kIfTypeLoopback) break;
      // Widened before adding, so a large metric can't wrap round to a small, winning sum. A route
      // metric of 20 on an interface metric of 5 gives 25 and beats 0 on 35.
      uint64_t metric = uint64_t{r.metric} + a.ipv4_metric;
      if (metric < best_metric) {
        best_metric = metric;
        best = DefaultChoice{static_cast<int>(a.index), KindOf(a)};
      }
      break;
    }
  }
  return best;
}

// Adapters and routes are two separate reads, so they can disagree; a route whose adapter is not
// in the list is passed over.
Result<std::optional<DefaultChoice>> SystemDefaultInterface() {
  auto adapters = platform::ListAdapters();
  if (!adapters.ok()) return adapters.error();
  auto routes = platform::ListIpv4Routes();
  if (!routes.ok()) return routes.error();
  return PickDefaultInterface(*adapters, *routes);
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(std::shared_ptr<InterfaceFinder> finder,
                                                 std::shared_ptr<log::ContextLogger> logger, Chooser chooser,
                                                 std::chrono::milliseconds settle)
    : finder_(std::move(finder)), logger_(std::move(logger)), chooser_(std::move(chooser)), settle_(settle) {}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

void DefaultInterfaceMonitor::RegisterCallback(Callback callback) {
  callbacks_.push_back(std::move(callback));
}

// started_ is never cleared, so a second call fails even when the first ended in an error, and so
// does a call after Close.
Error DefaultInterfaceMonitor::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closed_) return Error::New("interface monitor already started");
    started_ = true;
  }
  if (Error err = finder_->Update()) return err;
  if (Error err = Check()) return err;
  std::lock_guard lock(mu_);
  // Close may have run during the first check, when there was no thread to join; starting one now
  // would leave it running with nobody to stop it.
  if (!closed_) thread_ = std::thread([this] { Loop(); });
  return {};
}

// Overwrites any earlier deadline. With a settle time of 1 s, updates at 0, 0.4 and 0.8 s lead to
// one check at 1.8 s. An update that comes before the thread runs is kept in due_ and found by
// Loop.
void DefaultInterfaceMonitor::NetworkUpdated() {
  std::lock_guard lock(mu_);
  due_ = std::chrono::steady_clock::now() + settle_;
  cv_.notify_all();
}

std::optional<adapter::NetworkInterface> DefaultInterfaceMonitor::DefaultInterface() const {
  std::lock_guard lock(state_mu_);
  return current_;
}

Error DefaultInterfaceMonitor::Close() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    // Taking the thread out under the lock means one caller joins it and later calls find nothing
    // to join. The join itself happens unlocked, because Loop needs mu_ to see closed_ and return.
    // A callback on the monitor's thread must not call Close, as it would join itself.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  return {};
}

void DefaultInterfaceMonitor::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || due_.has_value(); });
    if (closed_) return;
    // Each update pushes the check back, so a burst of changes is read once,
    // after it has settled.
    while (!closed_ && due_ && std::chrono::steady_clock::now() < *due_) {
      // A copy, because wait_until takes its time by reference and NetworkUpdated may change due_
      // while the lock is released.
      auto until = *due_;
      cv_.wait_until(lock, until);
    }
    if (closed_) return;
    // Cleared before unlocking, so an update that arrives during the check sets a new deadline and
    // gets its own round.
    due_.reset();
    lock.unlock();
    if (Error err = finder_->Update()) logger_->Error("update interfaces: ", err);
    if (Error err = Check()) logger_->Error("check default interface: ", err);
    lock.lock();
  }
}

// If the chooser fails, current_ stays as it was and no callback runs.
Error DefaultInterfaceMonitor::Check() {
  auto choice = chooser_();
  if (!choice.ok()) return choice.error();
  std::optional<adapter::NetworkInterface> next;
  if (*choice) {
    auto found = finder_->ByIndex((*choice)->index);
    if (found.ok()) {
      next = std::move(*found);
    } else {
      // The interface list lagged behind the routes: keep what is known.
      next.emplace();
      next->index = (*choice)->index;
    }
    next->type = (*choice)->type;
  }
  {
    std::lock_guard lock(state_mu_);
    if (next) {
      // The name counts as well as the index: an entry first known only by index 7, with an empty
      // name, is reported again once the list supplies its name.
      if (current_ && current_->index == next->index && current_->name == next->name) {
        current_ = next;  // same interface; addresses may have moved
        return {};
      }
      current_ = next;
      reported_none_ = false;
    } else {
      // reported_none_ starts false, so a first check that finds no default route is reported as a
      // loss too.
      if (reported_none_) return {};
      current_.reset();
      reported_none_ = true;
    }
  }
  // state_mu_ is released by now, so a callback can call DefaultInterface without deadlock and
  // gets the new state.
  for (const auto& cb : callbacks_) cb(next);
  return {};
}

}  // namespace corvane::route
