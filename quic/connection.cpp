/*
 * Runs one end of a QUIC connection as a state machine that is driven from outside by datagrams,
 * application calls and timeouts. Receive splits a datagram into packets, ReceivePacket decrypts
 * each one and ProcessFrames hands its frames to TLS, streams, connection ids, path or loss
 * recovery. CRYPTO data feeds TLS, whose callbacks install keys and queue handshake output; once
 * TLS completes, the peer's transport parameters are checked and applied. The three packet number
 * spaces hold their own keys, received ranges and acknowledgement deadlines. An open connection
 * moves to closing, draining or closed, and the owner is expected to call OnTimeout at the time
 * NextTimeout gives.
 */
#include "quic/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/overloaded.h"
#include "quic/address_token.h"
#include "quic/cubic_sender.h"

namespace tarvo::quic {
namespace {

// Packets kept while their keys are missing; further ones are dropped and left to the peer's
// retransmission.
constexpr size_t kMaxUndecryptable = 16;
// How far past the bytes already given to TLS a CRYPTO frame may end, which bounds the reassembly
// memory.
constexpr uint64_t kMaxCryptoBuffer = 64 * 1024;
// Beyond this many ranges the lowest are forgotten, and packet numbers below the remaining minimum
// then count as duplicates.
constexpr size_t kMaxReceivedRanges = 256;
// The longest a lone in-order application packet waits for its acknowledgement.
constexpr Duration kOurMaxAckDelay = 25 * kMillisecond;
// Upper bound on issued ids, however many the peer is willing to store.
constexpr size_t kMaxLocalIds = 8;

// Space 2 maps to kApplication and not to kEarly. That suits CRYPTO data, because ProcessFrames
// refuses CRYPTO frames in 0-RTT packets.
Level LevelOf(int space) {
  return space == 0 ? Level::kInitial : space == 1 ? Level::kHandshake : Level::kApplication;
}

// The configured sender, or CUBIC with an initial window of 32 datagrams
// and at most 20,000.
std::unique_ptr<CongestionControl> NewSender(const Config& config, size_t datagram_size) {
  ByteCount size = ByteCount(datagram_size);
  std::unique_ptr<CongestionControl> cc;
  // The factory may return null, in which case CUBIC is used as if none were configured.
  if (config.congestion) cc = config.congestion(size);
  if (cc) return cc;
  // Passed by address, so it is static to outlast the senders that use it.
  static const DefaultClock clock;
  return NewCubicSender(&clock, false, size, 32 * size, 20000 * size);
}

}  // namespace

std::string StreamResetError::Text() const {
  return fmt::format("stream reset by {} with code {:#x}", remote_ ? "peer" : "us", code_);
}

// The first four kinds have fixed texts. The others are composed: a local application close with
// code 1 and reason "bye" gives "local application error 0x1: bye".
std::string ConnectionClosedError::Text() const {
  using K = CloseInfo::Kind;
  switch (info_.kind) {
    case K::kIdle:
      return "connection idle timeout";
    case K::kHandshakeTimeout:
      return "handshake timeout";
    case K::kStatelessReset:
      return "connection reset by peer (stateless reset)";
    case K::kNone:
      return "connection closed";
    default:
      break;
  }
  std::string who = info_.kind == K::kPeer ? "peer" : "local";
  std::string what = info_.application ? "application error" : "transport error";
  std::string s = fmt::format("{} {} {:#x}", who, what, info_.code);
  if (!info_.reason.empty()) s += ": " + info_.reason;
  return s;
}

std::string DatagramTooLargeError::Text() const {
  return fmt::format("datagram too large (maximum payload {} bytes)", max_);
}

// Built on the first call; later calls return copies of the same error.
Error StreamLimitError() {
  static const Error e = Error::New("too many open streams");
  return e;
}

// The congestion sender and max_datagram_size_ start from the same size, the configured one raised
// to kMinInitialDatagram if it is smaller. The body fills the parameters to advertise; Client and
// Server still add the connection ids before InitTls encodes them.
Connection::Connection(const Config& config, bool server)
    : config_(config),
      server_(server),
      recovery_(NewSender(config, std::max(config.initial_packet_size, kMinInitialDatagram))),
      max_datagram_size_(std::max(config.initial_packet_size, kMinInitialDatagram)),
      streams_(config_, server, peer_params_) {
  // Integer division drops any part of a millisecond, so a timeout under 1 ms is advertised as 0,
  // which means no timeout.
  local_params_.max_idle_timeout_ms = uint64_t(config_.max_idle_timeout / kMillisecond);
  local_params_.initial_max_data = config_.connection_receive_window;
  local_params_.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  local_params_.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  local_params_.initial_max_stream_data_uni = config_.stream_receive_window;
  local_params_.initial_max_streams_bidi = config_.max_incoming_streams;
  local_params_.initial_max_streams_uni = config_.max_incoming_uni_streams;
  // The protocol does not allow a limit below 2, so a configured 0 or 1 becomes 2. Incoming
  // NEW_CONNECTION_ID frames are later held to this same value.
  local_params_.active_connection_id_limit = std::max<uint64_t>(2, config_.active_connection_id_limit);
  if (config_.enable_datagrams) local_params_.max_datagram_frame_size = config_.max_datagram_frame_size;
}

Connection::~Connection() = default;

// Initial keys follow from the destination id of the client's Initial packets, so both ends can
// compute them before TLS runs. One end's tx secret is the other's rx secret. A client calls this
// again after a Retry, with the id the server chose there.
void Connection::InstallInitialKeys(const ConnectionId& dcid) {
  auto s = DeriveInitialSecrets(dcid.span());
  auto& sp = spaces_[kInitialSpace];
  sp.tx = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, server_ ? s.server : s.client);
  sp.rx = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, server_ ? s.client : s.server);
}

// local_params_ must be complete before this call, since they are encoded into the TLS session
// here. A ticket that unwraps gives a TLS session and the limits the server had last time;
// otherwise the bytes go to TLS as they are, and a client offers no 0-RTT for lack of limits to
// obey. The callbacks capture this, so the object must stay at its address.
Error Connection::InitTls(std::shared_ptr<TlsContext> tls, std::span<const uint8_t> ticket) {
  std::span<const uint8_t> session = ticket;
  if (auto t = UnwrapTicket(ticket)) {
    session = t->first;
    remembered_params_ = t->second;
  }
  bool early = config_.allow_0rtt && (server_ || remembered_params_.has_value());
  TlsSession::Callbacks cb;
  cb.send = [this](Level level, std::span<const uint8_t> data) {
    // 0-RTT and 1-RTT share one packet number space, so any level other than Initial and Handshake
    // lands in space 2.
    int space = level == Level::kInitial ? 0 : level == Level::kHandshake ? 1 : 2;
    auto& out = spaces_[space].crypto_out;
    out.insert(out.end(), data.begin(), data.end());
  };
  cb.secrets = [this](Level level, CipherSuite suite, std::span<const uint8_t> r,
                      std::span<const uint8_t> w) { QueueSecrets(level, suite, r, w); };
  auto s =
      TlsSession::Create(std::move(tls), std::move(cb), EncodeTransportParams(local_params_), session, early);
  if (!s) return s.error();
  tls_ = std::move(*s);
  return {};
}

