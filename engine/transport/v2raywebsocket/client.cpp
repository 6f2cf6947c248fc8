/*
 * Opens the client side of a WebSocket connection: it sends an HTTP/1.1 upgrade request over a
 * dialed stream, checks the 101 answer and wraps the stream in a WebsocketConn. Without early data
 * a dial does this at once. With it, the dial returns an EarlyConn that connects on its first
 * write and puts the start of that write into the request, in a named header or at the end of the
 * path. Reads made before that wait on an event which the end of the dial, or Close, fires.
 */
#include <openssl/rand.h>

#include <mutex>

#include "base/strings.h"
#include "engine/common/base64.h"
#include "engine/common/bufio/cached.h"
#include "engine/common/httpserver/server.h"
#include "engine/transport/v2raywebsocket/internal.h"
#include "engine/transport/v2raywebsocket/websocket.h"

namespace corvane::v2raywebsocket {

using httpserver::CanonicalHeaderKey;
using httpserver::Fields;
using httpserver::HasToken;
using httpserver::ValidateEscapes;
using tarvo::EqualFold;

// Goes from the standard alphabet to the URL-safe one and drops the padding, so the text can stand
// in a path or a header. The bytes FB FF encode to "+/8=" and leave here as "-_8".
std::string EncodeEarlyData(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The reverse of EncodeEarlyData: URL-safe alphabet, no "=" at the end. Text that does not decode
// gives an empty optional, which is not the same as an empty string.
std::optional<std::string> DecodeEarlyData(std::string_view text) {
  return Base64Decode(text, {tarvo::Base64Alphabet::kUrl, tarvo::Base64Padding::kForbidden, true});
}

std::string AcceptKey(std::string_view key) { return httpserver::WebSocketAcceptKey(key); }

namespace {

// Counted from the moment the underlying stream is connected, so the time the dial itself takes is
// not part of it.
constexpr std::chrono::seconds kHandshakeTimeout{15};
constexpr const char* kUserAgent = "Mozilla/5.0";

class Client;

// Dials on its first write, with the start of that write in the handshake.
class EarlyConn final : public adapter::Stream {
 public:
  EarlyConn(std::shared_ptr<const Client> client, ContextPtr ctx, asio::any_io_executor ex)
      : client_(std::move(client)), ctx_(std::move(ctx)), ex_(ex), access_(ex), create_(ex) {}

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override;
  Socksaddr LocalAddr() const override {
    auto c = Conn();
    return c ? c->LocalAddr() : Socksaddr();
  }
  Socksaddr RemoteAddr() const override {
    auto c = Conn();
    return c ? c->RemoteAddr() : Socksaddr();
  }
  // Stored as well as passed on: Dial applies the stored value under the same lock when it
  // publishes the connection, so a deadline set during the dial is not lost.
  void SetReadDeadline(adapter::Deadline d) override {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
    if (conn_) conn_->SetReadDeadline(d);
  }
  void SetWriteDeadline(adapter::Deadline d) override {
    std::lock_guard lock(mu_);
    write_deadline_ = d;
    if (conn_) conn_->SetWriteDeadline(d);
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override {
    // Once connected, the buffer itself goes down, so its head room can take the frame header.
    // Before that it goes through Write, as its bytes may have to be split between the request and
    // a frame.
    if (auto c = Conn()) co_return co_await c->WriteBuffer(std::move(buf));
    auto r = co_await Write(buf.Bytes());
    co_return r.error();
  }
  Error CloseWrite() override {
    auto c = Conn();
    return c ? c->CloseWrite() : Error::New("websocket: not connected");
  }
  bool NeedHandshake() const override { return !Conn(); }
  // Reported before there is a connection too, so buffers prepared early already have room for the
  // header.
  size_t FrontHeadroom() const override { return kFrameHeadroom; }
  adapter::StreamPtr Upstream() const override { return Conn(); }

 private:
  // Hands out a copy of the pointer, so callers use the connection without holding the mutex
  // across a suspension.
  adapter::StreamPtr Conn() const {
    std::lock_guard lock(mu_);
    return conn_;
  }
  asio::awaitable<Error> Dial(std::span<const uint8_t> first);

  std::shared_ptr<const Client> client_;
  ContextPtr ctx_;
  asio::any_io_executor ex_;
  // Held by the writer that dials, so that writes racing to be the first cause one dial; the
  // others look again when their turn comes.
  tarvo::AsyncTurn access_;
  tarvo::AsyncEvent create_;  // closed once the first write is done, or on Close
  // Guards the connection, the error, both flags and the deadlines below.
  mutable std::mutex mu_;
  adapter::StreamPtr conn_;
  // Why there is no connection; read when done_ is set and conn_ is null.
  Error err_;
  // The outcome is settled: connected, failed or closed. It is not reset, so a failed dial is not
  // tried again.
  bool done_ = false;
  // Kept apart from done_ so that Dial can tell that Close came while it was waiting for the
  // handshake.
  bool closed_ = false;
  adapter::Deadline read_deadline_, write_deadline_;
};

class Client final : public adapter::V2RayClientTransport, public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, std::string host, std::string path,
         Fields headers, uint32_t max_early_data, std::string early_header)
      : dialer_(std::move(dialer)),
        server_(std::move(server)),
        host_(std::move(host)),
        path_(std::move(path)),
        headers_(std::move(headers)),
        max_early_data_(max_early_data),
        early_header_(std::move(early_header)) {}

  // Each dial makes a connection of its own, so the client has nothing shared to close.
  Error Close() override { return {}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx) override {
    if (max_early_data_ == 0) co_return co_await Handshake(ctx, path_, headers_);
    auto ex = co_await asio::this_coro::executor;
    // No network traffic yet. The stream holds a reference to the client, which therefore outlives
    // its owner until the first write has dialed.
    co_return std::make_shared<EarlyConn>(shared_from_this(), std::move(ctx), ex);
  }

  asio::awaitable<Result<adapter::StreamPtr>> Handshake(ContextPtr ctx, std::string path, Fields headers) const;
  asio::awaitable<Result<adapter::StreamPtr>> DialEarly(ContextPtr ctx, std::span<const uint8_t> first) const;

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  std::string host_;
  std::string path_;  // escaped, with its leading "/"
  Fields headers_;
  // Counted in raw bytes, before base64 makes them about a third longer; 0 turns early data off.
  uint32_t max_early_data_;
  // When empty, early data is appended to the path instead.
  std::string early_header_;
};

asio::awaitable<Result<adapter::StreamPtr>> Client::Handshake(ContextPtr ctx, std::string path,
                                                              Fields headers) const {
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!dialed) co_return dialed.error();
  adapter::StreamPtr conn = *dialed;
  conn->SetDeadline(adapter::Clock::now() + kHandshakeTimeout);
  // Takes the subprotocol out of the headers so that it is sent once, with the first non-empty
  // value. If the early data header has this name, the value DialEarly added comes through here.
  std::string protocol;
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, "Sec-WebSocket-Protocol")) {
      if (protocol.empty()) protocol = it->second;
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  // The key is 16 random bytes in base64, 24 characters. The server has to derive its accept value
  // from it, which ties the answer to this request.
  uint8_t nonce[16];
  RAND_bytes(nonce, sizeof(nonce));
  const std::string key = Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof(nonce)));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) req += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // Once the stream is open, each failure has to go through here, or the connection would stay
  // open behind the returned error.
  auto fail = [&](Error err) -> Result<adapter::StreamPtr> {
    conn->Close();
    return err;
  };
  auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (!w) co_return fail(w.error());
  // Reading the head may take in bytes past its end, such as a frame sent right after the 101.
  // They are put in front of the stream below, so the frame reader sees them first.
  std::string leftover;
  auto resp = co_await httpserver::ReadResponseHead(*conn, leftover);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 101) {
    co_return fail(Error::New("websocket: unexpected HTTP response status: " + resp->StatusText()));
  }
  if (!EqualFold(resp->Get("Upgrade"), "websocket") || !HasToken(resp->Get("Connection"), "upgrade"))
    co_return fail(Error::New("websocket: bad upgrade response"));
  if (resp->Get("Sec-WebSocket-Accept") != AcceptKey(key))
    co_return fail(Error::New("websocket: bad \"Sec-WebSocket-Accept\" header"));
  // Otherwise the handshake limit would still be running and would cut off the connection 15 s
  // after it was made.
  conn->SetDeadline(std::nullopt);
  adapter::StreamPtr ws = std::make_shared<WebsocketConn>(bufio::NewCachedStream(conn, std::move(leftover)), false);
  co_return ws;
}

