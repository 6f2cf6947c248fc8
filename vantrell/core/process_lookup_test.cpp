// Owners of Wine programs' sockets over a fixture process table: a connection
// that only the prefix's server holds still belongs to the selected game.

#include "vantrell/core/process_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantrell {
namespace {

using tarvo::platform::SocketProtocol;
using tarvo::platform::WinePrefix;

// Both prefixes share the first number and differ only in the second, so the cases that keep them
// apart need a comparison that looks at both.
constexpr WinePrefix kPrefixA{0xfe00, 0xa722f9};
constexpr WinePrefix kPrefixB{0xfe00, 0x1234};
// Must not be 0, which Find takes to mean that the flow has no socket.
constexpr uint64_t kSocket = 77;
// Classify decides from this path whether a process is a server, so it has to satisfy
// IsWineServerPath; the server flag below steers only the fixture's answers.
constexpr const char* kServer = "/usr/lib/wine/wineserver64";

struct WineProcess {
  uint32_t pid;
  std::string image;                 // a Windows program's, or the executable's
  bool server = false;               // Wine's server
  std::optional<WinePrefix> prefix;  // of a server or a Wine program
  bool holds = false;                // holds the flow's socket
};

// The callbacks from Source keep a pointer to this table: it must outlive the lookup and stay in
// place, and a process added later is seen at the next call.
struct WineTable {
  std::vector<WineProcess> processes;

  // Leaves last_pid, is_process and same_network unset. Without last_pid every refresh lists all
  // processes, every id counts as a process, and none is excluded by its network.
  OwnerSource Source() const {
    OwnerSource s;
    s.find_socket = [](SocketProtocol, const Address&, uint16_t, const Address&, uint16_t) {
      return kSocket;
    };
    s.list_pids = [this] {
      std::vector<uint32_t> pids;
      for (const auto& p : processes) pids.push_back(p.pid);
      return pids;
    };
    // Wine programs run from a loader, named by their command line.
    s.exe_link = [this](uint32_t pid) -> std::optional<std::string> {
      const WineProcess* p = Find(pid);
      // A program without a prefix still gets its link, so a game whose prefix is unreadable
      // becomes a candidate and drops out only when the prefixes are matched.
      if (p == nullptr || (p->prefix && !p->server)) return std::nullopt;
      return p->server ? std::string(kServer) : p->image;
    };
    s.image_path = [this](uint32_t pid) -> std::optional<std::string> {
      const WineProcess* p = Find(pid);
      // Ids that were never in the table end here, which lets a refresh over a range of new ids
      // skip the gaps.
      if (p == nullptr) return std::nullopt;
      return p->server ? std::string(kServer) : p->image;
    };
    s.socket_inodes = [this](uint32_t pid) {
      const WineProcess* p = Find(pid);
      // Holders list 77 and 78 and the others 9, so a match has to come from comparing inodes, not
      // from a list merely being non-empty.
      return p != nullptr && p->holds ? std::vector<uint64_t>{kSocket, kSocket + 1}
                                      : std::vector<uint64_t>{9};
    };
    // The walk over every process keeps a program over a server.
    s.inode_owner = [this](uint64_t) -> std::optional<uint32_t> {
      std::optional<uint32_t> program, server;
      for (const auto& p : processes) {
        if (!p.holds) continue;
        // Each kind keeps its own lowest pid, so server 10 and program 30 both holding the socket
        // give 30.
        auto& slot = p.server ? server : program;
        if (!slot || p.pid < *slot) slot = p.pid;
      }
      return program ? program : server;
    };
    s.server_prefix = [this](uint32_t pid) -> std::optional<WinePrefix> {
      const WineProcess* p = Find(pid);
      return p != nullptr && p->server ? p->prefix : std::nullopt;
    };
    s.program_prefix = [this](uint32_t pid) -> std::optional<WinePrefix> {
      const WineProcess* p = Find(pid);
      return p != nullptr && !p->server ? p->prefix : std::nullopt;
    };
    return s;
  }
  const WineProcess* Find(uint32_t pid) const {
    for (const auto& p : processes)
      if (p.pid == pid) return &p;
    return nullptr;
  }
};

// The set is captured by value because callers pass a temporary. The generation stays 0, unlike a
// new lookup's initial value, so the first refresh reads every process.
OwnerNeeds Selecting(const std::set<std::string>& images, bool every_owner) {
  OwnerNeeds n;
  n.selects = [images](const std::string& image) { return images.count(image) > 0; };
  n.every_owner = every_owner;
  return n;
}

TEST(VantrellWineOwners, AServerHeldConnectionBelongsToTheSelectedProgramOfItsPrefix) {
  const std::string game = "C:\\Games\\game.exe", launcher = "C:\\Launcher\\launcher.exe";
  struct Case {
    const char* name;
    std::vector<WineProcess> processes;
    bool udp;
    bool every_owner;
    uint32_t owner;  // 0: none found
  };
  // In the case with two games, candidates 30 and 20 share prefix A and reduce to 20; server 10 of
  // that prefix lists inode 77, so 20 is the owner.
  const Case cases[] = {
      {"the server alone holds a new connection",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, kPrefixA}},
       false,
       false,
       20},
      {"also when every owner is wanted",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, kPrefixA}},
       false,
       true,
       20},
      {"the game holds it itself once it sent",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, kPrefixA, true}},
       false,
       true,
       20},
      {"the lowest of two selected programs of the prefix",
       {{10, kServer, true, kPrefixA, true}, {30, game, false, kPrefixA}, {20, game, false, kPrefixA}},
       false,
       false,
       20},
      {"a server of another prefix stands for no selected program",
       {{10, kServer, true, kPrefixB, true}, {20, game, false, kPrefixA}},
       false,
       false,
       0},
      {"without a wanted owner the other prefix's server is named",
       {{10, kServer, true, kPrefixB, true}, {20, game, false, kPrefixA}},
       false,
       true,
       10},
      {"a datagram held by the server alone is no program's",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, kPrefixA}},
       true,
       false,
       0},
      {"a datagram's sender holds its socket",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, kPrefixA, true}},
       true,
       false,
       20},
      {"an unselected program that holds it is preferred over the server",
       {{10, kServer, true, kPrefixB, true},
        {20, game, false, kPrefixA},
        {30, launcher, false, kPrefixB, true}},
       false,
       true,
       30},
      {"a program whose prefix cannot be read is not mapped",
       {{10, kServer, true, kPrefixA, true}, {20, game, false, std::nullopt}},
       false,
       false,
       0},
      {"a server whose folder cannot be read stands for nobody",
       {{10, kServer, true, std::nullopt, true}, {20, game, false, kPrefixA}},
       false,
       false,
       0},
  };
  const Address local = Address::V4(0x0100007f), remote = Address::V4(0x0200007f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WineTable table{c.processes};
    // A new lookup for each case, since all use the same address, port and inode and would
    // otherwise be answered from the previous case's caches.
    OwnerLookup lookup(table.Source());
    OwnerResult r = lookup.Find(c.udp, local, 40000, remote, 7000, 1000, Selecting({game}, c.every_owner));
    EXPECT_EQ(r.pid, c.owner);
  }
}

