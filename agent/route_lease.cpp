/*
 * Gives the relay addresses of a proxy profile host routes through the physical gateway and tracks
 * them in a lease. Installing reads the relay hosts from the profile, resolves them to public IPv4
 * addresses, picks the default interface, sweeps stale rows if no other agent holds the lock, then
 * adds and verifies the /32 routes. The lease records only the rows it added; a refresher thread
 * renews them and Close removes them. One mutex guards that list and the thread, and a shared file
 * lock keeps other agents from sweeping.
 */
#include "agent/route_lease.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/system.h"

namespace tarvo::agent {
namespace {

using Json = nlohmann::ordered_json;

std::string Addr(uint32_t a) { return platform::Ipv4ToString(a); }

// The loose view of the profile: keys match without regard to case (an exact
// match wins, else the last matching key), other keys are ignored, and a value of
// the wrong type refuses the whole document.
struct BadProfile {};

// nullptr means the key is absent, while a JSON null comes back as a pointer to it. obj must be an
// object, since asking an array's iterator for a key throws.
const Json* Field(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string StringField(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) throw BadProfile{};
  return v->get<std::string>();
}

uint32_t PortField(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return 0;
  // A number with a fraction or exponent is refused even when whole, such as 8443.0. The parser
  // stores negative integers as signed, so -1 gets past the unsigned branch and fails the second
  // range check.
  if (!v->is_number_integer()) throw BadProfile{};
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > 65535) throw BadProfile{};
    return static_cast<uint32_t>(n);
  }
  auto n = v->get<int64_t>();
  if (n < 0 || n > 65535) throw BadProfile{};
  return static_cast<uint32_t>(n);
}

// An object, or null standing for an empty one; anything else refuses the document.
const Json* ObjectOrNull(const Json* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) throw BadProfile{};
  return v;
}

