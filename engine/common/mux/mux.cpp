/*
 * Carries many proxied streams and packet flows over a few connections, for both ends. On the
 * client a flow takes the placement token, joins a pooled session or dials a new one, and gets a
 * stream that sends its request with the first write. On the server ServeConnection decodes the
 * connection request, builds the session and spawns ServeStream for each accepted stream, which
 * decodes the stream request and passes the stream to a handler. WireStream sits beneath a session
 * and adds the request and padding; the client, server and packet streams sit above it. The pool
 * is guarded by mu_, while a session's state is read on its own executor.
 */
#include "engine/common/mux/mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/bufio/handshake.h"
#include "engine/common/mux/flow_stream.h"
#include "engine/common/mux/h2mux.h"
#include "engine/common/mux/smux.h"
#include "engine/common/mux/yamux.h"
#include "engine/log/id.h"

namespace corvane::mux {

namespace {

constexpr size_t kHandshakeBuffer = 8192;

// Puts a concrete session type behind MuxSession. S must offer the methods called here under the
// same names; only CanTakeStream may be absent.
template <typename S>
class SessionOf final : public MuxSession {
 public:
  explicit SessionOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() const override { return s_->GetExecutor(); }
  asio::awaitable<Result<adapter::StreamPtr>> Open() override {
    // The session returns its own stream type, so error and value are unpacked and rewrapped as a
    // Result of the general stream pointer.
    auto r = co_await s_->Open();
    if (!r) co_return r.error();
    co_return adapter::StreamPtr(*r);
  }
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    auto r = co_await s_->Accept();
    if (!r) co_return r.error();
    co_return adapter::StreamPtr(*r);
  }
  void Close() override { s_->Close(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  size_t NumStreams() const override { return s_->NumStreams(); }
  adapter::StreamPtr Connection() const override { return s_->Connection(); }
  bool CanTakeStream() const override {
    // A session type without this method counts as having room, so placement then rests on its
    // stream count and the settings.
    if constexpr (requires(const S& s) { s.CanTakeStream(); }) {
      return s_->CanTakeStream();
    } else {
      return true;
    }
  }

 private:
  std::shared_ptr<S> s_;
};

// Reads one message with a sans-IO decoder from the read-ahead buffer.
template <typename Decode>
asio::awaitable<Error> ReadMessage(bufio::BufferedStream& s, Decode decode) {
  // The decoder returns an error for a malformed message, 0 when it needs more bytes, or the
  // length of the complete message. If 3 bytes are there and it returns 0, the next Peek asks for
  // 4; if 12 are there and the message takes 10, the other 2 stay in the buffer.
  size_t need = 1;
  for (;;) {
    auto have = co_await s.Peek(need);
    if (!have) co_return have.error();
    auto used = decode(*have);
    if (!used) co_return used.error();
    if (*used > 0) {
      s.Discard(*used);
      co_return Error();
    }
    // Asking for one byte more than was seen makes the next Peek wait for new data; the same need
    // would return the same bytes and spin.
    need = have->size() + 1;
  }
}

// A coroutine of its own, so the call itself runs where it is awaited.
asio::awaitable<Result<adapter::StreamPtr>> OpenOn(std::shared_ptr<MuxSession> session) {
  co_return co_await session->Open();
}
// A session's state as copied on its own executor, so that placement can weigh it from the flow's
// executor without touching the session.
struct Occupancy {
  bool closed = false;
  PooledConnection load;
};
asio::awaitable<Occupancy> OccupancyOf(std::shared_ptr<MuxSession> session) {
  co_return Occupancy{session->IsClosed(), {session->NumStreams(), session->CanTakeStream()}};
}

// A stream over another that passes everything but its reads and writes on:
// those carry the multiplexer's own bytes, so a relay never goes past it.
class WrappingStream : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

// The underlying connection as the multiplexer sees it: the connection
// request in front of the first write, and the padding layer when asked.
class WireStream final : public WrappingStream {
 public:
  // The client passes the encoded connection request as the prefix. The server passes an empty
  // one, so its first write holds session bytes alone.
  WireStream(adapter::StreamPtr conn, Bytes prefix, bool padding, PaddingRandom random)
      : WrappingStream(std::move(conn)),
        prefix_(std::move(prefix)),
        padding_(padding),
        writer_(std::move(random)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Past the request and the framed writes, bytes pass as they are: no
    // copy on the path every frame of a bulk transfer takes.
    if (prefix_.empty() && (!padding_ || writer_.framed() >= kPaddingWrites)) {
      auto n = co_await inner_->Write(buf);
      if (!n) co_return n.error();
      co_return buf.size();
    }
    // The prefix is taken before the write suspends, so it goes out once. The clear gives the
    // moved-from vector a known empty state, which the test above relies on.
    Bytes out = std::move(prefix_);
    prefix_.clear();
    if (padding_) {
      // Only the session's bytes are framed. The request ahead of them stays plain because the
      // server learns from it whether padding is in use.
      Bytes framed = writer_.Frame(buf);
      out.insert(out.end(), framed.begin(), framed.end());
    } else {
      out.insert(out.end(), buf.begin(), buf.end());
    }
    auto n = co_await inner_->Write(out);
    if (!n) co_return n.error();
    // The caller is told of its own bytes, not of those added here: with a 20-byte prefix and 100
    // bytes from the session, 120 go out unpadded and 100 is returned.
    co_return buf.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!padding_) co_return co_await inner_->Read(buf);
    for (;;) {
      // Unframed bytes left from an earlier read come first, before the Plain test: the reader may
      // have turned plain while part of its last output still waits here.
      if (pending_offset_ < pending_.size()) {
        const size_t n = std::min(buf.size(), pending_.size() - pending_offset_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_offset_), n, buf.begin());
        pending_offset_ += n;
        if (pending_offset_ == pending_.size()) {
          pending_.clear();
          pending_offset_ = 0;
        }
        co_return n;
      }
      // Past the framed records the reader only passes bytes on: read
      // straight into the caller's buffer.
      if (reader_.Plain()) co_return co_await inner_->Read(buf);
      raw_.resize(std::max(raw_.size(), buf.size() + 4));
      auto n = co_await inner_->Read(raw_);
      if (!n) co_return n.error();
      // One feed may yield no payload, for instance when it ends inside a record's header. The
      // loop then reads again instead of returning 0 bytes.
      reader_.Feed(std::span(raw_).first(*n), pending_);
    }
  }

