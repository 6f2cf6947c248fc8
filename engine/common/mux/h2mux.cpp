/*
 * Carries many byte streams over one connection as HTTP/2 streams, with nghttp2 doing the framing
 * and this code the I/O, timers and pooling. RecvLoop feeds received bytes to nghttp2, whose
 * callbacks find the H2Stream and fill its read side; written bytes gather in the stream's pending
 * buffer until SendLoop has nghttp2 pull them through ReadBody. Code that queues frames is
 * followed by a Kick, so that SendLoop takes another round. The nghttp2 session, the stream table
 * and the accept queue belong to the session's executor, and calls from elsewhere must cross there
 * first. ClientPool shares client sessions among callers.
 */
#include "engine/common/mux/h2mux.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/strand.h"
#include "engine/common/mux/flow_stream.h"

namespace corvane::mux::h2mux {

namespace {

// How much output is gathered before one write to the connection. It is a threshold and not a cap:
// at 65535 bytes one more chunk from nghttp2 is still added.
constexpr size_t kSendBatch = 65536;

// nghttp2 keeps just the pointers, so both strings must stay in place until the header frame has
// been sent, as string literals do. CopiedHeader is the one for shorter-lived strings.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// A header nghttp2 copies: for names and values that do not outlive the call.
nghttp2_nv CopiedHeader(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// HTTP/2 sends header names in lower case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

Error LibraryError(int code) { return Error::New(std::string("h2mux: ") + nghttp2_strerror(code)); }

// The reason phrase a status line carries, as HTTP/1.1 servers write it.
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted code has no phrase, so the error text built from 418 ends with the number and a
    // space.
    default: return "";
  }
}

}  // namespace

// Names match in any letter case and the first match wins. A header that is absent and one with an
// empty value look the same to the caller.
std::string RequestHead::Get(std::string_view name) const {
  const std::string lower = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == lower) return v;
  }
  return {};
}

// The session is held weakly because its stream table holds the stream; strong pointers both ways
// would form a cycle. The executor is taken at construction, so closing or answering a stream can
// still find its strand when the session is gone.
H2Stream::H2Stream(const std::shared_ptr<Session>& session, bool client)
    : session_(session),
      executor_(session->GetExecutor()),
      read_(std::make_shared<ReadSide>(executor_)),
      client_(client),
      drained_(executor_),
      response_timer_(executor_),
      close_timer_(executor_),
      write_deadline_(executor_) {}

H2Stream::~H2Stream() = default;

// A stream can outlive its session, and then has an empty address to report.
Socksaddr H2Stream::LocalAddr() const {
  auto s = session_.lock();
  return s ? s->Connection()->LocalAddr() : Socksaddr();
}

Socksaddr H2Stream::RemoteAddr() const {
  auto s = session_.lock();
  return s ? s->Connection()->RemoteAddr() : Socksaddr();
}

// Ends both directions. The first write error stays: when a response times out, the reset that
// follows brings OnStreamClose here again, and the timeout remains what a writer sees. The
// notification wakes a writer held by a full buffer, so that it finds the error on its next turn.
void H2Stream::Fail(const Error& err) {
  if (!write_error_) write_error_ = err;
  read_->Fail(err);
  drained_.Notify();
  response_timer_.cancel();
}

void H2Stream::SetWriteDeadline(adapter::Deadline d) {
  std::weak_ptr<H2Stream> weak = weak_from_this();
  // The deadline does no more than wake the writer; Write then finds it passed when it checks
  // again. The weak pointer keeps a pending deadline from holding the stream alive.
  write_deadline_.Set(d, [weak] {
    if (auto self = weak.lock()) self->drained_.Notify();
  });
}

asio::awaitable<Result<size_t>> H2Stream::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  std::weak_ptr<Session> session = session_;
  const int32_t id = id_;
  // Bytes delivered to the read side still count against the HTTP/2 windows until this callback
  // reports them as taken. It holds the session weakly and the ID by value, so it does nothing
  // once the session is gone.
  std::function<void(size_t)> consumed = [session, id](size_t n) {
    if (auto s = session.lock()) s->Consumed(id, n);
  };
  co_return co_await read_->Read(buf, std::move(consumed));
}

