/*
 * Finds which process owns a socket and which program a process runs. The kernel's sock_diag
 * interface turns addresses and ports into socket inodes, and the descriptor links under /proc
 * turn an inode into a process id. Wine needs extra care, since its server may hold a program's
 * sockets and its loader hides the program's name; a prefix, identified by device and inode, ties
 * servers and programs together. Answers are snapshots: processes and sockets may vanish between
 * two steps, which several functions report as an empty result. FindSocket and LastCreatedPid keep
 * a descriptor per thread to save system calls.
 */
#include "platform/process_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/strings.h"
#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

// Lets unique_ptr close the netlink socket on every return path.
struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Every TCP state but LISTEN: the owner table of connections.
constexpr uint32_t kTcpConnectionStates = 0xffffffffu & ~(1u << 10 /* TCP_LISTEN */);

// Takes the socket's own side of the pair. The field has room for 16 bytes in network order; an
// IPv4 address fills the first 4.
IPAddr AddrFromDiag(const inet_diag_sockid& id, bool ipv6) {
  if (ipv6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), id.idiag_src, 16);
    return IPAddr::From16(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), id.idiag_src, 4);
  return IPAddr::From4(b);
}

// What OnDiagMessage needs, passed through libmnl's single data pointer. The rows belong to the
// caller and must outlive the mnl_cb_run call.
struct DumpState {
  bool ipv6;
  std::vector<SocketRow>* rows;
};

// Runs once for each data message and appends one row. A message too short for inet_diag_msg is
// skipped, and MNL_CB_OK lets the run go on. The port arrives in network order, the inode does
// not.
int OnDiagMessage(const nlmsghdr* nlh, void* data) {
  auto* st = static_cast<DumpState*>(data);
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return MNL_CB_OK;
  const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
  st->rows->push_back(
      SocketRow{AddrFromDiag(msg->id, st->ipv6), ntohs(msg->id.idiag_sport), msg->idiag_inode});
  return MNL_CB_OK;
}

// Reads up to the end instead of asking for the size, because files in /proc report a size of 0. A
// file that cannot be opened gives an empty string.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length check keeps size() - 4 from wrapping around. Case is ignored, so SETUP.EXE matches as
// well.
bool EndsWithExe(std::string_view s) { return s.size() >= 4 && EqualFold(s.substr(s.size() - 4), ".exe"); }

// What follows the last '/' of a path.
std::string_view BaseName(std::string_view path) {
  // A path that ends in a slash gives an empty name, which is why ParseWineServerDir strips
  // trailing slashes first.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsWineServerBase(std::string_view base) {
  return base == "wineserver" || base == "wineserver64" || base == "wineserver32";
}

// Goes by the start of the file name, so other programs whose name begins with wine match too.
bool IsCompatibilityLoader(std::string_view path) {
  std::string_view base = BaseName(path);
  // wine, wine64, wine-preloader, wine64-preloader; the server runs no program.
  return base.substr(0, 4) == "wine" && !IsWineServerBase(base);
}

}  // namespace

// Lists the sockets of one protocol and address family in the calling thread's network namespace.
// An error part way through discards the rows read so far.
Result<std::vector<SocketRow>> ReadSocketTable(SocketProtocol protocol, bool ipv6) {
  std::unique_ptr<mnl_socket, MnlCloser> nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!nl) return SysError("open sock_diag", errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return SysError("bind sock_diag", errno);

  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for the whole table instead of a single socket; the answer may span many
  // messages.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  uint32_t seq = 1;
  nlh->nlmsg_seq = seq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  req->sdiag_protocol = protocol == SocketProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  // One bit per state: for TCP the mask is 0xfffffbff, with bit 10 cleared. UDP sockets keep every
  // bit, as an unconnected one would otherwise be missed.
  req->idiag_states = protocol == SocketProtocol::kTcp ? kTcpConnectionStates : 0xffffffffu;

  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return SysError("send sock_diag", errno);
  std::vector<SocketRow> rows;
  DumpState st{ipv6, &rows};
  uint32_t portid = mnl_socket_get_portid(nl.get());
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf, sizeof(buf));
    if (n < 0) return SysError("read sock_diag", errno);
    // Checks sequence number and port id, then feeds each message to OnDiagMessage. The kernel's
    // closing message yields MNL_CB_STOP; until then more datagrams follow.
    int ret = mnl_cb_run(buf, n, seq, portid, OnDiagMessage, &st);
    if (ret == MNL_CB_ERROR) return SysError("read sock_diag", errno);
    if (ret == MNL_CB_STOP) break;
  }
  return rows;
}

