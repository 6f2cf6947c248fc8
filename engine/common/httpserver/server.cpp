/*
 * Serves HTTP/1.x over plain TCP or TLS with one coroutine per connection, and offers the header,
 * escaping and WebSocket helpers that go with it. An accepted stream is tracked and then loops:
 * read a head, run the handler, decide whether another request may follow. Bytes read too far
 * travel as pending from the head reader to the response writer and back, so pipelined or upgraded
 * data is not lost. A handler answers once, or hijacks the stream and owns it from then on.
 * Closing ends the listener and the tracked connections, under a mutex shared with tracking.
 */
#include "engine/common/httpserver/server.h"

#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>

#include "base/base64.h"
#include "base/strings.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/cached.h"
#include "engine/log/id.h"

namespace corvane::httpserver {

namespace http = boost::beast::http;
using tarvo::EqualFold;

// The first match wins, whatever its case. An absent header and one with an empty value both give
// an empty string; Has tells them apart.
std::string Request::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Request::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Without a query find gives npos, and substr then takes the whole target. Escapes stay as sent:
// /a%20b?x=1 gives /a%20b.
std::string_view Request::RawPath() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Splits at the first question mark only, so /a?b?c gives b?c.
std::string_view Request::RawQuery() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string StatusText(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

namespace {

// Leaves off the blank line that ends a head, so that Write can still add Content-Length while
// WriteHead closes the head at once.
std::string HeadText(int status, const Fields& fields) {
  std::string out = "HTTP/1.1 " + StatusText(status) + "\r\n";
  for (const auto& [k, v] : fields) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  return out;
}

// Header names and values go out as given; a CR or LF in one would let its
// giver write a head of their own.
bool Clean(const Fields& fields) {
  for (const auto& [k, v] : fields) {
    // A colon is refused in names alone: there it would move the border between name and value,
    // while values such as times and URLs need it.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return false;
  }
  return true;
}

asio::awaitable<Error> WriteAll(adapter::Stream& conn, std::string_view text) {
  auto r = co_await conn.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r ? Error() : r.error();
}

}  // namespace

asio::awaitable<Error> ResponseWriter::Write(int status, const Fields& fields, std::string_view body) {
  if (written_ || hijacked_) co_return Error::New("response already written");
  if (!Clean(fields)) co_return Error::New("invalid header field");
  // Set before the await, so a second call during a slow write is refused. It stays set when the
  // write fails, as part of the answer may already be out.
  written_ = true;
  std::string text = HeadText(status, fields);
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  Error err = co_await WriteAll(*conn_, text);
  reusable_ = !err;
  co_return err;
}

// Sends the head alone and leaves the body to the caller. Unlike Write it does not mark the
// connection reusable, since the end of that body is not known here.
asio::awaitable<Error> ResponseWriter::WriteHead(int status, const Fields& fields) {
  if (written_ || hijacked_) co_return Error::New("response already written");
  if (!Clean(fields)) co_return Error::New("invalid header field");
  written_ = true;
  co_return co_await WriteAll(*conn_, HeadText(status, fields) + "\r\n");
}

// Sends a finished message, head included, as it stands. The caller answers for its framing and
// says through keep_alive whether the connection can go on after it.
asio::awaitable<Error> ResponseWriter::WriteMessage(std::string_view message, bool keep_alive) {
  if (written_ || hijacked_) co_return Error::New("response already written");
  written_ = true;
  Error err = co_await WriteAll(*conn_, message);
  reusable_ = !err && keep_alive;
  co_return err;
}

namespace {

// Shared by the two coroutines of WhileConnected. pending points into the ResponseWriter, which
// stays in place because WhileConnected awaits both of them.
struct Watch {
  adapter::StreamPtr conn;
  std::string* pending;
  CancelFunc cancel;
  bool done = false;
};

asio::awaitable<void> RunWork(std::shared_ptr<Watch> watch, ContextPtr ctx,
                              std::function<asio::awaitable<void>(ContextPtr)> work) {
  // Whatever way the work ends, the watch must end too or the pair waits on.
  struct EndWatch {
    Watch& w;
    ~EndWatch() {
      // Set before the deadline breaks off the read, so RunWatch does not take that failure for a
      // lost client.
      w.done = true;
      w.conn->SetReadDeadline(adapter::Clock::now());
    }
  } end{*watch};
  co_await work(std::move(ctx));
}

// Reads once. Bytes that arrive belong to what the client sends next, so they are kept for it and
// the watch is over; a failed read cancels the work unless the work had ended first.
asio::awaitable<void> RunWatch(std::shared_ptr<Watch> watch) {
  uint8_t buf[4096];
  auto r = co_await watch->conn->Read(buf);
  if (r) {
    watch->pending->append(reinterpret_cast<const char*>(buf), *r);
  } else if (!watch->done) {
    watch->cancel(Error::New("client went away"));
  }
}

}  // namespace

// Runs the work next to a read on the same connection, so that a client that leaves cancels the
// context the work was given. It returns when both are over.
asio::awaitable<void> ResponseWriter::WhileConnected(const ContextPtr& parent,
                                                     std::function<asio::awaitable<void>(ContextPtr)> work) {
  using namespace asio::experimental::awaitable_operators;
  auto [ctx, cancel] = WithCancel(parent);
  auto watch = std::make_shared<Watch>(Watch{conn_, &pending_, cancel});
  auto working = RunWork(watch, ctx, std::move(work));
  auto watching = RunWatch(watch);
  co_await (std::move(working) && std::move(watching));
  // EndWatch left a deadline that has passed, which would fail the next read on this stream.
  conn_->SetReadDeadline(std::nullopt);
  cancel({});
}

// Hands the stream over along with the bytes already read from it, so the new owner misses
// nothing. It is allowed after a response was written, as an upgrade needs; a second call gives
// null.
adapter::StreamPtr ResponseWriter::Hijack() {
  if (hijacked_) return nullptr;
  hijacked_ = true;
  return bufio::NewCachedStream(conn_, std::move(pending_));
}

Server::Server(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {
  if (!options_.ctx) options_.ctx = Context::Background();
}

// Tests closed_ and inserts under one lock, so a connection is either refused or in the set that
// Close takes.
bool Server::Track(const adapter::StreamPtr& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  conns_.insert(conn);
  return true;
}

void Server::Untrack(const adapter::StreamPtr& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

// Takes over the listening descriptor and accepts until Close is called or accept fails for good.
// The local self keeps the server alive for as long as this runs.
asio::awaitable<Error> Server::Serve(int listener) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  using asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(ex));
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // The acceptor must be told the descriptor's address family. Anything not seen to be IPv6, a
  // failed getsockname included, is taken as IPv4.
  bool v6 = ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listener, ec);
  if (ec) {
    ::close(listener);
    co_return adapter::FromErrorCode(ec);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return adapter::ErrClosed();
    // Close may be called from another thread, and an acceptor must not be used from two at once,
    // so the closing is posted to its strand. The captured pointer keeps the acceptor alive until
    // then.
    close_listener_ = [acceptor] {
      asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignore;
        acceptor->close(ignore);
      });
    };
  }
  for (;;) {
    // Each socket gets a strand of its own: connections can run in parallel while the work on one
    // of them stays in order.
    tcp::socket sock = co_await acceptor->async_accept(asio::make_strand(ex),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(mu_);
      // Closing the acceptor fails the waiting accept as well; closed_ tells that apart from a
      // real error.
      if (closed_) co_return adapter::ErrClosed();
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted)
        continue;
      co_return adapter::FromErrorCode(ec);
    }
    boost::system::error_code ignore;
    sock.set_option(tcp::no_delay(true), ignore);
    ServeConn(adapter::NewTcpStream(std::move(sock)));
  }
}

