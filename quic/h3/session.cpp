/*
 * Runs HTTP/3 on one QUIC connection by moving bytes between that connection and nghttp3. Process
 * drives it: each round accepts and reads streams, hands new requests to the handler, writes what
 * is due and drops finished streams. While nghttp3 works it calls the static callbacks, which
 * record heads, bodies and ends in the entries of streams_; the request, response and body calls
 * use those same entries. What they queue leaves in a later writing step of Process. The first
 * session error is kept in error_, closes the connection and stops further work.
 */
#include "quic/h3/session.h"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace tarvo::quic::h3 {

namespace {

// The view points into nghttp3's counted buffer and is valid just as long as that buffer is held,
// so OnHeader copies whatever it keeps.
std::string_view View(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Header fields as nghttp3 takes them; the strings stay owned here.
class FieldList {
 public:
  // Names with a leading colon skip the name check. They can only be the fixed pseudo-header names
  // used in this file, because AddAll refuses them from callers.
  Error Add(std::string name, std::string value) {
    if (name.empty() || (name[0] != ':' && !nghttp3_check_header_name(
                                               reinterpret_cast<const uint8_t*>(name.data()), name.size()))) {
      return Errorf("invalid header name {:?}", name);
    }
    if (!nghttp3_check_header_value(reinterpret_cast<const uint8_t*>(value.data()), value.size())) {
      return Errorf("invalid value for header {}", name);
    }
    strings_.emplace_back(std::move(name), std::move(value));
    return {};
  }
  Error AddAll(const Headers& headers) {
    for (const auto& h : headers) {
      if (!h.name.empty() && h.name[0] == ':') return Errorf("invalid header name {:?}", h.name);
      // HTTP/3 field names must be lower case, so "X-Path" is sent as "x-path".
      if (auto err = Add(ToLower(h.name), h.value)) return err;
    }
    return {};
  }
  // The entries point into strings_, so this list must stay alive and unchanged until the submit
  // call returns. With NGHTTP3_NV_FLAG_NONE nghttp3 makes its own copies, and after that both may
  // go.
  std::vector<nghttp3_nv> Build() {
    std::vector<nghttp3_nv> nva;
    nva.reserve(strings_.size());
    for (auto& [n, v] : strings_) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    return nva;
  }

 private:
  // A deque does not move its elements when it grows at the end, so the addresses of short strings
  // stored inside them stay good too.
  std::deque<std::pair<std::string, std::string>> strings_;
};

Error NewH3Error(uint64_t code, bool remote, std::string what = {}) {
  return Error(std::make_shared<H3Error>(code, remote, std::move(what)));
}

}  // namespace

// Code 0x10c from the peer with the text "stream reset" gives "HTTP/3 error 0x10c from peer:
// stream reset".
std::string H3Error::Text() const {
  std::string s = fmt::format("HTTP/3 error {:#x}", code_);
  if (remote_) s += " from peer";
  if (!what_.empty()) s += ": " + what_;
  return s;
}

// Ignores case and returns a copy of the first match. A header that is present but empty gives an
// empty string, an absent one nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Keeps a reference to conn, which therefore has to outlive the session.
Session::Session(Connection& conn, SessionOptions options, bool server)
    : qc_(conn), options_(options), server_(server) {}

Session::~Session() {
  // h3_ is still null when Init failed, and the factories then destroy the half-made session
  // through here.
  if (h3_) nghttp3_conn_del(h3_);
}

Result<std::unique_ptr<Session>> Session::Client(Connection& conn, SessionOptions options) {
  std::unique_ptr<Session> s(new Session(conn, options, false));
  if (auto err = s->Init()) return err;
  return s;
}

Result<std::unique_ptr<Session>> Session::Server(Connection& conn, SessionOptions options,
                                                 RequestHandler handler, TakeOver take_over) {
  std::unique_ptr<Session> s(new Session(conn, options, true));
  s->handler_ = std::move(handler);
  s->take_over_ = std::move(take_over);
  if (auto err = s->Init()) return err;
  return s;
}

// nghttp3 stores this as the user pointer for its callbacks, so a session must stay at one
// address; the factories hand it out by unique_ptr.
Error Session::Init() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &Session::OnAckedData;
  cb.stream_close = &Session::OnStreamClose;
  cb.recv_data = &Session::OnData;
  cb.deferred_consume = &Session::OnDeferredConsume;
  cb.begin_headers = &Session::OnBeginHeaders;
  cb.recv_header = &Session::OnHeader;
  cb.end_headers = &Session::OnEndHeaders;
  cb.stop_sending = &Session::OnStopSending;
  cb.end_stream = &Session::OnEndStream;
  cb.reset_stream = &Session::OnResetStream;
  cb.shutdown = &Session::OnShutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // This only tells the peer the limit; OnHeader does the counting and ReadOne refuses the stream.
  settings.max_field_section_size = options_.max_field_section_size;
  // No dynamic table: header blocks never wait on the encoder stream, so no
  // stream's bytes sit inside nghttp3 out of our flow-control accounting.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                   : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv != 0) return Errorf("http3 session: {}", nghttp3_strerror(rv));
  return {};
}

