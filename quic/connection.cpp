#include "quic/connection.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/vellquic/congestion/chooser.h"
#include "quic/address_token.h"

namespace tarvo::quic {
namespace {

constexpr size_t kMinInitialDatagram = 1200;
constexpr size_t kMaxUndecryptable = 16;
constexpr uint64_t kMaxCryptoBuffer = 64 * 1024;
constexpr size_t kMaxAckRangesSent = 32;
constexpr size_t kMaxReceivedRanges = 256;
constexpr uint64_t kOurAckDelayExponent = 3;
constexpr Duration kOurMaxAckDelay = 25 * kMillisecond;
constexpr size_t kMaxLocalIds = 8;
constexpr size_t kDatagramQueue = 256;

bool IsBidi(uint64_t id) { return (id & 0x2) == 0; }
bool IsServerInitiated(uint64_t id) { return (id & 0x1) != 0; }

Level LevelOf(int space) {
  return space == 0 ? Level::kInitial : space == 1 ? Level::kHandshake : Level::kApplication;
}

TransportError Violation(std::string reason, uint64_t frame_type = 0) {
  return TransportError(TransportCode::kProtocolViolation, std::move(reason), frame_type);
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

class StreamError : public ErrorNode {
 public:
  StreamError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

Error StreamErr(std::string text) {
  return Error(std::make_shared<StreamError>(std::move(text)));
}

std::unique_ptr<CongestionControl> NewDefaultSender(ByteCount packet_size) {
  static const DefaultClock clock;
  return corvane::vellquic::congestion::NewDefaultCongestionControl(&clock, packet_size);
}

// A ticket as callers hold it: the TLS session and the server's transport
// parameters that 0-RTT must keep to. Raw TLS tickets (no magic) still
// resume, without 0-RTT.
constexpr uint8_t kTicketMagic[] = {'T', 'q', 0x00, 0x01};

std::vector<uint8_t> WrapTicket(std::span<const uint8_t> session, const TransportParams& p) {
  std::vector<uint8_t> out(std::begin(kTicketMagic), std::end(kTicketMagic));
  Writer w(out);
  w.Varint(session.size());
  w.Bytes(session);
  const uint64_t values[] = {p.initial_max_data,
                             p.initial_max_stream_data_bidi_local,
                             p.initial_max_stream_data_bidi_remote,
                             p.initial_max_stream_data_uni,
                             p.initial_max_streams_bidi,
                             p.initial_max_streams_uni,
                             p.active_connection_id_limit,
                             p.max_datagram_frame_size};
  w.Varint(std::size(values));
  for (uint64_t v : values) w.Varint(v);
  return out;
}

// Splits a wrapped ticket; nullopt for anything else.
std::optional<std::pair<std::span<const uint8_t>, TransportParams>> UnwrapTicket(
    std::span<const uint8_t> ticket) {
  if (ticket.size() < sizeof(kTicketMagic) ||
      !std::equal(std::begin(kTicketMagic), std::end(kTicketMagic), ticket.begin())) {
    return std::nullopt;
  }
  Reader r(ticket.subspan(sizeof(kTicketMagic)));
  auto len = r.Varint();
  if (!len || *len > r.remaining()) return std::nullopt;
  auto session = r.Bytes(size_t(*len));
  auto n = r.Varint();
  if (!session || !n || *n < 8) return std::nullopt;
  uint64_t v[8];
  for (auto& x : v) {
    auto got = r.Varint();
    if (!got) return std::nullopt;
    x = *got;
  }
  TransportParams p;
  p.initial_max_data = v[0];
  p.initial_max_stream_data_bidi_local = v[1];
  p.initial_max_stream_data_bidi_remote = v[2];
  p.initial_max_stream_data_uni = v[3];
  p.initial_max_streams_bidi = std::min<uint64_t>(v[4], uint64_t{1} << 60);
  p.initial_max_streams_uni = std::min<uint64_t>(v[5], uint64_t{1} << 60);
  p.active_connection_id_limit = std::max<uint64_t>(v[6], 2);
  p.max_datagram_frame_size = v[7];
  return std::pair{*session, p};
}

}  // namespace

std::string StreamResetError::Text() const {
  return fmt::format("stream reset by {} with code {:#x}", remote_ ? "peer" : "us", code_);
}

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

Error StreamLimitError() {
  static const Error e = Error::New("too many open streams");
  return e;
}

Connection::Connection(const Config& config, bool server)
    : config_(config), server_(server), max_datagram_size_(config.initial_packet_size) {
  if (max_datagram_size_ < kMinInitialDatagram) max_datagram_size_ = kMinInitialDatagram;
  if (config_.congestion) cc_ = config_.congestion(ByteCount(max_datagram_size_));
  if (!cc_) cc_ = NewDefaultSender(ByteCount(max_datagram_size_));
  cc_->SetRTTStatsProvider(&rtt_);
  ccx_ = cc_->Extended();

  max_bidi_in_ = config_.max_incoming_streams;
  max_uni_in_ = config_.max_incoming_uni_streams;
  max_data_in_ = config_.connection_receive_window;

  local_params_.max_idle_timeout_ms = uint64_t(config_.max_idle_timeout / kMillisecond);
  local_params_.initial_max_data = config_.connection_receive_window;
  local_params_.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  local_params_.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  local_params_.initial_max_stream_data_uni = config_.stream_receive_window;
  local_params_.initial_max_streams_bidi = config_.max_incoming_streams;
  local_params_.initial_max_streams_uni = config_.max_incoming_uni_streams;
  local_params_.active_connection_id_limit = std::max<uint64_t>(2, config_.active_connection_id_limit);
  if (config_.enable_datagrams) local_params_.max_datagram_frame_size = config_.max_datagram_frame_size;
}

Connection::~Connection() = default;

void Connection::InstallInitialKeys(const ConnectionId& dcid) {
  auto s = DeriveInitialSecrets(dcid.span());
  auto& sp = spaces_[kInitialSpace];
  sp.tx = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, server_ ? s.server : s.client);
  sp.rx = PacketKeys::FromSecret(CipherSuite::kAes128Gcm, server_ ? s.client : s.server);
}

Error Connection::InitTls(std::shared_ptr<TlsContext> tls, std::span<const uint8_t> ticket) {
  std::span<const uint8_t> session = ticket;
  if (auto t = UnwrapTicket(ticket)) {
    session = t->first;
    remembered_params_ = t->second;
  }
  bool early = config_.allow_0rtt && (server_ || remembered_params_.has_value());
  TlsSession::Callbacks cb;
  cb.send = [this](Level level, std::span<const uint8_t> data) {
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

void Connection::QueueSecrets(Level level, CipherSuite suite, std::span<const uint8_t> r,
                              std::span<const uint8_t> w) {
  switch (level) {
    case Level::kInitial:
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
        app_rx_next_ = spaces_[kAppSpace].rx.Next();
      }
      if (!w.empty()) spaces_[kAppSpace].tx = PacketKeys::FromSecret(suite, w);
      break;
  }
}

Result<std::unique_ptr<Connection>> Connection::Client(const Config& config,
                                                                std::shared_ptr<TlsContext> tls,
                                                                const Endpoint& remote, Time now,
                                                                std::span<const uint8_t> ticket) {
  std::unique_ptr<Connection> c(new Connection(config, false));
  c->remote_ = remote;
  c->original_dcid_ = ConnectionId::Random(8);
  c->dcid_ = c->original_dcid_;
  c->scid_ = ConnectionId::Random(std::clamp<size_t>(config.connection_id_length, 4, 20));
  std::array<uint8_t, 16> token{};
  RandomBytes(token);
  c->local_ids_[0] = {c->scid_, token};
  c->peer_ids_[0] = PeerId{c->dcid_, {}, false};
  c->local_params_.initial_scid = c->scid_;
  c->InstallInitialKeys(c->dcid_);
  c->address_validated_ = true;
  if (auto err = c->InitTls(std::move(tls), ticket)) return err;
  c->last_activity_ = now;
  c->idle_deadline_ = now + config.handshake_idle_timeout;
  if (auto err = c->tls_->Start()) {
    return Errorf("tls start: {}", err->reason);
  }
  if (c->early_tx_.valid() && c->remembered_params_) {
    // Until the server answers, its remembered limits are the ones to keep.
    c->early_data_ = EarlyData::kOffered;
    c->peer_params_ = *c->remembered_params_;
    c->ApplyPeerLimits(false);
  } else {
    c->early_tx_ = PacketKeys();
  }
  return c;
}

Result<std::unique_ptr<Connection>> Connection::Server(
    const Config& config, std::shared_ptr<TlsContext> tls, const PacketHeader& first, const Endpoint& remote,
    Time now, std::optional<ConnectionId> retry_odcid, bool address_validated) {
  std::unique_ptr<Connection> c(new Connection(config, true));
  c->remote_ = remote;
  c->original_dcid_ = first.dcid;
  c->dcid_ = first.scid;
  c->scid_ = ConnectionId::Random(std::clamp<size_t>(config.connection_id_length, 4, 20));
  auto token = c->ResetToken(c->scid_);
  c->local_ids_[0] = {c->scid_, token};
  c->peer_ids_[0] = PeerId{c->dcid_, {}, false};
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

std::array<uint8_t, 16> Connection::ResetToken(const ConnectionId& id) const {
  if (!config_.stateless_reset_key.empty()) return StatelessResetToken(config_.stateless_reset_key, id);
  std::array<uint8_t, 16> token{};
  RandomBytes(token);
  return token;
}

std::vector<uint8_t> Connection::ticket() const {
  if (!tls_ || tls_->ticket().empty()) return {};
  return WrapTicket(tls_->ticket(), peer_params_);
}

std::vector<ConnectionId> Connection::LocalIds() const {
  std::vector<ConnectionId> out;
  for (const auto& [seq, v] : local_ids_) out.push_back(v.first);
  return out;
}

// ---------------------------------------------------------------------------
// Receive path

bool Connection::IsStatelessReset(std::span<const uint8_t> d) const {
  if (d.size() < 21 || (d[0] & 0x80)) return false;
  auto tail = d.subspan(d.size() - 16);
  for (const auto& [seq, p] : peer_ids_) {
    if (p.has_token && std::equal(tail.begin(), tail.end(), p.token.begin())) return true;
  }
  return false;
}

void Connection::Receive(std::span<uint8_t> datagram, const Endpoint& from, Time now) {
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  stats_.bytes_received += datagram.size();
  if (!address_validated_) bytes_received_unvalidated_ += datagram.size();
  if (path_validating_ && from == remote_) path_bytes_received_ += datagram.size();
  if (state_ == State::kClosing) {
    // Answer with the close again so a peer that lost it learns of it.
    close_frame_pending_ = true;
    return;
  }
  uint64_t before = stats_.packets_received;
  size_t offset = 0;
  while (offset < datagram.size() && state_ == State::kOpen) {
    auto rest = datagram.subspan(offset);
    auto h = ParseHeader(rest, scid_.size());
    if (!h) break;
    auto packet = rest.first(h->packet_size);
    offset += h->packet_size;
    ReceivePacket(packet, *h, from, now, datagram.size());
  }
  if (stats_.packets_received == before && IsStatelessReset(datagram)) {
    close_info_ = {CloseInfo::Kind::kStatelessReset, false, 0, 0, "stateless reset"};
    state_ = State::kClosed;
    Bump();
  }
}

void Connection::ReceivePacket(std::span<uint8_t> packet, const PacketHeader& h, const Endpoint& from,
                               Time now, size_t datagram_size) {
  if (h.type == PacketType::kVersionNegotiation) {
    if (server_ || got_server_initial_) return;
    if (!(h.dcid == scid_) || !(h.scid == original_dcid_)) return;
    if (std::find(h.versions.begin(), h.versions.end(), kVersion1) != h.versions.end()) return;
    close_info_ = {CloseInfo::Kind::kPeer, false, 0, 0, "no common quic version"};
    state_ = State::kClosed;
    Bump();
    return;
  }
  if (h.type != PacketType::kOneRtt && h.version != kVersion1) return;

  if (h.type == PacketType::kRetry) {
    if (server_ || got_server_initial_ || !retry_token_.empty() || h.token.empty()) return;
    auto body = std::span<const uint8_t>(packet.data(), packet.size() - 16);
    if (RetryIntegrityTag(original_dcid_.span(), body) != h.retry_tag) return;
    dcid_ = h.scid;
    peer_ids_[0] = PeerId{dcid_, {}, false};
    retry_scid_ = h.scid;
    retry_token_.assign(h.token.begin(), h.token.end());
    InstallInitialKeys(dcid_);
    // Everything sent in Initial packets goes again under the new keys.
    auto& sp = spaces_[kInitialSpace];
    for (auto& [pn, p] : sp.sent) {
      if (p.in_flight) bytes_in_flight_ -= ByteCount(p.size);
    }
    sp.sent.clear();
    sp.crypto_retx.Add(0, sp.crypto_sent);
    Bump();
    return;
  }

  bool ours = false;
  for (const auto& [seq, v] : local_ids_) ours = ours || v.first == h.dcid;
  if (server_ && h.type != PacketType::kOneRtt && h.dcid == original_dcid_) ours = true;
  if (!ours) return;

  SpaceId sid = h.type == PacketType::kInitial     ? kInitialSpace
                : h.type == PacketType::kHandshake ? kHandshakeSpace
                                                   : kAppSpace;
  auto& sp = spaces_[sid];
  if (sp.discarded) return;
  if (h.type == PacketType::kZeroRtt && !server_) return;

  const PacketKeys* keys = nullptr;
  if (h.type == PacketType::kZeroRtt) {
    if (handshake_complete_ && !early_rx_.valid()) return;
    keys = early_rx_.valid() ? &early_rx_ : nullptr;
  } else {
    keys = sp.rx.valid() ? &sp.rx : nullptr;
  }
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
  uint64_t pn = DecodePacketNumber(sp.largest_recv, u->truncated_pn, u->pn_len);
  size_t header_len = h.pn_offset + u->pn_len;

  std::optional<std::span<uint8_t>> plain;
  bool rotated = false;
  if (h.type == PacketType::kOneRtt) {
    bool phase = (u->first & 0x04) != 0;
    if (phase == key_phase_) {
      plain = OpenPayload(packet, header_len, pn, sp.rx);
    } else if (pn < key_update_pn_ && app_rx_prev_.valid()) {
      plain = OpenPayload(packet, header_len, pn, app_rx_prev_);
    } else if (app_rx_next_.valid()) {
      plain = OpenPayload(packet, header_len, pn, app_rx_next_);
      rotated = plain.has_value();
    }
  } else {
    plain = OpenPayload(packet, header_len, pn, *keys);
  }
  if (!plain) {
    return;
  }
  if (sp.received.Contains(pn) || (!sp.received.empty() && pn < sp.received.Min())) return;

  uint8_t reserved = (u->first & 0x80) ? (u->first & 0x0c) : (u->first & 0x18);
  if (reserved != 0) {
    Fail(Violation("reserved header bits set"), now);
    return;
  }
  if (rotated) {
    if (!handshake_confirmed_) {
      Fail(TransportError(TransportCode::kKeyUpdateError, "key update before confirmation"), now);
      return;
    }
    app_rx_prev_ = std::move(sp.rx);
    sp.rx = std::move(app_rx_next_);
    app_rx_next_ = sp.rx.Next();
    sp.tx = sp.tx.Next();
    key_phase_ = !key_phase_;
    key_update_pn_ = pn;
  }
  ++stats_.packets_received;

  if (!server_ && h.type == PacketType::kInitial && !got_server_initial_) {
    got_server_initial_ = true;
    dcid_ = h.scid;
    peer_ids_[0] = PeerId{dcid_, {}, false};
  }
  if (server_ && h.type == PacketType::kHandshake) {
    address_validated_ = true;
    DiscardSpace(kInitialSpace);
  }

  bool eliciting = false;
  packet_dcid_ = h.dcid;
  if (auto err = ProcessFrames(sid, h.type, *plain, now, eliciting, from)) {
    Fail(*err, now);
    return;
  }
  if (state_ == State::kClosed) return;

  sp.received.Add(pn, pn + 1);
  while (sp.received.count() > kMaxReceivedRanges)
    sp.received.Remove(0, sp.received.ranges().begin()->second);
  bool reordered = int64_t(pn) < sp.largest_recv;
  if (int64_t(pn) > sp.largest_recv) {
    sp.largest_recv = int64_t(pn);
    sp.largest_recv_time = now;
    // A newer packet from another address: the peer moved (a new source
    // port after a NAT rebinding or port hopping). Follow it, but send no
    // more than three times what arrived there until it answers a challenge.
    if (server_ && sid == kAppSpace && handshake_confirmed_ && from != remote_) {
      if (path_validating_ && from == validated_remote_) {
        // Back on the proven path (the other was a rebinding that undid
        // itself, or packets copied from elsewhere): no challenge needed.
        remote_ = from;
        path_validating_ = false;
        path_challenge_pending_ = false;
        path_deadline_ = kInfiniteTime;
      } else {
        if (!path_validating_) validated_remote_ = remote_;
        remote_ = from;
        path_validating_ = true;
        path_challenge_pending_ = true;
        RandomBytes(path_challenge_);
        path_bytes_received_ = 0;
        path_bytes_sent_ = 0;
        // Three probe timeouts, with at least the initial RTT for the new
        // path whose delay is unknown.
        path_deadline_ = now + 3 * std::max<Duration>(rtt_.PTO(true), kSecond);
        // A new path gets a new peer id when one is spare, so it cannot be
        // linked to the old.
        RotatePeerId();
      }
      Bump();
    }
  }
  if (eliciting) {
    sp.ack_needed = true;
    ++sp.unacked_eliciting;
    if (sid != kAppSpace || sp.unacked_eliciting >= 2 || reordered) {
      sp.ack_deadline = now;
    } else {
      sp.ack_deadline = std::min(sp.ack_deadline, now + kOurMaxAckDelay);
    }
  }
  if (path_validating_ && path_bytes_received_ == 0) path_bytes_received_ = datagram_size;
  Touch(now, true);
  if (!undecryptable_.empty()) TryBuffered(now);
}

void Connection::TryBuffered(Time now) {
  auto pending = std::move(undecryptable_);
  undecryptable_.clear();
  for (auto& [bytes, from] : pending) {
    if (state_ != State::kOpen) return;
    auto h = ParseHeader(bytes, scid_.size());
    if (!h) continue;
    SpaceId sid = h->type == PacketType::kInitial     ? kInitialSpace
                  : h->type == PacketType::kHandshake ? kHandshakeSpace
                                                      : kAppSpace;
    bool ready = h->type == PacketType::kZeroRtt ? early_rx_.valid() : spaces_[sid].rx.valid();
    if (!ready) {
      undecryptable_.emplace_back(std::move(bytes), from);
      continue;
    }
    ReceivePacket(std::span<uint8_t>(bytes).first(h->packet_size), *h, from, now, bytes.size());
  }
}

std::optional<TransportError> Connection::ProcessFrames(SpaceId space, PacketType type,
                                                        std::span<const uint8_t> payload, Time now,
                                                        bool& eliciting, const Endpoint& from) {
  Reader r(payload);
  if (r.empty()) return Violation("packet without frames");
  (void)from;
  while (!r.empty()) {
    Frame f;
    if (auto err = DecodeFrame(r, f)) return err;
    uint64_t ft = FrameType(f);
    bool handshake_level = type == PacketType::kInitial || type == PacketType::kHandshake;
    if (handshake_level) {
      bool allowed = std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PingFrame>(f) ||
                     std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f) ||
                     ft == frame_type::kConnectionClose;
      if (!allowed) return Violation("frame not allowed in handshake packets", ft);
    } else if (type == PacketType::kZeroRtt) {
      bool banned =
          std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f) ||
          std::holds_alternative<HandshakeDoneFrame>(f) || std::holds_alternative<NewTokenFrame>(f) ||
          std::holds_alternative<PathResponseFrame>(f) || std::holds_alternative<RetireConnectionIdFrame>(f);
      if (banned) return Violation("frame not allowed in 0-RTT packets", ft);
    }
    if (IsAckEliciting(f)) eliciting = true;

    std::optional<TransportError> err;
    std::visit(Overloaded{
                   [&](const PaddingFrame&) {},
                   [&](const PingFrame&) {},
                   [&](const AckFrame& a) { err = OnAck(space, a, now); },
                   [&](const CryptoFrame& c) {
                     err = OnCrypto(space, c);
                     if (!err) err = OnHandshakeProgress(now);
                   },
                   [&](const NewTokenFrame&) {
                     if (server_) err = Violation("NEW_TOKEN from a client", ft);
                   },
                   [&](const StreamFrame& s) { err = OnStream(s); },
                   [&](const MaxDataFrame& m) {
                     if (m.maximum > peer_max_data_) {
                       peer_max_data_ = m.maximum;
                       Bump();
                     }
                   },
                   [&](const MaxStreamDataFrame& m) {
                     bool local = IsServerInitiated(m.stream_id) == server_;
                     if (!IsBidi(m.stream_id) && !local) {
                       err = TransportError(TransportCode::kStreamStateError,
                                            "MAX_STREAM_DATA for a receive-only stream", ft);
                       return;
                     }
                     auto* s = GetOrOpenPeerStream(m.stream_id, err);
                     if (s && m.maximum > s->send_max) {
                       s->send_max = m.maximum;
                       s->blocked_sent = false;
                       Bump();
                     }
                   },
                   [&](const MaxStreamsFrame& m) {
                     uint64_t& lim = m.bidi ? peer_max_bidi_ : peer_max_uni_;
                     if (m.maximum > lim) {
                       lim = m.maximum;
                       Bump();
                     }
                   },
                   [&](const DataBlockedFrame&) {},
                   [&](const StreamDataBlockedFrame& b) {
                     bool local = IsServerInitiated(b.stream_id) == server_;
                     if (!IsBidi(b.stream_id) && local) {
                       err = TransportError(TransportCode::kStreamStateError,
                                            "STREAM_DATA_BLOCKED for a send-only stream", ft);
                     }
                   },
                   [&](const StreamsBlockedFrame&) {},
                   [&](const NewConnectionIdFrame& n) { err = OnNewConnectionId(n); },
                   [&](const RetireConnectionIdFrame& rc) {
                     if (rc.sequence >= next_local_seq_) {
                       err = Violation("retiring an id never issued", ft);
                       return;
                     }
                     auto it = local_ids_.find(rc.sequence);
                     if (it == local_ids_.end()) return;
                     if (it->second.first == packet_dcid_) {
                       // Retiring the id the packet arrived on is not allowed.
                       err = Violation("retiring the id in use", ft);
                       return;
                     }
                     ConnectionId gone = it->second.first;
                     local_ids_.erase(it);
                     if (on_id_change) on_id_change(gone, false);
                     IssueConnectionIds();
                   },
                   [&](const PathChallengeFrame& p) { path_responses_.push_back(p.data); },
                   [&](const PathResponseFrame& pr) {
                     if (path_validating_ && pr.data == path_challenge_) {
                       path_validating_ = false;
                       path_challenge_pending_ = false;
                       path_deadline_ = kInfiniteTime;
                       Bump();
                     }
                   },
                   [&](const ConnectionCloseFrame& c) {
                     close_info_.kind = CloseInfo::Kind::kPeer;
                     close_info_.application = c.application;
                     close_info_.code = c.error_code;
                     close_info_.frame_type = c.frame_type;
                     close_info_.reason.assign(c.reason.begin(), c.reason.end());
                     EnterDraining(now);
                   },
                   [&](const HandshakeDoneFrame&) {
                     if (server_) {
                       err = Violation("HANDSHAKE_DONE from a client", ft);
                       return;
                     }
                     if (!handshake_confirmed_) {
                       handshake_confirmed_ = true;
                       DiscardSpace(kHandshakeSpace);
                       Bump();
                     }
                   },
                   [&](const DatagramFrame& d) {
                     if (!config_.enable_datagrams) {
                       err = Violation("datagram not negotiated", ft);
                       return;
                     }
                     if (dgram_in_.size() < config_.received_datagram_queue) {
                       dgram_in_.emplace_back(d.data.begin(), d.data.end());
                       Bump();
                     }
                   },
                   [&](const ResetStreamFrame& rs) { err = OnResetStream(rs); },
                   [&](const StopSendingFrame& ss) {
                     bool local = IsServerInitiated(ss.stream_id) == server_;
                     if (!IsBidi(ss.stream_id) && !local) {
                       err = TransportError(TransportCode::kStreamStateError,
                                            "STOP_SENDING for a receive-only stream", ft);
                       return;
                     }
                     auto* s = GetOrOpenPeerStream(ss.stream_id, err);
                     if (!s || s->peer_stopped) return;
                     s->peer_stopped = true;
                     s->peer_stop_code = ss.error_code;
                     if (!s->reset_queued && !s->fin_acked) {
                       s->reset_queued = true;
                       s->reset_code = ss.error_code;
                       s->retx.clear();
                       stream_control_.insert(s->id);
                     }
                     Bump();
                   },
               },
               f);
    if (err) return err;
    if (state_ != State::kOpen) return std::nullopt;
  }
  return std::nullopt;
}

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
  if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
  // Hand the contiguous prefix to TLS.
  while (!sp.crypto_in.empty()) {
    auto it = sp.crypto_in.begin();
    if (it->first > sp.crypto_read) break;
    uint64_t chunk_end = it->first + it->second.size();
    if (chunk_end > sp.crypto_read) {
      auto piece = std::span<const uint8_t>(it->second).subspan(size_t(sp.crypto_read - it->first));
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

std::optional<TransportError> Connection::CheckPeerParams() {
  // Decoded afresh: the remembered values must not stand in for any the
  // server left out this time.
  TransportParams fresh;
  auto err = DecodeTransportParams(tls_->peer_params(), !server_, fresh);
  if (err) return err;
  if (!fresh.initial_scid || !(*fresh.initial_scid == dcid_)) {
    return TransportError(TransportCode::kTransportParameterError, "initial source id mismatch");
  }
  if (!server_) {
    if (!(*fresh.original_dcid == original_dcid_)) {
      return TransportError(TransportCode::kTransportParameterError, "original destination id mismatch");
    }
    bool retry_ok = retry_scid_ ? (fresh.retry_scid && *fresh.retry_scid == *retry_scid_) : !fresh.retry_scid;
    if (!retry_ok) {
      return TransportError(TransportCode::kTransportParameterError, "retry source id mismatch");
    }
    if (fresh.stateless_reset_token) {
      peer_ids_[0].token = *fresh.stateless_reset_token;
      peer_ids_[0].has_token = true;
    }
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
      if (lowered) return Violation("0-RTT accepted with lower limits than remembered");
      early_data_ = EarlyData::kAccepted;
    } else {
      rejected = true;
    }
    early_tx_ = PacketKeys();
  }
  peer_params_ = fresh;
  have_peer_params_ = true;
  ApplyPeerLimits(!rejected);
  if (rejected) OnEarlyDataRejected();
  rtt_.SetMaxAckDelay(Duration(peer_params_.max_ack_delay_ms) * kMillisecond);
  return std::nullopt;
}

void Connection::ApplyPeerLimits(bool keep_higher) {
  auto set = [keep_higher](uint64_t& dst, uint64_t v) { dst = keep_higher ? std::max(dst, v) : v; };
  const auto& p = peer_params_;
  set(peer_max_data_, p.initial_max_data);
  set(peer_max_bidi_, p.initial_max_streams_bidi);
  set(peer_max_uni_, p.initial_max_streams_uni);
  // Streams opened before the parameters were known (0-RTT) take them now.
  for (auto& [id, st] : streams_) {
    if (!st.can_send) continue;
    bool local = IsServerInitiated(id) == server_;
    uint64_t initial = !local       ? p.initial_max_stream_data_bidi_local
                       : IsBidi(id) ? p.initial_max_stream_data_bidi_remote
                                    : p.initial_max_stream_data_uni;
    set(st.send_max, initial);
  }
  Bump();
}

void Connection::OnEarlyDataRejected() {
  // The server never saw any 0-RTT packet: none of them counts as in
  // flight or lost, and every stream starts over from its first byte in
  // 1-RTT packets. Datagrams among them are gone, as datagrams may be.
  early_data_ = EarlyData::kRejected;
  auto& sp = spaces_[kAppSpace];
  for (auto& [pn, p] : sp.sent) {
    if (p.in_flight) bytes_in_flight_ -= ByteCount(p.size);
    Requeue(kAppSpace, p);
  }
  sp.sent.clear();
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  sp.probes = 0;
  for (auto& [id, st] : streams_) {
    if (!st.can_send) continue;
    st.sent_next = st.out_base;
    st.retx.clear();
    st.acked.clear();
    st.fin_sent = false;
    st.blocked_sent = false;
  }
  data_sent_ = 0;
  Bump();
}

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
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(kHandshakeSpace);
  }
  IssueConnectionIds();
  Touch(now, true);
  Bump();
  return std::nullopt;
}

void Connection::IssueConnectionIds() {
  if (!handshake_complete_) return;
  size_t want = std::min<size_t>(kMaxLocalIds, peer_params_.active_connection_id_limit);
  while (local_ids_.size() < want) {
    uint64_t seq = next_local_seq_++;
    auto cid = ConnectionId::Random(scid_.size());
    auto token = ResetToken(cid);
    local_ids_[seq] = {cid, token};
    new_cid_queue_.push_back(seq);
    if (on_id_change) on_id_change(cid, true);
  }
}

bool Connection::RotatePeerId() {
  auto next = peer_ids_.upper_bound(current_peer_seq_);
  if (dcid_.empty() || next == peer_ids_.end()) return false;
  retire_queue_.push_back(current_peer_seq_);
  peer_ids_.erase(current_peer_seq_);
  current_peer_seq_ = next->first;
  dcid_ = next->second.cid;
  Bump();
  return true;
}

void Connection::OnPathChange() {
  if (server_ || !handshake_complete_ || state_ != State::kOpen) return;
  if (handshake_confirmed_) RotatePeerId();
  // The server learns of the new address only from a packet sent there; a
  // client that has nothing in flight would otherwise stay silent while the
  // server keeps sending to the address it left. Full size, so the server's
  // amplification limit leaves room for its challenge and a retransmission.
  ping_pending_ = true;
  path_ping_pad_ = true;
  Bump();
}

std::optional<TransportError> Connection::OnNewConnectionId(const NewConnectionIdFrame& f) {
  if (dcid_.empty()) return Violation("NEW_CONNECTION_ID with a zero-length id in use");
  if (f.sequence < peer_retire_prior_to_) {
    retire_queue_.push_back(f.sequence);
    return std::nullopt;
  }
  auto it = peer_ids_.find(f.sequence);
  if (it != peer_ids_.end()) {
    if (!(it->second.cid == ConnectionId(f.connection_id))) {
      return Violation("sequence reused for another id", frame_type::kNewConnectionId);
    }
    return std::nullopt;
  }
  peer_ids_[f.sequence] = PeerId{ConnectionId(f.connection_id), f.reset_token, true};
  if (f.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = f.retire_prior_to;
    for (auto i = peer_ids_.begin(); i != peer_ids_.end();) {
      if (i->first < peer_retire_prior_to_) {
        retire_queue_.push_back(i->first);
        i = peer_ids_.erase(i);
      } else {
        ++i;
      }
    }
    if (current_peer_seq_ < peer_retire_prior_to_ && !peer_ids_.empty()) {
      current_peer_seq_ = peer_ids_.begin()->first;
      dcid_ = peer_ids_.begin()->second.cid;
    }
  }
  if (peer_ids_.size() > local_params_.active_connection_id_limit) {
    return TransportError(TransportCode::kConnectionIdLimitError, "too many connection ids",
                          frame_type::kNewConnectionId);
  }
  return std::nullopt;
}

Connection::Stream* Connection::GetOrOpenPeerStream(uint64_t id, std::optional<TransportError>& err) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return &it->second;
  bool local = IsServerInitiated(id) == server_;
  bool bidi = IsBidi(id);
  uint64_t index = id >> 2;
  if (local) {
    uint64_t next = bidi ? next_bidi_ : next_uni_;
    if (index >= next) err = TransportError(TransportCode::kStreamStateError, "stream not opened");
    return nullptr;  // an old stream of ours, already finished
  }
  uint64_t& opened = bidi ? opened_bidi_in_ : opened_uni_in_;
  uint64_t limit = bidi ? max_bidi_in_ : max_uni_in_;
  if (index >= limit) {
    err = TransportError(TransportCode::kStreamLimitError, "stream limit exceeded");
    return nullptr;
  }
  if (index < opened) return nullptr;  // finished and forgotten
  Stream* s = nullptr;
  for (; opened <= index; ++opened) {
    uint64_t sid = (opened << 2) | (bidi ? 0 : 2) | (server_ ? 0 : 1);
    Stream st;
    st.id = sid;
    st.can_recv = true;
    st.can_send = bidi;
    st.recv_max = config_.stream_receive_window;
    st.send_max = bidi ? peer_params_.initial_max_stream_data_bidi_local : 0;
    s = &streams_.emplace(sid, std::move(st)).first->second;
    (bidi ? accept_bidi_ : accept_uni_).push_back(sid);
  }
  Bump();
  return s;
}

