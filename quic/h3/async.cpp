#include "quic/h3/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_broadcast.h"

namespace tarvo::quic::h3 {
namespace asio = boost::asio;

const Error& ErrCancelled() {
  static const Error e = Error::New("operation canceled");
  return e;
}
using asio::awaitable;

class H3Connection {
 public:
  explicit H3Connection(std::shared_ptr<QuicConnection> qc) : qc(std::move(qc)) {}
  ~H3Connection() {
    // The session refers to the connection: drop it first.
    h3.reset();
  }

  using MakeSession =
      std::function<Result<std::unique_ptr<Session>>(Connection&, std::weak_ptr<H3Connection>)>;

  // Binds the session on the strand and hooks it to the connection's progress.
  static awaitable<Result<std::shared_ptr<H3Connection>>> Attach(std::shared_ptr<QuicConnection> qc,
                                                                 MakeSession make) {
    auto c = std::make_shared<H3Connection>(std::move(qc));
    std::weak_ptr<H3Connection> weak = c;
    Error err;
    co_await c->qc->Run([&](Connection& conn, Time now) {
      auto s = make(conn, weak);
      if (!s) {
        err = s.error();
        return;
      }
      c->h3 = std::move(*s);
      c->h3->Process(now);
    });
    if (err) co_return Wrap(err, "http/3 session");
    c->qc->SetProgressHook([weak](Connection&, Time now) {
      if (auto c = weak.lock(); c && c->h3) c->h3->Process(now);
    });
    co_return c;
  }

  // On the strand: the session's failure, if any.
  Error Broken() const {
    if (auto e = h3->error()) return e;
    return {};
  }

  std::shared_ptr<QuicConnection> qc;
  std::unique_ptr<Session> h3;  // touched on the strand only
};

namespace {

void Swallow(std::exception_ptr) {}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

awaitable<Result<ResponseHead>> H3Stream::ReadResponse() {
  auto c = c_;
  ResponseHead head;
  Error failed;
  auto err = co_await c->qc->Until([&](Connection&, Time) {
    if (auto* r = c->h3->Response(id_)) {
      head = *r;
      return true;
    }
    // A reset or a failed session shows up through the body.
    if (c->h3->BodyReadable(id_) || c->h3->error()) {
      std::vector<uint8_t> none;
      auto r = c->h3->ReadBody(id_, none);
      failed = r ? Error::New("http/3 stream ended without a response") : r.error();
      return true;
    }
    return false;
  });
  if (err) co_return err;
  if (failed) co_return failed;
  co_return head;
}

awaitable<Error> H3Stream::Respond(const ResponseHead& head, bool end_stream) {
  auto c = c_;
  Error err;
  *answered_ = true;
  co_await c->qc->Run([&](Connection&, Time now) {
    err = c->h3->SendResponse(id_, head, end_stream);
    c->h3->Process(now);
  });
  co_return err;
}

awaitable<Result<Connection::ReadResult>> H3Stream::Read(std::span<uint8_t> out) {
  auto c = c_;
  Result<Connection::ReadResult> result = Connection::ReadResult{};
  auto err = co_await c->qc->Until([&](Connection&, Time) {
    if (!c->h3->BodyReadable(id_) && !c->h3->error()) return false;
    result = c->h3->ReadBody(id_, out);
    return !result || result->bytes > 0 || result->fin || out.empty();
  });
  if (err) co_return err;
  co_return result;
}

awaitable<Result<std::vector<uint8_t>>> H3Stream::ReadAll(size_t limit) {
  std::vector<uint8_t> body;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await Read(buf);
    if (!r) co_return r.error();
    if (body.size() + r->bytes > limit) {
      co_await Cancel();
      co_return Errorf("http/3 body larger than {} bytes", limit);
    }
    body.insert(body.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
    if (r->fin) co_return body;
  }
}

awaitable<Error> H3Stream::Write(std::span<const uint8_t> data, bool fin) {
  auto c = c_;
  size_t done = 0;
  for (;;) {
    Error err;
    co_await c->qc->Run([&](Connection&, Time now) {
      auto n = c->h3->WriteBody(id_, data.subspan(done), fin);
      if (!n) {
        err = n.error();
        return;
      }
      done += *n;
      c->h3->Process(now);
    });
    if (err) co_return err;
    if (done == data.size()) co_return Error();
    err = co_await c->qc->Until(
        [&](Connection&, Time) { return c->h3->BodyWritable(id_) || bool(c->h3->error()); });
    if (err) co_return err;
  }
}

awaitable<void> H3Stream::Cancel(uint64_t code) {
  auto c = c_;
  *answered_ = true;
  co_await c->qc->Run([&](Connection&, Time now) {
    c->h3->Cancel(id_, code);
    c->h3->Process(now);
  });
}

// ---------------------------------------------------------------------------
// Client

namespace {

// Built outside any coroutine, like the server's.
H3Connection::MakeSession ClientSession(SessionOptions options) {
  return [options](Connection& conn, std::weak_ptr<H3Connection>) { return Session::Client(conn, options); };
}

}  // namespace

struct Client::State {
  // One dial, awaited by every request that arrived while it ran.
  struct Attempt {
    bool done = false;
    Error error;
    std::shared_ptr<H3Connection> conn;
    tarvo::AsyncBroadcast finished;
  };

