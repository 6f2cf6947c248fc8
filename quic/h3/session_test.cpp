/*
 * Drives two HTTP/3 sessions, or one server session against hand-written stream bytes, over a
 * simulated QUIC path and checks what both ends observe. Start connects the path, builds the
 * sessions on its connections and hooks Pump into the path's steps; Run then advances the path
 * until a predicate holds. Tests act through handler_, which answers inside the server's Process
 * call, and through on_pump_, which moves body bytes between two rounds of Process. Tests that
 * loop over cases reset the sessions before calling Start again, because Start replaces the path
 * whose connections the sessions refer to.
 */
#include "quic/h3/session.h"

#include <gtest/gtest.h>

#include <random>

#include "quic/testing/sim.h"

namespace tarvo::quic::h3 {
namespace {

using testing::SimPath;

// Takes ints so that frame bytes and character literals mix in one list; values must fit a byte,
// since the conversion keeps only the low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The fixed seed gives the same bytes on each run, and varied content makes lost, repeated or
// reordered pieces show up in a comparison.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// A client and a server connection on a simulated path, each with an
// HTTP/3 session (the client's may be left out to speak raw QUIC).
class H3Test : public ::testing::Test {
 protected:
  // The same options go to both sessions. With client_session false, client_ stays null and the
  // test writes its own streams on the client connection.
  struct Setup {
    SimPath::Options path;
    bool client_session = true;
    SessionOptions options;
  };

  void Start() { Start(Setup()); }
  void Start(Setup setup) {
    // This destroys the previous path and its connections, so sessions left from an earlier Start
    // must be gone by now.
    path_ = std::make_unique<SimPath>(setup.path);
    path_->Connect();
    // The server connection can still be null while the first packets travel, so it is tested
    // before it is used. The sessions are built after both handshakes, when their control and
    // QPACK streams can be opened.
    ASSERT_TRUE(path_->RunUntil([&] {
      return path_->server && path_->client->handshake_complete() && path_->server->handshake_complete();
    }));
    auto s = Session::Server(
        *path_->server, setup.options,
        [this](uint64_t id, const RequestHead& head) {
          // Recorded before the test's handler runs, so requests_ also counts requests that the
          // handler cancels or leaves unanswered.
          requests_.push_back({id, head});
          if (handler_) handler_(id, head);
        },
        [this](uint64_t id, uint64_t type) {
          // Records declined types too, which lets tests check what was offered and how often. An
          // unset take_type_ makes the hook return false, leaving the stream to HTTP/3.
          seen_types_.push_back({id, type});
          return take_type_ && type == *take_type_;
        });
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    if (setup.client_session) {
      auto c = Session::Client(*path_->client, setup.options);
      ASSERT_TRUE(c) << c.error().Text();
      client_ = std::move(*c);
    }
    // Installed only once server_ exists, because Pump uses it without a null check. The direct
    // call after it lets the sessions queue their opening streams without waiting for a step.
    path_->on_step = [this] { Pump(); };
    Pump();
  }

  // The first round brings newly received data into the sessions before on_pump_ looks at them;
  // the second hands what on_pump_ queued, and the room its reads made, back to the connections in
  // the same step.
  void Pump() {
    if (client_) client_->Process(path_->now());
    server_->Process(path_->now());
    if (on_pump_) on_pump_();
    if (client_) client_->Process(path_->now());
    server_->Process(path_->now());
  }

  // Pumps first because calls such as SendRequest only queue in the session; without it an idle
  // path might have nothing to send. A predicate that returns false simply lets the given time
  // pass.
  bool Run(const std::function<bool()>& pred, Duration limit = 60 * kSecond) {
    Pump();
    return path_->RunUntil(pred, limit);
  }

  // Writes all of data on a raw QUIC stream (small amounts only).
  static void WriteRaw(Connection& c, uint64_t id, const std::vector<uint8_t>& data, bool fin) {
    auto n = c.WriteStream(id, data, fin);
    ASSERT_TRUE(n) << n.error().Text();
    // A partial write fails the test instead of being retried, so data has to fit what the stream
    // accepts at once.
    ASSERT_EQ(*n, data.size());
  }

