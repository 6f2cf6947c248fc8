/*
 * Builds handlers that answer HTTP/3 requests as a web site would: files from a directory, a
 * proxied HTTP/1.1 upstream, or one fixed page. NewMasquerade picks the form; the result is a
 * function that takes one request's stream, and the requests share its state without changing it.
 * A handler sends the head first and then the body, up to a write that carries the end flag.
 * Before the head is out a failure can still become a status such as 404 or 502; afterwards the
 * stream can only be cancelled, which is why the proxy opens, sends and reads the upstream's head
 * before it answers.
 */
#include "engine/protocol/hysteria2/masquerade.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/strings.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/config.h"
#include "engine/common/url.h"

namespace corvane::hysteria2 {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace h3 = tarvo::quic::h3;
using asio::awaitable;

namespace {

// A view, not a copy: the text must outlive the write it is handed to. The callers here keep it in
// a local of their coroutine or pass a literal.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A whole answer with a small body; HEAD gets the head alone.
awaitable<void> RespondWith(h3::H3Stream& st, int status, h3::Headers headers, std::string body) {
  h3::ResponseHead head;
  head.status = status;
  head.headers = std::move(headers);
  // With `no_body` the head itself ends the stream, so nothing may be written after it. Respond
  // gives an error that is true on failure, and then the body is not tried either.
  bool no_body = body.empty() || st.request().method == "HEAD";
  if (co_await st.Respond(head, no_body) || no_body) co_return;
  co_await st.Write(AsBytes(body), true);
}

awaitable<void> RespondText(h3::H3Stream& st, int status, std::string text) {
  // The line end is added below, so callers pass their text without one. "nosniff" keeps a browser
  // from taking the text for another type.
  h3::Headers headers{{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
  co_await RespondWith(st, status, std::move(headers), std::move(text) + "\n");
}

// --- files ------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Marks a character that is no hex digit; DecodePercent then refuses the whole path.
  return -1;
}

// "%2e%2e" must reach the normaliser as "..", so decoding comes first.
std::optional<std::string> DecodePercent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A "+" stays as it is, since it stands for a space in form data but not in a path.
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow the sign. In "/a%4" it is at 2 and the length is 4, so 2 + 2 >= 4
    // refuses it, while "/a%41" with length 5 passes.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The path's segments with "." and empty ones dropped and ".." taking one
// back, never above the root.
std::vector<std::string> CleanSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With `<=` the piece after the last slash takes part even when it is empty; `pos` then lands
  // past the end and stops the loop. "/a/../../b" adds "a", takes it back, ignores the second ".."
  // on the empty list and ends as {"b"}.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.emplace_back(seg);
    }
    pos = end + 1;
  }
  return out;
}

// The result starts with a slash and has none at its end, except for the root, which is "/".
// ServeFromDirectory therefore reads a trailing slash from the path before it was cleaned.
std::string JoinSegments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Quotes are covered as well as angle brackets, since the result also stands inside an href
// attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bytes outside the kept set become "%" and two hex digits, so a space is "%20" and a colon "%3A".
// With a bare colon, a file called "a:b" would read as a link with the scheme "a".
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is outside what std::isalnum accepts and would make `c >> 4`
  // a negative index.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string HTTPDate(time_t t) {
  std::tm tm{};
  // gmtime_r fills the caller's struct, so requests on different threads do not share the static
  // one that gmtime uses.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string ContentTypeFor(std::string_view name, std::span<const uint8_t> head) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
  };
  // The last dot decides, and the suffix is lower-cased, so "A.HTML" finds ".html". ServeFile
  // passes the whole real path: a dot in a directory name, as in "/srv/a.d/file", gives ".d/file",
  // which matches nothing and leaves the choice to the bytes.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = tarvo::ToLower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  // Text when the first bytes hold no control characters besides white space.
  bool text = true;
  // Bytes from 0x80 up count as text, so UTF-8 passes, and so does an empty file.
  for (uint8_t b : head) {
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') text = false;
  }
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// Closes the descriptor when its owner goes out of scope, which covers each early co_return of
// ServeFile.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The real path, when it is the root or below it.
std::optional<std::string> Confined(const std::string& root, const std::string& path) {
  // Links are resolved before the comparison, so a path is judged by where it ends; `root` must be
  // a real path itself. The slash after the prefix matters: with root "/srv/site", "/srv/site2/a"
  // shares the first 9 characters, but the next one is "2". The root "/" already ends in its slash
  // and is excused from that test. A path that does not exist gives nothing.
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  std::string real(buf);
  if (real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                       (root == "/" || real[root.size()] == '/'))) {
    return real;
  }
  return std::nullopt;
}

