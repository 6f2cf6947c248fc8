/*
 * Splits one client connection into many sessions and merges their answers back into it. A single
 * loop reads the frames in order: stream data goes into a pipe whose other end the handler holds,
 * datagrams go into a queue per UDP session. Answers take the opposite way, from a pump per stream
 * or from the packet connection, and meet in one write method where a token lets one frame through
 * at a time. When reading fails, the loop ends every session still open and returns the error.
 */
#include "engine/transport/vless/mux_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>

#include "base/async_queue.h"
#include "engine/common/bufio/pipe.h"
#include "engine/transport/vless/protocol.h"

namespace corvane::vless {

namespace {

struct Datagram {
  adapter::PacketBuffer buffer;
  // The destination the client named in the frame, or an invalid address if it named none.
  Socksaddr address;
};

class MuxServer;

// One UDP session of a multiplexed connection: datagrams in from the
// connection's reader, answers out as keep frames naming their source.
class MuxUDPSession final : public adapter::PacketConn {
 public:
  MuxUDPSession(std::shared_ptr<MuxServer> server, uint16_t id, asio::any_io_executor executor)
      : server_(std::move(server)), id_(id), executor_(executor), queue_(executor, 64) {}
  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override;
  Socksaddr LocalAddr() const override { return Socksaddr(); }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  // The address returned is the one the client's frame named, so a handler that answers to it
  // makes the answer carry the same address. Part of a datagram that does not fit the buffer is
  // lost with it. Once the queue is closed the read ends with ErrClosed.
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    auto popped = co_await queue_.Pop();
    if (popped.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
    buf.AppendWhatFits(popped.value->buffer.Bytes());
    co_return popped.value->address;
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  // Callers of WritePacket must leave these 268 bytes in front of the payload, since the frame
  // header with its address is put there.
  size_t FrontHeadroom() const override { return 2 + 5 + 259 + 2; }
  // From the reader; a full queue drops the datagram, as a socket would.
  void Deliver(Datagram d) { queue_.TryPush(std::move(d)); }
  // Leaves the server's map alone, unlike Close: Serve calls this and removes the entry itself.
  void End() { queue_.Close(); }

 private:
  // The session and the server's map hold each other; erasing the map entry breaks the cycle.
  std::shared_ptr<MuxServer> server_;
  uint16_t id_;
  asio::any_io_executor executor_;
  tarvo::AsyncQueue<Datagram> queue_;
};

// The server's side of the multiplex command: its stream and UDP sessions.
// Frames are written one at a time under a token.
class MuxServer : public std::enable_shared_from_this<MuxServer> {
 public:
  MuxServer(std::shared_ptr<bufio::BufferedStream> conn)
      : conn_(std::move(conn)), token_(conn_->GetExecutor(), 1) {
    // The queue holds a single token and so works as a lock that coroutines can wait for. Without
    // this first push every write would wait forever.
    token_.TryPush(1);
  }

  asio::awaitable<Error> Serve(ContextPtr ctx, Socksaddr source,
                               std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler) {
    Error end;
    for (;;) {
      auto frame = co_await ReadMuxFrame(*conn_);
      if (!frame) {
        end = frame.error();
        break;
      }
      adapter::PacketBuffer data;
      // The body is read before the session is looked up, because its bytes must leave the
      // connection even if the session is unknown; otherwise the next header would be read from
      // the middle of it.
      if (frame->option & kMuxData) {
        uint8_t length[2];
        if (Error err = co_await conn_->ReadFull(length)) {
          end = err;
          break;
        }
        // The length is big-endian: bytes 1 and 2 give 258, and 65535 is the most a frame can
        // carry.
        data = adapter::PacketBuffer::New(static_cast<size_t>(length[0] << 8 | length[1]));
        if (Error err = co_await conn_->ReadFull(data.FreeTail().first(length[0] << 8 | length[1]))) {
          end = err;
          break;
        }
        data.Extend(static_cast<size_t>(length[0] << 8 | length[1]));
      }
      // Known streams are found by their id first, since later frames of a stream, such as its
      // end, need not name a network.
      if (auto stream = streams_.find(frame->session);
          stream != streams_.end() || frame->network == kMuxTCP) {
        co_await Stream(ctx, source, handler, *frame, std::move(data));
        continue;
      }
      auto it = sessions_.find(frame->session);
      if (frame->status == kMuxNew) {
        // A second opening of a live id is dropped together with its data.
        if (it != sessions_.end()) continue;
        auto session =
            std::make_shared<MuxUDPSession>(shared_from_this(), frame->session, conn_->GetExecutor());
        // Entered before the handler is called, so that a handler closing the session at once
        // finds it registered.
        sessions_[frame->session] = session;
        handler->NewPacketConnectionEx(ctx, session, source, frame->address, {});
        it = sessions_.find(frame->session);
      }
      // Frames can still arrive for a session that was closed on this side; they are skipped.
      if (it == sessions_.end()) continue;
      if (frame->status == kMuxEnd) {
        it->second->End();
        sessions_.erase(it);
        continue;
      }
      // A frame flagged as having data but with length 0 is an empty datagram and is delivered;
      // one without the flag delivers nothing.
      if (data.size() > 0 || (frame->option & kMuxData)) {
        Socksaddr to = frame->address.IsValid() ? frame->address : Socksaddr();
        it->second->Deliver({std::move(data), to});
      }
    }
    // Ending the sessions wakes handlers that wait in a read, and closing the streams stops their
    // pumps. Clearing the maps then drops the references that keep the server alive.
    for (auto& [id, session] : sessions_) session->End();
    sessions_.clear();
    for (auto& [id, stream] : streams_) stream->Close();
    streams_.clear();
    co_return end;
  }

