// A whole engine with the cache file, restarted on the same file: what a run
// stored is what the next run starts from. Peers: dnsmasq, kdig, curl and
// python's HTTP server on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/dns/response.h"
#include "engine/dns/testing/server.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/protocol/group/selector.h"
#include "engine/testing/base.h"

namespace corvane::cachefile {
namespace {

using namespace corvane::testing;

struct Ports {
  uint16_t mixed = FreePort();
  uint16_t dns = FreeUdpPort();
};

std::string Profile(const Ports& ports, uint16_t dnsmasq, const dns::testing::ScriptedServer& limited,
                    uint16_t http, const std::string& cache_path) {
  return R"({
    "log": {"level": "debug"},
    "dns": {
      "servers": [
        {"type": "udp", "tag": "dnsmasq", "server": "127.0.0.1", "server_port": )" +
         std::to_string(dnsmasq) + R"(},
        {"type": "udp", "tag": "limited", "server": ")" +
         limited.host() + R"(", "server_port": )" + std::to_string(limited.port()) + R"(},
        {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}
      ],
      "rules": [
        {"domain_suffix": ["fake.test"], "server": "fake"},
        {"type": "logical", "mode": "and", "server": "limited",
         "rules": [{"domain": ["limited.test"]}, {"ip_cidr": ["10.0.0.0/8"]}]}
      ],
      "final": "dnsmasq"
    },
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(ports.mixed) + R"(},
      {"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(ports.dns) + R"(, "network": "udp"}
    ],
    "outbounds": [
      {"type": "direct", "tag": "direct-a"},
      {"type": "direct", "tag": "direct-b"},
      {"type": "selector", "tag": "proxy", "outbounds": ["direct-a", "direct-b"]}
    ],
    "route": {
      "rule_set": [{"type": "remote", "tag": "blocked", "format": "source",
                    "url": "http://127.0.0.1:)" +
         std::to_string(http) + R"(/set.json",
                    "download_detour": "direct-a"}],
      "rules": [
        {"inbound": "dns-in", "action": "hijack-dns"},
        {"rule_set": "blocked", "action": "reject"}
      ],
      "final": "proxy"
    },
    "experimental": {"cache_file": {"enabled": true, "path": ")" +
         cache_path +
         R"(", "store_fakeip": true, "store_rdrc": true}}
  })";
}

// kdig's answer addresses for an A query to the engine's DNS inbound.
std::string Dig(const Ports& ports, const std::string& name) {
  // A single attempt without retries keeps the query count on the scripted server exact. With
  // +short each address has its own line, so several addresses come back joined by newlines.
  auto [status, out] = Run("kdig @127.0.0.1 -p " + std::to_string(ports.dns) +
                           " +short +timeout=5 +retry=0 " + name + " A 2>/dev/null");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "kdig failed";
}

// curl's exit code through the mixed inbound; 97 is a refused handshake.
int Fetch(const Ports& ports, const std::string& name) {
  // --socks5-hostname leaves name resolution to the engine, so its domain rules see the name
  // itself and not an address.
  return Run("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(ports.mixed) +
             " http://" + name + "/ >/dev/null 2>&1")
      .first;
}

// Gives null when the manager is not registered, when no outbound has the tag, or when that
// outbound is not a selector.
std::shared_ptr<group::Selector> ProxyGroup(const RunningEngine& engine) {
  auto outbounds = adapter::LookupService<adapter::OutboundManager>(engine.context());
  auto proxy = outbounds ? outbounds->Outbound("proxy") : std::nullopt;
  return proxy ? std::dynamic_pointer_cast<group::Selector>(*proxy) : nullptr;
}

bool HavePeers() {
  return Run("command -v dnsmasq && command -v kdig && command -v curl && command -v python3").first == 0;
}

