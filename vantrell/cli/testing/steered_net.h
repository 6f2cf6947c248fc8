#pragma once
// Test helper: a client namespace where the redirector runs, joined by a veth
// link to a server namespace with TCP and UDP echo servers that answer with
// the address they saw the request come from. The client holds a second
// address, 10.78.0.3, that only its SOCKS peers send from, so an answer tells
// a proxied request (10.78.0.3) from a direct one (10.78.0.1). Programs named
// like games are copies of socat.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "platform/testing/netns_fixture.h"

namespace vantrell::cli::testing {

inline constexpr const char* kDirectSource = "10.78.0.1";
inline constexpr const char* kProxySource = "10.78.0.3";
inline constexpr const char* kServer = "10.78.0.2";
inline constexpr int kEchoTcpPort = 7000;
inline constexpr int kEchoUdpPort = 7001;

class SteeredNet {
 public:
  SteeredNet();
  // Empty when the namespaces, socat or the echo servers are missing.
  const std::string& missing() const { return missing_; }
  tarvo::platform::testing::NetnsFixture& client() { return client_; }

  // danted on 127.0.0.1:port without authentication, sending from kProxySource.
  bool StartDanted(int port);
  // microsocks on 127.0.0.1:port with a user and password, sending from kProxySource.
  bool StartMicrosocks(int port, const std::string& user, const std::string& password);

  // A copy of socat named `name` (e.g. "game.exe"); its path.
  std::string Program(const std::string& name);
  // Sends a line from `program` in the client namespace to the echo server;
  // the source address the server saw, or empty.
  // By default a TCP asker half-closes once it has sent its line and waits
  // for the answer; `keep_open` sends no FIN, for proxies that end a
  // connection at the first end of either side.
  std::string Ask(const std::string& program, bool udp, bool keep_open = false);

  // The client namespace's firewall and policy-routing state.
  std::string SteeringState();
  std::filesystem::path dir() const { return dir_.path; }

 private:
  bool WaitTcp(int port);
  tarvo::platform::testing::NetnsFixture client_, server_;
  tarvo::testing::TempDir dir_;
  std::vector<std::unique_ptr<tarvo::testing::PeerProcess>> peers_;
  std::string missing_;
};

}  // namespace vantrell::cli::testing