TEST(VantrellWineOwners, AProgramStartedAfterTheFirstLookIsFoundThroughItsServer) {
  const std::string game = "C:\\Games\\game.exe";
  WineTable table{{{10, kServer, true, kPrefixA, true}, {15, "/usr/bin/curl"}}};
  uint32_t last_pid = 15;
  OwnerSource source = table.Source();
  // Captured by reference, so the later assignment to last_pid is what announces the new process.
  source.last_pid = [&] { return last_pid; };
  OwnerLookup lookup(source);
  const OwnerNeeds needs = Selecting({game}, false);
  // Records 15 as the last id seen and time 0 as the last full check.
  lookup.Prime(0, needs);
  const Address local = Address::V4(0x0100007f), remote = Address::V4(0x0200007f);
  // With the id unchanged and only 10 ms gone, nothing is listed again; no candidate exists, so
  // the lookup stops before asking for a socket.
  EXPECT_TRUE(lookup.Find(false, local, 40000, remote, 7000, 10, needs).unselected);
  table.processes.push_back({20, game, false, kPrefixA});
  last_pid = 20;
  // Still under the 1000 ms recheck, so only ids 16 to 20 are looked at. Process 20 becomes a
  // candidate, holds only inode 9 itself, and is found through server 10, known since Prime.
  EXPECT_EQ(lookup.Find(false, local, 40001, remote, 7000, 20, needs).pid, 20u);
}

}  // namespace
}  // namespace vantrell