// TLS calls this as secrets become available. An empty span means no secret for that direction in
// this call, and a key installed earlier stays in place.
void Connection::QueueSecrets(Level level, CipherSuite suite, std::span<const uint8_t> r,
                              std::span<const uint8_t> w) {
  switch (level) {
    case Level::kInitial:
      // Nothing to do: InstallInitialKeys derives these keys from the connection id.
      break;
    case Level::kEarly:
      // The server is handed the read key only when it takes the early data.
      if (!r.empty()) {
        early_rx_ = PacketKeys::FromSecret(suite, r);
        if (server_) early_data_ = EarlyData::kAccepted;
      }
      if (!w.empty()) early_tx_ = PacketKeys::FromSecret(suite, w);
      break;
    case Level::kHandshake:
      if (!r.empty()) spaces_[kHandshakeSpace].rx = PacketKeys::FromSecret(suite, r);
      if (!w.empty()) spaces_[kHandshakeSpace].tx = PacketKeys::FromSecret(suite, w);
      break;
    case Level::kApplication:
      app_suite_ = suite;
      if (!r.empty()) {
        spaces_[kAppSpace].rx = PacketKeys::FromSecret(suite, r);
        // The read key of the next phase is derived ahead, so a packet after a key update by the
        // peer can be tried while the current key stays in place.
        app_rx_next_ = spaces_[kAppSpace].rx.Next();
      }
      if (!w.empty()) spaces_[kAppSpace].tx = PacketKeys::FromSecret(suite, w);
      break;
  }
}

// Builds a client, starts TLS and, if the ticket allows 0-RTT, adopts the remembered limits. The
// handshake idle timeout applies until the handshake completes.
Result<std::unique_ptr<Connection>> Connection::Client(const Config& config, std::shared_ptr<TlsContext> tls,
                                                       const Endpoint& remote, Time now,
                                                       std::span<const uint8_t> ticket) {
  std::unique_ptr<Connection> c(new Connection(config, false));
  c->path_.set_remote(remote);
  // A random id of 8 bytes, the shortest the protocol allows here. It serves as the server's id
  // until the server picks its own.
  c->original_dcid_ = ConnectionId::Random(8);
  c->scid_ = ConnectionId::Random(std::clamp<size_t>(config.connection_id_length, 4, 20));
  // Random and left out of local_params_, because only a server may send a reset token in its
  // transport parameters.
  std::array<uint8_t, 16> token{};
  RandomBytes(token);
  c->cids_.AddFirstLocal(c->scid_, token);
  c->cids_.SetFirstPeer(c->original_dcid_);
  c->local_params_.initial_scid = c->scid_;
  c->InstallInitialKeys(c->original_dcid_);
  // The limit on sending to an unproven address binds servers only.
  c->address_validated_ = true;
  if (auto err = c->InitTls(std::move(tls), ticket)) return err;
  c->last_activity_ = now;
  c->idle_deadline_ = now + config.handshake_idle_timeout;
  // Start comes before the 0-RTT check because it is TLS that delivers the early write key,
  // through QueueSecrets.
  if (auto err = c->tls_->Start()) {
    return Errorf("tls start: {}", err->reason);
  }
  if (c->early_tx_.valid() && c->remembered_params_) {
    // Until the server answers, its remembered limits are the ones to keep.
    c->early_data_ = EarlyData::kOffered;
    c->peer_params_ = *c->remembered_params_;
    c->ApplyPeerLimits(false);
  } else {
    // Without both the key and the remembered limits 0-RTT is not offered, so a key that did
    // arrive is dropped.
    c->early_tx_ = PacketKeys();
  }
  return c;
}

// Builds a server from a client's first Initial packet. After a Retry, first.dcid is the id the
// Retry handed out, and retry_odcid is the one the client used before it. If the client first
// wrote to A and the Retry named B, the parameters carry original_dcid A and retry_scid B, while
// the keys come from B. The client compares both ids in CheckPeerParams.
Result<std::unique_ptr<Connection>> Connection::Server(const Config& config, std::shared_ptr<TlsContext> tls,
                                                       const PacketHeader& first, const Endpoint& remote,
                                                       Time now, std::optional<ConnectionId> retry_odcid,
                                                       bool address_validated) {
  std::unique_ptr<Connection> c(new Connection(config, true));
  c->path_.set_remote(remote);
  c->original_dcid_ = first.dcid;
  c->scid_ = config.id_lane.Random(std::clamp<size_t>(config.connection_id_length, 4, 20));
  // The same token goes to cids_ and into the parameters, so the client learns the one that
  // belongs to this id.
  auto token = c->cids_.TokenFor(c->scid_);
  c->cids_.AddFirstLocal(c->scid_, token);
  c->cids_.SetFirstPeer(first.scid);
  c->local_params_.initial_scid = c->scid_;
  c->local_params_.stateless_reset_token = token;
  if (retry_odcid) {
    c->local_params_.original_dcid = *retry_odcid;
    c->local_params_.retry_scid = first.dcid;
  } else {
    c->local_params_.original_dcid = first.dcid;
  }
  c->address_validated_ = address_validated;
  c->InstallInitialKeys(first.dcid);
  if (auto err = c->InitTls(std::move(tls), {})) return err;
  c->last_activity_ = now;
  c->idle_deadline_ = now + config.handshake_idle_timeout;
  return c;
}

// Packs the TLS ticket together with the peer's parameters, which InitTls takes apart again on a
// later connection. Empty until TLS has a ticket.
std::vector<uint8_t> Connection::ticket() const {
  if (!tls_ || tls_->ticket().empty()) return {};
  return WrapTicket(tls_->ticket(), peer_params_);
}

std::vector<ConnectionId> Connection::LocalIds() const { return cids_.LocalIds(); }

// ---------------------------------------------------------------------------
// Receive path

