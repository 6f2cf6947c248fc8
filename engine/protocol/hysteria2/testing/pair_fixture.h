#pragma once
// Test support: the "hysteria2" (or another QUIC protocol's) inbound and
// outbound made from configuration text by the engine's registries, one io_context the test runs, and the
// inbound tests' router carrying flows straight to their destinations.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/event_loops.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/hysteria2/inbound.h"
#include "engine/protocol/hysteria2/outbound.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::hysteria2 {

// A UDP socket of this process connected to some peer, whatever namespace it
// lives in.
struct ConnectedUdpSocket {
  std::string inode;   // the socket's identity (descriptor numbers come back)
  std::string peer;    // "address:port"
  int pmtu_mode = -1;  // IP_MTU_DISCOVER
};

inline std::vector<ConnectedUdpSocket> ConnectedUdpSockets(uint16_t peer_port) {
  std::vector<ConnectedUdpSocket> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (auto* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    int type = 0;
    socklen_t len = sizeof(type);
    if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) != peer_port) continue;
    char link[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), link, sizeof(link) - 1) <= 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    ConnectedUdpSocket s{link, std::string(text) + ":" + std::to_string(peer_port), -1};
    len = sizeof(s.pmtu_mode);
    ::getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &s.pmtu_mode, &len);
    out.push_back(std::move(s));
  }
  ::closedir(dir);
  return out;
}

// InboundT and OutboundT: the protocol's adapters (Hysteria2's below;
// Hysteria's tests use the same fixture with theirs).
template <typename InboundT, typename OutboundT>
class QuicPairFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::RegisterService<asio::io_context>(ctx_, io_);
    auto manager = std::make_shared<adapter::OutboundManager>(
        nullptr, adapter::LookupService<adapter::OutboundRegistry>(ctx_), nullptr, "");
    adapter::RegisterService<adapter::OutboundManager>(ctx_, manager);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "log:\n" << logger_->All();
    for (auto& out : outbounds_) out->Close();
    for (auto& in : inbounds_) in->Close();
    io_->run_for(std::chrono::milliseconds(100));
    if (auto map = adapter::ServiceMapFromContext(ctx_)) map->Unregister<asio::io_context>(io_);
  }

  // The inbound's "tls" record with the test certificate.
  std::string ServerTLS() const {
    nlohmann::json tls = {{"enabled", true}, {"certificate", cert_.cert_pem}, {"key", cert_.key_pem}};
    return tls.dump();
  }
  // The outbound's "tls" record trusting the test certificate.
  std::string ClientTLS() const {
    nlohmann::json tls = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", cert_.cert_pem}};
    return tls.dump();
  }

  Result<std::shared_ptr<InboundT>> CreateInbound(const std::string& element) {
    auto parsed = option::ParseOptions(ctx_, R"({"inbounds":[)" + element + "]}");
    if (!parsed) return Wrap(parsed.error(), "decode");
    const auto& e = parsed->inbounds.at(0);
    auto in = adapter::LookupService<adapter::InboundRegistry>(ctx_)->Create(ctx_, router_, logger_, e.tag,
                                                                             e.type, e.options);
    if (!in) return in.error();
    auto typed = std::dynamic_pointer_cast<InboundT>(*in);
    if (!typed) return Error::New("not the inbound under test");
    inbounds_.push_back(typed);
    return typed;
  }
  // Created and started; null (and a failed test) otherwise.
  std::shared_ptr<InboundT> StartInbound(const std::string& element) {
    auto in = CreateInbound(element);
    EXPECT_TRUE(in) << in.error().Text();
    if (!in) return nullptr;
    Error err = (*in)->Start(adapter::StartStateStart);
    EXPECT_FALSE(err) << err.Text();
    return err ? nullptr : *in;
  }
  std::shared_ptr<OutboundT> CreateOutbound(const std::string& element) {
    auto parsed = option::ParseOptions(ctx_, R"({"outbounds":[)" + element + "]}");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    if (!parsed) return nullptr;
    const auto& e = parsed->outbounds.at(0);
    auto out = adapter::LookupService<adapter::OutboundRegistry>(ctx_)->CreateOutbound(
        ctx_, nullptr, nullptr, e.tag, e.type, e.options);
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return nullptr;
    auto typed = std::dynamic_pointer_cast<OutboundT>(*out);
    if (typed) outbounds_.push_back(typed);
    return typed;
  }

  // Starts n lanes and registers them for the inbounds made after.
  tarvo::EventLoops& UseLanes(size_t n) {
    lanes_ = std::make_unique<tarvo::EventLoops>(n);
    listener::RegisterLanes(ctx_, lanes_->Executors());
    lanes_->Start();
    return *lanes_;
  }

  template <typename F>
  void Run(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
    EXPECT_TRUE(tarvo::quic::testing::RunFor(*io_, f, limit)) << "timed out";
  }

  // Lanes a test may start (UseLanes). Declared before io_, which goes
  // first: its work may hold the lanes' objects (a UDP session's strand).
  std::unique_ptr<tarvo::EventLoops> lanes_;
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  ContextPtr ctx_ = include::Context(adapter::ContextWithServiceMap(corvane::Context::Background()));
  tarvo::quic::testing::TestCert cert_ = tarvo::quic::testing::MakeTestCert();
  std::shared_ptr<testing::DirectTestRouter> flows_ = std::make_shared<testing::DirectTestRouter>(io_);
  std::shared_ptr<testing::RouterAdapter> router_ = std::make_shared<testing::RouterAdapter>(flows_);
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::vector<std::shared_ptr<InboundT>> inbounds_;
  std::vector<std::shared_ptr<OutboundT>> outbounds_;
};

using Hysteria2PairFixture = QuicPairFixture<Inbound, Outbound>;

}  // namespace corvane::hysteria2