awaitable<void> ServeListing(h3::H3Stream& st, const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat sb {};
      // Flag 0 follows links, so a link to a directory gets its slash too. An entry whose stat
      // fails keeps its bare name.
      if (::fstatat(::dirfd(d), e->d_name, &sb, 0) == 0 && S_ISDIR(sb.st_mode)) name += "/";
      names.push_back(std::move(name));
    }
    ::closedir(d);
  } else {
    co_return co_await RespondText(st, 500, "Error reading directory");
  }
  // readdir promises no order; sorting keeps the page the same from one request to the next.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // The link needs both escapes, first for the URL and then for the attribute; the shown name
    // needs the HTML one alone.
    body += "<a href=\"" + HTMLEscape(PathEscape(n)) + "\">" + HTMLEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  h3::Headers headers{{"content-type", "text/html; charset=utf-8"}};
  co_await RespondWith(st, 200, std::move(headers), std::move(body));
}

awaitable<void> ServeFile(h3::H3Stream& st, const std::string& real, const struct stat& sb) {
  FdCloser f{::open(real.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) co_return co_await RespondText(st, 404, "404 page not found");
  std::vector<uint8_t> buf(64 * 1024);
  // pread leaves the file position alone, so these first 512 bytes, read for the content type, are
  // read again from offset 0 below. No head is out yet, so a read error can still be answered with
  // 500.
  ssize_t first = ::pread(f.fd, buf.data(), 512, 0);
  if (first < 0) co_return co_await RespondText(st, 500, "500 Internal Server Error");
  h3::ResponseHead head;
  head.status = 200;
  head.headers = {{"content-type", ContentTypeFor(real, std::span(buf).first(size_t(first)))},
                  {"content-length", std::to_string(sb.st_size)},
                  {"last-modified", HTTPDate(sb.st_mtime)},
                  {"accept-ranges", "bytes"}};
  bool no_body = st.request().method == "HEAD" || sb.st_size == 0;
  if (co_await st.Respond(head, no_body) || no_body) co_return;
  // The file goes out in pieces of up to 64 KiB, with the end flag on the one that reaches the
  // size: 300000 bytes can go as four pieces of 65536 and a last one of 37856.
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(f.fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file cut short while it was sent ends the stream unfinished.
      if (offset < sb.st_size)
        co_await st.Cancel();
      else
        co_await st.Write({}, true);
      co_return;
    }
    offset += n;
    bool last = offset >= sb.st_size;
    if (co_await st.Write(std::span(buf).first(size_t(n)), last)) co_return;
    if (last) co_return;
  }
}

awaitable<void> ServeFromDirectory(std::shared_ptr<const std::string> root, h3::H3Stream st) {
  std::string_view target = st.request().path;
  target = target.substr(0, target.find('?'));
  auto decoded = DecodePercent(target);
  // A zero byte would end the path early in the C calls below, so the file looked up would not be
  // the one asked for.
  if (!decoded || decoded->find('\0') != std::string::npos || decoded->empty() || (*decoded)[0] != '/') {
    co_return co_await RespondText(st, 400, "400 Bad Request");
  }
  std::string clean = JoinSegments(CleanSegments(*decoded));
  bool wants_dir = decoded->back() == '/';
  // The index page has one name: the directory's.
  if (decoded->ends_with("/index.html")) {
    h3::Headers headers{{"location", "./"}};
    co_return co_await RespondWith(st, 301, std::move(headers), "");
  }
  auto real = Confined(*root, *root + clean);
  struct stat sb {};
  if (!real || ::stat(real->c_str(), &sb) != 0) co_return co_await RespondText(st, 404, "404 page not found");
  std::string base = clean.substr(clean.rfind('/') + 1);
  if (S_ISDIR(sb.st_mode)) {
    // "/sub" is sent to "sub/", which a client resolves to "/sub/"; without the slash, the
    // relative links of a listing would point one level too high. `base` is empty when the path
    // folds to the root, as "/sub/.." does.
    if (!wants_dir) {
      h3::Headers headers{{"location", PathEscape(base.empty() ? "." : base) + "/"}};
      co_return co_await RespondWith(st, 301, std::move(headers), "");
    }
    // The index is confined again, since it may be a link of its own: one that leads outside is
    // passed over and the listing is sent.
    auto index = Confined(*root, *real + "/index.html");
    struct stat isb {};
    if (index && ::stat(index->c_str(), &isb) == 0 && S_ISREG(isb.st_mode)) {
      co_return co_await ServeFile(st, *index, isb);
    }
    co_return co_await ServeListing(st, *real);
  }
  // A slash after a plain file: "/sub/note.txt/" is sent to "../note.txt", which resolves to
  // "/sub/note.txt".
  if (wants_dir) {
    h3::Headers headers{{"location", "../" + PathEscape(base)}};
    co_return co_await RespondWith(st, 301, std::move(headers), "");
  }
  // Pipes, sockets and devices stop here; opening a pipe for reading could block the thread.
  if (!S_ISREG(sb.st_mode)) co_return co_await RespondText(st, 404, "404 page not found");
  co_await ServeFile(st, *real, sb);
}

