/*
 * Carries a byte stream inside an HTTP request, on the client's and the server's side. With TLS a
 * dial opens a stream from an HTTP/2 pool; without it the dial returns an HTTPConn, which sends
 * its prepared request head with the first write and takes the response head off at the first
 * read. The server puts requests of both protocols through the same check of host, path and
 * method, answers 200 and passes the stream to the handler. An HTTP/1.1 connection is taken over
 * whole, while each HTTP/2 stream gets a coroutine that waits for the handler to finish.
 */
#include "engine/transport/v2rayhttp/http.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_event.h"
#include "base/strings.h"
#include "engine/common/bufio/cached.h"
#include "engine/common/httpserver/server.h"
#include "engine/common/mux/h2mux.h"
#include "engine/transport/v2ray/http_server.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::v2rayhttp {

namespace asio = boost::asio;
namespace h2mux = mux::h2mux;
using httpserver::Fields;
using tarvo::EqualFold;

namespace {

constexpr size_t kWriteBuffer = 32768;

// The raw HTTP/1.1 tunnel: the request head goes out with the first write,
// the response head is taken off the first read, and past both the TCP
// connection carries the stream as it is.
class HTTPConn final : public adapter::ForwardingStream {
 public:
  // The head must be complete, blank line included, since Write adds only payload behind it.
  HTTPConn(adapter::StreamPtr conn, std::string head) : ForwardingStream(std::move(conn)), head_(std::move(head)) {}

  // The first call sends the head even when buf is empty, so an empty write is enough to start the
  // exchange.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (written_) co_return co_await inner_->Write(buf);
    // The head and the first payload leave together.
    std::string out = head_;
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    // A head of 100 bytes with a payload of 40000 makes 40100 bytes and goes out as 32768 and then
    // 7332.
    for (size_t at = 0; at < out.size(); at += kWriteBuffer) {
      const size_t n = std::min(kWriteBuffer, out.size() - at);
      auto w = co_await inner_->Write({reinterpret_cast<const uint8_t*>(out.data()) + at, n});
      if (!w) co_return Wrap(w.error(), "write request");
    }
    // Set only after the last piece is out, so WriterReplaceable() stays false while part of the
    // head is still to be sent.
    written_ = true;
    std::string().swap(head_);
    // Counts the payload alone; with the head included, the caller would be told of more bytes
    // than it passed in.
    co_return buf.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!read_) {
      std::string leftover;
      // Reading the head can take bytes from beyond it. They come back in leftover and already
      // belong to the tunnel, so they must reach the caller before anything else read from inner_.
      auto resp = co_await httpserver::ReadResponseHead(*inner_, leftover);
      if (!resp) co_return Wrap(resp.error(), "read response");
      if (resp->status != 200) co_return Error::New("v2ray-http: unexpected status: " + resp->StatusText());
      cache_ = std::move(leftover);
      read_ = true;
    }
    // Serves the leftover without touching inner_, over several calls if buf is small: 5 bytes
    // through a 2-byte buffer come out as 2, 2 and 1.
    if (pos_ < cache_.size()) {
      const size_t n = std::min(buf.size(), cache_.size() - pos_);
      std::memcpy(buf.data(), cache_.data() + pos_, n);
      pos_ += n;
      if (pos_ == cache_.size()) {
        // Swapping with a temporary releases the memory, and the empty cache_ is what lets
        // ReaderReplaceable() turn true.
        std::string().swap(cache_);
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }

  // Until the first write the server has seen no request, so no answer can be expected from it.
  bool NeedHandshake() const override { return !written_; }
  // Reading from the inner stream directly is right only once the response head is gone and the
  // leftover is used up; before that, the caller would get HTTP text or miss bytes.
  bool ReaderReplaceable() const override { return read_ && cache_.empty(); }
  bool WriterReplaceable() const override { return written_; }

 private:
  std::string head_;
  bool written_ = false;
  bool read_ = false;
  std::string cache_;
  size_t pos_ = 0;
};

class Client final : public adapter::V2RayClientTransport {
 public:
  // dialer and server are copied into the members, not moved, because the pool's dial function
  // captures them further down the initializer list.
  Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, bool http2, const option::V2RayHTTPOptions& o,
         std::string path, h2mux::Timeouts timeouts)
      : dialer_(dialer),
        server_(server),
        http2_(http2),
        hosts_(o.host),
        method_(o.method.empty() ? "PUT" : o.method),
        path_(std::move(path)),
        pool_([dialer, server](ContextPtr ctx) { return dialer->DialContext(std::move(ctx), "tcp", server); },
              timeouts) {
    // Canonical names let the dial methods find a configured "host" by comparing with "Host".
    for (const auto& [name, values] : o.headers) headers_.emplace_back(httpserver::CanonicalHeaderKey(name), values);
  }

