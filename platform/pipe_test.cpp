/*
 * Exercises the pipe end to end over live local sockets, so both peers usually sit in this one
 * process. Named tests create a server, connect, then accept; the stream tests start from a
 * connected pair instead. An Error is true when it holds a failure, so ASSERT_FALSE around a
 * transfer means it succeeded. Tests that need blocking run a reader or writer on a second thread,
 * and the trust test forks a server under another user id.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tarvo::platform {
namespace {

// The endpoint name is visible to other processes, so the process id separates parallel runs and
// the counter separates calls within one run: the first call in process 4321 yields the tail
// tarvo-{test-4321-0}.
std::string UniqueName() {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tarvo-{test-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "}";
}

TEST(PipeEndpointName, TakesTheBytesAfterThePipePrefix) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // The prefix match is case-sensitive, hence the refused PIPE. The NUL case passes its length, 9
  // prefix bytes plus 3, because a plain literal would end at the NUL and look like the valid tail
  // "a".
  const Case cases[] = {
      {"\\\\.\\pipe\\tarvo-{0F8E3C1A-1111-2222-3333-444455556666}",
       "tarvo-{0F8E3C1A-1111-2222-3333-444455556666}"},
      {"\\\\.\\pipe\\x", "x"},
      {"\\\\.\\pipe\\", ""},
      {"\\\\.\\PIPE\\tarvo-x", ""},
      {"tarvo-x", ""},
      {std::string("\\\\.\\pipe\\a\0b", 12), ""},
  };
  for (const auto& c : cases) {
    auto got = PipeEndpointName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Pipe, ClientAndServerExchangeFramesAndSeeEachOther) {
  std::string name = UniqueName();
  auto server = PipeServer::Create(name);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // A second server for the same name cannot exist at once.
  EXPECT_FALSE(PipeServer::Create(name).ok());

  ConnectError failure{ConnectFailure::kOther, {}};
  // Connecting before Accept works on one thread because the listening socket queues the
  // connection until it is accepted.
  auto client = ConnectPipe(name, &failure);
  ASSERT_NE(client, nullptr) << failure.error.Text();
  auto accepted = (*server)->Accept();
  ASSERT_TRUE(accepted.ok());
  auto& srv = **accepted;
  EXPECT_EQ(srv.peer().pid, getpid());
  EXPECT_EQ(client->peer().uid, getuid());

  ASSERT_FALSE(srv.WriteFrame("READY"));
  unsigned char hdr[4];
  ASSERT_FALSE(client->ReadFull(hdr, 4));
  // The count is little-endian, so a body of 5 bytes has the header 05 00 00 00.
  EXPECT_EQ(hdr[0], 5);
  EXPECT_EQ(hdr[1] | hdr[2] | hdr[3], 0);
  char body[5];
  ASSERT_FALSE(client->ReadFull(body, 5));
  EXPECT_EQ(std::string(body, 5), "READY");

  // The one instance is taken: a later client finds nobody listening.
  ConnectError second{ConnectFailure::kOther, {}};
  EXPECT_EQ(ConnectPipe(name, &second), nullptr);
  EXPECT_EQ(second.kind, ConnectFailure::kNotListening);
}

TEST(Pipe, ConnectWithoutServerIsRetryable) {
  // Each failure starts with the kind opposite to the expected one, so the checks pass only if
  // ConnectPipe really set it.
  ConnectError failure{ConnectFailure::kOther, {}};
  EXPECT_EQ(ConnectPipe(UniqueName(), &failure), nullptr);
  EXPECT_EQ(failure.kind, ConnectFailure::kNotListening);
  ConnectError bad{ConnectFailure::kNotListening, {}};
  EXPECT_EQ(ConnectPipe("tarvo-no-prefix", &bad), nullptr);
  EXPECT_EQ(bad.kind, ConnectFailure::kOther);
}

TEST(Pipe, ReadOfATruncatedStreamFails) {
  auto pair = Pipe::Pair();
  ASSERT_TRUE(pair.ok());
  auto& [a, b] = *pair;
  ASSERT_FALSE(a->WriteAll("abc", 3));
  // Destroying one end closes the stream after 3 of the 4 bytes wanted, so the reader gets an
  // error rather than a short count.
  a.reset();
  char buf[4];
  EXPECT_TRUE(b->ReadFull(buf, 4));
}

TEST(Pipe, ShutdownWakesABlockedReader) {
  auto pair = Pipe::Pair();
  ASSERT_TRUE(pair.ok());
  auto& [a, b] = *pair;
  std::atomic<bool> returned{false};
  Error read_error;
  std::thread reader([&] {
    char buf[4];
    read_error = b->ReadFull(buf, 4);
    returned = true;
  });
  // Gives the reader time to block in ReadFull before the shutdown; read_error is a plain variable
  // and may be looked at only after the join.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  b->Shutdown();
  reader.join();
  EXPECT_TRUE(read_error);
  EXPECT_TRUE(b->IsShutdown());
  EXPECT_TRUE(b->WriteFrame("late"));
  // The peer sees the end of the stream.
  char c;
  EXPECT_TRUE(a->ReadFull(&c, 1));
}

TEST(Pipe, FramesFromSeveralThreadsArriveWhole) {
  auto pair = Pipe::Pair();
  ASSERT_TRUE(pair.ok());
  auto& [a, b] = *pair;
  constexpr int kThreads = 4;
  constexpr int kFrames = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Large frames make partial socket writes likely.
      std::string body(20000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(a->WriteFrame(body));
    });
  }
  int seen = 0;
  // Must run alongside the writers: 800 frames of about 20 kB exceed what a socket buffers, and
  // writes without a timeout would block the joins below for ever.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kFrames; ++i) {
      unsigned char hdr[4];
      ASSERT_FALSE(b->ReadFull(hdr, 4));
      // The top byte is widened before its shift, since a value of 128 or more shifted by 24 does
      // not fit an int.
      uint32_t n = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | static_cast<uint32_t>(hdr[3]) << 24;
      ASSERT_GE(n, 20000u);
      ASSERT_LT(n, 20000u + kThreads);
      std::string body(n, '\0');
      ASSERT_FALSE(b->ReadFull(body.data(), n));
      char want = static_cast<char>('a' + (n - 20000));
      ASSERT_EQ(body.find_first_not_of(want), std::string::npos);
      ++seen;
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(seen, kThreads * kFrames);
}

TEST(Pipe, ClientRefusesAServerOfAnotherUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // As root, these variables add a trusted uid; one inherited from sudo could make the server's
  // user trusted and spoil the test.
  unsetenv("PKEXEC_UID");
  unsetenv("SUDO_UID");
  std::string name = UniqueName();
  // The child reports through this pipe once its server exists, so the connect below cannot come
  // too early and fail as not listening.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 'n';
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      auto server = PipeServer::Create(name);
      if (server.ok()) {
        c = 'y';
        ssize_t ignored = write(ready[1], &c, 1);
        (void)ignored;
        (void)(*server)->Accept(std::chrono::milliseconds(5000));
        // Leaves without returning into the test runner, which the fork duplicated.
        _exit(0);
      }
    }
    ssize_t ignored = write(ready[1], &c, 1);
    (void)ignored;
    _exit(1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(c, 'y');
  ConnectError failure{ConnectFailure::kNotListening, {}};
  EXPECT_EQ(ConnectPipe(name, &failure), nullptr);
  // An untrusted server must not count as absent, or callers would keep retrying.
  EXPECT_EQ(failure.kind, ConnectFailure::kOther);
  EXPECT_NE(failure.error.Text().find("untrusted"), std::string::npos) << failure.error.Text();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(IsTrustedServerUid, RootAndTheRealUserOnly) {
  EXPECT_TRUE(IsTrustedServerUid(0));
  EXPECT_TRUE(IsTrustedServerUid(getuid()));
  if (getuid() == 0) {
    unsetenv("PKEXEC_UID");
    unsetenv("SUDO_UID");
    EXPECT_FALSE(IsTrustedServerUid(4242));
    setenv("PKEXEC_UID", "4242", 1);
    EXPECT_TRUE(IsTrustedServerUid(4242));
    EXPECT_FALSE(IsTrustedServerUid(4243));
    // The variable must be a number as a whole; a leading 4242 is not enough.
    setenv("PKEXEC_UID", "4242x", 1);
    EXPECT_FALSE(IsTrustedServerUid(4242));
    unsetenv("PKEXEC_UID");
  } else {
    EXPECT_FALSE(IsTrustedServerUid(getuid() + 1));
  }
}

TEST(Pipe, PieceTimeoutsBoundSilenceButNotASlowPeer) {
  auto pair = Pipe::Pair();
  ASSERT_TRUE(pair.ok());
  auto& [a, b] = *pair;
  // The slow writer pauses 60 ms per byte, well under this bound, yet the four bytes take about
  // 240 ms in total. A limit on the whole read would fail there, one on each piece does not.
  const auto piece = std::chrono::milliseconds(150);
  char buf[8];
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->ReadFull(buf, 4, piece));  // nothing comes
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Each byte arrives within a piece, the whole read takes longer than one.
  std::thread slow([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      (void)a->WriteAll("x", 1);
    }
  });
  EXPECT_FALSE(b->ReadFull(buf, 4, piece));
  slow.join();

  // A writer whose reader never reads stops once the socket buffer is full.
  std::string big(8 << 20, 'w');
  // The error comes after part of the data has gone out, so the stream holds an unknown share of
  // the 8 MiB.
  EXPECT_TRUE(a->WriteAll(big.data(), big.size(), piece));
  // What did fit is read, then the stream's end is an error.
  a.reset();
  EXPECT_TRUE(b->ReadFull(big.data(), big.size(), piece));
}

TEST(Pipe, AcceptEndsWhenTheWatchedProcessEnds) {
  std::string name = UniqueName();
  auto server = PipeServer::Create(name);
  ASSERT_TRUE(server.ok());
  auto child = ChildProcess::Start({"/bin/sh", {"-c", "sleep 0.1"}, ""});
  ASSERT_TRUE(child.ok());
  auto start = std::chrono::steady_clock::now();
  // The child lives about 0.1 s and never connects. Returning within 5 s, far below the 20 s
  // timeout, shows that its end stopped the wait.
  auto pipe = (*server)->Accept(std::chrono::seconds(20), child->get());
  EXPECT_FALSE(pipe.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A zero wait suffices, as the child has already ended by now.
  auto st = (*child)->WaitFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->has_value());
}

}  // namespace
}  // namespace tarvo::platform
