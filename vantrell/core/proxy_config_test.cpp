#include "vantrell/core/proxy_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrell {
namespace {

TEST(VantrellProxyTable, IdsLimitsAndLookup) {
  std::vector<std::string> resolved;
  ProxyTable table([&](const char* host) -> uint32_t {
    resolved.emplace_back(host);
    return std::string(host) == "bad.invalid" ? 0 : 0x0100007f;
  });
  EXPECT_FALSE(table.Find(1).has_value());
  EXPECT_EQ(table.Add(1, "", 1080, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(table.Add(1, "bad.invalid", 1080, nullptr, nullptr, 0), 0u);
  uint32_t first = table.Add(5, "one", 1080, "user", "pw", 1);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(table.Find(first)->type, ProxyType::kSocks5);  // any non-zero type
  for (int i = 1; i < 32; ++i) ASSERT_NE(table.Add(0, "more", 8080, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(table.Add(0, "full", 8080, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(table.Snapshot().size(), 32u);

  // Deleting keeps the order; ids are never given again.
  EXPECT_TRUE(table.Delete(2));
  EXPECT_FALSE(table.Delete(2));
  auto all = table.Snapshot();
  EXPECT_EQ(all[0].id, 1u);
  EXPECT_EQ(all[1].id, 3u);
  EXPECT_EQ(table.Add(0, "again", 8080, nullptr, nullptr, 0), 33u);  // the refused add took no id

  // A missing id is served by the first entry; edits need the exact id.
  EXPECT_EQ(table.Find(2)->id, 1u);
  EXPECT_FALSE(table.Edit(2, 1, "x", 1, nullptr, nullptr, 0));
  EXPECT_TRUE(table.Edit(1, 0, "edited", 3128, nullptr, nullptr, 0));
  EXPECT_EQ(table.Find(1)->host, "edited");
  EXPECT_EQ(table.Find(1)->username, "");
  EXPECT_EQ(table.Find(1)->type, ProxyType::kHttp);

  EXPECT_EQ(table.Add(1, std::string(400, 'h').c_str(), 1, nullptr, nullptr, 0) != 0,
            false);  // table full again
  EXPECT_TRUE(table.Delete(33));
  uint32_t long_id =
      table.Add(1, std::string(400, 'h').c_str(), 1, std::string(300, 'u').c_str(), nullptr, 0);
  ASSERT_NE(long_id, 0u);
  EXPECT_EQ(table.Find(long_id)->host.size(), 255u);
  EXPECT_EQ(table.Find(long_id)->username.size(), 255u);
}

TEST(VantrellProxyTable, LiteralAddressesSkipTheResolver) {
  uint32_t a = ResolveIpv4("192.0.2.7");
  EXPECT_EQ(a, inet_addr("192.0.2.7"));
  EXPECT_EQ(ResolveIpv4("192.0.2.7:1080"), inet_addr("192.0.2.7"));  // what follows is ignored
  EXPECT_EQ(ResolveIpv4(nullptr), 0u);
  EXPECT_EQ(ResolveIpv4(""), 0u);
  // Not literals: these go to the resolver.
  uint32_t out = 0;
  EXPECT_FALSE(LiteralIpv4("10.0.0.300", &out));
  EXPECT_FALSE(LiteralIpv4("0.0.0.0", &out));
  EXPECT_FALSE(LiteralIpv4("1.2.3", &out));
  EXPECT_TRUE(LiteralIpv4("1.2.3.4x", &out));
  EXPECT_EQ(ResolveIpv4("localhost"), inet_addr("127.0.0.1"));
}

}  // namespace
}  // namespace vantrell