void Connection::Receive(std::span<uint8_t> datagram, const Endpoint& from, Time now) {
  // A draining connection must stay silent, so what still arrives is ignored.
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  stats_.bytes_received += datagram.size();
  // Until the address is proven, the server may send at most three times this amount; Timers does
  // the comparison.
  if (!address_validated_) bytes_received_unvalidated_ += datagram.size();
  path_.OnDatagramReceived(from, datagram.size());
  if (state_ == State::kClosing) {
    // Answer with the close again so a peer that lost it learns of it.
    close_frame_pending_ = true;
    return;
  }
  // This count rises only for packets that decrypt and pass the checks after it, so an unchanged
  // value marks a datagram that yielded nothing.
  uint64_t before = stats_.packets_received;
  size_t offset = 0;
  // One datagram can carry several packets. With an Initial of 200 bytes and a Handshake packet of
  // 1000, offset goes 0, 200, 1200. The state is tested each round because a packet may close the
  // connection.
  while (offset < datagram.size() && state_ == State::kOpen) {
    auto rest = datagram.subspan(offset);
    auto h = ParseHeader(rest, scid_.size());
    if (!h) break;
    auto packet = rest.first(h->packet_size);
    offset += h->packet_size;
    ReceivePacket(packet, *h, from, now, datagram.size());
  }
  // A stateless reset is made to look like an ordinary packet that cannot be decrypted, so its
  // token is looked for only after normal processing found nothing. There is no one left to
  // answer, hence closed at once, without a closing period.
  if (stats_.packets_received == before && cids_.IsStatelessReset(datagram)) {
    close_info_ = {CloseInfo::Kind::kStatelessReset, false, 0, 0, "stateless reset"};
    state_ = State::kClosed;
    Bump();
  }
}

// Takes one packet through its checks in a fixed order: version negotiation and Retry, connection
// id, keys, decryption, duplicates, then frames. Up to and including decryption a bad packet is
// dropped in silence, because nothing proves who sent it; Fail is used only once the payload has
// opened. Acknowledgement state is updated last, so a packet whose frames cause an error is not
// recorded as received.
void Connection::ReceivePacket(std::span<uint8_t> packet, const PacketHeader& h, const Endpoint& from,
                               Time now, size_t datagram_size) {
  if (h.type == PacketType::kVersionNegotiation) {
    // Once a server Initial has been accepted a version is agreed, and a late negotiation packet
    // means nothing.
    if (server_ || got_server_initial_) return;
    // The reply must carry the client's two ids swapped, which shows that it answers this
    // connection's packet.
    if (!(h.dcid == scid_) || !(h.scid == original_dcid_)) return;
    // A list that contains version 1, the one already in use, is no reason to give up.
    if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return;
    close_info_ = {CloseInfo::Kind::kPeer, false, 0, 0, "no common quic version"};
    state_ = State::kClosed;
    Bump();
    return;
  }
  // 1-RTT packets have no version field, so they are exempt.
  if (h.type != PacketType::kOneRtt && h.version != kVersion1) return;

  if (h.type == PacketType::kRetry) {
    // A client follows at most one Retry, before any other server packet; a non-empty retry_token_
    // marks that one was taken.
    if (server_ || got_server_initial_ || !retry_token_.empty() || h.token.empty()) return;
    // The last 16 bytes are the integrity tag. It covers the rest of the packet together with the
    // id the client first sent to.
    auto body = std::span<const uint8_t>(packet.data(), packet.size() - 16);
    if (RetryIntegrityTag(original_dcid_.span(), body) != h.retry_tag) return;
    cids_.SetFirstPeer(h.scid);
    retry_scid_ = h.scid;
    retry_token_.assign(h.token.begin(), h.token.end());
    InstallInitialKeys(h.scid);
    // Everything sent in Initial packets goes again under the new keys.
    auto& sp = spaces_[kInitialSpace];
    recovery_.ForgetSent(kInitialSpace);
    // With 300 CRYPTO bytes sent so far, the range 0 to 300 is queued again. TLS is not restarted,
    // as its first message stays the same.
    sp.crypto_retx.Add(0, sp.crypto_sent);
    Bump();
    return;
  }

  bool ours = cids_.IsLocal(h.dcid);
  // Until the client has learned the server's own id, its long-header packets still carry the one
  // it made up.
  if (server_ && h.type != PacketType::kOneRtt && h.dcid == original_dcid_) ours = true;
  if (!ours) return;

  SpaceId sid = h.type == PacketType::kInitial     ? kInitialSpace
                : h.type == PacketType::kHandshake ? kHandshakeSpace
                                                   : kAppSpace;
  auto& sp = spaces_[sid];
  if (sp.discarded) return;
  // Only clients send 0-RTT packets.
  if (h.type == PacketType::kZeroRtt && !server_) return;

  const PacketKeys* keys = nullptr;
  if (h.type == PacketType::kZeroRtt) {
    // With the handshake over and no early key, none will come, so the packet is dropped instead
    // of buffered.
    if (handshake_complete_ && !early_rx_.valid()) return;
    keys = early_rx_.valid() ? &early_rx_ : nullptr;
  } else {
    keys = sp.rx.valid() ? &sp.rx : nullptr;
  }
  // Packets can overtake the handshake data that yields their keys. A copy is kept, since the
  // datagram belongs to the caller, and TryBuffered takes it up again.
  if (!keys) {
    if (undecryptable_.size() < kMaxUndecryptable) {
      undecryptable_.emplace_back(std::vector<uint8_t>(packet.begin(), packet.end()), from);
    }
    return;
  }
  // Header protection must be removed from a copy: a failed decryption of a
  // buffered packet must not leave it half-unprotected.
  auto u = RemoveHeaderProtection(packet, h.pn_offset, *keys);
  if (!u) return;
  // Packets carry just the low bytes of their number, and the largest one received supplies the
  // rest. With 1000 (0x3e8) as the largest, a single byte 0xea stands for 1002 (0x3ea).
  uint64_t pn = DecodePacketNumber(sp.largest_recv, u->truncated_pn, u->pn_len);
  size_t header_len = h.pn_offset + u->pn_len;

  std::optional<std::span<uint8_t>> plain;
  bool rotated = false;
  if (h.type == PacketType::kOneRtt) {
    // The key phase bit flips with each key update. A packet in the other phase is either a late
    // one from before the last update, numbered below key_update_pn_, or the first of a new
    // update. If the last update came with packet 500, packet 498 is opened with the previous key.
    bool phase = (u->first & 0x04) != 0;
    if (phase == key_phase_) {
      plain = OpenPayload(packet, header_len, pn, sp.rx);
    } else if (pn < key_update_pn_ && app_rx_prev_.valid()) {
      plain = OpenPayload(packet, header_len, pn, app_rx_prev_);
    } else if (app_rx_next_.valid()) {
      plain = OpenPayload(packet, header_len, pn, app_rx_next_);
      // Counts as an update only if the next key really opened the packet, so a changed bit alone
      // moves no keys.
      rotated = plain.has_value();
    }
  } else {
    plain = OpenPayload(packet, header_len, pn, *keys);
  }
  if (!plain) {
    return;
  }
  // Checked after decryption, because only then is the packet number authenticated. Numbers below
  // the lowest kept range are refused too, since their record may have been pruned and they cannot
  // be told from duplicates.
  if (sp.received.Contains(pn) || (!sp.received.empty() && pn < sp.received.Min())) return;

  // The reserved bits sit at 0x0c in a long header and 0x18 in a short one. They are under header
  // protection, so they count as the peer's error only once the packet is authenticated.
  uint8_t reserved = (u->first & 0x80) ? (u->first & 0x0c) : (u->first & 0x18);
  if (reserved != 0) {
    Fail(ProtocolViolation("reserved header bits set"), now);
    return;
  }
  if (rotated) {
    if (!handshake_confirmed_) {
      Fail(TransportError(TransportCode::kKeyUpdateError, "key update before confirmation"), now);
      return;
    }
    // The order matters: the current key is saved before it is overwritten, and the following key
    // is derived from the new one. The write key advances as well, because the peer expects
    // answers in the new phase.
    app_rx_prev_ = std::move(sp.rx);
    sp.rx = std::move(app_rx_next_);
    app_rx_next_ = sp.rx.Next();
    sp.tx = sp.tx.Next();
    key_phase_ = !key_phase_;
    key_update_pn_ = pn;
  }
  ++stats_.packets_received;

  // The server's first authenticated Initial names the id to send to from now on; later Initials
  // do not change it.
  if (!server_ && h.type == PacketType::kInitial && !got_server_initial_) {
    got_server_initial_ = true;
    cids_.SetFirstPeer(h.scid);
  }
  // Handshake keys can be had only by a client that received the server's reply, so this packet
  // proves the address. The Initial space has no further use.
  if (server_ && h.type == PacketType::kHandshake) {
    address_validated_ = true;
    DiscardSpace(kInitialSpace);
  }

  bool eliciting = false;
  // Kept for RETIRE_CONNECTION_ID, whose handler is told which id the current packet was sent to.
  packet_dcid_ = h.dcid;
  if (auto err = ProcessFrames(sid, h.type, *plain, now, eliciting, from)) {
    Fail(*err, now);
    return;
  }
  if (state_ == State::kClosed) return;

  sp.received.Add(pn, pn + 1);
  // Drops the lowest range. Of 0-2 and 5-8 the first goes, the minimum becomes 5, and a late
  // packet 4 is then refused above.
  while (sp.received.count() > kMaxReceivedRanges)
    sp.received.Remove(0, sp.received.ranges().begin()->second);
  // Must be computed before largest_recv moves: after packet 10, packet 8 is reordered.
  bool reordered = int64_t(pn) < sp.largest_recv;
  if (int64_t(pn) > sp.largest_recv) {
    sp.largest_recv = int64_t(pn);
    sp.largest_recv_time = now;
    // A newer packet from another address: the peer moved (a new source
    // port after a NAT rebinding or port hopping). Follow it, but send no
    // more than three times what arrived there until it answers a challenge.
    if (server_ && sid == kAppSpace && handshake_confirmed_ && from != path_.remote()) {
      // A new peer id for a new path, when one is spare, so the two cannot
      // be linked.
      if (path_.OnPeerAddress(from, now, recovery_.rtt().PTO(true))) cids_.Rotate();
      Bump();
    }
  }
  if (eliciting) {
    sp.ack_needed = true;
    ++sp.unacked_eliciting;
    // Handshake packets, each second ack-eliciting packet and reordered ones are acknowledged at
    // once, so the peer's handshake and loss detection do not wait. Otherwise the deadline is 25
    // ms away, and min keeps an earlier one.
    if (sid != kAppSpace || sp.unacked_eliciting >= 2 || reordered) {
      sp.ack_deadline = now;
    } else {
      sp.ack_deadline = std::min(sp.ack_deadline, now + kOurMaxAckDelay);
    }
  }
  path_.OnPacketProcessed(datagram_size);
  Touch(now, true);
  // The packet may have brought the keys that buffered packets were waiting for.
  if (!undecryptable_.empty()) TryBuffered(now);
}