std::optional<TransportError> Connection::OnStream(const StreamFrame& f) {
  bool local = IsServerInitiated(f.stream_id) == server_;
  if (!IsBidi(f.stream_id) && local) {
    return TransportError(TransportCode::kStreamStateError, "STREAM on a send-only stream", FrameType(f));
  }
  std::optional<TransportError> err;
  Stream* s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return err;
  uint64_t end = f.offset + f.data.size();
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
  uint64_t pos = std::max(f.offset, s->read);
  while (pos < end) {
    auto next = s->in.lower_bound(pos);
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
      auto piece = f.data.subspan(size_t(pos - f.offset), size_t(stop - pos));
      s->in.emplace(pos, std::vector<uint8_t>(piece.begin(), piece.end()));
    }
    pos = next != s->in.end() ? std::max(stop, next->first + next->second.size()) : end;
  }
  Bump();
  return std::nullopt;
}

std::optional<TransportError> Connection::OnResetStream(const ResetStreamFrame& f) {
  bool local = IsServerInitiated(f.stream_id) == server_;
  if (!IsBidi(f.stream_id) && local) {
    return TransportError(TransportCode::kStreamStateError, "RESET_STREAM on a send-only stream",
                          frame_type::kResetStream);
  }
  std::optional<TransportError> err;
  Stream* s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return err;
  if ((s->final_size && *s->final_size != f.final_size) || f.final_size < s->highest) {
    return TransportError(TransportCode::kFinalSizeError, "reset final size mismatch",
                          frame_type::kResetStream);
  }
  if (f.final_size > s->recv_max) {
    return TransportError(TransportCode::kFlowControlError, "reset beyond flow control",
                          frame_type::kResetStream);
  }
  data_received_ += f.final_size - s->highest;
  s->highest = f.final_size;
  s->final_size = f.final_size;
  if (!s->peer_reset) {
    s->peer_reset = true;
    s->peer_reset_code = f.error_code;
    // Unread bytes count as consumed for connection flow control.
    data_read_ += f.final_size - s->read;
    s->read = f.final_size;
    s->in.clear();
    MaybeQueueMaxData();
  }
  Bump();
  return std::nullopt;
}