  // Makes a single read of at most 64 KiB. A failed read and a stream without data both give an
  // empty vector, and on failure fin keeps its old value, so callers that care about the error
  // read the connection directly.
  static std::vector<uint8_t> ReadRaw(Connection& c, uint64_t id, bool* fin = nullptr) {
    std::vector<uint8_t> out(65536);
    auto r = c.ReadStream(id, out);
    if (!r) return {};
    out.resize(r->bytes);
    if (fin) *fin = r->fin;
    return out;
  }

  // Declared ahead of the sessions so that it is destroyed after them: members go in reverse
  // order, and a session must not outlive its connection.
  std::unique_ptr<SimPath> path_;
  std::unique_ptr<Session> client_, server_;
  std::vector<std::pair<uint64_t, RequestHead>> requests_;
  std::vector<std::pair<uint64_t, uint64_t>> seen_types_;
  std::optional<uint64_t> take_type_;
  Session::RequestHandler handler_;
  // Runs on each Pump, including the one at the end of Start, so a callback has to cope with a
  // request that does not exist yet.
  std::function<void()> on_pump_;
};

TEST_F(H3Test, RequestAndResponseHeadersWithoutBodies) {
  handler_ = [this](uint64_t id, const RequestHead&) {
    ResponseHead resp{233, {{"Hysteria-UDP", "true"}, {"Hysteria-CC-RX", "auto"}}};
    // An Error converts to true when it holds a fault, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(server_->SendResponse(id, resp, true));
  };
  Start();
  RequestHead req{
      "POST", "https", "hysteria", "/auth", {{"Hysteria-Auth", "secret"}, {"Hysteria-CC-RX", "0"}}};
  auto id = client_->SendRequest(req, true);
  ASSERT_TRUE(id) << id.error().Text();
  // The header section alone does not show that the message ended. Waiting for BodyReadable as
  // well ensures that ReadBody below reports fin rather than zero bytes without it.
  ASSERT_TRUE(Run([&] { return client_->Response(*id) != nullptr && client_->BodyReadable(*id); }));

  ASSERT_EQ(requests_.size(), 1u);
  const RequestHead& got = requests_[0].second;
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.scheme, "https");
  EXPECT_EQ(got.authority, "hysteria");
  EXPECT_EQ(got.path, "/auth");
  // The lookups use other letter case than the sender did, so they hold only if names are compared
  // without regard to case.
  EXPECT_EQ(FindHeader(got.headers, "hysteria-auth"), "secret");
  EXPECT_EQ(FindHeader(got.headers, "HYSTERIA-CC-RX"), "0");

  const ResponseHead* resp = client_->Response(*id);
  EXPECT_EQ(resp->status, 233);
  EXPECT_EQ(FindHeader(resp->headers, "Hysteria-UDP"), "true");
  EXPECT_EQ(FindHeader(resp->headers, "hysteria-cc-rx"), "auto");
  uint8_t buf[16];
  auto body = client_->ReadBody(*id, buf);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->bytes, 0u);
  EXPECT_TRUE(body->fin);

  // The server never read the empty request body; releasing it lets both
  // sides forget the exchange.
  server_->Release(requests_[0].first);
  EXPECT_TRUE(Run([&] { return client_->stream_count() == 0 && server_->stream_count() == 0; }));
  EXPECT_FALSE(client_->error());
  EXPECT_FALSE(server_->error());
}

// The three cases are a line break that could pass for a second header, a space inside a name, and
// a pseudo-header that would compete with the path in RequestHead.
TEST_F(H3Test, RefusesHeadersThatWouldChangeTheMessage) {
  Start();
  const std::vector<RequestHead> bad = {
      {"GET", "https", "example", "/", {{"x-a", "one\r\nx-injected: two"}}},
      {"GET", "https", "example", "/", {{"bad name", "v"}}},
      {"GET", "https", "example", "/", {{":path", "/other"}}},
  };
  for (const auto& req : bad) {
    // The refusal comes from the call itself, so the path need not run. The count after the loop
    // shows that a refused request leaves no stream behind.
    auto id = client_->SendRequest(req, true);
    EXPECT_FALSE(id) << req.headers[0].name;
  }
  EXPECT_EQ(client_->stream_count(), 0u);
}

