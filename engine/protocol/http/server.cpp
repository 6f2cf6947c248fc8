/*
 * Serves proxy requests from one client connection in a loop. For each request it reads the head,
 * checks Basic credentials if an authenticator is given, settles the flow's source and takes one
 * of three paths. CONNECT gives the client stream itself to the handler; an upgrade or a plain
 * request gives the handler one end of a pipe, while this code speaks HTTP on the other end. Only
 * plain forwarding and a refused login can lead to another round. Plain forwarding rewrites both
 * heads and copies bodies by their framing, so each copy must stop exactly at the body's end.
 */
#include "engine/protocol/http/server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "engine/common/base64.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/pipe.h"
#include "engine/common/url.h"

namespace corvane::http {

namespace asio = boost::asio;
using adapter::Clock;

namespace {

// CR and LF are cut only at the back, where ReadUntil leaves them, so the blank line "\r\n" trims
// to an empty string.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Takes the text by value, so the coroutine frame owns the bytes for as long as the write is
// suspended.
asio::awaitable<Error> WriteText(adapter::Stream& s, std::string text) {
  auto r = co_await s.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r ? Error() : r.error();
}

// Answers without a body. extra must hold whole header lines, each with its CRLF. The zero
// Content-Length marks the end of the answer when the connection stays open.
asio::awaitable<Error> WriteSimple(adapter::Stream& s, const Request& req, int code, std::string_view reason,
                                   std::string extra = "", bool close = true) {
  std::string text = VersionText(req.major, req.minor) + " " + std::to_string(code) + " " +
                     std::string(reason) + "\r\n" + extra + (close ? "Connection: close\r\n" : "") +
                     "Content-Length: 0\r\n\r\n";
  co_return co_await WriteText(s, text);
}

// Keeping the connection is opt-in: HTTP/1.0 is refused it, and an HTTP/1.1 request without
// "Proxy-Connection: keep-alive" gets its connection closed after the answer.
bool KeepAlive(const Request& req) {
  return !(req.major == 1 && req.minor == 0) && EqualFold(Trim(req.Get("Proxy-Connection")), "keep-alive");
}

const char* kHopByHop[] = {
    "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding",
    "Upgrade"};

// Headers named in Connection go as well as the fixed list: "close, X-Foo" removes X-Foo too. The
// value is copied first, as the removals change the head.
void RemoveHopByHop(Head& h) {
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

// Copies exactly n bytes.
asio::awaitable<Error> CopyN(bufio::BufferedStream& from, adapter::Stream& to, uint64_t n) {
  uint8_t buf[16384];
  while (n > 0) {
    // Asks for no more than what is left of n, so bytes after the body stay in the stream for the
    // next chunk or request.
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
    // A chunk extension is relayed but is not part of the size: "1a;x=1" leaves "1a", which is 26.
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
    // The two extra bytes are the CRLF that closes the chunk data; with them gone the next read
    // starts at a size line. For a size of 26, 28 bytes are copied.
    if (Error err = co_await CopyN(from, to, size + 2)) co_return err;
  }
}

asio::awaitable<Error> CopyUntilEOF(bufio::BufferedStream& from, adapter::Stream& to) {
  uint8_t buf[16384];
  for (;;) {
    auto r = co_await from.Read(buf);
    // Here the end of the stream is the end of the body, so it counts as success. CopyN returns it
    // as an error, since there it means a body cut short.
    if (!r) co_return r.error().Is(adapter::ErrEOF()) ? Error() : r.error();
    auto w = co_await to.Write({buf, *r});
    if (!w) co_return w.error();
  }
}

uint16_t DefaultPort(std::string_view scheme) {
  return EqualFold(scheme, "https") || EqualFold(scheme, "wss") ? 443 : 80;
}

// Text that parses as a full address is used as it is. Otherwise the default port applies, after
// the brackets of an IPv6 literal are taken off: "[::1]" becomes "::1".
Result<Socksaddr> HostPort(std::string_view host, uint16_t default_port) {
  if (host.empty()) return Error::New("missing host");
  if (auto a = Socksaddr::Parse(host)) return *a;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return Socksaddr::FromHostPort(h, default_port);
}

}  // namespace

asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                        std::shared_ptr<common::Authenticator> auth,
                                        adapter::InboundContext metadata, adapter::OnClose on_close,
                                        const common::Handler& handler) {
  const Socksaddr peer = metadata.source;
  for (;;) {
    // Set anew in each round, so it also limits how long a kept connection may sit idle before its
    // next request.
    conn->SetDeadline(Clock::now() + common::kHandshakeTimeout);
    auto req_r = co_await ReadRequest(*conn);
    if (!req_r) co_return Wrap(req_r.error(), "read http request");
    Request req = std::move(*req_r);
    // A fresh copy for each request, so that a user, source or destination set for one does not
    // carry over to the next.
    adapter::InboundContext flow = metadata;
    if (auth) {
      std::string header = req.Get("Proxy-Authorization");
      std::string user, pass;
      bool basic = false;
      // The scheme and its space take six characters. The decoded text is split at its first
      // colon, so a password may contain colons: "a:b:c" is user "a" with password "b:c".
      if (header.size() > 6 && EqualFold(header.substr(0, 6), "Basic ")) {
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
        // The client may retry on this connection only if the refused request had no body; unread
        // body bytes would otherwise be parsed as the next request head.
        bool keep = KeepAlive(req) && req.BodyOf(false).kind == BodyKind::kNone;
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
        // The first item that parses as an address wins; entries such as "unknown" are passed
        // over. The header carries no usable port, so it becomes 0.
        if (auto ip = IPAddr::Parse(item)) {
          flow.source = Socksaddr(ip->Unmap(), 0);
          break;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
    if (req.method == "CONNECT") {
      // Authority form carries no scheme, so a target without a port is port 80;
      // only a full URL naming https or wss defaults to 443.
      std::string_view target = req.target;
      uint16_t default_port = 80;
      if (auto sep = target.find("://"); sep != std::string_view::npos) {
        default_port = DefaultPort(target.substr(0, sep));
        target = target.substr(sep + 3);
        target = target.substr(0, target.find('/'));
      }
      auto dest = HostPort(target, default_port);
      if (!dest) {
        co_await WriteSimple(*conn, req, 400, "Bad Request");
        co_return Wrap(dest.error(), "http: bad CONNECT target");
      }
      std::string text = VersionText(req.major, req.minor) + " 200 Connection established\r\n\r\n";
      if (Error err = co_await WriteText(*conn, text)) co_return Wrap(err, "write http response");
      // The handshake deadline must go before the handler takes over, or it would cut a long
      // tunnel. The 200 is already sent by now, so a later failure to reach the destination cannot
      // become an HTTP status.
      conn->SetDeadline(std::nullopt);
      flow.destination = *dest;
      handler.connection(ctx, conn, std::move(flow), std::move(on_close));
      co_return Error();
    }
    auto url = ParseURL(req.target);
    bool absolute = url && !url->scheme.empty() && !url->host.empty();
    uint16_t dport = absolute ? DefaultPort(url->scheme) : 80;
    if (EqualFold(Trim(req.Get("Connection")), "upgrade")) {
      std::string host = absolute ? url->host : req.Get("Host");
      auto dest = HostPort(host, dport);
      if (!dest) {
        co_await WriteSimple(*conn, req, 400, "Bad Request");
        co_return Wrap(dest.error(), "http: bad upgrade target");
      }
      auto head = Encode(req);
      if (!head) {
        co_await WriteSimple(*conn, req, 400, "Bad Request");
        co_return Wrap(head.error(), "http: bad upgrade request");
      }
      conn->SetDeadline(std::nullopt);
      auto [inner, outer] = bufio::NewPipe(conn->GetExecutor(), conn->RemoteAddr(), conn->LocalAddr());
      flow.destination = *dest;
      // The handler gets its end before the head is written to outer, so the flow exists to take
      // those bytes.
      handler.connection(ctx, inner, std::move(flow), on_close);
      if (Error err = co_await WriteText(*outer, std::move(*head)))
        co_return Wrap(err, "http: write upgrade request");
      co_await bufio::Relay(conn, outer);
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
    // The edits go into a copy, because req is still needed as received: for its Host, its body
    // framing, its method and its version.
    Request out = req;
    RemoveHopByHop(out);
    std::string host_header = url->host;
    // Drops the default port: "h:80" loses its last three characters and becomes "h".
    if (url->Port() == "80") host_header = host_header.substr(0, host_header.size() - 3);
    std::string given = req.Get("Host");
    if (!given.empty() && given != url->host) host_header = given;
    out.Remove("Host");
    out.headers.insert(out.headers.begin(), {"Host", host_header});
    Body body = req.BodyOf(false);
    // RemoveHopByHop took this header out, but the body is relayed with its chunk framing intact,
    // so the receiver must be told of it again.
    if (body.kind == BodyKind::kChunked) out.Set("Transfer-Encoding", "chunked");
    // Each forwarded request gets a pipe and flow of its own, so the server is told not to expect
    // another request on it.
    out.Set("Connection", "close");
    // The client sends a full URL, while the origin server gets only path and query. An empty path
    // with the query "q=1" becomes "/?q=1".
    out.target = url->raw_path.empty() ? "/" : url->raw_path;
    if (!url->raw_query.empty()) out.target += "?" + url->raw_query;
    auto request_head = Encode(out);
    if (!request_head) {
      co_await WriteSimple(*conn, req, 400, "Bad Request");
      co_return Wrap(request_head.error(), "http: bad request");
    }
    conn->SetDeadline(std::nullopt);
    auto [inner, outer] = bufio::NewPipe(conn->GetExecutor(), conn->RemoteAddr(), conn->LocalAddr());
    flow.destination = *dest;
    // Shared, because the callback may run after this coroutine has moved on. On failure it
    // records the cause and closes outer, so that a wait for the response does not hang. The
    // caller's on_close is held back, since the client connection can outlive this flow.
    auto flow_err = std::make_shared<Error>();
    auto flow_close = adapter::OnClose([flow_err, outer = outer](Error e) {
      *flow_err = e;
      if (e) outer->Close();
    });
    handler.connection(ctx, inner, std::move(flow), flow_close);
    // Reading the response head may pull in the first body bytes too, so the body has to be read
    // through this same buffer and not from outer.
    auto buffered_outer = std::make_shared<bufio::BufferedStream>(outer, 16384);
    Error err = co_await WriteText(*outer, std::move(*request_head));
    if (!err && body.kind == BodyKind::kLength) err = co_await CopyN(*conn, *outer, body.length);
    if (!err && body.kind == BodyKind::kChunked) err = co_await CopyChunked(*conn, *outer);
    // A failure while sending is put into resp, so that it takes the same 502 path as a failed
    // read of the response.
    Result<Response> resp = err;
    if (!err) resp = co_await ReadResponse(*buffered_outer);
    if (!resp) {
      outer->Close();
      co_await WriteSimple(*conn, req, 502, "Bad Gateway");
      // The flow's own error comes first, as it tells why the pipe was closed; the read or write
      // error is often only its result.
      std::vector<Error> errs;
      if (*flow_err) errs.push_back(*flow_err);
      errs.push_back(resp.error());
      co_return Join(errs);
    }
    RemoveHopByHop(*resp);
    // Answers to HEAD and 304 answers may state a length for a body that is not sent; copying by
    // it would wait for bytes that never come.
    bool no_body = req.method == "HEAD" || resp->status == 204 || resp->status == 304 ||
                   (resp->status >= 100 && resp->status < 200);
    Body rbody = no_body ? Body{} : resp->BodyOf(true);
    if (rbody.kind == BodyKind::kChunked) resp->Set("Transfer-Encoding", "chunked");
    // With no length to go by, only closing the connection tells the client that the body has
    // ended.
    if (rbody.kind == BodyKind::kUntilClose) keep = false;
    if (keep) {
      resp->Set("Proxy-Connection", "keep-alive");
      resp->Set("Connection", "keep-alive");
      resp->Set("Keep-Alive", "timeout=4");
    } else {
      resp->Set("Connection", "close");
    }
    // The client gets the answer in the version it asked with.
    resp->major = req.major;
    resp->minor = req.minor;
    auto head = Encode(*resp);
    if (!head) {
      err = Wrap(head.error(), "http: bad response");
    } else {
      err = co_await WriteText(*conn, std::move(*head));
    }
    if (!err && rbody.kind == BodyKind::kLength) err = co_await CopyN(*buffered_outer, *conn, rbody.length);
    if (!err && rbody.kind == BodyKind::kChunked) err = co_await CopyChunked(*buffered_outer, *conn);
    if (!err && rbody.kind == BodyKind::kUntilClose) err = co_await CopyUntilEOF(*buffered_outer, *conn);
    // Ends this request's flow in success and failure alike; the next round makes a new pipe.
    outer->Close();
    if (err) co_return err;
    if (!keep) {
      conn->CloseWrite();
      conn->Close();
      // The handler was given flow_close and not this callback, so the orderly end of the client
      // connection is reported here.
      on_close(Error());
      co_return Error();
    }
  }
}

}  // namespace corvane::http