// Retries the packets that came before their keys. The list is moved out first, because
// ReceivePacket can add to undecryptable_ and can call this method again in the middle of the
// loop.
void Connection::TryBuffered(Time now) {
  auto pending = std::move(undecryptable_);
  undecryptable_.clear();
  for (auto& [bytes, from] : pending) {
    // Once the connection is no longer open, the remaining packets are dropped.
    if (state_ != State::kOpen) return;
    auto h = ParseHeader(bytes, scid_.size());
    if (!h) continue;
    SpaceId sid = h->type == PacketType::kInitial     ? kInitialSpace
                  : h->type == PacketType::kHandshake ? kHandshakeSpace
                                                      : kAppSpace;
    bool ready = h->type == PacketType::kZeroRtt ? early_rx_.valid() : spaces_[sid].rx.valid();
    if (!ready) {
      // Still no key: the packet goes back for a later attempt.
      undecryptable_.emplace_back(std::move(bytes), from);
      continue;
    }
    ReceivePacket(std::span<uint8_t>(bytes).first(h->packet_size), *h, from, now, bytes.size());
  }
}

// Decodes and dispatches the frames in order and returns the first error, which the caller passes
// to Fail. Frames ahead of the bad one have already taken effect by then.
std::optional<TransportError> Connection::ProcessFrames(SpaceId space, PacketType type,
                                                        std::span<const uint8_t> payload, Time now,
                                                        bool& eliciting, const Endpoint& from) {
  Reader r(payload);
  // The protocol forbids a packet without any frame.
  if (r.empty()) return ProtocolViolation("packet without frames");
  (void)from;
  while (!r.empty()) {
    Frame f;
    if (auto err = DecodeFrame(r, f)) return err;
    uint64_t ft = FrameType(f);
    bool handshake_level = type == PacketType::kInitial || type == PacketType::kHandshake;
    if (handshake_level) {
      // CONNECTION_CLOSE is matched by its type value, so that just the transport form passes. The
      // application form must not appear before 1-RTT keys protect it.
      bool allowed = std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PingFrame>(f) ||
                     std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f) ||
                     ft == frame_type::kConnectionClose;
      if (!allowed) return ProtocolViolation("frame not allowed in handshake packets", ft);
    } else if (type == PacketType::kZeroRtt) {
      // These frames answer something the server sent or belong to the handshake, and a client
      // sending 0-RTT has no cause for them yet.
      bool banned =
          std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f) ||
          std::holds_alternative<HandshakeDoneFrame>(f) || std::holds_alternative<NewTokenFrame>(f) ||
          std::holds_alternative<PathResponseFrame>(f) || std::holds_alternative<RetireConnectionIdFrame>(f);
      if (banned) return ProtocolViolation("frame not allowed in 0-RTT packets", ft);
    }
    // One such frame is enough to make the whole packet call for an acknowledgement.
    if (IsAckEliciting(f)) eliciting = true;

    std::optional<TransportError> err;
    // The handlers return nothing and report through err, which is examined once after the visit.
    std::visit(Overloaded{
                   [&](const PaddingFrame&) {},
                   [&](const PingFrame&) {},
                   [&](const AckFrame& a) { err = OnAck(space, a, now); },
                   [&](const CryptoFrame& c) {
                     err = OnCrypto(space, c);
                     // Any CRYPTO frame may be the one that completes TLS, so progress is checked
                     // after each.
                     if (!err) err = OnHandshakeProgress(now);
                   },
                   [&](const NewTokenFrame&) {
                     if (server_) err = ProtocolViolation("NEW_TOKEN from a client", ft);
                   },
                   [&](const StreamFrame& s) { err = streams_.OnStream(s); },
                   [&](const MaxDataFrame& m) { streams_.OnMaxData(m); },
                   [&](const MaxStreamDataFrame& m) { err = streams_.OnMaxStreamData(m); },
                   [&](const MaxStreamsFrame& m) { streams_.OnMaxStreams(m); },
                   [&](const DataBlockedFrame&) {},
                   [&](const StreamDataBlockedFrame& b) { err = streams_.OnStreamDataBlocked(b); },
                   [&](const StreamsBlockedFrame&) {},
                   [&](const NewConnectionIdFrame& n) {
                     err = cids_.OnNewConnectionId(n, local_params_.active_connection_id_limit);
                   },
                   [&](const RetireConnectionIdFrame& rc) {
                     bool retired = false;
                     err = cids_.OnRetire(rc, packet_dcid_, on_id_change, retired);
                     // A retired id leaves the peer one short, so a replacement is issued.
                     if (retired) IssueConnectionIds();
                   },
                   [&](const PathChallengeFrame& p) { path_.OnChallenge(p.data); },
                   [&](const PathResponseFrame& pr) {
                     if (path_.OnResponse(pr.data)) Bump();
                   },
                   [&](const ConnectionCloseFrame& c) {
                     close_info_.kind = CloseInfo::Kind::kPeer;
                     close_info_.application = c.application;
                     close_info_.code = c.error_code;
                     close_info_.frame_type = c.frame_type;
                     close_info_.reason.assign(c.reason.begin(), c.reason.end());
                     // The peer has already closed, so no close frame is sent back.
                     EnterDraining(now);
                   },
                   [&](const HandshakeDoneFrame&) {
                     if (server_) {
                       err = ProtocolViolation("HANDSHAKE_DONE from a client", ft);
                       return;
                     }
                     // The frame can arrive more than once, and just the first confirms the
                     // handshake. Until then the client keeps its Handshake keys, as the server
                     // may still need those packets.
                     if (!handshake_confirmed_) {
                       handshake_confirmed_ = true;
                       DiscardSpace(kHandshakeSpace);
                       Bump();
                     }
                   },
                   [&](const DatagramFrame& d) {
                     if (!config_.enable_datagrams) {
                       err = ProtocolViolation("datagram not negotiated", ft);
                       return;
                     }
                     // A full queue drops the arriving datagram. Its packet is acknowledged all
                     // the same, so the sender does not learn of the drop from this.
                     if (dgram_in_.size() < config_.received_datagram_queue) {
                       dgram_in_.emplace_back(d.data.begin(), d.data.end());
                       Bump();
                     }
                   },
                   [&](const ResetStreamFrame& rs) { err = streams_.OnResetStream(rs); },
                   [&](const StopSendingFrame& ss) { err = streams_.OnStopSending(ss); },
               },
               f);
    if (err) return err;
    // A frame may have ended the connection; what follows it in the packet is ignored.
    if (state_ != State::kOpen) return std::nullopt;
  }
  return std::nullopt;
}

