#include "engine/common/tun/tcp.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/packet_buffer.h"
#include "engine/adapter/parking.h"

namespace corvane::tun {
namespace {

using Ms = std::chrono::milliseconds;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

constexpr size_t kTCPHeader = 20;
constexpr uint8_t kOurWindowShift = 3;  // 256 KiB fits in 16 bits << 3
constexpr int64_t kInitialRtoMs = 1000;
// The tunnel's far end is this host: the floor Linux uses, not the RFC's
// one second, so a lost segment on a busy host costs little.
constexpr int64_t kMinRtoMs = 200;
constexpr int64_t kMaxRtoMs = 60000;
constexpr int kMaxRetries = 8;
constexpr int kMaxSynAckRetries = 5;
constexpr int64_t kLingerMs = 2000;       // answers a late FIN after both sides closed
constexpr int64_t kFinWait2Ms = 60000;    // peer never closes its side
constexpr uint32_t kInitialWindowSegments = 10;
// The payload of one segment written whole for the link to cut: the IP
// length fields' limit less the largest headers.
constexpr uint32_t kMaxOffloadPayload = 65535 - 40 - 20 - 8;

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool SeqGT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
bool SeqGE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

struct Segment {
  uint16_t sport, dport;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;
  std::span<const uint8_t> options;
  std::span<const uint8_t> payload;
  uint32_t Len() const {
    return static_cast<uint32_t>(payload.size()) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
  }
};

std::optional<Segment> ParseSegment(std::span<const uint8_t> b) {
  if (b.size() < kTCPHeader) return std::nullopt;
  size_t off = static_cast<size_t>(b[12] >> 4) * 4;
  if (off < kTCPHeader || off > b.size()) return std::nullopt;
  Segment s;
  s.sport = LoadU16(&b[0]);
  s.dport = LoadU16(&b[2]);
  s.seq = LoadU32(&b[4]);
  s.ack = LoadU32(&b[8]);
  s.flags = b[13];
  s.window = LoadU16(&b[14]);
  s.options = b.subspan(kTCPHeader, off - kTCPHeader);
  s.payload = b.subspan(off);
  return s;
}

struct SynOptions {
  uint16_t mss = 0;
  int window_shift = -1;
};

SynOptions ParseSynOptions(std::span<const uint8_t> o) {
  SynOptions out;
  size_t i = 0;
  while (i < o.size()) {
    uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) break;
    uint8_t len = o[i + 1];
    if (len < 2 || i + len > o.size()) break;
    if (kind == 2 && len == 4) out.mss = LoadU16(&o[i + 2]);
    if (kind == 3 && len == 3) out.window_shift = std::min<int>(o[i + 2], 14);
    i += len;
  }
  return out;
}

}  // namespace

// Bytes in order, as chunks; empty queues hold no memory. The chunks are
// pooled packet buffers: freed one by one, 64 KiB chunks (a segment each at
// the largest MTU) had the allocator hand their memory back to the system,
// and fault it in again, for every segment. Outside the anonymous namespace:
// TCPConn, which the header names, holds two.
class ChunkQueue {
 public:
  static constexpr size_t kChunk = 16 * 1024;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(std::span<const uint8_t> b) {
    if (b.empty()) return;
    size_ += b.size();
    // Small segments share a chunk, so a stream at a small MTU costs one
    // buffer per chunk rather than one per segment.
    if (head_ < chunks_.size() && chunks_.back().Append(b)) return;
    chunks_.push_back(tarvo::PacketBuffer::New(std::max(b.size(), kChunk), 0));
    chunks_.back().Append(b);
  }
  // Copies up to out.size() bytes starting `offset` bytes in; the count.
  size_t Peek(size_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    size_t skip = offset + head_off_;
    for (size_t i = head_; i < chunks_.size() && done < out.size(); ++i) {
      const auto& c = chunks_[i];
      if (skip >= c.size()) {
        skip -= c.size();
        continue;
      }
      size_t n = std::min(c.size() - skip, out.size() - done);
      std::memcpy(out.data() + done, c.data() + skip, n);
      done += n;
      skip = 0;
    }
    return done;
  }
  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      auto& c = chunks_[head_];
      size_t left = c.size() - head_off_;
      if (n < left) {
        head_off_ += n;
        break;
      }
      n -= left;
      c = {};
      ++head_;
      head_off_ = 0;
    }
    if (head_ == chunks_.size()) {
      std::vector<tarvo::PacketBuffer>().swap(chunks_);
      head_ = 0;
    } else if (head_ > 64 && head_ * 2 > chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    std::vector<tarvo::PacketBuffer>().swap(chunks_);
    head_ = head_off_ = size_ = 0;
  }

 private:
  std::vector<tarvo::PacketBuffer> chunks_;
  size_t head_ = 0;
  size_t head_off_ = 0;
  size_t size_ = 0;
};

