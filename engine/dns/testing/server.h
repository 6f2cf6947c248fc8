#pragma once
// DNS test support: queries, packed answers, and a scripted server that answers
// from a function the test gives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/dns/message.h"

namespace corvane::dns::testing {

Message Query(const std::string& name, uint16_t type, uint16_t id = 0);
// A server record's "tls" key that trusts ca_pem for server_name.
std::string TLSJSON(const std::string& server_name, const std::string& ca_pem);
std::vector<uint8_t> Packed(const Message& m);

// What a scripted server sends back for one query: datagrams (or framed TCP
// messages) in order, possibly none.
using Script = std::function<std::vector<std::vector<uint8_t>>(const Message& query, bool tcp)>;

// A UDP and a TCP socket on one port of a loopback address of the server's
// own, each served by a thread that runs the script for every query and
// records what it saw. Tests count the queries a server saw, so it must not
// share 127.0.0.1: other tests' resolvers (kdig polling a port before its
// server binds, a resolver retrying a server that is gone) send to ports of
// 127.0.0.1 that a server here may have just been given.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "host:port".
  std::string endpoint() const { return host_ + ":" + std::to_string(port_); }
  std::vector<Message> UDPQueries() const;
  std::vector<Message> TCPQueries() const;

 private:
  void ServeUDP();
  void ServeTCP();

  Script script_;
  int udp_ = -1;
  int tcp_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Message> udp_queries_;
  std::vector<Message> tcp_queries_;
  std::thread udp_thread_;
  std::thread tcp_thread_;
};

// Debian's dnsmasq on a loopback port of its own for UDP and TCP, serving
// the records given as its options. Another process may take the port
// between the check and dnsmasq's bind; dnsmasq then exits and another port
// is tried, so a test never waits on a server that is not there.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace corvane::dns::testing
