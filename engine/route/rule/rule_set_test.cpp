/*
 * Takes rule-sets from building through loading to updating and checks what they match, report and
 * refuse. Sets are mostly built from JSON text run through the option decoder, then probed with
 * made-up flows to port 443. Local sets read a real file that the tests rewrite or remove; remote
 * ones download from a scripted server, with an in-memory cache registered in the context.
 * Callbacks and references are set up before StartContext, PostStart begins the periodic updates,
 * and Close ends them. Reloads and updates come in their own time, so the tests wait for a visible
 * effect, a callback, log line or match, before checking further.
 */
#include "engine/route/rule/rule_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>

#include "engine/common/httpclient/testing/servers.h"
#include "engine/route/rule/testing/fakes.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"

namespace corvane::rule {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CaptureLogger;
using corvane::testing::Loop;
using corvane::testing::WaitFor;
using httpclient::testing::ScriptedServer;
using testing::Env;
using testing::Flow;

// An empty text from the decoder means success. A failure is recorded but the options are still
// returned, since a fatal assertion cannot leave a function that returns a value.
option::RuleSet Options(const Env& env, const std::string& json) {
  option::RuleSet o;
  EXPECT_EQ(option::testing::DecodeText(env.ctx, json, o), "") << json;
  return o;
}

// The flags are fresh for each call, so nothing carries over from one match to the next.
bool Matches(adapter::RuleSet& set, const std::string& host) {
  adapter::RuleMatchFlags flags;
  return set.Match(Flow("tcp", host, 443), flags);
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, as editors do, so a reader never sees half.
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  // The stream above is a temporary, closed at the end of its statement, so the bytes are written
  // out before the rename. Both names share a directory, which lets the rename replace the old
  // file in one step.
  std::filesystem::rename(path + ".tmp", path);
}

// These refusals must come from NewRuleSet itself, before any start: a local set reads and builds
// its file while it is being made.
TEST(RuleSetBuild, InlineAndFileRefusals) {
  httpclient::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string options;  // "{path}" stands for the file below
    std::string file;
    std::string error;  // a part of the text
  };
  // Rule indices in errors count from 0: in the bad inline case the first rule is sound and the
  // second is not, so the text names [1]. That case also leaves out the type, which means inline.
  const std::vector<Case> cases = {
      {"empty inline", R"({"type":"inline","tag":"t","rules":[]})", "", "empty inline rule-set"},
      {"inline bad rule", R"({"tag":"t","rules":[{"domain":"a.test"},{"port_range":"x"}]})", "",
       "parse rule_set.rules.[1]: port_range: bad port range"},
      {"no version", R"({"type":"local","tag":"t","path":"{path}"})", R"({"rules":[]})",
       "missing rule-set version"},
      {"version 5", R"({"type":"local","tag":"t","path":"{path}"})", R"({"version":5,"rules":[]})",
       "unknown rule-set version: 5"},
      {"missing file", R"({"type":"local","tag":"t","format":"source","path":"/nonexistent/x.json"})", "",
       "No such file or directory"},
      {"binary that is not", R"({"type":"local","tag":"t","format":"binary","path":"{path}"})", "not srs",
       "invalid Corvane rule-set file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Written for each case, even those whose options don't point at it.
    std::string path = dir.File("set.json", c.file);
    std::string json = c.options;
    // 6 is the length of "{path}". Options without the placeholder stay as they are.
    if (auto at = json.find("{path}"); at != std::string::npos) json.replace(at, 6, path);
    auto set = NewRuleSet(env.ctx, nullptr, Options(env, json));
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().Text().find(c.error), std::string::npos) << set.error().Text();
  }
  Env env;
  // Filled by hand instead of through the decoder, so the error can only come from NewRuleSet's
  // own check of the type.
  option::RuleSet bad;
  bad.type = "cloud";
  bad.tag = "t";
  auto set = NewRuleSet(env.ctx, nullptr, bad);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Text(), "unknown rule-set type: cloud");
}