// Data past a hole, by stream offset: one buffer for the whole stretch from
// the hole on, and the ranges it holds, so a burst of segments after a loss
// costs no allocation each. Empty, it holds no memory.
class OutOfOrder {
 public:
  bool empty() const { return ranges_.empty(); }
  // Bytes held (overlaps counted once): they take room in the window.
  size_t size() const { return size_; }
  // `data` at stream offset `at`, past `base`, the offset the reader has
  // reached (the first byte of the hole).
  void Add(uint64_t base, uint64_t at, std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (ranges_.empty()) base_ = base;
    const size_t from = static_cast<size_t>(at - base_);
    const size_t need = from + data.size();
    if (need > capacity_) {
      size_t grown = std::max<size_t>({need, capacity_ * 2, kMinCapacity});
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
      for (const auto& [b, e] : ranges_) {
        std::memcpy(bigger.get() + (b - base_), buf_.get() + (b - base_), static_cast<size_t>(e - b));
      }
      buf_ = std::move(bigger);
      capacity_ = grown;
    }
    std::memcpy(buf_.get() + from, data.data(), data.size());
    // Merged into the sorted, disjoint ranges.
    uint64_t b = at, e = at + data.size();
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), b,
                               [](const std::pair<uint64_t, uint64_t>& r, uint64_t v) { return r.second < v; });
    auto last = it;
    while (last != ranges_.end() && last->first <= e) {
      b = std::min(b, last->first);
      e = std::max(e, last->second);
      size_ -= static_cast<size_t>(last->second - last->first);
      ++last;
    }
    it = ranges_.erase(it, last);
    ranges_.insert(it, {b, e});
    size_ += static_cast<size_t>(e - b);
  }
  // Hands what now follows `*reached` in order to `deliver`, moving
  // `*reached` past it; data before it is dropped.
  template <typename F>
  void TakeInOrder(uint64_t* reached, F&& deliver) {
    while (!ranges_.empty() && ranges_.front().first <= *reached) {
      auto [b, e] = ranges_.front();
      if (e > *reached) {
        deliver(std::span<const uint8_t>(buf_.get() + (*reached - base_), static_cast<size_t>(e - *reached)));
        *reached = e;
      }
      size_ -= static_cast<size_t>(e - b);
      ranges_.erase(ranges_.begin());
    }
    if (ranges_.empty()) {
      Clear();
    } else if (*reached > base_) {
      // A later hole remains: the buffer starts at it again.
      const size_t shift = static_cast<size_t>(*reached - base_);
      const size_t keep = static_cast<size_t>(ranges_.back().second - *reached);
      std::memmove(buf_.get(), buf_.get() + shift, keep);
      base_ = *reached;
    }
  }
  void Clear() {
    ranges_.clear();
    ranges_.shrink_to_fit();
    buf_.reset();
    capacity_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t kMinCapacity = 64 * 1024;
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  uint64_t base_ = 0;  // the stream offset of buf_[0]
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [begin, end)
  size_t size_ = 0;
};

namespace {

const Error& ErrReset() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}
const Error& ErrTimedOut() {
  static const Error e = Error::New("connection timed out");
  return e;
}

}  // namespace

// A reader or writer of a connection, parked until the connection has
// something for it. The engine resumes it itself, on the strand and between
// segments: a wake-up through the scheduler woke the engine's other thread
// for every segment, only to hand it the work this one was about to do.
struct TCPParked : adapter::Parked {
  uint64_t generation = 0;
  bool woken = false;
  bool timed = false;  // `deadline` is armed for this parking
  std::unique_ptr<asio::steady_timer> deadline;
};

class TCPConn final : public adapter::Stream, public std::enable_shared_from_this<TCPConn> {
  friend class TCPEngine;

 public:
  enum class State : uint8_t { kAdmitting, kSynReceived, kEstablished, kClosed };

  TCPConn(std::weak_ptr<TCPEngine> engine, TCPEngine::Strand strand, TCPEngine::Key key)
      : key_(std::move(key)), engine_(std::move(engine)), strand_(std::move(strand)) {}

  // adapter::Stream, on the strand.
  asio::any_io_executor GetExecutor() override { return strand_; }
  Socksaddr LocalAddr() const override { return Socksaddr(key_.dst, key_.dport); }
  Socksaddr RemoteAddr() const override { return Socksaddr(key_.src, key_.sport); }