  DialFn dial;
  SessionOptions options;
  std::shared_ptr<H3Connection> conn;
  std::shared_ptr<Attempt> dialing;
};

Client::Client(DialFn dial, SessionOptions options) : state_(std::make_shared<State>()) {
  state_->dial = std::move(dial);
  state_->options = options;
}

Client::~Client() = default;

void Client::Close() {
  if (state_->conn) state_->conn->qc->Close(kNoError);
  state_->conn.reset();
}

// Runs apart from the requests that wait for it, so that none of them can
// cancel it halfway (a handshake abandoned mid-way would leave its
// connection behind); its connection goes to the client, or with the client.
awaitable<void> Client::RunDial(std::shared_ptr<State> st) {
  auto attempt = st->dialing;
  auto dial = st->dial;  // the dial's coroutine refers to this closure
  Result<std::shared_ptr<QuicConnection>> qc = Error::New("no connection");
  try {
    qc = co_await dial();
  } catch (const std::exception& e) {
    qc = Error::New(e.what());
  } catch (...) {
    qc = Error::New("dial failed");
  }
  Error err;
  if (!qc) {
    err = Wrap(qc.error(), "http/3 dial");
  } else {
    auto make = ClientSession(st->options);
    auto c = co_await H3Connection::Attach(*qc, std::move(make));
    if (c) {
      st->conn = attempt->conn = *c;
    } else {
      (*qc)->Close(kInternalError);
      err = c.error();
    }
  }
  attempt->done = true;
  attempt->error = err;
  if (st->dialing == attempt) st->dialing.reset();
  attempt->finished.NotifyAll();
}

awaitable<Result<std::shared_ptr<H3Connection>>> Client::Connect() {
  auto st = state_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto c = st->conn) {
      bool usable = false;
      co_await c->qc->Run(
          [&](Connection& conn, Time) { usable = !conn.closing() && !conn.closed() && !c->h3->error(); });
      if (usable) co_return c;
      if (st->conn == c) st->conn.reset();
      continue;
    }
    auto attempt = st->dialing;
    if (!attempt) {
      attempt = st->dialing = std::make_shared<State::Attempt>();
      asio::co_spawn(ex, RunDial(st), Swallow);  // may finish before it returns
    }
    uint64_t seen = attempt->finished.Generation();
    if (!attempt->done) {
      co_await attempt->finished.Wait(seen);
      // Only the caller's cancellation ends the wait before the dial did.
      if (!attempt->done) co_return Wrap(ErrCancelled(), "http/3 dial");
    }
    if (attempt->error) co_return attempt->error;
    // Fresh from its dial: the request finds out itself if it is still good.
    co_return attempt->conn;
  }
}

awaitable<Result<H3Stream>> Client::Open(const RequestHead& head, bool end_stream) {
  auto c = co_await Connect();
  if (!c) co_return c.error();
  auto conn = *c;
  Result<uint64_t> id = Error::New("http/3 request not sent");
  co_await conn->qc->Run([&](Connection&, Time now) {
    id = conn->h3->SendRequest(head, end_stream);
    conn->h3->Process(now);
  });
  if (!id) co_return id.error();
  co_return H3Stream(conn, *id);
}

awaitable<Result<Response>> Client::RoundTrip(Request request) {
  bool has_body = !request.body.empty();
  auto st = co_await Open(request.head, !has_body);
  if (!st) co_return st.error();
  if (has_body) {
    if (auto err = co_await st->Write(request.body, true)) co_return Wrap(err, "http/3 request body");
  }
  auto head = co_await st->ReadResponse();
  if (!head) co_return head.error();
  auto body = co_await st->ReadAll();
  if (!body) co_return Wrap(body.error(), "http/3 response body");
  co_return Response{std::move(*head), std::move(*body)};
}

