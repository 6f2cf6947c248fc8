/*
 * Checks the named mutex, private files, user directories, the privilege test, the file lock and
 * IPv4 text conversion against the real kernel and file system. Tests that need disk space share a
 * fixture that makes a fresh directory under /tmp and removes it afterwards. The mutex names carry
 * the process id, so test runs going on at once do not block one another. One test changes
 * environment variables of the whole process and puts back those that were set.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/file_lock.h"
#include "platform/net.h"

namespace tarvo::platform {
namespace {

class TempDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tarvo-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a directory compares equal to a plain 0700.
  return st.st_mode & 07777;
}

TEST(GlobalMutex, OneHolderAtATimeAndReleasedOnClose) {
  std::string name = "Global\\Tarvo-Test-" + std::to_string(getpid());
  GlobalMutex::Failure kind{};
  Error err;
  auto first = GlobalMutex::Create(name, &kind, &err);
  ASSERT_NE(first, nullptr) << err.Text();
  auto second = GlobalMutex::Create(name, &kind, &err);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(kind, GlobalMutex::Failure::kAlreadyExists);
  // Destroying the holder must free the name within the same process, or the third Create would
  // fail like the second.
  first.reset();
  auto third = GlobalMutex::Create(name, &kind, &err);
  EXPECT_NE(third, nullptr);
}

TEST(GlobalMutex, ReleasedWhenTheHolderDies) {
  std::string name = "Global\\Tarvo-Test-Dead-" + std::to_string(getpid());
  int ready[2];
  // The child writes one byte after its attempt, so the read below blocks until the mutex is held.
  // Without it the parent could call Create first and win.
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GlobalMutex::Failure kind{};
    Error err;
    auto m = GlobalMutex::Create(name, &kind, &err);
    char c = m ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &c, 1);
    (void)ignored;
    // The child keeps the mutex until SIGKILL, which runs no destructors: the release has to come
    // from the kernel.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  GlobalMutex::Failure kind{};
  Error err;
  EXPECT_EQ(GlobalMutex::Create(name, &kind, &err), nullptr);
  kill(pid, SIGKILL);
  // Waiting for the child's end makes sure its descriptors are closed before the next Create.
  waitpid(pid, nullptr, 0);
  EXPECT_NE(GlobalMutex::Create(name, &kind, &err), nullptr) << err.Text();
  close(ready[0]);
  close(ready[1]);
}

TEST_F(TempDirFixture, PrivateDirectoriesAndFiles) {
  std::string nested = dir_ + "/Tarvo/Vantrell";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(MakePrivateDirs(nested));
  EXPECT_EQ(ModeOf(dir_ + "/Tarvo"), 0700u);
  EXPECT_EQ(ModeOf(nested), 0700u);
  ASSERT_FALSE(MakePrivateDirs(nested));  // existing is fine

  std::string file = nested + "/log";
  ASSERT_FALSE(WritePrivateFile(file, "first, longer text"));
  // Shorter than the first text: without truncation the old tail would still follow "second".
  ASSERT_FALSE(WritePrivateFile(file, "second"));
  EXPECT_EQ(ModeOf(file), 0600u);
  auto back = ReadWholeFile(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "second");

  // A file that existed with wider rights is narrowed.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(WritePrivateFile(file, "third"));
  EXPECT_EQ(ModeOf(file), 0600u);

  // A symbolic link planted at the path is not followed.
  std::string link = nested + "/planted";
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), link.c_str()), 0);
  EXPECT_TRUE(WritePrivateFile(link, "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));

  // A file where a directory should be is an error.
  EXPECT_TRUE(MakePrivateDirs(file + "/sub"));
}

TEST_F(TempDirFixture, UserDirectoriesFollowTheEnvironment) {
  const char* old_xdg = getenv("XDG_CONFIG_HOME");
  const char* old_home = getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointers getenv returned.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(*UserConfigDir(), dir_);
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*UserConfigDir(), "/home/someone/.config");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(UserConfigDir().ok());

  if (old_xdg) setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  EXPECT_FALSE(TempDir().empty());
  auto exe_dir = ExecutableDir();
  ASSERT_TRUE(exe_dir.ok());
  EXPECT_TRUE(std::filesystem::is_directory(*exe_dir));
}

TEST(IsElevated, MatchesTheEffectiveUser) {
  // Other users are not checked, since one may hold CAP_NET_ADMIN and either answer can then be
  // right.
  if (geteuid() == 0) {
    EXPECT_TRUE(IsElevated());
  }
}

TEST_F(TempDirFixture, FileLockExclusiveOnlyWithoutOtherHolders) {
  std::string path = dir_ + "/lock";
  // Two opens of one path count as separate holders, even inside one process.
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*a)->TryExclusive());
  EXPECT_FALSE((*b)->TryExclusive());
  EXPECT_FALSE((*b)->TryShared());  // not while a holds it alone
  // Asking for the shared lock gives up the exclusive one, which is why b can join two lines
  // below.
  ASSERT_TRUE((*a)->TryShared());
  EXPECT_FALSE((*b)->TryExclusive());  // a shared holder still blocks
  ASSERT_TRUE((*b)->TryShared());      // shared holders coexist
  a->reset();
  EXPECT_TRUE((*b)->TryExclusive());  // alone again
}

TEST(Ipv4Text, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // The first octet is the highest byte: 203, 0, 113, 7 are 0xCB, 0x00, 0x71, 0x07. Leading zeros,
  // trailing spaces and IPv6-mapped forms are refused, so each accepted text formats back to
  // itself.
  const Case cases[] = {
      {"203.0.113.7", true, 0xCB007107},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"01.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"", false, 0},
      {"a.b.c.d", false, 0},
      {"::ffff:1.2.3.4", false, 0},
      {"1..2.3", false, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseIpv4(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok && got) {
      EXPECT_EQ(*got, c.value) << c.text;
      EXPECT_EQ(Ipv4ToString(*got), c.text);
    }
  }
}

}  // namespace
}  // namespace tarvo::platform