  Error Close() override {
    if (app_closed_.exchange(true)) return {};
    asio::dispatch(strand_, [self = shared_from_this()] { self->AppClose(); });
    return {};
  }
  bool Abort() override {
    if (app_closed_.exchange(true)) return true;
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->recv_.Clear();
      self->ooo_.Clear();
      if (self->state_ == State::kEstablished || self->state_ == State::kSynReceived) self->Reset();
      self->Finish();
    });
    return true;
  }
  Error CloseWrite() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->fin_queued_ = true;
      self->Flush();
    });
    return {};
  }
  void SetReadDeadline(adapter::Deadline d) override {
    asio::dispatch(strand_, [self = shared_from_this(), d] {
      self->read_deadline_ = d;
      self->Wake(self->read_park_);
    });
  }
  void SetWriteDeadline(adapter::Deadline d) override {
    asio::dispatch(strand_, [self = shared_from_this(), d] {
      self->write_deadline_ = d;
      self->Wake(self->write_park_);
    });
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto self = shared_from_this();
    for (;;) {
      if (app_closed_) co_return adapter::ErrClosed();
      if (!recv_.empty()) {
        size_t n = recv_.Peek(0, buf);
        recv_.Drop(n);
        MaybeWindowUpdate();
        co_return n;
      }
      if (error_) co_return error_;
      if (peer_fin_) co_return adapter::ErrEOF();
      if (buf.empty()) co_return size_t{0};
      LentBuffer lent(*this, buf);
      Error err = co_await WaitOn(read_park_, read_deadline_);
      if (app_closed_) co_return adapter::ErrClosed();
      if (size_t n = lent.Filled()) {
        MaybeWindowUpdate();
        co_return n;
      }
      if (err) co_return err;
    }
  }

  bool WaitsWithoutBuffer() const override { return true; }
  // Parks the reader with nothing lent: the bytes wait in the queue, whose
  // pooled chunks are back in the pool as soon as they are read, while a
  // buffer lent by each of many idle readers would be memory touched for the
  // first time by the first segment of every flow.
  asio::awaitable<Error> AwaitReadable() override {
    auto self = shared_from_this();
    for (;;) {
      if (app_closed_) co_return adapter::ErrClosed();
      if (!recv_.empty() || error_ || peer_fin_) co_return Error();
      if (Error err = co_await WaitOn(read_park_, read_deadline_)) co_return err;
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    size_t done = 0;
    while (done < buf.size()) {
      if (app_closed_) co_return adapter::ErrClosed();
      if (error_) co_return error_;
      if (fin_queued_) co_return adapter::ErrClosed();
      size_t room = send_.size() < TCPEngine::kBufferLimit ? TCPEngine::kBufferLimit - send_.size() : 0;
      if (room == 0) {
        if (Error err = co_await WaitOn(write_park_, write_deadline_)) co_return err;
        continue;
      }
      size_t n = std::min(room, buf.size() - done);
      send_.Append(buf.subspan(done, n));
      done += n;
      Flush();
    }
    co_return done;
  }

  // Engine side, on the strand.
  TCPEngine::Key key_;
  State state_ = State::kAdmitting;
  bool counted_half_open_ = true;

  void OnSyn(const Segment& s, bool v6, uint32_t mtu, uint32_t iss) {
    irs_ = s.seq;
    rcv_nxt_ = s.seq + 1;
    iss_ = iss;
    snd_una_ = iss;
    snd_nxt_ = iss + 1;  // the SYN
    auto o = ParseSynOptions(s.options);
    uint32_t ours = mtu > (v6 ? 60u : 40u) ? mtu - (v6 ? 60u : 40u) : 536u;
    our_mss_ = static_cast<uint16_t>(std::min<uint32_t>(ours, 65495));
    uint16_t peer = o.mss != 0 ? o.mss : static_cast<uint16_t>(v6 ? 1220 : 536);
    mss_ = std::max<uint32_t>(std::min<uint32_t>(peer, our_mss_), 64);
    if (o.window_shift >= 0) {
      snd_shift_ = static_cast<uint8_t>(o.window_shift);
      rcv_shift_ = kOurWindowShift;
    }
    snd_wnd_ = s.window;  // never scaled on a SYN
    cwnd_ = kInitialWindowSegments * mss_;
    ssthresh_ = UINT32_MAX;
  }

  void SendSynAck() { Emit(kSyn | kAck, iss_, {}, true); }

  void OnSegment(const Segment& s);
  void OnTimer();
  void Fail(const Error& err) {
    if (!error_) error_ = err;
    WakeAll();
  }
  void Reset() {
    Emit(kRst | kAck, snd_nxt_, {}, false);
    Fail(adapter::ErrClosed());
  }

  uint64_t timer_generation_ = 0;
  int64_t deadline_ms_ = 0;

 private:
  std::shared_ptr<TCPEngine> Engine() const { return engine_.lock(); }
  uint32_t InFlight() const { return snd_nxt_ - snd_una_; }

  uint32_t ReceiveWindow() const {
    size_t used = recv_.size() + ooo_.size();
    size_t free = used < TCPEngine::kBufferLimit ? TCPEngine::kBufferLimit - used : 0;
    if (app_closed_) free = TCPEngine::kBufferLimit;  // data after close is thrown away anyway
    return static_cast<uint32_t>(std::min<size_t>(free, static_cast<size_t>(65535) << rcv_shift_));
  }

  void Emit(uint8_t flags, uint32_t seq, std::span<const uint8_t> data, bool syn_options, size_t from = 0,
            size_t len = 0) {
    auto engine = Engine();
    if (!engine) return;
    const bool v6 = !key_.src.Is4();
    const size_t opt = syn_options ? (rcv_shift_ != 0 || snd_shift_ != 0 ? 8 : 4) : 0;
    const size_t payload = data.empty() ? len : data.size();
    const size_t ip = v6 ? 40 : 20;
    // Built in the engine's one buffer: everything runs on its strand, and
    // the link has taken the packet when the write returns.
    std::vector<uint8_t>& pkt = engine->emit_buffer_;
    if (pkt.size() < ip + kTCPHeader + opt + payload) pkt.resize(ip + kTCPHeader + opt + payload);
    uint8_t* t = pkt.data() + ip;
    StoreU16(t, key_.dport);
    StoreU16(t + 2, key_.sport);
    StoreU32(t + 4, seq);
    StoreU32(t + 8, (flags & kAck) ? rcv_nxt_ : 0);
    t[12] = static_cast<uint8_t>(((kTCPHeader + opt) / 4) << 4);
    t[13] = flags;
    uint32_t wnd = ReceiveWindow();
    uint16_t field = (flags & kSyn) ? static_cast<uint16_t>(std::min<uint32_t>(wnd, 65535))
                                    : static_cast<uint16_t>(std::min<uint32_t>(wnd >> rcv_shift_, 65535));
    StoreU16(t + 14, field);
    StoreU16(t + 16, 0);
    StoreU16(t + 18, 0);
    if (syn_options) {
      uint8_t* o = t + kTCPHeader;
      o[0] = 2;
      o[1] = 4;
      StoreU16(o + 2, our_mss_);
      if (opt == 8) {
        o[4] = 1;
        o[5] = 3;
        o[6] = 3;
        o[7] = rcv_shift_;
      }
    }
    uint8_t* body = t + kTCPHeader + opt;
    if (!data.empty()) {
      std::memcpy(body, data.data(), data.size());
    } else if (len > 0) {
      send_.Peek(from, {body, len});
    }
    uint32_t tcp_len = static_cast<uint32_t>(kTCPHeader + opt + payload);
    uint32_t sum = PseudoHeaderSum(key_.dst, key_.src, kProtoTCP, tcp_len);
    FillIPHeader(pkt.data(), key_.dst, key_.src, kProtoTCP, tcp_len, 0);
    if (engine->link_->Offloads()) {
      // The link sums the segment on its way (or never, when the client is
      // this host): only the pseudo-header here.
      StoreU16(t + 16, static_cast<uint16_t>(~ChecksumFold(sum)));
      Offload o;
      o.checksum = true;
      o.transport_offset = static_cast<uint16_t>(ip);
      if (payload > mss_) {
        o.segment_size = static_cast<uint16_t>(mss_);
        o.header_length = static_cast<uint16_t>(ip + kTCPHeader + opt);
      }
      engine->link_->WriteOffloaded({pkt.data(), ip + tcp_len}, o);
    } else {
      StoreU16(t + 16, ChecksumFold(ChecksumAdd({t, tcp_len}, sum)));
      engine->link_->WritePacket({pkt.data(), ip + tcp_len});
    }
    rcv_adv_ = rcv_nxt_ + ((flags & kSyn) ? uint32_t(field) : uint32_t(field) << rcv_shift_);
    ack_pending_ = false;
  }

  void SendAck() { Emit(kAck, snd_nxt_, {}, false); }

  // Sends what the windows allow, then the FIN once all data is out.
  void Flush() {
    if (state_ != State::kEstablished || error_) return;
    const uint32_t wnd = std::min(cwnd_, snd_wnd_);
    // A link that segments takes many segments' worth in one write.
    uint32_t most = mss_;
    if (auto engine = Engine(); engine && engine->link_->Offloads()) {
      most = std::max<uint32_t>(kMaxOffloadPayload / mss_, 1) * mss_;
    }
    bool sent = false;
    for (;;) {
      uint32_t off = snd_nxt_ - snd_una_;
      if (fin_sent_) break;
      size_t unsent = send_.size() > off ? send_.size() - off : 0;
      if (unsent == 0) break;
      uint32_t flight = InFlight();
      if (flight >= wnd) break;
      size_t n = std::min<size_t>({unsent, most, wnd - flight});
      // Avoid a sliver while more is waiting for the window (the silly window).
      if (n < unsent && n < mss_ && flight > 0) break;
      bool last = n == unsent;
      uint8_t flags = kAck | (last ? kPsh : 0);
      bool with_fin = last && fin_queued_;
      if (with_fin) flags |= kFin;
      if (!rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_ + static_cast<uint32_t>(n);
        rtt_start_ms_ = MonotonicMs();
      }
      Emit(flags, snd_nxt_, {}, false, off, n);
      snd_nxt_ += static_cast<uint32_t>(n);
      if (with_fin) {
        snd_nxt_ += 1;
        fin_sent_ = true;
      }
      sent = true;
    }
    if (!fin_sent_ && fin_queued_ && send_.size() == snd_nxt_ - snd_una_) {
      Emit(kFin | kAck, snd_nxt_, {}, false);
      snd_nxt_ += 1;
      fin_sent_ = true;
      sent = true;
    }
    if (ack_pending_) {
      if (auto engine = Engine()) engine->MarkAck(shared_from_this());
    }
    if (sent || (InFlight() == 0 && send_.size() > 0 && snd_wnd_ == 0)) ArmRto();
    MaybeFinish();
  }

  void ArmRto() {
    if (auto engine = Engine()) engine->Schedule(shared_from_this(), Ms(rto_ms_ << std::min(backoff_, 6)));
  }

  // The first unacknowledged segment again (the queue starts at snd_una_).
  void Retransmit() {
    size_t unacked_data = send_.size();
    size_t n = std::min<size_t>(unacked_data, mss_);
    if (n > 0 && InFlight() > 0) {
      bool with_fin = fin_sent_ && n == unacked_data;
      Emit(kAck | kPsh | (with_fin ? kFin : 0), snd_una_, {}, false, 0, n);
    } else if (fin_sent_ && InFlight() > 0) {
      Emit(kFin | kAck, snd_una_, {}, false);
    }
    rtt_timing_ = false;  // Karn: no sample from a retransmitted segment
  }

  void OnAck(const Segment& s);
  void OnData(const Segment& s);

  // While a reader waits on an empty queue, its buffer is lent to the
  // connection: data arriving in order is copied straight into it (one copy
  // instead of two) and never takes room in the receive window. Taken back
  // when the read resumes, and when its coroutine is destroyed unresumed.
  class LentBuffer {
   public:
    LentBuffer(TCPConn& conn, std::span<uint8_t> buf) : conn_(conn) {
      conn_.lent_ = buf;
      conn_.lent_filled_ = 0;
    }
    ~LentBuffer() {
      conn_.lent_ = {};
      conn_.lent_filled_ = 0;
    }
    size_t Filled() const { return conn_.lent_filled_; }

   private:
    TCPConn& conn_;
  };

  // In-order data for the reader: into the lent buffer while it has room and
  // nothing older is queued, the rest queued.
  void Deliver(std::span<const uint8_t> data) {
    if (app_closed_) return;
    if (recv_.empty() && lent_filled_ < lent_.size()) {
      size_t n = std::min(data.size(), lent_.size() - lent_filled_);
      std::memcpy(lent_.data() + lent_filled_, data.data(), n);
      lent_filled_ += n;
      data = data.subspan(n);
    }
    recv_.Append(data);
  }

  // After the reader took data: a window update of its own only when the
  // sender needs it (silly-window avoidance). A sender with half the buffer
  // or more still open keeps sending, and the acknowledgements of that data
  // carry the window anyway: an update for a few kilobytes read would be a
  // packet spent for nothing. Below one segment the sender waits (it avoids
  // silly windows itself), so one segment's room is enough to tell it.
  void MaybeWindowUpdate() {
    if (state_ != State::kEstablished) return;
    const uint32_t wnd = ReceiveWindow();
    const uint32_t offered = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
    if (wnd <= offered) return;
    if ((offered < mss_ && wnd >= mss_) || wnd - offered >= TCPEngine::kBufferLimit / 2) SendAck();
  }

  void AppClose() {
    recv_.Clear();
    ooo_.Clear();
    fin_queued_ = true;
    WakeAll();
    if (state_ == State::kEstablished && !error_) {
      Flush();
    } else {
      Finish();
    }
  }

  // Both directions done: linger briefly to answer a retransmitted FIN.
  void MaybeFinish() {
    if (state_ != State::kEstablished) return;
    bool ours_done = fin_sent_ && snd_una_ == snd_nxt_;
    if (ours_done && peer_fin_ && app_closed_ && !lingering_) {
      lingering_ = true;
      if (auto engine = Engine()) engine->Schedule(shared_from_this(), Ms(kLingerMs));
    } else if (ours_done && !peer_fin_ && app_closed_ && !lingering_) {
      if (auto engine = Engine()) engine->Schedule(shared_from_this(), Ms(kFinWait2Ms));
    }
  }

  void Finish() {
    state_ = State::kClosed;
    WakeAll();
    if (auto engine = Engine()) engine->Remove(this);
  }

  // Marks a parked side to be resumed: by the engine once the segment in
  // hand is done, or through the strand when the engine is not reading.
  void Wake(TCPParked& p) {
    if (!p.IsParked() || p.woken) return;
    p.woken = true;
    if (auto engine = Engine()) {
      engine->QueueWake(shared_from_this());
    } else {
      asio::post(strand_, [self = shared_from_this()] { self->ResumeWoken(); });
    }
  }
  void WakeAll() {
    Wake(read_park_);
    Wake(write_park_);
  }
  // A reader waiting with nothing lent takes its bytes with the batch's end.
  bool LentBufferFull() const {
    return read_park_.woken && !lent_.empty() && lent_.size() - lent_filled_ < mss_;
  }
  // On the strand, where nothing of the engine's is half done.
  void ResumeWoken() {
    if (read_park_.woken) Resume(read_park_, {});
    if (write_park_.woken) Resume(write_park_, {});
  }

  void Resume(TCPParked& p, boost::system::error_code ec) {
    if (!p.IsParked()) return;
    p.woken = false;
    if (p.timed) {
      p.timed = false;
      p.deadline->cancel();
    }
    auto slot = p.Slot();
    if (slot.is_connected()) slot.clear();
    // Runs the coroutine here until it waits again: it awaits this stream on
    // this strand, where we are.
    p.Resume(ec);
  }

  void Park(TCPParked& p, TCPParked::Handler handler, const adapter::Deadline& deadline) {
    p.Hold(std::move(handler), strand_);
    p.woken = false;
    const uint64_t generation = ++p.generation;
    const bool reading = &p == &read_park_;
    std::weak_ptr<TCPConn> weak = weak_from_this();
    // Cancellation and the deadline end the wait through the strand, unless
    // the connection woke the coroutine first.
    auto end = [weak, reading, generation](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      TCPParked& q = reading ? self->read_park_ : self->write_park_;
      if (q.IsParked() && q.generation == generation) self->Resume(q, ec);
    };
    auto slot = p.Slot();
    if (slot.is_connected()) {
      slot.assign([end, strand = strand_](asio::cancellation_type) {
        asio::post(strand, [end] { end(asio::error::operation_aborted); });
      });
    }
    if (deadline) {
      if (!p.deadline) p.deadline = std::make_unique<asio::steady_timer>(strand_);
      p.deadline->expires_at(*deadline);
      p.timed = true;
      p.deadline->async_wait([end](const boost::system::error_code& ec) {
        if (!ec) end({});
      });
    }
  }

  // Waits for a wake-up; an error when the deadline passed or the caller
  // was cancelled.
  asio::awaitable<Error> WaitOn(TCPParked& p, const adapter::Deadline& deadline) {
    if (deadline && *deadline <= adapter::Clock::now()) co_return adapter::ErrDeadline();
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &p, deadline](auto handler) { Park(p, std::move(handler), deadline); }, token);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
    co_return Error();
  }

  std::weak_ptr<TCPEngine> engine_;
  TCPEngine::Strand strand_;

  // Receive side.
  uint32_t irs_ = 0, rcv_nxt_ = 0;
  uint8_t rcv_shift_ = 0;
  ChunkQueue recv_;
  std::span<uint8_t> lent_;
  size_t lent_filled_ = 0;
  uint64_t rcv_abs_ = 0;  // bytes received in order: rcv_nxt_ as a stream offset
  OutOfOrder ooo_;
  bool peer_fin_ = false;
  bool ack_pending_ = false;
  uint32_t rcv_adv_ = 0;  // the right edge of the window last offered

  // Send side.
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0;
  uint32_t snd_wnd_ = 0;
  uint8_t snd_shift_ = 0;
  uint16_t our_mss_ = 536;
  uint32_t mss_ = 536;
  ChunkQueue send_;  // from snd_una_ on
  bool fin_queued_ = false;
  bool fin_sent_ = false;

  // NewReno and RFC 6298.
  uint32_t cwnd_ = 0, ssthresh_ = 0;
  int dupacks_ = 0;
  bool recovery_ = false;
  uint32_t recover_ = 0;
  int64_t srtt_ms_ = 0, rttvar_ms_ = 0, rto_ms_ = kInitialRtoMs;
  int backoff_ = 0;
  int retries_ = 0;
  bool rtt_timing_ = false;
  uint32_t rtt_seq_ = 0;
  int64_t rtt_start_ms_ = 0;

  std::atomic<bool> app_closed_{false};
  bool lingering_ = false;
  Error error_;
  adapter::Deadline read_deadline_, write_deadline_;
  TCPParked read_park_, write_park_;
};