// Puts CRYPTO data in order for TLS. With 100 bytes read, a frame for 150 to 200 waits in
// crypto_in; one for 80 to 150 is then cut to start at 100, and the loop delivers both and leaves
// crypto_read at 200. Data that was read before is dropped without error.
std::optional<TransportError> Connection::OnCrypto(SpaceId space, const CryptoFrame& f) {
  auto& sp = spaces_[space];
  uint64_t end = f.offset + f.data.size();
  if (end <= sp.crypto_read) return std::nullopt;
  if (end - sp.crypto_read > kMaxCryptoBuffer) {
    return TransportError(TransportCode::kCryptoBufferExceeded, "crypto data too far ahead",
                          frame_type::kCrypto);
  }
  uint64_t start = std::max(f.offset, sp.crypto_read);
  auto data = f.data.subspan(size_t(start - f.offset));
  auto& slot = sp.crypto_in[start];
  // If two frames start at the same offset, the longer one is kept.
  if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
  // Hand the contiguous prefix to TLS.
  while (!sp.crypto_in.empty()) {
    auto it = sp.crypto_in.begin();
    if (it->first > sp.crypto_read) break;
    uint64_t chunk_end = it->first + it->second.size();
    if (chunk_end > sp.crypto_read) {
      auto piece = std::span<const uint8_t>(it->second).subspan(size_t(sp.crypto_read - it->first));
      // The position moves on and the entry is erased before TLS runs, so this state is consistent
      // during its callbacks. The bytes are copied because erasing the entry frees them.
      sp.crypto_read = chunk_end;
      std::vector<uint8_t> copy(piece.begin(), piece.end());
      sp.crypto_in.erase(it);
      if (auto err = tls_->Provide(LevelOf(space), copy)) return err;
    } else {
      sp.crypto_in.erase(it);
    }
  }
  return std::nullopt;
}

