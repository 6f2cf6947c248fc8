/*
 * Feeds the pipe readers hand-made wire bytes and checks the result, the error text and, for
 * profiles, the status to answer with. FakeRunner holds both ends of a connected pair: a test
 * queues bytes through its chained calls, Send writes them from a thread, and the code under test
 * reads from agent(). The name rules and status helpers are tested without a sending thread, and
 * the OpenPipe tests use real named pipes.
 */
#include "agent/pipe_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/testing/runner.h"

namespace tarvo::agent {
namespace {

// The runner's side of a socket pair, writing raw protocol bytes.
class FakeRunner {
 public:
  FakeRunner() {
    auto pair = platform::Pipe::Pair();
    EXPECT_TRUE(pair.ok());
    runner_ = std::move(pair->first);
    agent_ = std::move(pair->second);
  }
  platform::Pipe& agent() { return *agent_; }
  platform::Pipe& runner() { return *runner_; }

  // Builds the bytes by shifting, lowest first, so the wire order does not depend on the host: 129
  // goes out as 81 00 00 00 in hex.
  FakeRunner& U32(uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    bytes_.append(reinterpret_cast<char*>(b), 4);
    return *this;
  }
  FakeRunner& Bytes(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // Writes the true length before the bytes. Rows that need a false length call U32 and Bytes
  // themselves.
  FakeRunner& Name(std::string_view s) { return U32(static_cast<uint32_t>(s.size())).Bytes(s); }
  FakeRunner& List(const std::vector<std::string>& names) {
    U32(static_cast<uint32_t>(names.size()));
    for (const auto& n : names) Name(n);
    return *this;
  }
  // Sends what was queued; with close, the runner then goes away. A writer
  // thread keeps large lists from filling the socket buffer.
  void Send(bool close = true) {
    // The thread gets its own copy of the bytes, so it does not touch bytes_ while the test goes
    // on. Call Send once per object: assigning to writer_ while it is still joinable ends the
    // program.
    std::string data = std::move(bytes_);
    bytes_.clear();
    writer_ = std::thread([this, data, close] {
      (void)runner_->WriteAll(data.data(), data.size());
      // The truncation rows depend on this, since a reader that lacks bytes fails only when the
      // stream ends and would otherwise keep waiting.
      if (close) runner_->Shutdown();
    });
  }
  ~FakeRunner() {
    // A reader that refused its input early may leave the writer blocked on a full buffer.
    // Shutting down the agent's end first releases it, and only then can the join return. The join
    // must also come before runner_ is destroyed, because the thread uses it.
    if (writer_.joinable()) {
      agent_->Shutdown();
      writer_.join();
    }
  }
  std::string ReadFrame() { return testing::ReadAnswerFrame(*runner_); }

 private:
  std::unique_ptr<platform::Pipe> runner_;
  std::unique_ptr<platform::Pipe> agent_;
  std::string bytes_;
  std::thread writer_;
};

TEST(ReadProxyTargetNames, SizeLimitsAndTruncation) {
  // The six bytes left free are the backslash, one letter and ".exe" that the rows below append.
  const std::string big(kMaxTargetNameBytes - 6, 'a');  // with "\\x.exe": exactly the limit
  struct Case {
    const char* why;
    std::function<void(FakeRunner&)> write;
    std::string error;  // empty: accepted
    size_t count = 0;
  };
  const Case cases[] = {
      {"empty list", [](FakeRunner& r) { r.U32(0); }, "", 0},
      {"129 names refused before any is read", [](FakeRunner& r) { r.U32(129); },
       "game target count exceeds supported limit"},
      {"count missing", [](FakeRunner& r) { r.Bytes("\x01\x00"); }, "read game target count: pipe closed"},
      {"size missing", [](FakeRunner& r) { r.U32(1).Bytes("\x05"); }, "read game target size: pipe closed"},
      {"name cut short", [](FakeRunner& r) { r.U32(1).U32(7).Bytes("cs2"); },
       "read game target: pipe closed"},
      {"zero length", [](FakeRunner& r) { r.U32(1).U32(0); }, "game target size exceeds supported limit"},
      {"name over 131072 bytes", [](FakeRunner& r) { r.U32(1).U32(kMaxTargetNameBytes + 1); },
       "game target size exceeds supported limit"},
      {"16 names of the largest size pass the limits",
       [&](FakeRunner& r) {
         // Sixteen names of 131,072 bytes add up to 2,097,152, the largest accepted sum. The
         // letters a to p give each name a different base name, so none is dropped as a repeat and
         // the count stays 16.
         r.U32(16);
         for (int i = 0; i < 16; ++i)
           r.Name(big + "\\" + std::string(1, static_cast<char>('a' + i)) + ".exe");
       },
       "", 16},
      {"one more byte in the sum fails",
       [&](FakeRunner& r) {
         r.U32(17);
         for (int i = 0; i < 16; ++i)
           r.Name(big + "\\" + std::string(1, static_cast<char>('a' + i)) + ".exe");
         // Only the size of the 17th name is sent, never its byte, so the refusal has to come from
         // the running sum.
         r.U32(1);
       },
       "game target size exceeds supported limit"},
      {"invalid UTF-8", [](FakeRunner& r) { r.U32(1).Name("g\xff\xfe.exe"); },
       "game target is not valid UTF-8"},
      {"overlong UTF-8", [](FakeRunner& r) { r.U32(1).Name("g\xc0\xaf.exe"); },
       "game target is not valid UTF-8"},
      {"NUL inside", [](FakeRunner& r) { r.U32(1).Name(std::string("cs2\0.exe", 8)); },
       "game target is not valid UTF-8"},
      {"names checked after reading",
       [](FakeRunner& r) {
         r.List({"cs2.exe", "TslGame"});
       },
       "game target must be a process basename ending in .exe"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    c.write(r);
    // The writer works alongside the read below; the two largest lists would not fit in the socket
    // buffer if they were sent first and read afterwards.
    r.Send();
    auto got = ReadProxyTargetNames(r.agent());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.count) << c.why;
    } else {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().Text(), c.error) << c.why;
    }
  }
}

TEST(ReadProxyTargetNames, StopsAtTheFirstBadEntryLeavingTheRestUnread) {
  FakeRunner r;
  // The count of 2 and the zero size are eight bytes. The reader must stop right after them, which
  // the later read of "rest" proves: one byte more or less taken would shift that text.
  r.U32(2).U32(0).Bytes("rest");
  r.Send(false);
  EXPECT_FALSE(ReadProxyTargetNames(r.agent()).ok());
  char rest[4];
  ASSERT_FALSE(r.agent().ReadFull(rest, 4));
  EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(ValidateProxyTargetNames, NameRules) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
    std::string error;
  };
  // The row with bytes e2 80 83 and c2 a0 has an em space in front and a no-break space behind, so
  // trimming must cover more than ASCII. "C:\" is not empty when it is tested for emptiness; it is
  // reduced to nothing afterwards and therefore fails the ".exe" rule. A bare ".exe" passes.
  const Case cases[] = {
      {{"cs2.exe", "C:\\Games\\CS2.EXE", "  cs2.exe \t"}, {"cs2.exe"}, ""},
      {{"TSLGAME.EXE"}, {"TSLGAME.EXE"}, ""},
      {{"/opt/games/bin/Game.Exe/"}, {"Game.Exe"}, ""},
      {{"D:game.exe", "a.exe", "A.EXE", "b.exe"}, {"game.exe", "a.exe", "b.exe"}, ""},
      {{"\xe2\x80\x83spiel.exe\xc2\xa0"}, {"spiel.exe"}, ""},
      {{}, {}, ""},
      {{"TslGame"}, {}, "game target must be a process basename ending in .exe"},
      {{"game.exe.txt"}, {}, "game target must be a process basename ending in .exe"},
      {{"ga?me.exe"}, {}, "game target must be a process basename ending in .exe"},
      {{"ga*me.exe"}, {}, "game target must be a process basename ending in .exe"},
      {{"ga|me.exe"}, {}, "game target must be a process basename ending in .exe"},
      {{"ga\"me.exe"}, {}, "game target must be a process basename ending in .exe"},
      {{"C:\\"}, {}, "game target must be a process basename ending in .exe"},
      {{".exe"}, {".exe"}, ""},
      {{""}, {}, "game process name is empty or contains NUL"},
      {{" \t "}, {}, "game process name is empty or contains NUL"},
      {{std::string("a\0.exe", 6)}, {}, "game process name is empty or contains NUL"},
      {{"cs2.exe", "Tarvo_App.exe"},
       {},
       "protected networking process cannot be a game target: Tarvo_App.exe"},
      {{"C:\\Program Files\\Tarvo\\TARVO-WIN-AGENT.exe"},
       {},
       "protected networking process cannot be a game target: TARVO-WIN-AGENT.exe"},
  };
  for (const auto& c : cases) {
    auto got = ValidateProxyTargetNames(c.names);
    // These rows have no description, so the first name identifies them in a failure message.
    std::string label = c.names.empty() ? "<none>" : c.names.front();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().Text(), c.error) << label;
    }
  }
}

