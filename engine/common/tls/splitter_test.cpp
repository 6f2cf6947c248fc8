/*
 * Checks how the first write of a TLS ClientHello is cut inside its server name: into two TLS
 * records, two TCP segments, or both. Hand-built hellos go through a SplitterConn placed on a
 * Recorder, whose stored writes are parsed and compared with the input, or over a loopback TCP
 * pair, where the peer's bytes are read back. Some socket tests swap in their own ack writer,
 * either to inspect the socket between the two pieces or to dictate how the acknowledgement went.
 * The last test runs a full handshake, to show that a server accepts the split hello.
 */
#include "engine/common/tls/splitter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <set>

#include "engine/common/tls/config.h"
#include "engine/common/tls/server.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"
#include "platform/tcp_stats.h"

namespace corvane::tls {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Big-endian, as TLS writes its lengths. Just the low 16 bits are kept, so a length of 65536 or
// more would wrap.
Bytes Be16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One ClientHello record naming `name` (no server-name extension when
// nullopt), behind a second extension so that the name is not at a fixed place.
Bytes Hello(std::optional<std::string> name, uint16_t record_version = 0x0301) {
  // A supported-groups extension of 8 bytes: type 10, length 4, a list of 2 bytes, one group.
  Bytes exts = Cat({Be16(10), Be16(4), Be16(2), Be16(0x1d)});
  if (name) {
    Bytes n(name->begin(), name->end());
    // The three lengths nest: the name itself, then 3 more bytes for its type and length, then 2
    // more for the list length. For a name of 17 bytes they are 17, 20 and 22.
    exts = Cat({exts, Be16(0), Be16(n.size() + 5), Be16(n.size() + 3), {0}, Be16(n.size()), n});
  }
  // The part before the extensions is 43 bytes: version 2, random 32, empty session id 1, suites
  // 4, compression 2, extensions length 2. With 5 bytes of record header, 4 of handshake header,
  // the 8-byte extension and 9 bytes ahead of the name, the name starts at offset 69 of the
  // record.
  Bytes body =
      Cat({Be16(0x0303), Bytes(32, 0x11), {0}, Be16(2), Be16(0x1301), {1, 0}, Be16(exts.size()), exts});
  // The handshake length has 24 bits; the zero after the type byte is its top byte, so a body must
  // stay under 65536 bytes.
  Bytes handshake = Cat({{1, 0}, Be16(body.size()), body});
  return Cat({{22}, Be16(record_version), Be16(handshake.size()), handshake});
}

// The offset counts from the start of the record header, not of the handshake, so a test that has
// the length of a record body adds 5 before comparing.
size_t NameAt(const Bytes& hello, const std::string& name) {
  auto index = IndexTLSServerName(hello);
  EXPECT_TRUE(index);
  EXPECT_EQ(index->server_name, name);
  return index ? index->index : 0;
}

struct Record {
  uint8_t type;
  uint16_t version;
  Bytes body;
};
// The records of `b`, which must be whole.
std::vector<Record> Records(const Bytes& b) {
  std::vector<Record> out;
  for (size_t at = 0; at < b.size();) {
    // A short header or body fails the test and also ends the loop, so that the reads below stay
    // inside the buffer.
    EXPECT_GE(b.size() - at, 5u);
    if (b.size() - at < 5) break;
    // The length field covers the body alone: a header ending in 0, 64 is followed by 64 bytes,
    // and the next record starts 69 bytes after this one.
    size_t n = size_t(b[at + 3]) << 8 | b[at + 4];
    EXPECT_GE(b.size() - at - 5, n);
    if (b.size() - at - 5 < n) break;
    out.push_back({b[at], uint16_t(b[at + 1] << 8 | b[at + 2]),
                   Bytes(b.begin() + ptrdiff_t(at + 5), b.begin() + ptrdiff_t(at + 5 + n))});
    at += 5 + n;
  }
  return out;
}

// Keeps every write it is given, in order; forwards it when it wraps a
// stream, else swallows it. The first write fails with `fail` when set.
class Recorder final : public adapter::Stream {
 public:
  Recorder(asio::any_io_executor ex, adapter::StreamPtr up = nullptr)
      : ex_(std::move(ex)), up_(std::move(up)) {}
  // One element for each Write call, so tests can check where the writes were divided and not just
  // the bytes in total.
  std::vector<Bytes> writes;
  Error fail;

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override { return up_ ? up_->Close() : Error(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!up_) co_return adapter::ErrEOF();
    co_return co_await up_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Stored before the failure check, so a write that fails is counted too. The bytes are copied
    // because the caller's buffer need not outlive the call.
    writes.emplace_back(buf.begin(), buf.end());
    // The exchange empties `fail`, so one write fails and the ones after it succeed.
    if (Error err = std::exchange(fail, Error())) co_return err;
    if (!up_) co_return buf.size();
    co_return co_await up_->Write(buf);
  }
  Error CloseWrite() override { return up_ ? up_->CloseWrite() : Error(); }
  // Gives the splitter a way down to the socket: it is handed only this recorder in the loopback
  // test, yet its ack writer receives a descriptor. Null without a wrapped stream, and then there
  // is no socket to find.
  adapter::StreamPtr Upstream() const override { return up_; }
  bool ReaderReplaceable() const override { return true; }

 private:
  asio::any_io_executor ex_;
  adapter::StreamPtr up_;
};

Bytes Flatten(const std::vector<Bytes>& writes) {
  Bytes out;
  for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
  return out;
}

int NoDelay(int fd) {
  // Stays -1 when the option cannot be read, which matches neither of the values the tests expect,
  // 0 and 1.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

// A read error, the end of the stream included, gives back what had arrived by then, so a caller
// that compares bytes sees a mismatch in place of a wait without end.
asio::awaitable<Bytes> ReadExactly(adapter::StreamPtr s, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await s->Read(std::span(out).subspan(got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

asio::awaitable<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SplitPoints, NamesAndTheirCuts) {
  struct Case {
    std::string name;
    std::string suffix;
    size_t label;  // the length of the one label cut; 0: written unchanged
  };
  // The cut falls in the leftmost label, also when the whole name is a public suffix:
  // "user.github.io" is cut within its 4 bytes "user", "github.io" within its 6 bytes "github". An
  // empty leftmost label leaves nothing to cut.
  const Case cases[] = {
      {"www.example.co.uk", "co.uk", 3},
      {"co.uk", "co.uk", 2},
      {"github.io", "github.io", 6},
      {"user.github.io", "github.io", 4},
      {"a.b.example.com", "com", 1},
      {"localhost", "localhost", 9},
      {"example.invalidtld", "invalidtld", 7},
      {"example.com.", "com.", 7},
      {".example.com", "com", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublicSuffix(c.name), c.suffix);
    std::set<size_t> seen;
    // The cut is drawn at random, so many draws are needed to meet each position. With 4 equally
    // likely positions, the chance that 200 draws miss one is far below one in a billion.
    for (int i = 0; i < 200; ++i) {
      auto points = SplitPoints(c.name, 100);
      if (c.label == 0) {
        ASSERT_FALSE(points);
        break;
      }
      ASSERT_TRUE(points);
      ASSERT_EQ(points->size(), 1u);
      ASSERT_GE(points->front(), 100u);
      ASSERT_LT(points->front(), 100 + c.label);
      seen.insert(points->front());
    }
    // The cut may fall on any byte of the label, its first included.
    if (c.label > 0 && c.label <= 4) {
      EXPECT_EQ(seen.size(), c.label);
    }
  }
}

TEST(SplitterConn, RecordSplitAlone) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string name = "www.example.co.uk";
    const Bytes hello = Hello(name);
    const size_t at = NameAt(hello, name);
    auto rec = std::make_shared<Recorder>(ex);
    // The two flags choose the kind of split: segments first, then records. Here it is records
    // alone.
    auto conn = std::make_shared<SplitterConn>(rec, Context::Background(), false, true, milliseconds(0));
    // Until the first write has been handled, a caller must not write past this stream, or the
    // hello would leave uncut.
    EXPECT_FALSE(conn->WriterReplaceable());
    auto n = co_await conn->Write(hello);
    EXPECT_TRUE(n.ok());
    // The count is in the caller's bytes; the 5 bytes of the second record header are not
    // reported.
    EXPECT_EQ(*n, hello.size());
    EXPECT_TRUE(conn->WriterReplaceable());
    // Without the segment split, both records leave in a single write.
    EXPECT_EQ(rec->writes.size(), 1u);
    auto records = Records(rec->writes.at(0));
    EXPECT_EQ(records.size(), 2u);
    // gtest's ASSERT macros contain a plain return, which a coroutine cannot have; hence the
    // EXPECT and this guard before the records are indexed.
    if (records.size() != 2) co_return;
    for (const auto& r : records) {
      EXPECT_EQ(r.type, 22);
      EXPECT_EQ(r.version, 0x0301);
    }
    // The first record ends inside "www"; together they are the handshake.
    size_t cut = 5 + records[0].body.size();
    // Equality is allowed: the cut may fall just before the first byte of the name. With the name
    // at 69, the first record takes 69, 70 or 71 bytes, header included.
    EXPECT_GE(cut, at);
    EXPECT_LT(cut, at + 3);
    EXPECT_EQ(Cat({records[0].body, records[1].body}), Bytes(hello.begin() + 5, hello.end()));

    // Later writes pass as they are.
    const Bytes more = {23, 3, 3, 0, 1, 9};
    (void)co_await conn->Write(more);
    EXPECT_EQ(rec->writes.back(), more);
  }());
}

TEST(SplitterConn, PacketSplitWithoutSocketPausesBetweenPieces) {
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "records in segments" : "segments");
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const Bytes hello = Hello("github.io");
      const size_t at = NameAt(hello, "github.io");
      // No stream beneath means no socket whose acknowledgement could be awaited, so the splitter
      // has to fall back on the fixed pause.
      auto rec = std::make_shared<Recorder>(ex);
      auto conn = std::make_shared<SplitterConn>(rec, Context::Background(), true, record, milliseconds(150));
      auto start = std::chrono::steady_clock::now();
      auto n = co_await conn->Write(hello);
      EXPECT_TRUE(n.ok());
      // With two writes, one pause lies between them; the bound is one-sided because a busy
      // machine may take longer.
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
      EXPECT_EQ(rec->writes.size(), 2u);
      if (rec->writes.size() != 2) co_return;
      if (record) {
        auto first = Records(rec->writes[0]), second = Records(rec->writes[1]);
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_LT(rec->writes[0].size(), at + 6 + 5);
      } else {
        // The bytes unchanged, the first piece with the record header.
        EXPECT_EQ(Flatten(rec->writes), hello);
        // The name starts at 69 and its first label has 6 bytes, so the first piece is 69 to 74
        // bytes long.
        EXPECT_GE(rec->writes[0].size(), at);
        EXPECT_LT(rec->writes[0].size(), at + 6);
      }
    }());
  }
}