std::optional<TransportError> Connection::OnAck(SpaceId space, const AckFrame& ack, Time now) {
  auto& sp = spaces_[space];
  uint64_t largest = ack.Largest();
  if (largest >= sp.next_pn) return Violation("ack of an unsent packet", FrameType(Frame(ack)));
  ByteCount prior = bytes_in_flight_;
  std::vector<std::pair<uint64_t, SentPacket>> acked;
  for (const auto& r : ack.ranges) {
    auto it = sp.sent.lower_bound(r.smallest);
    while (it != sp.sent.end() && it->first <= r.largest) {
      acked.emplace_back(it->first, std::move(it->second));
      it = sp.sent.erase(it);
    }
  }
  if (int64_t(largest) > sp.largest_acked) sp.largest_acked = int64_t(largest);
  if (acked.empty()) return std::nullopt;
  std::sort(acked.begin(), acked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  bool largest_new = acked.back().first == largest;
  bool any_eliciting = false;
  for (auto& [pn, p] : acked) {
    any_eliciting = any_eliciting || p.ack_eliciting;
    if (p.in_flight) bytes_in_flight_ -= ByteCount(p.size);
  }
  if (largest_new && any_eliciting) {
    Duration delay = 0;
    if (space == kAppSpace) {
      uint64_t exp = have_peer_params_ ? peer_params_.ack_delay_exponent : 3;
      delay = Duration(std::min<uint64_t>(ack.ack_delay, uint64_t(1) << 40) << exp) * kMicrosecond;
      if (handshake_confirmed_) delay = std::min(delay, rtt_.MaxAckDelay());
    }
    rtt_.UpdateRTT(now - acked.back().second.time, delay, now);
  }
  std::vector<std::pair<uint64_t, SentPacket>> lost;
  DetectLost(space, now, lost);

  if (largest_new) cc_->MaybeExitSlowStart();
  std::vector<LostPacketInfo> lost_info;
  for (auto& [pn, p] : lost) {
    if (!p.in_flight) continue;
    if (!p.mtu_probe) cc_->OnCongestionEvent(PacketNumber(pn), ByteCount(p.size), prior);
    lost_info.push_back({PacketNumber(pn), ByteCount(p.size)});
  }
  std::vector<AckedPacketInfo> acked_info;
  for (auto& [pn, p] : acked) {
    if (!p.in_flight) continue;
    cc_->OnPacketAcked(PacketNumber(pn), ByteCount(p.size), prior, now);
    acked_info.push_back({PacketNumber(pn), ByteCount(p.size), 0, p.time});
  }
  if (ccx_ && (!acked_info.empty() || !lost_info.empty())) {
    ccx_->OnCongestionEventEx(prior, now, acked_info, lost_info);
    uint64_t lowest = LowestUnackedApp();
    if (lowest != UINT64_MAX) ccx_->OnPacketsLost(PacketNumber(lowest));
  }
  for (auto& [pn, p] : acked) OnAcked(space, pn, p);
  for (auto& [pn, p] : lost) OnLost(space, pn, p);
  pto_count_ = 0;
  sp.probes = 0;
  Bump();
  return std::nullopt;
}

uint64_t Connection::LowestUnackedApp() const {
  const auto& sent = spaces_[kAppSpace].sent;
  return sent.empty() ? UINT64_MAX : sent.begin()->first;
}

void Connection::DetectLost(SpaceId space, Time now, std::vector<std::pair<uint64_t, SentPacket>>& lost) {
  auto& sp = spaces_[space];
  sp.loss_time = 0;
  if (sp.largest_acked < 0) return;
  Duration delay =
      std::max<Duration>(std::max(rtt_.SmoothedRTT(), rtt_.LatestRTT()) * 9 / 8, RttStats::kGranularity);
  Time lost_before = now - delay;
  for (auto it = sp.sent.begin(); it != sp.sent.end() && int64_t(it->first) <= sp.largest_acked;) {
    if (it->second.time <= lost_before || uint64_t(sp.largest_acked) >= it->first + 3) {
      if (it->second.in_flight) bytes_in_flight_ -= ByteCount(it->second.size);
      lost.emplace_back(it->first, std::move(it->second));
      it = sp.sent.erase(it);
    } else {
      Time t = it->second.time + delay;
      if (sp.loss_time == 0 || t < sp.loss_time) sp.loss_time = t;
      ++it;
    }
  }
}

void Connection::Requeue(SpaceId space, const SentPacket& p) {
  auto& sp = spaces_[space];
  for (const auto& r : p.retx) {
    switch (r.kind) {
      case Retx::kCrypto:
        if (!sp.discarded) sp.crypto_retx.Add(r.a, r.a + r.b);
        break;
      case Retx::kStream: {
        auto it = streams_.find(r.a);
        if (it == streams_.end() || it->second.reset_queued) break;
        auto& s = it->second;
        if (r.c) s.retx.Add(r.b, r.b + r.c);
        if (r.fin && !s.fin_acked) s.fin_sent = false;
        break;
      }
      case Retx::kMaxData:
        max_data_queued_ = true;
        break;
      case Retx::kMaxStreamData: {
        auto it = streams_.find(r.a);
        if (it != streams_.end() && !it->second.final_size) {
          it->second.max_data_queued = true;
          stream_control_.insert(r.a);
        }
        break;
      }
      case Retx::kMaxStreamsBidi:
        max_streams_bidi_queued_ = true;
        break;
      case Retx::kMaxStreamsUni:
        max_streams_uni_queued_ = true;
        break;
      case Retx::kResetStream: {
        auto it = streams_.find(r.a);
        if (it != streams_.end() && !it->second.reset_done) {
          it->second.reset_queued = true;
          stream_control_.insert(r.a);
        }
        break;
      }
      case Retx::kStopSending: {
        auto it = streams_.find(r.a);
        if (it != streams_.end() && !it->second.stop_done) {
          it->second.stop_queued = true;
          stream_control_.insert(r.a);
        }
        break;
      }
      case Retx::kNewCid:
        if (local_ids_.count(r.a)) new_cid_queue_.push_back(r.a);
        break;
      case Retx::kRetireCid:
        retire_queue_.push_back(r.a);
        break;
      case Retx::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
      case Retx::kAckOfAck:
        break;
      case Retx::kPathChallenge:
        if (path_validating_) path_challenge_pending_ = true;
        break;
    }
  }
}

void Connection::OnAcked(SpaceId space, uint64_t, SentPacket& p) {
  if (p.ack_eliciting) --spaces_[space].eliciting_in_flight;
  if (p.mtu_probe) OnMtuProbeResult(p.size, true);
  for (const auto& r : p.retx) {
    if (r.kind == Retx::kStream) {
      auto it = streams_.find(r.a);
      if (it == streams_.end()) continue;
      auto& s = it->second;
      if (r.c) s.acked.Add(r.b, r.b + r.c);
      if (r.fin) s.fin_acked = true;
      uint64_t end = s.out_base + s.out.size();
      uint64_t new_base = std::min(s.acked.ContiguousEnd(s.out_base), end);
      // Drop acknowledged bytes in large steps: erasing from the front of
      // the buffer on every acknowledgement would be quadratic.
      if (new_base > s.out_base && (new_base - s.out_base >= 32768 || new_base == end)) {
        s.out.erase(s.out.begin(), s.out.begin() + ptrdiff_t(new_base - s.out_base));
        s.out_base = new_base;
        s.acked.RemoveBelow(new_base);
        s.retx.RemoveBelow(new_base);
      }
      MaybeFinish(r.a);
    } else if (r.kind == Retx::kResetStream) {
      auto it = streams_.find(r.a);
      if (it == streams_.end()) continue;
      it->second.reset_done = true;
      MaybeFinish(r.a);
    } else if (r.kind == Retx::kStopSending) {
      auto it = streams_.find(r.a);
      if (it != streams_.end()) it->second.stop_done = true;
    }
  }
}

void Connection::OnLost(SpaceId space, uint64_t, SentPacket& p) {
  if (p.ack_eliciting) --spaces_[space].eliciting_in_flight;
  if (p.mtu_probe) {
    // A probe too large for the path says nothing about congestion.
    OnMtuProbeResult(p.size, false);
    return;
  }
  ++stats_.packets_lost;
  Requeue(space, p);
}

void Connection::MaybeFinish(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  // The FIN can be acknowledged before earlier bytes that are still being
  // retransmitted: the send side is done only when every byte is.
  bool all_acked = s.acked.ContiguousEnd(s.out_base) >= s.out_base + s.out.size();
  bool send_done = !s.can_send || (s.fin_acked && all_acked) || s.reset_done;
  bool recv_done = !s.can_recv || s.fin_read || s.reset_read || s.stop_queued || s.stop_done;
  if (!send_done || !recv_done) return;
  bool peer = IsServerInitiated(id) != server_;
  bool bidi = IsBidi(id);
  streams_.erase(it);
  stream_control_.erase(id);
  if (peer) {
    uint64_t& closed = bidi ? closed_bidi_in_ : closed_uni_in_;
    uint64_t& limit = bidi ? max_bidi_in_ : max_uni_in_;
    uint64_t base = bidi ? config_.max_incoming_streams : config_.max_incoming_uni_streams;
    ++closed;
    if (closed + base > limit) {
      limit = closed + base;
      (bidi ? max_streams_bidi_queued_ : max_streams_uni_queued_) = true;
    }
  }
  Bump();
}

void Connection::DiscardSpace(SpaceId space) {
  auto& sp = spaces_[space];
  if (sp.discarded) return;
  sp.discarded = true;
  for (auto& [pn, p] : sp.sent) {
    if (p.in_flight) bytes_in_flight_ -= ByteCount(p.size);
  }
  sp.sent.clear();
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  sp.probes = 0;
  sp.ack_needed = false;
  sp.ack_deadline = kInfiniteTime;
  sp.rx = PacketKeys();
  sp.tx = PacketKeys();
  sp.crypto_retx.clear();
  sp.crypto_in.clear();
  pto_count_ = 0;
}

Duration Connection::IdleTimeout() const {
  Duration local = config_.max_idle_timeout;
  Duration peer = have_peer_params_ ? Duration(peer_params_.max_idle_timeout_ms) * kMillisecond : 0;
  if (local == 0) return peer;
  if (peer == 0) return local;
  return std::min(local, peer);
}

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
    idle = std::max(idle, 3 * rtt_.PTO(true));
    idle_deadline_ = last_activity_ + idle;
  } else {
    idle_deadline_ = kInfiniteTime;
  }
  keep_alive_at_ = kInfiniteTime;
  if (handshake_complete_ && config_.keep_alive_period > 0) {
    Duration period = config_.keep_alive_period;
    if (idle > 0) period = std::min(period, idle / 2);
    keep_alive_at_ = last_activity_ + period;
  }
}

