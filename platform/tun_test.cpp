/*
 * Checks that CoverPrefixes turns included and excluded prefixes into routes that cover exactly
 * the difference. One test compares the joined text of small cases, so the order of the routes
 * counts as well as their extent. The other probes single addresses against the routes left by a
 * longer exclusion list.
 */
#include "platform/tun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::platform {
namespace {

// Each text must be a valid prefix, because the parse result is dereferenced without a check.
std::vector<Prefix> Ps(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (const char* t : texts) out.push_back(*Prefix::Parse(t));
  return out;
}

std::string Join(const std::vector<Prefix>& ps) {
  std::string s;
  for (const auto& p : ps) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

TEST(CoverPrefixesTest, CoversTheRoutesLessTheExclusions) {
  struct Case {
    const char* name;
    std::vector<Prefix> include, exclude;
    // Address width, which also picks the family: 32 for IPv4, 128 for IPv6.
    int bits;
    std::string want;
  };
  const Case cases[] = {
      {"everything when no route is given", {}, {}, 32, "0.0.0.0/0"},
      {"one half excluded", {}, Ps({"128.0.0.0/1"}), 32, "0.0.0.0/1"},
      {"a hole in a /8", Ps({"10.0.0.0/8"}), Ps({"10.0.0.0/10"}), 32, "10.64.0.0/10 10.128.0.0/9"},
      {"unmasked input is masked", Ps({"10.1.2.3/16"}), {}, 32, "10.1.0.0/16"},
      {"covered and repeated routes fold", Ps({"10.1.0.0/16", "10.0.0.0/8", "10.0.0.0/8"}), {}, 32,
       "10.0.0.0/8"},
      {"an exclusion covering the route leaves nothing", Ps({"10.1.0.0/16"}), Ps({"10.0.0.0/8"}), 32, ""},
      {"exclusions outside the route change nothing", Ps({"10.0.0.0/8"}), Ps({"192.168.0.0/16"}), 32,
       "10.0.0.0/8"},
      {"the other family is ignored", Ps({"10.0.0.0/8", "fd00::/8"}), Ps({"fd00::/16"}), 32, "10.0.0.0/8"},
      {"IPv6 everything less a /3", {}, Ps({"2000::/3"}), 128, "::/3 4000::/2 8000::/1"},
      {"a host excluded from a /30", Ps({"198.18.42.0/30"}), Ps({"198.18.42.2/32"}), 32,
       "198.18.42.0/31 198.18.42.3/32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(CoverPrefixes(c.include, c.exclude, c.bits)), c.want) << c.name;
  }
}

TEST(CoverPrefixesTest, TheAgentsExclusionListLeavesThePublicSpace) {
  auto exclude = Ps({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                     "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"});
  auto routes = CoverPrefixes({}, exclude, 32);
  // With no routes, the checks for uncovered addresses below would pass without proving anything.
  ASSERT_FALSE(routes.empty());
  auto covered = [&](const char* ip) {
    auto a = *IPAddr::Parse(ip);
    for (const auto& r : routes) {
      if (r.Contains(a)) return true;
    }
    return false;
  };
  for (const char* in : {"1.1.1.1", "8.8.8.8", "198.18.42.2", "100.128.0.1", "223.255.255.255"}) {
    EXPECT_TRUE(covered(in)) << in;
  }
  for (const char* out : {"10.1.2.3", "127.0.0.1", "192.168.1.1", "172.20.0.1", "224.0.0.251", "100.64.0.1"}) {
    EXPECT_FALSE(covered(out)) << out;
  }
  // No two routes overlap.
  for (size_t i = 0; i + 1 < routes.size(); ++i) EXPECT_FALSE(routes[i + 1].Contains(routes[i].addr));
}

}  // namespace
}  // namespace tarvo::platform
