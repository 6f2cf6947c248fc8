// The "quic" and "h3" servers against small DNS responders on our QUIC
// listener (each first checked with a Debian client: kdig +quic, the ngtcp2
// example client), and "h3" against the ngtcp2 example server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>
#include <cstdio>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "engine/adapter/service_map.h"
#include "engine/dns/testing/server.h"
#include "engine/dns/testing/transport.h"
#include "engine/dns/testing/transport_test.h"
#include "engine/dns/transport/quic/quic.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "quic/h3/async.h"
#include "quic/session.h"
#include "quic/testing/cert.h"
#include "quic/testing/peer.h"

namespace corvane::dns::quic {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;
namespace tt = tarvo::testing;
namespace tq = tarvo::quic;
namespace asio = boost::asio;

// relay.game.test has 192.0.2.7; every other name is unknown.
Message Answer(const Message& query) {
  // The emptiness check comes first because question[0] of an empty section would be out of range.
  // An empty question, and any other record type for the known name, get the name error too.
  if (!query.question.empty() && query.question[0].name == "relay.game.test." &&
      query.question[0].type == kTypeA) {
    return AnswerWith(query, {"192.0.2.7"}, 60);
  }
  return StatusResponse(query, kRcodeNameError);
}

// Runs a program to its end while the test's runtime serves; its exit status.
int RunPeer(std::vector<std::string> argv, const std::string& log) {
  // A program that cannot start and one still running at the end both give -1, so a caller that
  // expects 0 fails either way. The wait is 400 polls of 25 ms, about 10 seconds, and a negative
  // Poll counts as still running.
  tt::PeerProcess p(std::move(argv), log);
  if (!p.started()) return -1;
  for (int i = 0; i < 400; ++i) {
    int status = p.Poll();
    if (status >= 0) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

// Until a socket is bound to 127.0.0.1:port, read from the kernel's table
// (a bind of our own to test it could take the port from the server).
bool WaitUDPBound(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof(want), "0100007F:%04X", unsigned(port));
  for (int i = 0; i < 200; ++i) {
    // The file is opened anew on each of the 200 tries, about 5 seconds in all, because one pass
    // over it shows only the sockets bound at that time.
    std::ifstream table("/proc/net/udp");
    for (std::string line; std::getline(table, line);)
      if (line.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A QUIC listener on loopback with a certificate for "localhost".
class QuicResponder {
 public:
  QuicResponder(asio::any_io_executor ex, std::string alpn) {
    tq::TlsConfig sc;
    sc.alpn = {std::move(alpn)};
    sc.certificate_pem = cert_.cert_pem;
    sc.key_pem = cert_.key_pem;
    // Port 0 lets the kernel choose a free port, so tests need no fixed one; port() reads the
    // choice back from the listener.
    auto sock = tq::UdpPacketSocket::Bind(ex, tq::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(sock.ok());
    listener_ = *tq::Listener::Create(ex, *sock, *tq::TlsContext::Create(true, sc), {});
  }
  ~QuicResponder() { listener_->Close(); }
  uint16_t port() const { return listener_->Addr().port(); }
  const std::string& cert() const { return cert_.cert_pem; }

 protected:
  // Its default initializer runs before the constructor body, which copies the PEM texts into the
  // TLS settings.
  tt::TestCert cert_ = tt::MakeTestCert();
  std::shared_ptr<tq::Listener> listener_;
};

// DNS over QUIC: one query per stream. A connection that carries the
// close_first'th stream is closed with close_code instead of answered, once.
class DoQResponder : public QuicResponder {
 public:
  explicit DoQResponder(asio::any_io_executor ex) : QuicResponder(ex, "doq") {
    asio::co_spawn(ex, Accept(this), asio::detached);
  }
  std::atomic<int> connections{0};
  std::atomic<int> close_first{0};  // 1: close at the first stream
  std::atomic<uint64_t> close_code{0};
  // Returns a copy made under the lock, since the stream handlers append on the runtime while the
  // test's thread reads.
  std::vector<uint16_t> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // Bytes sent, stream ended, in place of every answer.
  void ReplyWith(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mu_);
    reply_ = std::move(bytes);
  }

 private:
  static asio::awaitable<void> Accept(DoQResponder* self) {
    // This reference of its own keeps the listener object alive while an Accept is pending, even
    // once the responder has dropped its member.
    auto listener = self->listener_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto conn = co_await listener->Accept();
      if (!conn.ok()) co_return;
      ++self->connections;
      // Each connection is served by its own coroutine, so the loop goes straight back to
      // accepting. Serve does the same for each stream, which lets queries sharing a connection be
      // answered side by side.
      asio::co_spawn(ex, Serve(self, *conn), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(DoQResponder* self, std::shared_ptr<tq::QuicConnection> conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await conn->AcceptStream(true);
      if (!stream.ok()) co_return;
      // Reading the flag also clears it, so one stream at most triggers the close, and a query
      // repeated on a new connection is answered. The close comes before the stream is read, so
      // its ID is not recorded.
      if (self->close_first.exchange(0) == 1) {
        conn->Close(self->close_code.load(), {});
        co_return;
      }
      asio::co_spawn(ex, Answer(self, *stream), asio::detached);
    }
  }
  static asio::awaitable<void> Answer(DoQResponder* self, tq::QuicStream stream) {
    std::vector<uint8_t> in, buf(2048);
    for (;;) {
      auto r = co_await stream.Read(buf);
      if (!r.ok()) co_return;
      // Append before looking at fin, because the read that reports the end may also carry the
      // last bytes.
      in.insert(in.end(), buf.begin(), buf.begin() + long(r->bytes));
      if (r->fin) break;
    }
    // The query is complete at the end of the client's stream, not at its announced length: the
    // two prefix bytes are skipped unchecked. A client that leaves its side open gets no answer.
    if (in.size() < 2) co_return;
    auto query = Unpack(std::span<const uint8_t>(in.data() + 2, in.size() - 2));
    if (!query.ok()) co_return;
    {
      std::lock_guard lock(self->mu_);
      self->ids_.push_back(query->id);
    }
    // The qualified name is needed because the member coroutine Answer hides the namespace's
    // function of that name.
    auto packed = Packed(dns::quic::Answer(*query));
    // Big-endian length prefix: a 300-byte answer starts with 1, 44.
    std::vector<uint8_t> out{uint8_t(packed.size() >> 8), uint8_t(packed.size())};
    out.insert(out.end(), packed.begin(), packed.end());
    {
      std::lock_guard lock(self->mu_);
      // The replacement takes the place of prefix and body together, so the bytes given to
      // ReplyWith must include their own length prefix.
      if (self->reply_) out = *self->reply_;
    }
    co_await stream.Write(out, true);
  }

  std::mutex mu_;
  std::vector<uint16_t> ids_;
  // Unset means real answers. A set but empty vector still replaces them, with a stream that ends
  // without data.
  std::optional<std::vector<uint8_t>> reply_;
};

// DNS over HTTP/3 on /dns-query; /big announces a 70,000-byte body; other
// paths are not found.
class DoH3Responder : public QuicResponder {
 public:
  struct Seen {
    std::string method, authority, path, content_type, accept, game;
    uint16_t id = 0;
  };
  // The handler captures this before mu_ and seen_ are constructed. That is fine because serving
  // starts only in the constructor body, when all members exist.
  explicit DoH3Responder(asio::any_io_executor ex)
      : QuicResponder(ex, "h3"), server_([this](tq::h3::H3Stream s) { return Handle(this, std::move(s)); }) {
    asio::co_spawn(ex, server_.Serve(listener_), [](std::exception_ptr, Error) {});
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static asio::awaitable<void> Handle(DoH3Responder* self, tq::h3::H3Stream st) {
    auto body = co_await st.ReadAll(1 << 16);
    if (!body.ok()) co_return;
    const auto& req = st.request();
    Seen seen{req.method, req.authority, req.path};
    // HTTP/3 carries field names in lower case, hence the spelling here. An absent header is
    // recorded as an empty string.
    seen.content_type = tq::h3::FindHeader(req.headers, "content-type").value_or("");
    seen.accept = tq::h3::FindHeader(req.headers, "accept").value_or("");
    seen.game = tq::h3::FindHeader(req.headers, "x-game").value_or("");
    // The message starts with its ID, high byte first: 777 would arrive as 3, 9. A body shorter
    // than two bytes leaves the ID at 0.
    if (body->size() >= 2) seen.id = uint16_t((*body)[0] << 8 | (*body)[1]);
    {
      std::lock_guard lock(self->mu_);
      // Recorded before the path and method are judged, so requests that end in a 404 are listed
      // as well.
      self->seen_.push_back(seen);
    }
    tq::h3::ResponseHead head;
    if (req.path == "/big") {
      head.status = 200;
      head.headers = {{"content-type", "application/dns-message"}, {"content-length", "70000"}};
      // Respond gives an error that is true on failure; no body is written after a failed head.
      if (co_await st.Respond(head, false)) co_return;
      std::vector<uint8_t> zeros(70000);
      co_await st.Write(zeros, true);
      co_return;
    }
    auto query = Unpack(*body);
    // A body that does not unpack gets the same 404 as a wrong path or method, and no DNS message.
    if (req.path != "/dns-query" || req.method != "POST" || !query.ok()) {
      head.status = 404;
      co_await st.Respond(head, true);
      co_return;
    }
    auto packed = Packed(dns::quic::Answer(*query));
    head.status = 200;
    head.headers = {{"content-type", "application/dns-message"},
                    {"content-length", std::to_string(packed.size())}};
    if (co_await st.Respond(head, false)) co_return;
    co_await st.Write(packed, true);
  }

  tq::h3::Server server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class QUICDNSTest : public TransportTest {
 protected:
  // The extra text is spliced in right after the port number, so it must begin with a comma, as in
  // ,"path":"/big".
  std::shared_ptr<adapter::DNSTransport> Server(const std::string& type, uint16_t port, const std::string& ca,
                                                const std::string& extra = "") {
    return FromJSON(R"({"type":")" + type + R"(","tag":"q","server":"127.0.0.1","server_port":)" +
                    std::to_string(port) + extra + "," + TLSJSON("localhost", ca) + "}");
  }

  tt::TempDir dir_;
};

TEST_F(QUICDNSTest, DoQResponderAnswersKdig) {
  DoQResponder server(rt_.io->get_executor());
  // With +short kdig prints just the record data, so the whole output can be compared. The timeout
  // turns a hang into a non-zero status after 10 seconds.
  auto [status, out] = tt::Run("timeout 10 kdig +quic +short -p " + std::to_string(server.port()) +
                               " @127.0.0.1 relay.game.test A 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "192.0.2.7\n");
}

TEST_F(QUICDNSTest, QuicServerAsksOnStreamsOfOneConnection) {
  DoQResponder server(rt_.io->get_executor());
  auto t = Server("quic", server.port(), server.cert());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type(), "quic");
  std::vector<std::future<Result<std::shared_ptr<Message>>>> answers;
  for (int i = 0; i < 8; ++i)
    answers.push_back(std::async(std::launch::async, [&, i] {
      return Exchange(*t, Query("relay.game.test.", kTypeA, uint16_t(500 + i)));
    }));
  for (auto& a : answers) {
    auto r = a.get();
    EXPECT_EQ(AnswerAddress(r), "192.0.2.7");
    if (r.ok()) {
      // RFC 9250 requires ID 0 on the wire. Queries made with 500 to 507 therefore come back with
      // 0, not with the caller's number.
      EXPECT_EQ((*r)->id, 0);
    }
  }
  auto missing = Exchange(*t, Query("none.game.test.", kTypeA));
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  // An unknown name is a successful exchange whose rcode tells the result, not an error.
  EXPECT_EQ((*missing)->rcode, kRcodeNameError);
  EXPECT_EQ(server.connections.load(), 1);
  for (uint16_t id : server.ids()) EXPECT_EQ(id, 0);
  // A reset drops the connection; the next query dials anew.
  t->Reset();
  EXPECT_EQ(AnswerAddress(Exchange(*t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
  EXPECT_EQ(server.connections.load(), 2);
  t->Close();
}

// Answers are framed and refused as on a TCP or TLS stream, with the same
// texts.
TEST_F(QUICDNSTest, QuicServerReadsAnswersWithTheStreamFraming) {
  DoQResponder server(rt_.io->get_executor());
  auto t = Server("quic", server.port(), server.cert());
  ASSERT_TRUE(t);
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::string want;
  };
  // Length 9 is under the minimum of 10 and is refused from the prefix alone. Length 11 passes
  // that bound but is shorter than the 12-byte DNS header, so unpacking fails, and the expected
  // text is taken from Unpack itself. The last two end early: 40 bytes announced with 3 sent, and
  // half a prefix.
  const Case cases[] = {
      {"length 9", {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "read response: dns: short read"},
      {"length 11, not a message",
       {0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "read response: " + Unpack(std::vector<uint8_t>(11)).error().Text()},
      {"stream ends inside the body", {0, 40, 0, 1, 0x81}, "read response: EOF"},
      {"stream ends inside the length", {0}, "read response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ReplyWith(c.reply);
    auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  t->Close();
}

TEST_F(QUICDNSTest, QuicServerRetriesOnceAfterACleanClose) {
  struct Case {
    const char* name;
    uint64_t code;
    bool answered;
  };
  // Code 0 is a clean close: the query is asked again and the second connection answers, hence two
  // connections. Code 2 is a refusal, so the error reaches the caller after one.
  for (const Case& c : {Case{"no error", 0, true}, Case{"protocol error", 2, false}}) {
    SCOPED_TRACE(c.name);
    DoQResponder server(rt_.io->get_executor());
    auto t = Server("quic", server.port(), server.cert());
    ASSERT_TRUE(t);
    server.close_code = c.code;
    server.close_first = 1;
    auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
    if (c.answered) {
      EXPECT_EQ(AnswerAddress(r), "192.0.2.7");
      EXPECT_EQ(server.connections.load(), 2);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(server.connections.load(), 1);
    }
    t->Close();
  }
}

TEST_F(QUICDNSTest, DoH3ResponderAnswersTheNgtcp2Client) {
  DoH3Responder server(rt_.io->get_executor());
  // The file holds the bare packed message: an HTTP body has no two-byte length in front, unlike a
  // DoQ stream.
  auto query = dir_.File("query", [] {
    auto p = Packed(Query("relay.game.test.", kTypeA));
    return std::string(p.begin(), p.end());
  }());
  std::filesystem::create_directories(dir_.path / "dl");
  int status = RunPeer({tq::testing::kPeerClient, "--exit-on-all-streams-close", "-q", "--download",
                        (dir_.path / "dl").string(), "-m", "POST", "-d", query, "127.0.0.1",
                        std::to_string(server.port()), "https://localhost/dns-query"},
                       (dir_.path / "client.log").string());
  EXPECT_EQ(status, 0) << tt::ReadFile(dir_.path / "client.log");
  // The client names the downloaded file after the last part of the URL's path.
  auto body = tt::ReadFile(dir_.path / "dl" / "dns-query");
  auto answer = Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  ASSERT_EQ(answer->answer.size(), 1u);
  EXPECT_EQ(RecordAddress(answer->answer[0])->String(), "192.0.2.7");
}

TEST_F(QUICDNSTest, H3ServerPostsToTheConfiguredTarget) {
  DoH3Responder server(rt_.io->get_executor());
  // The options try to override what the transport must fix itself. The request stays a POST and
  // Accept stays the DNS media type, while Host becomes the authority with the server's port added
  // and X-Game passes through.
  auto t = Server("h3", server.port(), server.cert(),
                  R"(,"method":"GET","headers":{"Host":"doh.game.test","X-Game":"7","Accept":"*/*"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Type(), "h3");
  auto r = Exchange(*t, Query("relay.game.test.", kTypeA, 777));
  EXPECT_EQ(AnswerAddress(r), "192.0.2.7");
  if (r.ok()) {
    EXPECT_EQ((*r)->id, 0);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authority, "doh.game.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].path, "/dns-query");
  EXPECT_EQ(seen[0].content_type, "application/dns-message");
  EXPECT_EQ(seen[0].accept, "application/dns-message");
  EXPECT_EQ(seen[0].game, "7");
  EXPECT_EQ(seen[0].id, 0);
  t->Close();
}

TEST_F(QUICDNSTest, H3ServerRefusesOversizedAnswers) {
  DoH3Responder server(rt_.io->get_executor());
  auto t = Server("h3", server.port(), server.cert(), R"(,"path":"/big")");
  ASSERT_TRUE(t);
  auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
  ASSERT_FALSE(r.ok());
  // The announced content-length of 70000 is what gets refused, being over the 65535 bytes a DNS
  // message may have.
  EXPECT_EQ(r.error().Text(), "response body too large: 70000 bytes announced, at most 65535 allowed");
  t->Close();
}

TEST_F(QUICDNSTest, H3ServerAgainstTheNgtcp2ServerIsNotFound) {
  if (!tq::testing::PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  // This server has only index.html to give, so the default path /dns-query is a 404, which must
  // surface as an error.
  tq::testing::TheirServer server("index.html", "<html></html>");
  ASSERT_TRUE(server.started());
  auto t = Server("h3", server.port, server.cert.cert_pem);
  ASSERT_TRUE(t);
  // The server is a separate process that may not have bound its port yet; a query sent too early
  // would find nobody there.
  ASSERT_TRUE(WaitUDPBound(server.port));
  auto r = Exchange(*t, Query("relay.game.test.", kTypeA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected status: 404 Not Found") << server.Log();
  t->Close();
}

}  // namespace
}  // namespace corvane::dns::quic