  // Only pooled HTTP/2 connections are held here; a raw dial's connection belongs to whoever
  // received it and stays open.
  Error Close() override {
    pool_.Reset();
    return {};
  }

  // A raw dial connects but sends nothing: the head waits in HTTPConn for the first write.
  // Failures to connect show up here, a refused request only at the first read.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx) override {
    if (http2_) co_return co_await DialHTTP2(std::move(ctx));
    auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!conn) co_return conn.error();
    std::string head = method_ + " " + path_ + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [name, values] : headers_) {
      host = host || name == "Host";
      std::string joined;
      // Several values of one name share a line, so "a" and "b" are sent as "a, b". DialHTTP2
      // sends them as separate fields instead.
      for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
      head += name + ": " + joined + "\r\n";
    }
    // A "Host" among the configured headers wins over the "host" list.
    if (!host) head += "Host: " + PickHost(server_.AddrString()) + "\r\n";
    head += "\r\n";
    adapter::StreamPtr out = std::make_shared<HTTPConn>(*conn, std::move(head));
    co_return out;
  }

 private:
  // Picks anew for each request, so streams sharing a pooled connection can carry different hosts.
  // With three hosts, a random 7 selects index 1.
  std::string PickHost(const std::string& fallback) const {
    if (hosts_.empty()) return fallback;
    if (hosts_.size() == 1) return hosts_[0];
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
    return hosts_[r % hosts_.size()];
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialHTTP2(ContextPtr ctx) {
    h2mux::RequestHead head;
    head.method = method_;
    head.scheme = "https";
    // Falls back to the placeholder, where the raw dial would use the server's address.
    head.authority = PickHost(kPlaceholderHost);
    head.path = path_;
    for (const auto& [name, values] : headers_) {
      // The authority already names the host in HTTP/2, so a configured Host is not repeated as a
      // field.
      if (name == "Host") continue;
      for (const auto& v : values) head.headers.emplace_back(name, v);
    }
    // Begins the error text for a status other than 200. As the dial does not wait for the answer,
    // that error surfaces on a later read of the stream.
    head.unexpected_status = "v2ray-http: unexpected status: ";
    // Back before the answer: the first payload goes out without waiting.
    co_return co_await pool_.Open(std::move(ctx), std::move(head));
  }

  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  bool http2_;
  std::vector<std::string> hosts_;
  std::string method_;
  std::string path_;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
  h2mux::ClientPool pool_;
};

