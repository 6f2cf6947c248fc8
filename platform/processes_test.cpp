// The process list and identities against processes the test starts.

#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/testing/temp_dir.h"
#include "platform/process_owner.h"
#include "platform/testing/program_process.h"

namespace tarvo::platform {
namespace {

using testing::ProgramProcess;

TEST(Processes, ListsProgramsByTheirFileNameWithIdentity) {
  tarvo::testing::TempDir dir;
  auto root = std::filesystem::canonical(dir.path);
  std::string game = (root / "cs2.exe").string();
  std::filesystem::copy_file("/bin/sleep", game);
  auto a_run = std::make_optional<ProgramProcess>(game, std::vector<std::string>{"30"});
  auto b_run = std::make_optional<ProgramProcess>(game, std::vector<std::string>{"30"});
  uint32_t a = a_run->pid(), b = b_run->pid();

  auto list = ListProcesses();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  int found = 0;
  uint32_t last = 0;
  for (const auto& p : *list) {
    EXPECT_GT(p.pid, last);  // ascending
    last = p.pid;
    if (p.pid == a || p.pid == b) {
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

  a_run.reset();
  b_run.reset();
  EXPECT_FALSE(QueryProcessIdentity(a).valid);
  EXPECT_EQ(ProcessCreationTime(a), 0u);
}

TEST(Processes, HandlesSignalAndWaitForTheirOwnProcess) {
  auto quits = std::make_optional<ProgramProcess>("/bin/sleep", std::vector<std::string>{"30"});
  auto stays = std::make_optional<ProgramProcess>("/bin/sleep", std::vector<std::string>{"30"}, true);
  auto h1 = ProcessHandle::Open(quits->pid());
  auto h2 = ProcessHandle::Open(stays->pid());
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
  quits.reset();
  stays.reset();
  EXPECT_FALSE(h2->Alive());
  EXPECT_FALSE(ProcessHandle::Open(0).ok());
}

// The file stays open between calls: each call must still read the current
// value, on every thread that asks.
TEST(Processes, LastCreatedPidFollowsNewProcessesOnEachThread) {
  auto spawn = [] {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
  };
  for (int thread = 0; thread < 2; ++thread) {
    std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        uint32_t before = LastCreatedPid();
        EXPECT_NE(before, 0u);
        spawn();
        // Another process may have taken a later id meanwhile, never this one.
        EXPECT_NE(LastCreatedPid(), before) << "call " << i;
      }
    }).join();
  }
}

}  // namespace
}  // namespace tarvo::platform