namespace {

// True when the process holds a descriptor for the socket.
bool HoldsSocket(const char* pid, const std::string& want) {
  std::string fd_dir = std::string("/proc/") + pid + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_dir.c_str()), closedir);
  if (!fds) return false;  // gone, or not ours to read
  while (dirent* f = readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    // The longest socket link, with a 20-digit inode, takes 29 characters. A longer target is cut
    // off and cannot equal the wanted text. readlink adds no terminator, hence the explicit
    // length.
    char target[64];
    std::string link = fd_dir + "/" + f->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string_view(target, n) == want) return true;
  }
  return false;
}

// The executable link's target, empty when it cannot be read.
std::string ExecutableLink(uint32_t pid) {
  auto link = ProcessExecutableLink(pid);
  return link.ok() ? std::move(*link) : std::string();
}

}  // namespace

// Picks the lowest pid that holds the socket, but a Wine server counts just when nobody else does.
// With holders 300 (the server), 420 and 510 the answer is 420. Inode 0 stands for no socket and
// gives an empty result.
Result<std::optional<uint32_t>> FindSocketInodeOwner(uint64_t inode) {
  std::optional<uint32_t> owner, server;
  if (inode == 0) return owner;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return SysError("open /proc", errno);
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Keeps names made up of digits; the other entries of /proc are not processes.
    if (end == e->d_name || *end != '\0') continue;
    // A higher pid can no longer win, so its descriptors need not be read. This also skips
    // servers, which stop mattering once an owner is known.
    if (owner && pid >= *owner) continue;
    if (!HoldsSocket(e->d_name, want)) continue;
    if (IsWineServerPath(ExecutableLink(static_cast<uint32_t>(pid)))) {
      if (!server || pid < *server) server = static_cast<uint32_t>(pid);
    } else {
      owner = static_cast<uint32_t>(pid);
    }
  }
  return owner ? owner : server;
}

bool IsWineServerPath(std::string_view path) { return IsWineServerBase(BaseName(path)); }

// Reads the prefix's device and inode from a directory name: server-803-2a gives device 0x803
// (2051) and inode 0x2a (42). Anything that does not fit this form gives an empty result.
std::optional<WinePrefix> ParseWineServerDir(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string_view base = BaseName(dir);
  constexpr std::string_view kHead = "server-";
  if (base.substr(0, kHead.size()) != kHead) return std::nullopt;
  base.remove_prefix(kHead.size());
  auto dash = base.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto hex = [](std::string_view t) -> std::optional<uint64_t> {
    // Sixteen hex digits fill 64 bits exactly, so the shift below cannot lose any.
    if (t.empty() || t.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
      int d = HexDigitValue(c);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
  };
  auto dev = hex(base.substr(0, dash));
  auto ino = hex(base.substr(dash + 1));
  if (!dev || !ino) return std::nullopt;
  return WinePrefix{*dev, *ino};
}

// Takes the server's working directory as its server directory, whose name carries the prefix. The
// executable is checked first, so another process sitting in such a directory is not mistaken for
// a server.
std::optional<WinePrefix> WineServerPrefix(uint32_t pid) {
  if (!IsWineServerPath(ExecutableLink(pid))) return std::nullopt;
  char link[32];
  snprintf(link, sizeof link, "/proc/%u/cwd", pid);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0) return std::nullopt;
  return ParseWineServerDir(std::string_view(target, static_cast<size_t>(n)));
}