void Server::ServeConn(adapter::StreamPtr conn) {
  if (options_.tls) {
    auto wrapped = options_.tls->Server(conn);
    if (!wrapped) {
      conn->Close();
      return;
    }
    // From here the TLS stream stands for the connection, so tracking, Close and the session all
    // work on the same object.
    conn = *wrapped;
  }
  // The server may have been closed between the accept and this point.
  if (!Track(conn)) {
    conn->Close();
    return;
  }
  // Fetched beforehand because the next statement moves conn, and the order in which arguments are
  // evaluated is not fixed.
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, Session(shared_from_this(), std::move(conn)), asio::detached);
}

// Takes the connections and the listener's closer out under the lock and calls them after
// releasing it, so nothing they run can meet the held mutex. A second call finds both empty.
Error Server::Close() {
  std::set<adapter::StreamPtr> conns;
  std::function<void()> close_listener;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conns.swap(conns_);
    close_listener.swap(close_listener_);
  }
  if (close_listener) close_listener();
  for (const auto& c : conns) c->Close();
  return {};
}

namespace {

// kH2 means the HTTP/2 preface was seen. kEnd means a read failed before the request was complete,
// with the reason in Head::err.
enum class HeadKind { kRequest, kH2, kTooLarge, kBodyTooLarge, kBad, kEnd };

struct Head {
  HeadKind kind = HeadKind::kEnd;
  Request req;
  Error err;
};

// Reads one request head; `pending` holds what was read past the previous
// one and, after, what was read past this one.
// `first_bytes` runs once the head has begun to arrive. With `max_body` the
// body is read too.
asio::awaitable<Head> ReadHead(adapter::Stream& conn, std::string& pending, size_t limit, bool h2,
                               size_t max_body, const std::function<void()>& first_bytes) {
  Head out;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  parser.eager(false);
  uint8_t chunk[4096];
  // Bytes left over from the previous request mean that this head has already begun.
  if (!pending.empty()) first_bytes();
  for (bool first = true;; first = false) {
    // With leftover bytes the first pass parses before it reads; a pipelined request may be here
    // in full, and the client may send nothing more until it is answered.
    if (!first || pending.empty()) {
      auto r = co_await conn.Read(chunk);
      if (!r) {
        out.err = r.error();
        co_return out;
      }
      if (pending.empty()) first_bytes();
      pending.append(reinterpret_cast<const char*>(chunk), *r);
    }
    // Compares as much of the preface as has arrived. A lone P may start the preface or a POST, so
    // reading goes on; PO can no longer be the preface and goes to the parser.
    size_t same = std::min(pending.size(), kH2Preface.size());
    if (h2 && std::string_view(pending).substr(0, same) == kH2Preface.substr(0, same)) {
      if (same == kH2Preface.size()) {
        // The preface stays in pending, since the HTTP/2 side has to read it itself.
        out.kind = HeadKind::kH2;
        co_return out;
      }
      continue;
    }
    boost::system::error_code ec;
    // With eager off the parser stops at the end of the head, so body bytes or the next request
    // stay behind in pending.
    size_t used = parser.put(asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      // A head still unfinished after more than limit bytes is too large whatever follows.
      if (pending.size() > limit) {
        out.kind = HeadKind::kTooLarge;
        co_return out;
      }
      continue;
    }
    if (ec == http::error::header_limit) {
      out.kind = HeadKind::kTooLarge;
      co_return out;
    }
    if (ec || !parser.is_header_done()) {
      out.kind = HeadKind::kBad;
      co_return out;
    }
    pending.erase(0, used);
    // With max_body at 0 the body is left unread, and Session closes the connection after the
    // answer.
    if (max_body > 0 && !parser.is_done()) {
      if (parser.content_length() && *parser.content_length() > max_body) {
        out.kind = HeadKind::kBodyTooLarge;
        co_return out;
      }
      // Covers bodies without an announced length, such as chunked ones, which the test above
      // cannot judge.
      parser.body_limit(max_body);
      parser.eager(true);
      while (!parser.is_done()) {
        if (pending.empty()) {
          auto r = co_await conn.Read(chunk);
          if (!r) {
            out.err = r.error();
            co_return out;
          }
          pending.append(reinterpret_cast<const char*>(chunk), *r);
        }
        size_t took = parser.put(asio::buffer(pending), ec);
        pending.erase(0, took);
        if (ec == http::error::need_more) {
          ec = {};
          if (took == 0 && !pending.empty()) {
            // The parser wants more than what is here before it takes any.
            auto r = co_await conn.Read(chunk);
            if (!r) {
              out.err = r.error();
              co_return out;
            }
            pending.append(reinterpret_cast<const char*>(chunk), *r);
          }
          continue;
        }
        if (ec == http::error::body_limit) {
          out.kind = HeadKind::kBodyTooLarge;
          co_return out;
        }
        if (ec) {
          out.kind = HeadKind::kBad;
          co_return out;
        }
      }
      out.req.body = parser.get().body();
    }
    const auto& msg = parser.get();
    out.req.method = std::string(msg.method_string());
    out.req.target = std::string(msg.target());
    out.req.version = static_cast<int>(msg.version());
    // Copied field by field because the parser's own storage ends with this coroutine. Repeated
    // names keep their order.
    for (const auto& f : msg) out.req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.kind = HeadKind::kRequest;
    co_return out;
  }
}

// HTTP/1.1 stays open unless the client says close, and HTTP/1.0 closes unless it says keep-alive.
// Version 11 stands for 1.1.
bool KeepAlive(const Request& req) {
  std::string conn = req.Get("Connection");
  if (req.version >= 11) return !EqualFold(conn, "close");
  return EqualFold(conn, "keep-alive");
}

}  // namespace