void TCPConn::OnSegment(const Segment& s) {
  if (state_ == State::kAdmitting) return;  // a repeated SYN while the router decides
  if (s.flags & kRst) {
    // RFC 5961: only a reset at the expected number ends the connection.
    if (s.seq == rcv_nxt_ || (state_ == State::kSynReceived && SeqGT(s.seq, irs_))) {
      Fail(ErrReset());
      Finish();
    } else if (SeqGT(s.seq, rcv_nxt_) && SeqLT(s.seq, rcv_nxt_ + std::max<uint32_t>(ReceiveWindow(), 1))) {
      SendAck();  // challenge
    }
    return;
  }
  if (s.flags & kSyn) {
    if (state_ == State::kSynReceived && s.seq == irs_) {
      SendSynAck();  // our answer was lost
    } else {
      SendAck();  // challenge ack for a SYN in a running connection
    }
    return;
  }
  if (!(s.flags & kAck)) return;
  if (state_ == State::kSynReceived) {
    if (s.ack != iss_ + 1) {
      Emit(kRst, s.ack, {}, false);
      return;
    }
    state_ = State::kEstablished;
    snd_una_ = iss_ + 1;
    snd_nxt_ = snd_una_;
    snd_wnd_ = static_cast<uint32_t>(s.window) << snd_shift_;
    retries_ = 0;
    backoff_ = 0;
    if (auto engine = Engine()) {
      if (counted_half_open_) {
        counted_half_open_ = false;
        engine->half_open_--;
      }
      auto self = shared_from_this();
      asio::post(strand_, [engine, self] {
        // The stack may have closed since the handshake: a flow handed over
        // now would be routed and dialled after shutdown, its coroutines
        // outliving the stack that was asked to end them.
        if (engine->closed_ || self->state_ == State::kClosed) return;
        if (engine->accept_) engine->accept_(self, self->RemoteAddr(), self->LocalAddr());
      });
    }
  }
  if (lingering_) {
    if (s.flags & kFin) SendAck();
    return;
  }
  // Acceptability (RFC 793 3.3): some part of the segment inside the window.
  uint32_t wnd = ReceiveWindow();
  uint32_t len = s.Len();
  bool ok;
  if (len == 0) {
    ok = wnd == 0 ? s.seq == rcv_nxt_ : SeqLE(rcv_nxt_, s.seq) && SeqLT(s.seq, rcv_nxt_ + wnd);
  } else {
    ok = wnd != 0 && ((SeqLE(rcv_nxt_, s.seq) && SeqLT(s.seq, rcv_nxt_ + wnd)) ||
                      (SeqLE(rcv_nxt_, s.seq + len - 1) && SeqLT(s.seq + len - 1, rcv_nxt_ + wnd)) ||
                      (SeqLT(s.seq, rcv_nxt_) && SeqGT(s.seq + len, rcv_nxt_)));
  }
  if (!ok) {
    SendAck();
    return;
  }
  OnAck(s);
  if (state_ == State::kClosed) return;
  if (!s.payload.empty() || (s.flags & kFin)) OnData(s);
  Flush();
}