// May be called any number of times. False without bind_error_ or error_ means that the handshake
// is not done yet and a later call may succeed; a failure is kept in bind_error_ and not tried
// again.
bool Session::Bind() {
  if (bound_) return true;
  if (bind_error_ || error_ || !qc_.handshake_complete()) return false;
  for (int64_t& id : local_streams_) {
    auto r = qc_.OpenStream(false);
    if (!r) {
      bind_error_ = Wrap(r.error(), "open HTTP/3 control streams");
      return false;
    }
    id = int64_t(*r);
  }
  int rv = nghttp3_conn_bind_control_stream(h3_, local_streams_[0]);
  // The order of the arguments matters: the first stream carries the QPACK encoder's instructions,
  // the second the decoder's.
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3_, local_streams_[1], local_streams_[2]);
  if (rv != 0) {
    bind_error_ = Errorf("bind HTTP/3 control streams: {}", nghttp3_strerror(rv));
    return false;
  }
  bound_ = true;
  return true;
}

void Session::FailCode(uint64_t code, std::string what) {
  // The first error wins. Later ones are usually its consequences and would hide the cause, and
  // the connection is closed once with the matching code.
  if (error_) return;
  error_ = NewH3Error(code, false, what);
  qc_.Close(code, std::move(what), now_);
}

void Session::Fail(int liberr) {
  FailCode(nghttp3_err_infer_quic_app_error_code(liberr), nghttp3_strerror(liberr));
}

// Asks the connection as well, because it may have begun to close since the last Process call
// turned such a close into error_.
Error Session::Unusable() const {
  if (error_) return error_;
  if (qc_.closing()) return qc_.CloseError();
  return {};
}

size_t Session::stream_count() const {
  return size_t(std::count_if(streams_.begin(), streams_.end(), [](const auto& e) { return !e.second.uni; }));
}