 private:
  Bytes prefix_;
  bool padding_;
  PaddingWriter writer_;
  PaddingReader reader_;
  Bytes pending_;
  size_t pending_offset_ = 0;  // taken from pending_ so far
  Bytes raw_;
};

// A client's stream: the stream request leaves with the first write, the
// response is read before the first read.
class ClientStream final : public WrappingStream {
 public:
  // Reads go through reader_ and writes straight to inner_, both over the same stream. Payload
  // that arrives together with the response is held in reader_, so reads must stay there even
  // after the response is decoded.
  ClientStream(adapter::StreamPtr stream, Bytes request)
      : WrappingStream(stream),
        reader_(std::make_shared<bufio::BufferedStream>(stream, kHandshakeBuffer)),
        request_(std::move(request)) {}

  bool NeedHandshake() const override { return !request_sent_; }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (request_sent_) co_return co_await inner_->Write(buf);
    // Set before the write suspends, so that a Read started meanwhile does not send the request a
    // second time.
    request_sent_ = true;
    Bytes out = std::move(request_);
    out.insert(out.end(), buf.begin(), buf.end());
    auto n = co_await inner_->Write(out);
    if (!n) co_return n.error();
    co_return buf.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!request_sent_) {
      // A caller that reads first would wait for ever otherwise: the server answers only once it
      // has the request. The empty write sends the request alone.
      auto sent = co_await Write({});
      if (!sent) co_return sent.error();
    }
    if (!response_read_) {
      // Two kinds of failure are kept apart: err means the response could not be read or decoded,
      // remote is the refusal that a well-formed response carries.
      Error remote;
      if (Error err = co_await ReadMessage(
              *reader_, [&](std::span<const uint8_t> in) { return DecodeStreamResponse(in, remote); })) {
        co_return err;
      }
      // From here on the bytes are payload and must not be decoded as a response again. After a
      // failed read the flag stays false.
      response_read_ = true;
      // Only the response needed a read-ahead buffer; an idle stream keeps none.
      reader_->Compact();
      if (remote) {
        // Kept so that later reads return the server's reason too, rather than whatever the closed
        // stream would give.
        failure_ = remote;
        inner_->Close();
      }
    }
    if (failure_) co_return failure_;
    co_return co_await reader_->Read(buf);
  }

 private:
  std::shared_ptr<bufio::BufferedStream> reader_;
  Bytes request_;
  bool request_sent_ = false;
  bool response_read_ = false;
  Error failure_;
};