// Checks the peer's transport parameters and puts them into force. The connection ids in them must
// match those seen in the packet headers, which are not otherwise covered by the TLS handshake.
// Nothing is stored in peer_params_ until the checks have passed.
std::optional<TransportError> Connection::CheckPeerParams() {
  // Decoded afresh: the remembered values must not stand in for any the
  // server left out this time.
  TransportParams fresh;
  auto err = DecodeTransportParams(tls_->peer_params(), !server_, fresh);
  if (err) return err;
  if (!fresh.initial_scid || !(*fresh.initial_scid == cids_.peer_id())) {
    return TransportError(TransportCode::kTransportParameterError, "initial source id mismatch");
  }
  if (!server_) {
    if (!(*fresh.original_dcid == original_dcid_)) {
      return TransportError(TransportCode::kTransportParameterError, "original destination id mismatch");
    }
    // Works both ways: after a Retry its id must be repeated, and without one the parameter must
    // be absent.
    bool retry_ok = retry_scid_ ? (fresh.retry_scid && *fresh.retry_scid == *retry_scid_) : !fresh.retry_scid;
    if (!retry_ok) {
      return TransportError(TransportCode::kTransportParameterError, "retry source id mismatch");
    }
    if (fresh.stateless_reset_token) cids_.SetFirstPeerToken(*fresh.stateless_reset_token);
  }
  bool rejected = false;
  if (early_data_ == EarlyData::kOffered) {
    if (tls_->early_data_accepted()) {
      // A server that took our early data may not lower a limit it could
      // already have been held to.
      const auto& r = *remembered_params_;
      bool lowered = fresh.initial_max_data < r.initial_max_data ||
                     fresh.initial_max_stream_data_bidi_local < r.initial_max_stream_data_bidi_local ||
                     fresh.initial_max_stream_data_bidi_remote < r.initial_max_stream_data_bidi_remote ||
                     fresh.initial_max_stream_data_uni < r.initial_max_stream_data_uni ||
                     fresh.initial_max_streams_bidi < r.initial_max_streams_bidi ||
                     fresh.initial_max_streams_uni < r.initial_max_streams_uni ||
                     fresh.active_connection_id_limit < r.active_connection_id_limit ||
                     fresh.max_datagram_frame_size < r.max_datagram_frame_size;
      if (lowered) return ProtocolViolation("0-RTT accepted with lower limits than remembered");
      early_data_ = EarlyData::kAccepted;
    } else {
      rejected = true;
    }
    // Accepted or not, 0-RTT sending ends here, because 1-RTT takes over.
    early_tx_ = PacketKeys();
  }
  peer_params_ = fresh;
  have_peer_params_ = true;
  // Limits come before the restart, so streams that start over are held to the fresh values and
  // not to the remembered ones.
  ApplyPeerLimits(!rejected);
  if (rejected) OnEarlyDataRejected();
  // The peer's acknowledgement delay is part of the probe timeout, which also sets the idle and
  // closing periods.
  recovery_.rtt().SetMaxAckDelay(Duration(peer_params_.max_ack_delay_ms) * kMillisecond);
  return std::nullopt;
}

void Connection::ApplyPeerLimits(bool keep_higher) { streams_.ApplyPeerLimits(keep_higher); }

void Connection::OnEarlyDataRejected() {
  // The server never saw any 0-RTT packet: none of them counts as in
  // flight or lost, and every stream starts over from its first byte in
  // 1-RTT packets. Datagrams among them are gone, as datagrams may be.
  early_data_ = EarlyData::kRejected;
  recovery_.ForgetRejectedEarlyData(*this);
  streams_.RestartSending();
  Bump();
}

// Runs after each CRYPTO frame but acts once, when TLS reports completion. The parameters are
// checked first, so that a failure leaves handshake_complete_ false.
std::optional<TransportError> Connection::OnHandshakeProgress(Time now) {
  if (handshake_complete_ || !tls_->complete()) return std::nullopt;
  if (auto err = CheckPeerParams()) return err;
  handshake_complete_ = true;
  if (!early_rx_.valid()) {
    // 0-RTT packets kept for keys that never came.
    std::erase_if(undecryptable_, [&](const auto& d) {
      auto h = ParseHeader(d.first, scid_.size());
      return !h || h->type == PacketType::kZeroRtt;
    });
  }
  if (server_) {
    // For a server, completion is also confirmation. The client has to be told, so HANDSHAKE_DONE
    // is marked for sending.
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(kHandshakeSpace);
  }
  // Needs handshake_complete_ and the peer's id limit, both set just above.
  IssueConnectionIds();
  // Replaces the handshake timeout with the negotiated idle timeout.
  Touch(now, true);
  Bump();
  return std::nullopt;
}

// Tops up the ids the peer may use for us: a peer limit of 2 gives 2, a limit of 100 gives 8.
void Connection::IssueConnectionIds() {
  if (!handshake_complete_) return;
  size_t want = std::min<size_t>(kMaxLocalIds, peer_params_.active_connection_id_limit);
  cids_.Issue(want, scid_.size(), config_.id_lane, on_id_change);
}

void Connection::OnPathChange() {
  if (server_ || !handshake_complete_ || state_ != State::kOpen) return;
  if (handshake_confirmed_) cids_.Rotate();
  // The server learns of the new address only from a packet sent there; a
  // client that has nothing in flight would otherwise stay silent while the
  // server keeps sending to the address it left. Full size, so the server's
  // amplification limit leaves room for its challenge and a retransmission.
  ping_pending_ = true;
  path_ping_pad_ = true;
  Bump();
}

// Converts the reported delay to time for the RTT estimate. The unit is a power of two of
// microseconds, with exponent 3 until the peer's parameters are known: 1000 << 3 is 8000
// microseconds, or 8 ms. Initial and Handshake packets are acknowledged without delay, so theirs
// counts as 0.
std::optional<TransportError> Connection::OnAck(SpaceId space, const AckFrame& ack, Time now) {
  Duration delay = 0;
  if (space == kAppSpace) {
    uint64_t exp = have_peer_params_ ? peer_params_.ack_delay_exponent : 3;
    delay = Duration(std::min<uint64_t>(ack.ack_delay, uint64_t(1) << 40) << exp) * kMicrosecond;
    // A confirmed peer has promised a maximum delay, so a larger report is cut to it and cannot
    // hide real path latency.
    if (handshake_confirmed_) delay = std::min(delay, recovery_.rtt().MaxAckDelay());
  }
  return recovery_.OnAck(space, ack, delay, now, *this);
}