// Null means that the stream is not, or no longer, tracked, for instance after Cancel. The
// callbacks take that as nothing to do, since nghttp3 can still name such a stream.
Session::Stream* Session::Find(uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Session::Stream* Session::Find(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::Process(Time now) {
  now_ = now;
  if (error_) return;
  if (qc_.closing()) {
    const CloseInfo& ci = qc_.close_info();
    // An application close carries an HTTP/3 code and becomes an H3Error, marked as remote if the
    // peer sent it. Any other close keeps the transport's own error.
    if (ci.application) {
      error_ = NewH3Error(ci.code, ci.kind == CloseInfo::Kind::kPeer, ci.reason);
    } else {
      error_ = qc_.CloseError();
    }
    return;
  }
  if (!Bind()) {
    // Not being bound is normal before the handshake completes, so only a real bind error ends the
    // session.
    if (bind_error_) FailCode(kGeneralProtocolError, bind_error_.Text());
    return;
  }
  // A second round lets writes that unblocked reads (and replies the
  // handler queued) go out in the same call.
  for (int round = 0; round < 2 && !error_; ++round) {
    // Streams land here when QUIC took less than nghttp3 offered. The index stays put after an
    // erase because the next entry slides into its place.
    for (size_t i = 0; i < blocked_.size();) {
      uint64_t id = blocked_[i];
      if (qc_.StreamWritable(id)) {
        blocked_.erase(blocked_.begin() + ptrdiff_t(i));
        // The stream may have been closed in nghttp3 while it waited here, so not finding it is no
        // error.
        if (int rv = nghttp3_conn_unblock_stream(h3_, int64_t(id));
            rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
          return Fail(rv);
        }
      } else {
        ++i;
      }
    }
    AcceptStreams();
    if (error_) return;
    if (!ReadStreams()) return;
    // Handlers run here and not inside the nghttp3 callbacks, so they can submit responses while
    // the library is not in the middle of a call. Coming before WriteStreams, their replies go out
    // in this round.
    Dispatch();
    if (!WriteStreams()) return;
    Collect();
  }
}

void Session::AcceptStreams() {
  while (auto id = qc_.AcceptStream(false)) {
    Stream s;
    s.id = *id;
    s.uni = true;
    s.peer = true;
    streams_.emplace(*id, std::move(s));
  }
  while (auto id = qc_.AcceptStream(true)) {
    if (!server_) {
      // Only clients open bidirectional streams in HTTP/3.
      FailCode(kStreamCreationError, "server opened a bidirectional stream");
      return;
    }
    Stream s;
    s.id = *id;
    s.peer = true;
    // Request streams are held back from nghttp3 until Peek has seen their first frame type, since
    // a claimed stream must stay unknown to it.
    s.peeking = true;
    // Client bidirectional IDs are 0, 4, 8 and so on, so ID 8 is the third stream: (8 >> 2) + 1 =
    // 3. nghttp3 must know a limit that covers the stream before it is given its bytes.
    max_client_bidi_ = std::max(max_client_bidi_, (*id >> 2) + 1);
    nghttp3_conn_set_max_client_streams_bidi(h3_, max_client_bidi_);
    streams_.emplace(*id, std::move(s));
  }
}

bool Session::ReadStreams() {
  // The list is kept for its capacity, as this runs on every turn of the
  // connection; a nested turn finds it taken and makes its own.
  std::vector<uint64_t> ids = std::move(read_ids_);
  ids.clear();
  // Only IDs are collected, and each is looked up again before use, because reading one stream can
  // run a hook that removes others. Our own one-way streams are left out, as they have nothing to
  // read.
  for (const auto& [id, s] : streams_) {
    if (!s.read_done && !s.taken && (!s.uni || s.peer)) ids.push_back(id);
  }
  bool ok = true;
  for (uint64_t id : ids) {
    Stream* s = Find(id);
    if (s == nullptr) continue;
    if (!ReadOne(*s)) {
      ok = false;
      break;
    }
  }
  read_ids_ = std::move(ids);
  return ok && !error_;
}

// Reads just the first variable-length number and not a byte more, so a claiming owner finds the
// rest still in the QUIC stream. False means that the session failed; true covers waiting, claimed
// and passed on alike.
bool Session::Peek(Stream& s) {
  while (s.peeking) {
    size_t want = s.peek_len == 0 ? 1 : s.peek_need - s.peek_len;
    auto r = qc_.ReadStream(s.id, std::span<uint8_t>(s.peek + s.peek_len, want));
    if (!r) {
      // Ended before HTTP/3 or the hook saw anything of it.
      s.peeking = false;
      s.read_done = true;
      s.h3_closed = true;
      s.user_done = true;
      qc_.ResetStream(s.id, kRequestIncomplete);
      return true;
    }
    if (r->bytes == 0 && !r->fin) return true;
    // The top two bits give the length: 0 to 3 mean 1, 2, 4 or 8 bytes. For 0x44 0x01 that is 2
    // bytes, and the type becomes 4 << 8 | 1 = 0x401.
    if (s.peek_len == 0 && r->bytes > 0) s.peek_need = size_t{1} << (s.peek[0] >> 6);
    s.peek_len += r->bytes;
    bool complete = s.peek_need != 0 && s.peek_len == s.peek_need;
    if (!complete && !r->fin) continue;
    s.peeking = false;
    if (complete) {
      uint64_t type = s.peek[0] & 0x3f;
      for (size_t i = 1; i < s.peek_len; ++i) type = (type << 8) | s.peek[i];
      // Marked before the hook runs: a claim may run its owner at once, and
      // the owner's first read can bring this session round again, which
      // must leave the stream's bytes alone.
      s.taken = true;
      if (take_over_ && take_over_(s.id, type)) return true;
      s.taken = false;
    }
    if (r->fin) s.read_done = true;
    // These bytes have already left the QUIC stream, so nghttp3 gets them from here before
    // anything else. A stream that ended inside the number is passed on as it is, with its end.
    return Feed(s, s.peek, s.peek_len, r->fin);
  }
  return true;
}

bool Session::Feed(Stream& s, const uint8_t* data, size_t n, bool fin) {
  nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, int64_t(s.id), data, n, fin ? 1 : 0);
  if (rv < 0) {
    Fail(int(rv));
    return false;
  }
  return !error_;
}

bool Session::ReadOne(Stream& s) {
  uint64_t id = s.id;
  // A claimed stream's bytes are its new owner's alone, however much of them
  // that owner has read so far.
  if (s.taken) return true;
  if (s.peeking) {
    if (!Peek(s)) return false;
    if (s.peeking || s.taken) return true;
  }
  uint8_t buf[16384];
  while (!s.read_done && qc_.StreamReadable(id)) {
    // Leaving bytes in the QUIC layer is the brake: without reads the peer gets no new credit. The
    // test comes before each read, so the unread body can pass receive_buffer by at most one
    // buffer of 16384 bytes.
    if (!s.uni && s.body_in.size() - s.body_in_pos >= options_.receive_buffer) break;
    auto r = qc_.ReadStream(id, buf);
    if (!r) {
      s.read_done = true;
      auto* reset = r.error().As<StreamResetError>();
      if (reset == nullptr) {
        if (!s.error) s.error = r.error();
        break;
      }
      // A reset after the complete message takes nothing from the reader, so it is an error only
      // while the body is unfinished.
      if (!s.body_end && !s.error) s.error = NewH3Error(reset->code(), true, "stream reset");
      if (!s.uni && !s.write_done) {
        qc_.ResetStream(id, kRequestCancelled);
        nghttp3_conn_shutdown_stream_write(h3_, int64_t(id));
        s.write_done = true;
      }
      int rv = nghttp3_conn_close_stream(h3_, int64_t(id), reset->code());
      s.h3_closed = true;
      // Losing a control or QPACK stream ends the whole session, while any other reset concerns
      // its own stream.
      if (rv == NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM) {
        Fail(rv);
        return false;
      }
      break;
    }
    if (!Feed(s, buf, r->bytes, r->fin)) return false;
    // Only this stream is given up; the result stays true while the session itself is sound, so
    // the remaining streams are still read.
    if (s.oversized) return RefuseOversized(s), !error_;
    if (r->fin) s.read_done = true;
    if (r->bytes == 0 && !r->fin) break;
  }
  MaybeClose(s);
  if (error_) return false;
  return true;
}

// Shuts both directions in QUIC and in nghttp3 but leaves the connection up. On a client the entry
// stays until the caller has read the error.
void Session::RefuseOversized(Stream& s) {
  if (s.h3_closed) return;
  qc_.ResetStream(s.id, kExcessiveLoad);
  qc_.StopSending(s.id, kExcessiveLoad);
  nghttp3_conn_shutdown_stream_write(h3_, int64_t(s.id));
  nghttp3_conn_close_stream(h3_, int64_t(s.id), kExcessiveLoad);
  s.read_done = s.write_done = s.h3_closed = true;
  if (!s.error) s.error = NewH3Error(kExcessiveLoad, false, "header section too large");
  // A request the handler never saw is nobody's to read.
  if (server_) s.user_done = true;
}

// A request stream is closed in nghttp3 once both directions are done. Its entry remains until
// user_done is set as well, because body bytes may still be unread.
void Session::MaybeClose(Stream& s) {
  if (s.h3_closed || s.peeking || s.taken || !s.read_done) return;
  if (s.uni) {
    if (!s.peer) return;
    // A peer's critical stream never ends cleanly; reading its FIN already
    // failed the session, so what is left here are streams we ignore.
    int rv = nghttp3_conn_close_stream(h3_, int64_t(s.id), kNoError);
    s.h3_closed = true;
    s.user_done = true;
    if (rv == NGHTTP3_ERR_H3_CLOSED_CRITICAL_STREAM)
      FailCode(kClosedCriticalStream, "critical stream closed");
    return;
  }
  if (!s.write_done) return;
  nghttp3_conn_close_stream(h3_, int64_t(s.id), kNoError);
  s.h3_closed = true;
}

bool Session::WriteStreams() {
  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
    if (n < 0) {
      Fail(int(n));
      return false;
    }
    if (sid < 0) break;
    uint64_t id = uint64_t(sid);
    size_t total = 0;
    bool all = true;
    Error werr;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      bool last = i == n - 1;
      // The end goes with the last piece alone. A short write stops the loop, since sending a
      // later piece after it would leave a gap in the stream.
      auto r = qc_.WriteStream(id, {vec[i].base, vec[i].len}, fin && last);
      if (!r) {
        werr = r.error();
        break;
      }
      total += *r;
      if (*r < vec[i].len) {
        all = false;
        break;
      }
    }
    // An end without data has no piece to travel with, so an empty write carries it.
    if (n == 0 && fin) {
      auto r = qc_.WriteStream(id, {}, true);
      if (!r) werr = r.error();
    }
    if (werr) {
      if (std::find(std::begin(local_streams_), std::end(local_streams_), sid) != std::end(local_streams_)) {
        FailCode(kClosedCriticalStream, "peer stopped a critical stream");
        return false;
      }
      // The peer asked us to stop sending, and the stream is reset with the code it gave. The loop
      // then goes on with the other streams.
      if (auto* stop = werr.As<StreamResetError>(); stop && stop->remote()) qc_.ResetStream(id, stop->code());
      nghttp3_conn_shutdown_stream_write(h3_, sid);
      if (Stream* s = Find(id)) {
        s->write_done = true;
        MaybeClose(*s);
      }
      continue;
    }
    // Tells nghttp3 how far it got: if 1000 and 500 bytes were offered and 700 taken, it goes on
    // from byte 700. The call is needed with 0 too, so that a bare end counts as sent.
    int rv = nghttp3_conn_add_write_offset(h3_, sid, total);
    // The QUIC layer keeps its own copy of every byte it took, so nghttp3
    // may release them at once.
    if (rv == 0 && total > 0) rv = nghttp3_conn_add_ack_offset(h3_, sid, total);
    if (rv != 0) {
      Fail(rv);
      return false;
    }
    if (!all) {
      // A blocked stream is not offered again until Process sees it writable; without this the
      // loop would get the same bytes back for ever.
      nghttp3_conn_block_stream(h3_, sid);
      if (std::find(blocked_.begin(), blocked_.end(), id) == blocked_.end()) blocked_.push_back(id);
      continue;
    }
    if (fin) {
      if (Stream* s = Find(id)) {
        s->write_done = true;
        MaybeClose(*s);
      }
    }
  }
  return !error_;
}

