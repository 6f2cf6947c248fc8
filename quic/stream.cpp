/*
 * Carries the bytes of one connection's streams between the application and the frames in packets,
 * in both directions. Write fills a stream's send buffer, WriteData cuts it into STREAM frames,
 * and OnAcked frees what arrived while Requeue marks what has to go again. OnStream puts received
 * bytes in order for Read, and reading raises the windows that WriteLimits and WriteStreamControl
 * announce. The stream map and the connection-wide byte counts are shared by all of this.
 * MaybeFinish erases a stream once both its halves are done, so references into the map must not
 * be used after calling it.
 */
#include "quic/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quic/connection.h"

namespace tarvo::quic {
namespace {

class StreamError : public ErrorNode {
 public:
  explicit StreamError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

Error StreamErr(std::string text) { return Error(std::make_shared<StreamError>(std::move(text))); }

TransportError StateError(const char* reason, uint64_t frame_type) {
  return TransportError(TransportCode::kStreamStateError, reason, frame_type);
}

}  // namespace

// Positions are absolute stream offsets, and end_ alone tells how much of the last block is
// filled. With blocks of 1000 bytes and end_ at 2500, appending 700 bytes puts 500 at the back of
// block 2 and 200 at the front of a new block 3.
void SendBuffer::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t in_block = size_t(end_ % block_);
    uint64_t index = end_ / block_;
    // DropBelow may have advanced first_block_ past a half-filled block. With blocks of 1000,
    // dropping everything at end_ 2500 leaves it at 3, while the next byte belongs to block 2.
    if (blocks_.empty()) first_block_ = index;
    if (index >= first_block_ + blocks_.size()) {
      blocks_.push_back(PacketBuffer::New(block_, 0));
      blocks_.back().Extend(block_);
    }
    size_t n = std::min(data.size(), block_ - in_block);
    std::memcpy(blocks_.back().data() + in_block, data.data(), n);
    end_ += n;
    data = data.subspan(n);
  }
}

// May return less than len, as a view stops at the end of its block: with blocks of 1000,
// View(2900, 300) gives 100 bytes, and callers loop for the rest. The range must lie within what
// is held; nothing here checks it against base_ or end_. The view lasts only until its block is
// dropped.
std::span<const uint8_t> SendBuffer::View(uint64_t offset, size_t len) const {
  if (len == 0) return {};
  size_t in_block = size_t(offset % block_);
  const uint8_t* b = blocks_[size_t(offset / block_ - first_block_)].data();
  return {b + in_block, std::min(len, block_ - in_block)};
}

// Offsets at or below base_ change nothing, and those past end_ are cut to it, so base_ never
// moves backwards or beyond the data.
void SendBuffer::DropBelow(uint64_t offset) {
  if (offset <= base_) return;
  base_ = std::min(offset, end_);
  // Whole blocks below base_ go back to the pool; so does the last one once
  // nothing is held, so an idle stream keeps no memory.
  while (!blocks_.empty() && ((first_block_ + 1) * block_ <= base_ || base_ == end_)) {
    blocks_.pop_front();
    ++first_block_;
  }
}

// ---------------------------------------------------------------------------
// Streams

Streams::Streams(const Config& config, bool server, const TransportParams& peer_params)
    : config_(config),
      server_(server),
      peer_params_(peer_params),
      max_bidi_in_(config.max_incoming_streams),
      max_uni_in_(config.max_incoming_uni_streams),
      max_data_in_(config.connection_receive_window) {}

