/*
 * Gathers system services: a privilege check, a lock shared between processes, standard paths and
 * whole-file reads and writes. The functions stand alone, except that ExecutableDir cuts down the
 * result of ExecutablePath. GlobalMutex holds its lock as a bound socket for as long as the object
 * lives. Where a descriptor must be closed on failure, errno is saved first, because close may
 * overwrite it.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/sys_error.h"

namespace tarvo::platform {

// Root passes at once; any other user needs CAP_NET_ADMIN among the effective capabilities.
bool IsElevated() {
  if (geteuid() == 0) return true;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  // Version 3 spreads the capability bits over two 32-bit words. CAP_NET_ADMIN is 12, so it sits
  // in word 0 at bit 12.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

GlobalMutex::~GlobalMutex() {
  if (fd_ >= 0) ::close(fd_);
}

// On failure returns null and fills both *kind and *error; on success it leaves them untouched.
std::unique_ptr<GlobalMutex> GlobalMutex::Create(std::string_view name, Failure* kind, Error* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string full = "tarvo-mutex:" + std::string(name);
  // The extra byte is the leading NUL. With 108 bytes in sun_path and the 12-character prefix, a
  // name may have up to 95 bytes.
  if (name.empty() || full.size() + 1 > sizeof(addr.sun_path)) {
    *kind = Failure::kOther;
    *error = Error::New("invalid mutex name");
    return nullptr;
  }
  // The first byte stays 0, which puts the name in the abstract namespace: no socket file is
  // created that would have to be removed.
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  // The length must be exact, since trailing zero bytes would count as part of an abstract name.
  // For the name "a" it is 2 + 1 + 13 = 16.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *kind = Failure::kOther;
    *error = SysError("socket", errno);
    return nullptr;
  }
  // The kernel drops an abstract name with its last descriptor, so a holder
  // that dies releases the mutex.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    *kind = err == EADDRINUSE ? Failure::kAlreadyExists : Failure::kOther;
    *error = SysError("create mutex", err);
    return nullptr;
  }
  return std::unique_ptr<GlobalMutex>(new GlobalMutex(fd));
}

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over, as it would change meaning with the working directory.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && t[0] == '/') return t;
  return "/tmp";
}

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return SysError("readlink /proc/self/exe", errno);
  // readlink adds no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> ExecutableDir() {
  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  const std::string& path = *exe;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return Error::New("executable path has no directory");
  // For "/app" the cut would leave an empty string, so the root is named outright.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates each missing level in turn: "/a/b" tries "/a", then "/a/b". Directories that already
// exist keep their mode.
Error MakePrivateDirs(const std::string& path) {
  if (path.empty()) return Error::New("empty directory path");
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + part, errno);
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a directory", path);
  return {};
}

Error WritePrivateFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("open " + path, errno);
  // A file that existed before keeps its mode through O_CREAT; narrow it.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("chmod " + path, err);
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("write " + path, err);
    }
    // write may take less than it was offered; the loop goes on with the rest.
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return SysError("close " + path, errno);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read " + path, err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace tarvo::platform
