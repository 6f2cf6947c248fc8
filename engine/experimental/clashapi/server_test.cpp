/*
 * Exercises a control server built straight from options: how its mode and mode list are settled,
 * which options make creation fail, how mode changes reach a cache, and what closing does to the
 * delay history. Each test puts a service map in a context and builds the server through New,
 * mostly by way of Make. Where storage matters, a MemoryCache is registered in that map first, so
 * the test can seed the stored mode and read back what was written.
 */
#include "engine/experimental/clashapi/server.h"

#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/common/urltest/urltest.h"
#include "engine/testing/logger.h"

namespace corvane::clashapi {
namespace {

// Logs each StoreMode call in stores, so a test can tell one write from a repeated one. Assigning
// mode directly seeds a stored value without touching the log.
class MemoryCache final : public adapter::CacheFile {
 public:
  std::string Name() const override { return "cache-file"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string LoadMode() override { return mode; }
  Error StoreMode(const std::string& m) override {
    stores.push_back(m);
    mode = m;
    return {};
  }
  std::string mode;
  std::vector<std::string> stores;
};

std::shared_ptr<Server> Make(const ContextPtr& ctx, option::ClashAPIOptions o) {
  // A refused creation is recorded as a test failure and yields null; the error text is read only
  // in that case.
  auto s = Server::New(ctx, nullptr, o);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

TEST(ServerTest, DefaultModeLeadsTheListWhenTheRulesDoNotNameIt) {
  struct Case {
    const char* default_mode;
    std::vector<std::string> from_rules;
    std::string mode;
    std::vector<std::string> list;
  };
  // Rules naming only Direct with default Global give Global, Direct; a default the rules already
  // name leaves their order alone.
  const Case cases[] = {
      {"", {}, "Rule", {"Rule"}},
      {"Global", {"Direct"}, "Global", {"Global", "Direct"}},
      {"Direct", {"Rule", "Direct"}, "Direct", {"Rule", "Direct"}},
      // Only an exact entry counts as present.
      {"direct", {"Direct"}, "direct", {"direct", "Direct"}},
  };
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.default_mode);
    option::ClashAPIOptions o;
    o.default_mode = c.default_mode;
    o.mode_list = c.from_rules;
    auto s = Make(ctx, o);
    EXPECT_EQ(s->Mode(), c.mode);
    EXPECT_EQ(s->ModeList(), c.list);
  }
}

TEST(ServerTest, RetiredCacheKeysRefuseCreation) {
  // Each edit sets a single field, so every one of them must be enough by itself to refuse
  // creation.
  const std::function<void(option::ClashAPIOptions&)> edits[] = {
      [](auto& o) { o.cache_file = "cache.db"; }, [](auto& o) { o.cache_id = "a"; },
      [](auto& o) { o.store_mode = true; },       [](auto& o) { o.store_selected = true; },
      [](auto& o) { o.store_fakeip = true; },
  };
  for (const auto& edit : edits) {
    option::ClashAPIOptions o;
    edit(o);
    auto s = Server::New(adapter::ContextWithServiceMap(Context::Background()), nullptr, o);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(),
              "cache_file and related fields in Clash API is deprecated in Corvane 1.8.0, use "
              "experimental.cache_file instead.");
  }
}

TEST(ServerTest, ModeChangesFollowTheListAndAreStored) {
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  auto cache = std::make_shared<MemoryCache>();
  adapter::RegisterService<adapter::CacheFile>(ctx, cache);
  option::ClashAPIOptions o;
  o.mode_list = {"Rule", "Global"};
  auto s = Make(ctx, o);
  int told = 0;
  s->SetModeUpdateHook([&told] { told++; });
  s->SetMode("global");  // the list's spelling wins
  EXPECT_EQ(s->Mode(), "Global");
  s->SetMode("Global");  // the current mode: nothing stored again
  s->SetMode("nowhere");
  EXPECT_EQ(s->Mode(), "Global");
  EXPECT_EQ(cache->stores, std::vector<std::string>{"Global"});
  EXPECT_EQ(told, 1);

  // The stored text comes back in its own letter case, when the list knows it.
  struct Case {
    const char* stored;
    const char* mode;
  };
  for (const Case& c :
       {Case{"global", "global"}, Case{"GLOBAL", "GLOBAL"}, Case{"direct", "Rule"}, Case{"", "Rule"}}) {
    SCOPED_TRACE(c.stored);
    // Seeded before the server is made and run through its start stages, so the expected mode
    // reflects the stored text; "direct" is not in the list and falls back to "Rule".
    cache->mode = c.stored;
    auto fresh = Make(ctx, o);
    for (auto stage : adapter::ListStartStages()) EXPECT_FALSE(fresh->Start(stage));
    EXPECT_EQ(fresh->Mode(), c.mode);
  }
  adapter::ServiceMapFromContext(ctx)->Unregister<adapter::CacheFile>(cache);
}

TEST(ServerTest, CloseEndsTheDelayHistorysHook) {
  auto s = Make(adapter::ContextWithServiceMap(Context::Background()), {});
  auto history = std::dynamic_pointer_cast<urltest::HistoryStorage>(s->HistoryStorage());
  ASSERT_TRUE(history);
  int told = 0;
  history->SetHook([&told] { told++; });
  history->StoreURLTestHistory("a", {std::chrono::system_clock::now(), 5});
  EXPECT_FALSE(s->Close());
  // The storage still accepts results after Close: the delay becomes 6 while the hook's count
  // stays at 1.
  history->StoreURLTestHistory("a", {std::chrono::system_clock::now(), 6});
  EXPECT_EQ(told, 1);
  EXPECT_EQ(history->LoadURLTestHistory("a")->delay, 6);
}

}  // namespace
}  // namespace corvane::clashapi