Result<uint64_t> Streams::Open(bool bidi) {
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  uint64_t limit = bidi ? peer_max_bidi_ : peer_max_uni_;
  // The limit counts streams opened over the connection's whole life, not those open now, so it is
  // compared with the next index.
  if (next >= limit) return StreamLimitError();
  // The low bit names the side that opened the stream and the next one its direction. A server's
  // third one-way stream has index 2, so its id is 8 + 2 + 1 = 11.
  uint64_t id = (next << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  ++next;
  Stream s;
  s.id = id;
  s.can_send = true;
  s.can_recv = bidi;
  // The peer names its limits from its own side, so a stream opened here is a "remote" one in its
  // parameters.
  s.send_max =
      bidi ? peer_params_.initial_max_stream_data_bidi_remote : peer_params_.initial_max_stream_data_uni;
  s.recv_max = config_.stream_receive_window;
  streams_.emplace(id, std::move(s));
  return id;
}

// Ids come out in the order GetOrOpenPeerStream opened them; those whose stream has been erased
// since are passed over.
std::optional<uint64_t> Streams::Accept(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  while (!q.empty()) {
    uint64_t id = q.front();
    q.pop_front();
    if (streams_.count(id)) return id;
  }
  return std::nullopt;
}

// Takes as much as SendRoom allows and returns that count, which may be 0. The caller offers the
// rest again, with fin repeated.
Result<size_t> Streams::Write(uint64_t id, std::span<const uint8_t> data, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamErr(fmt::format("stream {} is not open", id));
  auto& s = it->second;
  if (!s.can_send) return StreamErr(fmt::format("stream {} is receive-only", id));
  // Tested before our own reset, because OnStopSending queues a reset too: the writer should learn
  // that the peer stopped the stream.
  if (s.peer_stopped) {
    return Error(std::make_shared<StreamResetError>(s.peer_stop_code, true));
  }
  if (s.reset_queued || s.reset_done) {
    return Error(std::make_shared<StreamResetError>(s.reset_code, false));
  }
  if (s.fin_queued) return StreamErr(fmt::format("write on closed stream {}", id));
  size_t n = std::min(SendRoom(s), data.size());
  s.out.Append(data.first(n));
  // The end is recorded only if all the data was taken, or the bytes left over would be cut off.
  // An empty write with fin succeeds even when the buffer is full.
  if (fin && n == data.size()) s.fin_queued = true;
  return n;
}

Result<Streams::ReadResult> Streams::Read(uint64_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamErr(fmt::format("stream {} is not open", id));
  auto& s = it->second;
  if (!s.can_recv) return StreamErr(fmt::format("stream {} is send-only", id));
  if (s.peer_reset) {
    s.reset_read = true;
    // Built before MaybeFinish, which may erase the stream and leave s dangling.
    auto err = Error(std::make_shared<StreamResetError>(s.peer_reset_code, true));
    MaybeFinish(id);
    return err;
  }
  ReadResult res;
  // Each pass copies at most one block's worth, since View stops at block ends.
  while (res.bytes < out.size() && !s.ready.empty()) {
    auto v = s.ready.View(s.ready.base(), std::min(out.size() - res.bytes, s.ready.size()));
    std::memcpy(out.data() + res.bytes, v.data(), v.size());
    res.bytes += v.size();
    s.ready.DropBelow(s.ready.base() + v.size());
  }
  s.read += res.bytes;
  data_read_ += res.bytes;
  // An end that arrives after the last byte was read is reported by a read of zero bytes.
  if (s.final_size && s.read == *s.final_size) {
    res.fin = true;
    s.fin_read = true;
  }
  uint64_t window = config_.stream_receive_window;
  // New credit is given once less than half the window is left, which avoids an update for every
  // read. With a window of 1000, reading 501 bytes leaves 499, so the limit rises from 1000 to
  // 1501. Once the final size is known the peer needs no more.
  if (!s.final_size && s.recv_max - s.read < window / 2) {
    s.recv_max = s.read + window;
    s.max_data_queued = true;
    stream_control_.insert(id);
  }
  MaybeQueueMaxData();
  if (res.fin) MaybeFinish(id);
  return res;
}

// Gives up the sending half. Ranges awaiting retransmission are dropped, but sent_next is kept,
// because WriteStreamControl reports it as the final size.
void Streams::Reset(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (!s.can_send || s.fin_acked || s.reset_queued || s.reset_done) return;
  s.reset_queued = true;
  s.reset_code = code;
  s.retx.clear();
  stream_control_.insert(id);
  Bump();
}

void Streams::StopSending(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (!s.can_recv || s.fin_read || s.stop_queued || s.stop_done) return;
  // Unread bytes count as consumed, so the connection window stays open.
  data_read_ += s.highest - s.read;
  s.read = s.highest;
  DropReceived(s);
  // If the peer has already told where the stream ends, there is nothing left to ask it to stop,
  // so the request counts as done at once.
  if (!s.final_size) {
    s.stop_queued = true;
    s.stop_code = code;
    stream_control_.insert(id);
  } else {
    s.stop_done = true;
  }
  MaybeQueueMaxData();
  MaybeFinish(id);
  Bump();
}

// True when Read has something to report, be it bytes, the end or an error. An unknown id counts
// too, so that a waiting reader wakes and gets the error.
bool Streams::Readable(uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;
  const auto& s = it->second;
  if (s.peer_reset) return true;
  if (!s.ready.empty()) return true;
  return s.final_size && s.read == *s.final_size && !s.fin_read;
}

bool Streams::Writable(uint64_t id, size_t want) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return true;
  const auto& s = it->second;
  if (s.peer_stopped || s.reset_queued) return true;
  size_t cap = size_t(config_.stream_send_buffer);
  // The wanted room is held between 1 byte and a quarter of the buffer, so a huge write does not
  // wait for space that may never be free at once. With a buffer of 4000, wanting 10000 waits for
  // 1000.
  return SendRoom(s) >= std::max<size_t>(1, std::min(want, cap / 4));
}