void Connection::MaybeQueueMaxData() {
  uint64_t window = config_.connection_receive_window;
  if (max_data_in_ - data_read_ < window / 2) {
    max_data_in_ = data_read_ + window;
    max_data_queued_ = true;
  }
}

Error Connection::CloseError() const {
  CloseInfo info = close_info_;
  if (info.kind == CloseInfo::Kind::kNone) info.kind = CloseInfo::Kind::kLocal;
  return Error(std::make_shared<ConnectionClosedError>(info));
}

void Connection::Fail(const TransportError& e, Time now) {
  if (state_ != State::kOpen) return;
  close_info_ = {CloseInfo::Kind::kLocal, false, e.code, e.frame_type, e.reason};
  state_ = State::kClosing;
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * rtt_.PTO(false);
  Bump();
}

void Connection::Close(uint64_t app_code, std::string reason, Time now) {
  if (state_ != State::kOpen) return;
  close_info_ = {CloseInfo::Kind::kLocal, true, app_code, 0, std::move(reason)};
  state_ = State::kClosing;
  close_frame_pending_ = true;
  close_deadline_ = now + 3 * rtt_.PTO(false);
  Bump();
}

void Connection::EnterDraining(Time now) {
  state_ = State::kDraining;
  close_deadline_ = now + 3 * rtt_.PTO(false);
  Bump();
}

