/*
 * Lets a test run real tunnel traffic between the two implementations over loopback UDP. OurSide
 * comes first, because its port and public key go into the WireguardGo constructor; Configure then
 * gives our device the other side's key. After that nothing moves by itself on our side: packets
 * queued on the device leave, and answers arrive, only while Drive runs. Echo builds the packets
 * to send and ParseEcho recognises those that come out.
 */
#pragma once
// Test support: Debian's wireguard-go on a TUN device in a test's namespace,
// set up with wg(8) to have our device as its one peer, and our device on a
// UDP socket of that namespace driven by the test; ICMP echo messages to
// send through them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "platform/testing/netns_fixture.h"
#include "wireguard/device.h"

namespace tarvo::wireguard::peers {

using platform::testing::NetnsFixture;

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. Words ffff and ffff give 1fffe, folded to ffff, so the result is 0. `sum`
// carries in words summed elsewhere, and an odd last byte counts as the high half of a word. The
// checksum field itself must be zero during the sum.
inline uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP or ICMPv6 echo message (request or reply) with valid checksums.
inline std::vector<uint8_t> Echo(const IPAddr& src, const IPAddr& dst, bool reply, uint16_t id,
                                 uint16_t seq) {
  const size_t body = 8 + 16;
  std::vector<uint8_t> p;
  size_t hl = src.Is4() ? 20 : 40;
  // The filler survives only in the 16 payload bytes; every header byte is overwritten below. An
  // IPv4 echo is 20 + 24 = 44 bytes long, an IPv6 one 64.
  p.assign(hl + body, 0x5a);
  uint8_t* icmp = p.data() + hl;
  if (src.Is4()) {
    // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = p[5] = p[6] = p[7] = 0;
    p[8] = 64;
    p[9] = 1;
    p[10] = p[11] = 0;
    auto s = src.As4();
    auto d = dst.As4();
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    uint16_t c = Checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    icmp[0] = reply ? 0 : 8;
  } else {
    std::fill(p.begin(), p.begin() + 8, 0);
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, here 24; the high length byte stays zero
    // from the fill.
    p[5] = static_cast<uint8_t>(body);
    p[6] = 58;
    p[7] = 64;
    std::copy(src.As16().begin(), src.As16().end(), p.begin() + 8);
    std::copy(dst.As16().begin(), dst.As16().end(), p.begin() + 24);
    icmp[0] = reply ? 129 : 128;
  }
  icmp[1] = 0;
  icmp[2] = icmp[3] = 0;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  // ICMP over IPv4 sums only its own message, so this stays zero there. ICMPv6 also covers a
  // pseudo-header taken from the IP header.
  uint32_t pseudo = 0;
  if (src.Is6()) {
    // Source, destination, length and next header.
    for (int i = 8; i < 40; i += 2) pseudo += uint32_t{p[i]} << 8 | p[i + 1];
    pseudo += body + 58;
  }
  uint16_t c = Checksum(icmp, body, pseudo);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return p;
}

// What a test needs to match an echo with its request; id and seq are in host byte order.
struct EchoInfo {
  bool reply;
  uint16_t id, seq;
  IPAddr src, dst;
};

// The minimum sizes are the IP header plus the 8-byte ICMP header: 20 + 8 and 40 + 8. Fields are
// read at fixed offsets, and checksums are not looked at. Anything but an echo request or reply
// gives nullopt, so a caller can pass in whatever leaves the tunnel.
inline std::optional<EchoInfo> ParseEcho(const std::vector<uint8_t>& p) {
  if (p.size() >= 28 && p[0] >> 4 == 4 && p[9] == 1 && (p[20] == 0 || p[20] == 8)) {
    return EchoInfo{p[20] == 0, static_cast<uint16_t>(p[24] << 8 | p[25]),
                    static_cast<uint16_t>(p[26] << 8 | p[27]), IPAddr::From4({p[12], p[13], p[14], p[15]}),
                    IPAddr::From4({p[16], p[17], p[18], p[19]})};
  }
  if (p.size() >= 48 && p[0] >> 4 == 6 && p[6] == 58 && (p[40] == 128 || p[40] == 129)) {
    std::array<uint8_t, 16> s, d;
    std::copy(p.begin() + 8, p.begin() + 24, s.begin());
    std::copy(p.begin() + 24, p.begin() + 40, d.begin());
    return EchoInfo{p[40] == 129, static_cast<uint16_t>(p[44] << 8 | p[45]),
                    static_cast<uint16_t>(p[46] << 8 | p[47]), IPAddr::From16(s), IPAddr::From16(d)};
  }
  return std::nullopt;
}

// wg(8) reads and prints keys in base64, whereas IpcSet in Configure takes them in hex.
inline std::string Base64(const Key& k) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}