void TCPConn::OnAck(const Segment& s) {
  if (SeqGT(s.ack, snd_nxt_)) {
    ack_pending_ = true;  // acknowledges what was never sent
    return;
  }
  uint32_t new_wnd = static_cast<uint32_t>(s.window) << snd_shift_;
  if (SeqLE(s.ack, snd_una_)) {
    // A duplicate: the same number, nothing else in it, data outstanding.
    if (s.ack == snd_una_ && s.payload.empty() && !(s.flags & kFin) && new_wnd == snd_wnd_ && InFlight() > 0) {
      ++dupacks_;
      if (dupacks_ == 3 && (!recovery_ || SeqGT(s.ack, recover_))) {
        ssthresh_ = std::max(InFlight() / 2, 2 * mss_);
        Retransmit();
        cwnd_ = ssthresh_ + 3 * mss_;
        recovery_ = true;
        recover_ = snd_nxt_;
      } else if (dupacks_ > 3 && recovery_) {
        cwnd_ += mss_;
      }
    }
    if (s.ack == snd_una_) snd_wnd_ = new_wnd;
    return;
  }
  uint32_t acked = s.ack - snd_una_;
  bool fin_acked = fin_sent_ && s.ack == snd_nxt_;
  size_t data_acked = std::min<size_t>(acked - (fin_acked ? 1 : 0), send_.size());
  send_.Drop(data_acked);
  snd_una_ = s.ack;
  snd_wnd_ = new_wnd;
  dupacks_ = 0;
  retries_ = 0;
  backoff_ = 0;
  if (rtt_timing_ && SeqLE(rtt_seq_, s.ack)) {
    rtt_timing_ = false;
    int64_t r = std::max<int64_t>(MonotonicMs() - rtt_start_ms_, 1);
    if (srtt_ms_ == 0) {
      srtt_ms_ = r;
      rttvar_ms_ = r / 2;
    } else {
      rttvar_ms_ = (3 * rttvar_ms_ + std::abs(srtt_ms_ - r)) / 4;
      srtt_ms_ = (7 * srtt_ms_ + r) / 8;
    }
    rto_ms_ = std::clamp<int64_t>(srtt_ms_ + std::max<int64_t>(TCPEngine::kTickMs, 4 * rttvar_ms_), kMinRtoMs,
                                  kMaxRtoMs);
  }
  if (recovery_) {
    if (SeqGE(s.ack, recover_)) {
      recovery_ = false;
      cwnd_ = ssthresh_;
    } else {
      // A partial acknowledgement: the next hole, at once (RFC 6582).
      Retransmit();
      cwnd_ = cwnd_ > acked ? cwnd_ - static_cast<uint32_t>(acked) + mss_ : mss_;
    }
  } else if (cwnd_ < ssthresh_) {
    // By bytes: one acknowledgement may cover a whole offloaded write, many
    // segments long, which growth by one segment per acknowledgement would
    // leave crawling.
    cwnd_ += acked;
  } else {
    cwnd_ += std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t(mss_) * acked / cwnd_));
  }
  if (InFlight() > 0) {
    ArmRto();
  }
  Wake(write_park_);
}

