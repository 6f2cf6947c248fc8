// HTTP/2 on nghttp2's session, driven through memory: the session never sees
// a socket, so any engine stream can carry it. Every use of the session runs
// on the stream's executor (a strand), so the session needs no lock; one
// reader and at most one writer coroutine serve all of a connection's
// requests.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

#include "base/async_event.h"
#include "base/strings.h"
#include "engine/common/httpclient/client.h"

namespace corvane::httpclient {

namespace {

// Room for a large download without waiting on window updates every 64 KiB.
constexpr int32_t kStreamWindow = 1 << 20;

// One request's stream. The session holds it by pointer (stream user data and
// the body's data source) until the stream closes; the map below keeps it
// alive that long even when its requester has gone.
struct H2Exchange {
  Request request;
  size_t body_offset = 0;
  Response response;
  // Set by OnStreamClose or Fail just before they notify the event. The requester waits for this
  // flag and not for the event alone, since the event also fires when the context ends.
  bool done = false;
  uint32_t close_code = 0;
  // Outranks close_code for the requester: a stream cut for its size is closed with CANCEL as
  // well, and the size error is the one worth reporting.
  Error failure;
  std::shared_ptr<tarvo::AsyncEvent> event;
};

H2Exchange* ExchangeOf(nghttp2_session* session, int32_t stream_id) {
  return static_cast<H2Exchange*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

// The session calls this when it has room to send, with that room as length. A body of 40000 bytes
// asked for in pieces of 16384 goes out as 16384, 16384 and 7232, and the last piece carries the
// EOF flag that ends the request.
ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* x = static_cast<H2Exchange*>(source->ptr);
  const std::string& body = x->request.body;
  size_t n = std::min(length, body.size() - x->body_offset);
  std::memcpy(buf, body.data() + x->body_offset, n);
  x->body_offset += n;
  if (x->body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* x = ExchangeOf(session, frame->hd.stream_id);
  // Skipping a field still returns 0, because another value is an error to the session and could
  // cost the other streams on the connection.
  if (!x) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    for (char c : v) status = status * 10 + (c - '0');
    // An interim answer (100 Continue) is followed by the real one.
    if (status >= 200 || x->response.status == 0) x->response.status = status;
    return 0;
  }
  if (!n.empty() && n[0] == ':') return 0;
  x->response.headers.push_back({std::string(n), std::string(v)});
  return 0;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);

int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void*) {
  auto* x = ExchangeOf(session, stream_id);
  if (!x || x->failure) return 0;
  // Tested before appending, so a body of exactly max_body_bytes passes and the stored part stays
  // within the limit. Chunks still under way after the reset are dropped by the failure check
  // above.
  if (x->response.body.size() + len > x->request.max_body_bytes) {
    x->failure = internal::BodyTooLarge(0, x->request.max_body_bytes);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    return 0;
  }
  x->response.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code, void* user);

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

Error LibraryError(const char* what, int code) {
  return Error::New(std::string("http2: ") + what + ": " + nghttp2_strerror(code));
}

// Checks an announced length before any of the body arrives.
void CheckAnnouncedLength(nghttp2_session* session, int32_t stream_id, H2Exchange& x) {
  std::string length = x.response.Get("content-length");
  if (length.empty() || x.failure) return;
  uint64_t n = 0;
  for (char c : length) {
    // The bound on n is tested before each further digit and keeps the sum within 64 bits: the
    // largest result is 2^50 * 10 + 9, about 1.1e16.
    if (c < '0' || c > '9' || n > (uint64_t(1) << 50)) {
      x.failure = Error::New("malformed HTTP response: bad content-length");
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > x.request.max_body_bytes) {
    x.failure = internal::BodyTooLarge(n, x.request.max_body_bytes);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }
}

}  // namespace

// The session carries a pointer to this as its user data, which is how the callbacks reach the
// stream map and the draining flag.
struct HTTP2Conn::Impl {
  std::unique_ptr<nghttp2_session, SessionDeleter> session;
  // Keyed by stream id. An entry lives from the submit until OnStreamClose or Fail removes it, and
  // an empty map is what CloseIfIdle takes as idle.
  std::map<int32_t, std::shared_ptr<H2Exchange>> streams;
  // True from Flush until its FlushLoop ends, which keeps a second writer from starting.
  bool flushing = false;
  bool ended = false;     // the stream failed or was closed
  bool draining = false;  // shut down, or told to go away
  Error failure;
};

namespace {

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* impl = static_cast<HTTP2Conn::Impl*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Streams the server will not serve are closed by the session (refused).
    impl->draining = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // This callback comes after the last field of the header block, so OnHeader has stored
  // content-length by now if the server sent one.
  if (auto* x = ExchangeOf(session, frame->hd.stream_id)) CheckAnnouncedLength(session, frame->hd.stream_id, *x);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* impl = static_cast<HTTP2Conn::Impl*>(user);
  auto it = impl->streams.find(stream_id);
  if (it == impl->streams.end()) return 0;
  it->second->done = true;
  it->second->close_code = error_code;
  it->second->event->Notify();
  // Has to come last: when the requester has already left, the map holds the final reference and
  // the exchange dies here.
  impl->streams.erase(it);
  return 0;
}

}  // namespace

