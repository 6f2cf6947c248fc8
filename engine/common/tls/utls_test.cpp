/*
 * Tests the browser-shaped client from option checks to key updates, against the engine's own
 * server, a TLS 1.3 server driven by hand and a bare socket. Tables of cases start from UTLS(),
 * change a few options and compare error texts or handshake results. Shake runs both handshakes
 * over a loopback TCP pair and then lends the two connections to the test. RejectingConfig and
 * PairDialer stand in for a real configuration and network where the dialer's retry after an ECH
 * rejection is tested.
 */
#include "engine/common/tls/utls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "engine/common/base64.h"
#include "engine/common/tls/ja3.h"
#include "engine/common/tls/server.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"
#include "tls13/presets.h"
#include "tls13/server.h"
#include "tls13/testing/certs.h"

namespace corvane::tls {
// Named apart from the other cases of this program, built as one unit.
namespace utls_cases {
namespace {

using namespace testing;

// Enables TLS and utls and sets nothing else, so a case shows just the options it is about. No
// test root is among them: a case that is to finish a handshake must add the authority's
// certificate, a pin or insecure.
option::OutboundTLSOptions UTLS(std::string fingerprint) {
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.utls.emplace();
  o.utls->enabled = true;
  o.utls->fingerprint = std::move(fingerprint);
  return o;
}

// Uses the general factory, which picks the kind of client from the options. UTLS() sets no server
// name, so the default address also becomes the name that is sent and verified.
Result<ConfigPtr> NewClient(const option::OutboundTLSOptions& o, std::string address = "example.test") {
  return NewClientWithOptions({Context::Background(), nullptr, std::move(address), o});
}

// Reports a failure with EXPECT and returns null, because the ASSERT macros of GoogleTest need a
// function returning void.
ServerConfigPtr NewServer(const Pem& pair, std::vector<std::string> alpn = {}) {
  option::InboundTLSOptions o;
  o.enabled = true;
  o.certificate = Lines(pair.cert);
  o.key = Lines(pair.key);
  o.alpn = std::move(alpn);
  auto s = NewServerWithOptions({Context::Background(), nullptr, o});
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}

TEST(UTLSFingerprintTest, NamesSelectTheirIdentities) {
  struct Case {
    std::string name;
    ClientHelloID want;
  };
  // The psk, shuffle and pq names and the empty one must share Chrome's identity. The table fixes
  // identities; the bytes of a hello are tested further down.
  const std::vector<Case> cases = {
      {"", {"Chrome", "133"}},
      {"chrome", {"Chrome", "133"}},
      {"chrome_psk", {"Chrome", "133"}},
      {"chrome_psk_shuffle", {"Chrome", "133"}},
      {"chrome_padding_psk_shuffle", {"Chrome", "133"}},
      {"chrome_pq", {"Chrome", "133"}},
      {"chrome_pq_psk", {"Chrome", "133"}},
      {"firefox", {"Firefox", "120"}},
      {"edge", {"Edge", "85"}},
      {"safari", {"Safari", "16.0"}},
      {"360", {"360Browser", "7.5"}},
      {"qq", {"QQBrowser", "11.1"}},
      {"ios", {"iOS", "14"}},
      {"android", {"Android", "11"}},
      {"randomized", {"Randomized", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = FingerprintID(c.name);
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(*id, c.want);
  }
  // Matching is exact, so a capital letter or a trailing space makes a name unknown. The error
  // must repeat the name unchanged, space included.
  for (std::string bad : {"Chrome", "FIREFOX", "chrome ", "opera"}) {
    auto id = FingerprintID(bad);
    ASSERT_FALSE(id.ok()) << bad;
    EXPECT_EQ(id.error().Text(), "unknown uTLS fingerprint: " + bad);
  }
  // One browser for the whole process, among the five.
  auto first = FingerprintID("random");
  ASSERT_TRUE(first.ok());
  // The browser drawn differs from one run to the next, so the test checks membership and not a
  // particular name.
  const std::set<std::string> five = {"Chrome", "Firefox", "Edge", "Safari", "iOS"};
  EXPECT_TRUE(five.count(first->client)) << first->client;
  // If each call drew anew, 20 repeats would agree with the first by chance once in 5^20 runs.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*FingerprintID("random"), *first);
}

// Covers construction alone, with no connection made. A case with an empty want must give a
// UTLSClientConfig; the others must fail with a text that begins with want. Several cases hold two
// mistakes or a special combination, and so fix the order of the checks in NewUTLSClient.
TEST(UTLSConfigTest, ConstructionTexts) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  Pem other = ca.Leaf("other.test");
  // emplace() creates the optional block and returns a reference to it, so enabling it takes one
  // expression.
  auto reality = [](option::OutboundTLSOptions& o) { o.reality.emplace().enabled = true; };
  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::string address;
    std::string want;     // empty: made
    bool direct = false;  // past the choice of client kind, as REALITY builds it
  };
  const std::vector<Case> cases = {
      {"no server name", [](auto&) {}, "", "missing server_name or insecure=true"},
      {"insecure without a name", [](auto& o) { o.insecure = true; }, "", ""},
      {"pin beside roots",
       [&](auto& o) {
         // Setting roots and a pin together is the conflict being tested. The pin's 32 bytes have
         // the length of a SHA-256 digest, but their value does not matter, since the error comes
         // before any server is met.
         o.certificate = Lines(ca.ca().cert);
         o.certificate_public_key_sha256 = {option::Base64Bytes{std::string(32, 'x')}};
       },
       "h", "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"bad min version", [](auto& o) { o.min_version = "TLS1.3"; }, "h",
       "parse min_version: unknown tls version:TLS1.3"},
      {"bad max version", [](auto& o) { o.max_version = "4"; }, "h",
       "parse max_version: unknown tls version:4"},
      {"bad suite", [](auto& o) { o.cipher_suites = {"TLS_RSA_WITH_RC4_128_SHA"}; }, "h",
       "unknown cipher_suite: TLS_RSA_WITH_RC4_128_SHA"},
      {"good suites", [](auto& o) { o.cipher_suites = {"TLS_AES_128_GCM_SHA256"}; }, "h", ""},
      {"curves ignored", [](auto& o) { o.curve_preferences = {option::CurvePreference::kP521}; }, "h", ""},
      {"unparsable roots", [](auto& o) { o.certificate = {"not a certificate"}; }, "h",
       "failed to parse certificate:\n\nnot a certificate"},
      {"roots file missing", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; }, "h",
       "read certificate: open /nonexistent/ca.pem: no such file or directory"},
      {"certificate without key", [&](auto& o) { o.client_certificate = Lines(leaf.cert); }, "h",
       "client certificate and client key must be provided together"},
      {"mismatched client pair",
       [&](auto& o) {
         // Certificate and key are both well formed but come from different leaves, so the failure
         // lies in matching them and not in parsing.
         o.client_certificate = Lines(leaf.cert);
         o.client_key = Lines(other.key);
       },
       "h", "parse client x509 key pair: tls: private key does not match public key"},
      {"capital fingerprint", [](auto& o) { o.utls->fingerprint = "Chrome"; }, "h",
       "unknown uTLS fingerprint: Chrome"},
      {"fingerprint checked after the key pair",
       [&](auto& o) {
         // Two mistakes at once: the lone certificate must be reported, because the key pair is
         // checked before FingerprintID is called.
         o.utls->fingerprint = "nope";
         o.client_certificate = Lines(leaf.cert);
       },
       "h", "client certificate and client key must be provided together"},
      {"ech", [](auto& o) { o.ech.emplace().enabled = true; }, "h", "ech is not included in this build"},
      {"ktls", [](auto& o) { o.kernel_tx = true; }, "h", "kTLS is only supported on Linux"},
      {"reality wins over utls", reality, "h", "reality is not included in this build"},
      {"no SNI under reality",
       [&](auto& o) {
         // Marked direct, since the general factory answers reality with an error of its own, as
         // the case "reality wins over utls" shows, and this check would not be reached.
         reality(o);
         o.disable_sni = true;
       },
       "h", "disable_sni is unsupported in reality", true},
      {"no SNI under reality, insecure",
       [&](auto& o) {
         // Differs from the case before by insecure alone, which is tested ahead of disable_sni
         // and so avoids the error.
         reality(o);
         o.disable_sni = true;
         o.insecure = true;
       },
       "h", "", true},
      {"ech under reality",
       [&](auto& o) {
         // ECH by itself reports that the build lacks it; with reality enabled, the conflict
         // between the two must be named instead.
         reality(o);
         o.ech.emplace().enabled = true;
       },
       "h", "Reality is conflict with ECH", true},
      {"ktls left to reality",
       [&](auto& o) {
         // Without reality a kernel option is an error, as in the "ktls" case; with it,
         // construction must succeed.
         reality(o);
         o.kernel_rx = true;
       },
       "h", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so an edit cannot leak into the next one.
    auto o = UTLS("");
    c.edit(o);
    auto r = c.direct ? NewUTLSClient(Context::Background(), nullptr, c.address, o) : NewClient(o, c.address);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // The cast shows that the utls client was made and not another kind of configuration.
      EXPECT_NE(std::dynamic_pointer_cast<UTLSClientConfig>(*r), nullptr);
    } else {
      ASSERT_FALSE(r.ok());
      // Compares the beginning alone, so a longer message passes. substr cuts its length to the
      // text, so a shorter one fails the comparison instead of throwing.
      EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << r.error().Text();
    }
  }
}

// Checks the accessors and that a clone is independent of its source. It also holds the standard
// client to the same ECH list behaviour.
TEST(UTLSConfigTest, RecordOperations) {
  auto o = UTLS("firefox");
  o.alpn = {"h2"};
  auto made = NewClient(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ConfigPtr c = *made;
  // Given in the options, the list stays as it is.
  EXPECT_EQ(c->NextProtos(), std::vector<std::string>{"h2"});
  EXPECT_EQ(c->ServerName(), "example.test");
  auto std_config = c->STDConfig();
  ASSERT_FALSE(std_config.ok());
  EXPECT_EQ(std_config.error().Text(), "unsupported usage for uTLS");

  // Set through the method, the single entry gains "http/1.1", while the same list given in the
  // options above did not.
  c->SetNextProtos({"h2"});
  EXPECT_EQ(c->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  c->SetNextProtos({"h2", "x"});
  EXPECT_EQ(c->NextProtos(), (std::vector<std::string>{"h2", "x"}));
  // Cloned before the rename below, so the clone keeping "example.test" shows that the settings
  // were copied and not shared.
  auto clone = c->Clone();
  c->SetServerName("changed.test");
  EXPECT_EQ(clone->ServerName(), "example.test");
  EXPECT_EQ(clone->NextProtos(), (std::vector<std::string>{"h2", "x"}));

  auto ech = std::dynamic_pointer_cast<ECHCapableConfig>(c);
  ASSERT_NE(ech, nullptr);
  EXPECT_TRUE(ech->ECHConfigList().empty());
  ech->SetECHConfigList({1, 2, 3});
  EXPECT_EQ(ech->ECHConfigList(), (std::vector<uint8_t>{1, 2, 3}));
  // The standard client keeps a list as well.
  option::OutboundTLSOptions std_options;
  std_options.enabled = true;
  auto plain = NewClient(std_options);
  ASSERT_TRUE(plain.ok());
  auto plain_ech = std::dynamic_pointer_cast<ECHCapableConfig>(*plain);
  ASSERT_NE(plain_ech, nullptr);
  // Not empty, so the comparison of clones below cannot pass on two empty lists.
  plain_ech->SetECHConfigList({4});
  // Clones start with the list in force.
  for (const ConfigPtr& original : {c, *plain}) {
    auto copy = std::dynamic_pointer_cast<ECHCapableConfig>(original->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->ECHConfigList(), std::dynamic_pointer_cast<ECHCapableConfig>(original)->ECHConfigList());
  }
}

// An Error converts to true when it is set, so a false client or server means that side succeeded.
// The state of a side is filled in when its handshake succeeded and keeps its defaults otherwise.
struct Outcome {
  Error client, server;
  ConnectionState client_state, server_state;
};

// One handshake over loopback, then `after` with both connections.
Outcome Shake(const ConfigPtr& client, const ServerConfigPtr& server,
              std::function<asio::awaitable<void>(ConnPtr, ConnPtr)> after = nullptr) {
  Outcome out;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await MakeTcpPair();
    auto ctx = Context::Background();
    // Each side waits for messages from the other, so awaiting one before starting the other would
    // hang. Failures come back as values and not as exceptions, so && waits for both sides and
    // both errors can be recorded.
    auto both = co_await (ClientHandshake(ctx, p.client, client) && ServerHandshake(ctx, p.server, server));
    auto& c = std::get<0>(both);
    auto& s = std::get<1>(both);
    // Captured before `after` runs, which is free to close the connections.
    if (c) out.client_state = (*c)->ConnectionState();
    if (!c) out.client = c.error();
    if (s) out.server_state = (*s)->ConnectionState();
    if (!s) out.server = s.error();
    // Skipped when either handshake failed. A test that puts its checks in `after` must therefore
    // also check out.client, or it would pass without having run them.
    if (c && s && after) co_await after(*c, *s);
    (void)p.client->Close();
    (void)p.server->Close();
  }());
  return out;
}

// Runs real handshakes with good and bad server certificates and compares what both ends report. A
// case with an empty want must succeed, and the server must then have seen the expected SNI.
TEST(UTLSConnTest, VerifiesTheServerAsTheStandardClientDoes) {
  Authority ca, stranger("Stranger Root");
  // The bad leaves differ from the good one in one respect each: wrong has another name under the
  // same authority, foreign has the right name under another authority. A refusal thus has a
  // single cause.
  Pem right = ca.Leaf("example.test");
  Pem wrong = ca.Leaf("wrong.test");
  Pem foreign = stranger.Leaf("example.test");
  std::string right_pin = SpkiDigest(right.cert);
  struct Case {
    const char* name;
    const Pem* served;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::string want;  // empty: the handshake succeeds
    std::string sni;
  };
  const std::vector<Case> cases = {
      {"trusted and named", &right, [](auto&) {}, "", "example.test"},
      {"wrong name", &wrong, [](auto&) {}, "tls: ", ""},
      {"unknown authority", &foreign, [](auto&) {}, "tls: ", ""},
      {"insecure takes anything", &foreign, [](auto& o) { o.insecure = true; }, "", "example.test"},
      {"no SNI, right name", &right, [](auto& o) { o.disable_sni = true; }, "", ""},
      {"no SNI, wrong name", &wrong, [](auto& o) { o.disable_sni = true; }, "tls: ", ""},
      {"pin matches", &right,
       [&](auto& o) {
         // The loop sets the authority's certificate for each case, and pins may not stand beside
         // it, so it is removed first.
         o.certificate.clear();
         o.certificate_public_key_sha256 = {option::Base64Bytes{right_pin}};
       },
       "", "example.test"},
      {"pin enforced with insecure", &wrong,
       [&](auto& o) {
         o.certificate.clear();
         // insecure turns off the chain check, yet the pin still applies: the server presents the
         // key of wrong while the pin is that of right, so the dial must fail and name the key
         // received.
         o.insecure = true;
         o.certificate_public_key_sha256 = {option::Base64Bytes{right_pin}};
       },
       "unrecognized remote public key: " + Base64Encode(SpkiDigest(wrong.cert)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = UTLS("firefox");
    // Set before the edit, so that a case can clear it again.
    o.certificate = Lines(ca.ca().cert);
    c.edit(o);
    auto client = NewClient(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto out = Shake(*client, NewServer(*c.served));
    if (c.want.empty()) {
      EXPECT_FALSE(out.client) << out.client.Text();
      // This is the name the server read from the hello. With disable_sni it must be empty even
      // though the client still verified one.
      EXPECT_EQ(out.server_state.server_name, c.sni);
    } else {
      ASSERT_TRUE(out.client);
      // Most failing cases give just the prefix "tls: ", as the wording behind it depends on the
      // reason; the pin case gives the whole text.
      EXPECT_EQ(out.client.Text().substr(0, c.want.size()), c.want) << out.client.Text();
      // The server must end with an error as well and not regard the handshake as complete.
      EXPECT_TRUE(out.server);
    }
  }
}

TEST(UTLSConnTest, OffersTheBrowsersProtocolsUnlessTold) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  struct Case {
    std::string fingerprint;
    // alpn is what the client is told to offer, and an empty list leaves the choice to the
    // browser's hello. server_alpn is what the server accepts.
    std::vector<std::string> alpn, server_alpn;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Both browsers offer h2 and http/1.1 of their own.
      {"chrome", {}, {"http/1.1"}, "http/1.1"},
      {"firefox", {}, {"h2"}, "h2"},
      {"firefox", {"x-test"}, {"h2", "x-test"}, "x-test"},
      {"", {"x-test"}, {"h2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + c.want);
    auto o = UTLS(c.fingerprint);
    o.certificate = Lines(ca.ca().cert);
    o.alpn = c.alpn;
    auto out = Shake(*NewClient(o), NewServer(leaf, c.server_alpn));
    // Marks the case with no protocol in common, "x-test" against "h2": the handshake must fail
    // and not go on without a protocol.
    if (c.want.empty()) {
      EXPECT_TRUE(out.client);
      continue;
    }
    ASSERT_FALSE(out.client) << out.client.Text();
    EXPECT_EQ(out.client_state.negotiated_protocol, c.want);
    EXPECT_TRUE(out.client_state.handshake_complete);
    // 0x0304 is TLS 1.3.
    EXPECT_EQ(out.client_state.version, 0x0304);
    // The server picks the suite, so the test asks for agreement between the two ends and not for
    // a fixed value.
    EXPECT_EQ(out.client_state.cipher_suite, out.server_state.cipher_suite);
    EXPECT_EQ(out.client_state.server_name, "example.test");
    ASSERT_EQ(out.client_state.peer_certificates.size(), 1u);
  }
}

TEST(UTLSConnTest, CarriesBothWaysAndHalfCloses) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  auto o = UTLS("chrome");
  o.certificate = Lines(ca.ca().cert);
  auto out =
      Shake(*NewClient(o), NewServer(leaf), [](ConnPtr client, ConnPtr server) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // More than a record each way, both directions in flight at once.
        std::string up(300 * 1024, 'u'), down(200 * 1024, 'd');
        // Captures nothing and takes its arguments by value, so they live in the coroutine's frame
        // while it is suspended. CloseWrite after the data gives the reader on the other end its
        // EOF.
        auto send = [](ConnPtr c, std::string data) -> asio::awaitable<Error> {
          auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
          if (!w) co_return w.error();
          co_return c->CloseWrite();
        };
        Error client_end, server_end;
        // The readers run beside the writers. 300 KiB one way and 200 KiB the other can be more
        // than the sockets hold, and writers with nobody reading would then stall. The results
        // come in the order of the operands: two texts, then two errors.
        auto got = co_await (ReadAll(server, &server_end) && ReadAll(client, &client_end) &&
                             send(client, up) && send(server, down));
        EXPECT_EQ(std::get<0>(got), up);
        EXPECT_EQ(std::get<1>(got), down);
        EXPECT_TRUE(server_end.Is(adapter::ErrEOF())) << server_end.Text();
        // The client gives ErrEOF after the server's closing alert; a stream that stopped without
        // one would have given "unexpected EOF".
        EXPECT_TRUE(client_end.Is(adapter::ErrEOF())) << client_end.Text();
        EXPECT_FALSE(std::get<2>(got)) << std::get<2>(got).Text();
      });
  EXPECT_FALSE(out.client) << out.client.Text();
}

TEST(UTLSConnTest, CloseWriteBeforeTheHandshakeFails) {
  auto o = UTLS("firefox");
  o.insecure = true;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await MakeTcpPair();
    // Client() does not start a handshake, so the connection is still in its first state when
    // CloseWrite is called.
    auto conn = (*NewClient(o))->Client(p.client);
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_EQ((*conn)->CloseWrite().Text(), "tls: CloseWrite called before handshake complete");
    (void)p.server->Close();
  }());
}

// The flow that leaves TLS (VLESS Vision): with exact records, the read of
// the peer's last record takes nothing of the plain bytes behind it.
TEST(UTLSConnTest, ExactRecordsLeaveWhatFollowsOnTheStream) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  auto o = UTLS("firefox");
  o.certificate = Lines(ca.ca().cert);
  auto out =
      Shake(*NewClient(o), NewServer(leaf), [](ConnPtr client, ConnPtr server) -> asio::awaitable<void> {
        auto* records = dynamic_cast<RecordConn*>(client.get());
        CO_ASSERT_TRUE(records != nullptr);
        // From here on, a read from the stream asks for no more than the current record still
        // lacks.
        records->SetExactRecords(true);
        std::string tls = "inside", plain = "outside";
        CO_ASSERT_TRUE(
            (co_await server->Write(std::span(reinterpret_cast<const uint8_t*>(tls.data()), tls.size())))
                .ok());
        // Written beneath TLS, so "outside" follows the encrypted record directly and may already
        // be waiting when the client reads. A read of full buffer size could take both.
        CO_ASSERT_TRUE((co_await server->NetConn()->Write(
                            std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())))
                           .ok());
        // Larger than both words together, so it is not the size of this buffer that ends the read
        // at the record.
        std::string got(64, '\0');
        auto n = co_await client->Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        CO_ASSERT_TRUE(n.ok());
        EXPECT_EQ(got.substr(0, *n), tls);
        // No decrypted bytes and no part of a record are held back, so going over to the raw
        // stream loses nothing.
        EXPECT_EQ(records->Buffered(), 0u);
        std::string raw(64, '\0');
        size_t have = 0;
        // TCP may deliver the 7 bytes in pieces, so reading goes on until they are all there.
        while (have < plain.size()) {
          auto m = co_await records->RawConn()->Read(
              std::span(reinterpret_cast<uint8_t*>(raw.data()) + have, 64 - have));
          CO_ASSERT_TRUE(m.ok());
          have += *m;
        }
        EXPECT_EQ(raw.substr(0, have), plain);
      });
  EXPECT_FALSE(out.client) << out.client.Text();
}