void Session::Dispatch() {
  std::vector<uint64_t> ids;
  // Taking the list first means that a handler which brings the session round again cannot have
  // the same request dispatched twice.
  ids.swap(new_requests_);
  for (uint64_t id : ids) {
    const Stream* s = Find(id);
    if (s == nullptr || !handler_) continue;
    RequestHead head = s->req;  // the handler may cancel the stream
    handler_(id, head);
  }
}

void Session::Collect() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    const Stream& s = it->second;
    // A claimed stream loses its entry here but stays open in QUIC for its owner. Others go once
    // nghttp3 has closed them and the user is done, whichever comes last.
    if (s.taken || (s.h3_closed && s.user_done)) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<uint64_t> Session::SendRequest(const RequestHead& head, bool end_stream) {
  if (server_) return Error::New("only a client sends requests");
  if (auto err = Unusable()) return err;
  if (!Bind()) {
    if (bind_error_) return bind_error_;
    return Error::New("HTTP/3 request before the QUIC handshake completed");
  }
  if (goaway_id_) return Error::New("the server is shutting the HTTP/3 connection down");
  FieldList fields;
  // Each step runs only if the ones before succeeded, so the first bad field is reported. All of
  // them are checked before a stream is opened, so a bad header uses up no stream.
  Error err = fields.Add(":method", head.method);
  if (!err) err = fields.Add(":scheme", head.scheme);
  if (!err && !head.authority.empty()) err = fields.Add(":authority", head.authority);
  if (!err) err = fields.Add(":path", head.path);
  if (!err) err = fields.AddAll(head.headers);
  if (err) return Wrap(err, "http3 request");
  auto id = qc_.OpenStream(true);
  if (!id) return id.error();
  Stream s;
  s.id = *id;
  s.has_reader = !end_stream;
  streams_.emplace(*id, std::move(s));
  auto nva = fields.Build();
  nghttp3_data_reader dr{&Session::ReadData};
  // Without a reader the request ends with its headers. With one, nghttp3 asks ReadData for the
  // body when it comes to write.
  int rv = nghttp3_conn_submit_request(h3_, int64_t(*id), nva.data(), nva.size(), end_stream ? nullptr : &dr,
                                       nullptr);
  if (rv != 0) {
    streams_.erase(*id);
    qc_.ResetStream(*id, kInternalError);
    qc_.StopSending(*id, kInternalError);
    return Errorf("http3 request: {}", nghttp3_strerror(rv));
  }
  return *id;
}

