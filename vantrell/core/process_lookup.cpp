#include "vantrell/core/process_lookup.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace vantrell {
namespace {

constexpr size_t kInodeCacheLimit = 65536;

}  // namespace

OwnerSource OwnerSource::System() {
  OwnerSource s;
  s.find_socket = [](Proto p, const Address& local, uint16_t lport, const Address& remote,
                     uint16_t rport) -> uint64_t {
    auto r = tarvo::platform::FindSocket(p, local.ToIPAddr(), lport, remote.ToIPAddr(), rport);
    return r.ok() && r->has_value() ? (*r)->inode : 0;
  };
  s.list_pids = [] { return tarvo::platform::ListProcessIds(); };
  s.last_pid = [] { return tarvo::platform::LastCreatedPid(); };
  s.is_process = [](uint32_t id) { return tarvo::platform::IsProcessId(id); };
  s.same_network = [](uint32_t pid) {
    // The deciding thread's namespace is the one whose packets it sees.
    thread_local const uint64_t ours = tarvo::platform::CurrentNetworkNamespace();
    const uint64_t theirs = tarvo::platform::ProcessNetworkNamespace(pid);
    return ours == 0 || theirs == 0 || theirs == ours;
  };
  s.exe_link = [](uint32_t pid) -> std::optional<std::string> {
    auto r = tarvo::platform::ProcessExecutableLink(pid);
    if (!r.ok()) return std::nullopt;
    // A compatibility loader's program is named by its command line, which
    // changes without an exec: such processes are always read again.
    if (tarvo::platform::IsCompatibilityLoaderPath(*r)) return std::nullopt;
    return *r;
  };
  s.socket_inodes = [](uint32_t pid) {
    auto r = tarvo::platform::ProcessSocketInodes(pid);
    return r.ok() ? *r : std::vector<uint64_t>{};
  };
  s.inode_owner = [](uint64_t inode) -> std::optional<uint32_t> {
    auto r = tarvo::platform::FindSocketInodeOwner(inode);
    if (!r.ok()) return std::nullopt;
    return *r;
  };
  s.image_path = [](uint32_t pid) -> std::optional<std::string> {
    if (pid == 0) return std::nullopt;
    auto r = tarvo::platform::ProcessImagePath(pid);
    if (!r.ok() || r->empty()) return std::nullopt;
    return *r;
  };
  s.server_prefix = [](uint32_t pid) { return tarvo::platform::WineServerPrefix(pid); };
  s.program_prefix = [](uint32_t pid) { return tarvo::platform::WineProgramPrefix(pid); };
  return s;
}

bool OwnerLookup::RecheckDue(uint64_t now, const OwnerNeeds& needs) const {
  return needs.rules_generation != rules_generation_ || now - processes_checked_ >= kProcessRecheckMs;
}

