/*
 * Exercises a Listener over real loopback sockets: datagrams reaching the packet handlers, the
 * bounded reply queue, closing from outside and from within a handler, and rebinding a TCP port.
 * Tests build Options, call New and then Start, and read the outcome from a handler, a client
 * socket or the captured log. Handlers run on other threads, so results pass through a mutex,
 * atomics or a promise. Options holds handlers weakly, so a test must keep its own shared_ptr to
 * them.
 */
#include "engine/common/listener/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::listener {
namespace {

using namespace corvane::testing;
using udp = asio::ip::udp;

struct Received {
  std::string payload;
  Socksaddr source;
  size_t control_size = 0;
};

// One object serves as either kind of handler, so the same test body covers both receive paths.
class RecordingHandlers : public adapter::PacketHandlerEx, public adapter::OOBPacketHandlerEx {
 public:
  void NewPacketEx(adapter::PacketBuffer buffer, Socksaddr source) override { Record(buffer, source, 0); }
  void NewPacketEx(adapter::PacketBuffer buffer, std::vector<uint8_t> oob, Socksaddr source) override {
    Record(buffer, source, oob.size());
  }
  // Polls every 5 ms, for about 1.5 s in all, until n datagrams have arrived. On timeout it
  // returns what there is, so callers must check the size before indexing.
  std::vector<Received> Wait(size_t n) {
    for (int i = 0; i < 300; i++) {
      {
        std::lock_guard lock(mu_);
        if (got_.size() >= n) return got_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Record(const adapter::PacketBuffer& b, const Socksaddr& source, size_t control) {
    std::lock_guard lock(mu_);
    got_.push_back({std::string(b.data(), b.data() + b.size()), source, control});
  }
  std::mutex mu_;
  std::vector<Received> got_;
};

// Sets no port; the tests read the bound one back from the listener.
Options UdpOptions(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger) {
  Options o;
  o.ctx = ctx;
  o.logger = std::move(logger);
  o.network = {"udp"};
  o.listen.listen = *IPAddr::Parse("127.0.0.1");
  return o;
}

udp::socket Client(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{0, 300000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

TEST(ListenerUdp, ReceiveLoopHandsEveryDatagramWithItsSource) {
  for (bool oob : {false, true}) {
    SCOPED_TRACE(oob ? "with control data" : "plain");
    Runtime rt;
    auto logger = std::make_shared<CaptureLogger>();
    auto handlers = std::make_shared<RecordingHandlers>();
    Options o = UdpOptions(rt.ctx, logger);
    if (oob) {
      o.oob_packet_handler = handlers;
    } else {
      o.packet_handler = handlers;
    }
    auto l = Listener::New(std::move(o));
    ASSERT_TRUE(l);
    ASSERT_FALSE((*l)->Start());
    asio::io_context io;
    auto c = Client(io);
    udp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->UDPLocalAddr().port);
    // The reused receive block must not leak one datagram into the next.
    for (std::string p : {"first datagram", "2nd", "third"}) c.send_to(asio::buffer(p), to);
    auto got = handlers->Wait(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "first datagram");
    // The payload shrinks from 14 bytes to 3 here, so 11 stale bytes would show if the previous
    // length were carried over.
    EXPECT_EQ(got[1].payload, "2nd");
    EXPECT_EQ(got[2].payload, "third");
    for (const auto& r : got)
      EXPECT_EQ(r.source, Socksaddr(*IPAddr::Parse("127.0.0.1"), c.local_endpoint().port()));
    (*l)->Close();
  }
}

TEST(ListenerUdp, FullReplyQueueDropsAndTheWriterSeesSuccess) {
  // The io_context runs only after the writes, so the send loop is stalled.
  auto io = std::make_shared<asio::io_context>();
  auto ctx = adapter::ContextWithServiceMap(Context::Background());
  adapter::RegisterService<asio::io_context>(ctx, io);
  auto logger = std::make_shared<CaptureLogger>();
  auto l = Listener::New(UdpOptions(ctx, logger));
  ASSERT_TRUE(l);
  ASSERT_FALSE((*l)->Start());
  asio::io_context client_io;
  auto c = Client(client_io);
  Socksaddr dest(*IPAddr::Parse("127.0.0.1"), c.local_endpoint().port());
  // Runs 65 times for a queue of 64 (i from 0 to 64). Nothing drains the queue yet, so the last
  // write finds it full; it still returns no error, and the drop shows only in the log and in the
  // count received below.
  for (size_t i = 0; i <= Listener::kPacketQueueSize; i++) {
    auto b = adapter::PacketBuffer::New(16);
    b.Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("r"), 1));
    EXPECT_FALSE((*l)->WritePacket(std::move(b), dest)) << i;
  }
  EXPECT_TRUE(logger->Has("dropped packet to " + dest.String())) << logger->All();
  // Keeps run() from returning for want of work until the guard is reset below.
  auto guard = asio::make_work_guard(*io);
  std::thread runner([io] { io->run(); });
  size_t received = 0;
  for (;;) {
    pollfd pfd{c.native_handle(), POLLIN, 0};
    // Half a second without a datagram is taken as the end of the queued replies.
    if (::poll(&pfd, 1, 500) != 1) break;
    char buf[16];
    if (::recv(c.native_handle(), buf, sizeof(buf), 0) < 0) break;
    received++;
  }
  EXPECT_EQ(received, Listener::kPacketQueueSize);
  (*l)->Close();
  guard.reset();
  // With the guard gone, run() returns once the closed listener's loops have finished. The wait is
  // bounded at about 3 s; stop() then keeps join() from waiting on leftover work.
  for (int i = 0; i < 300 && !io->stopped(); i++) std::this_thread::sleep_for(10ms);
  io->stop();
  runner.join();
}

TEST(ListenerUdp, CloseEndsBothLoopsQuietlyAndReleasesTheListener) {
  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto handlers = std::make_shared<RecordingHandlers>();
  Options o = UdpOptions(rt.ctx, logger);
  o.network = {"tcp", "udp"};
  o.packet_handler = handlers;
  auto l = Listener::New(std::move(o));
  ASSERT_TRUE(l);
  ASSERT_FALSE((*l)->Start());
  std::weak_ptr<Listener> weak = *l;
  Socksaddr dest(*IPAddr::Parse("127.0.0.1"), 9);
  EXPECT_FALSE((*l)->Close());
  // Once the loops have ended, replies are refused as closed.
  Error err;
  // Close may return before the loops have ended, so writes can still succeed for a while; this
  // retries up to 100 times, 5 ms apart.
  for (int i = 0; i < 100; i++) {
    auto b = adapter::PacketBuffer::New(16);
    err = (*l)->WritePacket(std::move(b), dest);
    if (err) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(err.Is(adapter::ErrClosed())) << err.Text();
  EXPECT_FALSE((*l)->Close()) << "a second close is harmless";
  // Drops the test's own reference, so the weak pointer expires as soon as the last loop lets go.
  l->reset();
  for (int i = 0; i < 200 && !weak.expired(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired()) << "the accept, receive and send loops let go of the listener";
  EXPECT_FALSE(logger->Has("udp listener closed")) << logger->All();
  EXPECT_FALSE(logger->Has("tcp listener closed")) << logger->All();
}

// Closes every accepted connection at once: the server side closes first,
// so the listening port is left with connections in TIME_WAIT.
class ClosingConnections : public adapter::ConnectionHandlerEx {
 public:
  void NewConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext,
                       adapter::OnClose on_close) override {
    int no_delay = 0;
    socklen_t len = sizeof no_delay;
    if (::getsockopt(conn->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len) == 0 && no_delay)
      ++without_coalescing;
    // Counted before the close: the client learns of the close at once and
    // the test reads the count right after.
    ++accepted;
    conn->Close();
    on_close(Error());
  }
  std::atomic<int> accepted{0};
  std::atomic<int> without_coalescing{0};
};

TEST(ListenerTcp, AStoppedListenersPortIsTakenAgainOverItsClosedConnections) {
  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto handler = std::make_shared<ClosingConnections>();
  // Zero lets the kernel choose in the first round. The second round asks for that same port, so
  // its Start succeeds only if the bind tolerates the connections left behind.
  uint16_t port = 0;
  for (int round = 0; round < 2; ++round) {
    Options o = UdpOptions(rt.ctx, logger);
    o.network = {"tcp"};
    o.listen.listen_port = port;
    o.conn_handler = handler;
    auto l = Listener::New(std::move(o));
    ASSERT_TRUE(l);
    ASSERT_FALSE((*l)->Start()) << "round " << round;
    port = (*l)->TCPAddr().port;
    for (int i = 0; i < 3; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
      char byte;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // Zero is the orderly end of the stream; a reset or the 2 s timeout gives -1 and fails the
      // check. Waiting for it before closing the client makes the server the side that closes
      // first.
      EXPECT_EQ(::recv(c, &byte, 1, 0), 0) << "the server closed first";
      ::close(c);
    }
    EXPECT_FALSE((*l)->Close());
  }
  // Two rounds of three connections. No wait is needed, because each client has already seen the
  // close that follows the count.
  EXPECT_EQ(handler->accepted.load(), 6);
  EXPECT_EQ(handler->without_coalescing.load(), 6) << "accepted connections send small writes at once";
}

// A packet handler runs on the UDP socket's strand; when it closes the
// listener, the close has to happen there and then rather than be queued
// behind the caller, who would wait for it in vain.
class ClosingHandler : public adapter::PacketHandlerEx {
 public:
  void NewPacketEx(adapter::PacketBuffer, Socksaddr) override {
    auto l = listener.lock();
    // Only the first packet gets past the exchange; setting the promise twice would throw.
    if (!l || called_.exchange(true)) return;
    Error err = l->Close();
    // Reads the address while still inside the handler, so a close merely queued on this strand
    // would show the socket as open.
    done.set_value({err, l->UDPLocalAddr().IsValid()});
  }
  std::weak_ptr<Listener> listener;
  std::promise<std::pair<Error, bool>> done;  // Close's error, whether the socket was still open

 private:
  std::atomic<bool> called_{false};
};

TEST(ListenerUdp, CloseFromTheSocketsOwnStrandClosesAtOnce) {
  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto handler = std::make_shared<ClosingHandler>();
  Options o = UdpOptions(rt.ctx, logger);
  o.packet_handler = handler;
  auto l = Listener::New(std::move(o));
  ASSERT_TRUE(l);
  // Set before Start, so that the first packet finds a listener to close.
  handler->listener = *l;
  ASSERT_FALSE((*l)->Start());
  auto closed = handler->done.get_future();
  asio::io_context io;
  auto c = Client(io);
  c.send_to(asio::buffer(std::string("close")),
            udp::endpoint(asio::ip::make_address("127.0.0.1"), (*l)->UDPLocalAddr().port));
  // Bounds the wait, since a Close blocked on its own strand would never set the promise.
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  auto [err, still_open] = closed.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(still_open) << "Close returned before the socket was closed";
  EXPECT_FALSE(logger->Has("udp listener closed")) << logger->All();
}

}  // namespace
}  // namespace corvane::listener