// A server's stream: success goes out with the first data; a set-up failure
// reported by the handler goes out instead.
class ServerStream final : public WrappingStream, public adapter::HandshakeConn {
 public:
  explicit ServerStream(adapter::StreamPtr stream) : WrappingStream(std::move(stream)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (responded_) co_return co_await inner_->Write(buf);
    // Set before the write suspends, so a second write or a late HandshakeFailure does not put
    // another response into the stream.
    responded_ = true;
    Bytes out = EncodeStreamResponse(Error());
    out.insert(out.end(), buf.begin(), buf.end());
    auto n = co_await inner_->Write(out);
    if (!n) co_return n.error();
    co_return buf.size();
  }

  // Sends nothing, since the success response travels in front of the first Write. Until the
  // handler writes, the client's first read keeps waiting.
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn>) override { co_return Error(); }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    // Once a response is out the client takes what follows as payload, so a later failure can no
    // longer be reported in the stream.
    if (responded_) co_return Error();
    responded_ = true;
    auto n = co_await inner_->Write(EncodeStreamResponse(cause));
    co_return n ? Error() : n.error();
  }

 private:
  bool responded_ = false;
};

// Packets over a multiplexed stream: a length before each payload, and in
// packet-address mode the peer's address before that. Writes are serialised:
// the stream beneath may take one packet in several frames, which another
// packet's must not split.
class PacketStream final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream>,
                           public adapter::HandshakeConn {
 public:
  // The stream given here is a ClientStream on the client and a ServerStream on the server, so the
  // request and response are dealt with beneath the packets.
  PacketStream(adapter::StreamPtr stream, bool packet_addr, Socksaddr destination)
      : ForwardingConn(stream),
        reader_(std::make_shared<bufio::BufferedStream>(stream, kHandshakeBuffer)),
        packet_addr_(packet_addr),
        destination_(std::move(destination)),
        turn_(stream->GetExecutor()) {}

  // Callers that leave this much room in front let WritePacket put the header in place without
  // copying the payload.
  size_t FrontHeadroom() const override { return kMaxPacketHeader; }

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    // Without packet addresses the stream has one peer, and each packet is reported as coming from
    // it. Otherwise the address decoded below replaces this value.
    Socksaddr from = destination_;
    if (packet_addr_) {
      if (Error err = co_await ReadMessage(
              *reader_, [&](std::span<const uint8_t> in) { return DecodeAddress(in, from); }))
        co_return err;
    }
    uint8_t length[2];
    if (Error err = co_await reader_->ReadFull(length)) co_return err;
    // The length is big-endian: bytes 0x05 and 0xDC give 5 * 256 + 220 = 1500. With 1400 bytes of
    // tail room, 1400 are kept and the loop below drops 100.
    const size_t n = static_cast<size_t>(length[0]) << 8 | length[1];
    const size_t take = std::min(n, buf.Tailroom());
    if (Error err = co_await reader_->ReadFull(buf.FreeTail().first(take))) co_return err;
    buf.Extend(take);
    // What does not fit is dropped, as a datagram socket cuts a datagram.
    for (size_t left = n - take; left > 0;) {
      uint8_t scratch[512];
      const size_t chunk = std::min(left, sizeof scratch);
      if (Error err = co_await reader_->ReadFull(std::span(scratch, chunk))) co_return err;
      left -= chunk;
    }
    co_return from;
  }

  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override {
    // Encoding comes before the turn is taken and before any byte is written, so a packet that
    // cannot be encoded leaves the stream as it was.
    auto encoded = EncodePacketHeader(buf.size(), packet_addr_ ? &destination : nullptr);
    if (!encoded) co_return encoded.error();
    Bytes header = std::move(*encoded);
    Bytes copy;
    std::span<const uint8_t> out;
    // Either way header and payload end up in one contiguous span for one Write. The span points
    // into buf or copy, and both live in this coroutine until the write is done.
    if (buf.Headroom() >= header.size()) {
      std::copy(header.begin(), header.end(), buf.ExtendHeader(header.size()).begin());
      out = buf.Bytes();
    } else {
      copy = std::move(header);
      copy.insert(copy.end(), buf.data(), buf.data() + buf.size());
      out = copy;
    }
    if (co_await turn_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrClosed();
    auto n = co_await inner_->Write(out);
    // Given back before the result is looked at, so a failed write does not leave other writers
    // waiting.
    turn_.Give();
    co_return n ? Error() : n.error();
  }

  // The stream beneath answers for the packets: its response carries the outcome.
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn> upstream) override {
    return bufio::ReportHandshakeSuccess(inner_, std::move(upstream));
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    return bufio::ReportHandshakeFailure(inner_, std::move(cause));
  }

 private:
  std::shared_ptr<bufio::BufferedStream> reader_;
  const bool packet_addr_;
  const Socksaddr destination_;
  tarvo::AsyncTurn turn_;
};