// Either end abandoning an exchange reaches the other end's reader with
// its code, and neither session keeps the stream afterwards.
TEST_F(H3Test, CancelledExchangeReachesThePeerReader) {
  std::optional<uint64_t> server_id;
  bool server_cancels = true;
  handler_ = [&](uint64_t id, const RequestHead&) {
    server_id = id;
    // This cancels from inside the handler, while the server's Process is still on the stack, so
    // the session has to tolerate losing a stream during its own callback.
    if (server_cancels) server_->Cancel(id, kRequestRejected);
  };
  for (bool by_server : {true, false}) {
    SCOPED_TRACE(by_server ? "server cancels" : "client cancels");
    server_cancels = by_server;
    server_id.reset();
    client_.reset();
    server_.reset();
    Start();
    // The request stays open, without end_stream, so the client still has a sending side to
    // abandon when it is the one that cancels.
    auto id = client_->SendRequest({"POST", "https", "example", "/", {}}, false);
    ASSERT_TRUE(id);
    ASSERT_TRUE(client_->WriteBody(*id, Bytes({1, 2, 3}), false));
    ASSERT_TRUE(Run([&] { return server_id.has_value(); }));
    if (!by_server) client_->Cancel(*id, kRequestCancelled);
    Session& reader = by_server ? *client_ : *server_;
    uint64_t reader_id = by_server ? *id : *server_id;
    Error err;
    // The three body bytes may be read before the failure arrives; the predicate drops them and
    // stops at the first error.
    ASSERT_TRUE(Run([&] {
      uint8_t buf[16];
      auto r = reader.ReadBody(reader_id, buf);
      if (!r) err = r.error();
      return bool(err);
    }));
    const auto* h3 = err.As<H3Error>();
    ASSERT_NE(h3, nullptr) << err.Text();
    EXPECT_EQ(h3->code(), by_server ? uint64_t(kRequestRejected) : uint64_t(kRequestCancelled));
    // The remote flag shows that the code came from the other end and was not produced by the
    // reader's own session.
    EXPECT_TRUE(h3->remote());
    EXPECT_TRUE(Run([&] { return client_->stream_count() == 0 && server_->stream_count() == 0; }));
    EXPECT_FALSE(client_->error());
    EXPECT_FALSE(server_->error());
  }
}

TEST_F(H3Test, HeaderSectionAboveTheLimitIsRefused) {
  Start();
  // The value alone is 70 * 1024 = 71680 bytes, above the default limit of 64 * 1024 = 65536. The
  // limit governs what a session accepts, so the client still queues the request and the refusal
  // comes from the server.
  RequestHead req{"GET", "https", "example", "/", {{"x-big", std::string(70 * 1024, 'a')}}};
  auto id = client_->SendRequest(req, true);
  ASSERT_TRUE(id) << id.error().Text();
  Error err;
  ASSERT_TRUE(Run([&] {
    uint8_t buf[16];
    auto r = client_->ReadBody(*id, buf);
    if (!r) err = r.error();
    return bool(err);
  }));
  const auto* h3 = err.As<H3Error>();
  ASSERT_NE(h3, nullptr) << err.Text();
  EXPECT_EQ(h3->code(), uint64_t(kExcessiveLoad));
  EXPECT_TRUE(requests_.empty());
  // The handler was not called, so no one could release the stream; the server has to forget it by
  // itself.
  EXPECT_TRUE(Run([&] { return server_->stream_count() == 0; }));
  // Requests within the limit still go through.
  auto ok = client_->SendRequest({"GET", "https", "example", "/", {{"x-big", std::string(1000, 'a')}}}, true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Run([&] { return requests_.size() == 1; }));
  EXPECT_FALSE(server_->error());
}