  asio::awaitable<Error> Write(adapter::PacketBuffer frame) {
    auto token = co_await token_.Pop();
    if (token.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
    auto n = co_await conn_->Write(frame.Bytes());
    // The token goes back before the result is looked at, so a failed write does not lock out the
    // others.
    token_.TryPush(1);
    co_return n ? Error() : n.error();
  }

  void Forget(uint16_t id) {
    // Posted, not done in place, so that a handler calling Close does not change the map while
    // Serve is using it.
    asio::post(conn_->GetExecutor(), [self = shared_from_this(), id] { self->sessions_.erase(id); });
  }

 private:
  // A stream session: one end of a pipe goes to the handler, the other is
  // fed by the session's data frames and read back into keep frames.
  asio::awaitable<void> Stream(const ContextPtr& ctx, const Socksaddr& source,
                               const std::shared_ptr<adapter::UpstreamHandlerAdapterEx>& handler,
                               const MuxFrame& frame, adapter::PacketBuffer data) {
    auto it = streams_.find(frame.session);
    if (frame.status == kMuxNew && it == streams_.end()) {
      auto [ours, theirs] = bufio::NewPipe(conn_->GetExecutor(), frame.address, source);
      it = streams_.emplace(frame.session, ours).first;
      // The handler gets its end before the data below is written, so there is someone to read it.
      handler->NewConnectionEx(ctx, theirs, source, frame.address, {});
      asio::co_spawn(conn_->GetExecutor(), Pump(shared_from_this(), frame.session, ours), asio::detached);
    }
    if (it == streams_.end()) co_return;
    if (data.size() > 0) {
      // A stream that stopped reading loses what comes after.
      (void)co_await it->second->Write(data.Bytes());
    }
    if (frame.status == kMuxEnd) {
      // Only the client's direction ends here. The pump holds its own reference, so answers keep
      // flowing until the handler is done too.
      it->second->CloseWrite();
      streams_.erase(it);
    }
  }

  static asio::awaitable<void> Pump(std::shared_ptr<MuxServer> self, uint16_t id, adapter::StreamPtr ours) {
    for (;;) {
      // The 16 bytes of headroom take the frame header, which is short because keep frames of a
      // stream carry no address.
      auto buf = adapter::PacketBuffer::New(8192, 16);
      auto n = co_await ours->Read(buf.FreeTail().first(8192));
      if (!n) break;
      buf.Extend(*n);
      MuxFrame frame;
      frame.session = id;
      frame.status = kMuxKeep;
      frame.option = kMuxData;
      if (PutMuxFrame(buf, frame, false)) break;
      if (co_await self->Write(std::move(buf))) break;
    }
    ours->Close();
    // Every way out of the loop leads here, so the client is told of the end after the last data
    // frame.
    co_await self->WriteEnd(id);
  }

  asio::awaitable<void> WriteEnd(uint16_t id) {
    auto buf = adapter::PacketBuffer::New(0, 16);
    MuxFrame frame;
    frame.session = id;
    frame.status = kMuxEnd;
    if (!PutMuxFrame(buf, frame, false)) co_await Write(std::move(buf));
  }

  std::shared_ptr<bufio::BufferedStream> conn_;
  tarvo::AsyncQueue<int> token_;
  std::map<uint16_t, std::shared_ptr<MuxUDPSession>> sessions_;
  std::map<uint16_t, adapter::StreamPtr> streams_;
};

Error MuxUDPSession::Close() {
  queue_.Close();
  server_->Forget(id_);
  return Error();
}

asio::awaitable<Error> MuxUDPSession::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  MuxFrame frame;
  frame.session = id_;
  frame.status = kMuxKeep;
  frame.option = kMuxData;
  frame.network = kMuxUDP;
  // For an answer this is the address it came from, which is how the client tells sources apart
  // within one session.
  frame.address = std::move(destination);
  if (Error err = PutMuxFrame(buf, frame, true)) co_return err;
  co_return co_await server_->Write(std::move(buf));
}

}  // namespace

asio::awaitable<Error> ServeMux(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn, Socksaddr source,
                                std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler) {
  // Has to be a shared_ptr, as Serve calls shared_from_this. Pumps and sessions may keep the
  // server alive after Serve has returned.
  auto server = std::make_shared<MuxServer>(std::move(conn));
  co_return co_await server->Serve(std::move(ctx), std::move(source), std::move(handler));
}

}  // namespace corvane::vless