// Returns once all of `buf` is queued in pending_, not once it is sent. The state is checked again
// on each round, because the wait lets other work on the strand close or fail the stream. An error
// part way gives no count, although earlier parts may already have gone out.
asio::awaitable<Result<size_t>> H2Stream::Write(std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  size_t written = 0;
  while (written < buf.size()) {
    if (closed_ || read_->closed()) co_return adapter::ErrClosed();
    if (write_error_) co_return write_error_;
    if (write_eof_) co_return Error::New("write after close of the sending side");
    if (write_deadline_.Passed()) co_return adapter::ErrDeadline();
    auto s = session_.lock();
    if (!s || s->closed_) co_return s && s->cause_ ? s->cause_ : adapter::ErrClosed();
    if (pending_.size() >= kMaxPendingWrite) {
      const auto woke = co_await drained_.Wait();
      if (woke == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
      continue;
    }
    // Takes what fits: with 10 bytes of room and 25 to write, 10 go in now and 15 wait until
    // ReadBody has drained some. The check above guarantees room for at least one byte, so the
    // loop moves on.
    const size_t n = std::min(buf.size() - written, kMaxPendingWrite - pending_.size());
    pending_.insert(pending_.end(), buf.begin() + static_cast<std::ptrdiff_t>(written),
                    buf.begin() + static_cast<std::ptrdiff_t>(written + n));
    written += n;
    // After ReadBody has answered that it has nothing, nghttp2 stops asking for this stream.
    // Without the resume the new bytes would sit in the buffer.
    s->Resume(id_);
  }
  co_return written;
}

// Marks the end of the sending side; ReadBody puts the end on the wire once pending_ is empty. The
// resume is needed even with nothing pending, since the stream may be deferred and would then not
// be asked again. Reading goes on.
Error H2Stream::CloseWrite() {
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] {
    if (self->write_eof_ || self->closed_) return;
    self->write_eof_ = true;
    if (auto s = self->session_.lock()) s->Resume(self->id_);
  });
  return Error();
}

// The closing steps proper, which must run on the strand and take effect once. The stream stays in
// the session's table afterwards, so that queued bytes can still be sent, and leaves it when
// nghttp2 reports the stream closed.
void H2Stream::CloseOnStrand() {
  if (closed_) return;
  closed_ = true;
  read_->Shutdown();
  drained_.Close();
  response_timer_.cancel();
  write_deadline_.Cancel();
  auto s = session_.lock();
  if (!s || s->closed_ || id_ < 0) return;
  // Unread bytes are dropped but still given back to the windows. The connection's window is
  // shared by all streams, so bytes left uncredited would shrink it for the others too.
  s->Consumed(id_, read_->Clear());
  if (!write_eof_) {
    // What was written still goes out, ended; the peer's side is awaited
    // once the end is out (a reset first would drop what is written).
    write_eof_ = true;
    s->Resume(id_);
  } else if (!peer_ended_ && pending_.empty()) {
    // CloseWrite came earlier and nothing is pending, so the end may already be out and
    // OnFrameSend will not come again to start the timer. With bytes still pending, OnFrameSend
    // starts it when the end goes out.
    s->AwaitPeerEnd(shared_from_this());
  }
}

Error H2Stream::Close() {
  // Marked before crossing to the strand, so that Write's check of the read side sees the close
  // even while CloseOnStrand waits its turn.
  read_->MarkClosed();
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] { self->CloseOnStrand(); });
  return Error();
}

// nghttp2's callbacks; user_data is the session.
struct Session::Callbacks {
  static Session* Of(void* user_data) { return static_cast<Session*>(user_data); }
  static std::shared_ptr<H2Stream> Find(Session* s, int32_t id) {
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second;
  }

