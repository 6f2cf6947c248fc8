#pragma once
// HTTP/3 on the asynchronous QUIC endpoint: a client whose dial step the
// caller supplies and a server that serves a handler on a Listener. Each
// connection's HTTP/3 session lives on that connection's strand and moves
// its bytes from the connection's progress hook.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "quic/h3/session.h"
#include "quic/session.h"

namespace tarvo::quic::h3 {

// A request abandoned through the caller's cancellation slot ("operation
// canceled").
const Error& ErrCancelled();

struct Request {
  RequestHead head;
  std::vector<uint8_t> body;
};

struct Response {
  ResponseHead head;
  std::vector<uint8_t> body;
};

// One QUIC connection with the HTTP/3 session bound to it.
class H3Connection;

// A request stream, seen from the client or the server.
class H3Stream {
 public:
  H3Stream(std::shared_ptr<H3Connection> c, uint64_t id, RequestHead request = {})
      : c_(std::move(c)), id_(id), request_(std::move(request)) {}
  uint64_t id() const { return id_; }
  // Server: the request's header section.
  const RequestHead& request() const { return request_; }

  // Client: waits for the final response's header section.
  boost::asio::awaitable<Result<ResponseHead>> ReadResponse();
  // Server: sends the response's header section; with end_stream no body.
  boost::asio::awaitable<Error> Respond(const ResponseHead& head, bool end_stream);
  // Waits for body bytes (or the end) and reads what is there.
  boost::asio::awaitable<Result<Connection::ReadResult>> Read(std::span<uint8_t> out);
  // Reads the body to its end; fails once it grows beyond limit.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadAll(size_t limit = 64 << 20);
  // Writes all of data, waiting while the stream's queue is full; fin ends
  // the body.
  boost::asio::awaitable<Error> Write(std::span<const uint8_t> data, bool fin);
  // Abandons the stream in both directions.
  boost::asio::awaitable<void> Cancel(uint64_t code = kRequestCancelled);
  // Server: whether a response (or a cancel) went out on the stream.
  bool answered() const { return *answered_; }

 private:
  std::shared_ptr<H3Connection> c_;
  uint64_t id_;
  RequestHead request_;
  std::shared_ptr<bool> answered_ = std::make_shared<bool>(false);  // shared by copies
};

class Client {
 public:
  // Supplies a connection whose handshake completed with ALPN "h3".
  using DialFn = std::function<boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>>()>;

  explicit Client(DialFn dial, SessionOptions options = {});
  // Leaves the connection to whoever else holds it; it closes once nobody
  // does. A dial still running finishes on its own and is then dropped.
  ~Client();

  // Sends a request and reads the whole response. A terminal cancellation
  // through the caller's cancellation slot abandons a pending dial with
  // ErrCancelled; the dial goes on for the next request.
  boost::asio::awaitable<Result<Response>> RoundTrip(Request request);
  // Opens a request stream; unless end_stream the body follows with
  // Write, and the response comes with ReadResponse and Read.
  boost::asio::awaitable<Result<H3Stream>> Open(const RequestHead& head, bool end_stream);
  // Closes the current connection, if any.
  void Close();

 private:
  // Shared with the dial in flight, which may outlive the client.
  struct State;
  boost::asio::awaitable<Result<std::shared_ptr<H3Connection>>> Connect();
  static boost::asio::awaitable<void> RunDial(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

class Server {
 public:
  // Serves one request; the stream carries its head and body and takes the
  // response.
  using Handler = std::function<boost::asio::awaitable<void>(H3Stream)>;
  // Whether a new bidirectional stream that starts with frame_type is
  // claimed instead of served as HTTP/3.
  using Claim = std::function<bool(uint64_t frame_type)>;
  // Owns a claimed stream: everything after its frame type.
  using StreamHandler = std::function<boost::asio::awaitable<void>(QuicStream, uint64_t frame_type)>;

  explicit Server(Handler handler, SessionOptions options = {});
  void SetTakeOver(Claim claim, StreamHandler handler);

  // Accepts connections until the listener closes; its reason.
  boost::asio::awaitable<Error> Serve(std::shared_ptr<Listener> listener);
  // Serves one connection until it closes; its reason.
  boost::asio::awaitable<Error> ServeConnection(std::shared_ptr<QuicConnection> conn);

 private:
  Handler handler_;
  SessionOptions options_;
  Claim claim_;
  StreamHandler stream_handler_;
};

// An HTTP/3 client over a packet socket the caller owns: whatever it needs,
// it dials server over that socket (resuming with the last session ticket)
// and stores the connection in *place, which the caller then owns and
// closes. Fails only on an unusable TLS configuration.
Result<std::unique_ptr<Client>> CreateTransport(std::shared_ptr<PacketSocket> socket,
                                                std::shared_ptr<std::shared_ptr<QuicConnection>> place,
                                                Endpoint server, const TlsConfig& tls, Config config);

// Prepares a server TLS configuration for HTTP/3: an empty ALPN list becomes
// "h3"; any other stays as it is.
Error ConfigureHTTP3(TlsConfig& tls);

}  // namespace tarvo::quic::h3