// Splits the first write. With 5000 bytes and a limit of 2048, the request carries 2048 and the
// other 2952 follow in a binary frame. An empty first write gives a plain handshake.
asio::awaitable<Result<adapter::StreamPtr>> Client::DialEarly(ContextPtr ctx, std::span<const uint8_t> first) const {
  size_t early = std::min<size_t>(first.size(), max_early_data_);
  Result<adapter::StreamPtr> made = Error();
  if (early == 0) {
    made = co_await Handshake(ctx, path_, headers_);
  } else {
    std::string encoded = EncodeEarlyData({reinterpret_cast<const char*>(first.data()), early});
    if (!early_header_.empty()) {
      Fields headers = headers_;
      // A configured header of the same name goes, so the server finds one value and it is the
      // early data.
      std::erase_if(headers, [&](const auto& f) { return EqualFold(f.first, early_header_); });
      headers.emplace_back(early_header_, std::move(encoded));
      made = co_await Handshake(ctx, path_, std::move(headers));
    } else {
      // The URL-safe alphabet has no "/", "+" or "=", so the encoded text needs no escaping in the
      // path.
      made = co_await Handshake(ctx, path_ + encoded, headers_);
    }
  }
  if (!made) co_return made;
  // Sent before the connection is returned and thus before other writers can see it, so nothing
  // gets in ahead of the rest of the first write.
  if (first.size() > early) {
    auto w = co_await (*made)->Write(first.subspan(early));
    if (!w) {
      (*made)->Close();
      co_return w.error();
    }
  }
  co_return made;
}