// Marks the content of lost packets for sending again. Packets are not resent as they were: each
// record returns to the part that owns the data, which builds new frames from it.
void Connection::Requeue(PacketSpace space, std::span<const SentFrame> frames) {
  auto& sp = spaces_[space];
  for (const auto& r : frames) {
    switch (r.kind) {
      case SentFrame::kCrypto:
        // a is the offset and b the length, so a record of 100 and 50 adds 100 to 150. A discarded
        // space has no keys left to send with.
        if (!sp.discarded) sp.crypto_retx.Add(r.a, r.a + r.b);
        break;
      case SentFrame::kStream:
      case SentFrame::kMaxData:
      case SentFrame::kMaxStreamData:
      case SentFrame::kMaxStreamsBidi:
      case SentFrame::kMaxStreamsUni:
      case SentFrame::kResetStream:
      case SentFrame::kStopSending:
        streams_.Requeue(r);
        break;
      case SentFrame::kNewCid:
      case SentFrame::kRetireCid:
        cids_.Requeue(r);
        break;
      case SentFrame::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      // Acknowledgements are not repeated, since a later one carries newer ranges.
      case SentFrame::kAckOfAck:
        break;
      case SentFrame::kPathChallenge:
        path_.Requeue(r);
        break;
    }
  }
}

// Called by recovery_ for a packet the peer has received. A path-MTU probe reports its size as
// usable, and the frame records let streams release or complete what was delivered.
void Connection::OnPacketAcked(PacketSpace, const SentPacket& p, std::span<const SentFrame> frames) {
  if (p.mtu_probe) OnMtuProbeResult(p.size, true);
  for (const auto& r : frames) {
    if (r.kind == SentFrame::kPathChallenge) {
      path_.OnChallengeAcked();
    } else {
      streams_.OnAcked(r);
    }
  }
}

void Connection::OnPacketLost(PacketSpace space, const SentPacket& p, std::span<const SentFrame> frames) {
  if (p.mtu_probe) {
    // A probe too large for the path says nothing about congestion.
    OnMtuProbeResult(p.size, false);
    return;
  }
  // Probes returned above, so they are not in this count and their frames are not queued again.
  ++stats_.packets_lost;
  Requeue(space, frames);
}

// Ends a packet number space for good. Repeated calls do nothing, which matters because each
// Handshake packet a server gets calls this for the Initial space. Clearing ack_needed and the
// deadline keeps a dead space from waking the timer.
void Connection::DiscardSpace(SpaceId space) {
  auto& sp = spaces_[space];
  if (sp.discarded) return;
  sp.discarded = true;
  recovery_.Discard(space);
  sp.ack_needed = false;
  sp.ack_deadline = kInfiniteTime;
  sp.rx = PacketKeys();
  sp.tx = PacketKeys();
  sp.crypto_retx.clear();
  sp.crypto_in.clear();
}

// Zero means no timeout on that side, so it must not win the minimum: 30 s against 0 gives 30 s,
// 30 s against 10 s gives 10 s, and 0 on both sides gives 0.
Duration Connection::IdleTimeout() const {
  Duration local = config_.max_idle_timeout;
  Duration peer = have_peer_params_ ? Duration(peer_params_.max_idle_timeout_ms) * kMillisecond : 0;
  if (local == 0) return peer;
  if (peer == 0) return local;
  return std::min(local, peer);
}

// Restarts the idle and keep-alive timers. A received packet does so each time, whereas with
// received false just the first call after a reception counts; otherwise a sender that keeps
// probing a dead peer would never time out.
void Connection::Touch(Time now, bool received) {
  if (received) {
    last_activity_ = now;
    eliciting_since_receive_ = false;
  } else {
    if (eliciting_since_receive_) return;
    eliciting_since_receive_ = true;
    last_activity_ = now;
  }
  Duration idle = handshake_complete_ ? IdleTimeout() : config_.handshake_idle_timeout;
  if (idle > 0) {
    // At least three probe timeouts, so that on a slow path a lost packet can be repeated before
    // the connection gives up.
    idle = std::max(idle, 3 * recovery_.rtt().PTO(true));
    idle_deadline_ = last_activity_ + idle;
  } else {
    idle_deadline_ = kInfiniteTime;
  }
  keep_alive_at_ = kInfiniteTime;
  if (handshake_complete_ && config_.keep_alive_period > 0) {
    Duration period = config_.keep_alive_period;
    // At most half the idle time, which leaves room for the ping and its answer: with 30 s idle
    // and a 20 s period, the ping is due after 15 s.
    if (idle > 0) period = std::min(period, idle / 2);
    keep_alive_at_ = last_activity_ + period;
  }
}

Error Connection::CloseError() const {
  CloseInfo info = close_info_;
  if (info.kind == CloseInfo::Kind::kNone) info.kind = CloseInfo::Kind::kLocal;
  return Error(std::make_shared<ConnectionClosedError>(info));
}

// Closes on a protocol error. Only an open connection changes, so the first cause is the one
// reported. The closing state lasts three probe timeouts, during which Receive answers late
// packets with the close frame.
void Connection::Fail(const TransportError& e, Time now) {
  if (state_ != State::kOpen) return;
  close_info_ = {CloseInfo::Kind::kLocal, false, e.code, e.frame_type, e.reason};
  state_ = State::kClosing;
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * recovery_.rtt().PTO(false);
  Bump();
}

// The application's counterpart of Fail, with the same single transition and closing period; the
// close is marked as an application error.
void Connection::Close(uint64_t app_code, std::string reason, Time now) {
  if (state_ != State::kOpen) return;
  close_info_ = {CloseInfo::Kind::kLocal, true, app_code, 0, std::move(reason)};
  state_ = State::kClosing;
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * recovery_.rtt().PTO(false);
  Bump();
}

// Reached when the peer closes. close_frame_pending_ stays as it is, and the state lasts just long
// enough to absorb packets still under way.
void Connection::EnterDraining(Time now) {
  state_ = State::kDraining;
  close_deadline_ = now + 3 * recovery_.rtt().PTO(false);
  Bump();
}

// ---------------------------------------------------------------------------
// Streams and datagrams

Result<uint64_t> Connection::OpenStream(bool bidi) {
  if (state_ != State::kOpen) return CloseError();
  return streams_.Open(bidi);
}

std::optional<uint64_t> Connection::AcceptStream(bool bidi) { return streams_.Accept(bidi); }

Result<size_t> Connection::WriteStream(uint64_t id, std::span<const uint8_t> data, bool fin) {
  if (state_ != State::kOpen) return CloseError();
  return streams_.Write(id, data, fin);
}

Result<Connection::ReadResult> Connection::ReadStream(uint64_t id, std::span<uint8_t> out) {
  // A stream that still exists can be read after the close, so data that arrived in time is not
  // lost.
  if (state_ != State::kOpen && !streams_.Exists(id)) return CloseError();
  auto r = streams_.Read(id, out);
  if (!r) return r.error();
  // Once closing, a read that finds nothing more learns why.
  if (r->bytes == 0 && !r->fin && state_ != State::kOpen) return CloseError();
  return ReadResult{r->bytes, r->fin};
}