// The lock's directory, made 0700 when missing, must be a real directory of
// ours that nobody else may write to: anyone who can create the lock file
// first could hold it and stop every sweep.
bool PrivateLockDirectory(const std::string& lock_path) {
  auto slash = lock_path.rfind('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : lock_path.substr(0, slash);
  if (platform::MakePrivateDirs(dir)) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

corvane::Error AddProxyTransportEndpoint(std::set<std::string>& hosts, std::string_view host, uint32_t port) {
  std::string_view h = TrimSpace(host);
  // The length of 7 is given because the NUL in the middle would otherwise end the set. Port 0 is
  // what PortField returns for a missing or null port, so that case ends here too.
  if (h.empty() || h.find_first_of(std::string_view(" \t\r\n\0/\\", 7)) != std::string_view::npos ||
      port == 0) {
    return corvane::Error::New("server host or port is empty/invalid");
  }
  if (h.size() > kMaxHostNameBytes) return corvane::Error::New("server host exceeds DNS name limit");
  hosts.insert(ToLower(h));
  return {};
}

corvane::Result<std::vector<std::string>> ExtractProxyTransportEndpointHosts(std::string_view profile) {
  const corvane::Error bad =
      corvane::Error::New("invalid proxy profile JSON while reading transport endpoints");
  Json doc = Json::parse(profile.begin(), profile.end(), nullptr, false);
  if (doc.is_discarded()) return bad;
  std::set<std::string> hosts;
  bool found_transport = false;
  try {
    const Json* root = ObjectOrNull(&doc);
    const Json* outbounds = root ? Field(*root, "outbounds") : nullptr;
    if (outbounds != nullptr && !outbounds->is_null() && !outbounds->is_array()) return bad;
    // Type errors anywhere refuse the document, so check it whole before walking.
    if (outbounds != nullptr && outbounds->is_array()) {
      for (const auto& ob : *outbounds) {
        const Json* o = ObjectOrNull(&ob);
        if (o == nullptr) continue;
        // The results are dropped on purpose: the calls are made for the BadProfile they throw.
        // Thus a wrong type in the last outbound gives the general JSON error even if an earlier
        // endpoint is invalid too.
        StringField(*o, "type");
        StringField(*o, "tag");
        StringField(*o, "server");
        PortField(*o, "server_port");
        for (const char* path : {"direct", "mow", "relay2", "relay3"}) {
          if (const Json* p = ObjectOrNull(Field(*o, path))) {
            StringField(*p, "server");
            PortField(*p, "server_port");
          }
        }
      }
    }
    if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) {
      return corvane::Error::New("proxy profile has no outbounds");
    }
    for (const auto& ob : *outbounds) {
      const Json* o = ObjectOrNull(&ob);
      if (o == nullptr) continue;
      std::string type = StringField(*o, "type");
      std::string tag = StringField(*o, "tag");
      if (type == "hysteria2" && tag == "game-transport") {
        found_transport = true;
        if (auto err =
                AddProxyTransportEndpoint(hosts, StringField(*o, "server"), PortField(*o, "server_port"))) {
          return corvane::Wrap(err, "invalid Hysteria2 endpoint");
        }
      } else if (type == "tarvo-race" && tag == "game-race") {
        for (const char* path : {"direct", "mow", "relay2", "relay3"}) {
          const Json* p = ObjectOrNull(Field(*o, path));
          // An absent path is skipped here, and a null or empty object just below, having no
          // server and port 0. A path with only one of the two goes on and fails the whole
          // profile.
          if (p == nullptr && Field(*o, path) == nullptr) continue;
          std::string server = p ? StringField(*p, "server") : std::string();
          uint32_t port = p ? PortField(*p, "server_port") : 0;
          if (server.empty() && port == 0) continue;
          if (auto err = AddProxyTransportEndpoint(hosts, server, port)) {
            return corvane::Wrap(err, "invalid Packet Race endpoint");
          }
        }
      }
    }
  } catch (const BadProfile&) {
    return bad;
  } catch (const nlohmann::json::exception&) {
    return bad;
  }
  // Race paths add hosts but do not stand in for the game-transport outbound. The hosts are a set
  // of lower-case names, so a server that appears in both counts once.
  if (!found_transport)
    return corvane::Error::New("proxy profile is missing the game-transport Hysteria2 endpoint");
  if (hosts.empty() || hosts.size() > kMaxTransportEndpoints) {
    return corvane::Errorf("proxy profile has an unsupported number of Tarvo transport endpoints: {}",
                           hosts.size());
  }
  return std::vector<std::string>(hosts.begin(), hosts.end());
}

corvane::Error ValidateProxyTransportAddress(uint32_t a) {
  struct Range {
    uint32_t base;
    int bits;
  };
  // Besides loopback, link-local, private and multicast space, this refuses the
  // whole of 0.0.0.0/8, shared address space, the benchmarking range the
  // product's own tunnel uses, reserved space and the broadcast address: none of
  // them can be a relay on the internet.
  static constexpr Range kRefused[] = {
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15
      {0xE0000000, 4},   // 224.0.0.0/4
      {0xF0000000, 4},   // 240.0.0.0/4, 255.255.255.255 included
  };
  for (const auto& r : kRefused) {
    uint32_t mask = ~uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base)
      return corvane::Error::New("only public unicast IPv4 transport endpoints are supported");
  }
  return {};
}

corvane::Result<std::vector<uint32_t>> LookupProxyTransportIPv4(
    std::chrono::steady_clock::time_point deadline, const std::string& name) {
  return platform::ResolveIpv4(name, deadline);
}

corvane::Result<std::vector<uint32_t>> ResolveProxyTransportEndpointAddresses(
    std::chrono::steady_clock::time_point deadline, const std::vector<std::string>& hosts,
    const ProxyTransportLookup& lookup) {
  if (hosts.empty() || hosts.size() > kMaxTransportEndpoints) {
    return corvane::Error::New("transport endpoint host list is empty or too large");
  }
  std::set<uint32_t> addresses;
  for (const auto& host : hosts) {
    // A literal address in a refused range fails the whole call, whereas looked-up answers are
    // filtered further down.
    if (auto literal = platform::ParseIpv4(host)) {
      if (auto err = ValidateProxyTransportAddress(*literal)) {
        return corvane::Wrapf(err, "transport endpoint {}", Quote(host));
      }
      addresses.insert(*literal);
      continue;
    }
    in6_addr v6{};
    // c_str() would end at a NUL and hide the rest from inet_pton, so such a name is not tested
    // here. An IPv6 literal is refused before it could reach the lookup.
    if (host.find('\0') == std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      return corvane::Wrapf(corvane::Error::New("only public unicast IPv4 transport endpoints are supported"),
                            "transport endpoint {}", Quote(host));
    }
    auto found = lookup(deadline, host);
    if (!found) return corvane::Wrapf(found.error(), "resolve Tarvo transport endpoint {}", Quote(host));
    bool any = false;
    for (uint32_t a : *found) {
      if (ValidateProxyTransportAddress(a)) continue;
      addresses.insert(a);
      any = true;
    }
    if (!any) {
      return corvane::Errorf("transport endpoint {} did not resolve to a supported public IPv4 address",
                             Quote(host));
    }
  }
  // Checked again because one host may give several addresses, so an accepted host list can still
  // exceed the limit.
  if (addresses.empty() || addresses.size() > kMaxTransportEndpoints) {
    return corvane::Errorf("resolved Tarvo transport endpoint count is unsupported: {}", addresses.size());
  }
  return std::vector<uint32_t>(addresses.begin(), addresses.end());
}