// --- proxy ------------------------------------------------------------------

bool HopByHop(std::string_view name) {
  // These fields describe a single connection, so they are dropped in both directions. Each side
  // sets its own framing, and HTTP/3 has no chunked coding.
  static constexpr std::array<std::string_view, 9> kHop = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (auto h : kHop) {
    if (tarvo::EqualFold(name, h)) return true;
  }
  return false;
}

// The configured URL, taken apart once. `host` is for the Host header, `hostname` and `port` are
// for the resolver; the port has a meaning while `unusable` is empty.
struct ProxyTarget {
  std::string scheme;
  std::string host;  // as written, with its port
  std::string hostname;
  uint16_t port = 0;
  std::string path;
  std::string query;
  // Why no request can reach the target; every one is then answered 502.
  Error unusable;
};

// Leaves exactly one slash at the seam: "/base" and "/x", "/base/" and "/x", and "/base" and "x"
// each give "/base/x".
std::string JoinPaths(const std::string& a, const std::string& b) {
  bool a_slash = !a.empty() && a.back() == '/';
  bool b_slash = !b.empty() && b.front() == '/';
  if (a_slash && b_slash) return a + b.substr(1);
  if (!a_slash && !b_slash) return a + "/" + b;
  return a + b;
}

class ProxyMasquerade : public std::enable_shared_from_this<ProxyMasquerade> {
 public:
  ProxyMasquerade(ContextPtr ctx, ProxyMasqueradeOptions options, ProxyTarget target, tls::ConfigPtr tls)
      : ctx_(std::move(ctx)),
        options_(std::move(options)),
        target_(std::move(target)),
        tls_(std::move(tls)) {}

  awaitable<void> Serve(h3::H3Stream st) {
    auto upstream = co_await Open();
    if (!upstream) co_return co_await BadGateway(st);
    auto stream = *upstream;
    // One limit for sending the request and waiting for the response head; RelayResponse lifts it
    // once the head is passed on. Open has limits of its own before this: one for lookup and
    // connection together, another for the TLS handshake.
    stream->SetDeadline(adapter::Clock::now() + options_.response_timeout);
    bool ok = co_await SendRequest(st, *stream);
    if (ok) ok = co_await RelayResponse(st, *stream);
    (void)stream->Close();
    // RelayResponse returns true once a head has been tried, even if the body broke off, so `ok`
    // is false while a 502 is still possible; answered() guards against a second head.
    if (!ok && !st.answered()) co_await BadGateway(st);
  }

 private:
  static awaitable<void> BadGateway(h3::H3Stream& st) {
    h3::ResponseHead head;
    head.status = 502;
    co_await st.Respond(head, true);
  }