  // Creates streams on a server only; a client's are entered in the table by Open. Trailers come
  // under another category than requests, so they do not replace the stream they belong to.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session* s = Of(user_data);
    if (s->client_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    auto stream = std::make_shared<H2Stream>(s->shared_from_this(), false);
    stream->id_ = frame->hd.stream_id;
    s->streams_[stream->id_] = stream;
    s->last_busy_ = adapter::Clock::now();
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Session* s = Of(user_data);
    auto stream = Find(s, frame->hd.stream_id);
    if (!stream) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (s->client_ && n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      stream->status_ = status;
    } else if (!s->client_ && n == ":method") {
      // On a server status_ is the answer to give, not one received: 200 for CONNECT, 405 for
      // another method. A session with requests_ set does not look at it, since Respond gives the
      // answer there.
      stream->status_ = v == "CONNECT" ? 200 : 405;
      stream->request_.method = std::string(v);
    } else if (!s->client_ && s->requests_) {
      if (n == ":path") {
        stream->request_.path = std::string(v);
      } else if (n == ":authority") {
        stream->request_.authority = std::string(v);
      } else if (n == ":scheme") {
        stream->request_.scheme = std::string(v);
      } else if (n == "host") {
        // Host just fills in for a missing :authority. Pseudo-headers come before regular ones in
        // HTTP/2, so an :authority is already stored by now and wins. Either way host stays out of
        // the header list.
        if (stream->request_.authority.empty()) stream->request_.authority = std::string(v);
      } else if (!n.starts_with(":")) {
        stream->request_.headers.emplace_back(std::string(n), std::string(v));
      }
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    Session* s = Of(user_data);
    if (s->closed_) return 0;
    auto stream = Find(s, frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      if (s->client_) {
        if (stream->response_ || stream->status_ / 100 == 1) return 0;
        // Only a 200 opens a client stream. A 407 fails it with unexpected_status followed by "407
        // Proxy Authentication Required" and resets it, so later writes return that text.
        if (stream->status_ == 200) {
          stream->response_ = true;
          stream->response_timer_.cancel();
        } else {
          stream->Fail(Error::New(stream->request_.unexpected_status + std::to_string(stream->status_) + " " +
                                  std::string(StatusText(stream->status_))));
          s->Reset(stream->id_);
          return 0;
        }
      } else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && s->requests_) {
        // Answered by whoever takes it.
        if (s->accept_queue_.size() >= kMaxConcurrentStreams) {
          // With the accept queue full the request ends here. The null data provider makes the
          // headers carry the end of the stream, and the stream does not enter the queue.
          nghttp2_nv nva[] = {Header(":status", "503")};
          nghttp2_submit_response(h2, stream->id_, nva, 1, nullptr);
          stream->Fail(Error::New("refused"));
          return 0;
        }
        s->accept_queue_.push_back(stream);
        s->acceptable_.Notify();
      } else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (stream->status_ != 200 || s->accept_queue_.size() >= kMaxConcurrentStreams) {
          const std::string status = stream->status_ == 200 ? "503" : "405";
          nghttp2_nv nva[] = {Header(":status", status)};
          nghttp2_submit_response(h2, stream->id_, nva, 1, nullptr);
          stream->Fail(Error::New("refused"));
          return 0;
        }
        nghttp2_nv nva[] = {Header(":status", "200")};
        nghttp2_data_provider body;
        // nghttp2 keeps this raw pointer while it sends the body, and the stream table is what
        // keeps the stream alive meanwhile. Session::Fail empties the table too, but sets closed_
        // first, which stops SendLoop before it pulls again.
        body.source.ptr = stream.get();
        body.read_callback = ReadBody;
        if (int rv = nghttp2_submit_response(h2, stream->id_, nva, 1, &body); rv != 0) return rv;
        s->accept_queue_.push_back(stream);
        s->acceptable_.Notify();
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // A data frame's bytes have already come through OnData by the time the frame is reported,
      // so the read side is finished after its last bytes.
      stream->peer_ended_ = true;
      if (!s->client_ || stream->response_) stream->read_->Finish();
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user_data) {
    Session* s = Of(user_data);
    auto stream = Find(s, id);
    if (!stream || stream->closed_ || (s->client_ && !stream->response_)) {
      // Nobody reads it: the window goes back at once.
      nghttp2_session_consume(h2, id, len);
      return 0;
    }
    stream->read_->Deliver(std::span(data, len));
    return 0;
  }

  // Starts the close timer once the frame with our end has been taken for sending, so that slow
  // sending of queued data does not use up the peer's time. If the peer ended first no timer is
  // needed, as nghttp2 then closes the stream itself.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session* s = Of(user_data);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto stream = Find(s, frame->hd.stream_id);
    if (stream && stream->closed_ && !stream->peer_ended_) s->AwaitPeerEnd(stream);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    Session* s = Of(user_data);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    // Keeps the stream alive past the erase below, which may drop the table's reference as the
    // last one.
    auto stream = it->second;
    stream->close_timer_.cancel();
    s->streams_.erase(it);
    if (s->streams_.empty()) s->last_busy_ = adapter::Clock::now();
    if (error_code != NGHTTP2_NO_ERROR) {
      stream->Fail(Error::New(std::string("stream reset: ") + nghttp2_http2_strerror(error_code)));
    } else {
      // A client stream without its 200 keeps the failure it was given.
      if (!stream->peer_ended_ && (!s->client_ || stream->response_)) stream->read_->Finish();
      // A clean end sets a write error too, because a later write has nowhere to go. An error
      // recorded earlier stays in place.
      stream->Fail(adapter::ErrEOF());
    }
    return 0;
  }

