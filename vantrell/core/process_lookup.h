#pragma once
// Which process owns the local end of a new flow, and what it runs. The kernel
// names the one socket of the flow; the process holding it is sought first
// among the programs a rule may select, so that connections of other programs
// cost no walk over every descriptor of the machine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process_owner.h"
#include "vantrell/core/address.h"

namespace vantrell {

inline constexpr uint64_t kPidCacheLifetimeMs = 30000;
// Known processes are checked again for an exec at most this often.
inline constexpr uint64_t kProcessRecheckMs = 1000;

// Where owners come from; the system by default, a fixture in tests.
struct OwnerSource {
  using Proto = tarvo::platform::SocketProtocol;
  // The inode of the flow's socket, 0 when there is none.
  std::function<uint64_t(Proto, const Address& local, uint16_t local_port, const Address& remote,
                         uint16_t remote_port)>
      find_socket;
  std::function<std::vector<uint32_t>()> list_pids;
  // Changes whenever a process is started; 0 when unknown.
  std::function<uint32_t()> last_pid;
  // False for a thread's id; unset: every id is a process.
  std::function<bool(uint32_t id)> is_process;
  // False for a process in another network namespace: the sockets whose
  // packets are decided here are not its own. Unset: every process.
  std::function<bool(uint32_t pid)> same_network;
  // The program a process runs when its executable link names it; nullopt
  // for a compatibility loader (then image_path names the program) or a gone process.
  std::function<std::optional<std::string>(uint32_t pid)> exe_link;
  std::function<std::vector<uint64_t>(uint32_t pid)> socket_inodes;
  // The walk over every process, for owners no rule selects.
  std::function<std::optional<uint32_t>(uint64_t inode)> inode_owner;
  std::function<std::optional<std::string>(uint32_t pid)> image_path;
  // Wine: the prefix a server serves, and the one a Wine program runs in;
  // nullopt for any other process. Unset: no Wine.
  std::function<std::optional<tarvo::platform::WinePrefix>(uint32_t pid)> server_prefix;
  std::function<std::optional<tarvo::platform::WinePrefix>(uint32_t pid)> program_prefix;
  static OwnerSource System();
};

// What the rules need of a lookup: whether a program may be selected at all,
// and whether owners of other programs are wanted anyway (a catch-all rule, a
// connection callback that reports them).
struct OwnerNeeds {
  std::function<bool(const std::string& image)> selects;
  bool every_owner = true;
  uint64_t rules_generation = 0;
};

struct OwnerResult {
  uint32_t pid = 0;
  bool unselected = false;  // no candidate holds the socket and no one else matters
};

class OwnerLookup {
 public:
  explicit OwnerLookup(OwnerSource source = OwnerSource::System()) : source_(std::move(source)) {}

  // Packet thread only, or before it runs.
  OwnerResult Find(bool udp, const Address& local, uint16_t port, const Address& remote, uint16_t remote_port,
                   uint64_t now, const OwnerNeeds& needs);
  std::optional<std::string> ImagePath(uint32_t pid) const;
  // Lists every process now, so that the first new flows after it only look
  // at the processes started since.
  void Prime(uint64_t now, const OwnerNeeds& needs) { RefreshProcesses(now, needs, true); }

  // The cache holds IPv4 owners for 30 s from their last store.
  uint32_t CacheGet(uint32_t addr, uint16_t port, bool udp, uint64_t now) const;
  void CachePut(uint32_t addr, uint16_t port, uint32_t pid, bool udp, uint64_t now);
  void CacheForget(uint32_t addr, uint16_t port, bool udp);
  void CachePurge(uint64_t now, uint64_t max_age);
  // Forgets everything learned (Stop).
  void CacheClear();

  void ResetCounters() {
    table_scans_ = 0;
    event_hits_ = 0;
  }
  long table_scans() const { return table_scans_.load(); }
  long event_hits() const { return event_hits_.load(); }

 private:
  struct Process {
    std::string exe;
    std::string image;
    bool candidate = false;
    bool server = false;  // a Wine server
    bool prefix_read = false;
    std::optional<tarvo::platform::WinePrefix> prefix;  // of a Wine server or program
    uint64_t checked = 0;
  };
  // True when a process became a candidate.
  bool RefreshProcesses(uint64_t now, const OwnerNeeds& needs, bool recheck_due);
  // Whether a refresh with recheck_due would read the known processes again.
  bool RecheckDue(uint64_t now, const OwnerNeeds& needs) const;
  // The candidate holding the socket; for TCP also the candidate a Wine
  // server that holds it stands for.
  uint32_t FromCandidates(uint64_t inode, bool udp);
  uint32_t FromWineServers(uint64_t inode);
  std::optional<tarvo::platform::WinePrefix> PrefixOf(uint32_t pid);
  // What the executable link says of a process: its program, whether it is a
  // Wine server; its prefix is read again when asked.
  static void Classify(Process& p, const std::optional<std::string>& exe);
  bool SameNetwork(uint32_t pid) const;
  static uint64_t CacheKey(uint32_t addr, uint16_t port, bool udp) {
    return static_cast<uint64_t>(addr) << 24 | static_cast<uint64_t>(port) << 1 | (udp ? 1 : 0);
  }
  struct Cached {
    uint32_t pid;
    uint64_t time;
  };
  OwnerSource source_;
  mutable std::shared_mutex mu_;  // the pid cache, shared with the purge thread
  std::unordered_map<uint64_t, Cached> cache_;
  // Packet thread only.
  std::unordered_map<uint32_t, Process> processes_;
  std::vector<uint32_t> candidates_;  // those of processes_ a rule may select
  std::vector<uint32_t> servers_;     // the Wine servers of processes_
  std::unordered_map<uint64_t, uint32_t> inode_owner_;
  uint64_t rules_generation_ = ~0ull;
  uint64_t processes_checked_ = 0;
  uint32_t last_pid_seen_ = 0;
  std::atomic<long> table_scans_{0};
  std::atomic<long> event_hits_{0};
};

// The name a process is shown by: the part of its path after the last '\' or '/'.
std::string ProcessNameOf(const std::string& image_path);

// Copies UTF-8 text into room bytes, terminated, cut before a character that
// would not fit whole.
void CopyUtf8(char* out, size_t room, std::string_view text);

}  // namespace vantrell
