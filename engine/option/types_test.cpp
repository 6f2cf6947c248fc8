#include "engine/option/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::option {
namespace {

TEST(NetworkListTest, BuildsDefault) {
  EXPECT_EQ(NetworkList{}.Build(), (std::vector<std::string>{"tcp", "udp"}));
}

}  // namespace
}  // namespace corvane::option