  // Called by nghttp2 for up to `length` body bytes, with three outcomes: data, data with the end
  // flag, or deferred until Resume. With 20000 bytes pending, write_eof_ set and a length of
  // 16384, the first call returns 16384 without the flag and the second 3616 with it. An empty
  // buffer that has ended returns 0 with the flag, which sends the end alone.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void*) {
    auto* stream = static_cast<H2Stream*>(source->ptr);
    const size_t n = std::min(length, stream->pending_.size());
    std::copy_n(stream->pending_.begin(), n, buf);
    stream->pending_.erase(stream->pending_.begin(), stream->pending_.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) stream->drained_.Notify();
    if (stream->pending_.empty() && stream->write_eof_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }
};

// Start is kept out of the constructor because it calls shared_from_this, which works only once a
// shared_ptr owns the session. If nghttp2 cannot be set up, the session returned is already closed
// and holds the cause.
std::shared_ptr<Session> Session::New(adapter::StreamPtr conn, bool client, Timeouts timeouts, bool requests) {
  std::shared_ptr<Session> s(new Session(std::move(conn), client, timeouts, requests));
  s->Start();
  return s;
}

Session::Session(adapter::StreamPtr conn, bool client, Timeouts timeouts, bool requests)
    : conn_(std::move(conn)),
      executor_(conn_->GetExecutor()),
      client_(client),
      timeouts_(timeouts),
      requests_(requests),
      acceptable_(executor_),
      want_send_(executor_),
      idle_timer_(executor_),
      last_frame_(adapter::Clock::now()),
      last_busy_(adapter::Clock::now()) {}

Session::~Session() {
  // The three loops each hold a shared pointer to the session, so it is not destroyed while one of
  // them may still call nghttp2.
  if (h2_ != nullptr) nghttp2_session_del(h2_);
}

void Session::Start() {
  DisableNagle(conn_);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows open only as readers take data, so the peer can never make us
  // hold more than the windows.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Closed streams are kept only for priorities, which nothing here uses.
  nghttp2_option_set_no_closed_streams(option, 1);
  const int rv = client_ ? nghttp2_session_client_new2(&h2_, callbacks, this, option)
                         : nghttp2_session_server_new2(&h2_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    h2_ = nullptr;
    Fail(LibraryError(rv));
    return;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxReadFrame},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  // A server sends no ENABLE_PUSH.
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, client_ ? 4 : 3);
  // Stream 0 stands for the connection. Its window starts at 65535 bytes whatever the settings say
  // about streams, so it has to be raised separately.
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  asio::co_spawn(executor_, RecvLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, SendLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, IdleLoop(shared_from_this()), asio::detached);
  Kick();
}

