/*
 * Lists processes and describes single ones from /proc, and holds a chosen process through a
 * pidfd. The lookups take a bare pid and read it afresh on each call, so a process that exits in
 * between shows up as an empty, zero or absent result. ProcessHandle instead keeps a descriptor
 * that stays bound to one process even after its pid is reused. Open makes the handle, Alive,
 * Terminate and WaitAll work through its descriptor, and a move hands over the duty to close it.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/sys_error.h"
#include "platform/process_owner.h"

namespace tarvo::platform {
namespace {

// Reads a small /proc file whole with plain system calls: the process walk
// reads one per process, so no stream objects.
bool ReadProcFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR ends the loop like end of file, and the function still returns
    // true with what it has read so far.
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can pass 1 MiB by up to one buffer.
    if (out->size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

std::string_view LastPathComponent(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The whole text must be the number: "12a" stops at the 'a' and fails, as do an empty string and a
// value too large for T. *out may have been written even when the result is false.
template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Seconds since the epoch at boot; 0 when unknown.
uint64_t ReadBootTime() {
  std::string stat;
  if (!ReadProcFile("/proc/stat", &stat)) return 0;
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  // Skips the 7 characters of "\nbtime " itself.
  at += 7;
  size_t end = stat.find('\n', at);
  uint64_t v = 0;
  // Without a final newline end is npos; end - at is then still huge and substr cuts it to the
  // text that is there.
  return ParseDecimal(std::string_view(stat).substr(at, end - at), &v) ? v : 0;
}

int OpenPidFd(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

}  // namespace

Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return SysError("open /proc", errno);
  std::vector<ProcessEntry> out;
  std::string cmdline;
  char path[64];
  while (dirent* e = readdir(d)) {
    uint32_t pid = 0;
    // /proc also holds entries that are not processes, such as "self" and "meminfo"; their names
    // fail to parse.
    if (!ParseDecimal(std::string_view(e->d_name), &pid) || pid == 0) continue;
    ProcessEntry entry{pid, {}};
    if (auto image = ProcessImagePath(pid); image.ok() && !image->empty()) {
      entry.image_name = std::string(LastPathComponent(*image));
    } else {
      snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
      if (!ReadProcFile(path, &cmdline) || cmdline.empty()) continue;  // gone, or a kernel thread
      // The arguments are separated by NUL bytes, so the view made from c_str() ends after the
      // first: "/usr/bin/foo", NUL, "-x" gives "foo".
      entry.image_name = std::string(LastPathComponent(std::string_view(cmdline.c_str())));
    }
    if (entry.image_name.empty()) continue;
    out.push_back(std::move(entry));
  }
  closedir(d);
  // readdir promises no order.
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

// Counts in units of 100 ns, with kUnixEpochAsFileTime standing for the Unix epoch; 0 means
// unknown.
uint64_t ProcessCreationTime(uint32_t pid) {
  // Both values are read once, on the first call, and a failed read is kept as well.
  static const uint64_t boot_time = ReadBootTime();
  static const long ticks = sysconf(_SC_CLK_TCK);
  if (boot_time == 0 || ticks <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::string stat;
  if (!ReadProcFile(path, &stat)) return 0;
  // The task name may hold spaces and parentheses: fields count from the last ')'.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::string_view rest = std::string_view(stat).substr(close_paren + 1);
  // Field 22 (start time) is the 20th after the name.
  for (int field = 0; field < 20; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 19) {
      uint64_t start_ticks = 0;
      if (!ParseDecimal(value, &start_ticks)) return 0;
      uint64_t t = ticks;
      // Whole seconds and the rest are scaled apart, which keeps the products small. With 100
      // ticks a second, 12345 ticks give 123 * 10,000,000 plus 45 * 10,000,000 / 100, together
      // 1,234,500,000.
      return kUnixEpochAsFileTime + boot_time * 10'000'000ULL + (start_ticks / t) * 10'000'000ULL +
             (start_ticks % t) * 10'000'000ULL / t;
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end);
  }
  return 0;
}

ProcessIdentity QueryProcessIdentity(uint32_t pid) {
  ProcessIdentity id;
  id.pid = pid;
  auto image = ProcessImagePath(pid);
  // A missing, empty or overlong path returns before valid is set, with the pid filled in.
  if (!image.ok() || image->empty() || image->size() >= 32768) return id;
  id.image_path = std::move(*image);
  id.valid = true;
  // valid vouches for the path alone: the time can still be 0 if the process exits between the two
  // reads.
  id.creation_time = ProcessCreationTime(pid);
  return id;
}

std::optional<uint32_t> ProcessUserId(uint32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/status", pid);
  std::string status;
  if (!ReadProcFile(path, &status)) return std::nullopt;
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 5 characters of "\nUid:". The first number on that line is the real user id, the
  // same kind that CurrentUserId returns.
  std::string_view rest = std::string_view(status).substr(at + 5);
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  uint32_t uid = 0;
  if (!ParseDecimal(rest.substr(0, rest.find_first_of(" \t\n")), &uid)) return std::nullopt;
  return uid;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }
uint32_t CurrentUserId() { return static_cast<uint32_t>(getuid()); }

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  // Leaves the source without a descriptor, so that two destructors do not close the same one.
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<ProcessHandle> ProcessHandle::Open(uint32_t pid) {
  // pid_t is signed: a larger value would turn negative in the cast.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return Error::New("no such process");
  int fd = OpenPidFd(pid);
  if (fd < 0) return SysError("open process " + std::to_string(pid), errno);
  ProcessHandle h;
  h.pid_ = pid;
  h.fd_ = fd;
  return h;
}

// A pidfd turns readable when its process ends, so a poll without waiting that reports nothing
// means it still runs.
bool ProcessHandle::Alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Sends the request and does not wait for the exit; WaitAll does that. Signalling through the
// descriptor cannot hit a later process with the same pid.
Error ProcessHandle::Terminate() const {
  if (fd_ < 0) return Error::New("no process");
  if (syscall(SYS_pidfd_send_signal, fd_, SIGTERM, nullptr, 0) != 0) {
    return SysError("signal process " + std::to_string(pid_), errno);
  }
  return {};
}

// True once every process has ended, and at once for an empty list. A handle without a process
// makes it false.
bool ProcessHandle::WaitAll(const std::vector<const ProcessHandle*>& handles,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<pollfd> pending;
  for (const ProcessHandle* h : handles) {
    if (h->fd_ < 0) return false;
    pending.push_back(pollfd{h->fd_, POLLIN, 0});
  }
  while (!pending.empty()) {
    auto now = std::chrono::steady_clock::now();
    // Rounded up: poll's milliseconds must not end the wait before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // A negative timeout would make poll wait without limit.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int r = poll(pending.data(), pending.size(), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;  // some still run
      continue;
    }
    // An ended process stays readable. Left in the list, it would make each further poll return at
    // once and the loop spin.
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
  return true;
}

}  // namespace tarvo::platform
