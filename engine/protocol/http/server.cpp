#include "engine/protocol/http/server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>

#include "engine/common/base64.h"
#include "engine/common/bufio/pipe.h"
#include "engine/common/url.h"

namespace corvane::http {

namespace asio = boost::asio;
using adapter::Clock;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Header names fold ASCII letters only: the C library's tolower follows the
// locale, where a peer's byte above 0x7F can pass for a letter of a name the
// proxy acts on (and a raw char above 0x7F is not even a valid argument).
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string VersionText(int major, int minor) {
  return "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

asio::awaitable<Error> WriteText(adapter::Stream& s, std::string text) {
  auto r = co_await s.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r ? Error() : r.error();
}

asio::awaitable<Error> WriteSimple(adapter::Stream& s, const Request& req, int code, std::string_view reason,
                                   std::string extra = "", bool close = true) {
  std::string text = VersionText(req.major, req.minor) + " " + std::to_string(code) + " " +
                     std::string(reason) + "\r\n" + extra + (close ? "Connection: close\r\n" : "") +
                     "Content-Length: 0\r\n\r\n";
  co_return co_await WriteText(s, text);
}

bool KeepAlive(const Request& req) {
  return !(req.major == 1 && req.minor == 0) && IEquals(Trim(req.Get("Proxy-Connection")), "keep-alive");
}

const char* kHopByHop[] = {
    "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding",
    "Upgrade"};

void RemoveHopByHop(Request& h) {
  std::string connection = h.Get("Connection");
  size_t pos = 0;
  while (pos <= connection.size()) {
    size_t comma = connection.find(',', pos);
    std::string name =
        Trim(connection.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!name.empty()) h.Remove(name);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  for (const char* n : kHopByHop) h.Remove(n);
  h.Remove("Connection");
}

Result<int> ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(v[5]) || v[6] != '.' || !std::isdigit(v[7]))
    return Error::New("malformed HTTP version " + std::string(v));
  major = v[5] - '0';
  minor = v[7] - '0';
  return 0;
}

// Reads header lines until the blank line.
asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> ReadHeaders(
    bufio::BufferedStream& in, size_t& total) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (;;) {
    auto line = co_await in.ReadUntil('\n', kMaxHeaderBytes);
    if (!line) co_return line.error();
    total += line->size();
    if (total > kMaxHeaderBytes) co_return Error::New("header too large");
    std::string l = Trim(*line);
    if (l.empty()) co_return headers;
    auto colon = l.find(':');
    if (colon == std::string::npos || colon == 0) co_return Error::New("malformed MIME header line: " + l);
    headers.emplace_back(l.substr(0, colon), Trim(std::string_view(l).substr(colon + 1)));
  }
}

struct Response {
  int major = 1, minor = 1;
  int status = 0;
  std::string reason;
  Request head;  // headers only
};

asio::awaitable<Result<Response>> ReadResponse(bufio::BufferedStream& in) {
  auto line = co_await in.ReadUntil('\n', kMaxHeaderBytes);
  if (!line) co_return line.error();
  std::string l = Trim(*line);
  Response resp;
  auto sp1 = l.find(' ');
  if (sp1 == std::string::npos) co_return Error::New("malformed HTTP response " + l);
  if (auto r = ParseVersion(l.substr(0, sp1), resp.major, resp.minor); !r) co_return r.error();
  auto rest = l.substr(sp1 + 1);
  auto sp2 = rest.find(' ');
  std::string code = rest.substr(0, sp2);
  if (std::from_chars(code.data(), code.data() + code.size(), resp.status).ec != std::errc() ||
      code.size() != 3)
    co_return Error::New("malformed HTTP status code " + code);
  resp.reason = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
  size_t total = line->size();
  auto headers = co_await ReadHeaders(in, total);
  if (!headers) co_return headers.error();
  resp.head.headers = std::move(*headers);
  co_return resp;
}

// Copies exactly n bytes.
asio::awaitable<Error> CopyN(bufio::BufferedStream& from, adapter::Stream& to, uint64_t n) {
  uint8_t buf[16384];
  while (n > 0) {
    auto r = co_await from.Read({buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof(buf)))});
    if (!r) co_return r.error();
    auto w = co_await to.Write({buf, *r});
    if (!w) co_return w.error();
    n -= *r;
  }
  co_return Error();
}