size_t Streams::SendRoom(const Stream& s) const {
  // The buffer's limit is on what has not gone out yet. Bytes sent and not
  // yet acknowledged stay held too, and under loss the oldest of them waits
  // a few round trips for its retransmission's acknowledgement: counted
  // against the limit, they would stop the writer (and so the sender) for
  // that long whenever the rate times those round trips nears the limit. A
  // bound on everything held still stands, so a peer that acknowledges
  // nothing while it raises its window cannot grow the buffer without end.
  size_t cap = size_t(config_.stream_send_buffer);
  // The max keeps bytes already released out of the count if base has moved past sent_next, as a
  // late acknowledgement after RestartSending can do.
  size_t unsent = size_t(s.out.end() - std::max(s.sent_next, s.out.base()));
  size_t held_cap = cap * kHeldPerSendBuffer;
  if (unsent >= cap || s.out.size() >= held_cap) return 0;
  // Both bounds apply. With a cap of 100 and a held cap of 400, 30 unsent bytes out of 350 held
  // leave min(70, 50) = 50.
  return std::min(cap - unsent, held_cap - s.out.size());
}

// Null with err unset means the frame is for a stream already finished and is to be ignored; null
// with err set is a protocol violation. Callers return err in both cases.
Streams::Stream* Streams::GetOrOpenPeerStream(uint64_t id, std::optional<TransportError>& err) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return &it->second;
  bool bidi = IsBidiStream(id);
  uint64_t index = id >> 2;
  if (Local(id)) {
    uint64_t next = bidi ? next_bidi_ : next_uni_;
    if (index >= next) err = TransportError(TransportCode::kStreamStateError, "stream not opened");
    return nullptr;  // an old stream of ours, already finished
  }
  uint64_t& opened = bidi ? opened_bidi_in_ : opened_uni_in_;
  uint64_t limit = bidi ? max_bidi_in_ : max_uni_in_;
  // The index starts at 0 and the limit is a count, so an index equal to the limit is already one
  // too many.
  if (index >= limit) {
    err = TransportError(TransportCode::kStreamLimitError, "stream limit exceeded");
    return nullptr;
  }
  if (index < opened) return nullptr;  // finished and forgotten
  Stream* s = nullptr;
  // A frame for one stream also opens every lower one of its kind, since their frames may arrive
  // later. With 2 opened, index 4 opens 2, 3 and 4, and s ends up at the one asked for.
  for (; opened <= index; ++opened) {
    uint64_t sid = (opened << 2) | (bidi ? 0 : 2) | (server_ ? 0 : 1);
    Stream st;
    st.id = sid;
    st.can_recv = true;
    st.can_send = bidi;
    st.recv_max = config_.stream_receive_window;
    // Here the stream is "local" to the peer, the reverse of the choice in Open.
    st.send_max = bidi ? peer_params_.initial_max_stream_data_bidi_local : 0;
    s = &streams_.emplace(sid, std::move(st)).first->second;
    (bidi ? accept_bidi_ : accept_uni_).push_back(sid);
  }
  Bump();
  return s;
}

