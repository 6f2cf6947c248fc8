// The process list and identities against processes the test starts.

#include "platform/processes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.h"

namespace tarvo::platform {
namespace {

// A child running `path` (a copy of sleep under another name) until killed.
pid_t StartSleeper(const std::string& path, const char* seconds = "30", bool ignore_term = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    execl(path.c_str(), path.c_str(), seconds, nullptr);
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until the child runs the program (after the exec).
void WaitForExec(pid_t pid, const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == path) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(Processes, ListsProgramsByTheirFileNameWithIdentity) {
  tarvo::testing::TempDir dir;
  auto root = std::filesystem::canonical(dir.path);
  std::string game = (root / "cs2.exe").string();
  std::filesystem::copy_file("/bin/sleep", game);
  pid_t a = StartSleeper(game), b = StartSleeper(game);
  WaitForExec(a, game);
  WaitForExec(b, game);

  auto list = ListProcesses();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  int found = 0;
  uint32_t last = 0;
  for (const auto& p : *list) {
    EXPECT_GT(p.pid, last);  // ascending
    last = p.pid;
    if (p.pid == static_cast<uint32_t>(a) || p.pid == static_cast<uint32_t>(b)) {
      EXPECT_EQ(p.image_name, "cs2.exe");
      ++found;
    }
  }
  EXPECT_EQ(found, 2);

  ProcessIdentity id = QueryProcessIdentity(a);
  EXPECT_TRUE(id.valid);
  EXPECT_EQ(id.image_path, game);
  // Same process, same creation time; near now in the 1601-based unit.
  EXPECT_EQ(id.creation_time, ProcessCreationTime(a));
  uint64_t now = kUnixEpochAsFileTime + static_cast<uint64_t>(time(nullptr)) * 10'000'000ULL;
  EXPECT_LT(id.creation_time, now + 20'000'000ULL);
  EXPECT_GT(id.creation_time + 600'000'000ULL, now);
  EXPECT_EQ(ProcessUserId(a), CurrentUserId());

  Reap(a);
  Reap(b);
  EXPECT_FALSE(QueryProcessIdentity(a).valid);
  EXPECT_EQ(ProcessCreationTime(a), 0u);
}

TEST(Processes, HandlesSignalAndWaitForTheirOwnProcess) {
  pid_t quits = StartSleeper("/bin/sleep");
  pid_t stays = StartSleeper("/bin/sleep", "30", true);
  WaitForExec(quits, std::filesystem::canonical("/bin/sleep"));
  WaitForExec(stays, std::filesystem::canonical("/bin/sleep"));
  auto h1 = ProcessHandle::Open(quits);
  auto h2 = ProcessHandle::Open(stays);
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_TRUE(h1->Alive());
  ASSERT_TRUE(h1->Terminate().ok());
  EXPECT_TRUE(ProcessHandle::WaitAll({&*h1}, std::chrono::seconds(10)));
  EXPECT_FALSE(h1->Alive());  // ended (a zombie until reaped still counts as ended)

  ASSERT_TRUE(h2->Terminate().ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ProcessHandle::WaitAll({&*h1, &*h2}, std::chrono::milliseconds(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(h2->Alive());
  Reap(quits);
  Reap(stays);
  EXPECT_FALSE(h2->Alive());
  EXPECT_FALSE(ProcessHandle::Open(0).ok());
}

}  // namespace
}  // namespace tarvo::platform
