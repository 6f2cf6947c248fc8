#include "engine/common/netaddr.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(NetaddrTest, SocksaddrParseAndPrint) {
  struct Case {
    const char* in;
    bool ok;
    bool ip;
    const char* out;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, true, "1.2.3.4:80"},
      {"[::1]:443", true, true, "[::1]:443"},
      {"example.com:53", true, false, "example.com:53"},
      {"example.com", false, false, ""},
      {"::1:80", false, false, ""},
      {"host:65536", false, false, ""},
      {"host:-1", false, false, ""},
      {"host:", false, false, ""},
  };
  for (const auto& c : cases) {
    auto s = Socksaddr::Parse(c.in);
    ASSERT_EQ(s.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(s->IsIP(), c.ip) << c.in;
    EXPECT_EQ(s->String(), c.out);
  }
  EXPECT_FALSE(Socksaddr().IsValid());
  auto mapped = Socksaddr::Parse("[::ffff:10.0.0.1]:5");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Unwrap().String(), "10.0.0.1:5");
}

TEST(NetaddrTest, PrefixParseMaskContains) {
  auto p = Prefix::Parse("198.18.7.9/15");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "198.18.0.0/15");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("198.19.255.255")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("198.20.0.0")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::1")));
  auto v6 = Prefix::Parse("fdfe:dcba:9876::1/126");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*IPAddr::Parse("fdfe:dcba:9876::3")));
  EXPECT_FALSE(v6->Contains(*IPAddr::Parse("fdfe:dcba:9876::4")));
  for (const char* bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/", "x/8", "1.2.3.4/08", "::/129"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
}

}  // namespace
}  // namespace corvane