  awaitable<Result<adapter::StreamPtr>> Open() {
    if (target_.unusable) co_return target_.unusable;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex);
    timer.expires_after(options_.response_timeout);
    bool timed_out = false;
    // When the timer fires it cancels the lookup and closes the socket, so whichever wait is in
    // progress returns with an error. `timed_out` then tells a time-out from other failures.
    timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    boost::system::error_code ec;
    auto endpoints = co_await resolver.async_resolve(target_.hostname, std::to_string(target_.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timed_out) {
      co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
    timer.cancel();
    if (timed_out) co_return ErrDeadlineExceeded();
    if (ec) co_return adapter::FromErrorCode(ec);
    adapter::StreamPtr stream = adapter::NewTcpStream(std::move(socket));
    if (!tls_) co_return stream;
    auto [hs_ctx, cancel] =
        WithTimeout(ctx_, std::chrono::duration_cast<Context::Clock::duration>(options_.response_timeout));
    auto conn = co_await tls::ClientHandshake(hs_ctx, stream, tls_);
    cancel({});
    if (!conn) {
      (void)stream->Close();
      co_return conn.error();
    }
    co_return adapter::StreamPtr(std::move(*conn));
  }

  // The head as the upstream sees it, then the body as it arrives.
  awaitable<bool> SendRequest(h3::H3Stream& st, adapter::Stream& upstream) {
    const auto& req = st.request();
    std::string path = req.path.empty() ? "/" : req.path;
    std::string query;
    if (size_t q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path.resize(q);
    }
    // With the target "/base?k=1", a request for "/x/y?z=2" becomes "/base/x/y?k=1&z=2". If one
    // side has no query, the other's is used alone, without an "&".
    std::string out_path = JoinPaths(target_.path.empty() ? "/" : target_.path, path);
    if (!target_.query.empty() && !query.empty()) {
      query = target_.query + "&" + query;
    } else if (query.empty()) {
      query = target_.query;
    }
    if (!query.empty()) out_path += "?" + query;
    std::string host = options_.rewrite_host || req.authority.empty() ? target_.host : req.authority;
    std::string head = req.method + " " + out_path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool has_length = false;
    for (const auto& h : req.headers) {
      // Host is already written above, so a copy sent by the client is dropped.
      if (HopByHop(h.name) || tarvo::EqualFold(h.name, "host")) continue;
      // HTTP/1.1 ends a field at a line break, so a field holding one would be read as two; it is
      // left out whole.
      if (h.name.find_first_of("\r\n") != std::string::npos ||
          h.value.find_first_of("\r\n") != std::string::npos)
        continue;
      if (tarvo::EqualFold(h.name, "content-length")) has_length = true;
      head += h.name + ": " + h.value + "\r\n";
    }
    // A body of unknown length goes in chunks; none at all needs neither.
    std::vector<uint8_t> buf(16 * 1024);
    // This read comes before the head is sent because the framing depends on it: no bytes and an
    // end at once mean there is no body. A body with a content-length goes through unchanged under
    // that header.
    auto first = co_await st.Read(buf);
    if (!first) co_return false;
    bool empty_body = first->bytes == 0 && first->fin;
    bool chunked = !has_length && !empty_body;
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    if (!co_await upstream.Write(AsBytes(head))) co_return false;
    tarvo::quic::Connection::ReadResult r = *first;
    for (;;) {
      // An empty read must write nothing, since a chunk of size 0 would end the body early. Size
      // lines are hexadecimal: a full buffer of 16384 bytes starts with "4000".
      if (r.bytes > 0) {
        if (chunked) {
          char size[32];
          int n = std::snprintf(size, sizeof(size), "%zx\r\n", r.bytes);
          if (!co_await upstream.Write(AsBytes(std::string_view(size, size_t(n))))) co_return false;
        }
        if (!co_await upstream.Write(std::span(buf).first(r.bytes))) co_return false;
        if (chunked && !co_await upstream.Write(AsBytes("\r\n"))) co_return false;
      }
      if (r.fin) break;
      auto next = co_await st.Read(buf);
      if (!next) co_return false;
      r = *next;
    }
    if (chunked && !co_await upstream.Write(AsBytes("0\r\n\r\n"))) co_return false;
    co_return true;
  }

  // Appends what the upstream sends next; false when it ended or failed.
  static awaitable<bool> ReadMore(adapter::Stream& upstream, std::vector<uint8_t>& in, std::string& pending,
                                  bool& eof) {
    // A plain end of stream sets `eof` but still returns true, so that a body which ends with the
    // connection can be finished. Other errors return false.
    auto n = co_await upstream.Read(in);
    if (!n) {
      eof = true;
      co_return n.error().Is(adapter::ErrEOF());
    }
    pending.append(reinterpret_cast<const char*>(in.data()), *n);
    co_return true;
  }

  // False when nothing was answered yet and the caller should answer 502.
  awaitable<bool> RelayResponse(h3::H3Stream& st, adapter::Stream& upstream) {
    beast_http::response_parser<beast_http::buffer_body> parser;
    parser.header_limit(uint32_t(options_.max_header_bytes));
    // Beast limits the body size by default. None lifts that, as the body is passed on in pieces
    // and not stored.
    parser.body_limit(boost::none);
    // An answer to HEAD may name a content-length with no body after it; without this the parser
    // would wait for bytes that do not come.
    if (st.request().method == "HEAD") parser.skip(true);
    std::vector<uint8_t> in(16 * 1024);
    std::string pending;
    bool eof = false;
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
      if (!pending.empty()) {
        // The parser takes what it can use and reports the count. The rest stays in `pending`,
        // which may already hold the start of the body when the head is done.
        size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec && ec != beast_http::error::need_more) co_return false;
        if (parser.is_header_done()) break;
      }
      if (eof || !co_await ReadMore(upstream, in, pending, eof)) co_return false;
    }
    // False means there is nothing to relay: the response has no body, or the head could not be
    // sent. Neither may lead to a 502.
    if (!co_await SendHead(st, parser)) co_return true;
    // The upstream may take its time with the body, but not stall for ever.
    upstream.SetDeadline(std::nullopt);
    std::vector<char> body(64 * 1024);
    while (!parser.is_done()) {
      // The parser fills this buffer and lowers `size` by what it wrote, so both fields are set
      // afresh each turn. The bytes to pass on are the full size minus what is left.
      parser.get().body().data = body.data();
      parser.get().body().size = body.size();
      bool need_more = pending.empty();
      if (!pending.empty()) {
        size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        // A full buffer is no fault: it is written out below, and the next turn goes on with the
        // rest of `pending`.
        if (ec == beast_http::error::need_buffer) ec = {};
        if (ec == beast_http::error::need_more) {
          ec = {};
          need_more = true;
        }
        if (ec) co_return co_await Abandon(st);
      } else if (eof) {
        // A body with neither length nor chunks ends with the connection, and put_eof completes
        // it; a body that was cut short gives an error instead.
        parser.put_eof(ec);
        if (ec) co_return co_await Abandon(st);
        need_more = false;
      }
      size_t got = body.size() - parser.get().body().size;
      if (got > 0) {
        std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(body.data()), got);
        if (co_await st.Write(chunk, false)) co_return true;
      }
      if (need_more && !parser.is_done()) {
        if (eof) co_return co_await Abandon(st);
        // Set anew before each read, so a long body may take its time in total while each gap
        // stays within the limit.
        upstream.SetReadDeadline(adapter::Clock::now() + options_.body_idle_timeout);
        if (!co_await ReadMore(upstream, in, pending, eof)) co_return co_await Abandon(st);
      }
    }
    co_await st.Write({}, true);
    co_return true;
  }

  // The head is out, so a status can no longer tell of the failure; cancelling keeps the client
  // from taking a part for the whole. It returns true because the request counts as answered.
  static awaitable<bool> Abandon(h3::H3Stream& st) {
    co_await st.Cancel();
    co_return true;
  }

  static awaitable<bool> SendHead(h3::H3Stream& st,
                                  beast_http::response_parser<beast_http::buffer_body>& parser) {
    const auto& res = parser.get();
    h3::ResponseHead head;
    head.status = int(res.result_int());
    for (const auto& f : res) {
      // HTTP/3 requires field names in lower case.
      std::string name = tarvo::ToLower(std::string(f.name_string()));
      if (HopByHop(name)) continue;
      head.headers.push_back({std::move(name), std::string(f.value())});
    }
    // A parser that is done right after the head has no body to give: an answer to HEAD, a 204 or
    // 304, or a content-length of 0. The stream then ends with the head.
    bool no_body = parser.is_done();
    if (co_await st.Respond(head, no_body)) co_return false;
    co_return !no_body;
  }

  ContextPtr ctx_;
  ProxyMasqueradeOptions options_;
  ProxyTarget target_;
  tls::ConfigPtr tls_;
};

}  // namespace