HTTP2Conn::HTTP2Conn(adapter::StreamPtr stream)
    : stream_(std::move(stream)), executor_(stream_->GetExecutor()), impl_(std::make_unique<Impl>()) {}

HTTP2Conn::~HTTP2Conn() { (void)stream_->Close(); }

// Sets up the session, queues the SETTINGS and starts the read loop. Nothing is written yet; the
// posted Flush sends the connection preface and the settings. On an early return the connection
// object is dropped, and its destructor closes the stream.
Result<std::shared_ptr<HTTP2Conn>> HTTP2Conn::New(adapter::StreamPtr stream) {
  std::shared_ptr<HTTP2Conn> conn(new HTTP2Conn(std::move(stream)));
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return LibraryError("callbacks", rv);
  // The session copies the callback table when it is created, so the table can be freed as New
  // returns.
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, OnStreamClose);
  nghttp2_session* raw_session = nullptr;
  if (int rv = nghttp2_session_client_new(&raw_session, raw_callbacks, conn->impl_.get()); rv != 0)
    return LibraryError("session", rv);
  conn->impl_->session.reset(raw_session);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)}};
  nghttp2_submit_settings(raw_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The SETTINGS value sizes the windows of single streams. The window of the whole connection,
  // stream 0, is apart from that and would hold all streams back together if it kept its smaller
  // default.
  nghttp2_session_set_local_window_size(raw_session, NGHTTP2_FLAG_NONE, 0, kStreamWindow);
  asio::co_spawn(conn->executor_, conn->ReadLoop(), asio::detached);
  asio::post(conn->executor_, [conn] { conn->Flush(); });
  return conn;
}

// Requests still waiting are not woken here; ReadLoop does that through Fail once its read returns
// an error.
void HTTP2Conn::Close() {
  usable_ = false;
  (void)stream_->Close();
}

// Lets running requests finish. New use is turned away at once, and the connection closes when the
// last stream is gone, which may be right now.
void HTTP2Conn::Shutdown() {
  usable_ = false;
  asio::post(executor_, [self = shared_from_this()] {
    self->impl_->draining = true;
    self->CloseIfIdle();
  });
}

// Does nothing unless draining, so a connection that is merely idle stays open for the next
// request.
void HTTP2Conn::CloseIfIdle() {
  if (impl_->draining && impl_->streams.empty() && !impl_->ended) {
    usable_ = false;
    (void)stream_->Close();
  }
}

// Ends the connection once. Later calls return early, so the first error is the one kept, both for
// the waiting requests and for RoundTripHere calls still to come. A stream that already has a
// failure of its own keeps it.
void HTTP2Conn::Fail(const Error& err) {
  usable_ = false;
  if (impl_->ended) return;
  impl_->ended = true;
  impl_->failure = err;
  (void)stream_->Close();
  for (auto& [id, x] : impl_->streams) {
    if (!x->failure) x->failure = err;
    x->done = true;
    x->event->Notify();
  }
  impl_->streams.clear();
}

// Called after anything that may have queued frames in the session. While a FlushLoop is at work
// this does nothing, since that loop asks the session again after each write and finds the new
// frames.
void HTTP2Conn::Flush() {
  if (impl_->flushing || impl_->ended) return;
  impl_->flushing = true;
  asio::co_spawn(executor_, FlushLoop(), asio::detached);
}

asio::awaitable<void> HTTP2Conn::FlushLoop() {
  auto self = shared_from_this();
  std::string out;
  for (;;) {
    out.clear();
    // Gathers all the session has ready into one write. The returned memory is good only until the
    // next call on the session, hence the copy into out.
    while (!impl_->ended) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(impl_->session.get(), &data);
      if (n < 0) {
        Fail(LibraryError("send", int(n)));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    // An empty round means there is nothing to send, or that flow control holds the rest back. In
    // the second case ReadLoop flushes again after the window update has come in.
    if (out.empty() || impl_->ended) break;
    auto w = co_await stream_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    if (!w) {
      Fail(w.error());
      break;
    }
  }
  // There is no await between the empty round and this line, so no frame can be queued in between
  // and then left without a writer.
  impl_->flushing = false;
  CloseIfIdle();
}

asio::awaitable<void> HTTP2Conn::ReadLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(32 * 1024);
  while (!impl_->ended) {
    auto n = co_await stream_->Read(buf);
    if (!n) {
      Fail(n.error().Is(adapter::ErrEOF()) ? Error::New("http2: unexpected EOF") : n.error());
      break;
    }
    ssize_t used = nghttp2_session_mem_recv(impl_->session.get(), buf.data(), *n);
    if (used < 0) {
      Fail(LibraryError("receive", int(used)));
      break;
    }
    // A GOAWAY handled inside the receive call above has set draining through OnFrameRecv.
    if (impl_->draining) usable_ = false;
    // A session that wants neither is finished, as after a GOAWAY with no stream left, and further
    // reads would bring it nothing.
    if (!nghttp2_session_want_read(impl_->session.get()) && !nghttp2_session_want_write(impl_->session.get())) {
      Fail(Error::New("http2: connection ended before the response"));
      break;
    }
    // Receiving queues frames too, such as acknowledgements of SETTINGS and PING and window
    // updates, so a flush follows each read.
    Flush();
    CloseIfIdle();
  }
}