TEST(SplitterConn, FirstWritesLeftWhole) {
  const Bytes hello = Hello("a.example.com");
  struct Case {
    const char* name;
    Bytes first;
  };
  const Case cases[] = {
      {"an HTTP request",
       Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
      {"a SOCKS greeting", Bytes{5, 1, 0}},
      {"a hello without a server name", Hello(std::nullopt)},
      {"half a hello", Bytes(hello.begin(), hello.begin() + ptrdiff_t(hello.size() / 2))},
      {"a name whose first label is empty", Hello(".example.com")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // The coroutine reaches `c` through the closure, a temporary that dies at the end of this
    // statement, so Run has to finish the coroutine before it returns.
    loop.Run([&]() -> asio::awaitable<void> {
      auto rec = std::make_shared<Recorder>(co_await asio::this_coro::executor);
      auto conn = std::make_shared<SplitterConn>(rec, Context::Background(), true, true, milliseconds(0));
      auto n = co_await conn->Write(c.first);
      EXPECT_TRUE(n.ok());
      // One element equal to the input rules out both a cut and an added record header.
      EXPECT_EQ(rec->writes, std::vector<Bytes>{c.first});
      // The first write uses up the chance to split, whether or not there was anything to cut.
      EXPECT_TRUE(conn->WriterReplaceable());
    }());
  }
}

TEST(SplitterConn, FailedFirstPieceEndsTheSplit) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto rec = std::make_shared<Recorder>(co_await asio::this_coro::executor);
    rec->fail = Error::New("broken pipe");
    auto conn = std::make_shared<SplitterConn>(rec, Context::Background(), true, false, milliseconds(0));
    auto n = co_await conn->Write(Hello("example.com"));
    EXPECT_FALSE(n.ok());
    if (!n.ok()) {
      EXPECT_EQ(n.error().Text(), "broken pipe");
    }
    EXPECT_EQ(rec->writes.size(), 1u);  // the rest of the hello is not written
    // A failure also ends the splitting, so the next write goes through untouched.
    EXPECT_TRUE(conn->WriterReplaceable());
    const Bytes next = {1, 2, 3};
    auto again = co_await conn->Write(next);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(rec->writes.back(), next);
  }());
}