TEST(RuleSetBuild, MetadataIPSetsAndCleanup) {
  struct Case {
    const char* name;
    std::string rules;
    // Given in the order process, wifi, address: {true, false, false} expects only a process rule.
    adapter::RuleSetMetadata metadata;
    size_t ip_sets;
  };
  // The flags tell which kinds of condition occur anywhere in the set, whatever the mode or
  // inversion. In the logical case, "game.exe" inside the group sets the first and "home" in the
  // plain rule the second; the two ip_cidr entries, one in each, give two address sets. A package
  // name counts as a process condition.
  const std::vector<Case> cases = {
      {"inverted cidr still yields its set",
       R"([{"ip_cidr":"10.0.0.0/8","invert":true}])",
       {false, false, true},
       1},
      {"source cidr is not a destination", R"([{"source_ip_cidr":"10.0.0.0/8"}])", {false, false, false}, 0},
      {"logical members, any mode",
       R"([{"type":"logical","mode":"and","invert":true,"rules":[{"ip_cidr":"10.0.0.0/8"},
           {"process_name":"game.exe"}]},{"ip_cidr":"192.0.2.0/24","wifi_ssid":"home"}])",
       {true, true, true},
       2},
      {"domains only", R"([{"domain":"a.test","package_name":"com.game"}])", {true, false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto set = NewRuleSet(env.ctx, nullptr, Options(env, R"({"tag":"t","rules":)" + c.rules + "}"));
    ASSERT_TRUE(set.ok()) << set.error().Text();
    auto m = (*set)->Metadata();
    EXPECT_EQ(m.contains_process_rule, c.metadata.contains_process_rule);
    EXPECT_EQ(m.contains_wifi_rule, c.metadata.contains_wifi_rule);
    EXPECT_EQ(m.contains_ip_cidr_rule, c.metadata.contains_ip_cidr_rule);
    EXPECT_EQ((*set)->ExtractIPSet().size(), c.ip_sets);
    // Nobody holds it: the rules go, what they were stays known.
    (*set)->Cleanup();
    // The reference count is still 0, so Cleanup empties the list. The metadata is kept apart from
    // the list and must survive, as the next check shows.
    EXPECT_TRUE((*set)->ExtractIPSet().empty());
    EXPECT_EQ((*set)->Metadata().contains_ip_cidr_rule, c.metadata.contains_ip_cidr_rule);
  }
  Env env;
  auto held = NewRuleSet(env.ctx, nullptr, Options(env, R"({"tag":"t","rules":[{"domain":"a.test"}]})"));
  ASSERT_TRUE(held.ok());
  (*held)->IncRef();
  (*held)->Cleanup();
  // With one reference held, Cleanup must leave the rules alone. The second host shows that the
  // set still tells names apart instead of matching everything.
  EXPECT_TRUE(Matches(**held, "a.test"));
  EXPECT_FALSE(Matches(**held, "b.test"));
}

TEST(LocalRuleSet, ReloadsOnRewriteAndKeepsRulesOnABadOne) {
  httpclient::testing::TempDir dir;
  std::string path = dir.File("set.json", R"({"version":3,"rules":[{"domain":"old.test"}]})");
  Env env;
  auto logger = std::make_shared<CaptureLogger>();
  auto built =
      NewRuleSet(env.ctx, logger, Options(env, R"({"type":"local","tag":"games","path":")" + path + "\"}"));
  ASSERT_TRUE(built.ok()) << built.error().Text();
  auto set = *built;
  // Two counters, to show that each registered callback is called and not just one of them.
  std::atomic<int> first{0}, second{0};
  // Registered after the set was built, so the first load is not counted and the first reload
  // brings the count to 1.
  set->RegisterCallback([&](adapter::RuleSet&) { ++first; });
  set->RegisterCallback([&](adapter::RuleSet&) { ++second; });
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    Error e = co_await set->StartContext(env.ctx, nullptr);
    CO_ASSERT_TRUE(!e);
    EXPECT_TRUE(Matches(*set, "old.test"));

    WriteFile(path, R"({"version":3,"rules":[{"domain":"new.test"}]})");
    // Callbacks run after the new list is installed, so once the count is 1 the matches below see
    // the new rules.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return first.load() == 1; }));
    EXPECT_TRUE(Matches(*set, "new.test"));
    EXPECT_FALSE(Matches(*set, "old.test"));
    // One rewrite, one reload: nothing more arrives afterwards.
    auto executor = co_await asio::this_coro::executor;
    // The wait above returns at the first reload and would miss a second one caused by the same
    // rename. The pause leaves time for that, and for the second callback, which may still have
    // been due when the first was counted.
    asio::steady_timer settle(executor, 500ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);

    // Valid JSON with a known version, so decoding succeeds and the failure comes from building
    // the rule. No callback follows a failed reload, which is why the log is awaited instead.
    WriteFile(path, R"({"version":3,"rules":[{"port_range":"nope"}]})");
    CO_ASSERT_TRUE(co_await WaitFor([&] { return logger->Has("reload rule-set games: "); }));
    EXPECT_TRUE(logger->Has("reload rule-set games: parse rule_set.rules.[0]: port_range: bad port range"));
    EXPECT_TRUE(Matches(*set, "new.test"));
    // Still 1: the bad file neither replaced the list nor told the listeners.
    EXPECT_EQ(first.load(), 1);
    EXPECT_FALSE(set->Close());
  }());
}