// The server echoes every request body back as the response body, moving
// bytes only as fast as each side's flow control lets them through.
TEST_F(H3Test, BodiesLargerThanTheFlowControlWindows) {
  struct Case {
    const char* name;
    size_t size;
    double loss;
  };
  // One MiB is 16 times the 64 KiB stream window and 8 times the 128 KiB connection window set
  // below, so a transfer finishes only if both windows keep being extended.
  const Case cases[] = {
      {"one MiB clean path", 1 << 20, 0},
      {"three MiB", 3 << 20, 0},
      {"one MiB with loss", 1 << 20, 0.02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    client_.reset();
    server_.reset();
    // The callbacks of the previous case refer to locals that are gone, and Start pumps before
    // this case could replace them if they were set later.
    on_pump_ = nullptr;
    handler_ = nullptr;

    Setup setup;
    setup.path.loss = c.loss;
    for (Config* cfg : {&setup.path.client_config, &setup.path.server_config}) {
      cfg->stream_receive_window = 64 * 1024;
      cfg->connection_receive_window = 128 * 1024;
    }
    // Both session buffers are smaller than the stream window, so the sessions' own limits come
    // into play along with QUIC's.
    setup.options.receive_buffer = 32 * 1024;
    setup.options.send_buffer = 48 * 1024;

    const std::vector<uint8_t> upload = RandomBytes(c.size, 7);
    std::vector<uint8_t> echoed;
    size_t sent = 0;
    bool client_fin = false;
    std::optional<uint64_t> server_id;
    std::vector<uint8_t> pending;  // read on the server, not yet queued back
    bool server_in_fin = false, server_out_fin = false;
    std::optional<uint64_t> client_id;
    int status = 0;

    handler_ = [&](uint64_t id, const RequestHead&) {
      server_id = id;
      EXPECT_FALSE(server_->SendResponse(id, {200, {}}, false));
    };
    on_pump_ = [&] {
      // Start already pumps, before SendRequest has produced an id.
      if (!client_id) return;
      if (sent < upload.size()) {
        // Passes fin on each attempt although fewer bytes may be taken. The test relies on the end
        // counting only once the whole remainder is accepted; otherwise the echo would come back
        // short.
        auto n = client_->WriteBody(*client_id, std::span(upload).subspan(sent), true);
        ASSERT_TRUE(n) << n.error().Text();
        sent += *n;
      }
      uint8_t buf[20000];
      if (server_id) {
        // Reading stops once 100000 bytes wait to be echoed. With reads of up to 20000 bytes,
        // pending stays below 120000, and what remains unread holds the client back.
        while (!server_in_fin && pending.size() < 100000) {
          auto r = server_->ReadBody(*server_id, buf);
          ASSERT_TRUE(r) << r.error().Text();
          pending.insert(pending.end(), buf, buf + r->bytes);
          // Taken before the zero-byte check, because the end can arrive on a read that carries no
          // data.
          server_in_fin = r->fin;
          if (r->bytes == 0) break;
        }
        // An empty pending still needs a call once the upload has ended: if the last bytes were
        // queued before fin was seen, this write carries only the end of the body.
        if (!server_out_fin && (!pending.empty() || server_in_fin)) {
          auto n = server_->WriteBody(*server_id, pending, server_in_fin);
          ASSERT_TRUE(n) << n.error().Text();
          pending.erase(pending.begin(), pending.begin() + ptrdiff_t(*n));
          // Until pending is empty the end has not been accepted, so later pumps offer the rest
          // together with fin again.
          server_out_fin = server_in_fin && pending.empty();
        }
      }
      // Copied while the response is available, since the client session forgets the stream after
      // the body has been read to its end.
      if (auto* resp = client_->Response(*client_id)) status = resp->status;
      while (!client_fin && client_->Response(*client_id)) {
        auto r = client_->ReadBody(*client_id, buf);
        ASSERT_TRUE(r) << r.error().Text();
        echoed.insert(echoed.end(), buf, buf + r->bytes);
        client_fin = r->fin;
        if (r->bytes == 0) break;
      }
    };
    Start(setup);
    auto id = client_->SendRequest({"PUT", "https", "example", "/echo", {}}, false);
    ASSERT_TRUE(id) << id.error().Text();
    client_id = *id;
    ASSERT_TRUE(Run([&] { return client_fin; }, 600 * kSecond))
        << "sent " << sent << " echoed " << echoed.size();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(echoed.size(), upload.size());
    EXPECT_TRUE(echoed == upload);
    // Neither side calls Release here: reading and sending both bodies to the end is enough for
    // the sessions to drop the stream.
    EXPECT_TRUE(Run([&] { return client_->stream_count() == 0 && server_->stream_count() == 0; }));
    EXPECT_FALSE(client_->error());
    EXPECT_FALSE(server_->error());
  }
}

// A slow reader holds the peer back instead of buffering without bound.
TEST_F(H3Test, UnreadBodyIsBoundedByFlowControl) {
  Setup setup;
  for (Config* cfg : {&setup.path.client_config, &setup.path.server_config}) {
    cfg->stream_receive_window = 64 * 1024;
    cfg->connection_receive_window = 128 * 1024;
  }
  setup.options.receive_buffer = 32 * 1024;
  // Caps what the client's connection takes from its session, so that sent reflects the server's
  // back pressure and not a large buffer on the sending side.
  setup.path.client_config.stream_send_buffer = 64 * 1024;
  std::optional<uint64_t> server_id;
  // The handler only notes the id; the body is left unread for the whole test.
  handler_ = [&](uint64_t id, const RequestHead&) { server_id = id; };
  Start(setup);
  auto id = client_->SendRequest({"PUT", "https", "example", "/", {}}, false);
  ASSERT_TRUE(id);
  const std::vector<uint8_t> big = RandomBytes(1 << 20, 3);
  size_t sent = 0;
  on_pump_ = [&] {
    if (sent < big.size()) sent += *client_->WriteBody(*id, std::span(big).subspan(sent), true);
  };
  // Lets 20 seconds pass so the transfer comes to a standstill; the result is ignored because the
  // predicate cannot hold.
  Run([] { return false; }, 20 * kSecond);
  ASSERT_TRUE(server_id);
  // What the server holds: its session's buffer plus at most the windows.
  EXPECT_LT(path_->server->stats().bytes_received, 400u * 1024);
  // and the writer feels it.
  EXPECT_LT(sent, big.size() / 2);
  EXPECT_FALSE(server_->error());
}

TEST_F(H3Test, TakeOverOfStreamsByFrameType) {
  take_type_ = 0x401;
  handler_ = [this](uint64_t id, const RequestHead&) {
    EXPECT_FALSE(server_->SendResponse(id, {204, {}}, true));
  };
  Start();
  Connection& cc = *path_->client;
  Connection& sc = *path_->server;

  // A taken stream whose two-byte frame type arrives one byte at a time.
  auto raw = cc.OpenStream(true);
  ASSERT_TRUE(raw);
  // The top two bits of 0x44 announce a two-byte QUIC integer. Its remaining bits and the next
  // byte give 0x04 * 256 + 0x01 = 0x401, the type the hook takes.
  WriteRaw(cc, *raw, Bytes({0x44}), false);
  // Gives the first byte time to arrive on its own; the hook must not be asked about half a type.
  Run([] { return false; }, 200 * kMillisecond);
  EXPECT_TRUE(seen_types_.empty());
  WriteRaw(cc, *raw, Bytes({0x01, 'h', 'e', 'l', 'l', 'o'}), false);
  // An ordinary request next to it still reaches the handler.
  auto req = client_->SendRequest({"GET", "https", "example", "/x", {}}, true);
  ASSERT_TRUE(req);
  ASSERT_TRUE(Run([&] { return seen_types_.size() == 2 && client_->Response(*req); }));

  EXPECT_EQ(seen_types_[0], std::make_pair(*raw, uint64_t(0x401)));
  EXPECT_EQ(seen_types_[1], std::make_pair(*req, uint64_t(0x01)));  // HEADERS
  // Two streams were offered to the hook but only one became a request, so the taken one did not
  // reach HTTP/3.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].first, *req);
  EXPECT_EQ(requests_[0].second.path, "/x");
  EXPECT_EQ(client_->Response(*req)->status, 204);

  // Everything after the frame type stays on the stream for its new owner,
  // and its answer reaches the client untouched by either session.
  std::vector<uint8_t> rest = ReadRaw(sc, *raw);
  EXPECT_EQ(rest, Bytes({'h', 'e', 'l', 'l', 'o'}));
  // To HTTP/3 the leading 0x00 would be a DATA frame type. The client session did not open this
  // stream, so it has to leave these bytes for the raw read below.
  WriteRaw(sc, *raw, Bytes({0x00, 0x00, 0x00, 'o', 'k'}), true);
  WriteRaw(cc, *raw, Bytes({'!'}), true);
  std::vector<uint8_t> answer;
  bool fin = false;
  // The answer may arrive in pieces, so they are collected across steps, and reading stops once
  // fin has been seen.
  ASSERT_TRUE(Run([&] {
    if (!fin && cc.StreamReadable(*raw)) {
      auto b = ReadRaw(cc, *raw, &fin);
      answer.insert(answer.end(), b.begin(), b.end());
    }
    return fin;
  }));
  EXPECT_EQ(answer, Bytes({0x00, 0x00, 0x00, 'o', 'k'}));
  bool sfin = false;
  EXPECT_EQ(ReadRaw(sc, *raw, &sfin), Bytes({'!'}));
  EXPECT_TRUE(sfin);
  EXPECT_FALSE(client_->error());
  EXPECT_FALSE(server_->error());
}

// Without a hook that wants it, a stream with an unknown frame type is
// HTTP/3's to judge; the session does not fail on the hook's say alone.
TEST_F(H3Test, StreamsTheHookDeclinesGoToHttp3) {
  take_type_ = 0x401;
  Start();
  auto req = client_->SendRequest({"GET", "https", "example", "/", {}}, true);
  ASSERT_TRUE(req);
  ASSERT_TRUE(Run([&] { return requests_.size() == 1; }));
  // One entry means that the request was offered once and that the client's unidirectional control
  // and QPACK streams were not offered at all.
  EXPECT_EQ(seen_types_.size(), 1u);
  // The request was not answered or released, so the server still keeps its stream.
  EXPECT_EQ(server_->stream_count(), 1u);
}

// Faults of the peer on its control stream close the connection with the
// HTTP/3 error code that names them, seen by both ends.
TEST_F(H3Test, MalformedControlStreamClosesWithItsErrorCode) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> streams;  // raw unidirectional streams the client opens
    bool fin;
    uint64_t code;
    bool reset = false;  // the client resets its streams after writing them
  };
  // A stream starts with its type, 0x00 for control or 0x02 for the QPACK encoder, and control
  // frames follow as type, length and payload. So 00 04 00 00 00 is a control stream with an empty
  // SETTINGS frame (04 00) and an empty DATA frame (00 00).
  const std::vector<Case> cases = {
      {"DATA before SETTINGS", {Bytes({0x00, 0x00, 0x00})}, false, kMissingSettings},
      {"DATA after SETTINGS", {Bytes({0x00, 0x04, 0x00, 0x00, 0x00})}, false, kFrameUnexpected},
      {"HEADERS on the control stream", {Bytes({0x00, 0x04, 0x00, 0x01, 0x00})}, false, kFrameUnexpected},
      {"second SETTINGS", {Bytes({0x00, 0x04, 0x00, 0x04, 0x00})}, false, kFrameUnexpected},
      {"HTTP/2 setting", {Bytes({0x00, 0x04, 0x02, 0x02, 0x00})}, false, kSettingsError},
      {"control stream closed", {Bytes({0x00, 0x04, 0x00})}, true, kClosedCriticalStream},
      {"two control streams",
       {Bytes({0x00, 0x04, 0x00}), Bytes({0x00, 0x04, 0x00})},
       false,
       kStreamCreationError},
      {"control stream reset", {Bytes({0x00, 0x04, 0x00})}, false, kClosedCriticalStream, true},
      {"QPACK encoder stream reset",
       {Bytes({0x00, 0x04, 0x00}), Bytes({0x02})},
       false,
       kClosedCriticalStream,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset();
    server_.reset();
    Setup raw;
    // A client session would open a control stream of its own, and the hand-written one would then
    // be a second, failing with a different code.
    raw.client_session = false;
    Start(raw);
    Connection& cc = *path_->client;
    for (const auto& bytes : c.streams) {
      auto id = cc.OpenStream(false);
      ASSERT_TRUE(id);
      WriteRaw(cc, *id, bytes, c.fin);
      if (c.reset) {
        // Lets the type byte arrive first: a reset can overtake or discard stream data, and the
        // server would then not know which kind of stream was lost.
        Run([] { return false; }, 100 * kMillisecond);
        // Comparing addresses picks the last stream, which works because the loop variable is a
        // reference. In the QPACK case the control stream stays open, so the error must come from
        // the encoder stream.
        if (&bytes == &c.streams.back()) cc.ResetStream(*id, kNoError);
      }
    }
    ASSERT_TRUE(Run([&] { return cc.closing(); }));
    const CloseInfo& ci = cc.close_info();
    // Seen from the client the peer closed the connection, while the server's own error below is
    // not remote, because it chose the code itself.
    EXPECT_EQ(ci.kind, CloseInfo::Kind::kPeer);
    EXPECT_TRUE(ci.application);
    EXPECT_EQ(ci.code, c.code) << ci.reason;
    const auto* h3 = server_->error().As<H3Error>();
    ASSERT_NE(h3, nullptr) << server_->error().Text();
    EXPECT_EQ(h3->code(), c.code);
    EXPECT_FALSE(h3->remote());
  }
}

