/*
 * Builds a two-namespace network for tests and runs SOCKS proxies and socat requests in it. The
 * constructor leaves its reason in missing_ when a step fails, so a caller looks at missing()
 * before using the rest. The Start methods add a proxy to the client namespace and return once its
 * port is listening; Ask then sends one line and hands back the address the echo server printed.
 * Started processes are held in peers_ and log into dir_; as peers_ is declared after dir_ and the
 * namespaces, it is destroyed before them.
 */
#include "vantrell/cli/testing/steered_net.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "vantrell/core/testing/steering_state.h"

namespace vantrell::cli::testing {

namespace fs = std::filesystem;
using tarvo::testing::PeerProcess;
using tarvo::testing::Run;

SteeredNet::SteeredNet() {
  if (!client_.ok() || !server_.ok()) {
    missing_ = "needs root and network namespaces";
    return;
  }
  if (::access("/usr/bin/socat", X_OK) != 0) {
    missing_ = "needs socat";
    return;
  }
  // The && chain stops at the first failed command, and the order counts. vs0p has to move before
  // server_ can configure it, and addrgenmode is set before the link comes up so that no IPv6
  // link-local address is made. kDirectSource is added first, which makes it the primary address
  // of the /24: the kernel picks it for sockets that bind no source.
  bool ok = client_.In("ip link add vs0 type veth peer name vs0p") &&
            client_.In("ip link set vs0p netns " + server_.name()) &&
            client_.In("ip link set vs0 addrgenmode none") &&
            client_.In(std::string("ip addr add ") + kDirectSource + "/24 dev vs0") &&
            client_.In(std::string("ip addr add ") + kProxySource + "/24 dev vs0") &&
            client_.In("ip link set vs0 up") &&
            server_.In(std::string("ip addr add ") + kServer + "/24 dev vs0p") &&
            server_.In("ip link set vs0p up");
  if (!ok) {
    missing_ = "cannot build the veth link";
    return;
  }
  // Each answer reads the request first: a server that closed with the
  // request unread would reset the connection, and the reset can take the
  // answer with it.
  peers_.push_back(std::make_unique<PeerProcess>(
      std::vector<std::string>{
          "ip", "netns", "exec", server_.name(), "socat",
          "TCP4-LISTEN:" + std::to_string(kEchoTcpPort) + ",bind=" + kServer + ",fork,reuseaddr",
          "SYSTEM:read line; echo $SOCAT_PEERADDR"},
      dir_.path / "tcp-echo.log"));
  peers_.push_back(std::make_unique<PeerProcess>(
      std::vector<std::string>{"ip", "netns", "exec", server_.name(), "socat",
                               "UDP4-RECVFROM:" + std::to_string(kEchoUdpPort) + ",bind=" + kServer + ",fork",
                               "SYSTEM:read line; echo $SOCAT_PEERADDR"},
      dir_.path / "udp-echo.log"));
  // Polls for at least 2 s (200 rounds of 10 ms) until both ports are listed, as either socat may
  // bind later than the other. Returning from the loop leaves missing_ empty, which is the sign of
  // success.
  for (int i = 0; i < 200; ++i) {
    auto [code, out] = Run("ip netns exec " + server_.name() + " ss -Hltun");
    if (out.find(":" + std::to_string(kEchoTcpPort)) != std::string::npos &&
        out.find(":" + std::to_string(kEchoUdpPort)) != std::string::npos)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  missing_ = "echo servers did not start";
}

// Reads the listening table instead of connecting, so the proxy sees no extra connection. Gives up
// after 300 rounds of 10 ms, at least 3 s.
bool SteeredNet::WaitTcp(int port) {
  for (int i = 0; i < 300; ++i) {
    auto [code, out] = Run("ip netns exec " + client_.name() + " ss -Hltn");
    if (out.find("127.0.0.1:" + std::to_string(port)) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool SteeredNet::StartDanted(int port) {
  // UDP needs both udpassociate, for the client's request, and udpreply, for the answers coming
  // back.
  const std::string conf = dir_.File("danted.conf",
                                     "logoutput: stderr\n"
                                     "internal: 127.0.0.1 port = " +
                                         std::to_string(port) +
                                         "\n"
                                         "external: " +
                                         kProxySource +
                                         "\n"
                                         "clientmethod: none\n"
                                         "socksmethod: none\n"
                                         "user.privileged: root\n"
                                         "user.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 "
                                         "command: connect udpassociate udpreply }\n");
  peers_.push_back(std::make_unique<PeerProcess>(
      std::vector<std::string>{"ip", "netns", "exec", client_.name(), "danted", "-f", conf, "-p",
                               (dir_.path / "danted.pid").string()},
      dir_.path / "danted.log"));
  return WaitTcp(port);
}

bool SteeredNet::StartMicrosocks(int port, const std::string& user, const std::string& password) {
  peers_.push_back(std::make_unique<PeerProcess>(
      std::vector<std::string>{"ip", "netns", "exec", client_.name(), "microsocks", "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-u", user, "-P", password, "-b", kProxySource},
      dir_.path / "microsocks.log"));
  return WaitTcp(port);
}

std::string SteeredNet::Program(const std::string& name) {
  fs::path p = dir_.path / name;
  // A real copy rather than a link, so the running process shows this name in /proc/<pid>/exe. A
  // second call with the same name reuses the file.
  if (!fs::exists(p)) fs::copy_file("/usr/bin/socat", p);
  return p.string();
}

std::string SteeredNet::Ask(const std::string& program, bool udp, bool keep_open) {
  // The options after the port belong to the TCP branch alone, so keep_open changes nothing for
  // UDP.
  const std::string target = udp ? std::string("UDP4:") + kServer + ":" + std::to_string(kEchoUdpPort)
                                 : std::string("TCP4:") + kServer + ":" + std::to_string(kEchoTcpPort) +
                                       ",connect-timeout=5" + (keep_open ? ",shut-none" : "");
  // Three limits nest: -t 3 waits for the answer after the input ends, -T 5 ends an idle transfer,
  // and timeout 10 bounds the whole run. Error text is dropped and the exit code is unused, so a
  // request that got no answer gives an empty string.
  auto [code, out] = Run("echo hello | timeout 10 ip netns exec " + client_.name() + " " + program +
                         " -T 5 -t 3 STDIO " + target + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string SteeredNet::SteeringState() { return vantrell::testing::SteeringState(client_.name()); }

}  // namespace vantrell::cli::testing