// Checks the final size and both flow control limits before storing anything, then keeps only the
// new bytes. A returned error concerns the whole connection.
std::optional<TransportError> Streams::OnStream(const StreamFrame& f) {
  if (!IsBidiStream(f.stream_id) && Local(f.stream_id)) {
    return StateError("STREAM on a send-only stream", FrameType(f));
  }
  std::optional<TransportError> err;
  Stream* s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return err;
  uint64_t end = f.offset + f.data.size();
  // With a final size of 500, a frame ending at 501 is an error, and so is one that carries FIN
  // and ends at 400.
  if (s->final_size && (end > *s->final_size || (f.fin && end != *s->final_size))) {
    return TransportError(TransportCode::kFinalSizeError, "data beyond the final size", FrameType(f));
  }
  if (f.fin) {
    if (end < s->highest) {
      return TransportError(TransportCode::kFinalSizeError, "final size below data received", FrameType(f));
    }
    s->final_size = end;
  }
  if (end > s->recv_max) {
    return TransportError(TransportCode::kFlowControlError, "stream flow control exceeded", FrameType(f));
  }
  // Flow control counts the rise of the highest offset, so gaps are charged and repeats are free.
  // With highest at 1000, a frame covering 900 to 1200 adds 200.
  if (end > s->highest) {
    data_received_ += end - s->highest;
    s->highest = end;
    if (data_received_ > max_data_in_) {
      return TransportError(TransportCode::kFlowControlError, "connection flow control exceeded",
                            FrameType(f));
    }
  }
  if (s->peer_reset || s->stop_queued) return std::nullopt;
  // Store only bytes not held yet, so repeated or overlapping frames cannot
  // grow the buffer beyond the window.
  uint64_t pos = std::max(f.offset, InOrderEnd(*s));
  // A frame with nothing but FIN also ends here: the final size is set by now, and a waiting
  // reader has to see it.
  if (pos >= end) {
    Bump();
    return std::nullopt;
  }
  if (pos == InOrderEnd(*s) && (s->in.empty() || s->in.begin()->first >= end)) {
    // In order, as nearly every frame is: onto the buffer directly.
    AppendInOrder(*s, f.data.subspan(size_t(pos - f.offset)));
    pos = end;
  }
  // Walks the gaps between the ranges held out of order. With 100 to 200 held and 50 next in
  // order, a frame covering 50 to 300 stores 50 to 100, skips to 200 and stores 200 to 300; the
  // loop after this one then joins all three.
  while (pos < end) {
    auto next = s->in.lower_bound(pos);
    // A held range that starts before pos may still cover it, and lower_bound alone would miss
    // that.
    if (next != s->in.begin()) {
      auto prev = std::prev(next);
      uint64_t prev_end = prev->first + prev->second.size();
      if (prev_end > pos) {
        pos = prev_end;
        continue;
      }
    }
    uint64_t stop = end;
    if (next != s->in.end()) stop = std::min(stop, next->first);
    if (stop > pos) {
      auto part = f.data.subspan(size_t(pos - f.offset), size_t(stop - pos));
      s->in.emplace(pos, std::vector<uint8_t>(part.begin(), part.end()));
    }
    pos = next != s->in.end() ? std::max(stop, next->first + next->second.size()) : end;
  }
  // A gap filled: what waited behind it joins the bytes in order.
  while (!s->in.empty() && s->in.begin()->first == InOrderEnd(*s)) {
    // Copied before the erase, as the span points into the entry.
    AppendInOrder(*s, s->in.begin()->second);
    s->in.erase(s->in.begin());
  }
  Bump();
  return std::nullopt;
}

void Streams::AppendInOrder(Stream& s, std::span<const uint8_t> data) { s.ready.Append(data); }