// Our own server, driven by hand, updates its keys mid-transfer and asks
// for ours: the client reads on, answers, and its next writes still open.
TEST(UTLSConnTest, FollowsKeyUpdatesBothWays) {
  namespace t13 = tarvo::tls13;
  auto id = t13::testing::SelfSigned("P-256");
  t13::ServerConfig sc;
  // Refers to id by reference; id is declared before the server and therefore outlives it.
  sc.get_certificate = [&](const t13::ClientHello&) -> Result<t13::ServerCertificate> {
    return t13::ServerCertificate{id.chain, id.key};
  };
  t13::Server server(sc);
  auto o = UTLS("firefox");
  o.insecure = true;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto p = co_await MakeTcpPair();
    auto made = (*NewClient(o))->Client(p.client);
    CO_ASSERT_TRUE(made.ok());
    ConnPtr conn = *made;
    std::string received;
    // Sends what the server has, then feeds it until `done`.
    auto pump = [&](std::function<bool()> done) -> asio::awaitable<Error> {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        // Output is sent before `done` is asked. A call whose condition is true from the start
        // thus still sends what the server has ready, and the rounds below use it that way.
        if (auto out = server.TakeOutput(); !out.empty()) {
          auto w = co_await p.server->Write(out);
          if (!w) co_return w.error();
        }
        if (done()) co_return Error();
        auto n = co_await p.server->Read(buf);
        if (!n) co_return n.error();
        if (Error e = server.Feed(std::span(buf).first(*n))) co_return e;
        auto data = server.TakeApplicationData();
        // Adds to what earlier calls collected, so a round has to clear it before waiting for its
        // own text.
        received.append(data.begin(), data.end());
      }
    };
    // The pump plays the server's side while the client shakes hands; it stops once the server has
    // completed the handshake.
    auto shake = co_await (conn->HandshakeContext(Context::Background()) &&
                           pump([&] { return server.handshake_complete(); }));
    CO_ASSERT_TRUE(!std::get<0>(shake) && !std::get<1>(shake));
    // Three rounds, so that keys derived from keys already updated are covered as well.
    for (int round = 0; round < 3; ++round) {
      const std::string down = "down " + std::to_string(round), up = "up " + std::to_string(round);
      // Queued ahead of the data, so "down" is encrypted under the new keys and the client can
      // open it only after following the update. request_peer obliges the client to update its own
      // keys in turn.
      CO_ASSERT_TRUE(!server.UpdateKeys(/*request_peer=*/true));
      CO_ASSERT_TRUE(!server.Write(std::span(reinterpret_cast<const uint8_t*>(down.data()), down.size())));
      CO_ASSERT_TRUE(!(co_await pump([] { return true; })));
      std::string got(64, '\0');
      // This read takes in the update and the data. No writer is active at this point, so the same
      // call also sends the client's answer.
      auto n = co_await conn->Read(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      CO_ASSERT_TRUE(n.ok());
      EXPECT_EQ(got.substr(0, *n), down);
      // Encrypted under the client's updated keys. The server can open it because the answer that
      // announces them went out first.
      auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
      CO_ASSERT_TRUE(w.ok());
      received.clear();
      // Ends when the whole text is in: "up 0" has 4 bytes, which may come over several reads.
      Error e = co_await pump([&] { return received.size() >= up.size(); });
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(received, up);
    }
    (void)p.client->Close();
    (void)p.server->Close();
  }());
}