// ---------------------------------------------------------------------------
// Streams and datagrams

Result<uint64_t> Connection::OpenStream(bool bidi) {
  if (state_ != State::kOpen) return CloseError();
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  uint64_t limit = bidi ? peer_max_bidi_ : peer_max_uni_;
  if (next >= limit) return StreamLimitError();
  uint64_t id = (next << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  ++next;
  Stream s;
  s.id = id;
  s.can_send = true;
  s.can_recv = bidi;
  s.send_max =
      bidi ? peer_params_.initial_max_stream_data_bidi_remote : peer_params_.initial_max_stream_data_uni;
  s.recv_max = config_.stream_receive_window;
  streams_.emplace(id, std::move(s));
  return id;
}

std::optional<uint64_t> Connection::AcceptStream(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  while (!q.empty()) {
    uint64_t id = q.front();
    q.pop_front();
    if (streams_.count(id)) return id;
  }
  return std::nullopt;
}

Result<size_t> Connection::WriteStream(uint64_t id, std::span<const uint8_t> data, bool fin) {
  if (state_ != State::kOpen) return CloseError();
  auto it = streams_.find(id);
  if (it == streams_.end()) return StreamErr(fmt::format("stream {} is not open", id));
  auto& s = it->second;
  if (!s.can_send) return StreamErr(fmt::format("stream {} is receive-only", id));
  if (s.peer_stopped) {
    return Error(std::make_shared<StreamResetError>(s.peer_stop_code, true));
  }
  if (s.reset_queued || s.reset_done) {
    return Error(std::make_shared<StreamResetError>(s.reset_code, false));
  }
  if (s.fin_queued) return StreamErr(fmt::format("write on closed stream {}", id));
  size_t cap = size_t(config_.stream_send_buffer);
  size_t room = s.out.size() < cap ? cap - s.out.size() : 0;
  size_t n = std::min(room, data.size());
  s.out.insert(s.out.end(), data.begin(), data.begin() + ptrdiff_t(n));
  if (fin && n == data.size()) s.fin_queued = true;
  return n;
}

Result<Connection::ReadResult> Connection::ReadStream(uint64_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (state_ != State::kOpen) return CloseError();
    return StreamErr(fmt::format("stream {} is not open", id));
  }
  auto& s = it->second;
  if (!s.can_recv) return StreamErr(fmt::format("stream {} is send-only", id));
  if (s.peer_reset) {
    s.reset_read = true;
    auto err = Error(std::make_shared<StreamResetError>(s.peer_reset_code, true));
    MaybeFinish(id);
    return err;
  }
  ReadResult res;
  while (res.bytes < out.size() && !s.in.empty() && s.in.begin()->first == s.read) {
    auto& chunk = s.in.begin()->second;
    size_t n = std::min(out.size() - res.bytes, chunk.size());
    std::copy_n(chunk.begin(), n, out.begin() + ptrdiff_t(res.bytes));
    res.bytes += n;
    s.read += n;
    if (n == chunk.size()) {
      s.in.erase(s.in.begin());
    } else {
      std::vector<uint8_t> rest(chunk.begin() + ptrdiff_t(n), chunk.end());
      s.in.erase(s.in.begin());
      s.in.emplace(s.read, std::move(rest));
    }
  }
  data_read_ += res.bytes;
  if (s.final_size && s.read == *s.final_size) {
    res.fin = true;
    s.fin_read = true;
  }
  if (res.bytes == 0 && !res.fin && state_ != State::kOpen) return CloseError();
  uint64_t window = config_.stream_receive_window;
  if (!s.final_size && s.recv_max - s.read < window / 2) {
    s.recv_max = s.read + window;
    s.max_data_queued = true;
    stream_control_.insert(id);
  }
  MaybeQueueMaxData();
  if (res.fin) MaybeFinish(id);
  return res;
}

