// The icon cache against a scripted runner: one request at a time, the
// candidates, the size bounds, failures, and the least recently used eviction.

#include "desktop/app/dashboard/icon_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using channel::Bytes;
using channel::MethodCall;
using channel::Reply;
using channel::Value;

// Answers "readGameIcon" per path, later on the loop, and notes how many
// requests were open at once.
class IconRunner {
 public:
  explicit IconRunner(QObject* ui) : windows("tarvo/windows", ui) {
    windows.SetHandler([this](const MethodCall& call, Reply reply) {
      asked.push_back(*call.argument.AsText());
      ++open;
      max_open = std::max(max_open, open);
      auto shared = std::make_shared<Reply>(std::move(reply));
      After(1, [this, shared, path = asked.back()] {
        --open;
        if (fail.count(path)) return shared->Error("icon_failed", "no");
        if (missing) return shared->NotImplemented();
        auto it = icons.find(path);
        if (it == icons.end()) return shared->Success();
        shared->Success(it->second);
      });
    });
  }
  channel::MethodChannel windows;
  std::map<std::string, Value> icons;
  std::set<std::string> fail;
  bool missing = false;
  std::vector<std::string> asked;
  int open = 0, max_open = 0;
};

class IconCacheTest : public ::testing::Test {
 protected:
  std::optional<Bytes> Get(const std::vector<std::string>& paths) {
    auto read = cache.forPaths(paths);
    if (!read) return std::nullopt;
    auto got = testing::Await<std::optional<Bytes>>([&](auto done) { read->Then(done); });
    return got ? *got : std::nullopt;
  }

  testing::TestApp app_;
  QObject ui_;
  IconRunner runner{&ui_};
  WindowsGameIconCache cache{&runner.windows};
};

TEST_F(IconCacheTest, CandidatesAndSizes) {
  runner.icons["C:\\c.exe"] = Bytes(kMaxIconBytes, 7);
  runner.icons["C:\\big.exe"] = Bytes(kMaxIconBytes + 1, 7);
  runner.icons["C:\\empty.exe"] = Bytes();
  runner.icons["C:\\text.exe"] = Value("png");
  runner.icons["C:\\d.exe"] = Bytes{1};
  // Nothing to read: no request.
  EXPECT_EQ(cache.forPaths({}), nullptr);
  EXPECT_EQ(cache.forPaths({"relative.exe", "C:\\x.txt"}), nullptr);
  // Too big, empty and text answers move on; the fourth path is never tried.
  EXPECT_EQ(Get({"C:\\big.exe", "C:\\empty.exe", "C:\\text.exe", "C:\\d.exe"}), std::nullopt);
  EXPECT_EQ(runner.asked, (std::vector<std::string>{"C:\\big.exe", "C:\\empty.exe", "C:\\text.exe"}));
  runner.asked.clear();
  EXPECT_EQ(Get({"bad", "C:\\big.exe", "C:\\c.exe", "C:\\d.exe"})->size(), kMaxIconBytes);
  EXPECT_EQ(runner.asked, (std::vector<std::string>{"C:\\big.exe", "C:\\c.exe"}));
}

TEST_F(IconCacheTest, SharedKeyAndFailures) {
  runner.icons["C:\\b.exe"] = Bytes{2};
  runner.fail.insert("C:\\a.exe");
  // A platform failure ends the read: the second candidate is not asked.
  EXPECT_EQ(Get({"C:\\a.exe", "C:\\b.exe"}), std::nullopt);
  EXPECT_EQ(runner.asked.size(), 1u);
  // The same paths in another case, with invalid ones mixed in: the cached read.
  auto again = cache.forPaths({"c:/A.EXE", "nope", "C:\\B.exe"});
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->finished());
  EXPECT_EQ(again->icon(), std::nullopt);
  EXPECT_EQ(runner.asked.size(), 1u);
  EXPECT_EQ(WindowsGameIconCache::CacheKey({"C:\\A.exe", "D:\\b.EXE"}),
            std::string("c:\\a.exe\0d:\\b.exe", 17));
  // A runner without the method: none, and no further candidate.
  runner.missing = true;
  EXPECT_EQ(Get({"C:\\x.exe", "C:\\b.exe"}), std::nullopt);
  EXPECT_EQ(runner.asked.size(), 2u);
}

TEST_F(IconCacheTest, OneRequestAtATimeAndLeastRecentlyUsedGoes) {
  std::vector<std::shared_ptr<PendingIcon>> reads;
  for (int i = 0; i < 129; ++i) {
    std::string path = "C:\\g" + std::to_string(i) + ".exe";
    runner.icons[path] = Bytes{static_cast<uint8_t>(i)};
    reads.push_back(cache.forPaths({path}));
    if (i == 0) continue;
    // Touch the first game: it becomes the most recent and survives.
    if (i == 127) {
      ASSERT_EQ(cache.forPaths({"C:\\g0.exe"}), reads[0]);
    }
  }
  EXPECT_EQ(cache.size(), kIconCacheSize);
  testing::Await<std::optional<Bytes>>([&](auto done) { reads.back()->Then(done); });
  EXPECT_EQ(runner.max_open, 1);
  EXPECT_EQ(runner.asked.size(), 129u);
  for (size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(reads[i]->finished()) << i;
    EXPECT_EQ(reads[i]->icon(), (Bytes{static_cast<uint8_t>(i)}));
  }
  EXPECT_EQ(cache.forPaths({"C:\\g0.exe"}), reads[0]);  // kept
  auto fresh = cache.forPaths({"C:\\g1.exe"});          // evicted: a new read
  EXPECT_NE(fresh, reads[1]);
  testing::Await<std::optional<Bytes>>([&](auto done) { fresh->Then(done); });
  EXPECT_EQ(cache.size(), kIconCacheSize);
}

}  // namespace
}  // namespace tarvo::app
