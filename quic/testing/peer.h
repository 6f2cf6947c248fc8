#pragma once
// Test support for interop runs against Debian's ngtcp2 example programs:
// their server serving a file and their client fetching one, on loopback.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "quic/testing/cert.h"

namespace tarvo::quic::testing {

using tarvo::testing::FreeUdpPort;
using tarvo::testing::PeerProcess;
using tarvo::testing::ReadFile;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

inline constexpr const char* kPeerServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kPeerClient = "/usr/bin/gtlsclient";

bool PeersInstalled();

// Runs `io` in short slices until `done` holds or `limit` passes; whether it held.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(30));

// Their server on a free loopback port serving one file from a scratch
// folder, with a fresh certificate for "localhost"; its log is Log().
struct TheirServer {
  TempDir dir;
  TestCert cert = MakeTestCert();
  uint16_t port = FreeUdpPort();
  std::unique_ptr<PeerProcess> child;

  TheirServer(const std::string& name, const std::string& content);
  bool started() const { return child->started(); }
  std::string Log() const;
};

// Runs their client for one download of https://localhost:<port>/<name> into
// dir/dl, with `extra` options, while `io` serves; its exit status, -1 when it
// could not start or did not end in time. Its log is dir/<name>.log.
int RunTheirClient(boost::asio::io_context& io, const std::filesystem::path& dir, uint16_t port,
                   const std::string& name, const std::vector<std::string>& extra);

}  // namespace tarvo::quic::testing