// `ctx` is the stream's own, with its log ID: every line of the stream, and
// the route it takes, carries it.
asio::awaitable<void> ServeStream(ContextPtr ctx, adapter::StreamPtr raw,
                                  std::shared_ptr<ServerOptions> options) {
  // Payload may arrive along with the request. What is handed to the handlers is therefore built
  // on this reader and not on raw, or the bytes already read ahead would be lost.
  auto reader = std::make_shared<bufio::BufferedStream>(raw, kHandshakeBuffer);
  StreamRequest request;
  if (Error err = co_await ReadMessage(
          *reader, [&](std::span<const uint8_t> in) { return DecodeStreamRequest(in, request); })) {
    raw->Close();
    options->logger->ErrorContext(
        ctx, Wrap(Wrap(err, "read multiplex stream request"), "process multiplex stream"));
    co_return;
  }
  // A TCP request for this reserved name is a rate exchange between the two multiplexers. It is
  // caught before the handlers, so the name is not routed as a destination.
  if (!request.udp && !request.destination.IsIP() && request.destination.fqdn == kBrutalExchangeName) {
    uint64_t rate = 0;
    Error err = co_await ReadMessage(
        *reader, [&](std::span<const uint8_t> in) { return DecodeBrutalRequest(in, rate); });
    if (err) {
      err = Wrap(err, "read brutal request");
    } else {
      // The refusal stands unless the server has a brutal callback. Either way the client gets an
      // answer: the callback's rate, or rate 0 with the error.
      Result<uint64_t> answer = Error::New("brutal is not enabled by the server");
      if (options->brutal) answer = options->brutal(rate);
      const Bytes response =
          answer ? EncodeBrutalResponse(*answer, Error()) : EncodeBrutalResponse(0, answer.error());
      // Written to raw with no ServerStream between, so no separate success response is put in
      // front of the encoded answer.
      auto n = co_await raw->Write(response);
      if (!n) err = Wrap(n.error(), "write brutal response");
    }
    raw->Close();
    if (err) options->logger->ErrorContext(ctx, Wrap(err, "process multiplex stream"));
    co_return;
  }
  if (request.udp) {
    auto stream = std::make_shared<ServerStream>(reader);
    if (!options->packet_handler) {
      // Refused through the stream's response, so the client's first read returns this reason
      // instead of a bare end of stream.
      Error refusal = Error::New("UDP streams are not supported by this server");
      co_await stream->HandshakeFailure(refusal);
      raw->Close();
      co_return;
    }
    if (request.packet_addr) {
      options->logger->InfoContext(ctx, "inbound multiplex packet connection");
    } else {
      options->logger->InfoContext(ctx, "inbound multiplex packet connection to ",
                                   request.destination.String());
    }
    options->packet_handler(ctx,
                            std::make_shared<PacketStream>(stream, request.packet_addr, request.destination),
                            request.destination);
    co_return;
  }
  // The request is decoded, so the read-ahead space is released before the stream's data phase,
  // which may be long and idle.
  reader->Compact();
  options->logger->InfoContext(ctx, "inbound multiplex connection to ", request.destination.String());
  options->handler(ctx, std::make_shared<ServerStream>(reader), request.destination);
}

// Whether two streams end in the same connection: one wraps the other, or
// both wrap one socket.
bool SameConnection(const adapter::StreamPtr& a, const adapter::StreamPtr& b) {
  // Compares every layer of one chain with every layer of the other, keeping the first native
  // handle found on each side, or -1 while there is none.
  int fd_a = -1;
  for (adapter::StreamPtr x = a; x; x = x->Upstream()) {
    if (fd_a < 0) fd_a = x->NativeHandle();
    int fd_b = -1;
    for (adapter::StreamPtr y = b; y; y = y->Upstream()) {
      if (x == y) return true;
      if (fd_b < 0) fd_b = y->NativeHandle();
    }
    // Catches two separate wrappers of one socket: no layer is shared, yet both report, say,
    // handle 7. The check for a valid handle keeps two streams without any from matching as -1 and
    // -1.
    if (fd_a >= 0 && fd_a == fd_b) return true;
  }
  return false;
}

}  // namespace