HTTPHandler NewFileMasquerade(std::string directory) {
  // Resolved once, when the handler is made, because Confined compares against a real path. A
  // directory created later is not picked up.
  char buf[PATH_MAX];
  // A root that cannot be resolved serves nothing rather than something else.
  std::string root = ::realpath(directory.c_str(), buf) ? std::string(buf) : std::string("/nonexistent\x01");
  auto shared = std::make_shared<const std::string>(std::move(root));
  return [shared](h3::H3Stream st) -> awaitable<void> { co_await ServeFromDirectory(shared, std::move(st)); };
}

// What keeps requests from reaching a parsed URL: only http and https with a
// host and a usable port can be fetched.
Error TargetProblem(const URL& url, uint16_t& port) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::New("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (url.Hostname().empty()) return Error::New("no host in request URL");
  port = url.scheme == "https" ? 443 : 80;
  if (std::string p = url.Port(); !p.empty()) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "0" and "70000" are refused, and so is
    // "80x", where `end` stops at the "x".
    if (*end != '\0' || v == 0 || v > 65535) return Error::New("invalid port \"" + p + "\"");
    port = uint16_t(v);
  }
  return {};
}

Result<HTTPHandler> NewProxyMasquerade(ContextPtr ctx, ProxyMasqueradeOptions options) {
  // Only a URL that does not parse is refused here. Any other fault of the
  // target (a scheme that is not fetched, no host, a port out of range) shows
  // as an upstream that cannot be reached: every request is answered 502.
  auto url = ParseURL(options.url);
  if (!url) return Wrap(url.error(), "parse masquerade URL");
  ProxyTarget target;
  target.scheme = url->scheme;
  target.host = url->host;
  target.hostname = url->Hostname();
  target.unusable = TargetProblem(*url, target.port);
  target.path = url->raw_path;
  target.query = url->raw_query;
  tls::ConfigPtr tls_config;
  // For other targets `tls_config` stays null, and Open then returns the plain stream.
  if (url->scheme == "https" && !target.unusable) {
    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    auto made = tls::NewSTDClient(ctx, nullptr, target.hostname, tls_options);
    if (!made) return made.error();
    tls_config = std::move(*made);
    // The request is written as HTTP/1.1 text, so that is the one protocol to offer.
    tls_config->SetNextProtos({"http/1.1"});
  }
  auto proxy = std::make_shared<ProxyMasquerade>(std::move(ctx), std::move(options), std::move(target),
                                                 std::move(tls_config));
  // The closure owns the proxy, and Serve runs on a plain `this`, so the handler must stay alive
  // while a request is in progress.
  return HTTPHandler([proxy](h3::H3Stream st) -> awaitable<void> { co_await proxy->Serve(std::move(st)); });
}

