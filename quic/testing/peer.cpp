/*
 * Drives external programs as child processes for interop tests. The server type writes a
 * certificate, a key and one content file into its scratch folder, then spawns a server over them;
 * the client function spawns one download and waits for its exit. That wait goes through RunUntil,
 * which keeps the caller's io_context turning so in-process sockets can answer the child.
 */
#include "quic/testing/peer.h"

#include <unistd.h>

namespace tarvo::quic::testing {

bool PeersInstalled() { return access(kPeerServer, X_OK) == 0 && access(kPeerClient, X_OK) == 0; }

bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  // Asked again, so a condition met in the last slice counts even past the limit; done must stand
  // being called once more after it held.
  return done();
}

TheirServer::TheirServer(const std::string& name, const std::string& content) {
  WriteFile(dir.path / "cert.pem", cert.cert_pem);
  WriteFile(dir.path / "key.pem", cert.key_pem);
  std::filesystem::create_directory(dir.path / "htdocs");
  WriteFile(dir.path / "htdocs" / name, content);
  child = std::make_unique<PeerProcess>(
      std::vector<std::string>{kPeerServer, "-q", "-d", (dir.path / "htdocs").string(), "127.0.0.1",
                               std::to_string(port), (dir.path / "key.pem").string(),
                               (dir.path / "cert.pem").string()},
      dir.path / "server.log");
}

std::string TheirServer::Log() const { return ReadFile(dir.path / "server.log"); }

int RunTheirClient(boost::asio::io_context& io, const std::filesystem::path& dir, uint16_t port,
                   const std::string& name, const std::vector<std::string>& extra) {
  std::filesystem::create_directories(dir / "dl");
  std::vector<std::string> argv = {kPeerClient, "--exit-on-all-streams-close", "--download",
                                   (dir / "dl").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(),
              {"127.0.0.1", std::to_string(port), "https://localhost:" + std::to_string(port) + "/" + name});
  PeerProcess client(argv, dir / (name + ".log"));
  if (!client.started()) return -1;
  int status = -1;
  // A poll of zero or more ends the wait. On a timeout status is still negative.
  RunUntil(io, [&] { return (status = client.Poll()) >= 0; });
  return status;
}

}  // namespace tarvo::quic::testing
