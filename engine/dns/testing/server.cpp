/*
 * Runs two kinds of DNS server for tests: one inside the process that answers from a script over
 * UDP and TCP, and a dnsmasq child process. ScriptedServer binds both sockets before its threads
 * start; each thread unpacks a query, records it under the lock and only then runs the script, so
 * a client that holds an answer finds its query already recorded. Dnsmasq picks a port, spawns the
 * program and polls until the port accepts or the child exits.
 */
#include "engine/dns/testing/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <span>
#include <stdexcept>

extern char** environ;

namespace corvane::dns::testing {

std::string TLSJSON(const std::string& server_name, const std::string& ca_pem) {
  std::string ca;
  // A JSON string cannot hold a raw newline, so each one in the PEM text becomes a backslash and
  // an n. Nothing else is escaped, so neither argument may hold a quote or a backslash.
  for (char c : ca_pem) ca += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"("tls":{"server_name":")" + server_name + R"(","certificate":[")" + ca + R"("]})";
}

Message Query(const std::string& name, uint16_t type, uint16_t id) {
  Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({name, type, kClassINET});
  return m;
}

std::vector<uint8_t> Packed(const Message& m) { return *m.Pack(); }

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  std::random_device random;
  std::uniform_int_distribution<uint32_t> byte(1, 254);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Find an address and port free for both protocols.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    uint32_t host = (127u << 24) | (byte(random) << 16) | (byte(random) << 8) | byte(random);
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = 0;
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    // Port 0 lets the system choose for UDP, and getsockname writes the choice back into addr, so
    // the TCP bind asks for that same port. If TCP cannot have it, both sockets are closed and
    // another address is drawn.
    if (bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      port_ = ntohs(addr.sin_port);
      char text[INET_ADDRSTRLEN];
      host_ = inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
      break;
    }
    close(udp_);
    close(tcp_);
  }
  if (port_ == 0) throw std::runtime_error("no loopback address and port free for a DNS test server");
  listen(tcp_, 16);
  // With this 100 ms limit on recvfrom and accept, both loops get to look at stop_ even when no
  // client comes; without it the joins in the destructor could block forever.
  timeval tv{0, 100000};
  setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  udp_thread_ = std::thread([this] { ServeUDP(); });
  tcp_thread_ = std::thread([this] { ServeTCP(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  udp_thread_.join();
  tcp_thread_.join();
  // Closed only after the joins, since the threads use these descriptors until they end.
  close(udp_);
  close(tcp_);
}

std::vector<Message> ScriptedServer::UDPQueries() const {
  std::lock_guard lock(mu_);
  return udp_queries_;
}

std::vector<Message> ScriptedServer::TCPQueries() const {
  std::lock_guard lock(mu_);
  return tcp_queries_;
}

void ScriptedServer::ServeUDP() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto q = Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // What does not parse or has no question is dropped unrecorded, so a script may read
    // question[0].
    if (!q.ok() || q->question.empty()) continue;
    {
      std::lock_guard lock(mu_);
      udp_queries_.push_back(*q);
    }
    // The script runs without the lock, and the TCP thread may be calling it at the same moment,
    // so state it changes needs a guard of its own.
    for (const auto& out : script_(*q, false)) {
      sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void ScriptedServer::ServeTCP() {
  while (!stop_) {
    int c = accept(tcp_, nullptr, nullptr);
    if (c < 0) continue;
    uint8_t prefix[2];
    if (recv(c, prefix, 2, MSG_WAITALL) == 2) {
      // The length comes high byte first: 1 and 44 make 256 + 44 = 300 bytes.
      std::vector<uint8_t> body((prefix[0] << 8) | prefix[1]);
      if (recv(c, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
        auto q = Unpack(body);
        if (q.ok() && !q->question.empty()) {
          {
            std::lock_guard lock(mu_);
            tcp_queries_.push_back(*q);
          }
          for (const auto& out : script_(*q, true)) {
            uint8_t len[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
            send(c, len, 2, MSG_NOSIGNAL);
            send(c, out.data(), out.size(), MSG_NOSIGNAL);
          }
        }
      }
    }
    // A connection serves one query, and the next is accepted only after this close.
    close(c);
  }
}

namespace {

// A free loopback port for both UDP and TCP, as far as the system can tell now.
uint16_t FreeDualPort() {
  for (;;) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The UDP socket is still open here, so success means both protocols could hold the port at
    // the same time.
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(t);
    close(u);
    if (ok) return ntohs(a.sin_port);
  }
}

bool TCPReady(uint16_t port) {
  int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(t);
  return ok;
}

}  // namespace

Dnsmasq::Dnsmasq(std::vector<std::string> records) {
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreeDualPort();
    std::vector<std::string> args = {
        "dnsmasq",           "--keep-in-foreground",           "--no-resolv", "--no-hosts",
        "--bind-interfaces", "--listen-address=127.0.0.1",     "--user=root", "--conf-file=/dev/null",
        "--pid-file=",       "--port=" + std::to_string(port_)};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn ends the attempts with ready_ still false, since another port would not help.
    if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) return;
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
      if (TCPReady(port_)) {
        ready_ = true;
        break;
      }
      int status = 0;
      // WNOHANG makes this a check and not a wait. A match means the child has exited and is now
      // reaped, so pid_ is cleared to keep the destructor from signalling a number the system may
      // give to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Dnsmasq::~Dnsmasq() {
  // Zero means no child is left to stop; kill with pid 0 would signal this whole process group.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace corvane::dns::testing
