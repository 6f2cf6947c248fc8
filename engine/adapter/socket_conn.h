#pragma once
// Streams and packet connections over Boost.Asio sockets, and the bridge from
// a Context to the cancellation of a pending operation.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"

namespace corvane::adapter {

using Strand = asio::strand<asio::any_io_executor>;

Socksaddr FromEndpoint(const asio::ip::tcp::endpoint& ep);
Socksaddr FromEndpoint(const asio::ip::udp::endpoint& ep);
// Domain addresses have no endpoint: these need an IP address.
Result<asio::ip::tcp::endpoint> ToTcpEndpoint(const Socksaddr& addr);
Result<asio::ip::udp::endpoint> ToUdpEndpoint(const Socksaddr& addr);

// The error an Asio error code stands for in the connection model.
Error FromErrorCode(const boost::system::error_code& ec);

// A stream over a connected TCP socket. The socket's executor should be a
// strand; the stream's operations run on it.
std::shared_ptr<Stream> NewTcpStream(asio::ip::tcp::socket socket);
// The same for a socket the caller connected to `remote` itself (a dialer),
// which spares asking the system for the peer's address on every connection.
std::shared_ptr<Stream> NewTcpStream(asio::ip::tcp::socket socket, const Socksaddr& remote);

// Waits until a stream made by NewTcpStream can be read (or written) without
// blocking, and moves no data: a relay then moves the bytes itself on
// NativeHandle() (splice). Deadlines, Close and cancellation apply as to Read
// and Write, and the wait counts as the direction's pending operation.
asio::awaitable<Error> WaitReady(Stream& stream, bool read);

// A packet connection (and datagram socket) over a UDP socket, bound or
// connected, that reads and sends in batches too. Destinations must be IP
// addresses.
class UdpConn;
std::shared_ptr<UdpConn> NewUdpConn(asio::ip::udp::socket socket);

class UdpConn : public PacketConn, public DatagramSocket, public BatchPacketConn {};

// Cancels a pending operation when a context is done. Bind slot() to the
// operation (asio::bind_cancellation_slot); the context's done callback
// emits a terminal cancellation on `executor`, the operation's own.
class ContextCanceller {
 public:
  ContextCanceller(const ContextPtr& ctx, asio::any_io_executor executor);
  ~ContextCanceller();
  ContextCanceller(const ContextCanceller&) = delete;
  ContextCanceller& operator=(const ContextCanceller&) = delete;

  asio::cancellation_slot slot();
  // Emits the cancellation now when the context is already done. Called on
  // the operation's executor once the operation is bound to slot(), it
  // cancels an operation that would otherwise complete before the posted emit.
  void EmitIfDone();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Context::Registration registration_;
};

// Runs op on the current coroutine's executor and cancels it when ctx is done;
// returns op's result (which, for the connection model's operations, is then
// ErrOperationCanceled).
namespace internal {
// co_spawn needs a default-constructible result; Result<T> is not.
template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> op, ContextCanceller* canceller) {
  // Report the cancellation through op's result instead of an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  canceller->EmitIfDone();
  co_return co_await std::move(op);
}
}  // namespace internal

template <typename T>
asio::awaitable<T> RunWithContext(ContextPtr ctx, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  ContextCanceller canceller(ctx, executor);
  auto r = co_await asio::co_spawn(executor, internal::AsOptional(std::move(op), &canceller),
                                   asio::bind_cancellation_slot(canceller.slot(), asio::use_awaitable));
  co_return std::move(*r);
}

}  // namespace corvane::adapter
