// The "hysteria2" inbound made from configuration text by the engine's own
// registry: our outbound's streams and UDP sessions through it, and the
// face every masquerade form shows to a plain HTTP/3 client.
#include "engine/protocol/hysteria2/inbound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/event_loops.h"
#include "base/testing/temp_dir.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/hysteria2/masquerade.h"
#include "engine/protocol/hysteria2/testing/pair_fixture.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"
#include "quic/h3/async.h"

namespace corvane::hysteria2 {
namespace {

namespace q = tarvo::quic;
namespace h3 = tarvo::quic::h3;
namespace vh = vellquic::hysteria2;
namespace fs = std::filesystem;
using asio::awaitable;

// A plain HTTP/1.1 upstream on its own thread: each answer's body names the
// Host and target it was asked for; "/big" sends a long chunked body;
// "/hang" never answers.
class Upstream {
 public:
  // Port 0 lets the system pick a free loopback port, which Port() then reports. The acceptor
  // listens before the thread starts, so a client that connects early waits in the backlog instead
  // of being refused.
  Upstream() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Upstream() {
    // The flag is set before the poke: Loop tests it right after accept returns, so the poking
    // connection makes it leave instead of being served. The held sockets are touched after the
    // join, when the thread that fills the vector has ended, so the vector needs no lock.
    stop_ = true;
    boost::system::error_code ec;
    // Wakes the blocking accept.
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& s : held_) s->close(ec);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Counts "0,1,2," and so on until the text is at least 1 MiB (1 << 20 bytes). Each call gives
  // the same text, so a test can build it again to compare, and a lost or swapped piece shows as a
  // break in the count.
  static std::string BigBody() {
    std::string b;
    for (int i = 0; b.size() < (1 << 20); ++i) b += std::to_string(i) + ",";
    return b;
  }

