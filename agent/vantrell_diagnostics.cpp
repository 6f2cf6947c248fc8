/*
 * Explains why a Vantrell child ended during start-up, and tests whether ports and a kernel
 * interface can be opened. Output held in the bounded buffer is joined with an optional debugger
 * log, saved to disk and searched for known phrases. The resulting reason code, the cause taken
 * from the wait result and the log path then form one VANTRELL_START_FAILED error. The two probes
 * stand apart from that path: they open sockets, close them again and return an error if a step
 * fails.
 */
#include "agent/vantrell_diagnostics.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/sys_error.h"
#include "platform/system.h"

namespace tarvo::agent {

// Returns the full input size even when bytes are dropped, so the caller sees no short write. With
// 10,000 bytes held and 10,000 arriving, the 3,616 oldest go and 16,384 remain.
size_t VantrellDiagnosticBuffer::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Input that fills the buffer by itself replaces the content. Without this branch the erase
  // below could at most empty the buffer, and appending a longer input would then exceed the
  // limit.
  if (bytes.size() >= kVantrellDiagnosticBytes) {
    content_.assign(bytes.substr(bytes.size() - kVantrellDiagnosticBytes));
    return bytes.size();
  }
  if (content_.size() + bytes.size() > kVantrellDiagnosticBytes) {
    content_.erase(0, content_.size() + bytes.size() - kVantrellDiagnosticBytes);
  }
  content_.append(bytes);
  return bytes.size();
}

std::string VantrellDiagnosticBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return content_;
}

std::string VantrellCombinedDiagnostics(const VantrellDiagnosticBuffer& buffer,
                                        const std::string& debugger_log_path) {
  std::string text = buffer.String();
  if (!debugger_log_path.empty()) {
    auto log = platform::ReadWholeFile(debugger_log_path);
    // A log that cannot be read or is empty adds nothing, not even the heading.
    if (log && !log->empty()) {
      text += "\n=== CDB native debugger output ===\n";
      text += *log;
    }
  }
  return std::string(TrimSpace(text));
}

// The path comes back only after the write succeeded; an error is wrapped with the step that
// failed.
corvane::Result<std::string> PersistVantrellDiagnostics(std::string_view text) {
  // The monitor and the main thread may both persist; each write replaces the
  // whole file, one at a time.
  static std::mutex write_mu;
  auto config = platform::UserConfigDir();
  if (!config) return corvane::Wrap(config.error(), "find user config directory");
  std::string dir = *config + "/Tarvo/Vantrell";
  if (auto err = platform::MakePrivateDirs(dir)) return corvane::Wrap(err, "create diagnostic directory");
  std::string path = dir + "/vantrell-startup.log";
  std::lock_guard<std::mutex> lock(write_mu);
  if (auto err = platform::WritePrivateFile(path, text)) return corvane::Wrap(err, "write diagnostic log");
  return path;
}

// Rules run from top to bottom and the first match wins, so a broad word such as "profile" decides
// only when nothing above it matched. The phrases are lower case and are searched in a lowered
// copy of the text.
std::string VantrellDiagnosticCode(std::string_view text, int64_t exit_status) {
  // Only the low 32 bits count: 0x1C00000FD matches, while the unknown status -1 becomes
  // 0xFFFFFFFF and falls through to the text rules.
  if ((static_cast<uint64_t>(exit_status) & 0xFFFFFFFFu) == kStatusStackOverflow) return "stack_overflow";
  std::string t = ToLower(text);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("exception c00000fd")) return "stack_overflow";
  if (has("stack overflow") && has("c00000fd")) return "stack_overflow";
  if (has("access is denied") || has("access denied") || has("error_access_denied")) return "access_denied";
  if (has("administrator") || has("admin privileges")) return "admin_required";
  if (has("windivertopen") && has("failed")) return "driver_load_failed";
  if (has("driver") && has("failed")) return "driver_load_failed";
  if ((has("failed to load") && has("dll")) || has("module not found")) return "component_load_failed";
  if (has("profile") || has("configuration")) return "profile_rejected";
  return "cli_exited";
}

VantrellWaitResult WaitResultFromExit(const platform::ExitStatus& status) {
  VantrellWaitResult r;
  // A default result already has kind kExitedZero, so a clean exit needs no field set.
  if (status.exited && status.code == 0) return r;
  if (status.exited) {
    r.kind = VantrellWaitResult::Kind::kExitStatus;
    // The cast wraps a negative code: -1 becomes 4294967295.
    r.exit_status = static_cast<uint32_t>(status.code);
    return r;
  }
  r.kind = VantrellWaitResult::Kind::kOther;
  r.error = corvane::Errorf("process killed by signal {}", status.signal);
  return r;
}