bool OwnerLookup::RefreshProcesses(uint64_t now, const OwnerNeeds& needs, bool recheck_due) {
  const bool stale_rules = needs.rules_generation != rules_generation_;
  const bool recheck = stale_rules || (recheck_due && now - processes_checked_ >= kProcessRecheckMs);
  // Listing every process costs more than the rest of a decision, and on a
  // busy machine more than a program waits for its connection: it is only
  // done to notice an exec of a known process, or when the processes started
  // since the last look cannot be told apart more cheaply.
  const uint32_t last_pid = source_.last_pid ? source_.last_pid() : 0;
  if (!recheck && last_pid != 0 && last_pid == last_pid_seen_) return false;
  const uint32_t seen = last_pid_seen_;
  last_pid_seen_ = last_pid;
  bool added = false;
  // Ids are handed out in order: the new processes are among the ids given
  // since. Looking at each costs no more than listing every process while
  // there are no more of them than processes known.
  const uint32_t span = std::max<uint32_t>(64, static_cast<uint32_t>(processes_.size()));
  if (!recheck && seen != 0 && last_pid > seen && last_pid - seen <= span) {
    // Threads take ids too; taken for processes, each thread of a game would
    // have its descriptor table read again at every lookup.
    for (uint32_t pid = seen + 1; pid <= last_pid; ++pid) {
      if (processes_.count(pid)) continue;
      if (source_.is_process && !source_.is_process(pid)) continue;
      auto exe = source_.exe_link(pid);
      // The link is the program, except for a compatibility loader's.
      auto image = exe ? exe : source_.image_path(pid);
      if (!image) continue;
      Process& p = processes_[pid];
      p.image = *image;
      Classify(p, exe);
      p.candidate = needs.selects && needs.selects(p.image) && SameNetwork(pid);
      p.checked = now;
      if (p.candidate) candidates_.push_back(pid);
      if (p.server) servers_.push_back(pid);
      added = added || p.candidate;
    }
    return added;
  }
  std::vector<uint32_t> pids = source_.list_pids();
  std::unordered_set<uint32_t> alive(pids.begin(), pids.end());
  std::erase_if(processes_, [&](const auto& kv) { return !alive.count(kv.first); });
  for (uint32_t pid : pids) {
    auto it = processes_.find(pid);
    const bool fresh = it == processes_.end();
    if (!fresh && !recheck) continue;
    auto exe = source_.exe_link(pid);
    Process& p = processes_[pid];
    if (fresh || !exe || *exe != p.exe || stale_rules) {
      const bool was = !fresh && p.candidate;
      p.image = exe ? *exe : source_.image_path(pid).value_or(std::string());
      Classify(p, exe);
      p.candidate = !p.image.empty() && needs.selects && needs.selects(p.image) && SameNetwork(pid);
      added = added || (p.candidate && !was);
    }
    p.checked = now;
  }
  candidates_.clear();
  servers_.clear();
  for (const auto& [pid, p] : processes_) {
    if (p.candidate) candidates_.push_back(pid);
    if (p.server) servers_.push_back(pid);
  }
  if (recheck) processes_checked_ = now;
  rules_generation_ = needs.rules_generation;
  return added;
}

bool OwnerLookup::SameNetwork(uint32_t pid) const {
  return !source_.same_network || source_.same_network(pid);
}

void OwnerLookup::Classify(Process& p, const std::optional<std::string>& exe) {
  p.exe = exe.value_or(std::string());
  p.server = exe && tarvo::platform::IsWineServerPath(*exe);
  p.prefix_read = false;
  p.prefix.reset();
}

std::optional<tarvo::platform::WinePrefix> OwnerLookup::PrefixOf(uint32_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  Process& p = it->second;
  if (!p.prefix_read) {
    const auto& read = p.server ? source_.server_prefix : source_.program_prefix;
    if (read) p.prefix = read(pid);
    p.prefix_read = true;
  }
  return p.prefix;
}

uint32_t OwnerLookup::FromWineServers(uint64_t inode) {
  if (servers_.empty()) return 0;
  // The lowest selected program of each prefix: every Wine program of a
  // prefix shares its server, which cannot tell for whom it connects.
  std::vector<std::pair<tarvo::platform::WinePrefix, uint32_t>> programs;
  for (uint32_t pid : candidates_) {
    auto prefix = PrefixOf(pid);
    if (!prefix) continue;
    auto it =
        std::find_if(programs.begin(), programs.end(), [&](const auto& e) { return e.first == *prefix; });
    if (it == programs.end()) {
      programs.emplace_back(*prefix, pid);
    } else {
      it->second = std::min(it->second, pid);
    }
  }
  if (programs.empty()) return 0;
  for (uint32_t server : servers_) {
    auto prefix = PrefixOf(server);
    if (!prefix) continue;
    auto it =
        std::find_if(programs.begin(), programs.end(), [&](const auto& e) { return e.first == *prefix; });
    if (it == programs.end()) continue;
    for (uint64_t i : source_.socket_inodes(server)) {
      if (i == inode) {
        inode_owner_[inode] = it->second;
        return it->second;
      }
    }
  }
  return 0;
}

uint32_t OwnerLookup::FromCandidates(uint64_t inode, bool udp) {
  if (inode_owner_.size() > kInodeCacheLimit) inode_owner_.clear();
  uint32_t found = 0;
  // Only the candidates: walking every known process for the few a rule may
  // select cost more than the rest of an unselected program's decision.
  for (uint32_t pid : candidates_) {
    for (uint64_t i : source_.socket_inodes(pid)) {
      inode_owner_[i] = pid;
      if (i == inode && (found == 0 || pid < found)) found = pid;
    }
  }
  // A Wine program's datagrams leave through its own descriptor; only a new
  // connection is the server's alone.
  if (found == 0 && !udp) found = FromWineServers(inode);
  return found;
}