// What a server sees: the browser's hello, not OpenSSL's, and the session
// ID a generator wrote into it.
TEST(UTLSConnTest, SendsTheBrowsersHello) {
  struct Case {
    std::string fingerprint;
    // An empty list stands for Chrome's shape. Its first suite is a GREASE value that can differ
    // between hellos, so the test checks its kind and not a fixed list.
    std::vector<uint16_t> suites;
  };
  const std::vector<Case> cases = {
      {"firefox", tarvo::tls13::FirefoxHello().cipher_suites},
      {"edge", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto o = UTLS(c.fingerprint);
    o.insecure = true;
    auto made = NewClient(o);
    ASSERT_TRUE(made.ok());
    std::vector<uint8_t> seen_by_generator;
    // A cast to a reference throws if the configuration lacks the interface, so the test would
    // fail here and not go on with a null pointer.
    dynamic_cast<WithSessionIDGenerator&>(**made).SetSessionIDGenerator(
        [&](std::span<const uint8_t> hello, std::span<uint8_t, 32> id) {
          // Copied, because the span is a view of bytes owned by the caller.
          seen_by_generator.assign(hello.begin(), hello.end());
          // Fills all 32 bytes with one value that can be looked for in the record below.
          std::fill(id.begin(), id.end(), 0x5a);
          return Error();
        });
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto p = co_await MakeTcpPair();
      auto conn = (*made)->Client(p.client);
      CO_ASSERT_TRUE(conn.ok());
      // Nobody answers this hello, so the handshake cannot finish and must not be awaited. It runs
      // detached with its own pointer to the connection while the test reads the hello at the
      // other end.
      asio::co_spawn(
          p.client->GetExecutor(),
          [conn = *conn]() -> asio::awaitable<void> {
            (void)co_await conn->HandshakeContext(Context::Background());
          },
          asio::detached);
      // Reads one TLS record by hand: the 5-byte header first, then as many bytes as it announces.
      // A length of 02 00 raises want to 5 + 512 = 517.
      std::vector<uint8_t> record(5);
      size_t have = 0, want = 5;
      while (have < want) {
        if (record.size() < want) record.resize(want);
        auto n = co_await p.server->Read(std::span(record).subspan(have, want - have));
        CO_ASSERT_TRUE(n.ok());
        have += *n;
        // Reads ask for no more than want - have, so have stops at exactly 5 and the length is
        // taken from a complete header.
        if (have == 5) want = 5 + (size_t(record[3]) << 8 | record[4]);
      }
      ja3::ClientHello hello;
      Error err = ja3::Compute(record, hello);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(hello.server_name, "example.test");
      if (!c.suites.empty()) {
        EXPECT_EQ(hello.cipher_suites, c.suites);
      } else {
        // Chrome's shape: a GREASE suite first.
        CO_ASSERT_TRUE(!(hello.cipher_suites.empty()));
        EXPECT_TRUE(tarvo::tls13::IsGrease(hello.cipher_suites[0]));
      }
      // The session ID (after type, length, version and random) is the
      // generator's, and it saw the hello with a zero one.
      EXPECT_EQ(record[5 + 4 + 2 + 32], 32);
      EXPECT_EQ(record[5 + 4 + 2 + 33], 0x5a);
      CO_ASSERT_TRUE(!(seen_by_generator.empty()));
      (void)(*conn)->Close();
      (void)p.server->Close();
    }());
  }
}

