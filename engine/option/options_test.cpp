#include "engine/option/options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::option {
namespace {

struct MixedDouble : Record, ListenOptionsHolder {
  bool set_system_proxy = false;
  void Fields(FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("set_system_proxy", set_system_proxy);
  }
};

class Registry : public InboundOptionsRegistry, public OutboundOptionsRegistry {
 public:
  std::shared_ptr<Record> CreateOptions(std::string_view type) override {
    if (type == "mixed") return std::make_shared<MixedDouble>();
    if (type == "direct") return std::make_shared<DirectOutboundOptions>();
    return nullptr;
  }
};

ContextPtr TestContext() {
  auto r = std::make_shared<Registry>();
  return WithOptionsRegistries(Context::Background(), r, r, nullptr, nullptr, nullptr);
}

TEST(OptionsTest, Smoke) {
  auto o = ParseOptions(TestContext(), R"({
    // comment
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 1080}],
    "outbounds": [{"type": "direct", "tag": "direct", "routing_mark": "0xff"}]
  })");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  ASSERT_EQ(o->inbounds.size(), 1u);
  auto* mixed = o->inbounds[0].OptionsAs<MixedDouble>();
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->listen.listen_port, 1080);
  auto text = EncodeToString(TestContext(), *o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1080}],)"
                   R"("outbounds":[{"type":"direct","tag":"direct","routing_mark":"0xff"}]})");
}

}  // namespace
}  // namespace corvane::option