// Works in three stages on one cache file: store, restart and compare, then damage the file and
// start again. The blocks matter, as an engine must be gone and its file lock released before the
// next stage opens the file.
TEST(CacheFileEngineTest, ARestartKeepsWhatTheLastRunStored) {
  if (!HavePeers()) GTEST_SKIP() << "needs dnsmasq, kdig, curl and python3";
  TempDir dir;
  dir.File("set.json", R"({"version": 3, "rules": [{"domain": ["blocked.test"]}]})");
  std::string cache_path = (dir.path / "cache.db").string();
  dns::testing::Dnsmasq dnsmasq({"--address=/limited.test/127.0.0.2"});
  ASSERT_TRUE(dnsmasq.ready());
  // Answers outside the rule's 10.0.0.0/8: every answer is rejected.
  dns::testing::ScriptedServer limited([](const dns::Message& q, bool) {
    return std::vector<std::vector<uint8_t>>{
        dns::testing::Packed(dns::FixedResponse(q.id, q.question[0], {*IPAddr::Parse("127.0.0.9")}, 60))};
  });
  // Chosen once for the whole test, because the rule-set URL in the profile holds this port and
  // must not change between runs.
  uint16_t http_port = FreePort();
  std::string first_fake, second_fake;
  {
    PeerProcess http({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.string(),
                      std::to_string(http_port)});
    ASSERT_TRUE(http.WaitListening(http_port));
    Ports ports;
    RunningEngine engine(Profile(ports, dnsmasq.port(), limited, http_port, cache_path));
    ASSERT_EQ(engine.failure(), "");
    first_fake = Dig(ports, "one.fake.test");
    second_fake = Dig(ports, "two.fake.test");
    EXPECT_TRUE(first_fake.starts_with("198.1")) << first_fake;
    EXPECT_NE(first_fake, second_fake);
    EXPECT_EQ(Dig(ports, "limited.test"), "127.0.0.2");
    // The limited server was asked once and its answer rejected; the second run must leave this
    // count at one.
    EXPECT_EQ(limited.UDPQueries().size(), 1u);
    EXPECT_EQ(Fetch(ports, "blocked.test"), 97);
    auto cache = adapter::LookupService<adapter::CacheFile>(engine.context());
    ASSERT_TRUE(cache);
    // An Error tests true when it holds a failure, so this asserts that storing worked. The odd
    // casing must come back unchanged in the next run.
    ASSERT_FALSE(cache->StoreMode("gLobal"));
    auto proxy = ProxyGroup(engine);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->Now(), "direct-a");
    // A start without a stored choice picks direct-a, so choosing direct-b lets the next run tell
    // a restored selection from the default.
    ASSERT_TRUE(proxy->SelectOutbound("direct-b"));
  }
  {
    // The rule-set's server is gone: only the saved copy can start it.
    Ports ports;
    RunningEngine engine(Profile(ports, dnsmasq.port(), limited, http_port, cache_path));
    ASSERT_EQ(engine.failure(), "");
    EXPECT_EQ(Fetch(ports, "blocked.test"), 97);
    EXPECT_EQ(Dig(ports, "one.fake.test"), first_fake);
    EXPECT_EQ(Dig(ports, "two.fake.test"), second_fake);
    std::string third = Dig(ports, "three.fake.test");
    EXPECT_NE(third, first_fake);
    EXPECT_NE(third, second_fake);
    // The rejection is remembered: the limited server is not asked again.
    EXPECT_EQ(Dig(ports, "limited.test"), "127.0.0.2");
    EXPECT_EQ(limited.UDPQueries().size(), 1u);
    EXPECT_EQ(adapter::LookupService<adapter::CacheFile>(engine.context())->LoadMode(), "gLobal");
    EXPECT_EQ(ProxyGroup(engine)->Now(), "direct-b");

    // A second engine on the same file gives up on the lock.
    Ports other;
    // The engine above is still alive in this block and holds the lock, so this start waits out
    // its lock timeout and fails.
    RunningEngine second(Profile(other, dnsmasq.port(), limited, http_port, cache_path));
    EXPECT_EQ(second.failure(), "start: initialize cache-file: timeout");
  }
  // A damaged file is started anew: the engine runs, from defaults.
  std::string bytes = ReadFile(cache_path);
  // With more than 4096 bytes, cutting 1000 leaves at least 3097, so the start of the file
  // survives and the damage is a missing tail.
  ASSERT_GT(bytes.size(), 4096u);
  WriteFile(cache_path, bytes.substr(0, bytes.size() - 1000));
  // The saved rule-set is lost with the damaged file, so this start has to download it again.
  PeerProcess http({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.string(),
                    std::to_string(http_port)});
  ASSERT_TRUE(http.WaitListening(http_port));
  Ports ports;
  RunningEngine engine(Profile(ports, dnsmasq.port(), limited, http_port, cache_path));
  ASSERT_EQ(engine.failure(), "");
  EXPECT_EQ(ProxyGroup(engine)->Now(), "direct-a");
  EXPECT_EQ(adapter::LookupService<adapter::CacheFile>(engine.context())->LoadMode(), "");
}

}  // namespace
}  // namespace corvane::cachefile
