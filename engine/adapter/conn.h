#pragma once
// The engine's connection model: streams, packet connections and datagram
// sockets as Boost.Asio coroutines, and the on-close callback that ends a flow.
// See README.md for the rules every implementation follows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/adapter/buffer.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::adapter {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// An absolute deadline; nullopt means none.
using Deadline = std::optional<Clock::time_point>;

// The peer finished sending (a read after the last byte).
const Error& ErrEOF();  // "EOF"
// The connection was closed by our side; pending and later operations fail.
const Error& ErrClosed();  // "use of closed network connection"
// A read or write deadline passed.
const Error& ErrDeadline();  // "i/o timeout"
// The operation was cancelled through its coroutine's cancellation slot.
const Error& ErrOperationCanceled();  // "operation canceled"

// What every connection has: an executor (the per-flow strand its operations
// run on), close, a local address and deadlines.
class Conn {
 public:
  virtual ~Conn() = default;

  // Operations must be awaited from coroutines running on this executor.
  virtual asio::any_io_executor GetExecutor() = 0;
  // Idempotent and safe from any thread; pending operations end with
  // ErrClosed. Only the first call can report an error.
  virtual Error Close() = 0;
  virtual Socksaddr LocalAddr() const = 0;

  // Safe from any thread; a change applies to a pending operation too.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
};

// A connected byte stream.
class Stream : public virtual Conn {
 public:
  // Reads at least one byte. Errors: ErrEOF at the end of the peer's data,
  // ErrClosed, ErrDeadline, ErrOperationCanceled, or the system's error.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes all bytes, or fails; on failure the count written so far is lost.
  virtual asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  // Writes a buffer the caller gives up. Wrappers that frame data override it
  // to put their header into the buffer's head room instead of copying.
  virtual asio::awaitable<Error> WriteBuffer(PacketBuffer buf);
  // Half-close: no more writes; the peer reads EOF. Reads go on.
  virtual Error CloseWrite() = 0;
  virtual Socksaddr RemoteAddr() const = 0;

  // Optional capabilities; the defaults describe a plain stream.

  // True while the protocol's request has not been sent: the stream sends it
  // with the first write, so a relay must write before it waits for the peer.
  virtual bool NeedHandshake() const { return false; }
  // Head room a writer should leave in buffers passed to WriteBuffer, and tail
  // room for a trailer.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // The stream this one wraps, or nullptr.
  virtual std::shared_ptr<Stream> Upstream() const { return nullptr; }
  // True when reads (writes) of this wrapper add nothing to the upstream's, so
  // a relay may read from (write to) Upstream() directly.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // The operating-system socket, or -1 for a stream that is not a plain socket.
  virtual int NativeHandle() const { return -1; }
  // Ends the stream at once with its own protocol's reset, for a stream that
  // has one without a socket (a user-space TCP connection); false, and
  // nothing done, for every other stream.
  virtual bool Abort() { return false; }
  // True for a stream that can wait for data without a reader's buffer
  // (AwaitReadable): a relay of many mostly idle flows then takes a buffer
  // only once bytes are there, rather than each flow holding one of its own.
  virtual bool WaitsWithoutBuffer() const { return false; }
  // Where WaitsWithoutBuffer: waits until a Read would not wait (bytes, the
  // end of the peer's data or an error are there); empty then, else the
  // error a Read would report for the wait itself (ErrClosed, ErrDeadline,
  // ErrOperationCanceled). Elsewhere an error at once.
  virtual asio::awaitable<Error> AwaitReadable();
};

using StreamPtr = std::shared_ptr<Stream>;

// The engine's own datagram connection: one datagram per read or write, each
// with its socket address, in pooled buffers.
class PacketConn : public virtual Conn {
 public:
  // Reads one datagram into buf's tail room (the head room is kept); returns
  // its source. A datagram larger than the tail room is cut to fit.
  virtual asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) = 0;
  // Sends one datagram to destination; the buffer is consumed.
  virtual asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) = 0;
  // Head and tail room a writer should leave in buffers passed to WritePacket.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // The packet connection this one wraps, or nullptr: what the client side
  // offers (its handshake answer, its own idle time-out) is found beneath the
  // router's wrappers.
  virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// Offered by packet connections that move several datagrams per system call:
// a server answering many clients on one socket reads what waits in one go
// and sends its answers together, paying the call and the peer's wake-up once
// per batch instead of once per datagram.
class BatchPacketConn {
 public:
  virtual ~BatchPacketConn() = default;
  // Waits for one datagram, then takes those already waiting as well, up to
  // bufs.size(): datagram i goes into bufs[i]'s tail room (cut to fit), its
  // source into from[i]. Returns how many (at least one). Errors as ReadPacket.
  virtual asio::awaitable<Result<size_t>> ReadPackets(std::span<PacketBuffer> bufs,
                                                      std::span<Socksaddr> from) = 0;
  // Sends bufs[i] to to[i], in order; the buffers are consumed. On an error
  // the datagrams not yet sent are dropped.
  virtual asio::awaitable<Error> WritePackets(std::span<PacketBuffer> bufs, std::span<const Socksaddr> to) = 0;
};

// Offered by packet connections that end after an idle time (a SOCKS UDP
// association, a NAT entry): a routing step may shorten that time, never
// lengthen it, so a rule can hold game UDP to its own time-out.
class IdleTimeoutConn {
 public:
  virtual ~IdleTimeoutConn() = default;
  // Takes the shorter of the current time-out and `timeout`; zero or less,
  // or a connection without a time-out, is left as it is.
  virtual void SetTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual std::chrono::nanoseconds Timeout() const = 0;
};

// Offered by an inbound connection, stream or packet, whose protocol owes its
// client an answer once the outbound side of the flow stands or has failed (a
// SOCKS reply, a multiplexed stream's response). Whoever takes the flow over
// reports the outcome once, before it copies anything; a failed report ends
// the flow. The report finds the hook beneath wrappers through Upstream()
// (bufio/handshake.h).
class HandshakeConn {
 public:
  virtual ~HandshakeConn() = default;
  // `upstream` is the outbound side's connection, or null when there is none.
  virtual asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<Conn> upstream) = 0;
  virtual asio::awaitable<Error> HandshakeFailure(Error cause) = 0;
};

// The operating system's datagram-socket shape, over caller memory.
class DatagramSocket : public virtual Conn {
 public:
  struct ReadResult {
    size_t n = 0;
    Socksaddr from;
  };
  virtual asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) = 0;
};

using DatagramSocketPtr = std::shared_ptr<DatagramSocket>;

// The end of a flow: called with no error on a clean end. Copies share one
// state, and the function runs exactly once however many copies are called:
// later calls do nothing, and when the last copy dies uncalled the function
// runs with ErrFlowDropped, so a flow can never end unreported.
class OnClose {
 public:
  OnClose() = default;  // empty: calls do nothing
  explicit OnClose(std::function<void(Error)> fn);
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, OnClose> && std::is_invocable_v<F, Error>)
      OnClose(F&& fn)  // NOLINT(google-explicit-constructor)
      : OnClose(std::function<void(Error)>(std::forward<F>(fn))) {}

  void operator()(Error err) const;
  // Whether the function already ran (or there is none).
  bool Called() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reported to an on-close callback whose flow was dropped without an end.
const Error& ErrFlowDropped();  // "flow dropped without close"

}  // namespace corvane::adapter
