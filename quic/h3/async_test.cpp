// HTTP/3 client and server on the asynchronous endpoint, over loopback UDP.
#include "quic/h3/async.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace tarvo::quic::h3 {
namespace {
namespace asio = boost::asio;
using asio::awaitable;

// Completion handler that drops a spawned coroutine's exception. The tests that use it read
// results through captured variables instead.
void Swallow(std::exception_ptr) {}

// The same size and seed give the same bytes on each run, because mt19937 is fully specified by
// the standard. A failing comparison can therefore be repeated exactly.
std::vector<uint8_t> RandomBody(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Client, listener and handlers share the one io_context, driven by the test's own thread, so
// tests and handlers touch common counters without locks. io_ is declared first and so destroyed
// last, after the sockets and listener built on its executor.
class H3AsyncTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port for each socket; tests learn the server's through
  // listener_->Addr(). Looping tests call this again between cases, as Run closes the listener and
  // client socket. It replaces those two and the client's TLS context but keeps io_ and cert_.
  void SetUp() override {
    auto sc = testing::ServerTls(cert_);
    client_tls_ = *TlsContext::Create(false, testing::ClientTls(cert_));
    auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto ss = UdpPacketSocket::Bind(io_.get_executor(), any);
    ASSERT_TRUE(ss) << ss.error().Text();
    listener_ = *Listener::Create(io_.get_executor(), *ss, *TlsContext::Create(true, sc), {});
    client_socket_ = *UdpPacketSocket::Bind(io_.get_executor(), any);
  }

  // The closure reads the fixture's fields when it is called, not when it is made, so it dials
  // whatever listener and socket the fixture holds at that moment.
  Client::DialFn Dialer() {
    return [this]() { return Dial(client_socket_, listener_->Addr(), client_tls_, {}); };
  }

  // Serves with server until f finishes (or a time limit passes).
  template <typename F>
  void Run(Server& server, F f) {
    // Serving runs beside the client rather than before it: the coroutine is only spawned here and
    // makes progress once RunClient drives io_. Its outcome is dropped, since the tests judge what
    // the client sees.
    asio::co_spawn(io_, server.Serve(listener_), [](std::exception_ptr, Error) {});
    RunClient(std::move(f));
  }

  // Runs f, then closes the listener and the client socket.
  template <typename F>
  void RunClient(F f) {
    // f stays in this function's frame while its coroutine runs. That matters because a coroutine
    // lambda reaches its captures through the closure object, which has to outlive it.
    bool done = tarvo::quic::testing::RunFor(
        io_,
        [&]() -> awaitable<void> {
          co_await f();
          listener_->Close();
          client_socket_->Close();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(done) << "timed out";
    // Closing the listener and socket wakes coroutines that still wait on them. These extra turns
    // let them run on while the server and client of the calling test still exist.
    io_.run_for(std::chrono::milliseconds(100));
  }

  asio::io_context io_;
  testing::TestCert cert_ = testing::MakeTestCert();
  std::shared_ptr<TlsContext> client_tls_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<UdpPacketSocket> client_socket_;
};

// The server echoes the request body after a header naming its length, so
// both directions carry every byte.
Server EchoServer() {
  return Server([](H3Stream st) -> awaitable<void> {
    // The whole body is read before anything is answered, so a client may send all of its body
    // first and start reading afterwards.
    auto body = co_await st.ReadAll();
    if (!body) {
      // A body that broke off has no echo; the stream is cancelled with an error code, so the
      // client gets a failure and not a short answer.
      co_await st.Cancel(kInternalError);
      co_return;
    }
    ResponseHead head;
    head.status = 200;
    head.headers.push_back({"x-length", std::to_string(body->size())});
    head.headers.push_back({"x-path", st.request().path});
    // Respond yields an error that tests true on failure, so the body is written only after the
    // head was accepted. The head does not end the stream; Write does, even for an empty body,
    // where it carries nothing but the end.
    if (co_await st.Respond(head, false)) co_return;
    co_await st.Write(*body, true);
  });
}

TEST_F(H3AsyncTest, RoundTripsCarryBodiesIntactBothWays) {
  Server server = EchoServer();
  Client client(Dialer());
  struct Case {
    const char* path;
    size_t size;
  };
  // The big case is 3145745 bytes, which is 192 * 16384 + 17, so it spans many reads and ends in
  // an odd-sized rest. The empty case checks a message that has an end but no bytes.
  const Case cases[] = {{"/empty", 0}, {"/small", 1000}, {"/big", 3 * 1024 * 1024 + 17}};
  Run(server, [&]() -> awaitable<void> {
    // Requests in turn share one connection.
    for (const auto& c : cases) {
      auto body = RandomBody(c.size, unsigned(c.size));
      // The body is copied into the request, which leaves the original to compare with the echo
      // after the request has been moved away.
      Request req{{"POST", "https", "localhost", c.path, {}}, body};
      auto r = co_await client.RoundTrip(std::move(req));
      if (!r) {
        // ADD_FAILURE with continue stands in for ASSERT, whose plain return statement does not
        // compile inside a coroutine.
        ADD_FAILURE() << c.path << ": " << r.error().Text();
        continue;
      }
      EXPECT_EQ(r->head.status, 200) << c.path;
      EXPECT_EQ(FindHeader(r->head.headers, "x-length"), std::to_string(c.size)) << c.path;
      EXPECT_EQ(FindHeader(r->head.headers, "x-path"), c.path);
      EXPECT_TRUE(r->body == body) << c.path << ": body differs, " << r->body.size() << " bytes";
    }
  });
}

TEST_F(H3AsyncTest, StreamedBodyArrivesInPiecesAndEndsCleanly) {
  Server server = EchoServer();
  Client client(Dialer());
  auto body = RandomBody(2 * 1024 * 1024, 7);
  Run(server, [&]() -> awaitable<void> {
    RequestHead put{"PUT", "https", "localhost", "/stream", {}};
    auto st = co_await client.Open(put, false);
    EXPECT_TRUE(st) << st.error().Text();
    if (!st) co_return;
    // Written in uneven pieces, the last one with the end of the body.
    size_t off = 0, piece = 1;
    while (off < body.size()) {
      size_t n = std::min(piece, body.size() - off);
      // The pieces grow as 1, 4, 13, 40, 121 and so on. Thirteen of them make 1195735 bytes; the
      // fourteenth would be 2391484, so it is cut to the 901417 left of the 2097152. Only there
      // does off + n reach the body's size and end the stream.
      piece = piece * 3 + 1;
      auto err = co_await st->Write(std::span(body).subspan(off, n), off + n == body.size());
      EXPECT_FALSE(err) << err.Text();
      if (err) co_return;
      off += n;
    }
    // Reading starts after the last write, which works because the echo handler answers only once
    // it has the complete body.
    auto head = co_await st->ReadResponse();
    EXPECT_TRUE(head && head->status == 200);
    auto got = co_await st->ReadAll();
    EXPECT_TRUE(got && *got == body);
    // A second request after the streamed one still works on the same client.
    Request after{{"GET", "https", "localhost", "/after", {}}, {}};
    auto r = co_await client.RoundTrip(std::move(after));
    EXPECT_TRUE(r && r->head.status == 200 && r->body.empty());
  });
}

TEST_F(H3AsyncTest, ReadAllStopsAtItsLimit) {
  Server server = EchoServer();
  Client client(Dialer());
  Run(server, [&]() -> awaitable<void> {
    RequestHead post{"POST", "https", "localhost", "/limit", {}};
    auto st = co_await client.Open(post, false);
    if (!st) {
      ADD_FAILURE() << st.error().Text();
      co_return;
    }
    auto big = RandomBody(100000, 1);
    co_await st->Write(big, true);
    auto head = co_await st->ReadResponse();
    EXPECT_TRUE(head);
    // 100000 bytes come back against a limit of 1000. The call has to fail as a whole; a result
    // cut to the first 1000 bytes would not pass.
    auto got = co_await st->ReadAll(1000);
    EXPECT_FALSE(got);
  });
}

TEST_F(H3AsyncTest, ClaimedStreamsReachTheirOwnerAndRequestsStillServe) {
  Server server = EchoServer();
  std::vector<uint64_t> claimed_types;
  // The first function decides by frame type alone whether a stream is claimed; the second then
  // owns the stream. Requests start with another type and go on to the echo handler.
  server.SetTakeOver([](uint64_t type) { return type == 0x401; },
                     [&](QuicStream st, uint64_t type) -> awaitable<void> {
                       claimed_types.push_back(type);
                       // Echo everything after the frame type, reversed.
                       std::vector<uint8_t> got, buf(4096);
                       for (;;) {
                         auto r = co_await st.Read(buf);
                         if (!r) co_return;
                         // Bytes are stored before fin is looked at, because one read can deliver
                         // the last bytes and the end together.
                         got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
                         if (r->fin) break;
                       }
                       std::reverse(got.begin(), got.end());
                       co_await st.Write(got, true);
                     });
  // Built outside the coroutine: braced lists in coroutine bodies trip GCC 12.
  const std::vector<uint8_t> msg = {0x44, 0x01, 'a', 'b', 'c', 'd'};
  // The first two bytes of msg are the frame type as a QUIC variable-length number: 0x44 has the
  // top bits 01, meaning two bytes, and (0x44 & 0x3f) << 8 | 0x01 is 0x401. The owner sees just
  // the four letters after it, hence the expected answer "dcba".
  const std::vector<uint8_t> small = {1, 2, 3}, reversed = {'d', 'c', 'b', 'a'};
  Run(server, [&]() -> awaitable<void> {
    // Dialled by hand because the test needs the connection itself to open a raw stream; the
    // client's dial function then returns this same connection.
    auto qc = co_await Dial(client_socket_, listener_->Addr(), client_tls_, {});
    if (!qc) {
      ADD_FAILURE() << qc.error().Text();
      co_return;
    }
    // The HTTP/3 client shares the connection with the raw stream.
    Client client([qc = *qc]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> { co_return qc; });
    auto raw = co_await (*qc)->OpenStream(true);
    if (!raw) {
      ADD_FAILURE() << raw.error().Text();
      co_return;
    }
    EXPECT_FALSE(co_await raw->Write(msg, true));
    Request next{{"POST", "https", "localhost", "/next", {}}, small};
    // The request is made while the raw stream's answer is still unread, so both kinds of stream
    // are in use on the connection at once.
    auto r = co_await client.RoundTrip(std::move(next));
    EXPECT_TRUE(r && r->head.status == 200 && r->body == small);
    std::vector<uint8_t> answer, buf(64);
    for (;;) {
      auto rr = co_await raw->Read(buf);
      if (!rr) {
        ADD_FAILURE() << rr.error().Text();
        co_return;
      }
      answer.insert(answer.end(), buf.begin(), buf.begin() + ptrdiff_t(rr->bytes));
      if (rr->fin) break;
    }
    EXPECT_EQ(answer, reversed);
  });
  // Exactly one entry shows that the claimed stream was offered once and that the request's stream
  // was not handed over.
  EXPECT_EQ(claimed_types, std::vector<uint64_t>({0x401}));
}

// Handlers that own their captures (as a protocol layered on the server
// does) keep running after the connection closed under them: their closures
// must live as long as their coroutines, not as long as the connection.
TEST_F(H3AsyncTest, HandlersOwningTheirCapturesOutliveTheirConnection) {
  // Held by shared_ptr and captured by value in the handlers, so the counters stay valid however
  // long a handler goes on running.
  struct State {
    int claimed = 0, requests = 0, finished = 0;
    bool served = false;
  };
  // The gate is a timer that does not expire by itself. Moving its expiry later ends the pending
  // waits, which makes it work as an event that many coroutines can wait for.
  auto state = std::make_shared<State>();
  // Claimed streams go on once the server is done with their connection and
  // has dropped everything it kept for it.
  auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  Server server([state](H3Stream st) -> awaitable<void> {
    ++state->requests;
    auto body = co_await st.ReadAll();  // fails once the connection closes
    EXPECT_FALSE(body);
    ++state->finished;
  });
  server.SetTakeOver([](uint64_t type) { return type == 0x401; },
                     [state, gate](QuicStream st, uint64_t) -> awaitable<void> {
                       ++state->claimed;
                       std::vector<uint8_t> buf(64);
                       for (;;) {
                         auto r = co_await st.Read(buf);
                         if (!r || r->fin) break;
                       }
                       boost::system::error_code ec;
                       // Changing the timer's expiry completes this wait with operation_aborted.
                       // redirect_error puts that in ec, where a plain use_awaitable would throw
                       // and skip the lines below.
                       co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                       EXPECT_TRUE(state->served);
                       ++state->finished;
                     });
  constexpr int kClaimed = 3, kRequests = 2;
  const std::vector<uint8_t> frame_type = {0x44, 0x01};
  // One connection is accepted and served by hand instead of through Serve, so that the moment
  // ServeConnection returns can be recorded in served.
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        auto conn = co_await listener_->Accept();
        if (!conn) co_return;
        co_await server.ServeConnection(*conn);
        state->served = true;
      },
      asio::detached);
  RunClient([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto qc = co_await Dial(client_socket_, listener_->Addr(), client_tls_, {});
    if (!qc) {
      ADD_FAILURE() << qc.error().Text();
      co_return;
    }
    Client client([qc = *qc]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> { co_return qc; });
    for (int i = 0; i < kClaimed; ++i) {
      auto st = co_await (*qc)->OpenStream(true);
      // Only the frame type is sent, without an end, so the claimed handler gets its stream and
      // then waits in Read. The requests below are left open in the same way and wait in ReadAll.
      if (st) co_await st->Write(frame_type, false);
    }
    RequestHead post{"POST", "https", "localhost", "/open", {}};
    for (int i = 0; i < kRequests; ++i) co_await client.Open(post, false);
    asio::steady_timer t(ex);
    // Polls up to 500 times at 20 ms, 10 seconds in all, and then returns without failing; the
    // checks after RunClient report what did not happen. Three such waits fit in RunClient's 60
    // seconds.
    auto wait_for = [&](auto done) -> awaitable<void> {
      for (int i = 0; i < 500 && !done(); ++i) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    co_await wait_for([&] { return state->claimed + state->requests == kClaimed + kRequests; });
    // Every handler is waiting on its stream when the connection goes.
    (*qc)->Close(kNoError);
    // Here finished is 2, the request handlers alone: the three claimed ones have lost their
    // streams but still stand at the gate. Opening it after served is set is what makes their own
    // check of served hold.
    co_await wait_for([&] { return state->served && state->finished == kRequests; });
    // An expiry in the past both releases the handlers already waiting and lets a later wait
    // finish at once, so none can miss the opening.
    gate->expires_at(asio::steady_timer::time_point::min());
    co_await wait_for([&] { return state->finished == kClaimed + kRequests; });
  });
  EXPECT_EQ(state->claimed, kClaimed);
  EXPECT_EQ(state->requests, kRequests);
  EXPECT_TRUE(state->served);
  EXPECT_EQ(state->finished, kClaimed + kRequests);
}

TEST_F(H3AsyncTest, HandlerThatNeverAnswersResetsTheStream) {
  struct Case {
    const char* name;
    bool throws;
  };
  // Returning without a response and throwing are the two ways a handler can end and leave its
  // request unanswered. In both the client has to get an error with some text rather than wait.
  for (const Case c : {Case{"returns", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    if (c.throws) SetUp();  // the case before closed the listener and socket
    bool throws = c.throws;
    Server server([throws](H3Stream) -> awaitable<void> {
      if (throws) throw std::runtime_error("handler fault");
      co_return;
    });
    Client client(Dialer());
    Run(server, [&]() -> awaitable<void> {
      Request get{{"GET", "https", "localhost", "/", {}}, {}};
      auto r = co_await client.RoundTrip(std::move(get));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Text(), "");
      }
    });
  }
}

TEST_F(H3AsyncTest, ConcurrentRequestsShareOneDial) {
  Server server = EchoServer();
  int dials = 0;
  // Counts its calls, so the test can tell one shared connection from one per request.
  Client client([&]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> {
    ++dials;
    co_return co_await Dial(client_socket_, listener_->Addr(), client_tls_, {});
  });
  constexpr int kRequests = 4;
  int ok = 0;
  Run(server, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [&](int i) -> awaitable<void> {
      // Each request has its own size, 10000 to 10003, and its own seed, so an answer delivered to
      // the wrong request would not compare equal and would not be counted.
      auto body = RandomBody(10000 + size_t(i), unsigned(i));
      Request req{{"POST", "https", "localhost", "/c", {}}, body};
      auto r = co_await client.RoundTrip(std::move(req));
      if (r && r->body == body) ++ok;
    };
    // All four start before any connection exists, so they meet while the first dial is still
    // under way. The loop below keeps their closure in scope for up to 200 waits of 20 ms.
    for (int i = 0; i < kRequests; ++i) asio::co_spawn(ex, one(i), asio::detached);
    asio::steady_timer t(ex);
    for (int i = 0; i < 200 && ok < kRequests; ++i) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(dials, 1);
}

// co_spawn wants a default-constructible result: the request's lands in *out.
awaitable<void> RoundTripInto(Client* client, Request req, std::optional<Result<Response>>* out) {
  *out = co_await client->RoundTrip(std::move(req));
}

// A request cancelled while its dial runs returns at once; the dial is not
// cut short halfway and its connection is not left behind: it serves the
// client's next request, or closes once the client is gone.
TEST_F(H3AsyncTest, CancelledRequestAbandonsItsDial) {
  struct Case {
    const char* name;
    bool destroy_client;
  };
  for (const Case c : {Case{"kept for the next request", false}, Case{"dropped with the client", true}}) {
    SCOPED_TRACE(c.name);
    if (c.destroy_client) SetUp();  // the case before closed the listener and socket
    Server server = EchoServer();
    auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    int dials = 0;
    bool dial_finished = false;
    // A weak pointer watches the connection without keeping it alive; expired() then tells whether
    // the client has let go of it.
    std::weak_ptr<QuicConnection> dialed;
    auto client = std::make_unique<Client>([&, gate]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> {
      ++dials;
      boost::system::error_code ec;
      // Holds the dial half done until the test opens the gate, which gives a fixed point at which
      // to cancel the request.
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto qc = co_await Dial(client_socket_, listener_->Addr(), client_tls_, {});
      EXPECT_TRUE(qc) << qc.error().Text();
      if (qc) dialed = *qc;
      dial_finished = true;
      co_return qc;
    });
    const bool destroy_client = c.destroy_client;
    Run(server, [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex);
      auto wait_for = [&](auto done) -> awaitable<void> {
        for (int i = 0; i < 500 && !done(); ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
      };
      // Two requests wait for one dial; one of them is cancelled.
      std::optional<Result<Response>> cancelled, other;
      asio::cancellation_signal cancel;
      Request get{{"GET", "https", "localhost", "/", {}}, {}};
      // The request is passed by value, as get is used again below. The bound slot ties cancel to
      // this one coroutine and leaves the other request alone.
      asio::co_spawn(ex, RoundTripInto(client.get(), get, &cancelled),
                     asio::bind_cancellation_slot(cancel.slot(), Swallow));
      if (!destroy_client) asio::co_spawn(ex, RoundTripInto(client.get(), get, &other), Swallow);
      co_await wait_for([&] { return dials == 1; });
      // Terminal is the kind of cancellation that coroutines started by co_spawn react to by
      // default. The wait before it makes sure that the dial has begun.
      cancel.emit(asio::cancellation_type::terminal);
      // The gate is still shut here, so a result now proves that the cancelled request did not
      // wait for its dial.
      co_await wait_for([&] { return cancelled.has_value(); });
      EXPECT_TRUE(cancelled && !*cancelled && cancelled->error().Is(ErrCancelled()))
          << (cancelled ? cancelled->error().Text() : "still waiting");
      // The client goes before the gate opens, so the dial finishes with nobody left to take its
      // connection.
      if (destroy_client) client.reset();
      gate->expires_at(asio::steady_timer::time_point::min());
      if (destroy_client) {
        // Nobody wants the connection any more: it is closed and freed.
        co_await wait_for([&] { return dial_finished && dialed.expired(); });
        EXPECT_TRUE(dial_finished);
        EXPECT_TRUE(dialed.expired());
        co_return;
      }
      co_await wait_for([&] { return other.has_value(); });
      EXPECT_TRUE(other && *other && (*other)->head.status == 200);
      // Served over the connection that the cancelled request had started; the check below that
      // dials is 1 would fail if a new one were opened.
      auto again = co_await client->RoundTrip(get);
      EXPECT_TRUE(again && again->head.status == 200);
      EXPECT_FALSE(dialed.expired());
    });
    EXPECT_EQ(dials, 1);
  }
}

TEST_F(H3AsyncTest, DialFailureIsReported) {
  Server server = EchoServer();
  Client client(
      []() -> awaitable<Result<std::shared_ptr<QuicConnection>>> { co_return Error::New("no route"); });
  Run(server, [&]() -> awaitable<void> {
    Request get{{"GET", "https", "localhost", "/", {}}, {}};
    auto r = co_await client.RoundTrip(std::move(get));
    EXPECT_FALSE(r);
    if (!r) {
      // Searches for the text instead of comparing all of it, which leaves the client free to wrap
      // the dial error in words of its own.
      EXPECT_NE(r.error().Text().find("no route"), std::string::npos);
    }
  });
}

TEST_F(H3AsyncTest, CreateTransportStoresItsConnectionForTheCaller) {
  Server server = EchoServer();
  TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.root_pem = cert_.cert_pem;
  // Starts out holding a null connection. The caller and the transport share this place, so the
  // caller can pick up the connection after the first request.
  auto place = std::make_shared<std::shared_ptr<QuicConnection>>();
  auto client = CreateTransport(client_socket_, place, listener_->Addr(), cc, {});
  ASSERT_TRUE(client) << client.error().Text();
  auto body = RandomBody(5000, 3);
  Run(server, [&]() -> awaitable<void> {
    Request req{{"POST", "https", "localhost", "/t", {}}, body};
    auto r = co_await (*client)->RoundTrip(std::move(req));
    EXPECT_TRUE(r && r->body == body);
    EXPECT_TRUE(*place);
    // The transport gone, the stored connection still carries streams.
    client->reset();
    if (!*place) co_return;
    // Opening a stream succeeds only if dropping the transport has not closed the connection along
    // with it.
    auto st = co_await (*place)->OpenStream(true);
    EXPECT_TRUE(st);
  });

  // A TLS configuration that cannot work fails at once, dialling nothing.
  TlsConfig bad;
  // The failure comes from the call itself: nothing runs io_ after this point, so no dial could
  // have taken part in it.
  EXPECT_FALSE(CreateTransport(client_socket_, place, listener_->Addr(), bad, {}));
}

TEST(ConfigureHTTP3, OnlyAnEmptyAlpnListBecomesH3) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {{{}, {"h3"}}, {{"h3"}, {"h3"}}, {{"h3-29", "x"}, {"h3-29", "x"}}};
  for (const auto& c : cases) {
    TlsConfig tls;
    tls.alpn = c.in;
    // No error is expected even for the list that lacks "h3": a caller's own list is accepted and
    // left as it is.
    EXPECT_FALSE(ConfigureHTTP3(tls));
    EXPECT_EQ(tls.alpn, c.want);
  }
}

}  // namespace
}  // namespace tarvo::quic::h3