// Must run on the session's executor, as it reads nghttp2's state and the table. Against a peer's
// limit of 100 there is room with 99 streams open and none with 100.
bool Session::CanTakeStream() const {
  if (closed_ || h2_ == nullptr || nghttp2_session_check_request_allowed(h2_) == 0) return false;
  return streams_.size() < nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

// Returns once the request is queued, without waiting for the answer. A refusal or a response
// timeout therefore reaches the caller later, as a failure of the stream.
asio::awaitable<Result<std::shared_ptr<H2Stream>>> Session::Open(RequestHead head) {
  auto self = shared_from_this();
  if (closed_) co_return cause_ ? cause_ : adapter::ErrClosed();
  auto stream = std::make_shared<H2Stream>(self, true);
  stream->request_ = std::move(head);
  const RequestHead& req = stream->request_;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":method", req.method);
  // The path decides the form of the request: a plain CONNECT has none and goes out with :method
  // and :authority alone, while a request with a path also needs a scheme.
  if (!req.path.empty()) fields.emplace_back(":scheme", req.scheme.empty() ? "https" : req.scheme);
  fields.emplace_back(":authority", req.authority);
  if (!req.path.empty()) fields.emplace_back(":path", req.path);
  for (const auto& [k, v] : req.headers) fields.emplace_back(Lower(k), v);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // The entries point into the strings in `fields`, so that vector must be complete before this
  // loop. nghttp2 copies them during the submit, and both vectors can go afterwards.
  for (const auto& [k, v] : fields) nva.push_back(CopiedHeader(k, v));
  nghttp2_data_provider body;
  body.source.ptr = stream.get();
  body.read_callback = Callbacks::ReadBody;
  const int32_t id = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (id < 0) co_return LibraryError(id);
  // Submitting just queues the request, and SendLoop runs on the same executor, so the stream has
  // its ID and its place in the table before ReadBody can use the pointer.
  stream->id_ = id;
  streams_[id] = stream;
  std::weak_ptr<Session> weak_session = self;
  std::weak_ptr<H2Stream> weak_stream = stream;
  stream->response_timer_.expires_after(timeouts_.response);
  stream->response_timer_.async_wait([weak_session, weak_stream](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak_session.lock();
    auto st = weak_stream.lock();
    // Cancelling a timer does not recall a handler whose wait has already expired, so an answer or
    // a close that came in between is checked for here.
    if (!s || !st || st->response_ || st->closed_ || s->closed_) return;
    st->Fail(Error::New("timeout awaiting response headers"));
    s->Reset(st->id_);
  });
  Kick();
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<H2Stream>>> Session::Accept() {
  auto self = shared_from_this();
  co_return co_await NextAccepted(accept_queue_, acceptable_, closed_, cause_);
}

void Session::Close() {
  auto self = shared_from_this();
  RunOnStrand(executor_, [self] { self->Fail(adapter::ErrClosed()); });
}

// The way a session ends, whatever the reason; the first cause stays. closed_ is set before
// anything else, so Consumed, Resume and Reset do nothing from then on. Closing the connection and
// the events lets the loops come out of their waits and finish.
void Session::Fail(const Error& err) {
  if (closed_) return;
  closed_ = true;
  cause_ = err;
  conn_->Close();
  // Moved out first, so that failing a stream cannot change the table being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->Fail(err);
  // A stream that ended before anyone accepted it has left the table but not the queue. One found
  // in both is failed twice, and its first write error stays.
  for (auto& s : accept_queue_) s->Fail(err);
  acceptable_.Close();
  want_send_.Close();
  idle_timer_.cancel();
}

// Credits `n` bytes to the windows of the stream and of the connection. nghttp2 may queue a window
// update in return, and the Kick gets it sent.
void Session::Consumed(int32_t id, size_t n) {
  if (closed_ || n == 0 || id < 0) return;
  nghttp2_session_consume(h2_, id, n);
  Kick();
}

void Session::Resume(int32_t id) {
  if (closed_ || id < 0) return;
  // The result is ignored: for a stream whose body is not deferred the call changes nothing.
  nghttp2_session_resume_data(h2_, id);
  Kick();
}

// Gives the peer timeouts_.close to end its side before the stream is reset. A second call starts
// the period over, since setting the expiry cancels the wait before it.
void Session::AwaitPeerEnd(const std::shared_ptr<H2Stream>& stream) {
  std::weak_ptr<Session> weak_session = weak_from_this();
  std::weak_ptr<H2Stream> weak_stream = stream;
  stream->close_timer_.expires_after(timeouts_.close);
  stream->close_timer_.async_wait([weak_session, weak_stream](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak_session.lock();
    auto st = weak_stream.lock();
    // Still in the books: nghttp2 has not seen both ends.
    if (s && st && s->streams_.count(st->id_) > 0) s->Reset(st->id_);
  });
}

// Gives up both directions, queued bytes included. The stream leaves the table later, when nghttp2
// reports it closed through OnStreamClose.
void Session::Reset(int32_t id) {
  if (closed_ || id < 0) return;
  nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  Kick();
}

// A member coroutine holds just `this`, so the otherwise unused parameter is what keeps the
// session alive until the loop ends. SendLoop and IdleLoop do the same.
asio::awaitable<void> Session::RecvLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (closed_) co_return;
    auto n = co_await conn_->Read(buf);
    if (closed_) co_return;
    if (!n) {
      Fail(n.error());
      co_return;
    }
    last_frame_ = adapter::Clock::now();
    const ssize_t used = nghttp2_session_mem_recv(h2_, buf.data(), *n);
    if (used < 0) {
      Fail(LibraryError(static_cast<int>(used)));
      co_return;
    }
    // Receiving can queue replies, such as a settings acknowledgement, a ping answer or window
    // updates, so the sender gets a turn after each read.
    Kick();
  }
}