ProxyTransportHostRouteLease::ProxyTransportHostRouteLease(std::shared_ptr<ProxyTransportRouteTable> table)
    : table_(std::move(table)) {}

// Stops and joins the refresher but removes no route; that takes Close. The join is done with mu_
// released, because the thread needs mu_ to wake and see its flag.
ProxyTransportHostRouteLease::~ProxyTransportHostRouteLease() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) *stop_ = true;
    t = std::move(refresher_);
  }
  stop_cv_.notify_all();
  if (t.joinable()) t.join();
}

void ProxyTransportHostRouteLease::HoldLock(std::unique_ptr<platform::FileLock> lock) {
  std::lock_guard<std::mutex> guard(mu_);
  lock_ = std::move(lock);
}

void ProxyTransportHostRouteLease::AddOwned(const ProxyTransportHostRoute& route) {
  std::lock_guard<std::mutex> lock(mu_);
  created_.push_back(route);
}

std::vector<ProxyTransportHostRoute> ProxyTransportHostRouteLease::Owned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

// Stays true after the refresher has ended itself on a failure, since a finished thread is
// joinable until Close or the destructor joins it.
bool ProxyTransportHostRouteLease::RefresherStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refresher_.joinable();
}

// Does nothing without a callback, without owned routes or while a refresher exists. Routes must
// therefore be added first.
void ProxyTransportHostRouteLease::StartRefresh(std::function<void(const corvane::Error&)> on_failure,
                                                std::chrono::milliseconds interval) {
  if (!on_failure) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (created_.empty() || refresher_.joinable()) return;
  // Each thread gets a flag of its own, so Close can drop stop_ and a later start isn't stopped by
  // the old value.
  auto stop = std::make_shared<bool>(false);
  stop_ = stop;
  refresher_ = std::thread([this, stop, on_failure = std::move(on_failure), interval] {
    std::unique_lock<std::mutex> lk(mu_);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (stop_cv_.wait_until(lk, next, [&] { return *stop; })) return;
      // Counts from the planned time, not from the end of the pass, so slow passes do not push
      // later ones back. The first pass comes one interval after the start.
      next += interval;
      if (auto err = RefreshLocked()) {
        // The callback runs on this thread with mu_ released, so it may call methods that lock. It
        // must not call Close, which would make the thread join itself. No further pass follows a
        // failure.
        lk.unlock();
        on_failure(err);
        return;
      }
    }
  });
}

corvane::Error ProxyTransportHostRouteLease::RefreshOwned() {
  std::lock_guard<std::mutex> lock(mu_);
  return RefreshLocked();
}

// Needs mu_ held by the caller. One listing serves all routes, and each must be the only row for
// its destination and still match ours before it is renewed; a second row, even beside our own,
// ends the pass. Routes earlier in the list have been renewed by then.
corvane::Error ProxyTransportHostRouteLease::RefreshLocked() {
  auto rows = table_->List();
  if (!rows) return rows.error();
  for (const auto& route : created_) {
    int same_destination = 0;
    const ProxyTransportHostRoute* row = nullptr;
    for (const auto& r : *rows) {
      if (r.destination == route.destination && r.prefix_len == route.prefix_len) {
        ++same_destination;
        row = &r;
      }
    }
    if (same_destination != 1 || !SameRouteIdentity(*row, route)) {
      return corvane::Errorf("Tarvo /32 route lease for {} is missing or contested", Addr(route.destination));
    }
    if (auto err = table_->Refresh(route, kProxyTransportRouteLifetime)) {
      return corvane::Wrapf(err, "refresh Tarvo /32 route lease for {}", Addr(route.destination));
    }
  }
  return {};
}