void TCPConn::OnData(const Segment& s) {
  ack_pending_ = true;
  if (peer_fin_) return;  // a retransmission of what ended the stream
  std::span<const uint8_t> data = s.payload;
  uint32_t seq = s.seq;
  bool fin = (s.flags & kFin) != 0;
  if (SeqLT(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    if (skip > data.size()) return;
    data = data.subspan(skip);
    seq = rcv_nxt_;
  }
  const uint32_t ahead = seq - rcv_nxt_;
  const uint32_t wnd = ReceiveWindow();
  const uint32_t room = wnd > ahead ? wnd - ahead : 0;
  if (data.size() > room) {
    data = data.first(room);
    fin = false;
  }
  if (ahead != 0) {
    // Out of order, within the window: kept until the hole fills. Its FIN
    // waits for the retransmission.
    const uint64_t at = rcv_abs_ + ahead;
    ooo_.Add(rcv_abs_, at, data);
    // At once, not with the batch's one acknowledgement: without SACK the
    // sender learns of a loss only by counting duplicates, and one per batch
    // left it to its retransmission timer (RFC 5681 4.2).
    SendAck();
    return;
  }
  const bool had_gap = !ooo_.empty();
  Deliver(data);
  rcv_nxt_ += static_cast<uint32_t>(data.size());
  rcv_abs_ += data.size();
  // What now follows in order, overlaps trimmed.
  const uint64_t before = rcv_abs_;
  ooo_.TakeInOrder(&rcv_abs_, [this](std::span<const uint8_t> b) { Deliver(b); });
  rcv_nxt_ += static_cast<uint32_t>(rcv_abs_ - before);
  if (fin && ooo_.empty()) {
    rcv_nxt_ += 1;
    peer_fin_ = true;
  }
  if (app_closed_ && !data.empty()) {
    // Data for a connection nobody reads any more.
    Reset();
    Finish();
    return;
  }
  // A hole filled: the sender hears of it at once, and leaves recovery.
  if (had_gap) SendAck();
  Wake(read_park_);
  if (peer_fin_) MaybeFinish();
}

void TCPConn::OnTimer() {
  if (state_ == State::kClosed) return;
  if (lingering_) {
    Finish();
    return;
  }
  if (state_ == State::kSynReceived) {
    if (++retries_ > kMaxSynAckRetries) {
      Finish();
      return;
    }
    SendSynAck();
    if (auto engine = Engine()) engine->Schedule(shared_from_this(), Ms(kInitialRtoMs << retries_));
    return;
  }
  if (state_ != State::kEstablished) return;
  if (InFlight() == 0) {
    if (send_.size() > 0 && snd_wnd_ == 0) {
      // Probe a closed window with one byte past it.
      Emit(kAck, snd_nxt_ - 1, {}, false);
      backoff_ = std::min(backoff_ + 1, 6);
      ArmRto();
    } else if (app_closed_ && fin_sent_) {
      Finish();  // the peer never closed its side
    }
    return;
  }
  if (++retries_ > kMaxRetries) {
    Reset();
    Fail(ErrTimedOut());
    Finish();
    return;
  }
  // RFC 5681 and 6298: collapse the window, back off, resend the first segment.
  ssthresh_ = std::max(InFlight() / 2, 2 * mss_);
  cwnd_ = mss_;
  recovery_ = false;
  dupacks_ = 0;
  // Go back: everything after the first segment is sent again as the window allows.
  uint32_t first = std::min<uint32_t>(static_cast<uint32_t>(send_.size()), mss_);
  Retransmit();
  snd_nxt_ = snd_una_ + first + ((fin_sent_ && first == send_.size()) ? 1 : 0);
  if (fin_sent_ && first < send_.size()) fin_sent_ = false;
  backoff_ = std::min(backoff_ + 1, 6);
  ArmRto();
}

// Engine.

size_t TCPEngine::KeyHash::operator()(const Key& k) const { return HashEnds(k.src, k.sport, k.dst, k.dport); }

TCPEngine::TCPEngine(Strand strand, std::shared_ptr<LinkEndpoint> link, Admit admit, Accept accept,
                     StackCounters* counters)
    : strand_(std::move(strand)),
      link_(std::move(link)),
      admit_(std::move(admit)),
      accept_(std::move(accept)),
      counters_(counters),
      wheel_timer_(strand_) {
  std::random_device rd;
  iss_seed_ = rd();
}

TCPEngine::~TCPEngine() = default;

void TCPEngine::SendReset(const IPPacket& p, uint8_t flags, uint32_t seq, uint32_t ack) {
  std::vector<uint8_t> tcp(kTCPHeader);
  auto in = ParseSegment(p.payload);
  if (!in) return;
  StoreU16(&tcp[0], in->dport);
  StoreU16(&tcp[2], in->sport);
  StoreU32(&tcp[4], seq);
  StoreU32(&tcp[8], ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  uint32_t sum = PseudoHeaderSum(p.destination, p.source, kProtoTCP, kTCPHeader);
  StoreU16(&tcp[16], ChecksumFold(ChecksumAdd(tcp, sum)));
  counters_->resets_sent++;
  link_->WritePacket(BuildIP(p.destination, p.source, kProtoTCP, tcp, 0));
}

void TCPEngine::Input(const IPPacket& p) {
  in_input_ = true;
  InputSegment(p);
  in_input_ = false;
  // A reader whose lent buffer has no room for another segment takes its
  // data now, before the next segment would have to be queued (a copy in
  // and one out); the others at the end of the batch, with all of it.
  for (size_t i = 0; i < woken_.size();) {
    if (!woken_[i]->LentBufferFull()) {
      ++i;
      continue;
    }
    auto conn = std::move(woken_[i]);
    woken_.erase(woken_.begin() + static_cast<ptrdiff_t>(i));
    conn->ResumeWoken();
  }
}

void TCPEngine::QueueWake(std::shared_ptr<TCPConn> conn) {
  woken_.push_back(std::move(conn));
  if (in_input_ || wake_posted_) return;
  wake_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->wake_posted_ = false;
    self->RunWoken();
  });
}

