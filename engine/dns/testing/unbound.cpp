/*
 * Runs unbound as a child process from a certificate, key and configuration written to a temporary
 * directory. Start and Restart both go through StartOn, which writes the configuration for one
 * port, spawns the server and waits until it listens. Start may move to a new port, while Restart
 * keeps the one an earlier Start found.
 */
#include "engine/dns/testing/unbound.h"

#include <chrono>
#include <thread>

#include "base/testing/sockets.h"
#include "engine/dns/testing/server.h"

namespace corvane::dns::testing {

namespace tt = tarvo::testing;
using namespace std::chrono_literals;

// Leaf needs authority_ to exist, which holds because authority_ is declared before leaf_. The
// certificate is made once, so clients that trust ca() can still connect after a restart.
Unbound::Unbound(Service service, std::string endpoint)
    : service_(service), endpoint_(std::move(endpoint)), leaf_(authority_.Leaf(kUnboundServerName)) {
  dir_.File("cert.pem", leaf_.cert);
  dir_.File("key.pem", leaf_.key);
}

bool Unbound::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port from an earlier start is tried once more before a fresh one is drawn.
    if (port_ == 0 || attempt > 0) port_ = tt::FreePort();
    if (StartOn(port_)) return true;
  }
  return false;
}

bool Unbound::Restart() {
  // StartOn creates the new process before its assignment lets go of the old one, so the old one
  // must be dropped here to free the port.
  process_.reset();
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (StartOn(port_)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

option::OutboundTLSOptions Unbound::ClientTLS() const {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = kUnboundServerName;
  o.certificate = {ca()};
  return o;
}

// The qualifier picks the free function; the bare name would find this member.
std::string Unbound::TLSJSON() const { return testing::TLSJSON(kUnboundServerName, ca()); }

bool Unbound::StartOn(uint16_t port) {
  std::string p = std::to_string(port);
  // Unbound speaks TLS or HTTPS only on an interface whose port matches this option, so port 8853
  // has to appear both here and after the @ below.
  std::string service = service_ == Service::kTLS
                            ? "  tls-port: " + p + "\n"
                            : "  https-port: " + p + "\n  http-endpoint: \"" + endpoint_ + "\"\n";
  std::string conf = "server:\n  interface: 127.0.0.1@" + p + "\n" + service + "  tls-service-key: \"" +
                     (dir_.path / "key.pem").string() + "\"\n  tls-service-pem: \"" +
                     (dir_.path / "cert.pem").string() +
                     "\"\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                     dir_.path.string() +
                     "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  num-threads: 1\n"
                     "  incoming-num-tcp: 64\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
                     "  module-config: \"iterator\"\n  local-zone: \"game.test.\" static\n"
                     "  local-data: \"relay.game.test. 60 IN A 192.0.2.7\"\n"
                     "  local-data: \"relay.game.test. 60 IN AAAA 2001:db8::7\"\n"
                     "remote-control:\n  control-enable: no\n";
  auto path = dir_.File("unbound.conf", conf);
  process_ = std::make_unique<tt::PeerProcess>(std::vector<std::string>{"unbound", "-d", "-c", path},
                                               dir_.path / "unbound.log");
  if (!process_->started()) return false;
  for (int i = 0; i < 100; ++i) {
    // Checked before the port, or another process listening there could pass for this server after
    // the child has exited.
    if (process_->Poll() >= 0) return false;  // the port was taken meanwhile
    if (tt::WaitListening(port, 50ms)) return true;
  }
  return false;
}

}  // namespace corvane::dns::testing