TEST(ReadProfileFrame, SizesAndTruncation) {
  struct Case {
    const char* why;
    std::function<void(FakeRunner&)> write;
    std::string status;  // empty: read
    bool error;
    size_t size = 0;
  };
  const std::string largest(kMaxProfileBytes, '{');
  // The refused sizes are sent without any body, so the answer must follow from the count alone.
  // "body cut short" promises ten bytes and sends two. When only one of the count's four bytes
  // arrives, there is an error but no status to send.
  const Case cases[] = {
      {"largest frame", [&](FakeRunner& r) { r.U32(kMaxProfileBytes).Bytes(largest); }, "", false,
       kMaxProfileBytes},
      {"one byte", [](FakeRunner& r) { r.U32(1).Bytes("{"); }, "", false, 1},
      {"one byte too many", [](FakeRunner& r) { r.U32(kMaxProfileBytes + 1); }, "ERR:invalid profile size",
       true},
      {"empty", [](FakeRunner& r) { r.U32(0); }, "ERR:invalid profile size", true},
      {"huge count", [](FakeRunner& r) { r.U32(0xFFFFFFFF); }, "ERR:invalid profile size", true},
      {"body cut short", [](FakeRunner& r) { r.U32(10).Bytes("{}"); }, "ERR:profile transfer failed", true},
      {"count cut short: no answer", [](FakeRunner& r) { r.Bytes("\x0a"); }, "", true},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    c.write(r);
    r.Send();
    ProfileFrame f = ReadProfileFrame(r.agent());
    EXPECT_EQ(static_cast<bool>(f.error), c.error) << c.why;
    EXPECT_EQ(f.status, c.status) << c.why;
    if (!c.error) {
      EXPECT_EQ(f.text.size(), c.size) << c.why;
    }
  }
}