void Connection::ResetStream(uint64_t id, uint64_t code) {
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

void Connection::StopSending(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& s = it->second;
  if (!s.can_recv || s.fin_read || s.stop_queued || s.stop_done) return;
  // Unread bytes count as consumed, so the connection window stays open.
  data_read_ += s.highest - s.read;
  s.read = s.highest;
  s.in.clear();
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

bool Connection::StreamReadable(uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || state_ != State::kOpen) return true;
  const auto& s = it->second;
  if (s.peer_reset) return true;
  if (!s.in.empty() && s.in.begin()->first == s.read) return true;
  return s.final_size && s.read == *s.final_size && !s.fin_read;
}

bool Connection::StreamWritable(uint64_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end() || state_ != State::kOpen) return true;
  const auto& s = it->second;
  return s.peer_stopped || s.reset_queued || s.out.size() < config_.stream_send_buffer;
}

size_t Connection::MaxDatagramPayload() const {
  bool early = early_data_ == EarlyData::kOffered;
  if (!config_.enable_datagrams || !(have_peer_params_ || early) ||
      peer_params_.max_datagram_frame_size == 0) {
    return 0;
  }
  size_t overhead = 1 + dcid_.size() + 4 + kAeadTagSize + 1 + 2;
  // A 0-RTT packet's long header: version, both ids, a length field.
  if (early) overhead += 4 + 2 + scid_.size() + 2;
  size_t by_packet = max_datagram_size_ > overhead ? max_datagram_size_ - overhead : 0;
  uint64_t by_peer = peer_params_.max_datagram_frame_size > 3 ? peer_params_.max_datagram_frame_size - 3 : 0;
  return size_t(std::min<uint64_t>(by_packet, by_peer));
}

Error Connection::SendDatagram(std::span<const uint8_t> payload) {
  if (state_ != State::kOpen) return CloseError();
  if (!config_.enable_datagrams) return Error::New("datagrams are not enabled");
  if (!handshake_complete_ && early_data_ != EarlyData::kOffered) {
    return Error::New("datagrams before the handshake completed");
  }
  if (peer_params_.max_datagram_frame_size == 0) {
    return Error::New("datagrams are not supported by the peer");
  }
  size_t max = MaxDatagramPayload();
  if (payload.size() > max) return Error(std::make_shared<DatagramTooLargeError>(max));
  // Unreliable by nature: when the queue is full the oldest goes.
  if (dgram_out_.size() >= kDatagramQueue) dgram_out_.pop_front();
  dgram_out_.emplace_back(payload.begin(), payload.end());
  return {};
}

std::optional<std::vector<uint8_t>> Connection::ReceiveDatagram() {
  if (dgram_in_.empty()) return std::nullopt;
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  return d;
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  if (!cc) return;
  cc_ = std::move(cc);
  cc_->SetRTTStatsProvider(&rtt_);
  ccx_ = cc_->Extended();
}

// ---------------------------------------------------------------------------
// Send path

void Connection::OnPacketSent(SpaceId space, uint64_t pn, SentPacket p, Time now) {
  auto& sp = spaces_[space];
  if (p.in_flight) bytes_in_flight_ += ByteCount(p.size);
  if (p.ack_eliciting) {
    sp.last_eliciting_sent = now;
    ++sp.eliciting_in_flight;
    Touch(now, false);
  }
  cc_->OnPacketSent(now, bytes_in_flight_, PacketNumber(pn), ByteCount(p.size), p.in_flight);
  ++stats_.packets_sent;
  if (p.in_flight) sp.sent.emplace(pn, std::move(p));
}