OwnerResult OwnerLookup::Find(bool udp, const Address& local, uint16_t port, const Address& remote,
                              uint16_t remote_port, uint64_t now, const OwnerNeeds& needs) {
  if (!local.v6) {
    if (uint32_t pid = CacheGet(local.v4(), port, udp, now)) return OwnerResult{pid};
  }
  // While no program a rule may select runs and no other owner is wanted,
  // no socket is worth looking up: every connection is another program's.
  // The holder of a socket that is sending existed before this look, so a
  // game started just now is among the processes looked at.
  bool refreshed = false;
  if (!needs.every_owner) {
    RefreshProcesses(now, needs, false);
    if (candidates_.empty() && RecheckDue(now, needs)) RefreshProcesses(now, needs, true);
    if (candidates_.empty()) return OwnerResult{0, true};
    refreshed = true;
  }
  using Proto = tarvo::platform::SocketProtocol;
  uint64_t inode = source_.find_socket(udp ? Proto::kUdp : Proto::kTcp, local, port, remote, remote_port);
  if (inode == 0) return OwnerResult{};
  uint32_t pid = 0;
  auto known = inode_owner_.find(inode);
  if (known != inode_owner_.end() && processes_.count(known->second)) {
    pid = known->second;
  } else {
    // New processes are looked at before a miss is believed; every known one
    // is read again for an exec only when none of the candidates holds it.
    if (!refreshed) RefreshProcesses(now, needs, false);
    pid = FromCandidates(inode, udp);
    // The processes started since were looked at just now; a second look
    // only when the known ones are due to be read again for an exec.
    if (pid == 0 && RecheckDue(now, needs) && RefreshProcesses(now, needs, true)) {
      pid = FromCandidates(inode, udp);
    }
  }
  if (pid == 0) {
    if (!needs.every_owner) return OwnerResult{0, true};
    ++table_scans_;
    pid = source_.inode_owner(inode).value_or(0);
    if (pid == 0) return OwnerResult{};
    if (inode_owner_.size() < kInodeCacheLimit) inode_owner_[inode] = pid;
  }
  if (!local.v6) CachePut(local.v4(), port, pid, udp, now);
  return OwnerResult{pid};
}

std::optional<std::string> OwnerLookup::ImagePath(uint32_t pid) const {
  if (pid == 0) return std::nullopt;
  return source_.image_path(pid);
}

uint32_t OwnerLookup::CacheGet(uint32_t addr, uint16_t port, bool udp, uint64_t now) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(CacheKey(addr, port, udp));
  if (it == cache_.end()) return 0;
  if (now > it->second.time && now - it->second.time >= kPidCacheLifetimeMs) return 0;
  return it->second.pid;
}

void OwnerLookup::CachePut(uint32_t addr, uint16_t port, uint32_t pid, bool udp, uint64_t now) {
  std::unique_lock lock(mu_);
  cache_[CacheKey(addr, port, udp)] = Cached{pid, now};
}

void OwnerLookup::CacheForget(uint32_t addr, uint16_t port, bool udp) {
  std::unique_lock lock(mu_);
  cache_.erase(CacheKey(addr, port, udp));
}

void OwnerLookup::CachePurge(uint64_t now, uint64_t max_age) {
  std::unique_lock lock(mu_);
  std::erase_if(cache_,
                [&](const auto& kv) { return now > kv.second.time && now - kv.second.time >= max_age; });
}

void OwnerLookup::CacheClear() {
  {
    std::unique_lock lock(mu_);
    cache_.clear();
  }
  processes_.clear();
  candidates_.clear();
  servers_.clear();
  inode_owner_.clear();
  rules_generation_ = ~0ull;
  last_pid_seen_ = 0;
}

std::string ProcessNameOf(const std::string& image_path) {
  size_t cut = image_path.find_last_of("\\/");
  return cut == std::string::npos ? image_path : image_path.substr(cut + 1);
}

void CopyUtf8(char* out, size_t room, std::string_view text) {
  size_t cut = std::min(text.size(), room - 1);
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xc0) == 0x80) --cut;
  }
  std::memcpy(out, text.data(), cut);
  out[cut] = '\0';
}

}  // namespace vantrell