// Takes over the connection: it ends up in the session, or is closed here when the protocol is
// unknown, so callers only pass the error on.
Result<std::shared_ptr<MuxSession>> NewSession(Protocol protocol, adapter::StreamPtr conn, bool client) {
  switch (protocol) {
    case Protocol::kSmux:
      return std::shared_ptr<MuxSession>(
          std::make_shared<SessionOf<smux::Session>>(smux::Session::New(conn, client)));
    case Protocol::kYamux:
      return std::shared_ptr<MuxSession>(
          std::make_shared<SessionOf<yamux::Session>>(yamux::Session::New(conn, client)));
    case Protocol::kH2mux:
      return std::shared_ptr<MuxSession>(
          std::make_shared<SessionOf<h2mux::Session>>(h2mux::Session::New(conn, client)));
  }
  // Reached only for a value outside the cases above, since each of them returns.
  conn->Close();
  return Error::New("unexpected protocol " + std::to_string(static_cast<int>(protocol)));
}

Client::Client(ClientSettings settings, DialFunc dial, std::shared_ptr<log::ContextLogger> logger,
               PaddingRandom random)
    : settings_(settings), dial_(std::move(dial)), logger_(std::move(logger)), random_(std::move(random)) {}

// May count sessions that have already ended, as OpenStream removes those only when the next
// stream is placed.
size_t Client::Connections() {
  std::lock_guard lock(mu_);
  return pool_.size();
}

void Client::Reset() {
  std::vector<std::shared_ptr<MuxSession>> pool;
  {
    std::lock_guard lock(mu_);
    // The pool is emptied under the lock and its sessions are closed after it is released, so no
    // session code runs under mu_. The client stays usable and dials anew for the next stream.
    pool.swap(pool_);
  }
  for (auto& s : pool) s->Close();
}

Error Client::Close() {
  std::vector<std::shared_ptr<MuxSession>> pool;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that guards the pool, so a dial that ends later sees it and closes
    // its session instead of adding it to a pool nobody will empty again.
    closed_ = true;
    pool.swap(pool_);
    // Placements waiting for the lock and the one in progress find the
    // client closed.
    if (placement_) placement_->Close();
  }
  for (auto& s : pool) s->Close();
  return Error();
}

// A lock that coroutines can wait on without blocking a thread: a queue of capacity one holding
// one token, where Pop takes the lock and pushing the token back releases it. It is made on first
// use because it needs an executor, and is not replaced afterwards, so the returned reference
// lasts as long as the client.
tarvo::AsyncQueue<int>& Client::PlacementLock(const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  if (!placement_) {
    placement_ = std::make_unique<tarvo::AsyncQueue<int>>(executor, 1);
    placement_->TryPush(1);
    if (closed_) placement_->Close();
  }
  return *placement_;
}