class Server final : public v2ray::HTTPServerTransport {
 public:
  // WithH2 adjusts the TLS config before the base class receives it.
  Server(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::V2RayHTTPOptions& o,
         tls::ServerConfigPtr tls, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : HTTPServerTransport(std::move(ctx), std::move(logger), WithH2(std::move(tls)), std::chrono::seconds(15)),
        handler_(std::move(handler)),
        hosts_(o.host),
        path_(o.path),
        method_(o.method) {
    // An empty path becomes "/", which as a prefix admits every path that begins with a slash.
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
    fields_.emplace_back("Cache-Control", "no-store");
    for (const auto& [name, values] : o.headers) {
      const std::string key = httpserver::CanonicalHeaderKey(name);
      // A configured header replaces the default or an earlier entry of the same name, whatever
      // its case. One with an empty value list therefore just removes the field.
      std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, key); });
      for (const auto& v : values) fields_.emplace_back(key, v);
    }
    timeouts_.idle = std::chrono::duration_cast<std::chrono::milliseconds>(o.idle_timeout);
    // Zero or less would otherwise mean an immediate timeout; a year stands in for none.
    if (timeouts_.idle.count() <= 0) timeouts_.idle = std::chrono::hours(24 * 365);
  }

 private:
  // Changes the caller's config object itself. {"http/1.1"} becomes {"h2", "http/1.1"}, while a
  // list that already has "h2" keeps its order. Without TLS there is nothing to negotiate and null
  // is passed on.
  static tls::ServerConfigPtr WithH2(tls::ServerConfigPtr tls) {
    if (tls) {
      auto protos = tls->NextProtos();
      if (protos.empty()) {
        protos = {"h2", "http/1.1"};
      } else if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) {
        protos.insert(protos.begin(), "h2");
      }
      tls->SetNextProtos(protos);
    }
    return tls;
  }

  // The refusal's status and text, or 0.
  int Check(const std::string& host, const std::string& raw_path, const std::string& method,
            std::string& why) const {
    // Compares the whole string, port included: "a.test:80" does not match a configured "a.test".
    // An empty list accepts any host.
    if (!hosts_.empty() && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      why = "bad host: " + host;
      return 400;
    }
    // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
    // path.
    const std::string path = httpserver::PercentDecode(raw_path.substr(0, raw_path.find('?')));
    // A plain text prefix, not a match by segments: "/path" also admits "/pathology".
    if (!path.starts_with(path_)) {
      why = "bad path: " + path;
      return 404;
    }
    if (!method_.empty() && method != method_) {
      why = "bad method: " + method;
      return 404;
    }
    return 0;
  }

  // The order matters: refusals go out through w, but after Hijack the connection is this method's
  // own, so the later failures close raw themselves.
  asio::awaitable<void> ServeHTTP(const httpserver::Request& req, httpserver::ResponseWriter& w) override {
    std::string why;
    if (int status = Check(req.Host(), req.target, req.method, why)) {
      co_await w.Write(status, Fields());
      logger_->ErrorContext(req.ctx, "process connection from ", req.remote, ": ", Error::New(why));
      co_return;
    }
    uint64_t declared = 0;
    if (std::string length = req.Get("Content-Length"); !length.empty()) {
      // A number too large for 64 bits comes back as the maximum value and so falls to the limit
      // check below.
      declared = std::strtoull(length.c_str(), nullptr, 10);
    }
    if (declared > kMaxDeclaredBody) {
      co_await w.Write(400, Fields());
      logger_->ErrorContext(req.ctx, "process connection from ", req.remote, ": ",
                            Wrap(Error::New("request body too large"), "read request"));
      co_return;
    }
    const Socksaddr source = httpserver::SourceAddress(req);
    auto raw = w.Hijack();
    std::string body(declared, '\0');
    size_t got = 0;
    // The declared bytes are read in full before the 200 is sent, and a read may return only part
    // of them, hence the loop. A client that declares a length has to send that much before it
    // sees an answer.
    while (got < body.size()) {
      auto r = co_await raw->Read({reinterpret_cast<uint8_t*>(body.data()) + got, body.size() - got});
      if (!r) {
        raw->Close();
        logger_->ErrorContext(req.ctx, "process connection from ", req.remote, ": ", Wrap(r.error(), "read request"));
        co_return;
      }
      got += *r;
    }
    // A head without a length: the client takes everything after it as the stream.
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : fields_) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto written = co_await raw->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    if (!written) {
      raw->Close();
      logger_->ErrorContext(req.ctx, "process connection from ", req.remote, ": ", Wrap(written.error(), "hijack conn"));
      co_return;
    }
    // The cached stream gives out the declared body first and then what raw delivers, so the
    // handler sees one unbroken stream. Nothing is left to do here afterwards, so OnClose is empty
    // and the coroutine ends without waiting.
    handler_->NewConnectionEx(httpserver::DupContext(req.ctx), bufio::NewCachedStream(raw, std::move(body)), source,
                              Socksaddr(), adapter::OnClose());
  }

  // Accepts until the session reports an error. Each stream is served in its own coroutine, so one
  // long tunnel does not hold up the next stream.
  asio::awaitable<void> ServeH2(ContextPtr ctx, adapter::StreamPtr conn) override {
    auto self = std::static_pointer_cast<Server>(shared_from_this());
    const Socksaddr remote = conn->RemoteAddr();
    auto session = h2mux::Session::New(conn, false, timeouts_, true);
    for (;;) {
      auto stream = co_await session->Accept();
      if (!stream) co_return;
      asio::co_spawn((*stream)->GetExecutor(), ServeStream(self, ctx, remote, *stream), asio::detached);
    }
  }

  // Static with parameters by value: they are copied into the coroutine's frame, which keeps the
  // server and the stream alive even after ServeH2 has returned.
  static asio::awaitable<void> ServeStream(std::shared_ptr<Server> self, ContextPtr ctx, Socksaddr remote,
                                           std::shared_ptr<h2mux::H2Stream> stream) {
    const auto& req = stream->Request();
    std::string why;
    if (int status = self->Check(req.authority, req.path, req.method, why)) {
      stream->Respond(status, {}, false);
      self->logger_->ErrorContext(ctx, "process connection from ", remote, ": ", Error::New(why));
      stream->Close();
      co_return;
    }
    stream->Respond(200, self->fields_, true);
    // SourceAddress takes an HTTP/1.1 request, so one is filled with just the remote address and
    // the headers.
    httpserver::Request as_http;
    as_http.remote = remote;
    as_http.headers = req.headers;
    const Socksaddr source = httpserver::SourceAddress(as_http);
    auto wrapper = std::make_shared<httpserver::HTTP2ConnWrapper>(stream);
    // Links the handler's end to this coroutine: OnClose closes the event, Wait returns, and only
    // then is the wrapper closed. A handler that never calls its OnClose keeps the coroutine
    // waiting.
    auto done = std::make_shared<tarvo::AsyncEvent>(stream->GetExecutor());
    self->handler_->NewConnectionEx(ctx, wrapper, source, Socksaddr(),
                                    adapter::OnClose([done](Error) { done->Close(); }));
    co_await done->Wait();
    wrapper->CloseWrapper();
  }

  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::vector<std::string> hosts_;
  std::string path_;
  std::string method_;
  // Sent with the 200 answer of both protocols; refusals go out without them.
  Fields fields_;
  h2mux::Timeouts timeouts_;
};

}  // namespace