TEST(UTLSConnTest, SessionIdGeneratorErrorFailsTheDial) {
  auto o = UTLS("chrome");
  o.insecure = true;
  auto made = NewClient(o);
  ASSERT_TRUE(made.ok());
  dynamic_cast<WithSessionIDGenerator&>(**made).SetSessionIDGenerator(
      [](std::span<const uint8_t>, std::span<uint8_t, 32>) { return Error::New("no key for the hello"); });
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await MakeTcpPair();
    // The generator is called while the hello is being made, so its error has to come back as the
    // handshake's error.
    auto r = co_await ClientHandshake(Context::Background(), p.client, *made);
    CO_ASSERT_TRUE(!r.ok());
    // Searched for within the text, so words that the layers above put around it do not break the
    // test.
    EXPECT_NE(r.error().Text().find("no key for the hello"), std::string::npos) << r.error().Text();
    // Nothing left for the server: the hello never went out.
    (void)p.client->Close();
    Error end;
    // An empty result shows that the stream ended without a single byte having arrived.
    EXPECT_EQ(co_await ReadAll(p.server, &end), "");
  }());
}

// A configuration double for the dialer's ECH retry: it rejects every list
// but `accepted`, offering `offer` as the retry list, and otherwise hands
// the connection to a real configuration.
class RejectingConfig final : public ECHCapableConfig {
 public:
  RejectingConfig(ConfigPtr real, std::vector<uint8_t> accepted, std::vector<uint8_t> offer)
      : real_(std::move(real)), accepted_(std::move(accepted)), offer_(std::move(offer)) {}
  Result<ConnPtr> Client(adapter::StreamPtr conn) override {
    // Recorded for accepted and rejected lists alike, in the order of the attempts.
    lists_tried.push_back(list_);
    if (list_ == accepted_) return real_->Client(std::move(conn));
    auto offer = offer_;
    return ConnPtr(
        StdConn::New(std::move(conn), false, [offer]() -> Result<std::shared_ptr<const SslContext>> {
          // Client() itself succeeds; the rejection comes from the callback given to StdConn and
          // carries the offered list, which a dialer needs for its retry.
          return Error(std::make_shared<ECHRejectionError>(offer));
        }));
  }
  std::shared_ptr<Config> Clone() const override { return nullptr; }
  std::vector<std::string> NextProtos() const override { return {}; }
  Result<Record> STDConfig() const override { return Error::New("double"); }
  std::string ServerName() const override { return "example.test"; }
  void SetNextProtos(std::vector<std::string>) override {}
  void SetServerName(std::string) override {}
  std::vector<uint8_t> ECHConfigList() const override { return list_; }
  void SetECHConfigList(std::vector<uint8_t> list) override { list_ = std::move(list); }