// Frees the bytes without touching the read counts; callers count the unread ones as consumed
// themselves.
void Streams::DropReceived(Stream& s) {
  s.ready = SendBuffer();
  s.in.clear();
}

std::optional<TransportError> Streams::OnResetStream(const ResetStreamFrame& f) {
  if (!IsBidiStream(f.stream_id) && Local(f.stream_id)) {
    return StateError("RESET_STREAM on a send-only stream", frame_type::kResetStream);
  }
  std::optional<TransportError> err;
  Stream* s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return err;
  // A reset may not contradict a known end, nor name one below data that has arrived.
  if ((s->final_size && *s->final_size != f.final_size) || f.final_size < s->highest) {
    return TransportError(TransportCode::kFinalSizeError, "reset final size mismatch",
                          frame_type::kResetStream);
  }
  if (f.final_size > s->recv_max) {
    return TransportError(TransportCode::kFlowControlError, "reset beyond flow control",
                          frame_type::kResetStream);
  }
  // Bytes that were sent but never arrived are charged as well, so both ends agree on the
  // connection's credit. With 700 received, 400 read and a final size of 1000, 300 more count as
  // received and 600 as read.
  data_received_ += f.final_size - s->highest;
  s->highest = f.final_size;
  s->final_size = f.final_size;
  if (!s->peer_reset) {
    s->peer_reset = true;
    s->peer_reset_code = f.error_code;
    // Unread bytes count as consumed for connection flow control.
    data_read_ += f.final_size - s->read;
    s->read = f.final_size;
    DropReceived(*s);
    MaybeQueueMaxData();
  }
  Bump();
  return std::nullopt;
}

std::optional<TransportError> Streams::OnStopSending(const StopSendingFrame& f) {
  if (!IsBidiStream(f.stream_id) && !Local(f.stream_id)) {
    return StateError("STOP_SENDING for a receive-only stream", frame_type::kStopSending);
  }
  std::optional<TransportError> err;
  auto* s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s || s->peer_stopped) return err;
  s->peer_stopped = true;
  s->peer_stop_code = f.error_code;
  // The protocol answers STOP_SENDING with a reset, here with the peer's own code, unless a reset
  // is queued already or our FIN was acknowledged.
  if (!s->reset_queued && !s->fin_acked) {
    s->reset_queued = true;
    s->reset_code = f.error_code;
    s->retx.clear();
    stream_control_.insert(s->id);
  }
  Bump();
  return err;
}

std::optional<TransportError> Streams::OnMaxStreamData(const MaxStreamDataFrame& f) {
  if (!IsBidiStream(f.stream_id) && !Local(f.stream_id)) {
    return StateError("MAX_STREAM_DATA for a receive-only stream", frame_type::kMaxStreamData);
  }
  std::optional<TransportError> err;
  auto* s = GetOrOpenPeerStream(f.stream_id, err);
  // Limits only rise: frames can arrive out of order, and an older, lower value must not take
  // credit back.
  if (s && f.maximum > s->send_max) {
    s->send_max = f.maximum;
    s->blocked_sent = false;
    Bump();
  }
  return err;
}

std::optional<TransportError> Streams::OnStreamDataBlocked(const StreamDataBlockedFrame& f) {
  if (!IsBidiStream(f.stream_id) && Local(f.stream_id)) {
    return StateError("STREAM_DATA_BLOCKED for a send-only stream", frame_type::kStreamDataBlocked);
  }
  // No reply is needed, as credit follows from what the application reads.
  return std::nullopt;
}

void Streams::OnMaxData(const MaxDataFrame& f) {
  if (f.maximum > peer_max_data_) {
    peer_max_data_ = f.maximum;
    Bump();
  }
}

void Streams::OnMaxStreams(const MaxStreamsFrame& f) {
  uint64_t& lim = f.bidi ? peer_max_bidi_ : peer_max_uni_;
  if (f.maximum > lim) {
    lim = f.maximum;
    Bump();
  }
}

