/*
 * Runs CacheFile against real store files in a temporary directory and checks both what it gives
 * back and the exact bytes it leaves. Env holds the directory, the context and the clock; Started
 * opens a cache on that path, while Seed and Dump open the same file directly to plant and read
 * raw entries. The store has one holder at a time, so a test closes its cache before Seed, Dump or
 * another Started. Expiry of rejected answers follows env.now, but deferred metadata saves run on
 * the real steady clock.
 */
#include "engine/experimental/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "engine/adapter/service_map.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"

namespace corvane::cachefile {
namespace {

using namespace corvane::testing;
using Clock = std::chrono::system_clock;

// Make hands the cache a clock that captures this, so an Env must stay in place and outlive the
// use of its caches; the tests declare it first.
struct Env {
  TempDir dir;
  std::string path = (dir.path / "cache.db").string();
  // Held here because CacheFile keeps only a weak_ptr to its context.
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));

  std::shared_ptr<CacheFile> Make(option::CacheFileOptions o = {}, CacheFile::Tuning t = {}) {
    o.enabled = true;
    if (o.path.empty()) o.path = path;
    // Overrides whatever the test passed: at 50 ms a try, Start gives up on a held lock after ten
    // tries in about half a second, where the default would take about ten.
    t.lock_timeout = std::chrono::milliseconds(50);
    t.retry_delay = std::chrono::milliseconds(1);
    if (!t.now) t.now = [this] { return now; };
    return std::make_shared<CacheFile>(ctx, o, t);
  }
  std::shared_ptr<CacheFile> Started(option::CacheFileOptions o = {}, CacheFile::Tuning t = {}) {
    auto c = Make(std::move(o), std::move(t));
    for (auto stage : adapter::ListStartStages()) {
      Error e = c->Start(stage);
      EXPECT_FALSE(e) << e.Text();
    }
    return c;
  }
  // Everything in the file as path -> value, nested buckets as "a/b/".
  std::map<std::string, std::string> Dump() {
    std::map<std::string, std::string> out;
    auto store = Store::Open(path, {std::chrono::milliseconds(50)});
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (!store.ok()) return out;
    // A null value marks a nested bucket. It gets an entry of its own ending in a slash, so empty
    // buckets show up in the comparison too.
    std::function<void(Bucket, const std::string&)> walk = [&](Bucket b, const std::string& prefix) {
      b.ForEach([&](std::string_view key, const std::string* value) {
        std::string name = prefix + std::string(key);
        if (value) {
          out[name] = *value;
        } else {
          out[name + "/"] = "";
          walk(*b.Nested(key), name + "/");
        }
        return Error();
      });
    };
    (*store)->View([&](Tx& tx) {
      std::vector<std::string> names;
      tx.ForEachBucket([&](std::string_view n) {
        names.emplace_back(n);
        return Error();
      });
      for (const auto& n : names) {
        out[n + "/"] = "";
        walk(*tx.TopBucket(n), n + "/");
      }
      return Error();
    });
    return out;
  }
  // Writes raw entries, as an earlier run (or damage) would have left them.
  void Seed(const std::function<Error(Tx&)>& fn) {
    auto store = Store::Open(path, {std::chrono::milliseconds(50)});
    // A fatal assertion in a helper only leaves the helper; the calling test goes on.
    ASSERT_TRUE(store.ok()) << store.error().Text();
    ASSERT_FALSE((*store)->Update(fn));
  }
};

// Eight bytes, most significant first, as SaveRDRC writes an expiry: 1 gives seven zero bytes and
// then 01.
std::string BE64(int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return out;
}

IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