// Runs one connection from its first head to its end. Every way out of the loop leads to the
// cleanup at the bottom, which leaves the stream alone only if the handler took it.
asio::awaitable<void> Server::Session(std::shared_ptr<Server> self, adapter::StreamPtr conn) {
  const auto& opts = self->options_;
  auto ctx = log::ContextWithNewID(opts.ctx);
  Socksaddr remote = conn->RemoteAddr();
  // An IPv4 client on an IPv6 listener appears as a mapped address; unmapped, it compares like any
  // other IPv4 address.
  remote.addr = remote.addr.Unmap();
  std::string pending;
  bool taken = false;
  auto after = [](std::chrono::nanoseconds d) -> adapter::Deadline {
    // A duration of zero or less means no deadline at all, not one that has already passed.
    if (d.count() <= 0) return std::nullopt;
    return adapter::Clock::now() + std::chrono::duration_cast<adapter::Clock::duration>(d);
  };
  for (bool first = true;; first = false) {
    // The first head's time runs from the accept (a TLS handshake included);
    // a later one's from its first byte, before which the connection is idle.
    conn->SetReadDeadline(first ? after(opts.read_header_timeout) : after(opts.idle_timeout));
    auto head_begun = [&] {
      if (!first) conn->SetReadDeadline(after(opts.read_header_timeout));
    };
    Head head = co_await ReadHead(*conn, pending, opts.max_header_bytes, static_cast<bool>(opts.h2),
                                  opts.max_body_bytes, head_begun);
    // The time given to the head must not cut off reads made while the handler or the HTTP/2 side
    // is running.
    conn->SetReadDeadline(std::nullopt);
    if (head.kind == HeadKind::kH2) {
      // Still the server's: Close ends the HTTP/2 connection with the rest.
      co_await opts.h2(ctx, bufio::NewCachedStream(conn, std::move(pending)));
      break;
    }
    if (head.kind == HeadKind::kTooLarge || head.kind == HeadKind::kBodyTooLarge ||
        head.kind == HeadKind::kBad) {
      // 431 is for a head over the limit, 413 for a body over it and 400 for anything the parser
      // refused.
      int status = head.kind == HeadKind::kTooLarge ? 431 : head.kind == HeadKind::kBodyTooLarge ? 413 : 400;
      co_await WriteAll(
          *conn, "HTTP/1.1 " + StatusText(status) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      if (opts.logger)
        opts.logger->DebugContext(ctx, "http: ",
                                  head.kind == HeadKind::kTooLarge       ? "request head too large"
                                  : head.kind == HeadKind::kBodyTooLarge ? "request body too large"
                                                                         : "malformed request");
      break;
    }
    if (head.kind == HeadKind::kEnd) {
      // EOF is the usual way for a client to leave between requests, so it is not logged.
      if (opts.logger && !head.err.Is(adapter::ErrEOF()))
        opts.logger->DebugContext(ctx, "http: read request: ", head.err);
      break;
    }
    head.req.remote = remote;
    head.req.ctx = ctx;
    ResponseWriter w;
    w.conn_ = conn;
    // Lent to the writer for the length of the handler: WhileConnected may add to it and Hijack
    // may give it away. What is left comes back at the end of the loop.
    w.pending_ = std::move(pending);
    co_await self->handler_(head.req, w);
    if (w.hijacked_) {
      // Close no longer reaches the stream after this; closing it is up to whoever hijacked it.
      self->Untrack(conn);
      taken = true;
      break;
    }
    // A handler that returns without answering yields an empty 200, so the client is not left
    // waiting.
    if (!w.written_) co_await w.Write(200, Fields());
    // With no body limit set ReadHead left the body unread, and its bytes would be parsed as the
    // next request's head.
    bool body =
        opts.max_body_bytes == 0 && (head.req.Has("Content-Length") || head.req.Has("Transfer-Encoding"));
    if (!w.reusable_ || body || !KeepAlive(head.req)) break;
    pending = std::move(w.pending_);
  }
  if (!taken) {
    self->Untrack(conn);
    conn->Close();
  }
}

// The appended constant is fixed by the WebSocket standard, so the client can compute the same
// digest and see that the server understood the upgrade.
std::string WebSocketAcceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return tarvo::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// Builds a single final frame without a mask, the form in which a server sends.
std::string WebSocketFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  // 10 is the longest header: two bytes and an eight-byte length.
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const uint64_t n = payload.size();
  // 125 bytes fit into the second byte itself. 300 is written as 126, 1, 44, and 70000 as 127 and
  // eight bytes ending in 1, 17, 112.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out += payload;
  return out;
}