void Streams::ApplyPeerLimits(bool keep_higher) {
  // With keep_higher a limit already raised stays; without it the parameters replace the old
  // value, even by a lower one.
  auto set = [keep_higher](uint64_t& dst, uint64_t v) { dst = keep_higher ? std::max(dst, v) : v; };
  const auto& p = peer_params_;
  set(peer_max_data_, p.initial_max_data);
  set(peer_max_bidi_, p.initial_max_streams_bidi);
  set(peer_max_uni_, p.initial_max_streams_uni);
  // Streams opened before the parameters were known (0-RTT) take them now.
  for (auto& [id, st] : streams_) {
    if (!st.can_send) continue;
    uint64_t initial = !Local(id)         ? p.initial_max_stream_data_bidi_local
                       : IsBidiStream(id) ? p.initial_max_stream_data_bidi_remote
                                          : p.initial_max_stream_data_uni;
    set(st.send_max, initial);
  }
  Bump();
}

// Makes everything still held count as never sent, so WriteData sends it again from the base, FIN
// included.
void Streams::RestartSending() {
  for (auto& [id, st] : streams_) {
    if (!st.can_send) continue;
    st.sent_next = st.out.base();
    st.retx.clear();
    st.acked.clear();
    st.fin_sent = false;
    st.blocked_sent = false;
  }
  // WriteData charges each byte that goes out through sent_next, so bytes sent again would
  // otherwise use connection credit twice.
  data_sent_ = 0;
}

// Takes back a frame that has to be sent again. Apart from stream data only a flag is set, and the
// frame is rebuilt later with the values of that moment, so a lost limit is replaced by the newest
// one.
void Streams::Requeue(const SentFrame& r) {
  switch (r.kind) {
    case SentFrame::kStream: {
      auto it = streams_.find(r.a);
      if (it == streams_.end() || it->second.reset_queued) break;
      auto& s = it->second;
      if (r.c) s.retx.Add(r.b, r.b + r.c);
      // Clearing fin_sent lets WriteData send the FIN again, in an empty frame if no data is left.
      if (r.fin && !s.fin_acked) s.fin_sent = false;
      break;
    }
    case SentFrame::kMaxData:
      max_data_queued_ = true;
      break;
    case SentFrame::kMaxStreamData: {
      auto it = streams_.find(r.a);
      if (it != streams_.end() && !it->second.final_size) {
        it->second.max_data_queued = true;
        stream_control_.insert(r.a);
      }
      break;
    }
    case SentFrame::kMaxStreamsBidi:
      max_streams_bidi_queued_ = true;
      break;
    case SentFrame::kMaxStreamsUni:
      max_streams_uni_queued_ = true;
      break;
    case SentFrame::kResetStream: {
      auto it = streams_.find(r.a);
      if (it != streams_.end() && !it->second.reset_done) {
        it->second.reset_queued = true;
        stream_control_.insert(r.a);
      }
      break;
    }
    case SentFrame::kStopSending: {
      auto it = streams_.find(r.a);
      if (it != streams_.end() && !it->second.stop_done) {
        it->second.stop_queued = true;
        stream_control_.insert(r.a);
      }
      break;
    }
    default:
      break;
  }
}

void Streams::OnAcked(const SentFrame& r) {
  if (r.kind == SentFrame::kStream) {
    auto it = streams_.find(r.a);
    if (it == streams_.end()) return;
    auto& s = it->second;
    // Acknowledgements mostly arrive in order: one that starts at or below
    // the buffer's base moves the base without going through the set.
    uint64_t new_base = s.out.base();
    // With the base at 1000 and 1500 to 2000 already acknowledged, an acknowledgement of 1000 to
    // 1500 moves the base to 2000 in one step.
    if (r.c && r.b <= new_base) {
      new_base = s.acked.empty() ? std::max(new_base, r.b + r.c)
                                 : s.acked.ContiguousEnd(std::max(new_base, r.b + r.c));
    } else if (r.c) {
      s.acked.Add(r.b, r.b + r.c);
    }
    if (r.fin) s.fin_acked = true;
    new_base = std::min(std::max(new_base, s.acked.ContiguousEnd(s.out.base())), s.out.end());
    if (new_base > s.out.base()) {
      s.out.DropBelow(new_base);
      s.acked.RemoveBelow(new_base);
      // Bytes marked for resending may turn out to have arrived after all; they are released now
      // and must not be read again.
      s.retx.RemoveBelow(new_base);
    }
    MaybeFinish(r.a);
  } else if (r.kind == SentFrame::kResetStream) {
    auto it = streams_.find(r.a);
    if (it == streams_.end()) return;
    it->second.reset_done = true;
    MaybeFinish(r.a);
  } else if (r.kind == SentFrame::kStopSending) {
    auto it = streams_.find(r.a);
    if (it != streams_.end()) it->second.stop_done = true;
  }
}