// The presence of tls alone chooses the protocol: HTTP/2 with it, raw HTTP/1.1 without. A path
// that fails the escape check is reported here, before any dial.
Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr&, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server, const option::V2RayHTTPOptions& options,
                                                   tls::ConfigPtr tls) {
  auto checked = httpserver::ValidateEscapes(options.path);
  if (!checked) return Wrap(checked.error(), "parse path");
  std::string path = *checked;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  h2mux::Timeouts timeouts;
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout);
  timeouts.read_idle = idle.count() > 0 ? idle : std::chrono::hours(24 * 365);
  if (tls) {
    // Only an empty protocol list is filled in; one set by the configuration is left alone.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
    // Wrapping the dialer makes the pool's connections TLS ones. tls is not moved, because the
    // comparison with nullptr below still needs it.
    dialer = tls::NewDialer(std::move(dialer), tls);
  }
  return adapter::V2RayClientTransportPtr(
      std::make_shared<Client>(std::move(dialer), std::move(server), tls != nullptr, options, std::move(path), timeouts));
}

adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayHTTPOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  // ServeH2 calls shared_from_this(), so the server has to be owned by a shared_ptr.
  auto server = std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler));
  server->Start(true);
  return server;
}

// Both functions take http_options out of the options common to all transports.
void Register() {
  v2ray::RegisterTransport(
      "http",
      [](const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
         const option::V2RayTransportOptions& options, tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return NewServer(ctx, std::move(logger), options.http_options, std::move(tls), std::move(handler));
      },
      [](const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr server,
         const option::V2RayTransportOptions& options, tls::ConfigPtr tls) {
        return NewClient(ctx, std::move(dialer), std::move(server), options.http_options, std::move(tls));
      });
}

}  // namespace corvane::v2rayhttp