// ---------------------------------------------------------------------------
// Server

Server::Server(Handler handler, SessionOptions options) : handler_(std::move(handler)), options_(options) {}

void Server::SetTakeOver(Claim claim, StreamHandler handler) {
  claim_ = std::move(claim);
  stream_handler_ = std::move(handler);
}

namespace {

void SwallowResult(std::exception_ptr, Error) {}

// What a connection needs of its server, copied so that the server may go
// before its connections do.
struct ServerParts {
  Server::Handler handler;
  Server::Claim claim;
  Server::StreamHandler stream_handler;
  SessionOptions options;
};

// A handler that returned (or threw) without answering leaves no client
// waiting forever: the stream is reset. The handler's coroutine refers to
// the closure it was called on, so this frame keeps that closure alive until
// the coroutine ends.
awaitable<void> ServeRequest(Server::Handler handler, H3Stream st) {
  try {
    co_await handler(st);
  } catch (...) {
  }
  if (!st.answered()) co_await st.Cancel(kInternalError);
}

// A claimed stream outlives the HTTP/3 session that claimed it (and with it
// the session's copy of the handler): this frame owns the closure instead.
awaitable<void> ServeClaimed(Server::StreamHandler handler, QuicStream st, uint64_t frame_type) {
  try {
    co_await handler(st, frame_type);
  } catch (...) {
  }
}

// Built outside any coroutine: GCC 12 miscopies closures that capture
// coroutine locals inside a co_await expression.
H3Connection::MakeSession ServerSession(asio::any_io_executor ex, ServerParts parts) {
  return [ex, parts = std::move(parts)](Connection& conn, std::weak_ptr<H3Connection> weak) {
    Session::TakeOver take_over;
    if (parts.claim && parts.stream_handler) {
      take_over = [ex, weak, claim = parts.claim, handler = parts.stream_handler](uint64_t id,
                                                                                  uint64_t type) {
        auto c = weak.lock();
        if (!c || !claim(type)) return false;
        // Posted, not run here: the claim is made while the session reads.
        asio::post(ex, [ex, handler, stream = c->qc->Stream(id), type] {
          asio::co_spawn(ex, ServeClaimed(handler, stream, type), Swallow);
        });
        return true;
      };
    }
    return Session::Server(
        conn, parts.options,
        [ex, weak, handler = parts.handler](uint64_t id, const RequestHead& head) {
          auto c = weak.lock();
          if (!c) return;
          asio::co_spawn(ex, ServeRequest(handler, H3Stream(c, id, head)), Swallow);
        },
        std::move(take_over));
  };
}

awaitable<Error> ServeOn(ServerParts parts, std::shared_ptr<QuicConnection> qc) {
  auto ex = co_await asio::this_coro::executor;
  auto make = ServerSession(ex, std::move(parts));
  auto c = co_await H3Connection::Attach(qc, std::move(make));
  if (!c) {
    qc->Close(kInternalError);
    co_return c.error();
  }
  co_return co_await qc->Wait();
}

}  // namespace

awaitable<Error> Server::Serve(std::shared_ptr<Listener> listener) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return conn.error();
    asio::co_spawn(ex, ServeConnection(std::move(*conn)), SwallowResult);
  }
}

awaitable<Error> Server::ServeConnection(std::shared_ptr<QuicConnection> qc) {
  // Not a coroutine: the parts are copied now, while the server surely lives.
  return ServeOn(ServerParts{handler_, claim_, stream_handler_, options_}, std::move(qc));
}

// ---------------------------------------------------------------------------
// Helpers

Result<std::unique_ptr<Client>> CreateTransport(std::shared_ptr<PacketSocket> socket,
                                                std::shared_ptr<std::shared_ptr<QuicConnection>> place,
                                                Endpoint server, const TlsConfig& tls, Config config) {
  auto ctx = TlsContext::Create(false, tls);
  if (!ctx) return ctx.error();
  auto ticket = std::make_shared<std::vector<uint8_t>>();
  auto dial = [socket, place, server, ctx = *ctx, config,
               ticket]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> {
    auto c = co_await Dial(socket, server, ctx, config, *ticket);
    if (!c) co_return c.error();
    if (auto t = (*c)->Ticket(); !t.empty()) *ticket = std::move(t);
    if (place) *place = *c;
    co_return *c;
  };
  return std::make_unique<Client>(std::move(dial));
}

Error ConfigureHTTP3(TlsConfig& tls) {
  if (tls.alpn.empty()) tls.alpn = {"h3"};
  return {};
}

}  // namespace tarvo::quic::h3
