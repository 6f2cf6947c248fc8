#pragma once
// Test support: the "trojan" adapters made by the engine's registries, with
// two users (the second without a name).
#include "engine/protocol/common/testing/adapter_pair.h"
#include "engine/protocol/trojan/inbound.h"
#include "engine/protocol/trojan/outbound.h"

namespace corvane::trojan {

class TrojanFixture : public corvane::testing::AdapterPairFixture<Inbound, Outbound> {
 protected:
  TrojanFixture() : AdapterPairFixture("trojan") {}
  static json Users() {
    return json::array({{{"name", "alice"}, {"password", "alpha"}}, {{"name", ""}, {"password", "beta"}}});
  }
};

}  // namespace corvane::trojan
