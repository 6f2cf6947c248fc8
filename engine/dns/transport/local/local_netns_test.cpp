// The "local" server against the system configuration of a network namespace
// the test makes: a link holding the default routes of both families, a
// dnsmasq behind it, and a resolv.conf (at a path of the test's) naming it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/common/dialer/dialer.h"
#include "engine/dns/transport/local/local.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/protocol/dns/rdata.h"
#include "platform/testing/netns_fixture.h"

namespace corvane::dns::local {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;
using tarvo::platform::testing::NetnsFixture;

class LocalNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ok()) GTEST_SKIP() << "cannot make network namespaces";
    dir_ = std::filesystem::temp_directory_path() / ("local-netns-" + ns_.name());
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(ns_.Veth("v0"));
    ASSERT_TRUE(ns_.Veth("v1"));
    for (const char* cmd :
         {"ip addr add 10.77.0.1/24 dev v0", "ip addr add 10.77.0.2/24 dev v0p",
          "ip route add default via 10.77.0.2 dev v0", "ip -6 addr add fd00:77::1/64 dev v0 nodad",
          "ip -6 route add default via fd00:77::2 dev v0", "ip addr add 10.78.0.1/24 dev v1"}) {
      ASSERT_TRUE(ns_.In(cmd)) << cmd;
    }
    pid_file_ = dir_ / "dnsmasq.pid";
    ASSERT_TRUE(
        ns_.In("dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 "
               "--user=root --address=/game.test/10.77.0.99 --pid-file=" +
               pid_file_.string()));
    for (int i = 0; i < 100 && Pid() <= 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(Pid(), 0) << "dnsmasq did not start";
    std::ofstream(dir_ / "resolv.conf") << "# test\nnameserver 10.77.0.2\n";
  }
  void TearDown() override {
    if (pid_t pid = Pid(); pid > 0) {
      kill(pid, SIGTERM);
      // dnsmasq removes its pid file as it ends: wait for that, or the
      // folder's removal below races it for the file.
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  pid_t Pid() const {
    std::ifstream f(pid_file_);
    pid_t pid = 0;
    f >> pid;
    return pid;
  }
  tarvo::platform::DnsConfigSource Source() const {
    tarvo::platform::DnsConfigSource s;
    s.resolv_conf = (dir_ / "resolv.conf").string();
    s.ask_resolved = false;
    return s;
  }

  NetnsFixture ns_;
  std::filesystem::path dir_, pid_file_;
};

TEST_F(LocalNetnsTest, AdaptersCarryGatewaysAndServersOfTheDefaultLink) {
  Result<std::vector<tarvo::platform::DnsAdapter>> adapters = Error();
  ASSERT_TRUE(ns_.Run([&] { adapters = tarvo::platform::ListDnsAdapters(Source()); }));
  ASSERT_TRUE(adapters.ok()) << adapters.error().Text();
  bool saw_v0 = false, saw_v1 = false;
  for (const auto& a : *adapters) {
    if (a.name == "v0") {
      saw_v0 = true;
      EXPECT_TRUE(a.up);
      EXPECT_EQ(a.gateways, (std::vector<IPAddr>{*IPAddr::Parse("10.77.0.2"), *IPAddr::Parse("fd00:77::2")}));
      EXPECT_EQ(a.dns_servers, (std::vector<IPAddr>{*IPAddr::Parse("10.77.0.2")}));
    } else if (a.name == "v1") {
      saw_v1 = true;
      EXPECT_TRUE(a.gateways.empty());
      EXPECT_TRUE(a.dns_servers.empty());
    }
  }
  EXPECT_TRUE(saw_v0 && saw_v1);
}

// The whole road: configuration read from the namespace, the query to the
// namespace's dnsmasq, its answer back; with the link declared the engine's
// own, nothing qualifies and the loopback fallback (where nothing listens)
// fails the query.
TEST_F(LocalNetnsTest, ResolvesThroughTheConfiguredServer) {
  auto run = [&](std::vector<std::string> mine) {
    Result<std::shared_ptr<Message>> answer = Error();
    EXPECT_TRUE(ns_.Run([&] {
      Runtime rt;
      auto dialer = dialer::NewDefault(rt.ctx, option::DialerOptions{});
      ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
      auto config = std::make_shared<ResolverConfig>(PlatformReader(Source(), [mine] { return mine; }));
      auto t = std::make_shared<Transport>(NewTransportAdapter("local", "local", {}), nullptr,
                                           std::make_shared<hosts::File>((dir_ / "no-hosts").string()),
                                           *dialer, config);
      auto [ctx, cancel] = WithTimeout(rt.ctx, 3s);
      answer = Await(rt.io->get_executor(),
                     t->Exchange(ctx, std::make_shared<Message>(Query("game.test.", kTypeA, 3))));
      cancel(Error());
    }));
    return answer;
  };
  auto r = run({});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->rcode, kRcodeSuccess);
  ASSERT_EQ((*r)->answer.size(), 1u);
  EXPECT_EQ(RecordAddress((*r)->answer[0])->String(), "10.77.0.99");

  auto refused = run({"v0"});
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace corvane::dns::local