  std::vector<std::vector<uint8_t>> lists_tried;

 private:
  ConfigPtr real_;
  // The starting list {0} equals none of the accepted lists in the cases, so the first attempt of
  // each is rejected.
  std::vector<uint8_t> accepted_, offer_, list_ = {0};
};

// Dials a loopback pair and runs the server's handshake on the far end.
class PairDialer final : public adapter::Dialer {
 public:
  explicit PairDialer(ServerConfigPtr server) : server_(std::move(server)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    ++dials;
    auto p = co_await MakeTcpPair();
    // Detached, because the client's handshake starts after this function has returned its stream.
    // The lambda owns copies of both pointers, which keeps them alive until the server's side is
    // done.
    asio::co_spawn(
        p.server->GetExecutor(),
        [s = p.server, server = server_]() -> asio::awaitable<void> {
          auto r = co_await ServerHandshake(Context::Background(), s, server);
          // Sent after a completed handshake, so the client can show that the retried connection
          // carries data.
          if (r) (void)co_await (*r)->Write(std::span(reinterpret_cast<const uint8_t*>("hi"), 2));
        },
        asio::detached);
    co_return p.client;
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("invalid argument");
  }
  int dials = 0;

 private:
  ServerConfigPtr server_;
};

// Checks that a rejection which offers a list leads to a second dial and not to a third, and that
// a rejection without one ends the attempt.
TEST(TlsDialerTest, RetriesOnceWithTheListAnEchRejectionOffers) {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  auto o = UTLS("firefox");
  o.certificate = Lines(ca.ca().cert);
  // The double accepts fresh alone, so offering stale makes the second attempt a rejection too.
  const std::vector<uint8_t> fresh = {7, 7}, stale = {9};
  struct Case {
    const char* name;
    std::vector<uint8_t> accepted, offer;
    int dials;
    std::string want;  // empty: the dial succeeds
  };
  // The dial counts follow from the offer: the first attempt with {0} is rejected, and a non-empty
  // offer adds one retry, which makes 2. An empty offer leaves it at 1. A dialer that retried
  // without limit would go past 2 in the stale case.
  const std::vector<Case> cases = {
      {"retry succeeds", fresh, fresh, 2, ""},
      {"second rejection returned", fresh, stale, 2, "tls: server rejected ECH"},
      {"no list offered, no retry", fresh, {}, 1, "tls: server rejected ECH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<RejectingConfig>(*NewClient(o), c.accepted, c.offer);
    auto inner = std::make_shared<PairDialer>(NewServer(leaf));
    auto dialer = NewDialer(inner, config);
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto conn = co_await dialer->DialContext(Context::Background(), "tcp4", Socksaddr());
      // Checked for failed dials as well, since the number of attempts is what tells a single
      // retry from none or many.
      EXPECT_EQ(inner->dials, c.dials);
      if (c.want.empty()) {
        CO_ASSERT_TRUE(conn.ok());
        std::string got(2, '\0');
        auto n = co_await (*conn)->Read(std::span(reinterpret_cast<uint8_t*>(got.data()), 2));
        CO_ASSERT_TRUE(n.ok());
        // The read may return one of the two bytes, so the comparison uses as much of "hi" as
        // arrived.
        EXPECT_EQ(got.substr(0, *n), std::string("hi").substr(0, *n));
        (void)(*conn)->Close();
      } else {
        CO_ASSERT_TRUE(!(conn.ok()));
        EXPECT_EQ(conn.error().Text(), c.want);
      }
    }());
    // The list a retry used stays for the next dial.
    if (c.dials == 2) {
      EXPECT_EQ(config->ECHConfigList(), c.offer);
    }
  }
}

}  // namespace
}  // namespace utls_cases
}  // namespace corvane::tls