 private:
  void Loop() {
    while (!stop_) {
      // A shared pointer, so that "/hang" can keep the socket open past this turn of the loop; on
      // the other paths the last reference goes with the turn and closes the connection.
      auto s = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stop_) return;
      asio::streambuf in;
      size_t n = asio::read_until(*s, in, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + ptrdiff_t(n));
      // The target stands between the first two spaces: "GET /x?k=1 HTTP/1.1" gives "/x?k=1".
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string host;
      // The match is on the exact spelling that the proxy writes. The sought text is 8 characters
      // long, so the value starts at h + 8 and runs to the next line end.
      if (size_t h = head.find("\r\nHost: "); h != std::string::npos) {
        host = head.substr(h + 8, head.find("\r\n", h + 8) - h - 8);
      }
      if (target == "/hang") {
        // Dropping the socket here would close it, and the proxy would see an end of stream at
        // once instead of silence.
        held_.push_back(s);
        continue;
      }
      std::string out;
      if (target == "/big") {
        std::string body = BigBody();
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Upstream: yes\r\n\r\n";
        // Chunks of 10000 bytes, so a full one has the size line "2710" and the last holds the
        // rest. They do not line up with the proxy's reads of 16 KiB, so chunk borders fall at
        // changing places inside a read.
        for (size_t off = 0; off < body.size(); off += 10000) {
          std::string piece = body.substr(off, 10000);
          char size[32];
          std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
          out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        // Host and target go back in the body, so a test can read from the answer what the proxy
        // sent. The status 201 tells this answer from a page that was made locally with 200.
        std::string body = "host=" + host + " target=" + target;
        out = "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\nX-Upstream: yes\r\n\r\n" + body;
      }
      asio::write(*s, asio::buffer(out), ec);
      s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
  std::thread thread_;
};

// What Get brings back. A request that fails outright has status -1 and the error's text as its
// body. Header gives "" for a header that is absent, the same as for an empty one.
struct Answer {
  int status = 0;
  h3::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const { return h3::FindHeader(headers, name).value_or(""); }
};

// The tests make their inbounds from JSON text and ask LocalAddr() for the port, since
// `listen_port` 0 leaves the choice to the system. Extra keys are spliced in as text, so a
// non-empty piece has to start with a comma.
class Hysteria2InboundTest : public Hysteria2PairFixture {
 protected:
  // An inbound element on a free loopback port, with `extra` keys added.
  std::string InboundElement(const std::string& extra) const {
    return R"({"type":"hysteria2","tag":"hy2-in","listen":"127.0.0.1","listen_port":0,"tls":)" + ServerTLS() +
           extra + "}";
  }
  std::shared_ptr<Inbound> StartWith(const std::string& extra) { return StartInbound(InboundElement(extra)); }
  // The password goes into the JSON as it is, so it must hold no quote or backslash.
  std::shared_ptr<Outbound> OutboundTo(uint16_t port, const std::string& password) {
    return CreateOutbound(R"({"type":"hysteria2","tag":"out","server":"127.0.0.1","server_port":)" +
                          std::to_string(port) + R"(,"password":")" + password + R"(","tls":)" + ClientTLS() +
                          "}");
  }

  // One plain HTTP/3 request to the server on `port`, as a browser would make it.
  Answer Get(uint16_t port, std::string path, std::string method = "GET", std::string authority = "localhost",
             h3::Headers headers = {}) {
    // The request gets a socket and a connection of its own, so nothing carries over from an
    // earlier call.
    q::TlsConfig tls;
    tls.alpn = {"h3"};
    tls.server_name = "localhost";
    tls.root_pem = cert_.cert_pem;
    auto socket =
        q::UdpPacketSocket::Bind(io_->get_executor(), q::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(socket);
    // A holder for the transport's connection, so that it can be closed by hand below. It may
    // still be empty when the dial failed, hence the check before Close.
    auto place = std::make_shared<std::shared_ptr<q::QuicConnection>>();
    auto client =
        h3::CreateTransport(*socket, place, q::Endpoint(asio::ip::make_address("127.0.0.1"), port), tls, {});
    EXPECT_TRUE(client) << client.error().Text();
    Answer answer;
    Run([&]() -> awaitable<void> {
      h3::Request req;
      req.head.method = method;
      req.head.authority = authority;
      req.head.path = path;
      req.head.headers = headers;
      auto r = co_await (*client)->RoundTrip(std::move(req));
      // A failed round trip is recorded rather than asserted, so the caller's comparison of the
      // status shows it, with the error's text in the body.
      if (!r) {
        answer.status = -1;
        answer.body = r.error().Text();
        co_return;
      }
      answer.status = r->head.status;
      answer.headers = r->head.headers;
      answer.body.assign(r->body.begin(), r->body.end());
    });
    // Taken down from the top: transport, connection, socket. The loop then runs for 20 ms so that
    // work queued by the closes can be done before the caller goes on.
    client->reset();
    if (*place) (*place)->Close(0);
    (*socket)->Close();
    io_->run_for(std::chrono::milliseconds(20));
    return answer;
  }
};

TEST_F(Hysteria2InboundTest, ConstructionChecksItsOptionsInOrder) {
  // Closes the elements after the keys under test. Its place in the JSON does not matter; the
  // cases show TLS judged before obfs, and the obfs password before the obfs type.
  const std::string tls = R"(,"tls":)" + ServerTLS();
  struct Case {
    const char* name;
    std::string element;
    std::string want;  // the error's text, or "" when it is made
  } cases[] = {
      {"no tls", R"({"type":"hysteria2","tag":"in"})", "TLS required"},
      {"tls off wins over a bad obfs",
       R"({"type":"hysteria2","tag":"in","tls":{"enabled":false},"obfs":{"type":"x"}})", "TLS required"},
      {"obfs password first", R"({"type":"hysteria2","tag":"in","obfs":{"type":"nope"})" + tls + "}",
       "missing obfs password"},
      {"obfs type",
       R"({"type":"hysteria2","tag":"in","obfs":{"type":"Salamander","password":"o"})" + tls + "}",
       "unknown obfs type: Salamander"},
      {"status code beyond HTTP's",
       R"({"type":"hysteria2","tag":"in","masquerade":{"type":"string","status_code":700})" + tls + "}",
       "invalid masquerade status code: 700"},
      {"status code below HTTP's",
       R"({"type":"hysteria2","tag":"in","masquerade":{"type":"string","status_code":99})" + tls + "}",
       "invalid masquerade status code: 99"},
      {"proxy URL the parser refuses",
       R"({"type":"hysteria2","tag":"in","masquerade":{"type":"proxy","url":"http://a b/"})" + tls + "}",
       "parse masquerade URL"},
      {"proxy URL that parses but cannot be fetched",
       R"({"type":"hysteria2","tag":"in","masquerade":{"type":"proxy","url":"ftp://a/"})" + tls + "}", ""},
      {"every form at once is fine",
       R"({"type":"hysteria2","tag":"in","up_mbps":100,"down_mbps":50,"obfs":{"type":"salamander","password":"o"},)"
       R"("users":[{"name":"a","password":"p"}],"masquerade":"https://example.test")" +
           tls + "}",
       ""},
  };
  for (const auto& c : cases) {
    auto in = CreateInbound(c.element);
    std::string got = in ? "" : in.error().Text();
    // The parser's own detail follows the colon, so the comparison is cut down to the prefix that
    // NewProxyMasquerade puts in front.
    if (c.want == "parse masquerade URL") got = got.substr(0, got.find(':'));
    EXPECT_EQ(got, c.want) << c.name;
    if (in) {
      EXPECT_EQ((*in)->Type(), "hysteria2");
      EXPECT_EQ((*in)->Tag(), "in");
      // Nothing is open until the start stage.
      EXPECT_FALSE((*in)->LocalAddr().IsValid());
      // An Error that converts to false means success, so this expects the stage to pass and still
      // leave no address bound.
      EXPECT_FALSE((*in)->Start(adapter::StartStateInitialize));
      EXPECT_FALSE((*in)->LocalAddr().IsValid());
    }
  }
}

// Users by position: a password given twice belongs to its later user, and a
// user without a name leaves the flow without one.
TEST_F(Hysteria2InboundTest, OutboundStreamsAndUdpReachTheirDestinationsAsTheRightUser) {
  testing::EchoServers echo;
  auto in = StartWith(R"(,"users":[{"name":"alice","password":"shared"},{"name":"","password":"anon"},)"
                      R"({"name":"carol","password":"shared"}])");
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  ASSERT_NE(port, 0);
  EXPECT_TRUE(logger_->Has("udp server started at 127.0.0.1:" + std::to_string(port)));
  auto named = OutboundTo(port, "shared");
  auto anonymous = OutboundTo(port, "anon");
  ASSERT_TRUE(named && anonymous);
  const Socksaddr tcp_echo(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  const Socksaddr udp_echo(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    // The order of the clients and of the two dials inside the loop fixes the order of the flows
    // checked below: carol's tcp and udp, then the nameless user's.
    for (const auto& out : {named, anonymous}) {
      auto tcp = co_await out->DialContext(ctx, "tcp", tcp_echo);
      CO_ASSERT_TRUE(tcp.ok());
      std::string data(200000, '\0');
      // A pattern instead of one repeated byte, so that lost or shifted data shows. 200000 bytes
      // need many packets.
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
      auto back = co_await testing::WriteRead(*tcp, data);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == data) << "got " << back->size() << " bytes";
      (*tcp)->Close();

      auto udp = co_await out->ListenPacket(ctx, udp_echo);
      CO_ASSERT_TRUE(udp.ok());
      // A single byte, a size near a full packet, and one well past an Ethernet-sized packet. The
      // fill byte is the size cut to 8 bits, so 1, 176 and 0: the payloads differ in content as
      // well as in length.
      for (size_t size : {size_t(1), size_t(1200), size_t(4096)}) {
        std::vector<uint8_t> payload(size, uint8_t(size));
        CO_ASSERT_TRUE((co_await (*udp)->WriteTo(payload, udp_echo)).ok());
        std::vector<uint8_t> rbuf(8192);
        auto r = co_await (*udp)->ReadFrom(rbuf);
        CO_ASSERT_TRUE(r.ok());
        // Cut to the bytes received, so that the comparison checks the length too.
        rbuf.resize(r->n);
        EXPECT_TRUE(rbuf == payload) << size << " bytes";
        EXPECT_EQ(r->from, udp_echo);
      }
      (*udp)->Close();
    }
  });
  auto flows = flows_->Flows();
  ASSERT_EQ(flows.size(), 4u);
  const char* users[] = {"carol", "carol", "", ""};
  const char* networks[] = {"tcp", "udp", "tcp", "udp"};
  // Odd positions are the UDP sessions. The origin destination is the inbound's own address, while
  // the destination is the echo server that the client named.
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows[i].inbound, "hy2-in");
    EXPECT_EQ(flows[i].inbound_type, "hysteria2");
    EXPECT_EQ(flows[i].user, users[i]);
    EXPECT_EQ(flows[i].network, networks[i]);
    EXPECT_EQ(flows[i].destination, i % 2 ? udp_echo : tcp_echo);
    EXPECT_EQ(flows[i].origin_destination, in->LocalAddr());
    EXPECT_EQ(flows[i].source.addr, *IPAddr::Parse("127.0.0.1"));
  }
  // Count finds parts of lines: the text without a name matches carol's line and the nameless
  // user's, hence 2, while the one with "[carol]" matches 1. A user without a name must not leave
  // empty brackets.
  EXPECT_EQ(logger_->Count("[carol] inbound connection to " + tcp_echo.String()), 1u);
  EXPECT_EQ(logger_->Count("[carol] inbound packet connection to " + udp_echo.String()), 1u);
  EXPECT_EQ(logger_->Count("inbound connection to " + tcp_echo.String()), 2u);
  EXPECT_EQ(logger_->Count("[] inbound"), 0u);
  EXPECT_EQ(logger_->Count("inbound connection from 127.0.0.1:"), 2u);
  EXPECT_EQ(logger_->Count("inbound packet connection from 127.0.0.1:"), 2u);
}

// An inbound on lanes reads a socket per lane, sharing one port, and under
// Salamander each of them is unwrapped: clients on whichever lane the server
// puts them carry their streams and datagrams through.
TEST_F(Hysteria2InboundTest, OnLanesEverySocketCarriesItsClients) {
  auto& loops = UseLanes(2);
  testing::EchoServers echo;
  const std::string obfs = R"(,"obfs":{"type":"salamander","password":"lanes"})";
  auto in = StartWith(R"(,"users":[{"name":"u","password":"pw"}])" + obfs);
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  // One line although there is a socket per lane: the port is announced once.
  EXPECT_EQ(logger_->Count("udp server started at"), 1u) << logger_->All();
  // Each outbound is a connection of its own; the lanes take them in turn.
  std::vector<std::shared_ptr<Outbound>> outs;
  for (int i = 0; i < 4; ++i) {
    outs.push_back(CreateOutbound(R"({"type":"hysteria2","tag":"out","server":"127.0.0.1","server_port":)" +
                                  std::to_string(port) + R"(,"password":"pw","tls":)" + ClientTLS() + obfs + "}"));
    ASSERT_TRUE(outs.back());
  }
  const Socksaddr tcp_echo(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  const Socksaddr udp_echo(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    for (size_t k = 0; k < outs.size(); ++k) {
      auto tcp = co_await outs[k]->DialContext(ctx, "tcp", tcp_echo);
      CO_ASSERT_TRUE(tcp.ok());
      std::string data(100000, '\0');
      // The client's index shifts the pattern, so bytes that crossed over from another client's
      // stream would not match.
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + k);
      auto back = co_await testing::WriteRead(*tcp, data);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == data) << "client " << k << ": " << back->size() << " bytes";
      (*tcp)->Close();
      auto udp = co_await outs[k]->ListenPacket(ctx, udp_echo);
      CO_ASSERT_TRUE(udp.ok());
      std::vector<uint8_t> payload(1000, uint8_t(k));
      CO_ASSERT_TRUE((co_await (*udp)->WriteTo(payload, udp_echo)).ok());
      std::vector<uint8_t> rbuf(2048);
      auto r = co_await (*udp)->ReadFrom(rbuf);
      CO_ASSERT_TRUE(r.ok());
      rbuf.resize(r->n);
      EXPECT_TRUE(rbuf == payload) << "client " << k;
      (*udp)->Close();
    }
  });
  // One stream and one UDP session for each of the four clients make eight flows.
  EXPECT_EQ(flows_->Flows().size(), 2 * outs.size());
  // The clients close first, then the inbound, and the loop runs on for 100 ms so that the closes
  // can finish. The lanes stop last, because closing work may still be queued on them.
  for (auto& out : outs) (void)out->Close();
  EXPECT_FALSE(in->Close());
  io_->run_for(std::chrono::milliseconds(100));
  loops.Stop();
}

// The certificate files are watched from Start: rewritten, they serve the
// next clients' handshakes.
TEST_F(Hysteria2InboundTest, RewrittenCertificateFilesServeNewClients) {
  auto second = tarvo::quic::testing::MakeTestCert();
  // Declared before the inbound, so the directory is removed after the inbound that watches its
  // files is gone.
  tarvo::testing::TempDir dir;
  auto cert_path = dir.File("cert.pem", cert_.cert_pem);
  auto key_path = dir.File("key.pem", cert_.key_pem);
  nlohmann::json tls = {{"enabled", true}, {"certificate_path", cert_path}, {"key_path", key_path}};
  auto in = StartInbound(R"({"type":"hysteria2","tag":"hy2-in","listen":"127.0.0.1","listen_port":0,"tls":)" +
                         tls.dump() + R"(,"users":[{"name":"u","password":"pw"}]})");
  ASSERT_TRUE(in);
  testing::EchoServers echo;
  const Socksaddr tcp_echo(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  // Whether a client that trusts `cert` alone gets a stream through.
  auto reaches = [&](const tarvo::quic::testing::TestCert& cert) {
    // A new outbound for each call forces a handshake with whatever certificate the server holds
    // at that time; a reused connection would prove nothing.
    nlohmann::json client_tls = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", cert.cert_pem}};
    auto out = CreateOutbound(R"({"type":"hysteria2","tag":"out","server":"127.0.0.1","server_port":)" +
                              std::to_string(in->LocalAddr().port) + R"(,"password":"pw","tls":)" +
                              client_tls.dump() + "}");
    bool ok = false;
    Run([&]() -> awaitable<void> {
      auto tcp = co_await out->DialContext(corvane::Context::Background(), "tcp", tcp_echo);
      // A refused certificate ends here with `ok` still false, which is what the last check wants.
      if (!tcp.ok()) co_return;
      auto back = co_await testing::WriteRead(*tcp, "ping");
      ok = back.ok() && *back == "ping";
      (*tcp)->Close();
    });
    (void)out->Close();
    return ok;
  };
  EXPECT_TRUE(reaches(cert_));
  // The two files change one after the other, so for a moment the new certificate stands beside
  // the old key. The test therefore waits for the log line that reports the reload before it
  // dials.
  tarvo::testing::WriteFile(cert_path, second.cert_pem);
  tarvo::testing::WriteFile(key_path, second.key_pem);
  ASSERT_TRUE(logger_->WaitFor("reloaded TLS certificate")) << logger_->All();
  EXPECT_TRUE(reaches(second));
  // The old client's failure shows that the pair was replaced, not added beside the old one.
  EXPECT_FALSE(reaches(cert_));
  EXPECT_FALSE(in->Close());
}

TEST_F(Hysteria2InboundTest, StringMasqueradeAnswersEveryOtherRequest) {
  // Status code 0 becomes 200 in NewStringMasquerade, which is what the checks below expect.
  auto in = StartWith(
      R"(,"users":[{"name":"a","password":"p"}],"masquerade":{"type":"string","status_code":0,)"
      R"("headers":{"X-Served-By":["masq","again"],"Content-Type":"text/plain"},"content":"hello there"})");
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  auto page = Get(port, "/anything?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello there");
  EXPECT_EQ(page.Header("content-type"), "text/plain");
  // A header with two values goes out as two fields of the same name. The name arrives in lower
  // case although it was configured as "X-Served-By", and this comparison is exact.
  int served_by = 0;
  for (const auto& h : page.headers) served_by += h.name == "x-served-by";
  EXPECT_EQ(served_by, 2);
  // An authentication without credentials, or with a wrong one, sees the web site.
  for (const char* auth : {"", "wrong"}) {
    h3::Headers headers;
    if (*auth) headers.push_back({"hysteria-auth", auth});
    auto a = Get(port, "/auth", "POST", "hysteria", headers);
    EXPECT_EQ(a.status, 200) << auth;
    EXPECT_EQ(a.body, "hello there") << auth;
  }
}

TEST_F(Hysteria2InboundTest, NoMasqueradeAndNoUsersAnswer404) {
  // With no masquerade configured NewMasquerade returns an empty handler; this pins down what the
  // service answers in that case.
  auto in = StartWith("");
  ASSERT_TRUE(in);
  auto a = Get(in->LocalAddr().port, "/auth", "POST", "hysteria", {{"hysteria-auth", ""}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
}

TEST_F(Hysteria2InboundTest, FileMasqueradeServesOnlyTheDirectoryTree) {
  char tmpl[] = "/tmp/hy2-masq-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  fs::path base(tmpl);
  // The served root is one level below the temporary directory, so that a file can lie just
  // outside it: secret.txt is what the climbing paths and the links try to reach.
  fs::path root = base / "site";
  fs::create_directories(root / "sub");
  std::string big;
  // The i / 7 term matters. A plain i * 31 repeats every 256 bytes, which divides the 64 KiB that
  // ServeFile reads at a time, so a repeated or swapped buffer would look right. With the term the
  // pattern repeats every 896 bytes, which does not divide 64 KiB.
  for (int i = 0; big.size() < 300000; ++i) big += char(i * 31 + i / 7);
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  write(root / "index.html", "<p>home</p>");
  write(root / "blob.bin", big);
  write(root / "sub" / "note.txt", "a note");
  write(base / "secret.txt", "outside");
  // Two of these links lead out of the tree, to the file and to its directory, and must answer
  // 404; the third stays inside and must be followed. What counts is the resolved path, not
  // whether a link is there.
  fs::create_symlink(base / "secret.txt", root / "leak.txt");
  fs::create_directory_symlink(base, root / "up");
  fs::create_symlink(root / "sub" / "note.txt", root / "inside.txt");

  auto in = StartWith(R"(,"masquerade":"file://)" + root.string() + R"(")");
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  // Dot segments are folded before the lookup: "/sub/../sub/./note.txt" becomes "/sub/note.txt",
  // and "/../secret.txt" becomes "/secret.txt" under the root, where there is no such file, hence
  // 404. The encoded dots take the same way once decoded. A zero byte or a broken escape gives
  // 400.
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" with 404/400/301: not checked
  } cases[] = {
      {"/blob.bin", 200, big},
      {"/", 200, "<p>home</p>"},
      {"/sub/note.txt?q=1", 200, "a note"},
      {"/sub/../sub/./note.txt", 200, "a note"},
      {"/inside.txt", 200, "a note"},
      {"/sub", 301, ""},
      {"/index.html", 301, ""},
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/sub/%2E%2E/%2e%2e/%2e%2e/secret.txt", 404, ""},
      {"/leak.txt", 404, ""},
      {"/up/secret.txt", 404, ""},
      {"/up/", 404, ""},
      {"/missing", 404, ""},
      {"/a%00b", 400, ""},
      {"/bad%zz", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = Get(port, c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_TRUE(a.body == c.body) << c.path << ": " << a.body.size() << " bytes";
    }
    // Checked for redirects and refusals as well, whose bodies are not compared above.
    EXPECT_EQ(a.body.find("outside"), std::string::npos) << c.path;
  }
  // There is no index.html in "sub", so the directory is listed.
  auto listing = Get(port, "/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"note.txt\">note.txt</a>"), std::string::npos) << listing.body;
  // A client that asked for "/sub" resolves this to "/sub/".
  EXPECT_EQ(Get(port, "/sub").Header("location"), "sub/");
  EXPECT_EQ(Get(port, "/blob.bin").Header("content-length"), std::to_string(big.size()));
  auto head = Get(port, "/blob.bin", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // This removes the links themselves and not what they point to, so the link to the parent
  // directory causes no loop.
  fs::remove_all(base);
}

TEST_F(Hysteria2InboundTest, ProxyMasqueradeSendsEachRequestUpstream) {
  Upstream up;
  std::string upstream = "127.0.0.1:" + std::to_string(up.Port());
  // The URL form: no host rewriting, so the upstream sees the client's own.
  auto plain = StartWith(R"(,"masquerade":"http://)" + upstream + R"(/base?k=1")");
  auto rewriting =
      StartWith(R"(,"masquerade":{"type":"proxy","url":"http://)" + upstream + R"(/","rewrite_host":true})");
  ASSERT_TRUE(plain && rewriting);
  // "/base" and "/x/y" join to "/base/x/y", and the configured query comes before the client's:
  // "k=1&z=2".
  auto a = Get(plain->LocalAddr().port, "/x/y?z=2", "GET", "site.example");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "host=site.example target=/base/x/y?k=1&z=2");
  EXPECT_EQ(a.Header("x-upstream"), "yes");
  // The upstream sends "Connection: close", which concerns its own connection and must be dropped
  // on the way.
  EXPECT_EQ(a.Header("connection"), "");
  // Host is now the target's own, with its port. The configured path "/" and "/x" join to "/x",
  // with one slash.
  auto b = Get(rewriting->LocalAddr().port, "/x", "GET", "site.example");
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.body, "host=" + upstream + " target=/x");
  // A long chunked body arrives whole.
  auto big = Get(rewriting->LocalAddr().port, "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == Upstream::BigBody()) << big.body.size() << " bytes";
  // POST bodies pass through too.
  auto auth = Get(plain->LocalAddr().port, "/auth", "POST", "hysteria");
  EXPECT_EQ(auth.status, 201);
  EXPECT_EQ(auth.body, "host=hysteria target=/base/auth?k=1");
}

// The upstream down, or silent past the time-out: 502 with no body.
TEST_F(Hysteria2InboundTest, ProxyMasqueradeAnswers502WhenTheUpstreamFails) {
  Upstream up;
  uint16_t closed_port = 0;
  {
    // Binds a port to learn a free number and gives it up at the end of the block, so a connection
    // to it is refused.
    asio::ip::tcp::acceptor probe(*io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  auto down = StartWith(R"(,"masquerade":"http://127.0.0.1:)" + std::to_string(closed_port) + R"(")");
  ASSERT_TRUE(down);
  auto a = Get(down->LocalAddr().port, "/");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "");

  // A URL that parses is taken whatever it names; one that names nothing a
  // request can reach fails each request alike.
  for (const char* url :
       {"ftp://127.0.0.1/", "http:///no-host", "http://127.0.0.1:0/", "http://127.0.0.1:70000/"}) {
    auto bad = StartWith(R"(,"masquerade":{"type":"proxy","url":")" + std::string(url) + R"("})");
    ASSERT_TRUE(bad) << url;
    // The fault is found once, when the proxy is made, and kept in `unusable`; both requests meet
    // it before a socket is opened.
    for (int i = 0; i < 2; ++i) {
      auto r = Get(bad->LocalAddr().port, "/x");
      EXPECT_EQ(r.status, 502) << url;
      EXPECT_EQ(r.body, "") << url;
    }
  }

  // A silent upstream, behind a service whose proxy waits briefly.
  ProxyMasqueradeOptions po;
  // The service is built by hand because NewMasquerade passes on the URL and the host switch but
  // no time-out, so an inbound made from text would wait for the default one.
  po.url = "http://127.0.0.1:" + std::to_string(up.Port());
  po.response_timeout = std::chrono::milliseconds(300);
  auto handler = NewProxyMasquerade(ctx_, po);
  ASSERT_TRUE(handler);
  q::TlsConfig record;
  record.certificate_pem = cert_.cert_pem;
  record.key_pem = cert_.key_pem;
  vh::ServiceOptions so;
  so.TLSConfig = std::make_shared<vellquic::STDServerConfig>(record);
  so.MasqueradeHandler = *handler;
  auto service = *vh::Service::New(io_->get_executor(), std::move(so));
  auto socket =
      q::UdpPacketSocket::Bind(io_->get_executor(), q::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket);
  uint16_t port = (*socket)->LocalEndpoint().port();
  ASSERT_FALSE(service->Start(*socket));
  // The upstream reads the head and says nothing, so the 300 ms run out while RelayResponse waits
  // for the response head. Nothing has been answered by then, so Serve can still send 502. The URL
  // has no path, so the target arrives as "/hang" exactly.
  auto silent = Get(port, "/hang");
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(silent.body, "");
  service->Close();
}

// One stream through the outbound to a TCP echo carries text there and back.
awaitable<bool> EchoesThrough(std::shared_ptr<Outbound> out, Socksaddr to, std::string text) {
  // The arguments are taken by value so that they live in the coroutine's frame while it runs. A
  // dial that fails gives false, the same as a wrong echo.
  auto conn = co_await out->DialContext(corvane::Context::Background(), "tcp", to);
  if (!conn) co_return false;
  auto back = co_await testing::WriteRead(*conn, text);
  (*conn)->Close();
  co_return back.ok() && *back == text;
}

// Dials the outbound sees fail, each for its own reason, while the server
// goes on serving the right client.
TEST_F(Hysteria2InboundTest, FailedDialsTellWhy) {
  testing::EchoServers echo;
  const Socksaddr to(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  struct Case {
    const char* name;
    std::string inbound;   // extra keys of the inbound
    std::string outbound;  // extra keys of the outbound
    std::string want;      // the dial's error
    std::string right;     // extra keys of an outbound the server serves; "" for none
  } cases[] = {
      {"wrong password", R"(,"users":[{"name":"p","password":"secret"}])", R"(,"password":"guess")",
       "authentication failed, status code: 404", R"(,"password":"secret")"},
      {"no users at all", "", R"(,"password":"secret")", "authentication failed, status code: 404", ""},
      // A wrong password meets the web site, whatever it answers.
      {"wrong password at a site",
       R"(,"users":[{"name":"p","password":"secret"}],"masquerade":{"type":"string","status_code":202})",
       R"(,"password":"guess")", "authentication failed, status code: 202", R"(,"password":"secret")"},
      // Datagrams under the wrong key are noise to the server: the
      // handshake never completes.
      {"wrong obfuscation key",
       R"(,"users":[{"name":"p","password":"secret"}],"obfs":{"type":"salamander","password":"right"})",
       R"(,"password":"secret","obfs":{"type":"salamander","password":"wrong"})", "handshake timeout",
       R"(,"password":"secret","obfs":{"type":"salamander","password":"right"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = StartWith(c.inbound);
    ASSERT_TRUE(in);
    // Counted after the start, so the server's own start lines are left out. The good client comes
    // after the comparison, since its flow may write lines of its own.
    const size_t lines_before = logger_->Lines().size();
    auto out =
        CreateOutbound(R"({"type":"hysteria2","tag":"out","server":"127.0.0.1","server_port":)" +
                       std::to_string(in->LocalAddr().port) + c.outbound + R"(,"tls":)" + ClientTLS() + "}");
    ASSERT_TRUE(out);
    std::string got;
    Run([&]() -> awaitable<void> {
      auto conn = co_await out->DialContext(corvane::Context::Background(), "tcp", to);
      if (conn) {
        // This text matches none of the expected errors, so an unwanted success shows up in the
        // failure message.
        got = "dialed";
        (*conn)->Close();
        co_return;
      }
      got = conn.error().Text();
    });
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // Nothing per try or per datagram in the server's log.
    EXPECT_EQ(logger_->Lines().size(), lines_before) << logger_->All();
    // The server still serves its own client.
    if (!c.right.empty()) {
      auto good =
          CreateOutbound(R"({"type":"hysteria2","tag":"good","server":"127.0.0.1","server_port":)" +
                         std::to_string(in->LocalAddr().port) + c.right + R"(,"tls":)" + ClientTLS() + "}");
      ASSERT_TRUE(good);
      Run([&]() -> awaitable<void> { EXPECT_TRUE(co_await EchoesThrough(good, to, "still here")); });
    }
  }
}

// A TCP-request stream's bytes: the frame type 0x401 as a QUIC
// variable-length integer, then the pieces.
std::vector<uint8_t> TcpRequest(std::initializer_list<std::string> pieces) {
  // A QUIC integer carries its length in the top two bits: 01 means two bytes with 14 bits of
  // value, so 0x401 becomes 0x4401, the bytes 44 01. In the same way 2049 (0x801) is 48 01 and
  // 4097 (0x1001) is 50 01. The pieces are separate strings because a hex escape swallows hex
  // digits that follow it: "\x0e" written together with "127" would be one escape.
  std::vector<uint8_t> out{0x44, 0x01};
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Broken TCP requests on one authenticated connection: each ends its own
// stream, unanswered, and the connection carries on.
TEST_F(Hysteria2InboundTest, ABrokenTcpRequestEndsOnlyItsStream) {
  testing::EchoServers echo;
  const Socksaddr to(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  auto in = StartWith(R"(,"users":[{"name":"p","password":"secret"}])");
  ASSERT_TRUE(in);
  auto out = OutboundTo(in->LocalAddr().port, "secret");
  ASSERT_TRUE(out);
  // Built by count, because a literal "\0" converted to std::string stops at the zero and comes
  // out empty. It serves as an address length of 0 and as a padding length of 0.
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fin;  // the client ends its side after them
  } cases[] = {
      {"empty address", TcpRequest({zero}), false},
      // 2049 as a two-byte integer.
      {"address over 2048 bytes", TcpRequest({"\x48\x01"}), false},
      // 4097 as a two-byte integer.
      {"padding over 4096 bytes", TcpRequest({"\x0e", "127.0.0.1:9999", "\x50\x01"}), false},
      {"address without a port", TcpRequest({"\x07", "example", zero}), false},
      {"cut short", TcpRequest({"\x14", "127.0"}), true},
  };
  std::shared_ptr<tarvo::quic::QuicConnection> first;
  Run([&]() -> awaitable<void> {
    // Authenticates the connection and shows it works.
    EXPECT_TRUE(co_await EchoesThrough(out, to, "before"));
    // Taken after the first echo, when the outbound has made its connection. The streams below are
    // opened on it directly, so that the test writes the request bytes itself.
    first = out->client()->CurrentConnection();
    CO_ASSERT_TRUE(first != nullptr);
    for (const auto& c : cases) {
      auto st = co_await first->OpenStream(true);
      CO_ASSERT_TRUE(st.ok());
      std::span<const uint8_t> bytes(c.bytes);
      // Without `fin` the client's side stays open, so the server has to judge the request by the
      // bytes it has and not wait for an end.
      EXPECT_FALSE(co_await st->Write(bytes, c.fin)) << c.name;
      // The server ends the stream with no answer at all.
      std::vector<uint8_t> buf(256);
      size_t answered = 0;
      bool ended = false;
      // A read error leaves `ended` false and fails the check below: a clean end of the stream is
      // wanted, not a reset.
      while (!ended) {
        auto r = co_await st->Read(buf);
        if (!r) break;
        answered += r->bytes;
        ended = r->fin;
      }
      EXPECT_TRUE(ended) << c.name;
      EXPECT_EQ(answered, 0u) << c.name;
    }
    EXPECT_TRUE(co_await EchoesThrough(out, to, "after"));
  });
  // The same connection object as before. Had a broken request taken the connection down, the
  // outbound could have dialed a new one, and the "after" echo alone would not show it.
  EXPECT_EQ(out->client()->CurrentConnection(), first);
  // One log line for each broken request, and flows from the two echoes alone: a request that
  // cannot be read does not reach the router.
  EXPECT_EQ(logger_->Count("handle stream request: read TCP request"), std::size(cases));
  EXPECT_EQ(flows_->Flows().size(), 2u);
}

}  // namespace
}  // namespace corvane::hysteria2