// Stops the refresher first, so no pass can run during removal, then deletes in reverse order of
// adding. Routes that could not be removed stay in created_, so Close can be called again to retry
// them. The file lock is not released here.
corvane::Error ProxyTransportHostRouteLease::Close() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) *stop_ = true;
    stop_.reset();
    t = std::move(refresher_);
  }
  stop_cv_.notify_all();
  if (t.joinable()) t.join();  // a pass in progress finishes first

  std::lock_guard<std::mutex> lock(mu_);
  std::vector<corvane::Error> failures;
  std::vector<ProxyTransportHostRoute> kept;
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    const auto& route = *it;
    auto rows = table_->List();
    if (!rows) {
      failures.push_back(rows.error());
      kept.push_back(route);
      continue;
    }
    // One matching row is ours to delete. Two or more can't be told apart, and a row with the same
    // destination but another identity is no longer the one we added, so in both cases nothing is
    // deleted and the route is reported.
    int same_identity = 0;
    bool same_destination = false;
    for (const auto& r : *rows) {
      if (SameRouteIdentity(r, route)) ++same_identity;
      if (r.destination == route.destination && r.prefix_len == route.prefix_len) same_destination = true;
    }
    if (same_identity == 1) {
      auto err = table_->Delete(route);
      if (err && !IsRouteNotFound(err)) {
        failures.push_back(corvane::Wrapf(err, "remove Tarvo /32 route {}", Addr(route.destination)));
        kept.push_back(route);
      }
    } else if (same_identity >= 2) {
      failures.push_back(
          corvane::Errorf("refusing ambiguous cleanup of Tarvo /32 route {}", Addr(route.destination)));
      kept.push_back(route);
    } else if (same_destination) {
      failures.push_back(
          corvane::Errorf("Tarvo /32 route identity changed before cleanup for {}", Addr(route.destination)));
      kept.push_back(route);
    }
    // Otherwise the route has already gone.
  }
  created_ = std::move(kept);
  return corvane::JoinLines(failures);
}

// The cause is returned either way. The lease comes back with it only if some route could not be
// removed, so the caller still has something to call Close on.
LeaseResult RollbackProxyTransportHostRoutes(std::unique_ptr<ProxyTransportHostRouteLease> lease,
                                             const corvane::Error& cause) {
  if (!lease) return {nullptr, cause};
  auto err = lease->Close();
  if (!err) return {nullptr, cause};
  return {std::move(lease), corvane::JoinLines({cause, corvane::Wrap(err, "roll back scoped Tarvo routes")})};
}

LeaseResult EnsureProxyTransportHostRoutes(std::shared_ptr<ProxyTransportRouteTable> table,
                                           const std::vector<uint32_t>& addresses, uint32_t interface_index,
                                           uint32_t next_hop) {
  if (!table || interface_index == 0 || next_hop == 0) {
    return {nullptr, corvane::Error::New("invalid physical interface route parameters")};
  }
  if (addresses.empty() || addresses.size() > kMaxTransportEndpoints) {
    return {nullptr, corvane::Error::New("empty or oversized Tarvo transport endpoint set")};
  }
  // All addresses are checked before the first row is added, so a refused one needs no rollback.
  for (uint32_t a : addresses) {
    if (auto err = ValidateProxyTransportAddress(a)) return {nullptr, err};
  }
  std::set<uint32_t> ordered(addresses.begin(), addresses.end());
  auto lease = std::make_unique<ProxyTransportHostRouteLease>(table);

  for (uint32_t a : ordered) {
    auto rows = table->List();
    if (!rows) return RollbackProxyTransportHostRoutes(std::move(lease), rows.error());
    std::vector<ProxyTransportHostRoute> existing;
    for (const auto& r : *rows) {
      if (r.destination == a && r.prefix_len == 32) existing.push_back(r);
    }
    if (existing.empty()) {
      ProxyTransportHostRoute route;
      route.destination = a;
      route.interface_index = interface_index;
      route.next_hop = next_hop;
      route.metric = kProxyTransportRouteMetric;
      route.protocol = kProxyTransportRouteProtocol;
      route.origin = kProxyTransportRouteOrigin;
      route.valid_lifetime = kProxyTransportRouteLifetime;
      route.preferred_lifetime = kProxyTransportRouteLifetime;
      if (auto err = table->Add(route)) {
        return RollbackProxyTransportHostRoutes(std::move(lease),
                                                corvane::Wrapf(err, "add scoped /32 route for {}", Addr(a)));
      }
      // Recorded before the check below, so that a rollback from there on also removes this row.
      lease->AddOwned(route);
      auto after = table->List();
      if (!after) return RollbackProxyTransportHostRoutes(std::move(lease), after.error());
      int same = 0;
      for (const auto& r : *after) same += SameRouteIdentity(r, route) ? 1 : 0;
      if (same != 1) {
        return RollbackProxyTransportHostRoutes(
            std::move(lease), corvane::Errorf("Windows did not retain the exact /32 route for {}", Addr(a)));
      }
    } else if (existing.size() == 1 && existing[0].interface_index == interface_index &&
               existing[0].next_hop == next_hop) {
      continue;  // someone else's route that already does the job; not ours to renew or remove
    } else {
      return RollbackProxyTransportHostRoutes(
          std::move(lease), corvane::Errorf("conflicting pre-existing /32 route for {}", Addr(a)));
    }
  }
  // The lease may own nothing when suitable routes were already there; StartRefresh and Close then
  // have no route to act on.
  return {std::move(lease), {}};
}

