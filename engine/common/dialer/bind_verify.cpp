/*
 * Wraps a bind control so that the interface a UDP socket is bound to gets read back and compared
 * with the index looked up by name. The returned control resolves the interface, runs the wrapped
 * control, calls the reader and turns the result into success or an error. Bind failures, readback
 * failures, mismatches and matches go to the observer found in the context; without one, all but
 * bind failures are logged. The Safe helpers reduce family, network and port to a small set of
 * forms before they are reported.
 */
#include "engine/common/dialer/bind_verify.h"

#include <charconv>

#include "engine/log/factory.h"

namespace corvane::dialer {
namespace {

const ContextKey<WindowsUDPInterfaceBindingObserver> kObserverKey{"udp-interface-binding-observer"};

// "host:port" or "[v6]:port" split at the last colon.
bool SplitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  // "[::1]:53" gives host "::1" and port "53", while "::1:53" is refused because its host part
  // still holds a colon. The port is not checked here and may be empty. The outputs can already be
  // changed when the result is false.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs brackets
  }
  return true;
}

}  // namespace

ContextPtr WithWindowsUDPInterfaceBindingObserver(ContextPtr ctx,
                                                  WindowsUDPInterfaceBindingObserver observer) {
  // An empty observer leaves the context as it is, so one stored further up stays in force.
  if (!observer) return ctx;
  return WithValue(std::move(ctx), kObserverKey, std::move(observer));
}

// Hands out a copy; an empty function stands for both a null context and a context without an
// observer, so callers need a single test.
WindowsUDPInterfaceBindingObserver WindowsUDPInterfaceBindingObserverFromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* observer = ctx->Value(kObserverKey);
  return observer ? *observer : nullptr;
}

// "udp4" and "udp6" decide by themselves and the address is not looked at. Plain "udp" needs an IP
// literal: "[::1]:53" gives "ipv6", but a host name is an error because nothing is resolved here.
Result<std::string> WindowsUDPSocketFamily(std::string_view network, std::string_view address) {
  if (network == "udp4") return std::string("ipv4");
  if (network == "udp6") return std::string("ipv6");
  if (network != "udp") return Error::New("unsupported UDP network");
  std::string_view host, port;
  if (!SplitHostPort(address, host, port)) {
    return Wrap(Errorf("address {}: missing port in address", address), "determine UDP socket family");
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) return Error::New("determine UDP socket family from resolved address");
  return std::string(ip->Is4() ? "ipv4" : "ipv6");
}

std::string SafeWindowsSocketFamily(std::string_view family) {
  if (family == "ipv4" || family == "ipv6") return std::string(family);
  return "unknown";
}

// Serves the bind failure event, where no reader has run that could supply the family. An address
// that cannot be classified becomes "unknown" and does not hide the bind error.
std::string SafeWindowsSocketFamilyForAddress(std::string_view network, std::string_view address) {
  auto family = WindowsUDPSocketFamily(network, address);
  return family ? SafeWindowsSocketFamily(*family) : "unknown";
}

// The verifying control lets through whatever starts with "udp", so other spellings can arrive
// here; they are reported as "udp".
std::string SafeWindowsUDPNetwork(std::string_view network) {
  if (network == "udp" || network == "udp4" || network == "udp6") return std::string(network);
  return "udp";
}

std::string SafeWindowsDestinationPort(std::string_view address) {
  std::string_view host, port;
  if (!SplitHostPort(address, host, port) || port.empty()) return "redacted";
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Trailing characters, overflow and values above 65535 are all refused: "53x" stops before the
  // end and 65536 is out of range. The text is rebuilt from the number, so "0053" comes out as
  // "53".
  if (ec != std::errc() || end != port.data() + port.size() || value >= 65536) return "redacted";
  return std::to_string(value);
}