void Streams::MaybeFinish(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  // The FIN can be acknowledged before earlier bytes that are still being
  // retransmitted: the send side is done only when every byte is.
  bool all_acked = s.acked.ContiguousEnd(s.out.base()) >= s.out.end();
  bool send_done = !s.can_send || (s.fin_acked && all_acked) || s.reset_done;
  bool recv_done = !s.can_recv || s.fin_read || s.reset_read || s.stop_queued || s.stop_done;
  if (!send_done || !recv_done) return;
  bool peer = !Local(id);
  bool bidi = IsBidiStream(id);
  streams_.erase(it);
  stream_control_.erase(id);
  if (peer) {
    uint64_t& closed = bidi ? closed_bidi_in_ : closed_uni_in_;
    uint64_t& limit = bidi ? max_bidi_in_ : max_uni_in_;
    uint64_t base = bidi ? config_.max_incoming_streams : config_.max_incoming_uni_streams;
    // Each finished peer stream earns the peer one more. With 100 allowed at a time and 3 closed,
    // the limit becomes 103.
    ++closed;
    // The protocol caps every stream limit at 2^60; a peer that may open
    // that many already has all the credit there is.
    uint64_t next = std::min(closed + base, uint64_t{1} << 60);
    if (next > limit) {
      limit = next;
      (bidi ? max_streams_bidi_queued_ : max_streams_uni_queued_) = true;
    }
  }
  Bump();
}

void Streams::MaybeQueueMaxData() {
  uint64_t window = config_.connection_receive_window;
  // As in Read, credit is renewed once less than half the window is left, here against what was
  // consumed over all streams.
  if (max_data_in_ - data_read_ < window / 2) {
    max_data_in_ = data_read_ + window;
    max_data_queued_ = true;
  }
}

// A flag is cleared only when its frame fitted, so what finds no room waits for a later packet.
void Streams::WriteLimits(PacketWriter& w) {
  if (max_data_queued_ && w.Add(MaxDataFrame{max_data_in_}, {SentFrame::kMaxData})) {
    max_data_queued_ = false;
  }
  if (max_streams_bidi_queued_ && w.Add(MaxStreamsFrame{true, max_bidi_in_}, {SentFrame::kMaxStreamsBidi})) {
    max_streams_bidi_queued_ = false;
  }
  if (max_streams_uni_queued_ && w.Add(MaxStreamsFrame{false, max_uni_in_}, {SentFrame::kMaxStreamsUni})) {
    max_streams_uni_queued_ = false;
  }
}

// A stream leaves the set only when all its queued frames are written. If the packet fills up, the
// flags still set mark what remains, and frames already written are not repeated.
void Streams::WriteStreamControl(PacketWriter& w) {
  for (auto it = stream_control_.begin(); it != stream_control_.end();) {
    auto sit = streams_.find(*it);
    if (sit == streams_.end()) {
      it = stream_control_.erase(it);
      continue;
    }
    auto& s = sit->second;
    bool full = false;
    if (s.reset_queued) {
      // The final size is how far sending got, which the peer needs to settle its flow control
      // count.
      if (w.Add(ResetStreamFrame{s.id, s.reset_code, s.sent_next}, {SentFrame::kResetStream, s.id})) {
        s.reset_queued = false;
      } else {
        full = true;
      }
    }
    if (s.stop_queued && !full) {
      if (w.Add(StopSendingFrame{s.id, s.stop_code}, {SentFrame::kStopSending, s.id})) {
        s.stop_queued = false;
      } else {
        full = true;
      }
    }
    if (s.max_data_queued && !full) {
      if (s.final_size) {
        s.max_data_queued = false;
      } else if (w.Add(MaxStreamDataFrame{s.id, s.recv_max}, {SentFrame::kMaxStreamData, s.id})) {
        s.max_data_queued = false;
      } else {
        full = true;
      }
    }
    if (full) break;
    it = stream_control_.erase(it);
  }
}