bool Connection::BuildPacket(SpaceId space, std::vector<uint8_t>& out, size_t limit, Time now,
                             bool cc_blocked, bool& eliciting_out, bool pad_to_full) {
  auto& sp = spaces_[space];
  if (sp.discarded) return false;
  PacketType type;
  if (space == kInitialSpace) {
    type = PacketType::kInitial;
  } else if (space == kHandshakeSpace) {
    type = PacketType::kHandshake;
  } else if (handshake_complete_) {
    type = PacketType::kOneRtt;
  } else if (early_data_ == EarlyData::kOffered && early_tx_.valid() && state_ == State::kOpen) {
    type = PacketType::kZeroRtt;
  } else {
    return false;
  }
  const PacketKeys& keys = type == PacketType::kZeroRtt ? early_tx_ : sp.tx;
  if (!keys.valid()) return false;
  const bool closing = state_ == State::kClosing;

  size_t start = out.size();
  uint64_t pn = sp.next_pn;
  size_t pn_len = PacketNumberLength(pn, sp.largest_acked);
  HeaderLayout layout =
      type == PacketType::kOneRtt
          ? WriteShortHeader(out, dcid_, key_phase_, pn, pn_len)
          : WriteLongHeader(out, type, kVersion1, dcid_, scid_,
                            type == PacketType::kInitial ? std::span<const uint8_t>(retry_token_)
                                                         : std::span<const uint8_t>(),
                            pn, pn_len);
  auto room = [&]() -> size_t {
    size_t used = out.size() + kAeadTagSize;
    return used < limit ? limit - used : 0;
  };
  if (room() < 8) {
    out.resize(start);
    return false;
  }
  const size_t payload_start = out.size();
  SentPacket p;
  p.time = now;
  bool eliciting = false;
  bool has_ack = false;

  // 0-RTT packets carry no acknowledgements.
  if (type != PacketType::kZeroRtt && (sp.ack_needed || (closing && !sp.received.empty()))) {
    AckFrame ack;
    const auto& ranges = sp.received.ranges();
    for (auto it = ranges.rbegin(); it != ranges.rend() && ack.ranges.size() < kMaxAckRangesSent; ++it) {
      ack.ranges.push_back({it->first, it->second - 1});
    }
    if (space == kAppSpace && sp.largest_recv_time > 0) {
      ack.ack_delay =
          uint64_t(std::max<Duration>(0, now - sp.largest_recv_time) / kMicrosecond) >> kOurAckDelayExponent;
    }
    if (!ack.ranges.empty() && EncodedFrameSize(ack) <= room()) {
      EncodeFrame(ack, out);
      has_ack = true;
    }
  }

  auto path_frames = [&] {
    if (path_challenge_pending_ && EncodedFrameSize(PathChallengeFrame{path_challenge_}) <= room()) {
      EncodeFrame(PathChallengeFrame{path_challenge_}, out);
      p.retx.push_back({Retx::kPathChallenge});
      eliciting = true;
      path_challenge_pending_ = false;
    }
    while (!path_responses_.empty() &&
           EncodedFrameSize(PathResponseFrame{path_responses_.front()}) <= room()) {
      EncodeFrame(PathResponseFrame{path_responses_.front()}, out);
      eliciting = true;
      path_responses_.pop_front();
    }
  };

  if (closing) {
    if (close_frame_pending_) {
      ConnectionCloseFrame cf;
      std::string reason = close_info_.reason.substr(0, 256);
      if (close_info_.application && type != PacketType::kOneRtt) {
        // An application close must not leak into handshake packets.
        cf.error_code = uint64_t(TransportCode::kApplicationError);
      } else {
        cf.application = close_info_.application;
        cf.error_code = close_info_.code;
        cf.frame_type = close_info_.frame_type;
        cf.reason = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
      }
      if (EncodedFrameSize(cf) > room()) cf.reason = {};
      EncodeFrame(cf, out);
    }
  } else if (!cc_blocked || sp.probes > 0 || space != kAppSpace) {
    // Handshake data is small and bounded; were it held back by a window
    // full of 0-RTT packets, which the server can acknowledge only after the
    // handshake, neither side could go on.
    // CRYPTO: retransmissions first, then new bytes.
    auto crypto = [&](uint64_t offset, uint64_t avail) -> uint64_t {
      size_t overhead = 1 + VarintSize(offset) + 2;
      if (room() <= overhead) return 0;
      uint64_t len = std::min<uint64_t>(avail, room() - overhead);
      CryptoFrame cf{offset, std::span<const uint8_t>(sp.crypto_out.data() + offset, size_t(len))};
      EncodeFrame(cf, out);
      p.retx.push_back({Retx::kCrypto, offset, len, 0, false});
      eliciting = true;
      return len;
    };
    while (!sp.crypto_retx.empty()) {
      auto [a, b] = *sp.crypto_retx.ranges().begin();
      uint64_t len = crypto(a, b - a);
      if (len == 0) break;
      sp.crypto_retx.Remove(a, a + len);
    }
    while (sp.crypto_sent < sp.crypto_out.size()) {
      uint64_t len = crypto(sp.crypto_sent, sp.crypto_out.size() - sp.crypto_sent);
      if (len == 0) break;
      sp.crypto_sent += len;
    }

    if (type == PacketType::kOneRtt || type == PacketType::kZeroRtt) {
      const bool one_rtt = type == PacketType::kOneRtt;
      auto control = [&](const Frame& f, Retx r) -> bool {
        if (EncodedFrameSize(f) > room()) return false;
        EncodeFrame(f, out);
        p.retx.push_back(r);
        eliciting = true;
        return true;
      };
      if (one_rtt && handshake_done_pending_ && control(HandshakeDoneFrame{}, {Retx::kHandshakeDone})) {
        handshake_done_pending_ = false;
      }
      if (max_data_queued_ && control(MaxDataFrame{max_data_in_}, {Retx::kMaxData})) {
        max_data_queued_ = false;
      }
      if (max_streams_bidi_queued_ && control(MaxStreamsFrame{true, max_bidi_in_}, {Retx::kMaxStreamsBidi})) {
        max_streams_bidi_queued_ = false;
      }
      if (max_streams_uni_queued_ && control(MaxStreamsFrame{false, max_uni_in_}, {Retx::kMaxStreamsUni})) {
        max_streams_uni_queued_ = false;
      }
      while (one_rtt && !new_cid_queue_.empty()) {
        uint64_t seq = new_cid_queue_.front();
        auto it = local_ids_.find(seq);
        if (it == local_ids_.end()) {
          new_cid_queue_.pop_front();
          continue;
        }
        NewConnectionIdFrame f{seq, 0, it->second.first.span(), it->second.second};
        if (!control(f, {Retx::kNewCid, seq})) break;
        new_cid_queue_.pop_front();
      }
      while (one_rtt && !retire_queue_.empty() &&
             control(RetireConnectionIdFrame{retire_queue_.front()},
                     {Retx::kRetireCid, retire_queue_.front()})) {
        retire_queue_.pop_front();
      }
      if (one_rtt) path_frames();
      for (auto it = stream_control_.begin(); it != stream_control_.end();) {
        auto sit = streams_.find(*it);
        if (sit == streams_.end()) {
          it = stream_control_.erase(it);
          continue;
        }
        auto& s = sit->second;
        bool full = false;
        if (s.reset_queued) {
          if (control(ResetStreamFrame{s.id, s.reset_code, s.sent_next}, {Retx::kResetStream, s.id})) {
            s.reset_queued = false;
          } else {
            full = true;
          }
        }
        if (s.stop_queued && !full) {
          if (control(StopSendingFrame{s.id, s.stop_code}, {Retx::kStopSending, s.id})) {
            s.stop_queued = false;
          } else {
            full = true;
          }
        }
        if (s.max_data_queued && !full) {
          if (s.final_size) {
            s.max_data_queued = false;
          } else if (control(MaxStreamDataFrame{s.id, s.recv_max}, {Retx::kMaxStreamData, s.id})) {
            s.max_data_queued = false;
          } else {
            full = true;
          }
        }
        if (full) break;
        it = stream_control_.erase(it);
      }
      while (!dgram_out_.empty()) {
        DatagramFrame d{dgram_out_.front(), true};
        size_t need = EncodedFrameSize(d);
        if (need > room()) {
          // Fits no packet at all (the path shrank): drop it.
          if (out.size() == payload_start && !has_ack) dgram_out_.pop_front();
          break;
        }
        EncodeFrame(d, out);
        eliciting = true;
        dgram_out_.pop_front();
      }
      // Stream data, round robin from where the last packet stopped.
      auto it = streams_.lower_bound(rr_cursor_);
      for (size_t visited = 0; visited < streams_.size() && room() > 24; ++visited, ++it) {
        if (it == streams_.end()) it = streams_.begin();
        auto& s = it->second;
        if (!s.can_send || s.reset_queued || s.reset_done || s.peer_stopped) continue;
        const uint64_t end = s.out_base + s.out.size();
        while (!s.retx.empty() && room() > 24) {
          auto [a, b] = *s.retx.ranges().begin();
          if (a < s.out_base || s.acked.Contains(a)) {
            uint64_t skip = std::max(a < s.out_base ? s.out_base : a, s.acked.ContiguousEnd(a));
            s.retx.Remove(a, std::min(b, skip));
            continue;
          }
          size_t overhead = 1 + VarintSize(s.id) + VarintSize(a) + 2;
          uint64_t len = std::min<uint64_t>(b - a, room() - overhead);
          bool fin = s.fin_queued && a + len == end;
          StreamFrame f{s.id, a, std::span<const uint8_t>(s.out.data() + (a - s.out_base), size_t(len)), fin,
                        true};
          EncodeFrame(f, out);
          p.retx.push_back({Retx::kStream, s.id, a, len, fin});
          s.retx.Remove(a, a + len);
          if (fin) s.fin_sent = true;
          eliciting = true;
        }
        while (room() > 24) {
          size_t overhead = 1 + VarintSize(s.id) + VarintSize(s.sent_next) + 2;
          uint64_t avail = end - s.sent_next;
          uint64_t stream_credit = s.send_max > s.sent_next ? s.send_max - s.sent_next : 0;
          uint64_t conn_credit = peer_max_data_ > data_sent_ ? peer_max_data_ - data_sent_ : 0;
          uint64_t len = std::min({avail, stream_credit, conn_credit, uint64_t(room() - overhead)});
          bool fin = s.fin_queued && !s.fin_sent && s.sent_next + len == end;
          if (len == 0 && !fin) break;
          StreamFrame f{s.id, s.sent_next,
                        std::span<const uint8_t>(s.out.data() + (s.sent_next - s.out_base), size_t(len)), fin,
                        true};
          EncodeFrame(f, out);
          p.retx.push_back({Retx::kStream, s.id, s.sent_next, len, fin});
          s.sent_next += len;
          data_sent_ += len;
          if (fin) s.fin_sent = true;
          eliciting = true;
          rr_cursor_ = s.id + 1;
          if (fin) break;
        }
      }
    }
    if ((ping_pending_ && type == PacketType::kOneRtt) || (sp.probes > 0 && !eliciting)) {
      if (room() >= 1) {
        EncodeFrame(PingFrame{}, out);
        eliciting = true;
        if (type == PacketType::kOneRtt) ping_pending_ = path_ping_pad_ = false;
      }
    }
  } else if (type == PacketType::kOneRtt) {
    // A full window is mostly packets sent to the address the peer left,
    // which take a timeout to be declared lost: the new path's challenge
    // and our answers to the peer's go out regardless, so validation does
    // not wait for them (a backed-off timeout can outlast it).
    path_frames();
  }

  if (out.size() == payload_start) {
    out.resize(start);
    return false;
  }
  // A lone ACK in the application space waits for its timer.
  if (!eliciting && !closing && space == kAppSpace && sp.ack_deadline > now) {
    out.resize(start);
    return false;
  }
  if (has_ack) {
    sp.ack_needed = false;
    sp.unacked_eliciting = 0;
    sp.ack_deadline = kInfiniteTime;
  }
  bool padded = false;
  size_t payload_len = out.size() - payload_start;
  if (payload_len + pn_len < 4) {
    out.resize(out.size() + (4 - payload_len - pn_len), 0);
    padded = true;
  }
  if (pad_to_full && out.size() + kAeadTagSize < limit) {
    out.resize(limit - kAeadTagSize, 0);
    padded = true;
  }
  p.size = out.size() - start + kAeadTagSize;
  p.ack_eliciting = eliciting;
  p.in_flight = eliciting || padded;
  SealPacket(out, layout, pn, keys);
  ++sp.next_pn;
  if (sp.probes > 0 && eliciting) --sp.probes;
  eliciting_out = eliciting_out || eliciting;
  OnPacketSent(space, pn, std::move(p), now);
  // A client stops using Initial keys once it sends a Handshake packet.
  if (!server_ && space == kHandshakeSpace) DiscardSpace(kInitialSpace);
  return true;
}

void Connection::BuildPaddingPacket(SpaceId space, std::vector<uint8_t>& out, size_t target, Time now) {
  auto& sp = spaces_[space];
  if (sp.discarded || !sp.tx.valid()) return;
  uint64_t pn = sp.next_pn;
  size_t pn_len = PacketNumberLength(pn, sp.largest_acked);
  size_t start = out.size();
  HeaderLayout layout =
      space == kAppSpace
          ? WriteShortHeader(out, dcid_, key_phase_, pn, pn_len)
          : WriteLongHeader(
                out, space == kInitialSpace ? PacketType::kInitial : PacketType::kHandshake, kVersion1, dcid_,
                scid_,
                space == kInitialSpace ? std::span<const uint8_t>(retry_token_) : std::span<const uint8_t>(),
                pn, pn_len);
  size_t want = target > out.size() + kAeadTagSize ? target - out.size() - kAeadTagSize : 0;
  want = std::max<size_t>(want, 4);
  out.resize(out.size() + want, 0);
  SentPacket p;
  p.time = now;
  p.size = out.size() - start + kAeadTagSize;
  p.in_flight = true;
  SealPacket(out, layout, pn, sp.tx);
  ++sp.next_pn;
  OnPacketSent(space, pn, std::move(p), now);
}

