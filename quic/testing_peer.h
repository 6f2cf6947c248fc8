#pragma once
// Test support for interop runs against Debian's ngtcp2 example programs:
// a child process with its output in a log file, a scratch folder, a free
// loopback UDP port, their server serving a file and their client fetching one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/testing_cert.h"

extern char** environ;

namespace tarvo::quic::testing {

inline constexpr const char* kPeerServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kPeerClient = "/usr/bin/gtlsclient";

inline bool PeersInstalled() { return access(kPeerServer, X_OK) == 0 && access(kPeerClient, X_OK) == 0; }

class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Exit status, or -1 while it still runs.
  int Poll() {
    if (exited_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    return exited_ ? status_ : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/quic-peer-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline void WriteFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Runs `io` in short slices until `done` holds or `limit` passes; whether it held.
inline bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  return done();
}

// Their server on a free loopback port serving one file from a scratch
// folder, with a fresh certificate for "localhost"; its log is Log().
struct TheirServer {
  TempDir dir;
  TestCert cert = MakeTestCert();
  uint16_t port = FreeUdpPort();
  std::unique_ptr<Child> child;

  TheirServer(const std::string& name, const std::string& content) {
    WriteFile(dir.path / "cert.pem", cert.cert_pem);
    WriteFile(dir.path / "key.pem", cert.key_pem);
    std::filesystem::create_directory(dir.path / "htdocs");
    WriteFile(dir.path / "htdocs" / name, content);
    child = std::make_unique<Child>(
        std::vector<std::string>{kPeerServer, "-q", "-d", (dir.path / "htdocs").string(), "127.0.0.1",
                                 std::to_string(port), (dir.path / "key.pem").string(),
                                 (dir.path / "cert.pem").string()},
        dir.path / "server.log");
  }
  bool started() const { return child->started(); }
  std::string Log() const { return ReadFile(dir.path / "server.log"); }
};

// Runs their client for one download of https://localhost:<port>/<name> into
// dir/dl, with `extra` options, while `io` serves; its exit status, -1 when it
// could not start or did not end in time. Its log is dir/<name>.log.
inline int RunTheirClient(boost::asio::io_context& io, const std::filesystem::path& dir, uint16_t port,
                          const std::string& name, const std::vector<std::string>& extra) {
  std::filesystem::create_directories(dir / "dl");
  std::vector<std::string> argv = {kPeerClient, "--exit-on-all-streams-close", "--download",
                                   (dir / "dl").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(),
              {"127.0.0.1", std::to_string(port), "https://localhost:" + std::to_string(port) + "/" + name});
  Child client(argv, dir / (name + ".log"));
  if (!client.started()) return -1;
  int status = -1;
  RunUntil(io, [&] { return (status = client.Poll()) >= 0; });
  return status;
}

}  // namespace tarvo::quic::testing