// Takes every descriptor below a lowered limit but `spare`; gives them all
// back, and the limit, when it goes.
class SpareDescriptors {
 public:
  explicit SpareDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Capped at 1024 so that filling the table stays quick where the limit is very high. Only the
    // soft limit is lowered, so an unprivileged process can raise it again.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Runs until an open fails, which is how the full table shows itself.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    // Frees exactly `spare` slots, or fewer if not that many were taken.
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~SpareDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The watcher is made with the set: when it cannot be, the set is refused.
// Reading the file takes one descriptor and gives it back; the watcher
// needs two.
TEST(LocalRuleSet, AWatcherThatCannotBeMadeRefusesTheSet) {
  httpclient::testing::TempDir dir;
  std::string path = dir.File("set.json", R"({"version":3,"rules":[{"domain":"a.test"}]})");
  Env env;
  auto options = Options(env, R"({"type":"local","tag":"t","path":")" + path + "\"}");
  // With 1 spare, the file can be read and its descriptor returned, but the watcher then lacks its
  // second one. With 2, both steps fit.
  for (int spare : {1, 2}) {
    SCOPED_TRACE(spare);
    // Declared outside the block so that the result outlives the shortage.
    Result<std::shared_ptr<adapter::RuleSet>> set = Error::New("not built");
    {
      // The shortage lasts only for the build: the options were decoded before it, and the checks
      // and their output come after the descriptors are back.
      SpareDescriptors limit(spare);
      set = NewRuleSet(env.ctx, nullptr, options);
    }
    if (spare == 1) {
      ASSERT_FALSE(set.ok());
      EXPECT_TRUE(set.error().Text().starts_with("fswatch: create fsnotify watcher: ")) << set.error().Text();
    } else {
      ASSERT_TRUE(set.ok()) << set.error().Text();
      EXPECT_TRUE(Matches(**set, "a.test"));
      EXPECT_FALSE((*set)->Close());
    }
  }
}

// A folder that is gone by the start leaves the set with its rules and no
// reloads; the start goes on.
TEST(LocalRuleSet, AFolderThatCannotBeWatchedIsLogged) {
  httpclient::testing::TempDir dir;
  // A folder of its own, so it can be removed without touching the temporary directory around it.
  std::filesystem::create_directory(dir.path / "sets");
  std::string path = (dir.path / "sets" / "set.json").string();
  WriteFile(path, R"({"version":3,"rules":[{"domain":"a.test"}]})");
  Env env;
  auto logger = std::make_shared<CaptureLogger>();
  auto set =
      NewRuleSet(env.ctx, logger, Options(env, R"({"type":"local","tag":"t","path":")" + path + "\"}"));
  ASSERT_TRUE(set.ok()) << set.error().Text();
  // Removed between build and start: the rules are already in memory and the watcher exists, so
  // only adding the watch can fail.
  std::filesystem::remove_all(dir.path / "sets");
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    Error err = co_await (*set)->StartContext(env.ctx, nullptr);
    EXPECT_FALSE(err) << err.Text();
  }());
  // The message names the folder and not the file, because the folder is what gets watched.
  EXPECT_TRUE(logger->Has("watch rule-set file: fswatch: watch " + (dir.path / "sets").string() + ": "))
      << logger->All();
  EXPECT_TRUE(Matches(**set, "a.test"));
  EXPECT_FALSE((*set)->Close());
}

// A test cache file: one saved record per tag, as the real one keeps them.
class MemoryCacheFile final : public adapter::CacheFile, public adapter::RuleSetCache {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::string Name() const override { return "cache"; }
  // No record for the tag gives nullopt, which sends the set to the network. A found record is
  // copied out while the lock is held.
  std::optional<adapter::SavedBinary> LoadRuleSet(const std::string& tag) override {
    std::lock_guard lock(mu);
    auto it = saved.find(tag);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  Error SaveRuleSet(const std::string& tag, const adapter::SavedBinary& s) override {
    std::lock_guard lock(mu);
    saved[tag] = s;
    ++saves;
    return {};
  }
  std::mutex mu;
  std::map<std::string, adapter::SavedBinary> saved;
  int saves = 0;
};

// Passes streams to the loopback helper whatever the network name, and refuses datagrams.
class LoopbackDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string,
                                                          Socksaddr destination) override {
    co_return co_await httpclient::testing::DialLoopback(std::move(ctx), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("no packets");
  }
};

