// HTTP/2 on nghttp2's session, driven through memory: the session never sees
// a socket, so any engine stream can carry it.
#include <nghttp2/nghttp2.h>

#include "base/strings.h"
#include "engine/common/httpclient/client.h"

namespace corvane::httpclient::internal {

namespace {

// Room for a large download without waiting on window updates every 64 KiB.
constexpr int32_t kStreamWindow = 1 << 20;

struct Exchange {
  const Request* request = nullptr;
  int32_t stream_id = -1;
  size_t body_offset = 0;
  Response response;
  bool closed = false;
  uint32_t close_code = 0;
  Error failure;
};

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string& body = x->request->body;
  size_t n = std::min(length, body.size() - x->body_offset);
  std::memcpy(buf, body.data() + x->body_offset, n);
  x->body_offset += n;
  if (x->body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (frame->hd.stream_id != x->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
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

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (frame->hd.stream_id != x->stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string length = x->response.Get("content-length");
  if (length.empty()) return 0;
  uint64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || n > (uint64_t(1) << 50)) {
      x->failure = Error::New("malformed HTTP response: bad content-length");
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, x->stream_id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > x->request->max_body_bytes) {
    x->failure = BodyTooLarge(n, x->request->max_body_bytes);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, x->stream_id, NGHTTP2_CANCEL);
  }
  return 0;
}

int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
           void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (stream_id != x->stream_id || x->failure) return 0;
  if (x->response.body.size() + len > x->request->max_body_bytes) {
    x->failure = BodyTooLarge(0, x->request->max_body_bytes);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    return 0;
  }
  x->response.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (stream_id != x->stream_id) return 0;
  x->closed = true;
  x->close_code = error_code;
  return 0;
}

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

Error LibraryError(const char* what, int code) {
  return Error::New(std::string("http2: ") + what + ": " + nghttp2_strerror(code));
}

}  // namespace

asio::awaitable<Result<Response>> RoundTripHTTP2(adapter::Stream& stream, const Target& target,
                                                 const Request& request) {
  Exchange x;
  x.request = &request;
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
    co_return LibraryError("callbacks", rv);
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, OnStreamClose);
  nghttp2_session* raw_session = nullptr;
  if (int rv = nghttp2_session_client_new(&raw_session, raw_callbacks, &x); rv != 0) {
    co_return LibraryError("session", rv);
  }
  Session session(raw_session);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)}};
  nghttp2_submit_settings(raw_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(raw_session, NGHTTP2_FLAG_NONE, 0, kStreamWindow);

  std::vector<std::pair<std::string, std::string>> fields = {{":method", request.method},
                                                             {":scheme", target.scheme},
                                                             {":authority", target.authority},
                                                             {":path", target.path}};
  for (const auto& h : request.headers) {
    std::string name = tarvo::ToLower(h.name);
    // Connection-specific fields are not allowed in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "proxy-connection") {
      continue;
    }
    fields.emplace_back(std::move(name), h.value);
  }
  if (!request.body.empty()) fields.emplace_back("content-length", std::to_string(request.body.size()));
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = ReadBody;
  bool has_body = !request.body.empty();
  x.stream_id = nghttp2_submit_request(raw_session, nullptr, nva.data(), nva.size(),
                                       has_body ? &provider : nullptr, nullptr);
  if (x.stream_id < 0) co_return LibraryError("request", x.stream_id);

  std::vector<uint8_t> buf(32 * 1024);
  std::string out;
  for (;;) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(raw_session, &data);
      if (n < 0) co_return LibraryError("send", int(n));
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (!out.empty()) {
      auto w = co_await stream.Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      if (!w) co_return w.error();
    }
    if (x.closed) break;
    if (!nghttp2_session_want_read(raw_session)) {
      co_return Error::New("http2: connection ended before the response");
    }
    auto n = co_await stream.Read(buf);
    if (!n) {
      if (n.error().Is(adapter::ErrEOF())) co_return Error::New("http2: unexpected EOF");
      co_return n.error();
    }
    ssize_t used = nghttp2_session_mem_recv(raw_session, buf.data(), *n);
    if (used < 0) co_return LibraryError("receive", int(used));
  }
  if (x.failure) co_return x.failure;
  if (x.close_code != NGHTTP2_NO_ERROR) {
    co_return Error::New(std::string("http2: stream reset: ") + nghttp2_http2_strerror(x.close_code));
  }
  if (x.response.status == 0) co_return Error::New("http2: response without status");
  x.response.protocol = "HTTP/2.0";
  co_return std::move(x.response);
}

}  // namespace corvane::httpclient::internal