// Relays a chunked body as it is framed.
asio::awaitable<Error> CopyChunked(bufio::BufferedStream& from, adapter::Stream& to) {
  for (;;) {
    auto line = co_await from.ReadUntil('\n', 4096);
    if (!line) co_return line.error();
    if (Error err = co_await WriteText(to, *line)) co_return err;
    uint64_t size = 0;
    std::string l = Trim(*line);
    auto semi = l.find(';');
    std::string hex = l.substr(0, semi);
    if (hex.empty() || std::from_chars(hex.data(), hex.data() + hex.size(), size, 16).ec != std::errc())
      co_return Error::New("malformed chunk size");
    if (size == 0) {
      // Trailers up to the blank line.
      for (;;) {
        auto t = co_await from.ReadUntil('\n', 4096);
        if (!t) co_return t.error();
        if (Error err = co_await WriteText(to, *t)) co_return err;
        if (Trim(*t).empty()) co_return Error();
      }
    }
    if (Error err = co_await CopyN(from, to, size + 2)) co_return err;
  }
}

asio::awaitable<Error> CopyUntilEOF(bufio::BufferedStream& from, adapter::Stream& to) {
  uint8_t buf[16384];
  for (;;) {
    auto r = co_await from.Read(buf);
    if (!r) co_return r.error().Is(adapter::ErrEOF()) ? Error() : r.error();
    auto w = co_await to.Write({buf, *r});
    if (!w) co_return w.error();
  }
}

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

BodyKind BodyOf(const Request& h, uint64_t& length, bool response) {
  if (IEquals(Trim(h.Get("Transfer-Encoding")), "chunked")) return BodyKind::kChunked;
  std::string cl = h.Get("Content-Length");
  if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), length).ec == std::errc())
    return length ? BodyKind::kLength : BodyKind::kNone;
  return response ? BodyKind::kUntilClose : BodyKind::kNone;
}

std::string SerializeHeaders(const Request& h) {
  std::string out;
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  return out;
}

uint16_t DefaultPort(const std::string& scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

Result<Socksaddr> HostPort(std::string_view host, uint16_t default_port) {
  if (host.empty()) return Error::New("missing host");
  if (auto a = Socksaddr::Parse(host)) return *a;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return Socksaddr::FromHostPort(h, default_port);
}

asio::awaitable<void> Pump(std::shared_ptr<adapter::Stream> from, std::shared_ptr<adapter::Stream> to) {
  uint8_t buf[16384];
  for (;;) {
    auto r = co_await from->Read(buf);
    if (!r) break;
    auto w = co_await to->Write({buf, *r});
    if (!w) break;
  }
  to->CloseWrite();
}

}  // namespace

std::string Request::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}
bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return IEquals(h.first, name); });
}
void Request::Remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return IEquals(h.first, name); });
}
void Request::Set(std::string name, std::string value) {
  Remove(name);
  headers.emplace_back(std::move(name), std::move(value));
}

asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in) {
  std::string l;
  size_t total = 0;
  // Tolerate blank lines before a request (RFC 9112 section 2.2).
  for (int i = 0; i < 4 && l.empty(); i++) {
    auto line = co_await in.ReadUntil('\n', kMaxHeaderBytes);
    if (!line) co_return line.error();
    total += line->size();
    l = Trim(*line);
  }
  Request req;
  auto sp1 = l.find(' ');
  auto sp2 = l.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1)
    co_return Error::New("malformed HTTP request " + l.substr(0, 64));
  req.method = l.substr(0, sp1);
  req.target = l.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto r = ParseVersion(l.substr(sp2 + 1), req.major, req.minor); !r) co_return r.error();
  auto headers = co_await ReadHeaders(in, total);
  if (!headers) co_return headers.error();
  req.headers = std::move(*headers);
  co_return req;
}

asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                        std::shared_ptr<common::Authenticator> auth,
                                        adapter::InboundContext metadata, adapter::OnClose on_close,
                                        const common::Handler& handler) {
  const Socksaddr peer = metadata.source;
  for (;;) {
    conn->SetDeadline(Clock::now() + common::kHandshakeTimeout);
    auto req_r = co_await ReadRequest(*conn);
    if (!req_r) co_return Wrap(req_r.error(), "read http request");
    Request req = std::move(*req_r);
    adapter::InboundContext flow = metadata;
    if (auth) {
      std::string header = req.Get("Proxy-Authorization");
      std::string user, pass;
      bool basic = false;
      if (header.size() > 6 && IEquals(header.substr(0, 6), "Basic ")) {
        if (auto decoded = Base64Decode(Trim(header.substr(6)))) {
          auto colon = decoded->find(':');
          if (colon != std::string::npos) {
            basic = true;
            user = decoded->substr(0, colon);
            pass = decoded->substr(colon + 1);
          }
        }
      }
      if (!basic || !auth->Verify(user, pass)) {
        uint64_t body_len = 0;
        bool keep = KeepAlive(req) && BodyOf(req, body_len, false) == BodyKind::kNone;
        Error werr =
            co_await WriteSimple(*conn, req, 407, "Proxy Authentication Required",
                                 "Proxy-Authenticate: Basic realm=\"Corvane\" charset=\"UTF-8\"\r\n", !keep);
        if (werr) co_return Wrap(werr, "write http response");
        if (keep) continue;
        if (basic) co_return Error::New("http: authentication failed, username=" + user);
        if (!header.empty())
          co_return Error::New("http: authentication failed, Proxy-Authorization is not Basic credentials");
        co_return Error::New("http: authentication failed, no Proxy-Authorization header");
      }
      flow.user = user;
    }
    // A forwarded-for address is believed only from a proxy on this host.
    if (peer.addr.IsLoopback()) {
      std::string xff = req.Get("X-Forwarded-For");
      size_t pos = 0;
      while (!xff.empty() && pos <= xff.size()) {
        size_t comma = xff.find(',', pos);
        std::string item =
            Trim(xff.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (auto ip = IPAddr::Parse(item)) {
          flow.source = Socksaddr(ip->Unmap(), 0);
          break;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
    if (req.method == "CONNECT") {
      std::string scheme;
      auto dest = HostPort(req.target, 443);
      if (!dest) {
        co_await WriteSimple(*conn, req, 400, "Bad Request");
        co_return Wrap(dest.error(), "http: bad CONNECT target");
      }
      std::string text = VersionText(req.major, req.minor) + " 200 Connection established\r\n\r\n";
      if (Error err = co_await WriteText(*conn, text)) co_return Wrap(err, "write http response");
      conn->SetDeadline(std::nullopt);
      flow.destination = *dest;
      handler.connection(ctx, conn, std::move(flow), std::move(on_close));
      co_return Error();
    }
    auto url = ParseURL(req.target);
    bool absolute = url && !url->scheme.empty() && !url->host.empty();
    uint16_t dport = absolute ? DefaultPort(url->scheme) : 80;
    if (IEquals(Trim(req.Get("Connection")), "upgrade")) {
      std::string host = absolute ? url->host : req.Get("Host");
      auto dest = HostPort(host, dport);
      if (!dest) {
        co_await WriteSimple(*conn, req, 400, "Bad Request");
        co_return Wrap(dest.error(), "http: bad upgrade target");
      }
      conn->SetDeadline(std::nullopt);
      auto [inner, outer] = bufio::NewPipe(conn->GetExecutor(), conn->RemoteAddr(), conn->LocalAddr());
      flow.destination = *dest;
      handler.connection(ctx, inner, std::move(flow), on_close);
      std::string head = req.method + " " + req.target + " " + VersionText(req.major, req.minor) + "\r\n" +
                         SerializeHeaders(req) + "\r\n";
      if (Error err = co_await WriteText(*outer, head)) co_return Wrap(err, "http: write upgrade request");
      using namespace asio::experimental::awaitable_operators;
      co_await (Pump(conn, outer) && Pump(outer, conn));
      outer->Close();
      conn->Close();
      co_return Error();
    }
    if (!absolute) {
      co_await WriteSimple(*conn, req, 400, "Bad Request");
      co_return Error::New("http: request URI is not absolute: " + req.target.substr(0, 128));
    }
    bool keep = KeepAlive(req);
    auto dest = HostPort(url->host, dport);
    if (!dest) {
      co_await WriteSimple(*conn, req, 400, "Bad Request");
      co_return dest.error();
    }
    Request out = req;
    RemoveHopByHop(out);
    std::string host_header = url->host;
    if (url->Port() == "80") host_header = host_header.substr(0, host_header.size() - 3);
    std::string given = req.Get("Host");
    if (!given.empty() && given != url->host) host_header = given;
    out.Remove("Host");
    out.headers.insert(out.headers.begin(), {"Host", host_header});
    uint64_t body_len = 0;
    BodyKind body = BodyOf(req, body_len, false);
    if (body == BodyKind::kChunked) out.Set("Transfer-Encoding", "chunked");
    out.Set("Connection", "close");
    std::string path = url->raw_path.empty() ? "/" : url->raw_path;
    if (!url->raw_query.empty()) path += "?" + url->raw_query;
    conn->SetDeadline(std::nullopt);
    auto [inner, outer] = bufio::NewPipe(conn->GetExecutor(), conn->RemoteAddr(), conn->LocalAddr());
    flow.destination = *dest;
    auto flow_err = std::make_shared<Error>();
    auto flow_close = adapter::OnClose([flow_err, outer = outer](Error e) {
      *flow_err = e;
      if (e) outer->Close();
    });
    handler.connection(ctx, inner, std::move(flow), flow_close);
    auto buffered_outer = std::make_shared<bufio::BufferedStream>(outer, 16384);
    std::string request_head = req.method + " " + path + " " + VersionText(req.major, req.minor) + "\r\n" +
                               SerializeHeaders(out) + "\r\n";
    Error err = co_await WriteText(*outer, std::move(request_head));
    if (!err && body == BodyKind::kLength) err = co_await CopyN(*conn, *outer, body_len);
    if (!err && body == BodyKind::kChunked) err = co_await CopyChunked(*conn, *outer);
    Result<Response> resp = err;
    if (!err) resp = co_await ReadResponse(*buffered_outer);
    if (!resp) {
      outer->Close();
      co_await WriteSimple(*conn, req, 502, "Bad Gateway");
      std::vector<Error> errs;
      if (*flow_err) errs.push_back(*flow_err);
      errs.push_back(resp.error());
      co_return Join(errs);
    }
    RemoveHopByHop(resp->head);
    uint64_t resp_len = 0;
    bool no_body = req.method == "HEAD" || resp->status == 204 || resp->status == 304 ||
                   (resp->status >= 100 && resp->status < 200);
    BodyKind rbody = no_body ? BodyKind::kNone : BodyOf(resp->head, resp_len, true);
    if (rbody == BodyKind::kChunked) resp->head.Set("Transfer-Encoding", "chunked");
    if (rbody == BodyKind::kUntilClose) keep = false;
    if (keep) {
      resp->head.Set("Proxy-Connection", "keep-alive");
      resp->head.Set("Connection", "keep-alive");
      resp->head.Set("Keep-Alive", "timeout=4");
    } else {
      resp->head.Set("Connection", "close");
    }
    std::string head = VersionText(req.major, req.minor) + " " + std::to_string(resp->status) + " " +
                       resp->reason + "\r\n" + SerializeHeaders(resp->head) + "\r\n";
    err = co_await WriteText(*conn, head);
    if (!err && rbody == BodyKind::kLength) err = co_await CopyN(*buffered_outer, *conn, resp_len);
    if (!err && rbody == BodyKind::kChunked) err = co_await CopyChunked(*buffered_outer, *conn);
    if (!err && rbody == BodyKind::kUntilClose) err = co_await CopyUntilEOF(*buffered_outer, *conn);
    outer->Close();
    if (err) co_return err;
    if (!keep) {
      conn->CloseWrite();
      conn->Close();
      on_close(Error());
      co_return Error();
    }
  }
}

}  // namespace corvane::http