// Capitalizes the first letter and each one after a dash and lowers the others, so x-FORWARDED-for
// becomes X-Forwarded-For.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Compares whole entries, trimmed and without regard to case: "keep-alive, Upgrade" has the token
// upgrade but not keep.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view piece = tarvo::TrimSpace(list.substr(0, comma));
    if (EqualFold(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

// Returns the path unchanged, escapes included, once each percent sign is known to have two hex
// digits after it.
Result<std::string> ValidateEscapes(std::string_view path) {
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] != '%') continue;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // The length is tested before the digits are looked at: in a%4 the sign is at 1, and 1 + 2
    // reaches the size of 3, so it fails without reading past the end.
    if (i + 2 >= path.size() + 0 || !hex(path[i + 1]) || !hex(path[i + 2])) {
      size_t end = std::min(path.size(), i + 3);
      return Error::New("invalid URL escape \"" + std::string(path.substr(i, end - i)) + "\"");
    }
  }
  return std::string(path);
}

// Never fails: an escape that is not complete is kept as text. %41%2 becomes A%2, and since
// decoding runs once, %2541 becomes %41.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && val(s[i + 1]) >= 0 && val(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(val(s[i + 1]) * 16 + val(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Reads until the head is complete. leftover is set only on success, and then replaced by the
// bytes that came after the head, which the caller must use before reading on.
asio::awaitable<Result<ResponseHead>> ReadResponseHead(adapter::Stream& conn, std::string& leftover,
                                                       size_t limit) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
  parser.eager(false);
  std::string pending;
  uint8_t chunk[4096];
  for (;;) {
    auto r = co_await conn.Read(chunk);
    if (!r) co_return r.error();
    pending.append(reinterpret_cast<const char*>(chunk), *r);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(pending), ec);
    if (ec == http::error::need_more) {
      if (pending.size() > limit) co_return Error::New("response head too large");
      continue;
    }
    if (ec) co_return Error::New("malformed HTTP response: " + ec.message());
    if (!parser.is_header_done()) continue;
    leftover = pending.substr(used);
    const auto& msg = parser.get();
    ResponseHead head;
    head.status = static_cast<int>(msg.result_int());
    head.reason = std::string(msg.reason());
    for (const auto& f : msg) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return head;
  }
}

