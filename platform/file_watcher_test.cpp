#include "platform/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"

namespace tarvo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::mutex mu;
  std::vector<std::string> paths;
  size_t Count() {
    std::lock_guard lock(mu);
    return paths.size();
  }
  bool WaitFor(size_t n) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (Count() >= n) return true;
    }
    return false;
  }
};

void Write(const std::filesystem::path& p, const std::string& content) { std::ofstream(p) << content; }

TEST(FileWatcher, OneCallPerBurstForWatchedNamesOnly) {
  testing::TempDir dir;
  const auto watched = dir.path / "watched.pem";
  Calls calls;
  auto w = FileWatcher::New({watched.string()}, [&](const std::string& path) {
    std::lock_guard lock(calls.mu);
    calls.paths.push_back(path);
  });
  ASSERT_TRUE(w.ok()) << w.error().Text();
  Write(dir.path / "other.pem", "x");  // same directory, not watched
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) Write(watched, "v" + std::to_string(i));
  auto burst = Clock::now() - start;
  ASSERT_TRUE(calls.WaitFor(1));
  std::this_thread::sleep_for(300ms);
  // Writes closer together than the quiet time are one change; a burst the
  // scheduler stretched past it proves nothing either way.
  if (burst < 50ms) {
    EXPECT_EQ(calls.Count(), 1u);
  }
  std::lock_guard lock(calls.mu);
  for (const auto& p : calls.paths) EXPECT_EQ(p, watched.string());
}

TEST(FileWatcher, CreatedWatchesFromStart) {
  testing::TempDir dir;
  const auto missing = dir.path / "no" / "such" / "file";
  auto idle = FileWatcher::Create({missing.string()}, [](const std::string&) {});
  ASSERT_TRUE(idle.ok());  // the directory is needed only to start
  Error err = (*idle)->Start();
  EXPECT_EQ(err.Text(), "fswatch: watch " + missing.parent_path().string() + ": no such file or directory");
  (*idle)->Close();

  const auto path = dir.path / "later.pem";
  Calls calls;
  auto w = FileWatcher::Create({path.string()}, [&](const std::string& p) {
    std::lock_guard lock(calls.mu);
    calls.paths.push_back(p);
  });
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Start());
  EXPECT_TRUE((*w)->Start());  // once only
  Write(path, "x");
  EXPECT_TRUE(calls.WaitFor(1));
  (*w)->Close();
}

// An owner whose last reference the callback drops closes the watcher from
// the watcher's own thread.
TEST(FileWatcher, ClosedFromItsOwnCallback) {
  testing::TempDir dir;
  const auto path = dir.path / "f";
  struct Owner {
    std::unique_ptr<FileWatcher> watcher;
  };
  auto owner = std::make_shared<Owner>();
  std::shared_ptr<Owner> keep = owner;
  std::atomic<int> calls{0};
  std::mutex mu;
  auto w = FileWatcher::New({path.string()}, [&](const std::string&) {
    std::shared_ptr<Owner> last;
    {
      std::lock_guard lock(mu);
      last = std::move(keep);
    }
    if (last) last->watcher->Close();
    last.reset();  // the watcher goes with its owner, on its own thread
    ++calls;
  });
  ASSERT_TRUE(w.ok());
  owner->watcher = std::move(*w);
  owner.reset();
  Write(path, "x");
  for (auto until = Clock::now() + 5s; calls == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(keep, nullptr);
}

}  // namespace
}  // namespace tarvo::platform
