#pragma once
// Which process owns a local TCP or UDP socket. The owner tables come from the
// kernel's socket diagnostics; the owning process from its open descriptors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace tarvo::platform {

enum class SocketProtocol { kTcp, kUdp };

// One row of an owner table: a socket's local address and port, and its inode
// (0 for sockets no descriptor holds, such as connections in TIME_WAIT).
struct SocketRow {
  IPAddr local_addr;
  uint16_t local_port = 0;
  uint64_t inode = 0;
};

// The table of one protocol and family (ipv6 false: IPv4), in the kernel's
// order. TCP lists connections, not listeners; UDP lists every socket.
Result<std::vector<SocketRow>> ReadSocketTable(SocketProtocol protocol, bool ipv6);

// The one socket of this exact tuple: for TCP the connection from local to
// remote, for UDP the socket that would receive from remote on local (so also
// one bound to the wildcard address). nullopt when there is none.
Result<std::optional<SocketRow>> FindSocket(SocketProtocol protocol, const IPAddr& local, uint16_t local_port,
                                            const IPAddr& remote, uint16_t remote_port);

// The ids of every process, in /proc's order.
std::vector<uint32_t> ListProcessIds();
// The id the system gave to the most recently created process or thread: while
// it stays the same, no process has been started.
uint32_t LastCreatedPid();
// False for the id of a thread other than its process's first (and for a
// gone id): /proc answers for thread ids too, though it lists only processes.
bool IsProcessId(uint32_t id);
// The network namespace of a process, and of the calling thread, as the
// inode of its namespace file; 0 when it cannot be read.
uint64_t ProcessNetworkNamespace(uint32_t pid);
uint64_t CurrentNetworkNamespace();
// The socket inodes a process holds descriptors for.
Result<std::vector<uint64_t>> ProcessSocketInodes(uint32_t pid);
// The target of the process's executable link: changes when the process execs.
Result<std::string> ProcessExecutableLink(uint32_t pid);
// True when the executable runs Windows programs, whose image is named by
// their command line instead.
bool IsCompatibilityLoaderPath(const std::string& path);

// The process holding a descriptor for the socket inode, if any. When several
// share it, the lowest process id, a Wine server only when no other process
// holds it (Wine programs share their sockets with their server).
Result<std::optional<uint32_t>> FindSocketInodeOwner(uint64_t inode);

// Wine creates and connects a program's sockets inside its server: until the
// program's first send, only the server holds a new connection's socket. Such
// a socket stands for a Wine program of the server's prefix, the prefix folder
// named by its device and inode.
struct WinePrefix {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const WinePrefix&) const = default;
};
// True for Wine's server (wineserver, wineserver64), which runs no Windows program.
bool IsWineServerPath(std::string_view path);
// The prefix of a server's working directory, ".../server-<dev>-<ino>" in hex.
std::optional<WinePrefix> ParseWineServerDir(std::string_view dir);
// The prefix a running Wine server serves; nullopt for any other process.
std::optional<WinePrefix> WineServerPrefix(uint32_t pid);
// The prefix a Wine program runs in: WINEPREFIX of its environment, else
// $HOME/.wine, seen from the process's root; nullopt for any other process.
std::optional<WinePrefix> WineProgramPrefix(uint32_t pid);
// The Wine programs of a prefix (its server not among them), lowest id first.
std::vector<uint32_t> WineProgramsOf(const WinePrefix& prefix);

// The full path of the program a process runs. A process run by a Windows
// compatibility layer reports the Windows executable named in its command line.
Result<std::string> ProcessImagePath(uint32_t pid);

// The user database's name for a user id; nullopt when unknown.
std::optional<std::string> UserNameById(uint32_t uid);
}  // namespace tarvo::platform