Result<HTTPHandler> NewStringMasquerade(const option::Hysteria2MasqueradeString& options) {
  // 0 becomes 200 before the range check; the error names the value as configured.
  int status = options.status_code == 0 ? 200 : options.status_code;
  if (status < 100 || status > 599) return Errorf("invalid masquerade status code: {}", options.status_code);
  h3::Headers headers;
  for (const auto& [name, values] : options.headers) {
    for (const auto& v : values) headers.push_back({tarvo::ToLower(name), v});
  }
  auto shared_headers = std::make_shared<const h3::Headers>(std::move(headers));
  auto content = std::make_shared<const std::string>(options.content);
  return HTTPHandler([status, shared_headers, content](h3::H3Stream st) -> awaitable<void> {
    // Both are copied into the parameters of RespondWith, so the shared ones stay unchanged for
    // the next request.
    co_await RespondWith(st, status, *shared_headers, *content);
  });
}

Result<HTTPHandler> NewMasquerade(ContextPtr ctx, const option::Hysteria2Masquerade& options) {
  if (options.type == "file") return NewFileMasquerade(options.file_options.directory);
  if (options.type == "proxy") {
    // The time-outs and the header limit keep the defaults of the struct.
    ProxyMasqueradeOptions po;
    po.url = options.proxy_options.url;
    po.rewrite_host = options.proxy_options.rewrite_host;
    return NewProxyMasquerade(std::move(ctx), std::move(po));
  }
  if (options.type == "string") return NewStringMasquerade(options.string_options);
  // An empty handler counts as success. The type names are compared exactly, so "File" falls
  // through to the error.
  if (options.type.empty()) return HTTPHandler();
  return Errorf("unknown masquerade type: {}", options.type);
}

}  // namespace corvane::hysteria2