// Faults on a request stream: a malformed message costs only its stream, a
// broken frame sequence the whole connection. None reaches the handler.
TEST_F(H3Test, MalformedRequestStreams) {
  // One of the two codes is zero in each case, and conn_code decides which outcome is awaited.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t stream_code;  // the stream is reset with it, the session lives on
    uint64_t conn_code;    // or the connection closes with it
  };
  // Frames are type, length and payload. In the last case 01 05 00 announces five payload bytes,
  // but the stream ends after one.
  const std::vector<Case> cases = {
      // HEADERS with only ":method GET" from the static table.
      {"no path or scheme", Bytes({0x01, 0x03, 0x00, 0x00, 0xd1}), kMessageError, 0},
      {"DATA before HEADERS", Bytes({0x00, 0x01, 'x'}), 0, kFrameUnexpected},
      {"frame cut by the end of the stream", Bytes({0x01, 0x05, 0x00}), 0, kFrameError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.reset();
    server_.reset();
    requests_.clear();
    Setup raw;
    raw.client_session = false;
    Start(raw);
    Connection& cc = *path_->client;
    auto id = cc.OpenStream(true);
    ASSERT_TRUE(id);
    WriteRaw(cc, *id, c.bytes, true);
    if (c.conn_code != 0) {
      ASSERT_TRUE(Run([&] { return cc.closing(); }));
      EXPECT_EQ(cc.close_info().code, c.conn_code) << cc.close_info().reason;
    } else {
      Error err;
      ASSERT_TRUE(Run([&] {
        if (cc.StreamReadable(*id)) {
          uint8_t buf[64];
          auto r = cc.ReadStream(*id, buf);
          if (!r) err = r.error();
        }
        return bool(err);
      }));
      // No HTTP/3 session runs on this side, so the reset surfaces as the connection's own error
      // type carrying the HTTP/3 code.
      const auto* reset = err.As<StreamResetError>();
      ASSERT_NE(reset, nullptr) << err.Text();
      EXPECT_EQ(reset->code(), c.stream_code);
      EXPECT_FALSE(server_->error());
      EXPECT_FALSE(cc.closing());
    }
    EXPECT_TRUE(requests_.empty());
  }
}

TEST_F(H3Test, ClientRefusesBidirectionalStreamsFromTheServer) {
  Start();
  // Opens the stream on the connection itself, since the session's interface has no call for a
  // server to start one.
  auto id = path_->server->OpenStream(true);
  ASSERT_TRUE(id);
  WriteRaw(*path_->server, *id, Bytes({0x01, 0x00}), false);
  // Waiting on the server's connection shows that the client's close crossed the path, not only
  // that the client decided on it.
  ASSERT_TRUE(Run([&] { return path_->server->closing(); }));
  EXPECT_EQ(path_->server->close_info().code, uint64_t(kStreamCreationError));
  const auto* h3 = client_->error().As<H3Error>();
  ASSERT_NE(h3, nullptr);
  EXPECT_EQ(h3->code(), uint64_t(kStreamCreationError));
  // The server's session learns the peer's verdict too.
  const auto* seen = server_->error().As<H3Error>();
  ASSERT_NE(seen, nullptr) << server_->error().Text();
  EXPECT_TRUE(seen->remote());
}

}  // namespace
}  // namespace tarvo::quic::h3
