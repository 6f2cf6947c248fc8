#include "vantrell/core/runtime.h"

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "platform/dns_servers.h"
#include "vantrell/core/packet_path.h"

namespace vantrell {
namespace {

constexpr uint32_t kQueueLength = 16384;

tarvo::platform::SteeringRules DefaultSteering() {
  tarvo::platform::SteeringRules r;
  r.chain = "VANTRELL";
  r.queue = kTcpRelayPort;
  r.own_mark = kOwnSocketMark;
  r.direct_mark = kDirectMark;
  r.proxy_mark = kProxyMark;
  r.tcp_port = kTcpRelayPort;
  r.udp_port = kUdpRelayPort;
  r.route_table = kTcpRelayPort;
  r.rule_priority = 10034;
  return r;
}

// The host's classifier reads these texts; only the access row and the
// catch-all apply here.
void LogOpenFailure(int code) {
  if (code == EPERM || code == EACCES) {
    LogMessage(
        "Failed to open WinDivert (%lu): Access denied - make sure Vantrell is running as Administrator.",
        static_cast<unsigned long>(code));
  } else {
    LogMessage(
        "Failed to open WinDivert (%lu): Ensure Vantrell is installed correctly and running as "
        "Administrator.",
        static_cast<unsigned long>(code));
  }
}

const char* ActionName(uint32_t action) {
  switch (action) {
    case kActionProxy:
      return "PROXY";
    case kActionDirect:
      return "DIRECT";
    case kActionBlock:
      return "BLOCK";
    default:
      return "DIRECT";
  }
}

}  // namespace

Runtime::Runtime() : steering_(DefaultSteering()) {
  relays_.start = [this] {
    tcp_relay_.Start();
    // UDP goes only through SOCKS5: without one at Start there is no UDP relay.
    if (core_.proxies.HasUsableSocks5()) udp_relay_.Start();
    return true;
  };
  relays_.stop = [this] {
    udp_relay_.Stop();
    tcp_relay_.Stop();
  };
  relays_.list_connections = [this](flow_info* records, uint32_t room) { return tcp_relay_.List(records, room); };
  core_.rules.SetDomainRulesAppearedHook([this] {
    if (core_.frame.running.load() != 0) (void)tarvo::platform::FlushSystemDnsCache();
  });
}

Runtime::~Runtime() {
  Stop();
  core_.proxies.CloseAssociations();
}

int Runtime::Start() {
  Frame& f = core_.frame;
  if (f.running.load() != 0) return 0;
  core_.dns.Clear();
  core_.decisions.Clear();
  if (core_.rules.domain_rules_present()) (void)tarvo::platform::FlushSystemDnsCache();
  f.running.store(1, std::memory_order_release);

  if (relays_.start) {
    if (!relays_.start()) {
      f.running.store(0, std::memory_order_release);
      return 0;
    }
    relays_started_ = true;
  }
  purge_thread_ = std::thread([this] { PurgeThread(); });

  // The processes are listed before any connection waits for a decision:
  // the first ones then only look at the processes started since.
  core_.rules.RefreshFlags();
  core_.owners.Prime(NowMs(), core_.Needs());
  auto queue = tarvo::platform::PacketQueue::Open(steering_.queue, kQueueLength);
  tarvo::Error failure;
  if (!queue.ok()) {
    failure = queue.error();
  } else {
    queue_ = std::move(*queue);
    // What an earlier run (or one that died) marked would otherwise be
    // steered by these rules as it was then, without being decided again.
    ClearMarks();
    failure = tarvo::platform::InstallSteering(steering_);
  }
  if (failure) {
    int code = tarvo::SysErrorCode(failure);
    LogOpenFailure(code != 0 ? code : EIO);
    f.running.store(0, std::memory_order_release);
    WakeAndJoin();
    return 0;
  }
  core_.owners.ResetCounters();
  // Without socket events the owner comes from the socket tables alone.
  LogMessage("Process lookup: socket layer unavailable (%lu), using the TCP table scan",
             static_cast<unsigned long>(ENOSYS));
  packet_thread_ = std::thread([this] { PacketThread(); });

  LogMessage("Vantrell started");
  LogMessage("Local relay: localhost:%d", kTcpRelayPort);
  auto configs = core_.proxies.Snapshot();
  for (const auto& c : configs) {
    LogMessage("Proxy config ID %u: %s %s:%u", c.id, c.type == ProxyType::kSocks5 ? "SOCKS5" : "HTTP",
               c.host.c_str(), c.port);
  }
  if (configs.empty()) LogMessage("Warning: No proxy configs configured");
  bool any_rule = false;
  core_.rules.ForEach([&](const std::string& process, uint32_t action) {
    any_rule = true;
    LogMessage("Rule: %s -> %s", process.c_str(), ActionName(action));
  });
  if (!any_rule) LogMessage("No rules configured - all traffic will be direct");
  return 1;
}

void Runtime::WakeAndJoin() {
  {
    std::lock_guard lock(wake_mu_);
    wake_.notify_all();
  }
  if (queue_) queue_->Shutdown();
  if (packet_thread_.joinable()) packet_thread_.join();
  if (queue_) tarvo::platform::RemoveSteering(steering_);  // a failed Start's partial rules
  queue_.reset();
  if (relays_started_ && relays_.stop) relays_.stop();
  relays_started_ = false;
  if (purge_thread_.joinable()) purge_thread_.join();
}

int Runtime::Stop() {
  Frame& f = core_.frame;
  if (f.running.load() == 0) return 0;
  // No association can come up for what is left of the run.
  udp_relay_.AbortHandshakes();
  // The rules go first, while the packet thread still answers: packets that
  // wait in the queue pass, instead of being dropped with the queue.
  tarvo::platform::RemoveSteering(steering_);
  {
    std::lock_guard lock(wake_mu_);
    f.running.store(0, std::memory_order_release);
  }
  if (queue_) queue_->Shutdown();
  if (packet_thread_.joinable()) packet_thread_.join();
  queue_.reset();
  WakeAndJoin();
  // The connections go on while no run steers them: they go direct, and the
  // next run decides them anew rather than finding this run's marks.
  ClearMarks();
  core_.flows.Clear();
  core_.reports.Clear();
  core_.owners.CacheClear();
  core_.udp_direct_marks.Clear();
  LogMessage("Vantrell stopped");
  return 1;
}

void Runtime::ClearMarks() {
  // Without connection tracking over netlink nothing can be cleared, and
  // there is no line for it among the library's messages.
  for (uint32_t mark : {steering_.direct_mark, steering_.proxy_mark}) {
    (void)tarvo::platform::ClearConnectionMarks(mark, 0xffffffff);
  }
}

void Runtime::PacketThread() {
  unsigned long failures = 0;
  while (core_.frame.running.load(std::memory_order_acquire) != 0) {
    auto packet = queue_->Receive();
    if (!packet.ok()) {
      if (core_.frame.running.load() == 0 || tarvo::platform::PacketQueue::IsShutdown(packet.error())) return;
      unsigned long code = static_cast<unsigned long>(tarvo::SysErrorCode(packet.error()));
      ++failures;
      if (failures == 1 || failures % 1000 == 0) {
        LogMessage("Failed to receive packet (%lu), %lu consecutive failures", code, failures);
      }
      if (failures == 5000) {
        LogMessage("Packet capture keeps failing (%lu) - traffic is not being redirected. Restart Vantrell.",
                   code);
      }
      if (failures > 10 || failures == 5000) {
        std::unique_lock lock(wake_mu_);
        wake_.wait_for(lock, std::chrono::milliseconds(failures > 1000 ? 100 : 5),
                       [this] { return core_.frame.running.load() == 0; });
      }
      continue;
    }
    failures = 0;
    PacketVerdict v = HandlePacket(core_, packet->data, packet->len, packet->inbound);
    if (tarvo::Error e = queue_->Verdict(packet->id, v.accept, v.mark)) {
      NoteVerdictFailure(core_, static_cast<unsigned long>(tarvo::SysErrorCode(e)), packet->data, packet->len,
                         packet->inbound);
    }
  }
}

void Runtime::PurgeThread() {
  uint64_t next_purge = NowMs() + 30000;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(250),
                         [this] { return core_.frame.running.load() == 0; })) {
        return;
      }
    }
    uint64_t now = NowMs();
    for (const auto& m : core_.udp_direct_marks.TakeDue(now)) {
      tarvo::platform::ClearConnectionMark(true, m.src.ToIPAddr(), m.src_port, m.dst.ToIPAddr(), m.dst_port);
    }
    // A proxied socket silent for longer than the window is decided anew at
    // its next datagram: without its mark that datagram reaches the packet
    // thread instead of the relay, and nothing of it is lost.
    for (const auto& f : core_.flows.NewlySilentUdpFlows(now)) {
      tarvo::platform::ClearConnectionMark(true, f.client.ToIPAddr(), f.key.client_port, f.dest.ToIPAddr(),
                                           f.dest_port);
    }
    if (now < next_purge) continue;
    next_purge = now + 30000;
    core_.flows.Purge(now);
    core_.owners.CachePurge(now, kPidCacheLifetimeMs);
    core_.dns.Purge(now);
  }
}