// Takes all of nghttp2's output, which keeps frames in order on the connection. It gathers until
// nghttp2 has no more or the batch is full, writes that, and sleeps after a round that produced
// nothing.
asio::awaitable<void> Session::SendLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  std::vector<uint8_t> out;
  for (;;) {
    if (closed_) co_return;
    out.clear();
    while (out.size() < kSendBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) {
        Fail(LibraryError(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      // The pointer is good only until the next call to mem_send, so the bytes are copied out
      // here.
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) {
      auto written = co_await conn_->Write(out);
      if (!written) {
        Fail(written.error());
        co_return;
      }
      // More may have been queued while the write was waiting, so nghttp2 is asked again before
      // sleeping.
      continue;
    }
    // Both sides are done with the connection (a GOAWAY went out and every
    // stream ended).
    if (nghttp2_session_want_read(h2_) == 0 && nghttp2_session_want_write(h2_) == 0) {
      Fail(adapter::ErrEOF());
      co_return;
    }
    const auto woke = co_await want_send_.Wait();
    if (woke != tarvo::AsyncEvent::WaitResult::kNotified) co_return;
  }
}

// A client tests a quiet connection and a server ends an unused one. With read_idle at 30 seconds,
// a client sends a ping after 30 seconds of silence and fails the session after 30 more, about 60
// from the last bytes received. A server ends the session once it has had no stream for
// timeouts_.idle.
asio::awaitable<void> Session::IdleLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  for (;;) {
    if (client_) {
      idle_timer_.expires_at(last_frame_ + timeouts_.read_idle);
    } else if (streams_.empty()) {
      idle_timer_.expires_at(last_busy_ + timeouts_.idle);
    } else {
      idle_timer_.expires_after(timeouts_.idle);
    }
    boost::system::error_code ec;
    co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer's error code is not looked at: Fail sets closed_ before it cancels the timer, so
    // this check covers that case.
    if (closed_) co_return;
    const auto now = adapter::Clock::now();
    if (client_) {
      // Bytes came while the timer ran, so the next round counts from the newer last_frame_.
      if (now - last_frame_ < timeouts_.read_idle) continue;
      // Silent for a whole period: ask, and give the answer as long again.
      nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
      Kick();
      const auto pinged = now;
      idle_timer_.expires_after(timeouts_.read_idle);
      co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return;
      // Whatever arrives after the ping counts as an answer, as RecvLoop stamps last_frame_ on
      // each successful read.
      if (last_frame_ < pinged) {
        Fail(Error::New("h2mux: no answer to a ping"));
        co_return;
      }
      continue;
    }
    // With streams open the loop looks again after another period. Otherwise the time runs from
    // last_busy_, set when a request begins and when the last stream ends.
    if (!streams_.empty() || now - last_busy_ < timeouts_.idle) continue;
    // Queues a GOAWAY and leaves the rest to SendLoop, which fails the session when nghttp2 wants
    // neither to read nor to write.
    nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    Kick();
    co_return;
  }
}