Error Session::SendResponse(uint64_t stream_id, const ResponseHead& head, bool end_stream) {
  if (!server_) return Error::New("only a server sends responses");
  if (auto err = Unusable()) return err;
  Stream* s = Find(stream_id);
  if (s == nullptr || s->uni || s->taken) return Errorf("no request on stream {}", stream_id);
  if (s->write_done) return Errorf("stream {} can no longer be written", stream_id);
  if (head.status < 100 || head.status > 599) return Errorf("invalid status {}", head.status);
  FieldList fields;
  Error err = fields.Add(":status", std::to_string(head.status));
  if (!err) err = fields.AddAll(head.headers);
  if (err) return Wrap(err, "http3 response");
  auto nva = fields.Build();
  nghttp3_data_reader dr{&Session::ReadData};
  // WriteBody accepts data only for a stream with a reader, so a response that ends with its head
  // refuses a body.
  s->has_reader = !end_stream;
  int rv = nghttp3_conn_submit_response(h3_, int64_t(stream_id), nva.data(), nva.size(),
                                        end_stream ? nullptr : &dr);
  if (rv != 0) return Errorf("http3 response: {}", nghttp3_strerror(rv));
  return {};
}

// Takes what fits and returns that count, which may be 0; the caller offers the rest again when
// BodyWritable says so. With a send_buffer of 65536 and 60000 queued, 10000 bytes give 5536, and
// fin is ignored until a call is taken whole.
Result<size_t> Session::WriteBody(uint64_t stream_id, std::span<const uint8_t> data, bool fin) {
  if (auto err = Unusable()) return err;
  Stream* s = Find(stream_id);
  if (s == nullptr || s->taken) return Errorf("unknown HTTP/3 stream {}", stream_id);
  if (s->error && !s->body_end) return s->error;
  if (!s->has_reader) return Errorf("stream {} carries no body", stream_id);
  if (s->out_fin || s->write_done) return Errorf("body of stream {} already ended", stream_id);
  size_t room = s->queued < options_.send_buffer ? options_.send_buffer - s->queued : 0;
  size_t n = std::min(room, data.size());
  if (n > 0) {
    s->out.push_back(Chunk{std::vector<uint8_t>(data.begin(), data.begin() + ptrdiff_t(n))});
    s->queued += n;
  }
  if (fin && n == data.size()) s->out_fin = true;
  // ReadData parks a stream that has nothing to send, and nghttp3 does not ask it again until it
  // is resumed.
  if (n > 0 || s->out_fin) nghttp3_conn_resume_stream(h3_, int64_t(stream_id));
  return n;
}