std::string Runtime::ProcessNameFor(uint32_t pid) {
  const uint64_t now = NowMs();
  int expected = 0;
  const bool own_cache = names_busy_.compare_exchange_strong(expected, 1);
  NameSlot& slot = names_[pid % 64];
  std::string name;
  if (own_cache && slot.pid == pid && now - slot.time < 10000) {
    name = slot.name;
  } else {
    auto path = core_.owners.ImagePath(pid);
    if (path) name = ProcessNameOf(*path);
    if (own_cache) {
      slot.pid = pid;
      slot.time = now;
      CopyUtf8(slot.name, sizeof(slot.name), name);
    }
  }
  if (own_cache) names_busy_.store(0);
  return name;
}

uint32_t Runtime::GetFlows(flow_info* records, uint32_t count) {
  if (records == nullptr || count == 0) return 0;
  const uint32_t room = std::min<uint32_t>(count, 400);
  uint32_t n = 0;
  if (relays_.list_connections) n = std::min(room, relays_.list_connections(records, room));
  const uint64_t now = NowMs();
  core_.flows.ForEachUdp(now, 30000, [&](const FlowView& v) {
    if (n >= room) return false;
    flow_info& r = records[n++];
    std::memset(&r, 0, sizeof(r));
    r.id = 0x8000000000000000ull + static_cast<uint64_t>(v.key.client_port) * 2 + (v.key.is_ipv6 ? 1 : 0);
    r.pid = v.pid;
    r.proxy_config_id = v.proxy_config_id;
    r.rule_id = v.rule_id;
    r.age_ms = 0xFFFFFFFFu;
    r.bytes_up = v.bytes_up;
    r.bytes_down = v.bytes_down;
    r.dest_port = v.dest_port;
    r.is_udp = 1;
    r.is_ipv6 = v.key.is_ipv6 ? 1 : 0;
    std::memcpy(r.dest_addr, v.dest.bytes, v.dest.v6 ? 16 : 4);
    return true;
  });
  for (uint32_t i = 0; i < n; ++i) {
    flow_info& r = records[i];
    CopyUtf8(r.process_name, sizeof(r.process_name), r.pid != 0 ? ProcessNameFor(r.pid) : std::string());
    Address dest = r.is_ipv6 ? Address::V6(r.dest_addr) : Address::V4(0);
    if (!r.is_ipv6) std::memcpy(dest.bytes, r.dest_addr, 4);
    char name[256];
    if (core_.dns.Lookup(dest, name, now) && name[0] != '\0' && std::strlen(name) < 64) {
      std::memcpy(r.dest_host, name, std::strlen(name) + 1);
    } else {
      CopyUtf8(r.dest_host, sizeof(r.dest_host), dest.Text());
    }
  }
  return n;
}

namespace {
std::mutex g_runtime_mu;
Runtime* g_runtime = nullptr;
}  // namespace

Runtime& GetRuntime() {
  std::lock_guard lock(g_runtime_mu);
  if (g_runtime == nullptr) g_runtime = new Runtime;
  return *g_runtime;
}

void EndRuntime() {
  std::lock_guard lock(g_runtime_mu);
  delete g_runtime;  // stops a run that is still going
  g_runtime = nullptr;
}

}  // namespace vantrell