// On a loopback socket: the piece before the cut leaves alone, with no-delay
// on, and is acknowledged before the rest follows; no-delay is off after.
TEST(SplitterConn, SegmentsOnTheSocketWaitForTheAcknowledgement) {
  for (bool record : {false, true}) {
    SCOPED_TRACE(record ? "records in segments" : "segments");
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await MakeTcpPair();
      const Bytes hello = Hello("user.github.io");
      auto rec = std::make_shared<Recorder>(co_await asio::this_coro::executor, pair.client);
      auto conn = std::make_shared<SplitterConn>(rec, Context::Background(), true, record, milliseconds(10));
      Bytes first_piece, seen_first;
      int no_delay_during = -1;
      // Starts at 1 so that the check for 0 fails when the socket's statistics cannot be read.
      uint32_t unacked_after = 1;
      conn->SetAckWriter(
          [&](ContextPtr ctx, int fd, std::span<const uint8_t> piece) -> asio::awaitable<Error> {
            // Copied, since the piece is compared after the call that lent the span has ended.
            first_piece.assign(piece.begin(), piece.end());
            no_delay_during = NoDelay(fd);
            // The real writer does the work; this wrapper looks at the socket before and after it.
            Error err = co_await WriteAndWaitAck(ctx, fd, piece);
            auto unacked = tarvo::platform::TcpUnacked(fd);
            if (unacked) unacked_after = *unacked;
            // Nothing else has left yet: the peer holds exactly this piece.
            seen_first = co_await ReadExactly(pair.server, piece.size());
            co_return err;
          });
      auto n = co_await conn->Write(hello);
      EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().Text());
      EXPECT_EQ(no_delay_during, 1);
      EXPECT_EQ(unacked_after, 0u);
      EXPECT_EQ(seen_first, first_piece);
      // Read from the client's own socket after the whole write, so it shows the state left to
      // later traffic.
      EXPECT_EQ(NoDelay(pair.client->NativeHandle()), 0);
      // The last piece went through the wrapped stream, the first past it.
      EXPECT_EQ(rec->writes.size(), 1u);
      if (record) {
        auto records = Records(Cat({first_piece, rec->writes.at(0)}));
        EXPECT_EQ(records.size(), 2u);
        if (records.size() == 2) {
          // The record bodies joined give the handshake without its original header, which is why
          // the comparison skips 5 bytes of the hello.
          EXPECT_EQ(Cat({records[0].body, records[1].body}), Bytes(hello.begin() + 5, hello.end()));
        }
      } else {
        EXPECT_EQ(Cat({first_piece, rec->writes.at(0)}), hello);
        auto rest = co_await ReadExactly(pair.server, hello.size() - first_piece.size());
        EXPECT_EQ(Cat({seen_first, rest}), hello);
      }
      (void)pair.client->Close();
      (void)pair.server->Close();
    }());
  }
}

