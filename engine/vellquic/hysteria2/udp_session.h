#pragma once
// One Hysteria2 UDP session: the engine's packet connection over the QUIC
// connection's datagrams. Each write names its destination, so a session
// serves any number of them; received messages are reassembled and queued
// for the reader by whoever dispatches the connection's datagrams.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/udp_message.h"
#include "quic/session.h"

namespace corvane::vellquic::hysteria2 {

namespace asio = boost::asio;

// What a session needs of its QUIC connection.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // Where the connection runs (a strand): its sessions run there too, so a
  // datagram goes in and out without a hop to another strand or thread.
  virtual asio::any_io_executor Strand() const = 0;
  // On Strand(); never waits. Fails with the transport's datagram-too-large
  // error when the payload does not fit the connection's current limit.
  virtual Error SendDatagram(std::span<const uint8_t> payload) = 0;
  virtual Socksaddr LocalAddr() const = 0;
  // Each send is delivered whole (a stream of its own): nothing is split.
  virtual bool Reliable() const { return false; }
  // The context of the session that sends here, given once it is made: a
  // carrier whose sends go on in the background ends them when it ends.
  virtual void WatchSession(const ContextPtr&) {}
};

std::shared_ptr<DatagramConn> NewDatagramConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local);

// A read after the session ended.
const Error& ErrClosedPipe();  // "io: read/write on closed pipe"
// A read into a buffer with no free room.
const Error& ErrShortBuffer();  // "short buffer"

// How a protocol's UDP messages look on the wire. Sessions, their numbering,
// splitting and reassembly are the same for Hysteria2 and Hysteria (v1).
struct UDPWire {
  std::string_view name;  // in log lines
  size_t max_payload;     // larger writes fail with the datagram-too-large error
  size_t max_header;      // the header room a write asks for in front
  size_t (*header_size)(std::string_view host);
  void (*put_header)(std::span<uint8_t> out, uint32_t session_id, uint16_t packet_id, uint8_t fragment_id,
                     uint8_t fragment_total, std::string_view host, uint16_t port, size_t data_length);
  // The host text and port a destination is written as.
  void (*destination)(const Socksaddr& to, std::string& host, uint16_t& port);
  Socksaddr (*source)(const std::string& host, uint16_t port);
  Result<std::vector<UDPMessage>> (*fragment)(const UDPMessage& msg, size_t max_packet);
  Error (*decode)(UDPMessage& msg, std::vector<uint8_t> datagram);
  // A destination a write refuses (none: any).
  Error (*check)(const Socksaddr& to) = nullptr;
  // A limit the transport reported stays for the session's later packets.
  bool keep_lowered_mtu = false;
  // ReadPacket reads the payload as one read of a reader would: into a
  // buffer with no free room it fails with ErrShortBuffer (the message is
  // consumed), and an empty payload fails with the engine's EOF, so that the
  // copy loop ends there. Otherwise a full buffer takes nothing and an empty
  // payload reads as an empty packet.
  bool read_as_reader = false;
};
const UDPWire& Hysteria2Wire();