bool Session::BodyWritable(uint64_t stream_id) const {
  const Stream* s = Find(stream_id);
  // Also true for unknown, finished and failed cases, so a waiting writer wakes up and gets its
  // error from WriteBody.
  return s == nullptr || s->write_done || s->queued < options_.send_buffer || error_;
}

const ResponseHead* Session::Response(uint64_t stream_id) const {
  const Stream* s = Find(stream_id);
  if (server_ || s == nullptr || !s->head_ready) return nullptr;
  return &s->resp;
}

// Buffered bytes come first, then the end, then errors, so data that arrived before a failure is
// still delivered. A result of 0 bytes without fin means nothing yet. Reporting the end or a
// stream error sets user_done, which lets Collect drop the entry.
Result<Connection::ReadResult> Session::ReadBody(uint64_t stream_id, std::span<uint8_t> out) {
  Stream* s = Find(stream_id);
  if (s == nullptr || s->taken) return Errorf("unknown HTTP/3 stream {}", stream_id);
  Connection::ReadResult res;
  size_t avail = s->body_in.size() - s->body_in_pos;
  if (avail > 0) {
    res.bytes = std::min(avail, out.size());
    std::memcpy(out.data(), s->body_in.data() + s->body_in_pos, res.bytes);
    s->body_in_pos += res.bytes;
    if (s->body_in_pos == s->body_in.size()) {
      s->body_in.clear();
      s->body_in_pos = 0;
    }
  }
  if (s->body_in.empty() && s->body_end) {
    res.fin = true;
    s->user_done = true;
    return res;
  }
  if (res.bytes > 0) return res;
  if (s->error) {
    s->user_done = true;
    return s->error;
  }
  if (error_) return error_;
  if (s->read_done && s->h3_closed) {
    s->user_done = true;
    return Errorf("stream {} ended before its message was complete", stream_id);
  }
  return res;
}

