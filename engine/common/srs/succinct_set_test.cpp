#include "engine/common/srs/succinct_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace corvane::srs {
namespace {

// Wide nodes put a node's edges across many bitmap words, deep chains put long
// runs of one node per word: between them every select position within a word
// and every sample boundary is walked.
TEST(SuccinctSet, AgreesWithAnOrderedSetOnWideAndDeepTries) {
  std::mt19937 rng(7);
  std::set<std::string> keys;
  for (int c = 1; c < 256; ++c) keys.insert(std::string(1, char(c)) + "x");
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    size_t len = 1 + rng() % 24;
    for (size_t j = 0; j < len; ++j) k.push_back(char('a' + rng() % (i % 3 == 0 ? 26 : 3)));
    keys.insert(k);
  }
  keys.insert(std::string(300, 'q'));
  auto set = SuccinctSet::Build({keys.begin(), keys.end()});
  for (const auto& k : keys) {
    ASSERT_TRUE(set.Has(k)) << k;
    EXPECT_FALSE(set.Has(k + "#")) << k;
  }
  EXPECT_FALSE(set.Has(std::string(299, 'q')));
  auto all = set.Keys(1 << 20);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, std::vector<std::string>(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace corvane::srs