// Called with the placement token held, so a client has one dial in progress at a time. mu_ is not
// held while dialing, which leaves Reset and Close free to run.
asio::awaitable<Result<std::shared_ptr<MuxSession>>> Client::NewConnection(ContextPtr ctx) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kDialTimeout);
  using namespace asio::experimental::awaitable_operators;
  // The first to finish cancels the other. Index 1 means the timer won and the dial was abandoned.
  auto raced = co_await (dial_(std::move(ctx)) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return Error::New("dial multiplex connection: i/o timeout");
  auto conn = std::get<0>(std::move(raced));
  if (!conn) co_return conn.error();
  {
    // A dialer may hand back a connection it gave before (one of its own
    // pool, or a fixed stream). A second session there would read and write
    // the first one's bytes and break both; the connection stays open for
    // the session it carries.
    std::lock_guard lock(mu_);
    for (auto& s : pool_) {
      if (!s->IsClosed() && SameConnection(s->Connection(), *conn))
        co_return Error::New("dial multiplex connection: the connection already carries a multiplex session");
    }
  }
  // Nothing is sent yet: the connection request waits in the WireStream for the session's first
  // write.
  auto wire = std::make_shared<WireStream>(
      *conn, EncodeConnectionRequest(settings_.protocol, settings_.padding, random_), settings_.padding,
      random_);
  auto made = NewSession(settings_.protocol, wire, true);
  if (!made) co_return made.error();
  auto session = *made;
  if (settings_.brutal.enabled) {
    // The session lives on its own executor, so the stream is opened there and then wrapped for
    // use from this one.
    const auto here = co_await asio::this_coro::executor;
    auto opened = co_await OnExecutor(session->GetExecutor(), OpenOn(session));
    // Each step below runs only while err is empty, so a failure in any of them reaches the one
    // place that closes the session.
    Error err = opened ? Error() : opened.error();
    adapter::StreamPtr stream = opened ? ForFlow(*opened, here) : nullptr;
    if (!err) {
      auto request =
          EncodeStreamRequest({false, false, Socksaddr::FromFqdn(std::string(kBrutalExchangeName), 0)});
      Bytes out = *request;
      Bytes rate = EncodeBrutalRequest(settings_.brutal.receive);
      // The stream request and the rate leave in one write. The server decodes them as two
      // messages, one after the other, from the same buffer.
      out.insert(out.end(), rate.begin(), rate.end());
      auto n = co_await stream->Write(out);
      if (!n) err = n.error();
    }
    if (!err) {
      // The server's stream response comes first, then its answer.
      bufio::BufferedStream reader(stream, kHandshakeBuffer);
      uint64_t peer_rate = 0;
      Error remote;
      err = co_await ReadMessage(
          reader, [&](std::span<const uint8_t> in) { return DecodeBrutalResponse(in, peer_rate, remote); });
      if (!err) err = remote;
      stream->Close();
    }
    if (err) {
      // The session is not in the pool yet, so no other flow has a stream on it and it can be
      // closed outright.
      session->Close();
      co_return Wrap(err, "brutal exchange");
    }
    // This does not fail the connection: the message is logged at debug level and the session is
    // returned for use all the same.
    logger_->Debug(
        Wrap(Error::New("TCP Brutal is only supported on Linux"), "failed to enable TCP Brutal at client"));
  }
  co_return session;
}

// Choosing a session, dialing and opening the stream happen under one token. Two flows that arrive
// together thus do not both find the pool full and dial: the second waits, then sees the first
// one's session. The flow argument is the executor the finished stream is to be used from.
asio::awaitable<Result<adapter::StreamPtr>> Client::OpenStream(ContextPtr ctx, asio::any_io_executor flow) {
  // Keeps the client alive across the suspensions. It is declared before the release guard and so
  // destroyed after it, which means the queue still exists when the token is pushed back.
  auto self = shared_from_this();
  auto& placement = PlacementLock(co_await asio::this_coro::executor);
  auto token = co_await placement.Pop();
  if (token.status != tarvo::QueueStatus::kOk) co_return Error::New("multiplex client closed");
  // Handed back however the placement ends, the coroutine's destruction included.
  struct Release {
    tarvo::AsyncQueue<int>& lock;
    ~Release() { lock.TryPush(1); }
  } release{placement};

  std::vector<std::shared_ptr<MuxSession>> pool;
  {
    std::lock_guard lock(mu_);
    // The lock's token outlives a close; the flag does not let it be used.
    if (closed_) co_return Error::New("multiplex client closed");
    std::erase_if(pool_, [](const auto& s) { return s->IsClosed(); });
    // Copied because the loop below suspends, and mu_ must not be held across a suspension.
    // Sessions may close meanwhile, hence the second check there.
    pool = pool_;
  }
  // Each session counts its streams on its own strand.
  std::vector<std::shared_ptr<MuxSession>> open;
  std::vector<PooledConnection> view;
  for (auto& s : pool) {
    const Occupancy o = co_await OnExecutor(s->GetExecutor(), OccupancyOf(s));
    if (o.closed) continue;
    // The two lists grow together, so an index into view is valid for open. With three sessions of
    // which the second has closed, index 1 means the third.
    open.push_back(s);
    view.push_back(o.load);
  }
  std::shared_ptr<MuxSession> session;
  // No index means that no pooled session should take the stream, and a new connection is made.
  if (auto at = Place(settings_, view)) session = open[*at];
  if (!session) {
    auto made = co_await NewConnection(ctx);
    if (!made) co_return made.error();
    session = *made;
    std::lock_guard lock(mu_);
    // Close may have emptied the pool during the dial. A session added now would be left running,
    // so it is closed here.
    if (closed_) {
      session->Close();
      co_return Error::New("multiplex client closed");
    }
    // Pooled before its first stream is opened, so the session remains available to the next flow
    // even if that opening fails.
    pool_.push_back(session);
  }
  auto stream = co_await OnExecutor(session->GetExecutor(), OpenOn(session));
  if (!stream) co_return stream.error();
  co_return ForFlow(std::move(*stream), flow);
}