class UDPPacketConn final : public adapter::PacketConn,
                            public adapter::DatagramSocket,
                            public std::enable_shared_from_this<UDPPacketConn> {
 public:
  // Received messages waiting for the reader; more are dropped and counted.
  static constexpr size_t kQueue = 64;
  // The largest datagram, header included, written without splitting: room
  // for it on any path the transport runs on.
  static constexpr size_t kMTU = 1197;

  // The session runs on its connection's strand; its reader's wake-ups and
  // timer belong to home, which must outlive the session (a connection's
  // strand may be on a loop that ends first). Its context derives from ctx.
  // on_destroy runs once, at Close; logger may be null (drops are then not
  // reported). wire: Hysteria2's unless given.
  static std::shared_ptr<UDPPacketConn> New(asio::any_io_executor home, ContextPtr ctx,
                                            std::shared_ptr<DatagramConn> conn,
                                            std::function<void()> on_destroy,
                                            std::shared_ptr<log::Logger> logger,
                                            const UDPWire* wire = nullptr);
  ~UDPPacketConn() override;

  uint32_t session_id() const { return session_id_; }
  // For the owner that registers the session after making it.
  void SetSessionID(uint32_t id) { session_id_ = id; }
  void SetOnDestroy(std::function<void()> fn);
  // Ends the session with cause, as its connection's end does; Close is
  // still due for the destroy action.
  void Cancel(Error cause);
  bool Done() const { return ctx_->Done(); }
  // When a message was last read or a write last tried. Any thread.
  std::chrono::steady_clock::time_point LastActive() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_active_.load()));
  }

  // A received message for this session, on the session's strand (where
  // the connection hands over its datagrams). Never waits: a full queue
  // drops.
  void InputPacket(UDPMessage msg);
  uint64_t QueueDrops() const { return queue_drops_.load(); }

  // Conn.
  asio::any_io_executor GetExecutor() override { return strand_; }
  Error Close() override;
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override;
  // Writes never wait, so there is nothing for a write deadline to end.
  void SetWriteDeadline(adapter::Deadline) override {}

  // PacketConn.
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  // The header goes into the buffer's head room when it fits there.
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override { return wire_->max_header; }

  // DatagramSocket.
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override;

 private:
  UDPPacketConn(asio::any_io_executor home, ContextPtr ctx, std::shared_ptr<DatagramConn> conn,
                std::function<void()> on_destroy, std::shared_ptr<log::Logger> logger, const UDPWire* wire);

  // Continues the calling coroutine on the strand (at once when it is there).
  asio::awaitable<void> Enter();
  // On the strand: the next message, waiting for one; or why there is none.
  asio::awaitable<Error> Next(UDPMessage& out);
  // On the strand: the wire text of a destination and of a source, kept
  // for the last one seen, as a session mostly talks to one peer.
  const std::string& DestinationText(const Socksaddr& destination);
  const Socksaddr& SourceOf(const std::string& text, uint16_t port);

  // On the strand; never waits.
  Error Write(std::span<const uint8_t> payload, const Socksaddr& destination, adapter::PacketBuffer* in_place);
  Error WriteAll(const std::vector<UDPMessage>& msgs);
  void Enqueue(UDPMessage msg);
  // Any thread: no more messages are taken and the reader wakes.
  void CloseReceive();
  // On the strand.
  void Wake();
  void Touch();

  const UDPWire* wire_;
  asio::any_io_executor strand_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Context::Registration on_done_;
  std::shared_ptr<DatagramConn> conn_;
  std::shared_ptr<log::Logger> logger_;
  std::atomic<uint32_t> session_id_{0};
  std::atomic<uint32_t> packet_id_{0};
  // The largest message sent unsplit; lowered for good by wires that keep
  // the limit the transport reported.
  std::atomic<size_t> mtu_{kMTU};
  std::atomic<uint64_t> queue_drops_{0};
  std::atomic<std::chrono::steady_clock::rep> last_active_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> receive_closed_{false};
  std::mutex destroy_mu_;
  std::function<void()> on_destroy_;
  UDPDefragger defragger_;

  // Strand state. The queue is a ring of kQueue slots, reused.
  std::vector<UDPMessage> queue_;
  size_t head_ = 0;
  size_t queued_ = 0;
  // Wakes the waiting reader: a message, a new deadline, the end, or the
  // deadline's timer, which runs only while a reader waits with one.
  asio::experimental::channel<void(boost::system::error_code)> wake_;
  asio::steady_timer deadline_timer_;
  adapter::Deadline deadline_;
  bool reading_ = false;
  Socksaddr last_destination_;
  std::string last_destination_text_;
  uint16_t last_destination_port_ = 0;
  std::string last_source_text_;
  uint16_t last_source_port_ = 0;
  Socksaddr last_source_;
  // Header and payload of a datagram whose buffer had no room in front.
  std::vector<uint8_t> packed_;
};

// A UDP session that closes itself once idle for a server's time-out.
// Reads and writes go straight to the session, which notes when it was last
// used: no coroutine of this wrapper per datagram.
class IdlePacketConn final : public adapter::PacketConn,
                             public adapter::IdleTimeoutConn,
                             public std::enable_shared_from_this<IdlePacketConn> {
 public:
  IdlePacketConn(std::shared_ptr<UDPPacketConn> inner, std::chrono::nanoseconds timeout)
      : inner_(std::move(inner)), timeout_(timeout.count()), started_(std::chrono::steady_clock::now()) {}

  static asio::awaitable<void> Watch(std::shared_ptr<IdlePacketConn> self, ContextPtr session_ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::weak_ptr<IdlePacketConn> weak = self;
    auto inner = self->inner_;
    self.reset();
    for (;;) {
      auto me = weak.lock();
      if (!me || inner->Done()) co_return;
      auto idle_until =
          std::max(me->started_, inner->LastActive()) + std::chrono::nanoseconds(me->timeout_.load());
      if (std::chrono::steady_clock::now() >= idle_until) {
        inner->Close();
        co_return;
      }
      me.reset();
      timer.expires_at(idle_until);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (session_ctx->Done()) co_return;
    }
  }

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  Error Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { inner_->SetWriteDeadline(d); }
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    return inner_->ReadPacket(buf);
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override {
    return inner_->WritePacket(std::move(buf), std::move(destination));
  }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  void SetTimeout(std::chrono::nanoseconds timeout) override {
    if (timeout.count() <= 0) return;
    int64_t cur = timeout_.load();
    while (timeout.count() < cur && !timeout_.compare_exchange_weak(cur, timeout.count())) {
    }
  }
  std::chrono::nanoseconds Timeout() const override { return std::chrono::nanoseconds(timeout_.load()); }

 private:
  std::shared_ptr<UDPPacketConn> inner_;
  std::atomic<int64_t> timeout_;
  const std::chrono::steady_clock::time_point started_;
};

// Hands one received datagram to its session, found by lookup (null when
// there is none). A datagram that does not decode fails with "decode UDP
// message: " and the cause, and the caller ends the connection: the peer
// speaks something else. Messages for unknown or ended sessions are dropped.
Error HandleUDPDatagram(std::vector<uint8_t> datagram,
                        const std::function<std::shared_ptr<UDPPacketConn>(uint32_t)>& lookup,
                        const UDPWire& wire = Hysteria2Wire());

}  // namespace corvane::vellquic::hysteria2