// Gives a server stream its one answer; a second call, a client stream or a closed session is
// passed over without an error. With a body, ReadBody supplies it, and bytes written before this
// call wait in pending_ until the headers are queued. Without one the headers end the stream, and
// later writes are refused.
void H2Stream::Respond(int status, std::vector<std::pair<std::string, std::string>> headers, bool body) {
  auto self = shared_from_this();
  RunOnStrand(executor_, [self, status, headers = std::move(headers), body] {
    auto s = self->session_.lock();
    if (self->responded_ || self->client_ || !s || s->closed_ || self->id_ < 0) return;
    self->responded_ = true;
    std::vector<std::pair<std::string, std::string>> fields;
    // HTTP/2 wants pseudo-headers ahead of regular ones, so the status goes in first.
    fields.emplace_back(":status", std::to_string(status));
    for (const auto& [k, v] : headers) fields.emplace_back(Lower(k), v);
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(CopiedHeader(k, v));
    nghttp2_data_provider provider;
    provider.source.ptr = self.get();
    provider.read_callback = Session::Callbacks::ReadBody;
    nghttp2_submit_response(s->h2_, self->id_, nva.data(), nva.size(), body ? &provider : nullptr);
    if (!body) self->write_eof_ = true;
    s->Kick();
  });
}

namespace {
// A coroutine of its own, so that it reads the session's state on its strand.
asio::awaitable<bool> CanTake(std::shared_ptr<Session> s) { co_return s->CanTakeStream(); }
}  // namespace

// Returns the first pooled session with room for a stream, or dials a new one. The mutex is not
// held across a co_await, where the coroutine may resume on another thread, so the list is copied
// and walked without it. Two callers that find no room at the same moment both dial, and both
// sessions join the pool.
asio::awaitable<Result<std::shared_ptr<Session>>> ClientPool::Get(ContextPtr ctx) {
  std::vector<std::shared_ptr<Session>> pooled;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [](const auto& s) { return s->IsClosed(); });
    pooled = sessions_;
  }
  // The stream counts live on each session's strand, beside its receive loop.
  for (auto& s : pooled) {
    if (co_await OnExecutor(s->GetExecutor(), CanTake(s))) co_return s;
  }
  auto conn = co_await dial_(ctx);
  if (!conn) co_return conn.error();
  auto session = Session::New(*conn, true, timeouts_);
  std::lock_guard lock(mu_);
  sessions_.push_back(session);
  co_return session;
}

asio::awaitable<Result<adapter::StreamPtr>> ClientPool::Open(ContextPtr ctx, RequestHead head) {
  auto session = co_await Get(std::move(ctx));
  if (!session) co_return session.error();
  const auto caller = co_await asio::this_coro::executor;
  // Time has passed since Get looked at the session, so it may have closed meanwhile; Open checks
  // for that again on the strand.
  auto stream = co_await OnExecutor((*session)->GetExecutor(), (*session)->Open(std::move(head)));
  if (!stream) co_return stream.error();
  co_return ForFlow(*stream, caller);
}

// Empties the pool under the lock and closes the sessions outside it, so no Close runs with the
// mutex held. The pool stays usable: the next Get finds nothing pooled and dials.
void ClientPool::Reset() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close();
}

}  // namespace corvane::mux::h2mux