// Yields the same device and inode pair that WineServerPrefix reads from a directory name, so the
// two can be compared directly.
std::optional<WinePrefix> WineProgramPrefix(uint32_t pid) {
  if (!IsCompatibilityLoader(ExecutableLink(pid))) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The environment as the process started with it; a program that set its
  // own later still runs in the prefix its loader chose.
  std::ifstream in(proc + "/environ", std::ios::binary);
  std::string prefix, home;
  std::string entry;
  size_t read = 0;
  // Entries end in a zero byte, counted by the + 1. Reading stops at the entry that would pass 1
  // MiB, and that entry is ignored.
  while (std::getline(in, entry, '\0') && (read += entry.size() + 1) <= (1u << 20)) {
    if (entry.rfind("WINEPREFIX=", 0) == 0) prefix = entry.substr(11);
    if (entry.rfind("HOME=", 0) == 0) home = entry.substr(5);
  }
  // An empty WINEPREFIX is treated like a missing one: HOME=/home/u then gives /home/u/.wine.
  if (prefix.empty()) {
    if (home.empty()) return std::nullopt;
    prefix = home + "/.wine";
  }
  if (prefix[0] != '/') return std::nullopt;  // Wine refuses a relative prefix
  struct stat st {};
  // Going through the process's root link resolves the path as that process sees it, even inside a
  // container. Comparing device and inode makes different spellings of one directory equal.
  if (::stat((proc + "/root" + prefix).c_str(), &st) != 0) return std::nullopt;
  return WinePrefix{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Processes that have ended or whose environment cannot be read are left out. The result is sorted
// because /proc promises no order.
std::vector<uint32_t> WineProgramsOf(const WinePrefix& prefix) {
  std::vector<uint32_t> out;
  for (uint32_t pid : ListProcessIds()) {
    if (auto p = WineProgramPrefix(pid); p && *p == prefix) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// For a Wine loader this returns the first argument ending in .exe, exactly as it stands on the
// command line, so it may be a Windows path or a relative one. Without such an argument the
// loader's own path is returned.
Result<std::string> ProcessImagePath(uint32_t pid) {
  // Called for every process of a listing: no heap work before the system call.
  char link[32];
  snprintf(link, sizeof link, "/proc/%u/exe", pid);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target);
  if (n < 0) return SysError("read executable path of process " + std::to_string(pid), errno);
  std::string path(target, static_cast<size_t>(n));
  if (IsCompatibilityLoader(path)) {
    std::string cmdline = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
    size_t pos = 0;
    while (pos < cmdline.size()) {
      size_t end = cmdline.find('\0', pos);
      // The last argument may lack its zero byte. For wine, a.exe the first argument ends at 4,
      // the next starts at 5 and ends at 10.
      if (end == std::string::npos) end = cmdline.size();
      std::string arg = cmdline.substr(pos, end - pos);
      if (EndsWithExe(arg)) return arg;
      pos = end + 1;
    }
  }
  return path;
}

// Asks the kernel for one socket by its address pair, which avoids reading the whole table. The
// family is taken from local alone, so remote has to be of the same family. No match is an empty
// result, not an error.
Result<std::optional<SocketRow>> FindSocket(SocketProtocol protocol, const IPAddr& local, uint16_t local_port,
                                            const IPAddr& remote, uint16_t remote_port) {
  const bool ipv6 = local.Is6();
  // A decider asks once per new connection: its thread keeps one socket (in
  // the namespace the thread was in when it first asked).
  thread_local std::unique_ptr<mnl_socket, MnlCloser> nl;
  if (!nl) {
    nl.reset(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
    if (!nl) return SysError("open sock_diag", errno);
    if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      nl.reset();
      return SysError("bind sock_diag", errno);
    }
  }
  thread_local uint32_t seq = 0;
  // A fresh number for each request lets mnl_cb_run tell this answer from a leftover of an earlier
  // one on the kept socket.
  ++seq;
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up a single socket and sends one reply, so one receive is
  // enough below.
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = seq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  req->sdiag_protocol = protocol == SocketProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  req->idiag_states = 0xffffffffu;
  // The cookie would pin the request to one known socket; this value tells the kernel not to
  // compare it.
  req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The UDP lookup reads the pair the other way round: its source is the
  // sender of a datagram, its destination the receiving socket.
  const bool swap = protocol == SocketProtocol::kUdp;
  const IPAddr& src = swap ? remote : local;
  const IPAddr& dst = swap ? local : remote;
  // With local port 5000 and remote port 53, TCP sends source 5000 and destination 53, while UDP
  // sends source 53 and destination 5000.
  req->id.idiag_sport = htons(swap ? remote_port : local_port);
  req->id.idiag_dport = htons(swap ? local_port : remote_port);
  if (ipv6) {
    std::memcpy(req->id.idiag_src, src.As16().data(), 16);
    std::memcpy(req->id.idiag_dst, dst.As16().data(), 16);
  } else {
    std::memcpy(req->id.idiag_src, src.As4().data(), 4);
    std::memcpy(req->id.idiag_dst, dst.As4().data(), 4);
  }
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    // Keep errno before closing the socket, then drop it so that the next call on this thread
    // opens a new one.
    int err = errno;
    nl.reset();
    return SysError("send sock_diag", err);
  }
  std::vector<SocketRow> rows;
  DumpState st{ipv6, &rows};
  ssize_t n = mnl_socket_recvfrom(nl.get(), buf, sizeof(buf));
  if (n < 0) {
    int err = errno;
    nl.reset();
    return SysError("read sock_diag", err);
  }
  int ret = mnl_cb_run(buf, n, seq, mnl_socket_get_portid(nl.get()), OnDiagMessage, &st);
  std::optional<SocketRow> found;
  if (ret == MNL_CB_ERROR) {
    // The kernel's way of saying that no such socket exists.
    if (errno == ENOENT) return found;
    return SysError("read sock_diag", errno);
  }
  if (!rows.empty()) found = rows.front();
  return found;
}

// Lists processes, not their threads, in no promised order. If /proc cannot be opened the list is
// empty.
std::vector<uint32_t> ListProcessIds() {
  std::vector<uint32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return pids;
  while (dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') pids.push_back(static_cast<uint32_t>(pid));
  }
  return pids;
}

// Returns 0 when the number cannot be read. Threads draw their ids from the same counter, so the
// result may name a thread; IsProcessId tells the two apart.
uint32_t LastCreatedPid() {
  // Asked once per new connection: each asking thread keeps the file open and
  // reads it again from the start, one system call instead of three.
  struct KeptFile {
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    ~KeptFile() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local KeptFile file;
  if (file.fd < 0) return 0;
  char buf[128];
  // Reading at offset 0 makes the kernel produce the text anew and leaves no file position to
  // rewind. One byte stays free for the terminator.
  ssize_t n = ::pread(file.fd, buf, sizeof(buf) - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "0.50 0.40 0.30 2/345 12345": the last field.
  const char* last = std::strrchr(buf, ' ');
  return last != nullptr ? static_cast<uint32_t>(std::strtoul(last + 1, nullptr, 10)) : 0;
}

// A thread's id can be opened under /proc too, though listings omit it. Its Tgid is the id of the
// process: thread 4321 of process 4300 shows 4300, so 4321 is rejected.
bool IsProcessId(uint32_t id) {
  char path[48];
  std::snprintf(path, sizeof(path), "/proc/%u/status", id);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "Tgid:" is among the first lines; the head of the file holds it.
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The newline ties the match to the start of a line; the 6 skips it together with the label, and
  // strtoul passes over the tab.
  const char* tgid = std::strstr(buf, "\nTgid:");
  return tgid != nullptr && std::strtoul(tgid + 6, nullptr, 10) == id;
}

namespace {
// stat follows the link to the namespace itself, whose inode identifies it. 0 means it could not
// be read, so two zeros do not prove a shared namespace.
uint64_t NamespaceInode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}
}  // namespace

uint64_t ProcessNetworkNamespace(uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof(path), "/proc/%u/ns/net", pid);
  return NamespaceInode(path);
}

// Uses thread-self because each thread can be in a network namespace of its own.
uint64_t CurrentNetworkNamespace() { return NamespaceInode("/proc/thread-self/ns/net"); }

// The reverse of FindSocketInodeOwner. A socket open under two descriptors appears twice, and
// descriptors closed during the scan are skipped.
Result<std::vector<uint64_t>> ProcessSocketInodes(uint32_t pid) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_dir.c_str()), closedir);
  if (!fds) return SysError("list descriptors of process " + std::to_string(pid), errno);
  std::vector<uint64_t> inodes;
  while (dirent* f = readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    char target[64];
    std::string link = fd_dir + "/" + f->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // The prefix is 8 characters, so a shorter target has no number. For socket:[12345] strtoull
    // starts after the bracket and stops at the closing one, giving 12345.
    if (n <= 8 || std::memcmp(target, "socket:[", 8) != 0) continue;
    target[n] = '\0';
    inodes.push_back(std::strtoull(target + 8, nullptr, 10));
  }
  return inodes;
}

// Gives the link as the kernel reports it: for a Wine program that is the loader, unlike in
// ProcessImagePath. The kernel appends (deleted) when the file has been removed.
Result<std::string> ProcessExecutableLink(uint32_t pid) {
  std::string path(4096, '\0');
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path.data(), path.size());
  if (n < 0) return SysError("read executable path of process " + std::to_string(pid), errno);
  path.resize(static_cast<size_t>(n));
  return path;
}

bool IsCompatibilityLoaderPath(const std::string& path) { return IsCompatibilityLoader(path); }

std::optional<std::string> UserNameById(uint32_t uid) {
  passwd pw;
  passwd* result = nullptr;
  std::string buf(16384, '\0');
  // An unknown id returns 0 with a null result, so both need checking. An entry too large for the
  // buffer also ends up as no name.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  // pw_name points into buf, so it must be copied before buf goes away.
  return std::string(pw.pw_name);
}

}  // namespace tarvo::platform