asio::awaitable<Result<adapter::StreamPtr>> Client::OpenClientStream(ContextPtr ctx,
                                                                     const StreamRequest& request) {
  // Encoded first, so a request that cannot be encoded costs neither a stream nor a dial.
  auto encoded = EncodeStreamRequest(request);
  if (!encoded) co_return encoded.error();
  const auto flow = co_await asio::this_coro::executor;
  auto stream = co_await OpenStream(ctx, flow);
  // A pooled session can fail between being chosen and opening the stream. The second attempt
  // drops it if it has closed and picks or dials another. No stream request has been sent by then,
  // so nothing is repeated to the server.
  if (!stream) stream = co_await OpenStream(ctx, flow);
  if (!stream) co_return stream.error();
  co_return adapter::StreamPtr(std::make_shared<ClientStream>(*stream, std::move(*encoded)));
}

// Success means only that a stream was opened. The request leaves with the first write or read,
// and a refusal by the server shows at the first read.
asio::awaitable<Result<adapter::StreamPtr>> Client::DialStream(ContextPtr ctx, Socksaddr destination) {
  const StreamRequest request{false, false, std::move(destination)};
  co_return co_await OpenClientStream(std::move(ctx), request);
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::DialPacket(ContextPtr ctx, Socksaddr destination) {
  // The destination is named once, in the stream request. Packets then carry just their length,
  // and those read are reported as coming from it.
  const StreamRequest request{true, false, destination};
  auto stream = co_await OpenClientStream(std::move(ctx), request);
  if (!stream) co_return stream.error();
  co_return adapter::PacketConnPtr(std::make_shared<PacketStream>(*stream, false, std::move(destination)));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::ListenPacket(ContextPtr ctx,
                                                                     std::optional<Socksaddr> destination) {
  // In packet-address mode each packet names its own peer, so one stream serves many destinations
  // and the address given here does not limit them.
  const StreamRequest request{true, true, destination.value_or(Destination())};
  auto stream = co_await OpenClientStream(std::move(ctx), request);
  if (!stream) co_return stream.error();
  co_return adapter::PacketConnPtr(std::make_shared<PacketStream>(*stream, true, request.destination));
}

// Runs as long as the connection does and returns why it ended, with an empty error for a regular
// end.
asio::awaitable<Error> ServeConnection(adapter::StreamPtr conn, ServerOptions options) {
  auto reader = std::make_shared<bufio::BufferedStream>(conn, kHandshakeBuffer);
  ConnectionRequest request;
  if (Error err = co_await ReadMessage(
          *reader, [&](std::span<const uint8_t> in) { return DecodeConnectionRequest(in, request); })) {
    conn->Close();
    co_return err;
  }
  // The server's option is a demand, not a switch: a client that asks for padding gets it even
  // when the option is off, and only a plain connection to a server that requires padding is
  // refused.
  if (!request.padding && options.padding) {
    conn->Close();
    co_return Error::New("non-padded connection rejected");
  }
  // Built over the reader because the session's first bytes may already have been read along with
  // the request.
  auto wire = std::make_shared<WireStream>(reader, Bytes{}, request.padding, options.random);
  auto made = NewSession(request.protocol, wire, false);
  if (!made) co_return made.error();
  auto session = *made;
  // Streams can outlive this loop, so they share ownership of the options. The move comes after
  // the last direct use of options above.
  auto shared = std::make_shared<ServerOptions>(std::move(options));
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) {
      session->Close();
      co_return stream.error() == adapter::ErrEOF() ? Error() : stream.error();
    }
    ContextPtr stream_ctx = log::ContextWithNewID(shared->ctx ? shared->ctx : Context::Background());
    // Each stream gets a coroutine of its own, so one that is slow to send its request does not
    // hold up accepting the others. Its errors are logged there and do not end the connection.
    asio::co_spawn((*stream)->GetExecutor(), ServeStream(std::move(stream_ctx), *stream, shared),
                   asio::detached);
  }
}

}  // namespace corvane::mux