void TCPEngine::RunWoken() {
  while (!woken_.empty()) {
    auto woken = std::move(woken_);
    woken_.clear();
    for (auto& conn : woken) conn->ResumeWoken();
  }
}

void TCPEngine::InputSegment(const IPPacket& p) {
  if (closed_) return;
  auto s = ParseSegment(p.payload);
  if (!s) {
    counters_->malformed++;
    return;
  }
  Key key{p.source, p.destination, s->sport, s->dport};
  auto it = flows_.find(key);
  if (it != flows_.end()) {
    auto conn = it->second;
    conn->OnSegment(*s);
    return;
  }
  if (s->flags & kRst) return;
  if ((s->flags & (kSyn | kAck)) != kSyn) {
    // Resets for unknown flows (RFC 793 "reset generation").
    if (s->flags & kAck) {
      SendReset(p, kRst, s->ack, 0);
    } else {
      SendReset(p, kRst | kAck, 0, s->seq + s->Len());
    }
    return;
  }
  if (flows_.size() >= kMaxFlows || half_open_ >= kMaxHalfOpen) {
    counters_->syn_dropped++;
    return;
  }
  auto conn = std::make_shared<TCPConn>(weak_from_this(), strand_, key);
  // RFC 6528-like: a secret offset plus the clock, so numbers do not repeat
  // across quick reconnections of one port pair.
  uint32_t iss = iss_seed_ + static_cast<uint32_t>(MonotonicMs() * 250) + static_cast<uint32_t>(KeyHash()(key));
  conn->OnSyn(*s, p.version == 6, link_->MTU(), iss);
  flows_.emplace(key, conn);
  half_open_++;
  if (flows_.size() > flows_told_) {
    // In steps, so the link hears of it a few times, not for every flow.
    flows_told_ = std::max<size_t>(flows_told_ * 2, 1024);
    link_->ExpectFlows(flows_told_);
  }
  StartAdmission(conn);
}