corvane::Error VantrellStartupExitError(const VantrellWaitResult& wait,
                                        const VantrellDiagnosticBuffer& buffer,
                                        const std::string& debugger_log_path) {
  std::string cause;
  // Stays -1 unless a status is known, which leaves the reason to the text alone.
  int64_t exit_status = -1;
  switch (wait.kind) {
    case VantrellWaitResult::Kind::kExitedZero:
      cause = "Vantrell exited before the engine became ready";
      break;
    case VantrellWaitResult::Kind::kExitStatus:
      if (wait.exit_status) {
        // Widening an unsigned 32-bit status keeps it positive: 0xC0000005 becomes 3221225477 and
        // cannot be mistaken for -1.
        exit_status = *wait.exit_status;
        cause = *wait.exit_status == kStatusStackOverflow
                    ? "process exit 0xC00000FD (STATUS_STACK_OVERFLOW)"
                    : "process exit code " + std::to_string(*wait.exit_status);
      } else {
        cause = wait.error ? wait.error.Text() : "process exit status unknown";
      }
      break;
    case VantrellWaitResult::Kind::kOther:
      cause = wait.error.Text();
      break;
  }
  std::string text = VantrellCombinedDiagnostics(buffer, debugger_log_path);
  // Classification below reads the text in memory, so a failed write still yields a reason; the
  // message then carries the write error in place of the log path.
  auto path = PersistVantrellDiagnostics(text);
  std::string reason = VantrellDiagnosticCode(text, exit_status);
  if (path) return corvane::Errorf("VANTRELL_START_FAILED:{}; {}; log={}", reason, cause, *path);
  return corvane::Errorf("VANTRELL_START_FAILED:{}; {}; diagnostics unavailable: {}", reason, cause,
                         path.error().Text());
}

namespace {

struct Probe {
  const char* network;
  bool tcp;
  bool v6;
  int port;
};

// Binds (and for TCP listens on) the wildcard address and port. Sockets here
// take no address-reuse option, which makes the bind exclusive. Returns the
// failing errno and its error, or 0.
int TryBind(const Probe& p, int* fd_out, corvane::Error* error) {
  *fd_out = -1;
  std::string addr = p.v6 ? "[::]:" + std::to_string(p.port) : "0.0.0.0:" + std::to_string(p.port);
  int fd = ::socket(p.v6 ? AF_INET6 : AF_INET, (p.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is copied at once because building the error text may change it.
    int err = errno;
    *error = SysError(std::string("socket ") + p.network, err);
    return err;
  }
  int rc;
  if (p.v6) {
    int one = 1;
    // Without V6ONLY the IPv6 wildcard could also claim the port for IPv4, and this probe would no
    // longer report on IPv6 alone.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
      int err = errno;
      ::close(fd);
      *error = SysError(std::string("setsockopt ") + p.network + " " + addr, err);
      return err;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(p.port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(p.port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  // Named as a listen of that network and address, then the call that
  // failed, so a port taken by another program reads "...: bind: address
  // already in use" and not as a failed listen.
  const char* call = "bind";
  // UDP has no listen step, so a bound UDP socket is done here. After a failed bind, listen is
  // skipped and errno still belongs to bind.
  if (rc == 0 && p.tcp) {
    call = "listen";
    rc = ::listen(fd, 1);
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    *error = Wrap(SysError(call, err), std::string("listen ") + p.network + " " + addr);
    return err;
  }
  *fd_out = fd;
  // On success the open descriptor belongs to the caller, who must close it; the failure paths
  // above close it themselves and leave -1.
  return 0;
}

}  // namespace

corvane::Error ProbeVantrellRelayPorts(int tcp_port, int udp_port) {
  const Probe probes[] = {
      {"tcp4", true, false, tcp_port},
      {"udp4", false, false, udp_port},
      {"tcp6", true, true, tcp_port},
      {"udp6", false, true, udp_port},
  };
  // Ports are tested one after another, and each socket is closed before the next opens, so
  // nothing stays reserved after the return. The first failure that is not a missing IPv6 ends the
  // probe.
  for (const auto& p : probes) {
    int fd = -1;
    corvane::Error err;
    int code = TryBind(p, &fd, &err);
    if (code != 0) {
      // A machine without IPv6 passes on its IPv4 probes.
      if (p.v6 && (code == EAFNOSUPPORT || code == EADDRNOTAVAIL || code == EPROTONOSUPPORT)) continue;
      const char* reason =
          (code == EADDRINUSE || code == EACCES) ? "relay_ports_busy" : "relay_ports_unavailable";
      return corvane::Wrapf(err, "VANTRELL_START_FAILED:{}; {}/{}", reason, p.network, p.port);
    }
    if (::close(fd) != 0) {
      return corvane::Wrap(SysError("", errno),
                           "VANTRELL_START_FAILED:relay_ports_unavailable; close test listener");
    }
  }
  return {};
}

corvane::Error ProbeCaptureLayer() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return corvane::Wrap(SysError(errno), "WinDivertOpen(false, SNIFF) failed");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Saved before close, which may overwrite errno; the value is used only when bind failed.
  int err = errno;
  ::close(fd);
  if (bound != 0) return corvane::Wrap(SysError(err), "WinDivertOpen(false, SNIFF) failed");
  return {};
}

}  // namespace tarvo::agent