LeaseResult InstallProxyTransportRouteLease(std::string_view profile, std::string_view underlay,
                                            const LeaseEnvironment& env) {
  std::string_view wanted = TrimSpace(underlay);
  // With no underlay named the result has neither lease nor error, so a caller can't take the lack
  // of an error as proof of a lease.
  if (wanted.empty()) return {};
  auto hosts = ExtractProxyTransportEndpointHosts(profile);
  if (!hosts) return {nullptr, hosts.error()};
  auto deadline = std::chrono::steady_clock::now() + kEndpointResolveTimeout;
  auto addresses = ResolveProxyTransportEndpointAddresses(deadline, *hosts, env.lookup);
  if (!addresses) return {nullptr, addresses.error()};

  // Chosen after the lookups, which may take a while, so that the index and gateway are fresh when
  // the routes go in. A failed listing gives the same error as a changed interface.
  auto candidates = InterfaceRouteCandidates(env.underlay);
  std::optional<PhysicalInterfaceCandidate> chosen;
  if (candidates) chosen = ChoosePhysicalDefaultInterface(*candidates);
  if (!chosen || !EqualFold(chosen->name, wanted)) {
    return {nullptr,
            corvane::Error::New("selected physical Tarvo underlay changed before endpoint route setup")};
  }
  if (chosen->ambiguous_gateway || !chosen->default_gateway || *chosen->default_gateway == 0) {
    return {nullptr,
            corvane::Error::New("selected physical Tarvo underlay has no unique IPv4 default gateway")};
  }

  // Routes have no lifetime here: rows of an agent that died stay until someone
  // removes them. Only an agent that finds no other live holder of the lock may
  // sweep, so a running agent's routes are never taken from it.
  // Nothing here waits on the lock for long: without it the lease simply
  // neither sweeps nor is protected from a sweep.
  std::unique_ptr<platform::FileLock> lock;
  if (!env.lock_path.empty() && PrivateLockDirectory(env.lock_path)) {
    if (auto opened = platform::FileLock::Open(env.lock_path)) {
      lock = std::move(*opened);
      bool held = false;
      // Getting the exclusive lock shows that no other agent holds a share. After the sweep it is
      // turned into the shared one, which is kept with the lease.
      if (lock->TryExclusive()) {
        (void)SweepStaleProxyTransportRoutes(*env.table);
        held = lock->TryShared();
      }
      // Another agent may be sweeping right now; that takes a moment only.
      for (int i = 0; i < 20 && !held; ++i) {
        held = lock->TryShared();
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!held) lock.reset();
    }
  }
  auto result =
      EnsureProxyTransportHostRoutes(env.table, *addresses, chosen->index, *chosen->default_gateway);
  // A lease left by an incomplete rollback gets the lock too, since its rows may still be in the
  // table.
  if (result.lease) result.lease->HoldLock(std::move(lock));
  return result;
}

}  // namespace tarvo::agent