void TCPEngine::StartAdmission(std::shared_ptr<TCPConn> conn) {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, conn]() -> asio::awaitable<void> {
        Error err = co_await self->admit_(conn->RemoteAddr(), conn->LocalAddr());
        if (self->closed_ || conn->state_ != TCPConn::State::kAdmitting) co_return;
        if (err) {
          if (!err.Is(ErrDrop())) {
            conn->state_ = TCPConn::State::kClosed;
            // A refusal at once, as a closed port answers.
            self->counters_->resets_sent++;
            conn->Reset();
          }
          conn->Fail(err);
          self->Remove(conn.get());
          co_return;
        }
        conn->state_ = TCPConn::State::kSynReceived;
        conn->SendSynAck();
        self->Schedule(conn, Ms(kInitialRtoMs));
      },
      asio::detached);
}

void TCPEngine::Remove(TCPConn* conn) {
  auto it = flows_.find(conn->key_);
  if (it == flows_.end() || it->second.get() != conn) return;
  if (conn->counted_half_open_) {
    conn->counted_half_open_ = false;
    half_open_--;
  }
  conn->state_ = TCPConn::State::kClosed;
  conn->timer_generation_++;
  flows_.erase(it);
}

void TCPEngine::Schedule(const std::shared_ptr<TCPConn>& conn, std::chrono::milliseconds after) {
  if (closed_) return;
  conn->timer_generation_++;
  conn->deadline_ms_ = MonotonicMs() + after.count();
  int64_t tick = std::max<int64_t>(conn->deadline_ms_ / kTickMs, wheel_tick_);
  if (!wheel_armed_ && wheel_entries_ == 0) wheel_tick_ = MonotonicMs() / kTickMs;
  tick = std::max(tick, wheel_tick_);
  wheel_[static_cast<size_t>(tick) % kSlots].push_back({conn, conn->timer_generation_});
  wheel_entries_++;
  ArmWheel();
}

void TCPEngine::ArmWheel() {
  if (wheel_armed_ || wheel_entries_ == 0 || closed_) return;
  wheel_armed_ = true;
  wheel_timer_.expires_at(std::chrono::steady_clock::time_point(Ms(wheel_tick_ * kTickMs)));
  wheel_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->wheel_armed_ = false;
    if (ec || self->closed_) return;
    self->OnTick();
  });
}

void TCPEngine::OnTick() {
  const int64_t now_tick = MonotonicMs() / kTickMs;
  // Each slot once per pass; entries due beyond this revolution go back in.
  for (int64_t n = 0; wheel_tick_ <= now_tick && n < static_cast<int64_t>(kSlots); ++n, ++wheel_tick_) {
    auto& slot = wheel_[static_cast<size_t>(wheel_tick_) % kSlots];
    if (slot.empty()) continue;
    std::vector<Timed> due;
    due.swap(slot);
    wheel_entries_ -= due.size();
    for (auto& t : due) {
      auto conn = t.conn.lock();
      if (!conn || conn->timer_generation_ != t.generation) continue;
      if (conn->deadline_ms_ / kTickMs > wheel_tick_) {
        wheel_[static_cast<size_t>(conn->deadline_ms_ / kTickMs) % kSlots].push_back(t);
        wheel_entries_++;
        continue;
      }
      conn->timer_generation_++;
      conn->OnTimer();
    }
  }
  if (wheel_tick_ <= now_tick) wheel_tick_ = now_tick + 1;
  ArmWheel();
}

void TCPEngine::EndBatch() {
  auto due = std::move(ack_due_);
  ack_due_.clear();
  for (auto& conn : due) {
    if (conn->ack_pending_ && conn->state_ == TCPConn::State::kEstablished) conn->SendAck();
  }
  RunWoken();
}

void TCPEngine::Close() {
  if (closed_) return;
  auto flows = std::move(flows_);
  flows_.clear();
  for (auto& [key, conn] : flows) {
    if (conn->state_ == TCPConn::State::kEstablished) conn->Reset();
    conn->Fail(adapter::ErrClosed());
    conn->state_ = TCPConn::State::kClosed;
  }
  closed_ = true;
  half_open_ = 0;
  ack_due_.clear();
  wheel_timer_.cancel();
  for (auto& slot : wheel_) slot.clear();
  wheel_entries_ = 0;
}

}  // namespace corvane::tun