SocketInterface ReadWindowsSocketInterfaceIndex(int fd, std::string_view network, std::string_view address) {
  auto family = WindowsUDPSocketFamily(network, address);
  // With no usable family the socket is not queried at all, and the error travels in the result.
  if (!family) return {"unknown", 0, family.error()};
  if (*family != "ipv4" && *family != "ipv6")
    return {*family, 0, Error::New("unsupported UDP address family")};
  // The binding is read back as the kernel keeps it, in host byte order, for
  // both families.
  auto index = ReadBoundInterface(fd);
  if (!index) return {*family, 0, index.error()};
  return {*family, *index, {}};
}

Control VerifyBindInterfaceControl(ContextPtr ctx, Control bind_control, InterfaceLookup finder,
                                   std::string interface_name) {
  return VerifyBindInterfaceControlWithReader(std::move(ctx), std::move(bind_control), std::move(finder),
                                              std::move(interface_name), ReadWindowsSocketInterfaceIndex);
}

Control VerifyBindInterfaceControlWithReader(ContextPtr ctx, Control bind_control, InterfaceLookup finder,
                                             std::string interface_name,
                                             WindowsSocketInterfaceReader reader) {
  return [ctx = std::move(ctx), bind_control = std::move(bind_control), finder = std::move(finder),
          name = std::move(interface_name),
          reader = std::move(reader)](std::string_view network, std::string_view address, int fd) -> Error {
    // Networks other than UDP get the wrapped control's own result, or success when there is none;
    // no lookup or readback happens for them.
    if (network.substr(0, 3) != "udp") return bind_control ? bind_control(network, address, fd) : Error();
    if (!finder) return Error::New("Windows UDP bind verification has no interface finder");
    // The lookup is repeated for each UDP socket, so an interface recreated under another index is
    // compared with its current one.
    auto iface = finder(name);
    if (!iface) return Wrap(iface.error(), "resolve Windows UDP bind interface");
    // An unbound socket reads back as 0. An expected index of 0 would therefore accept a socket
    // that was never bound.
    if (iface->index <= 0)
      return Error::New("Windows UDP bind verification resolved an invalid interface index");
    auto expected = static_cast<uint32_t>(iface->index);
    auto observer = WindowsUDPInterfaceBindingObserverFromContext(ctx);
    auto safe_network = SafeWindowsUDPNetwork(network);

    if (bind_control) {
      // The wrapped control has to run before the reader, which would otherwise see the binding
      // from before. Its error is returned unchanged, and the event carries index 0 as nothing was
      // read.
      if (auto err = bind_control(network, address, fd)) {
        if (observer) {
          observer({"bind_failed", SafeWindowsSocketFamilyForAddress(network, address), safe_network, 0,
                    expected});
        }
        return err;
      }
    }
    auto read = reader(fd, network, address);
    auto family = SafeWindowsSocketFamily(read.family);
    auto port = SafeWindowsDestinationPort(address);
    if (read.err) {
      if (observer) {
        observer({"readback_failed", family, safe_network, 0, expected});
      } else {
        log::WarnContext(
            ctx,
            "Windows UDP bind verification failed: interface_index=unavailable expected_interface_index=",
            expected, " family=", family, " network=", safe_network, " destination_port=", port);
      }
      return Wrapf(read.err, "read back Windows UDP bound interface ({})", family);
    }
    if (read.index == expected) {
      if (observer) {
        observer({"verified", family, safe_network, read.index, expected});
      } else {
        log::InfoContext(ctx, "Windows UDP bind verified: interface_index=", read.index, " family=", family,
                         " network=", safe_network, " destination_port=", port);
      }
      return {};
    }
    if (observer) {
      observer({"index_mismatch", family, safe_network, read.index, expected});
    } else {
      log::WarnContext(ctx, "Windows UDP bind verification mismatch: interface_index=", read.index,
                       " expected_interface_index=", expected, " family=", family, " network=", safe_network,
                       " destination_port=", port);
    }
    // A socket left unbound ends here too: with interface index 3 the text says expected 3, got 0.
    return Errorf("Windows UDP bound interface mismatch: expected {}, got {}", expected, read.index);
  };
}

}  // namespace corvane::dialer