TEST(Statuses, CapAndTail) {
  EXPECT_EQ(ErrorStatus("proxy profile rejected"), "ERR:proxy profile rejected");
  // With the four bytes of "ERR:" in front, 508 makes exactly 512 and is kept, while 509 makes 513
  // and is replaced.
  EXPECT_EQ(ErrorStatus(std::string(508, 'x')).size(), 512u);
  EXPECT_EQ(ErrorStatus(std::string(509, 'x')), "ERR:startup failed");
  std::string long_text(kMaxDiagnosticsBytes + 10, 'a');
  // Marks the last byte, so the check below can tell the end of the text from its beginning.
  long_text.back() = 'z';
  EXPECT_EQ(TailForDiagnostics(long_text).size(), kMaxDiagnosticsBytes);
  EXPECT_EQ(TailForDiagnostics(long_text).back(), 'z');
  EXPECT_EQ(TailForDiagnostics(""), "");

  FakeRunner r;
  // An empty text still makes a frame of its own, which has to be read back before "READY".
  ASSERT_FALSE(WriteFramedStatus(r.agent(), ""));
  ASSERT_FALSE(WriteFramedStatus(r.agent(), "READY"));
  EXPECT_EQ(r.ReadFrame(), "");
  EXPECT_EQ(r.ReadFrame(), "READY");
}

TEST(OpenPipe, RetriesUntilTheServerAppears) {
  std::string name = testing::UniquePipeName("proto");
  // Declared outside the thread, so that the server goes on listening after the thread has ended.
  std::unique_ptr<platform::PipeServer> server;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto s = platform::PipeServer::Create(name);
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
  });
  // The server appears after about 120 ms and the retries come every 20 ms, so several attempts
  // find nothing before one succeeds. The five seconds are only an upper bound.
  auto pipe = OpenPipe(name, {std::chrono::milliseconds(5000), std::chrono::milliseconds(20)});
  // Joined before any ASSERT can leave the test, since destroying a joinable thread ends the
  // program.
  late.join();
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
}

TEST(OpenPipe, GivesUpAtTheDeadline) {
  auto pipe = OpenPipe(testing::UniquePipeName("proto"),
                       {std::chrono::milliseconds(100), std::chrono::milliseconds(20)});
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().Text(), "timed out connecting to Tarvo controller");
  // The explicit length of 17 keeps the NUL in the name: 15 bytes of prefix, the NUL and the "x".
  // The error must differ from the timeout text, which shows that the name was refused and not
  // retried until the deadline.
  auto nul = OpenPipe(std::string("\\\\.\\pipe\\tarvo-\0x", 17), {std::chrono::milliseconds(5000)});
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().Text(), "timed out connecting to Tarvo controller");
}

}  // namespace
}  // namespace tarvo::agent