bool Connection::Send(std::vector<uint8_t>& out, Endpoint& to, Time now) {
  out.clear();
  to = remote_;
  if (state_ == State::kClosed || state_ == State::kDraining) return false;
  size_t limit = max_datagram_size_;
  if (!address_validated_) {
    uint64_t allowed = 3 * bytes_received_unvalidated_;
    allowed = allowed > bytes_sent_unvalidated_ ? allowed - bytes_sent_unvalidated_ : 0;
    if (allowed < kMinInitialDatagram) return false;
    limit = std::min<size_t>(limit, size_t(allowed));
  }
  if (path_validating_) {
    uint64_t allowed = 3 * path_bytes_received_;
    allowed = allowed > path_bytes_sent_ ? allowed - path_bytes_sent_ : 0;
    if (allowed < 64) return false;
    limit = std::min<size_t>(limit, size_t(allowed));
  }
  bool eliciting = false;
  if (state_ == State::kClosing) {
    if (!close_frame_pending_) return false;
    for (SpaceId s : {kInitialSpace, kHandshakeSpace, kAppSpace}) {
      BuildPacket(s, out, limit, now, true, eliciting, false);
    }
    close_frame_pending_ = false;
    if (out.empty()) return false;
    stats_.bytes_sent += out.size();
    if (!address_validated_) bytes_sent_unvalidated_ += out.size();
    return true;
  }

  bool cwnd_ok = cc_->CanSend(bytes_in_flight_);
  bool blocked = !cwnd_ok;
  if (cwnd_ok && !cc_->HasPacingBudget(now)) {
    blocked = true;
    Time t = cc_->TimeUntilSend(bytes_in_flight_);
    pacing_wait_ = t > now ? t : now + kMillisecond;
  } else {
    pacing_wait_ = 0;
  }
  if (!blocked && MaybeBuildMtuProbe(out, now)) {
    stats_.bytes_sent += out.size();
    if (path_validating_) path_bytes_sent_ += out.size();
    return true;
  }
  bool has_initial = false, initial_eliciting = false;
  int last = -1;
  for (SpaceId s : {kInitialSpace, kHandshakeSpace, kAppSpace}) {
    bool pad = s == kInitialSpace && !spaces_[kHandshakeSpace].tx.valid() &&
               (server_ || !spaces_[kAppSpace].tx.valid());
    // A short-header packet runs to the end of the datagram, so nothing can
    // follow it: when a datagram with an Initial needs padding, the 1-RTT
    // packet carries it.
    if (s == kAppSpace && has_initial && (!server_ || initial_eliciting)) pad = true;
    // Path probes and their answers fill a full-size datagram (as far as
    // the amplification limit lets them), so a path too narrow for QUIC
    // fails its validation.
    if (s == kAppSpace && handshake_complete_ &&
        (path_challenge_pending_ || !path_responses_.empty() || (path_ping_pad_ && ping_pending_))) {
      pad = true;
    }
    bool e = false;
    if (BuildPacket(s, out, limit, now, blocked, e, pad)) {
      last = s;
      if (s == kInitialSpace) {
        has_initial = true;
        initial_eliciting = e;
      }
      eliciting = eliciting || e;
    }
  }
  if (out.empty()) {
    if (cwnd_ok && !blocked && ccx_ && handshake_complete_ && !app_limited_reported_) {
      ccx_->OnAppLimited(bytes_in_flight_);
      app_limited_reported_ = true;
    }
    return false;
  }
  app_limited_reported_ = false;
  if (has_initial && (!server_ || initial_eliciting) && out.size() < kMinInitialDatagram &&
      last != kAppSpace) {
    BuildPaddingPacket(SpaceId(last), out, std::min(limit, max_datagram_size_), now);
  }
  stats_.bytes_sent += out.size();
  if (!address_validated_) bytes_sent_unvalidated_ += out.size();
  if (path_validating_) path_bytes_sent_ += out.size();
  return true;
}

bool Connection::MaybeBuildMtuProbe(std::vector<uint8_t>& out, Time now) {
  if (mtu_done_ || mtu_probe_size_ || !handshake_confirmed_ || path_validating_ ||
      config_.disable_path_mtu_discovery) {
    return false;
  }
  if (mtu_hi_ == 0) {
    mtu_lo_ = max_datagram_size_;
    mtu_hi_ = std::min<uint64_t>(config_.max_packet_size, peer_params_.max_udp_payload_size);
    if (mtu_hi_ <= mtu_lo_) {
      mtu_done_ = true;
      return false;
    }
  }
  // The first probe tries the ceiling; after a loss the range is halved.
  size_t size =
      mtu_lo_ == max_datagram_size_ &&
              mtu_hi_ == std::min<uint64_t>(config_.max_packet_size, peer_params_.max_udp_payload_size)
          ? mtu_hi_
          : (mtu_lo_ + mtu_hi_ + 1) / 2;
  auto& sp = spaces_[kAppSpace];
  if (!sp.tx.valid()) return false;
  uint64_t pn = sp.next_pn;
  size_t pn_len = PacketNumberLength(pn, sp.largest_acked);
  auto layout = WriteShortHeader(out, dcid_, key_phase_, pn, pn_len);
  EncodeFrame(PingFrame{}, out);
  if (out.size() + kAeadTagSize < size) out.resize(size - kAeadTagSize, 0);
  SentPacket p;
  p.time = now;
  p.size = out.size() + kAeadTagSize;
  p.ack_eliciting = true;
  p.in_flight = true;
  p.mtu_probe = true;
  SealPacket(out, layout, pn, sp.tx);
  ++sp.next_pn;
  mtu_probe_size_ = p.size;
  OnPacketSent(kAppSpace, pn, std::move(p), now);
  return true;
}

void Connection::OnMtuProbeResult(size_t size, bool acked) {
  if (size != mtu_probe_size_) return;
  mtu_probe_size_ = 0;
  if (acked) {
    mtu_lo_ = size;
    if (size > max_datagram_size_) {
      max_datagram_size_ = size;
      cc_->SetMaxDatagramSize(ByteCount(size));
    }
  } else {
    mtu_hi_ = size - 1;
  }
  if (mtu_hi_ <= mtu_lo_ + 16) mtu_done_ = true;
}

// ---------------------------------------------------------------------------
// Timers

Time Connection::LossTimer() const {
  Time earliest = 0;
  for (const auto& sp : spaces_) {
    if (!sp.discarded && sp.loss_time && (earliest == 0 || sp.loss_time < earliest)) {
      earliest = sp.loss_time;
    }
  }
  if (earliest) return earliest;
  if (!address_validated_ && 3 * bytes_received_unvalidated_ <= bytes_sent_unvalidated_) {
    return kInfiniteTime;
  }
  int shift = std::min(pto_count_, 16);
  // 0-RTT packets in flight arm no timer before the handshake confirms, so
  // they must not stop the client from probing for the server's flight.
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (i == kAppSpace && !handshake_confirmed_) continue;
    any = any || (!sp.discarded && sp.eliciting_in_flight > 0);
  }
  if (!any) {
    if (server_ || handshake_complete_) return kInfiniteTime;
    // The client keeps probing until the server can send to it.
    const auto& sp = spaces_[kHandshakeSpace].tx.valid() ? spaces_[kHandshakeSpace] : spaces_[kInitialSpace];
    Time base = sp.last_eliciting_sent ? sp.last_eliciting_sent : last_activity_;
    return base + (rtt_.PTO(false) << shift);
  }
  Time best = kInfiniteTime;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (sp.discarded || sp.eliciting_in_flight == 0) continue;
    if (i == kAppSpace && !handshake_confirmed_) continue;
    Time t = sp.last_eliciting_sent + (rtt_.PTO(i == kAppSpace) << shift);
    best = std::min(best, t);
  }
  return best;
}

void Connection::OnLossTimeout(Time now) {
  int loss_space = -1;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (!sp.discarded && sp.loss_time && (loss_space < 0 || sp.loss_time < spaces_[loss_space].loss_time)) {
      loss_space = i;
    }
  }
  if (loss_space >= 0) {
    ByteCount prior = bytes_in_flight_;
    std::vector<std::pair<uint64_t, SentPacket>> lost;
    DetectLost(SpaceId(loss_space), now, lost);
    std::vector<LostPacketInfo> info;
    for (auto& [pn, p] : lost) {
      if (!p.in_flight) continue;
      if (!p.mtu_probe) cc_->OnCongestionEvent(PacketNumber(pn), ByteCount(p.size), prior);
      info.push_back({PacketNumber(pn), ByteCount(p.size)});
    }
    if (ccx_ && !info.empty()) ccx_->OnCongestionEventEx(prior, now, {}, info);
    for (auto& [pn, p] : lost) OnLost(SpaceId(loss_space), pn, p);
    Bump();
    return;
  }
  // Probe time-out: the space whose timer fired sends up to two probes.
  int shift = std::min(pto_count_, 16);
  int space = -1;
  Time best = kInfiniteTime;
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    if (sp.discarded || sp.eliciting_in_flight == 0) continue;
    if (i == kAppSpace && !handshake_confirmed_) continue;
    Time t = sp.last_eliciting_sent + (rtt_.PTO(i == kAppSpace) << shift);
    if (t < best) {
      best = t;
      space = i;
    }
  }
  if (space < 0) space = spaces_[kHandshakeSpace].tx.valid() ? kHandshakeSpace : kInitialSpace;
  if (spaces_[space].discarded) space = kAppSpace;
  ++pto_count_;
  ++stats_.pto_count;
  auto& sp = spaces_[space];
  sp.probes = 2;
  int n = 0;
  for (auto& [pn, p] : sp.sent) {
    if (!p.ack_eliciting) continue;
    Requeue(SpaceId(space), p);
    if (++n == 2) break;
  }
  Bump();
}

Time Connection::NextTimeout() const {
  if (state_ == State::kClosed) return kInfiniteTime;
  if (state_ != State::kOpen) return close_deadline_;
  Time t = std::min(idle_deadline_, LossTimer());
  for (int i = 0; i < 3; ++i) {
    const auto& sp = spaces_[i];
    // Acknowledgements of 0-RTT packets wait for 1-RTT keys to go out.
    if (i == kAppSpace && !handshake_complete_) continue;
    if (!sp.discarded && sp.ack_needed) t = std::min(t, sp.ack_deadline);
  }
  t = std::min(t, keep_alive_at_);
  t = std::min(t, path_deadline_);
  if (pacing_wait_ > 0) t = std::min(t, pacing_wait_);
  return t;
}

void Connection::OnTimeout(Time now) {
  if (state_ == State::kClosed) return;
  if (state_ != State::kOpen) {
    if (now >= close_deadline_) {
      state_ = State::kClosed;
      Bump();
    }
    return;
  }
  if (now >= idle_deadline_) {
    close_info_.kind = handshake_complete_ ? CloseInfo::Kind::kIdle : CloseInfo::Kind::kHandshakeTimeout;
    state_ = State::kClosed;
    Bump();
    return;
  }
  if (path_deadline_ <= now) {
    // The new address never answered: go back to the last one proven.
    path_deadline_ = kInfiniteTime;
    if (path_validating_) {
      path_validating_ = false;
      path_challenge_pending_ = false;
      remote_ = validated_remote_;
      Bump();
    }
  }
  if (LossTimer() <= now) OnLossTimeout(now);
  if (keep_alive_at_ <= now) {
    ping_pending_ = true;
    keep_alive_at_ = kInfiniteTime;
  }
  if (pacing_wait_ && pacing_wait_ <= now) pacing_wait_ = 0;
}

}  // namespace tarvo::quic