// Where each record lands, with and without a namespace: later runs and
// other tools read these names and bytes.
TEST(CacheFileTest, LayoutOfEveryRecord) {
  // The length is given because the string starts with a zero byte, at which a plain C string
  // would end.
  const std::string ns("\0a", 2);
  struct Case {
    const char* cache_id;
    std::map<std::string, std::string> want;
  };
  adapter::SavedBinary rule_set{"payload", Clock::time_point(std::chrono::seconds(1'600'000'000)), "etag"};
  // A byte 1, the length 7 and the content make nine bytes; then come the time as big-endian
  // seconds, the length 4 and the etag. The literal is split because the e of etag is a hex digit
  // and would join the escape before it.
  std::string rule_set_bytes = std::string("\x01\x07payload", 9) + BE64(1'600'000'000) +
                               "\x04"
                               "etag";
  // Type 28 is 0x1C and comes before the name, high byte first.
  std::string rdrc_key = std::string("\x00\x1C", 2) + "example.com.";
  // The fixed clock plus the one-hour timeout set below: 1700003600.
  std::string expiry = BE64(1'700'000'000 + 3600);
  // With an id, the records other than the mode move below the id's bucket. The mode stays in the
  // top-level clash_mode bucket and uses the id as its key instead of default.
  const Case cases[] = {
      {"",
       {{"clash_mode/", ""},
        {"clash_mode/default", "Rule"},
        {"selected/", ""},
        {"selected/proxy", "direct-b"},
        {"rule_set/", ""},
        {"rule_set/geo", rule_set_bytes},
        {"rdrc2/", ""},
        {"rdrc2/dns-remote/", ""},
        {"rdrc2/dns-remote/" + rdrc_key, expiry}}},
      {"a",
       {{"clash_mode/", ""},
        {"clash_mode/" + ns, "Rule"},
        {ns + "/", ""},
        {ns + "/selected/", ""},
        {ns + "/selected/proxy", "direct-b"},
        {ns + "/rule_set/", ""},
        {ns + "/rule_set/geo", rule_set_bytes},
        {ns + "/rdrc2/", ""},
        {ns + "/rdrc2/dns-remote/", ""},
        {ns + "/rdrc2/dns-remote/" + rdrc_key, expiry}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache_id);
    Env env;
    option::CacheFileOptions o;
    o.cache_id = c.cache_id;
    o.store_rdrc = true;
    o.rdrc_timeout = std::chrono::hours(1);
    auto cache = env.Started(o);
    ASSERT_FALSE(cache->StoreMode("Rule"));
    ASSERT_FALSE(cache->StoreSelected("proxy", "direct-b"));
    ASSERT_FALSE(cache->SaveRuleSet("geo", rule_set));
    ASSERT_FALSE(cache->SaveRDRC("dns-remote", "example.com.", 28));
    EXPECT_EQ(cache->LoadMode(), "Rule");
    EXPECT_EQ(cache->LoadSelected("proxy"), "direct-b");
    EXPECT_EQ(cache->LoadSelected("other"), "");
    auto loaded = cache->LoadRuleSet("geo");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Content, "payload");
    EXPECT_EQ(loaded->LastEtag, "etag");
    EXPECT_EQ(loaded->LastUpdated, rule_set.LastUpdated);
    EXPECT_TRUE(cache->LoadRDRC("dns-remote", "example.com.", 28));
    // The type is part of the key and the transport names the bucket, so a change in either one
    // misses.
    EXPECT_FALSE(cache->LoadRDRC("dns-remote", "example.com.", 1));
    EXPECT_FALSE(cache->LoadRDRC("dns-other", "example.com.", 28));
    ASSERT_FALSE(cache->Close());
    EXPECT_EQ(env.Dump(), c.want);
  }
}

TEST(CacheFileTest, FakeAddressLayoutAndReassignment) {
  Env env;
  auto cache = env.Started();
  ASSERT_FALSE(cache->FakeIPStore(IP("198.18.0.2"), "one.example"));
  // Same name, other family: the two domain buckets are separate, so this entry survives the move
  // of the IPv4 address below.
  ASSERT_FALSE(cache->FakeIPStore(IP("fc00::2"), "one.example"));
  // The address moves to another name: the first name loses it.
  ASSERT_FALSE(cache->FakeIPStore(IP("198.18.0.2"), "two.example"));
  EXPECT_EQ(cache->FakeIPLoad(IP("198.18.0.2")), "two.example");
  EXPECT_EQ(cache->FakeIPLoadDomain("two.example", false), IP("198.18.0.2"));
  EXPECT_FALSE(cache->FakeIPLoadDomain("one.example", false));
  EXPECT_EQ(cache->FakeIPLoadDomain("one.example", true), IP("fc00::2"));
  EXPECT_FALSE(cache->FakeIPLoad(IP("198.18.0.3")));
  ASSERT_FALSE(cache->Close());
  std::string v6(16, '\0');
  v6[0] = '\xFC';
  v6[15] = 2;
  EXPECT_EQ(env.Dump(), (std::map<std::string, std::string>{
                            {"fakeip_address/", ""},
                            {"fakeip_address/" + std::string("\xC6\x12\x00\x02", 4), "two.example"},
                            {"fakeip_address/" + v6, "one.example"},
                            {"fakeip_domain4/", ""},
                            {"fakeip_domain4/two.example", std::string("\xC6\x12\x00\x02", 4)},
                            {"fakeip_domain6/", ""},
                            {"fakeip_domain6/one.example", v6},
                        }));
}

TEST(CacheFileTest, StartCleansUnknownBucketsAndKeepsFakeAddresses) {
  Env env;
  const std::string ns("\0p", 2);
  env.Seed([&](Tx& tx) -> Error {
    // rdrc is not a known name, unlike rdrc2, and goes. fakeip_other is not a known bucket either
    // but is spared by its prefix.
    for (const char* name : {"rdrc", "fakeip_other", "selected", "group_expand"}) {
      tx.CreateBucketIfNotExists(name)->Put("k", "v");
    }
    auto space = tx.CreateBucketIfNotExists(ns);
    space->CreateBucketIfNotExists("selected")->Put("g", "m");
    space->CreateBucketIfNotExists("stale")->Put("k", "v");
    // A plain key directly in the namespace: CleanUp deletes only nested buckets there.
    space->Put("plain", "kept");
    return Error();
  });
  env.Started()->Close();
  EXPECT_EQ(env.Dump(), (std::map<std::string, std::string>{
                            {ns + "/", ""},
                            {ns + "/plain", "kept"},
                            {ns + "/selected/", ""},
                            {ns + "/selected/g", "m"},
                            {"fakeip_other/", ""},
                            {"fakeip_other/k", "v"},
                            {"group_expand/", ""},
                            {"group_expand/k", "v"},
                            {"selected/", ""},
                            {"selected/k", "v"},
                        }));
}

TEST(CacheFileTest, RejectedAnswersExpireAfterTheirStoredSecond) {
  struct Case {
    const char* name;
    bool store_rdrc;
    std::chrono::nanoseconds configured;
    std::chrono::nanoseconds lifetime;
  };
  const Case cases[] = {
      {"configured", true, std::chrono::minutes(10), std::chrono::minutes(10)},
      {"zero means a week", true, std::chrono::nanoseconds(0), std::chrono::hours(24 * 7)},
      {"negative means a week", true, -std::chrono::seconds(5), std::chrono::hours(24 * 7)},
      {"not stored: no lifetime", false, std::chrono::minutes(10), std::chrono::nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.now += std::chrono::milliseconds(700);  // the stored expiry drops this fraction
    option::CacheFileOptions o;
    o.store_rdrc = c.store_rdrc;
    o.rdrc_timeout = c.configured;
    auto cache = env.Started(o);
    EXPECT_EQ(cache->rdrc_timeout(), c.lifetime);
    // SaveRDRC does not look at store_rdrc itself, so the entry is written in the last case too,
    // with a lifetime of zero.
    ASSERT_FALSE(cache->SaveRDRC("t", "a.example.", 1));
    auto saved = env.now;
    // Exactly the stored second: in the first case 1700000000.7 + 600 - 0.7 = 1700000600, at which
    // the entry still counts. One nanosecond more and it has expired.
    env.now = saved + c.lifetime - std::chrono::milliseconds(700);
    EXPECT_TRUE(cache->LoadRDRC("t", "a.example.", 1));
    env.now += std::chrono::nanoseconds(1);
    EXPECT_FALSE(cache->LoadRDRC("t", "a.example.", 1));
    // The expired entry was deleted, not just skipped.
    env.now = saved;
    // With the clock back at the time of saving, the entry would count again if it were still
    // there.
    EXPECT_FALSE(cache->LoadRDRC("t", "a.example.", 1));
  }
}

TEST(CacheFileTest, AnAsyncRejectionCountsAtOnceAndSurvivesAnEarlyClose) {
  Env env;
  // Registered before the saves, so their tasks are posted to this io_context and run only when
  // the test drives it.
  auto io = std::make_shared<boost::asio::io_context>();
  adapter::RegisterService<boost::asio::io_context>(env.ctx, io);
  option::CacheFileOptions o;
  o.store_rdrc = true;
  auto cache = env.Started(o);
  auto logger = std::make_shared<CaptureLogger>();
  cache->SaveRDRCAsync("t", "a.example.", 1, logger);
  cache->SaveRDRCAsync("t", "b.example.", 1, logger);
  // Nothing is in the file yet, and the answer is already known.
  EXPECT_TRUE(cache->LoadRDRC("t", "a.example.", 1));
  EXPECT_FALSE(cache->LoadRDRC("t", "c.example.", 1));
  // Runs the task for a.example. alone; the one for b.example. stays queued over Close.
  io->run_one();
  ASSERT_FALSE(cache->Close());
  // The second task comes after the close, which wrote its entry.
  io->run();
  // The late task found its key gone and returned; a try at writing to the closed store would have
  // logged a warning.
  EXPECT_EQ(logger->All(), "");
  adapter::ServiceMapFromContext(env.ctx)->Unregister<boost::asio::io_context>(io);
  cache = env.Started(o);
  // A new object starts with nothing waiting, so both answers come from the file.
  EXPECT_TRUE(cache->LoadRDRC("t", "a.example.", 1));
  EXPECT_TRUE(cache->LoadRDRC("t", "b.example.", 1));
}

TEST(CacheFileTest, DamageFoundInUseStartsTheFileAnew) {
  Env env;
  option::CacheFileOptions o;
  o.store_rdrc = true;
  env.Seed([](Tx& tx) -> Error {
    auto server = (*tx.CreateBucketIfNotExists("rdrc2")).CreateBucketIfNotExists("t");
    // Seven bytes where an expiry takes eight: LoadRDRC reports this as damage.
    server->Put(std::string("\x00\x01", 2) + "short.example.", "1234567");
    tx.CreateBucketIfNotExists("selected")->Put("g", "m");
    return Error();
  });
  auto cache = env.Started(o);
  EXPECT_EQ(cache->LoadSelected("g"), "m");
  // Returns only after Run has replaced the file, so the next load already reads the new one.
  EXPECT_FALSE(cache->LoadRDRC("t", "short.example.", 1));
  // Everything went with the damaged file, and the new one works.
  EXPECT_EQ(cache->LoadSelected("g"), "");
  EXPECT_FALSE(cache->StoreSelected("g", "n"));
  EXPECT_EQ(cache->LoadSelected("g"), "n");

  // A metadata record cut inside a length field is damage; one cut inside an
  // item only fails to decode and stays.
  adapter::FakeIPMetadata metadata{*Prefix::Parse("198.18.0.0/15"), Prefix{}, IP("198.18.0.9"), IPAddr()};
  auto bytes = *metadata.MarshalBinary();
  std::string whole(bytes.begin(), bytes.end());
  ASSERT_FALSE(cache->Close());
  env.Seed([&](Tx& tx) {
    // One byte cannot hold the two-byte length of the first item.
    return (*tx.CreateBucketIfNotExists("fakeip_address")).Put("fakeip_metadata", whole.substr(0, 1));
  });
  cache = env.Started(o);
  EXPECT_FALSE(cache->FakeIPMetadata());
  EXPECT_EQ(cache->LoadSelected("g"), "");  // reset
  ASSERT_FALSE(cache->Close());
  env.Seed([&](Tx& tx) {
    // Four bytes hold the first length and only two bytes of its item, so decoding fails instead.
    return (*tx.CreateBucketIfNotExists("fakeip_address")).Put("fakeip_metadata", whole.substr(0, 4));
  });
  cache = env.Started(o);
  // Written before the metadata is read, so that a reset, were there one, would show as its loss.
  ASSERT_FALSE(cache->StoreSelected("g", "kept"));
  EXPECT_FALSE(cache->FakeIPMetadata());
  EXPECT_EQ(cache->LoadSelected("g"), "kept");
  ASSERT_FALSE(cache->Close());
  // Decoding failed after the delete, and the rollback kept the record byte for byte.
  EXPECT_EQ(env.Dump()["fakeip_address/fakeip_metadata"], whole.substr(0, 4));
}

TEST(CacheFileTest, MetadataIsTakenOnceAndResetDeletesWhatExists) {
  Env env;
  auto cache = env.Started();
  adapter::FakeIPMetadata metadata{*Prefix::Parse("198.18.0.0/15"), *Prefix::Parse("fc00::/18"),
                                   IP("198.18.0.9"), IP("fc00::3")};
  EXPECT_FALSE(cache->FakeIPMetadata());
  ASSERT_FALSE(cache->FakeIPSaveMetadata(metadata));
  auto taken = cache->FakeIPMetadata();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Inet4Range, metadata.Inet4Range);
  EXPECT_EQ(taken->Inet6Range, metadata.Inet6Range);
  EXPECT_EQ(taken->Inet4Current, metadata.Inet4Current);
  EXPECT_EQ(taken->Inet6Current, metadata.Inet6Current);
  EXPECT_FALSE(cache->FakeIPMetadata());

  // Only IPv4 addresses were ever handed out: there is no IPv6 bucket, and
  // the reset still empties the rest.
  ASSERT_FALSE(cache->FakeIPStore(IP("198.18.0.2"), "one.example"));
  ASSERT_FALSE(cache->StoreSelected("g", "m"));
  EXPECT_FALSE(cache->FakeIPReset());
  EXPECT_FALSE(cache->FakeIPLoad(IP("198.18.0.2")));
  EXPECT_FALSE(cache->FakeIPLoadDomain("one.example", false));
  EXPECT_FALSE(cache->FakeIPReset());
  ASSERT_FALSE(cache->Close());
  EXPECT_EQ(env.Dump(), (std::map<std::string, std::string>{{"selected/", ""}, {"selected/g", "m"}}));
}

TEST(CacheFileTest, DeferredMetadataSaveWritesTheLatestRecordOnce) {
  adapter::FakeIPMetadata records[3];
  for (int i = 0; i < 3; ++i) {
    records[i] = {*Prefix::Parse("198.18.0.0/15"), Prefix{}, IP("198.18.0.2"), IPAddr()};
    records[i].Inet4Current = *IPAddr::Parse("198.18.0." + std::to_string(10 + i));
  }
  {
    // Long delay: nothing is written while calls keep coming, and Close
    // writes the last record rather than dropping it.
    Env env;
    CacheFile::Tuning t;
    t.metadata_delay = std::chrono::hours(1);
    auto cache = env.Started({}, t);
    for (const auto& r : records) cache->FakeIPSaveMetadataAsync(r);
    // Looks only in the file, so records still waiting in memory do not show.
    EXPECT_FALSE(cache->FakeIPMetadata());
    ASSERT_FALSE(cache->Close());
    cache = env.Started();
    auto saved = cache->FakeIPMetadata();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Inet4Current, records[2].Inet4Current);
  }
  {
    // Short delay: the timer fires by itself.
    Env env;
    CacheFile::Tuning t;
    t.metadata_delay = std::chrono::milliseconds(20);
    auto cache = env.Started({}, t);
    cache->FakeIPSaveMetadataAsync(records[0]);
    cache->FakeIPSaveMetadataAsync(records[1]);
    std::optional<adapter::FakeIPMetadata> saved;
    // Polls for up to five seconds, since the timer's thread may be slow to run. The call that
    // finds the record also removes it.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !saved && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      saved = cache->FakeIPMetadata();
    }
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Inet4Current, records[1].Inet4Current);
    // Taken once: the timer wrote once.
    ASSERT_FALSE(cache->Close());
    // A second write, by the timer or by Close, would have left a record for the new cache to
    // find.
    EXPECT_FALSE(env.Started()->FakeIPMetadata());
  }
}

TEST(CacheFileTest, StartResetsDamagedFilesAndTimesOutOnAHeldLock) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"random", [](const std::string& p) { WriteFile(p, std::string(5000, '\x17')); }},
      {"truncated",
       [](const std::string& p) {
         std::string b = ReadFile(p);
         WriteFile(p, b.substr(0, b.size() / 2));
       }},
      {"bit-flipped page",
       [](const std::string& p) {
         std::string b = ReadFile(p);
         // Flips one bit just past the first 4096 bytes. The file has to be longer than that,
         // which the 300 entries below see to: their 64-byte values alone take 19200 bytes.
         b[4096] ^= 0x40;
         WriteFile(p, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto cache = env.Started();
    for (int i = 0; i < 300; ++i) cache->StoreSelected("group" + std::to_string(i), std::string(64, 'm'));
    ASSERT_FALSE(cache->Close());
    c.damage(env.path);
    cache = env.Started();
    // Empty whether Start met the damage or this load did, since both paths replace the file.
    EXPECT_EQ(cache->LoadSelected("group1"), "");
    EXPECT_FALSE(cache->StoreSelected("g", "m"));
    EXPECT_EQ(cache->LoadSelected("g"), "m");
  }

  Env env;
  auto holder = env.Started();
  auto second = env.Make();
  // A held lock is not damage: the tries time out, the files are not removed, and the last timeout
  // is returned.
  Error e = second->Start(adapter::StartStateInitialize);
  EXPECT_EQ(e.Text(), "timeout");
  // The holder's file is untouched.
  EXPECT_FALSE(holder->StoreSelected("g", "m"));
  EXPECT_EQ(holder->LoadSelected("g"), "m");
}

}  // namespace
}  // namespace corvane::cachefile