bool Session::BodyReadable(uint64_t stream_id) const {
  const Stream* s = Find(stream_id);
  if (s == nullptr) return true;
  // Matches the cases in which ReadBody has something to report, errors included; a reader that
  // waits for this cannot sleep through a failure.
  return s->body_in.size() > s->body_in_pos || s->body_end || s->error || error_ ||
         (s->read_done && s->h3_closed);
}

void Session::Cancel(uint64_t stream_id, uint64_t code) {
  Stream* s = Find(stream_id);
  if (s == nullptr) return;
  if (!s->taken) {
    qc_.ResetStream(stream_id, code);
    qc_.StopSending(stream_id, code);
    // While a stream is still being peeked at, nghttp3 has not heard of it, so only the QUIC side
    // is told.
    if (!s->peeking && !s->h3_closed) {
      nghttp3_conn_shutdown_stream_write(h3_, int64_t(stream_id));
      nghttp3_conn_close_stream(h3_, int64_t(stream_id), code);
    }
  }
  blocked_.erase(std::remove(blocked_.begin(), blocked_.end(), stream_id), blocked_.end());
  streams_.erase(stream_id);
}

void Session::Release(uint64_t stream_id) {
  Stream* s = Find(stream_id);
  if (s == nullptr) return;
  s->user_done = true;
  s->body_in.clear();
  s->body_in_pos = 0;
  // Gives up reading alone: a response still being written goes on, and the stream closes when
  // that is done too.
  if (!s->read_done && !s->taken) {
    qc_.StopSending(stream_id, kNoError);
    nghttp3_conn_shutdown_stream_read(h3_, int64_t(stream_id));
    s->read_done = true;
    MaybeClose(*s);
  }
}

// ---------------------------------------------------------------------------
// nghttp3 callbacks

int Session::OnAckedData(nghttp3_conn*, int64_t id, uint64_t n, void* self, void*) {
  Stream* s = static_cast<Session*>(self)->Find(uint64_t(id));
  if (s == nullptr) return 0;
  // Frees body chunks from the front. With chunks of 1000 and 500 handed out, 1200 bytes drop the
  // first and leave front_acked at 200, and queued falls by 1200. handed is an index into out, so
  // it goes down with each chunk removed.
  while (n > 0 && !s->out.empty() && s->handed > 0) {
    size_t left = s->out.front().data.size() - s->front_acked;
    size_t take = size_t(std::min<uint64_t>(left, n));
    s->front_acked += take;
    s->queued -= take;
    n -= take;
    if (s->front_acked == s->out.front().data.size()) {
      s->out.pop_front();
      --s->handed;
      s->front_acked = 0;
    }
  }
  return 0;
}

int Session::OnStreamClose(nghttp3_conn*, int64_t id, uint64_t, void* self, void*) {
  if (Stream* s = static_cast<Session*>(self)->Find(uint64_t(id))) s->h3_closed = true;
  return 0;
}

int Session::OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* self, void*) {
  Stream* s = static_cast<Session*>(self)->Find(uint64_t(id));
  if (s == nullptr) return 0;
  // Read bytes are cut off only when they make up at least half the buffer, so the cost of moving
  // the rest stays in proportion to what was read.
  if (s->body_in_pos > 0 && s->body_in_pos >= s->body_in.size() / 2) {
    s->body_in.erase(s->body_in.begin(), s->body_in.begin() + ptrdiff_t(s->body_in_pos));
    s->body_in_pos = 0;
  }
  s->body_in.insert(s->body_in.end(), data, data + n);
  return 0;
}

int Session::OnDeferredConsume(nghttp3_conn*, int64_t, size_t, void*, void*) {
  // The QUIC layer extends flow-control credit as bytes are read from it.
  return 0;
}