struct RemoteEnv : Env {
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<MemoryCacheFile> cache = std::make_shared<MemoryCacheFile>();
  // Registered in the constructor, so the cache is in the context before any set is made from it.
  RemoteEnv() { adapter::RegisterService<adapter::CacheFile>(ctx, cache); }
  // `extra` goes in just before the closing brace, so it must begin with a comma, as in
  // `,"update_interval":"1h"`. The tag is fixed to "r", the key under which the tests find the
  // cached record.
  std::shared_ptr<RemoteRuleSet> Set(const std::string& url, const std::string& extra = "") {
    auto o =
        Options(*this, R"({"type":"remote","tag":"r","format":"source","url":")" + url + "\"" + extra + "}");
    return RemoteRuleSet::New(ctx, logger, o,
                              [](const std::string& detour) -> Result<std::shared_ptr<adapter::Dialer>> {
                                // Only the default outbound exists here; a named detour gives an
                                // error instead of a dialer.
                                if (!detour.empty())
                                  return Error::New("download detour not found: " + detour);
                                return std::shared_ptr<adapter::Dialer>(std::make_shared<LoopbackDialer>());
                              });
  }
};

// The length is taken from the body, so the two always agree. Each header passed in must bring its
// own line end, because the blank line that closes the head follows directly.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

const std::string kOldRules = R"({"version":2,"rules":[{"domain":"old.test"}]})";
const std::string kNewRules = R"({"version":2,"rules":[{"domain":"new.test"}]})";

TEST(RemoteRuleSet, DownloadsThenAsksWithItsEntityTag) {
  Loop loop;
  ScriptedServer server(loop.ioc.get_executor());
  // One answer per request, in order: the first download, an unchanged set, a failure, then new
  // rules without an entity tag.
  server.Serve({{{Answer("200 OK", "ETag: \"v1\"\r\n", kOldRules)}},
                {{Answer("304 Not Modified", "", "")}},
                {{Answer("404 Not Found", "", "gone")}},
                {{Answer("200 OK", "", kNewRules)}}});
  RemoteEnv env;
  auto set = env.Set(server.url("/games.json"), R"(,"update_interval":"100ms")");
  std::atomic<int> installs{0};
  set->RegisterCallback([&](adapter::RuleSet&) { ++installs; });
  set->IncRef();
  loop.Run([&]() -> asio::awaitable<void> {
    auto http = std::make_shared<httpclient::StartContext>(env.ctx);
    Error e = co_await set->StartContext(env.ctx, http);
    CO_ASSERT_TRUE(!e);
    EXPECT_TRUE(Matches(*set, "old.test"));
    EXPECT_EQ(set->last_etag(), "\"v1\"");
    // The cache keeps the body as it was downloaded, not the rules built from it.
    EXPECT_EQ(env.cache->saved["r"].Content, kOldRules);
    EXPECT_TRUE(env.logger->Has("updated rule-set r"));
    CO_ASSERT_TRUE(!set->PostStart());
    // The waits follow the order of the scripted answers, so each check sees the state left by one
    // known answer.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return env.logger->Has("update rule-set r: not modified"); }));
    CO_ASSERT_TRUE(
        co_await WaitFor([&] { return env.logger->Has("fetch rule-set r: unexpected status: "); }));
    EXPECT_TRUE(env.logger->Has("fetch rule-set r: unexpected status: 404 Not Found"));
    EXPECT_TRUE(Matches(*set, "old.test"));
    CO_ASSERT_TRUE(co_await WaitFor([&] { return Matches(*set, "new.test"); }));
    // The last answer had no entity tag: the old one is kept.
    EXPECT_EQ(set->last_etag(), "\"v1\"");
    // Four answers but two installs, the first and the last: neither the 304 nor the 404 touches
    // the list or calls back.
    EXPECT_EQ(installs.load(), 2);
    EXPECT_FALSE(set->Close());
    server.Close();
  }());
  // Fatal, because the checks below index the requests.
  ASSERT_EQ(server.requests().size(), 4u);
  // Nothing was cached, so the first request has no tag to send. The other three carry "v1",
  // including the one after the 404, so a failed update does not lose the tag.
  EXPECT_EQ(server.requests()[0].find("If-None-Match"), std::string::npos);
  for (size_t i = 1; i < 4; ++i)
    EXPECT_NE(server.requests()[i].find("If-None-Match: \"v1\"\r\n"), std::string::npos);
}