Error EarlyConn::Close() {
  adapter::StreamPtr conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = conn_;
    // An outcome that is already settled keeps its error; otherwise waiting reads and later writes
    // get the closed error.
    if (!done_) {
      done_ = true;
      err_ = adapter::ErrClosed();
    }
  }
  // Wakes reads waiting for a connection. This comes after done_ is set, so they find the outcome
  // when they look again.
  create_.Close();
  if (conn) conn->Close();
  return Error();
}

asio::awaitable<Error> EarlyConn::Dial(std::span<const uint8_t> first) {
  auto made = co_await client_->DialEarly(ctx_, first);
  Error err;
  {
    std::lock_guard lock(mu_);
    // Close could not see a connection still being made, so it is not published here but closed
    // below, outside the lock.
    if (closed_) {
      err = adapter::ErrClosed();
    } else if (!made) {
      err = made.error();
      err_ = err;
      done_ = true;
    } else {
      conn_ = *made;
      if (read_deadline_) conn_->SetReadDeadline(read_deadline_);
      if (write_deadline_) conn_->SetWriteDeadline(write_deadline_);
      done_ = true;
    }
  }
  if (made && err) (*made)->Close();
  create_.Close();
  co_return err;
}

asio::awaitable<Result<size_t>> EarlyConn::Write(std::span<const uint8_t> buf) {
  // Once connected, writes skip the turn; WebsocketConn keeps its frames apart itself.
  if (auto c = Conn()) co_return co_await c->Write(buf);
  if (co_await access_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrOperationCanceled();
  adapter::StreamPtr c;
  Error err;
  bool done;
  {
    // Looked at again with the turn held: the writer before this one may have connected, failed or
    // been closed meanwhile.
    std::lock_guard lock(mu_);
    c = conn_;
    err = err_;
    done = done_;
  }
  if (c) {
    access_.Give();
    co_return co_await c->Write(buf);
  }
  if (done) {
    access_.Give();
    co_return err ? err : adapter::ErrClosed();
  }
  err = co_await Dial(buf);
  access_.Give();
  if (err) co_return err;
  // The whole buffer counts as written, since DialEarly sends what did not fit into the request
  // before it succeeds.
  co_return buf.size();
}

// Waits until the first write has settled the outcome, then goes round once more to pick up the
// connection or the error. A read does not start the dial.
asio::awaitable<Result<size_t>> EarlyConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    adapter::StreamPtr c;
    Error err;
    bool done;
    {
      std::lock_guard lock(mu_);
      c = conn_;
      err = err_;
      done = done_;
    }
    if (c) co_return co_await c->Read(buf);
    if (done) co_return err ? err : adapter::ErrClosed();
    auto r = co_await create_.Wait();
    if (r == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
  }
}

}  // namespace

Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr&, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server, const option::V2RayWebsocketOptions& options,
                                                   tls::ConfigPtr tls) {
  if (tls) {
    // Sets the protocol in the caller's config object, but only if none was chosen there.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
    dialer = tls::NewDialer(std::move(dialer), tls);
  }
  auto checked = ValidateEscapes(options.path);
  if (!checked) return Wrap(checked.error(), "parse path");
  std::string path = *checked;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  std::string host = server.String();
  Fields headers;
  bool agent = false;
  for (const auto& [name, values] : options.headers) {
    std::string key = CanonicalHeaderKey(name);
    // Host replaces the server address in the request line's companion header and is kept out of
    // the list, as Handshake writes that header itself and would otherwise send it twice.
    if (key == "Host") {
      if (!values.empty()) host = values.front();
      continue;
    }
    if (key == "User-Agent") agent = true;
    for (const auto& v : values) headers.emplace_back(key, v);
  }
  if (!agent) headers.emplace_back("User-Agent", kUserAgent);
  return adapter::V2RayClientTransportPtr(std::make_shared<Client>(
      std::move(dialer), std::move(server), std::move(host), std::move(path), std::move(headers),
      options.max_early_data, CanonicalHeaderKey(options.early_data_header_name)));
}

}  // namespace corvane::v2raywebsocket
