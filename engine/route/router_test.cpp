#include "engine/route/router.h"

#include <gtest/gtest.h>

#include "engine/route/process_cache.h"

namespace corvane::route {
namespace {

using namespace std::chrono_literals;

// A process item anywhere, a logical rule's member or a DNS rule included,
// asks for the searcher; network-state items do not.
TEST(RulePredicates, ProcessItemsAnywhere) {
  option::Rule plain;
  plain.default_options.conditions.port = {443};
  option::Rule process;
  process.default_options.conditions.process_name = {"game.exe"};
  option::Rule logical;
  logical.type = option::kRuleTypeLogical;
  logical.logical_options.logical.rules = {plain, process};
  option::Rule wifi;
  wifi.default_options.conditions.wifi_ssid = {"home"};

  EXPECT_FALSE(HasRule({plain, wifi}, IsProcessRule));
  EXPECT_TRUE(HasRule({plain, logical}, IsProcessRule));
  EXPECT_TRUE(HasRule({wifi}, IsWIFIRule));
  option::DNSRule dns;
  dns.default_options.conditions.user_id = {1000};
  EXPECT_TRUE(HasDNSRule({dns}, IsProcessDNSRule));
  EXPECT_FALSE(HasDNSRule({dns}, IsWIFIDNSRule));
}

// Entries live 200 ms, failures included, and the bound holds.
TEST(ProcessCache, LifetimeAndBound) {
  ProcessCache cache;
  auto t0 = ProcessCache::Clock::now();
  auto key = ProcessCache::Key("tcp", Socksaddr(*IPAddr::Parse("127.0.0.1"), 5000),
                               Socksaddr(*IPAddr::Parse("192.0.2.1"), 443));
  cache.Put(key, {nullptr, Error::New("process not found")}, t0);
  auto hit = cache.Get(key, t0 + 199ms);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->error.Text(), "process not found");
  EXPECT_FALSE(cache.Get(key, t0 + 200ms));

  for (int i = 0; i < 1000; i++) {
    cache.Put(ProcessCache::Key("udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), uint16_t(i)), {}),
              {std::make_shared<adapter::ConnectionOwner>(), Error()}, t0);
  }
  int live = 0;
  for (int i = 0; i < 1000; i++)
    live += cache.Get(ProcessCache::Key("udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), uint16_t(i)), {}), t0)
                .has_value();
  EXPECT_LE(live, int(ProcessCache::kCapacity));
  EXPECT_GT(live, 0);
}

}  // namespace
}  // namespace corvane::route