// wireguard-go as wgNAME in the namespace, 10.77.0.2/24 and fd77::2/64
// inside, listening on 51820 of the namespace's loopback, with our device
// (10.77.0.1, fd77::1) as its one peer.
class WireguardGo {
 public:
  WireguardGo(const NetnsFixture& ns, const Key& our_public, uint16_t our_port, const std::string& psk_b64)
      : ns_(ns), name_("wgt" + std::to_string(getpid() % 100000) + std::to_string(counter_++)) {
    proc_ = std::make_unique<tarvo::testing::PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns.name(), "wireguard-go", "-f", name_},
        dir_.path / "log");
    // A network namespace does not separate the filesystem, so the control socket is visible from
    // here. For the same reason the name carries the process id and a counter.
    sock_ = "/var/run/wireguard/" + name_ + ".sock";
    // Waits at most 200 * 20 ms = 4 s; wg cannot configure the interface before the socket exists.
    for (int i = 0; i < 200 && !std::filesystem::exists(sock_); ++i) usleep(20000);
    private_key_ = GeneratePrivateKey();
    Write("key", Base64(private_key_));
    std::string psk;
    if (!psk_b64.empty()) {
      // wg takes the path of a key file on its command line, not the key itself.
      Write("psk", psk_b64);
      psk = " preshared-key " + (dir_.path / "psk").string();
    }
    // The chain stops at the first step that fails and leaves ok_ false. With nodad the IPv6
    // address skips duplicate address detection and is usable at once.
    ok_ = std::filesystem::exists(sock_) &&
          ns.In("wg set " + name_ + " private-key " + (dir_.path / "key").string() +
                " listen-port 51820 peer " + Base64(our_public) + psk +
                " allowed-ips 10.77.0.1/32,fd77::1/128 endpoint 127.0.0.1:" + std::to_string(our_port)) &&
          ns.In("ip addr add 10.77.0.2/24 dev " + name_) &&
          ns.In("ip addr add fd77::2/64 nodad dev " + name_) && ns.In("ip link set " + name_ + " up");
  }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  Key public_key() const { return PublicKey(private_key_); }
  // One field of `wg show NAME <what>` for our peer.
  std::string Show(const std::string& what) const {
    auto out = ns_.Output("wg show " + name_ + " " + what);
    auto tab = out.find('\t');
    // For a per-peer field wg prints the peer's key, a tab and the value. Output without a tab,
    // such as listen-port, is returned as it is.
    return tab == std::string::npos ? out : out.substr(tab + 1);
  }

 private:
  // The temporary stream closes at the end of the statement, so the text is in the file before wg
  // reads it.
  void Write(const char* file, const std::string& text) { std::ofstream(dir_.path / file) << text << "\n"; }

  static inline int counter_ = 0;
  const NetnsFixture& ns_;
  std::string name_;
  // Declared before proc_ so that it is destroyed after it: the directory holds the process's log.
  tarvo::testing::TempDir dir_;
  std::unique_ptr<tarvo::testing::PeerProcess> proc_;
  std::string sock_;
  Key private_key_{};
  bool ok_ = false;
};

// Our device on a UDP socket of the namespace's loopback.
class OurSide {
 public:
  // Bytes 1 to 3 of every message we send, as a bind with reserved bytes
  // for the peer would place them.
  std::array<uint8_t, 3> reserved{};
  // Keep-alives (empty transport messages) sent so far.
  int keepalives_sent = 0;

  explicit OurSide(const NetnsFixture& ns) {
    // A socket stays in the network namespace it was created in, so only this call has to run
    // inside; bind, poll and sendto work from outside.
    ns.Run([&] { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // sin_port is zero, so the kernel picks a free port and getsockname reports it. On failure
    // port_ stays 0.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    private_key_ = GeneratePrivateKey();
  }
  ~OurSide() {
    if (fd_ >= 0) close(fd_);
  }

  uint16_t port() const { return port_; }
  Device& device() { return device_; }
  Key public_key() const { return PublicKey(private_key_); }

  // The endpoint matches the listen-port that WireguardGo sets. `psk_hex` must be the same secret
  // that WireguardGo got in base64; an empty one, like a zero keepalive, leaves its line out.
  Error Configure(const Key& peer, const std::string& psk_hex, int keepalive = 0) {
    auto err = device_.IpcSet(
        "private_key=" + HexKey(private_key_) + "\npublic_key=" + HexKey(peer) +
            "\nendpoint=127.0.0.1:51820" + (psk_hex.empty() ? "" : "\npreshared_key=" + psk_hex) +
            "\nallowed_ip=10.77.0.0/24\nallowed_ip=fd77::/64" +
            (keepalive ? "\npersistent_keepalive_interval=" + std::to_string(keepalive) : ""),
        Clock::now());
    device_.Up(Clock::now());
    return err;
  }

  // Runs the device until `done` says so for a packet out of the tunnel,
  // or until `limit` (a guard against a hang).
  bool Drive(const std::function<bool(const std::vector<uint8_t>&)>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    std::vector<uint8_t> buf(2048);
    // Each pass sends all queued datagrams, offers the decrypted packets to `done`, waits for one
    // datagram and runs the timers. Packets that `done` turns down are dropped; those behind the
    // accepted one stay queued for the next call.
    while (Clock::now() < end) {
      Device::Datagram d;
      while (device_.PollDatagram(&d)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        auto b = d.to.ip.As4();
        std::memcpy(&to.sin_addr, b.data(), 4);
        to.sin_port = htons(d.to.port);
        // The message type is a little-endian 32-bit number below 256, so these bytes are zero
        // until a test sets `reserved`.
        if (d.data.size() > 3) std::copy(reserved.begin(), reserved.end(), d.data.begin() + 1);
        // Size alone tells a keep-alive: handshake messages have 148, 92 or 64 bytes, and a
        // transport message with a payload is longer than the minimum.
        if (d.data.size() == kTransportMinSize) ++keepalives_sent;
        sendto(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      std::vector<uint8_t> packet;
      while (device_.PollPacket(&packet)) {
        if (done(packet)) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout keeps the timers below running when nothing arrives.
      if (poll(&p, 1, 20) == 1) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          std::array<uint8_t, 4> ip;
          std::memcpy(ip.data(), &from.sin_addr, 4);
          device_.ReceiveDatagram({buf.data(), static_cast<size_t>(n)},
                                  {IPAddr::From4(ip), ntohs(from.sin_port)}, Clock::now());
        }
      }
      device_.OnTimer(Clock::now());
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  Key private_key_{};
  Device device_;
};

}  // namespace tarvo::wireguard::peers