namespace {
// Result has no empty state, which co_spawn's completion needs.
asio::awaitable<std::optional<Result<Response>>> Optional(asio::awaitable<Result<Response>> op) {
  co_return co_await std::move(op);
}
}  // namespace

// Moves over to the connection's executor, as the caller may run on another one. Target and
// request come by value, so the spawned coroutine owns what it works on.
asio::awaitable<Result<Response>> HTTP2Conn::RoundTrip(ContextPtr ctx, internal::Target target, Request request) {
  auto self = shared_from_this();
  auto r = co_await asio::co_spawn(
      executor_, Optional(self->RoundTripHere(std::move(ctx), std::move(target), std::move(request))),
      asio::use_awaitable);
  co_return std::move(*r);
}

asio::awaitable<Result<Response>> HTTP2Conn::RoundTripHere(ContextPtr ctx, internal::Target target,
                                                           Request request) {
  // A connection that failed answers with the error that ended it, and one that is draining takes
  // no new stream.
  if (impl_->ended) co_return impl_->failure ? impl_->failure : adapter::ErrClosed();
  if (impl_->draining) co_return adapter::ErrClosed();
  if (ctx->Done()) co_return ctx->Err();
  auto x = std::make_shared<H2Exchange>();
  x->request = std::move(request);
  x->event = std::make_shared<tarvo::AsyncEvent>(executor_);
  std::vector<std::pair<std::string, std::string>> fields = {{":method", x->request.method},
                                                             {":scheme", target.scheme},
                                                             {":authority", target.authority},
                                                             {":path", target.path}};
  for (const auto& h : x->request.headers) {
    // HTTP/2 requires field names in lower case, which also lets the names below be compared
    // directly.
    std::string name = tarvo::ToLower(h.name);
    // Connection-specific fields are not allowed in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "proxy-connection") {
      continue;
    }
    fields.emplace_back(std::move(name), h.value);
  }
  bool has_body = !x->request.body.empty();
  if (has_body) fields.emplace_back("content-length", std::to_string(x->request.body.size()));
  std::vector<nghttp2_nv> nva;
  // The entries point into fields, so fields must not change until the submit, which copies names
  // and values because no flag tells it otherwise.
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = x.get();
  provider.read_callback = ReadBody;
  int32_t id = nghttp2_submit_request(impl_->session.get(), nullptr, nva.data(), nva.size(),
                                      has_body ? &provider : nullptr, x.get());
  if (id < 0) co_return LibraryError("request", id);
  // Nothing suspends between the submit and this entry, so no callback can meet the stream before
  // the map knows it.
  impl_->streams[id] = x;
  // Captures the event and not the exchange, so a late call does not keep the request and response
  // alive.
  auto registration = ctx->OnDone([event = x->event](const Error&) { event->Notify(); });
  Flush();
  while (!x->done) {
    if (ctx->Done()) {
      // The stream ends; the connection serves the others on.
      if (!impl_->ended) {
        nghttp2_submit_rst_stream(impl_->session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        Flush();
      }
      co_return ctx->Err();
    }
    // Being woken proves nothing by itself, as the stream's end and the context's end share one
    // event. The loop looks at both again.
    if (co_await x->event->Wait() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrOperationCanceled();
  }
  CloseIfIdle();
  if (x->failure) co_return x->failure;
  if (x->close_code != NGHTTP2_NO_ERROR) {
    co_return Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(x->close_code));
  }
  if (x->response.status == 0) co_return Error::New("http2: response without status");
  x->response.protocol = "HTTP/2.0";
  co_return std::move(x->response);
}

namespace internal {

// Runs one request on a connection of its own and closes it afterwards, whether the request
// succeeded or not.
asio::awaitable<Result<Response>> RoundTripHTTP2(ContextPtr ctx, adapter::StreamPtr stream, const Target& target,
                                                 const Request& request) {
  auto conn = HTTP2Conn::New(std::move(stream));
  if (!conn) co_return conn.error();
  auto r = co_await (*conn)->RoundTrip(std::move(ctx), target, request);
  (*conn)->Close();
  co_return r;
}

}  // namespace internal

}  // namespace corvane::httpclient