TEST(SplitterConn, PausesAfterAccessDeniedOrAQuickAcknowledgement) {
  struct Case {
    const char* name;
    Error answer;
    milliseconds ack_takes;
    milliseconds fallback;  // 0: the default
    // The time taken must lie in the range from at_least up to, but not including, below.
    milliseconds at_least, below;
  };
  const Case cases[] = {
      // Statistics not readable: a plain write, then the default 500 ms.
      {"access denied", tarvo::SysError("get tcp info", EACCES), milliseconds(0), milliseconds(0),
       milliseconds(500), milliseconds(60000)},
      {"acknowledged at once", Error(), milliseconds(0), milliseconds(600), milliseconds(600),
       milliseconds(60000)},
      // An acknowledgement that took its time came from the real path.
      {"acknowledged after 40 ms", Error(), milliseconds(40), milliseconds(3000), milliseconds(40),
       milliseconds(3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.Run(
        [&]() -> asio::awaitable<void> {
          auto pair = co_await MakeTcpPair();
          const Bytes hello = Hello("example.org");
          auto conn =
              std::make_shared<SplitterConn>(pair.client, Context::Background(), true, false, c.fallback);
          conn->SetAckWriter(
              [&](ContextPtr, int fd, std::span<const uint8_t> piece) -> asio::awaitable<Error> {
                if (!c.answer) (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                // This delay is what the splitter sees as acknowledgement time: 0 ms leads to the
                // fallback pause, 40 ms does not, so the last case must end before its 3000 ms
                // fallback.
                co_await Sleep(c.ack_takes);
                co_return c.answer;
              });
          auto start = std::chrono::steady_clock::now();
          auto n = co_await conn->Write(hello);
          auto took = std::chrono::steady_clock::now() - start;
          EXPECT_TRUE(n.ok());
          EXPECT_GE(took, c.at_least);
          EXPECT_LT(took, c.below);
          // Whichever way the first piece left, the peer has the hello unchanged.
          EXPECT_EQ(co_await ReadExactly(pair.server, hello.size()), hello);
          (void)pair.client->Close();
          (void)pair.server->Close();
        }(),
        std::chrono::seconds(60));
  }
}

// A TLS client with "record_fragment" completes its handshake with a server
// that reads the hello in two records.
TEST(SplitterConn, FragmentedHelloCompletesAHandshake) {
  Authority ca;
  Pem leaf = ca.Leaf("www.example.test");
  option::OutboundTLSOptions co;
  co.enabled = true;
  // The client trusts the test authority alone, so the handshake also proves that the server's
  // leaf for this name was verified.
  co.certificate = Lines(ca.ca().cert);
  // The handshake hash covers handshake messages and not record headers, so both sides still agree
  // on it after the hello is spread over two records.
  co.record_fragment = true;
  co.fragment = true;
  co.fragment_fallback_delay = milliseconds(5);
  auto client = NewClientWithOptions({Context::Background(), nullptr, "www.example.test", co});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  option::InboundTLSOptions so;
  so.enabled = true;
  so.certificate = Lines(leaf.cert);
  so.key = Lines(leaf.key);
  auto server = NewServerWithOptions({Context::Background(), nullptr, so});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await MakeTcpPair();
    auto ctx = Context::Background();
    // The two handshakes must run side by side, as each waits for messages from the other;
    // awaiting them in turn would hang.
    auto both = co_await (ClientHandshake(ctx, p.client, *client) && ServerHandshake(ctx, p.server, *server));
    EXPECT_TRUE(std::get<0>(both).ok());
    EXPECT_TRUE(std::get<1>(both).ok());
    (void)p.client->Close();
    (void)p.server->Close();
  }());
}

}  // namespace
}  // namespace corvane::tls
