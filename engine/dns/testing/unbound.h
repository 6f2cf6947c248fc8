#pragma once
// Debian's unbound serving DNS over TLS or over HTTPS (HTTP/2) on a loopback
// port, with a certificate for kUnboundServerName from a test authority and a
// few local names; it can be stopped and started again on the same port.

#include <cstdint>
#include <memory>
#include <string>

#include "base/testing/certs.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/option/tls.h"

namespace corvane::dns::testing {

inline constexpr const char* kUnboundServerName = "dns.game.test";

class Unbound {
 public:
  enum class Service { kTLS, kHTTPS };
  // HTTPS is served on endpoint (unbound answers 404 elsewhere).
  explicit Unbound(Service service = Service::kTLS, std::string endpoint = "/dns-query");
  bool Start();
  // Stops the server, dropping every connection, and starts it on the same port.
  bool Restart();
  uint16_t port() const { return port_; }
  const std::string& ca() const { return authority_.ca().cert; }
  // A client's "tls" record that trusts the server, as a record and as JSON.
  option::OutboundTLSOptions ClientTLS() const;
  std::string TLSJSON() const;

 private:
  bool StartOn(uint16_t port);

  Service service_;
  std::string endpoint_;
  tarvo::testing::Authority authority_;
  tarvo::testing::Pem leaf_;
  tarvo::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<tarvo::testing::PeerProcess> process_;
};

}  // namespace corvane::dns::testing