// Visits each stream at most once, starting at the cursor and wrapping round; within a stream,
// retransmissions go before new data. lower_bound finds the next stream even if the one at the
// cursor is gone.
void Streams::WriteData(PacketWriter& w) {
  auto it = streams_.lower_bound(rr_cursor_);
  for (size_t visited = 0; visited < streams_.size() && w.room() > 24; ++visited, ++it) {
    if (it == streams_.end()) it = streams_.begin();
    auto& s = it->second;
    if (!s.can_send || s.reset_queued || s.reset_done || s.peer_stopped) continue;
    const uint64_t end = s.out.end();
    while (!s.retx.empty() && w.room() > 24) {
      auto [a, b] = *s.retx.ranges().begin();
      if (a < s.out.base() || s.acked.Contains(a)) {
        // Parts acknowledged since they were marked are skipped. For a range of 100 to 200 with
        // the base at 150, the first 50 bytes are removed.
        uint64_t skip = std::max(a < s.out.base() ? s.out.base() : a, s.acked.ContiguousEnd(a));
        s.retx.Remove(a, std::min(b, skip));
        continue;
      }
      // The header takes at most 1 + 8 + 8 + 2 = 19 bytes, so with more than 24 free the
      // subtraction from the room cannot wrap.
      size_t overhead = 1 + VarintSize(s.id) + VarintSize(a) + 2;
      auto data = s.out.View(a, size_t(std::min<uint64_t>(b - a, w.room() - overhead)));
      uint64_t len = data.size();
      bool fin = s.fin_queued && a + len == end;
      StreamFrame f{s.id, a, data, fin, true};
      w.Put(f, {SentFrame::kStream, s.id, a, len, fin});
      // The view may have ended at a block boundary or at the packet's room; the rest of the range
      // stays for the next pass.
      s.retx.Remove(a, a + len);
      if (fin) s.fin_sent = true;
    }
    // A writer waits for a quarter of the buffer at most: sending wakes it
    // only when it may be waiting.
    const bool writer_may_wait = SendRoom(s) < size_t(config_.stream_send_buffer) / 4;
    while (w.room() > 24) {
      size_t overhead = 1 + VarintSize(s.id) + VarintSize(s.sent_next) + 2;
      uint64_t avail = end - s.sent_next;
      // Only new bytes need credit; the retransmissions above were charged when first sent. The
      // comparison keeps the unsigned difference from wrapping if a limit is below what was sent.
      uint64_t stream_credit = s.send_max > s.sent_next ? s.send_max - s.sent_next : 0;
      uint64_t conn_credit = peer_max_data_ > data_sent_ ? peer_max_data_ - data_sent_ : 0;
      // The tightest bound wins: with 5000 bytes waiting, stream credit of 3000, connection credit
      // of 800 and room for 1190, at most 800 go out.
      auto data = s.out.View(
          s.sent_next, size_t(std::min({avail, stream_credit, conn_credit, uint64_t(w.room() - overhead)})));
      uint64_t len = data.size();
      bool fin = s.fin_queued && !s.fin_sent && s.sent_next + len == end;
      // A FIN without data still goes out when credit is used up, since it costs none.
      if (len == 0 && !fin) break;
      StreamFrame f{s.id, s.sent_next, data, fin, true};
      w.Put(f, {SentFrame::kStream, s.id, s.sent_next, len, fin});
      s.sent_next += len;
      data_sent_ += len;
      if (len && writer_may_wait) Bump();
      if (fin) s.fin_sent = true;
      // The next packet starts with the stream after this one, so a busy stream cannot hold back
      // the others.
      rr_cursor_ = s.id + 1;
      if (fin) break;
    }
  }
}

}  // namespace tarvo::quic