TEST(RemoteRuleSet, StartFailures) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Answer> answers;
    std::string error;
  };
  // The oversized answer announces 40000000 bytes, above the cap of 33554432, and sends no body,
  // so the refusal must rest on the header alone. The case without answers means that no server is
  // listening; its expected text stops where the system's wording begins.
  const std::vector<Case> cases = {
      {"not found",
       {{{Answer("404 Not Found", "", "")}}},
       "initial rule-set: r: unexpected status: 404 Not Found"},
      {"oversized",
       {{{"HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n"}, true}},
       "initial rule-set: r: response body too large: 40000000 bytes announced"},
      {"bad rules",
       {{{Answer("200 OK", "", R"({"version":9,"rules":[]})")}}},
       "initial rule-set: r: unknown rule-set version: 9"},
      {"unreachable", {}, "initial rule-set: r: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ScriptedServer server(loop.ioc.get_executor());
    std::string url = server.url("/r.json");
    if (c.answers.empty()) {
      // Nothing listens there once the server's port is closed.
      url = "http://127.0.0.1:" + std::to_string(httpclient::testing::FreePort()) + "/r.json";
    } else {
      server.Serve(c.answers);
    }
    // A fresh environment has an empty cache, so there is no saved copy to fall back on when the
    // download fails.
    RemoteEnv env;
    auto set = env.Set(url);
    loop.Run([&]() -> asio::awaitable<void> {
      Error e = co_await set->StartContext(env.ctx, nullptr);
      CO_ASSERT_TRUE(e);
      EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << e.Text();
      EXPECT_FALSE(Matches(*set, "old.test"));
      (void)set->Close();
      server.Close();
    }());
  }
}

TEST(RemoteRuleSet, StartsFromTheCachedCopy) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::system_clock::duration age;
    // Both are running totals: the second includes the downloads made during the start.
    size_t downloads_at_start, downloads_after_post_start;
  };
  // No interval is given, so a day applies. A copy 1 minute old is used as it is; one of 48 hours
  // serves the start and is refreshed after PostStart. The lone brace cannot be decoded, so its
  // download happens within the start, and none is due afterwards.
  const std::vector<Case> cases = {
      {"young copy", kOldRules, 1min, 0, 0},
      {"old copy", kOldRules, 48h, 0, 1},
      {"corrupted copy", "{", 1min, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ScriptedServer server(loop.ioc.get_executor());
    server.Serve({{{Answer("200 OK", "", kNewRules)}}});
    RemoteEnv env;
    // Must be stored before the start, and under the tag "r" that Set gives.
    env.cache->saved["r"] = {c.content, std::chrono::system_clock::now() - c.age, "\"cached\""};
    auto set = env.Set(server.url("/r.json"));
    set->IncRef();
    loop.Run([&]() -> asio::awaitable<void> {
      Error e = co_await set->StartContext(env.ctx, nullptr);
      CO_ASSERT_TRUE(!e);
      EXPECT_EQ(server.requests().size(), c.downloads_at_start);
      EXPECT_EQ(env.logger->Has("restore cached rule-set, will refetch: "), c.content == "{");
      CO_ASSERT_TRUE(!set->PostStart());
      // True only for the old copy (1 > 0), the one case where new rules arrive after PostStart.
      // The corrupted copy has had its download by now, so it must no longer match the old name.
      if (c.downloads_after_post_start > c.downloads_at_start) {
        CO_ASSERT_TRUE(co_await WaitFor([&] { return Matches(*set, "new.test"); }));
      } else {
        EXPECT_EQ(Matches(*set, "old.test"), c.content != "{");
      }
      EXPECT_FALSE(set->Close());
      server.Close();
    }());
    EXPECT_EQ(server.requests().size(), c.downloads_after_post_start);
  }
}

TEST(RemoteRuleSet, IntervalDefaultsToADay) {
  RemoteEnv env;
  // A missing interval and an explicit zero both mean the default, so zero cannot ask for constant
  // updates. The sets are never started, so nothing contacts the URL.
  for (const char* extra : {"", R"(,"update_interval":"0s")"}) {
    EXPECT_EQ(env.Set("http://127.0.0.1/x.json", extra)->update_interval(), std::chrono::hours(24)) << extra;
  }
  EXPECT_EQ(env.Set("http://127.0.0.1/x.json", R"(,"update_interval":"1h")")->update_interval(),
            std::chrono::hours(1));
}

}  // namespace
}  // namespace corvane::rule