int Session::OnBeginHeaders(nghttp3_conn*, int64_t id, void* self, void*) {
  Stream* s = static_cast<Session*>(self)->Find(uint64_t(id));
  if (s == nullptr) return 0;
  s->head_building = true;
  s->head_size = 0;
  // Starts afresh for each header section, so fields of an interim 1xx response do not end up in
  // the final one.
  s->resp = ResponseHead{};
  return 0;
}

int Session::OnHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                      void* self, void*) {
  auto* session = static_cast<Session*>(self);
  Stream* s = session->Find(uint64_t(id));
  if (s == nullptr || !s->head_building) return 0;
  std::string_view n = View(name), v = View(value);
  // Held to the limit we advertised: the library leaves keeping it to us.
  s->head_size += n.size() + v.size() + 32;
  if (s->head_size > session->options_.max_field_section_size) s->oversized = true;
  if (s->oversized) return 0;
  if (session->server_) {
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":scheme") {
      s->req.scheme = v;
    } else if (n == ":authority") {
      s->req.authority = v;
    } else if (n == ":path") {
      s->req.path = v;
    } else if (!n.empty() && n[0] != ':') {
      s->req.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }
  if (n == ":status") {
    int status = 0;
    for (char c : v) {
      // A character that is no digit leaves the status at 0, so OnEndHeaders does not take the
      // head as final. The bound on status keeps long digit strings from overflowing.
      if (c < '0' || c > '9' || status > 999) return 0;
      status = status * 10 + (c - '0');
    }
    s->resp.status = status;
  } else if (!n.empty() && n[0] != ':') {
    s->resp.headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int Session::OnEndHeaders(nghttp3_conn*, int64_t id, int, void* self, void*) {
  auto* session = static_cast<Session*>(self);
  Stream* s = session->Find(uint64_t(id));
  if (s == nullptr || !s->head_building) return 0;
  s->head_building = false;
  if (s->oversized) return 0;
  if (session->server_) {
    // A request is queued once. On a client, statuses below 200 are interim, and the head counts
    // as ready only with the final one.
    if (!s->head_ready) {
      s->head_ready = true;
      session->new_requests_.push_back(uint64_t(id));
    }
  } else if (s->resp.status >= 200) {
    s->head_ready = true;
  }
  return 0;
}

int Session::OnEndStream(nghttp3_conn*, int64_t id, void* self, void*) {
  // Marks the message as complete, after which a later reset or abort is no longer reported to the
  // reader.
  if (Stream* s = static_cast<Session*>(self)->Find(uint64_t(id))) s->body_end = true;
  return 0;
}

int Session::OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*) {
  auto* session = static_cast<Session*>(self);
  session->qc_.StopSending(uint64_t(id), code);
  if (Stream* s = session->Find(uint64_t(id))) {
    s->read_done = true;
    if (!s->body_end && !s->error) s->error = NewH3Error(code, false, "stream abandoned");
  }
  return 0;
}

int Session::OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*) {
  auto* session = static_cast<Session*>(self);
  session->qc_.ResetStream(uint64_t(id), code);
  if (Stream* s = session->Find(uint64_t(id))) {
    s->write_done = true;
    if (!s->body_end && !s->error) s->error = NewH3Error(code, false, "stream abandoned");
  }
  return 0;
}

int Session::OnShutdown(nghttp3_conn*, int64_t id, void* self) {
  // From now on SendRequest refuses new requests, while streams already open carry on.
  static_cast<Session*>(self)->goaway_id_ = uint64_t(id);
  return 0;
}

// Hands out pointers into the queued chunks without copying, so a chunk must stay in out until
// OnAckedData has counted all its bytes.
nghttp3_ssize Session::ReadData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* self, void*) {
  Stream* s = static_cast<Session*>(self)->Find(uint64_t(id));
  if (s == nullptr) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = 0;
  while (n < veccnt && s->handed < s->out.size()) {
    auto& c = s->out[s->handed];
    vec[n].base = c.data.data();
    vec[n].len = c.data.size();
    ++s->handed;
    ++n;
  }
  if (s->handed == s->out.size() && s->out_fin) *flags |= NGHTTP3_DATA_FLAG_EOF;
  // Nothing queued and no end yet: the stream is parked until WriteBody resumes it. Returning 0
  // without the end flag would not tell nghttp3 to wait.
  if (n == 0 && !(*flags & NGHTTP3_DATA_FLAG_EOF)) return NGHTTP3_ERR_WOULDBLOCK;
  return nghttp3_ssize(n);
}

}  // namespace tarvo::quic::h3