asio::awaitable<Result<size_t>> HTTP2ConnWrapper::Write(std::span<const uint8_t> buf) {
  if (closed_) co_return adapter::ErrClosed();
  co_return co_await inner_->Write(buf);
}

asio::awaitable<Error> HTTP2ConnWrapper::WriteBuffer(adapter::PacketBuffer buf) {
  if (closed_) co_return adapter::ErrClosed();
  co_return co_await inner_->WriteBuffer(std::move(buf));
}

// X-Forwarded-For counts only when the peer is on loopback, as with a proxy on this machine,
// because other peers could write what they like there. The first entry that parses as an address
// wins, and the port stays that of the peer.
Socksaddr SourceAddress(const Request& req) {
  Socksaddr source = req.remote;
  if (!req.remote.addr.IsLoopback()) return source;
  std::string xff = req.Get("X-Forwarded-For");
  if (xff.empty()) return source;
  std::string_view rest = xff;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // IPv6 entries may come in brackets, which are taken off before parsing.
    if (piece.size() >= 2 && piece.front() == '[' && piece.back() == ']') piece = piece.substr(1, piece.size() - 2);
    if (auto ip = IPAddr::Parse(piece)) {
      source.addr = ip->Unmap();
      return source;
    }
    if (comma == std::string_view::npos) return source;
    rest = rest.substr(comma + 1);
  }
}

// Carries over the log id alone. The new context does not end with the old one, so work that
// outlives the request can still be matched with it in the log.
ContextPtr DupContext(const ContextPtr& ctx) {
  auto id = log::IDFromContext(ctx);
  if (!id) return Context::Background();
  return log::ContextWithID(Context::Background(), *id);
}

}  // namespace corvane::httpserver