void Connection::ResetStream(uint64_t id, uint64_t code) { streams_.Reset(id, code); }

void Connection::StopSending(uint64_t id, uint64_t code) { streams_.StopSending(id, code); }

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::span<const uint8_t> label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) const {
  // The exported secret is offered only after the handshake, when the peer's parameters have been
  // checked too.
  if (!tls_ || !handshake_complete_) return Error::New("tls: export keying material: handshake not complete");
  return tls_->ExportKeyingMaterial(label, context, length);
}

// True once the connection is no longer open, so that a waiting caller goes on to the read and
// gets the remaining data or the close error.
bool Connection::StreamReadable(uint64_t id) const { return state_ != State::kOpen || streams_.Readable(id); }

bool Connection::StreamWritable(uint64_t id, size_t want) const {
  // As for reading: the write that follows returns the close error instead of leaving the caller
  // to wait.
  return state_ != State::kOpen || streams_.Writable(id, want);
}

// The largest payload that fits both one packet and the peer's frame limit, or 0 while datagrams
// cannot be used. During 0-RTT the remembered limits stand in for the peer's parameters.
size_t Connection::MaxDatagramPayload() const {
  bool early = early_data_ == EarlyData::kOffered;
  if (!config_.enable_datagrams || !(have_peer_params_ || early) ||
      peer_params_.max_datagram_frame_size == 0) {
    return 0;
  }
  // First byte, peer id, a 4-byte packet number, the tag, then frame type and a 2-byte length.
  // With an 8-byte id and a 16-byte tag that is 32, so a 1200-byte packet leaves 1168.
  size_t overhead = 1 + cids_.peer_id().size() + 4 + kAeadTagSize + 1 + 2;
  // A 0-RTT packet's long header: version, both ids, a length field.
  if (early) overhead += 4 + 2 + scid_.size() + 2;
  size_t by_packet = max_datagram_size_ > overhead ? max_datagram_size_ - overhead : 0;
  // The peer's limit covers the whole frame, so type and length come off it: 1000 leaves 997.
  uint64_t by_peer = peer_params_.max_datagram_frame_size > 3 ? peer_params_.max_datagram_frame_size - 3 : 0;
  return size_t(std::min<uint64_t>(by_packet, by_peer));
}

// Queues one datagram or says why it cannot. Success means queued, not sent or delivered.
Error Connection::SendDatagram(std::span<const uint8_t> payload) {
  if (state_ != State::kOpen) return CloseError();
  if (!config_.enable_datagrams) return Error::New("datagrams are not enabled");
  // Before completion datagrams can travel only as 0-RTT, under the remembered limits.
  if (!handshake_complete_ && early_data_ != EarlyData::kOffered) {
    return Error::New("datagrams before the handshake completed");
  }
  if (peer_params_.max_datagram_frame_size == 0) {
    return Error::New("datagrams are not supported by the peer");
  }
  size_t max = MaxDatagramPayload();
  if (payload.size() > max) return Error(std::make_shared<DatagramTooLargeError>(max));
  // Unreliable by nature: when the queue is full the oldest goes.
  dgram_out_.Push(payload);
  return {};
}

std::optional<std::vector<uint8_t>> Connection::ReceiveDatagram() {
  if (dgram_in_.empty()) return std::nullopt;
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  return d;
}

// Passes ownership to recovery_. This may be done on a running connection.
void Connection::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  recovery_.SetCongestionControl(std::move(cc));
}

// ---------------------------------------------------------------------------
// Timers

TimerInputs Connection::Timers() const {
  // A snapshot of the connection state that the loss timer depends on. It is taken anew for each
  // query, so recovery_ does not work from stale flags.
  TimerInputs in;
  in.server = server_;
  in.handshake_complete = handshake_complete_;
  in.handshake_confirmed = handshake_confirmed_;
  // The threefold limit on an unproven address: after 1200 bytes received, 3599 sent is not yet
  // blocked and 3600 is.
  in.amplification_blocked =
      !address_validated_ && 3 * bytes_received_unvalidated_ <= bytes_sent_unvalidated_;
  in.handshake_keys = spaces_[kHandshakeSpace].tx.valid();
  in.last_activity = last_activity_;
  return in;
}

// The earliest moment at which OnTimeout has work to do. While closing or draining that is just
// the end of the period, and a closed connection has none.
Time Connection::NextTimeout() const {
  if (state_ == State::kClosed) return kInfiniteTime;
  if (state_ != State::kOpen) return close_deadline_;
  Time t = std::min(idle_deadline_, recovery_.LossTimer(Timers()));
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    // Acknowledgements of 0-RTT packets wait for 1-RTT keys to go out.
    if (i == kAppSpace && !handshake_complete_) continue;
    if (!sp.discarded && sp.ack_needed) t = std::min(t, sp.ack_deadline);
  }
  t = std::min(t, keep_alive_at_);
  t = std::min(t, path_.deadline());
  // pacing_wait is a point in time, like the other deadlines, with 0 meaning that pacing holds
  // nothing back.
  if (recovery_.pacing_wait() > 0) t = std::min(t, recovery_.pacing_wait());
  return t;
}

// Handles whatever is due at now. Each deadline is compared again, so a call that comes early does
// no harm.
void Connection::OnTimeout(Time now) {
  if (state_ == State::kClosed) return;
  if (state_ != State::kOpen) {
    if (now >= close_deadline_) {
      state_ = State::kClosed;
      Bump();
    }
    return;
  }
  // An idle connection closes without a closing period or a close frame. Expiry before completion
  // is reported as a handshake timeout.
  if (now >= idle_deadline_) {
    close_info_.kind = handshake_complete_ ? CloseInfo::Kind::kIdle : CloseInfo::Kind::kHandshakeTimeout;
    state_ = State::kClosed;
    Bump();
    return;
  }
  if (path_.OnTimeout(now)) Bump();
  // pto_count rises only when OnLossTimeout returns true, so a timer that fired without that
  // result is not counted.
  if (recovery_.LossTimer(Timers()) <= now && recovery_.OnLossTimeout(now, Timers(), *this)) {
    ++stats_.pto_count;
  }
  if (keep_alive_at_ <= now) {
    ping_pending_ = true;
    // Disarmed until Touch sets it again, so one quiet period asks for a single ping.
    keep_alive_at_ = kInfiniteTime;
  }
  recovery_.OnPacingTimer(now);
}

}  // namespace tarvo::quic
