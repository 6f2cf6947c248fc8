/*
 * Runs a WireGuard device as a state machine without sockets: the caller passes in packets,
 * datagrams and the current time, and collects results with PollDatagram and PollPacket.
 * SendPacket stages data per peer, and SendStaged seals it or asks for a handshake.
 * ReceiveDatagram sorts messages by type, and a completed handshake goes through BeginSession into
 * the peer's keypair slots. The On... methods set or clear deadlines, which NextTimer reports and
 * OnTimer acts on. indices_ holds plain Peer pointers, so an index has to be freed along with the
 * handshake or keypair that uses it.
 */
#include "wireguard/device.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarvo::wireguard {
namespace {

// Dividing one duration by another gives a plain count: how many retry intervals fit in the whole
// attempt time.
constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
constexpr size_t kMaxStaged = 128;
// A peer that floods initiations gets at most fifty answered a second.
constexpr auto kInitiationRate = std::chrono::milliseconds(20);

bool ParseHexKey(std::string_view text, Key* out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    // Each pair must be consumed whole: "1g" parses as 1 but stops after one character and is
    // refused, as is "0x". A failure can leave the key partly filled, which is why callers parse
    // into a local one.
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, (*out)[i], 16);
    if (r.ec != std::errc() || r.ptr != text.data() + 2 * i + 2) return false;
  }
  return true;
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  // Demands that the whole text is used, and the type of out sets the range: 70000 fails for a
  // uint16_t.
  auto r = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

std::vector<uint8_t> SourceBytes(const UdpAddr& from) {
  std::vector<uint8_t> out;
  if (from.ip.Is4()) {
    auto b = from.ip.As4();
    out.assign(b.begin(), b.end());
  } else {
    out.assign(from.ip.As16().begin(), from.ip.As16().end());
  }
  // The port is part of the source, low byte first, giving 6 bytes for IPv4 and 18 for IPv6.
  // CheckMac2 and CreateReply must be handed the same bytes, or a cookie would not match its
  // sender.
  out.push_back(static_cast<uint8_t>(from.port));
  out.push_back(static_cast<uint8_t>(from.port >> 8));
  return out;
}

}  // namespace

std::optional<UdpAddr> UdpAddr::Parse(std::string_view text) {
  auto s = Socksaddr::Parse(text);
  if (!s || !s->IsIP()) return std::nullopt;
  // A bare IPv6 address must be bracketed, or its last group reads as a port.
  if (s->addr.Is6() && (text.empty() || text.front() != '[')) return std::nullopt;
  return UdpAddr{s->addr, s->port};
}

std::string UdpAddr::String() const {
  // IPv6 gets the brackets that Parse insists on, so the printed text can be read back.
  return ip.Is6() ? fmt::format("[{}]:{}", ip.String(), port) : fmt::format("{}:{}", ip.String(), port);
}

Keypair::Keypair(const SessionKeys& keys, TimePoint now)
    : send(keys.send, true),
      receive(keys.receive, false),
      initiator(keys.initiator),
      created(now),
      local_index(keys.local_index),
      remote_index(keys.remote_index) {}

Device::Device() : Device(Options{}) {}

Device::Device(Options options) : options_(std::move(options)) {
  // Filled in here so that later calls need no test for an empty function. It dates handshakes;
  // the deadlines run on the time passed in.
  if (!options_.wall_clock) options_.wall_clock = [] { return std::chrono::system_clock::now(); };
}

Device::~Device() = default;

const Peer* Device::FindPeer(const Key& public_key) const {
  auto it = peers_.find(public_key);
  return it == peers_.end() ? nullptr : it->second.get();
}

uint32_t Device::NewIndex(Peer* peer) {
  for (;;) {
    uint32_t idx = 0;
    RandomBytes({reinterpret_cast<uint8_t*>(&idx), sizeof(idx)});
    // emplace reports false for an index already in use, and zero is skipped, so the loop draws
    // again until a free one turns up.
    if (idx != 0 && indices_.emplace(idx, peer).second) return idx;
  }
}

void Device::FreeIndex(uint32_t index) { indices_.erase(index); }

Peer* Device::NewPeer(const Key& public_key, TimePoint now) {
  auto peer = std::make_unique<Peer>();
  peer->public_key_ = public_key;
  peer->cookies_.Init(public_key);
  // The pointer stays good after the move, because the map takes over the same heap object.
  Peer* p = peer.get();
  peers_.emplace(public_key, std::move(peer));
  (void)now;
  return p;
}

void Device::ZeroKeys(Peer* peer) {
  for (auto* kp : {&peer->previous_, &peer->current_, &peer->next_}) {
    // The index goes first, while the keypair can still tell it; otherwise indices_ would keep an
    // entry for keys that no longer exist.
    if (*kp) FreeIndex((*kp)->local_index);
    kp->reset();
  }
  // The handshake holds an index of its own only while it is not zeroed.
  if (peer->handshake_.state != Handshake::State::kZeroed) FreeIndex(peer->handshake_.local_index);
  peer->handshake_.Zero();
  peer->zero_keys_at_.reset();
}

void Device::StopPeer(Peer* peer) {
  ZeroKeys(peer);
  peer->staged_.clear();
  peer->handshake_attempts_ = 0;
  peer->need_another_keepalive_ = false;
  peer->last_initiation_sent_.reset();  // back up, a handshake may start at once
  peer->retransmit_at_.reset();
  peer->keepalive_at_.reset();
  peer->new_handshake_at_.reset();
  peer->persistent_at_.reset();
}

void Device::RemovePeer(Peer* peer) {
  // Stopping the peer and clearing its prefixes must come before the erase, which destroys it:
  // indices_ and the tries would otherwise keep pointers to a dead object.
  StopPeer(peer);
  allowed_ips_.RemoveByPeer(peer);
  peers_.erase(peer->public_key_);
}

void Device::SetPrivateKey(const Key& key) {
  identity_ = Identity::From(key);
  cookie_checker_.Init(identity_);
  // Sessions made with the old key are of no use any more.
  for (auto& [k, peer] : peers_) ZeroKeys(peer.get());
  // A peer that carries our own public key is dropped. IpcSet skips such a section as well, so the
  // result is the same whether the key or the peer comes first.
  if (identity_.valid) {
    auto it = peers_.find(identity_.public_key);
    if (it != peers_.end()) RemovePeer(it->second.get());
  }
}

// Reads key=value lines, device settings first; the first public_key line opens a peer section
// that lasts until the next one. Lines take effect as they are read, so an error leaves the
// earlier ones applied.
Error Device::IpcSet(std::string_view text, TimePoint now) {
  Peer* peer = nullptr;
  bool in_peer = false;  // a public_key line was seen (peer may be null: skipped)
  bool created = false;
  std::vector<Peer*> keepalive_started;
  uint16_t keepalive_before = 0;
  // Called at the next public_key line and after the last line, when the section's endpoint and
  // interval are complete. Only an interval that went from zero to non-zero on a running device
  // asks for a keep-alive.
  auto finish_peer = [&] {
    if (peer != nullptr && up_ && keepalive_before == 0 && peer->persistent_keepalive_ != 0) {
      keepalive_started.push_back(peer);
    }
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is accepted: npos makes the substr above take the rest, and
    // the text then ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("invalid line {:?}: no '='", line);
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    auto bad = [&](std::string_view why) { return Errorf("invalid {} {:?}: {}", key, value, why); };

    if (key == "public_key") {
      finish_peer();
      Key k;
      if (!ParseHexKey(value, &k)) return bad("want 64 hexadecimal digits");
      in_peer = true;
      created = false;
      if (identity_.valid && k == identity_.public_key) {
        // With a null peer the lines that follow are still checked for form but change nothing.
        peer = nullptr;  // our own key: the section is ignored
        continue;
      }
      auto it = peers_.find(k);
      if (it == peers_.end()) {
        peer = NewPeer(k, now);
        created = true;
      } else {
        peer = it->second.get();
      }
      keepalive_before = peer->persistent_keepalive_;
      continue;
    }

    if (!in_peer) {
      if (key == "private_key") {
        Key k;
        if (!ParseHexKey(value, &k)) return bad("want 64 hexadecimal digits");
        SetPrivateKey(k);
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseNumber(value, &port)) return bad("not a port number");
        listen_port_ = port;
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        if (!ParseNumber(value, &mark)) return bad("not a number");
        fwmark_ = mark;
      } else if (key == "replace_peers") {
        // RemovePeer erases from the map, so the loop below takes the first entry until none is
        // left and does not iterate.
        if (value != "true") return bad("only true is allowed");
        while (!peers_.empty()) RemovePeer(peers_.begin()->second.get());
      } else {
        return Errorf("invalid device key {:?}", key);
      }
      continue;
    }

    if (key == "update_only") {
      if (value != "true") return bad("only true is allowed");
      // Takes back a peer that this section's public_key line has just made; one that existed
      // before is kept.
      if (created && peer != nullptr) {
        RemovePeer(peer);
        peer = nullptr;
      }
    } else if (key == "remove") {
      if (value != "true") return bad("only true is allowed");
      if (peer != nullptr) RemovePeer(peer);
      peer = nullptr;
    } else if (key == "preshared_key") {
      Key k;
      if (!ParseHexKey(value, &k)) return bad("want 64 hexadecimal digits");
      if (peer != nullptr) peer->preshared_key_ = k;
    } else if (key == "endpoint") {
      auto ep = UdpAddr::Parse(value);
      if (!ep) return bad("want address:port");
      if (peer != nullptr) peer->endpoint_ = *ep;
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseNumber(value, &secs)) return bad("not a number of seconds");
      if (peer != nullptr) {
        peer->persistent_keepalive_ = secs;
        // Zero also cancels the pending deadline, which would otherwise fire once more.
        if (secs == 0) peer->persistent_at_.reset();
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad("only true is allowed");
      // Clears what the peer owns at this point, so allowed_ip lines have to come after it to
      // count.
      if (peer != nullptr) allowed_ips_.RemoveByPeer(peer);
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p || !p->IsValid()) return bad("want address/length");
      if (peer != nullptr) allowed_ips_.Insert(*p, peer);
    } else if (key == "protocol_version") {
      if (value != "1") return bad("only version 1 is known");
    } else {
      return Errorf("invalid peer key {:?}", key);
    }
  }
  finish_peer();
  for (Peer* p : keepalive_started) SendKeepalive(p, now);
  return {};
}

// Writes the text form that IpcSet reads, private key included. The handshake time and byte
// counters are for output only: IpcSet refuses those keys.
std::string Device::IpcGet() const {
  std::string out;
  if (identity_.valid) out += "private_key=" + HexKey(identity_.private_key) + "\n";
  if (listen_port_) out += fmt::format("listen_port={}\n", *listen_port_);
  if (fwmark_ != 0) out += fmt::format("fwmark={}\n", fwmark_);
  for (const auto& [k, peer] : peers_) {
    out += "public_key=" + HexKey(k) + "\n";
    if (!IsZero(peer->preshared_key_)) out += "preshared_key=" + HexKey(peer->preshared_key_) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint_) out += "endpoint=" + peer->endpoint_->String() + "\n";
    auto since =
        peer->last_handshake_ ? peer->last_handshake_->time_since_epoch() : std::chrono::nanoseconds(0);
    // Splits the time into whole seconds and a remainder: 1.5 s prints as 1 and 500000000. Without
    // a handshake both are 0.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", secs.count(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    out += fmt::format("tx_bytes={}\nrx_bytes={}\npersistent_keepalive_interval={}\n", peer->tx_bytes_,
                       peer->rx_bytes_, peer->persistent_keepalive_);
    for (const auto& p : allowed_ips_.EntriesFor(peer.get())) out += "allowed_ip=" + p.String() + "\n";
  }
  return out;
}

void Device::Up(TimePoint now) {
  if (up_) return;
  up_ = true;
  for (auto& [k, peer] : peers_) {
    // No session exists at this point, so the keep-alive turns into a handshake initiation.
    if (peer->persistent_keepalive_ != 0) SendKeepalive(peer.get(), now);
  }
}

void Device::Down() {
  if (!up_) return;
  up_ = false;
  // Keys, timers and staged packets go, and so does the output not yet collected; the peers and
  // their settings stay for the next Up.
  for (auto& [k, peer] : peers_) StopPeer(peer.get());
  datagrams_.clear();
  packets_.clear();
}

bool Device::PollDatagram(Datagram* out) {
  if (datagrams_.empty()) return false;
  *out = std::move(datagrams_.front());
  datagrams_.pop_front();
  return true;
}

bool Device::PollPacket(std::vector<uint8_t>* out) {
  if (packets_.empty()) return false;
  *out = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

Clock::duration Device::Jitter() {
  uint16_t r = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof(r)});
  // Gives 0 to 333 ms.
  return std::chrono::milliseconds(r % 334);
}

void Device::Emit(Peer* peer, std::vector<uint8_t> data) {
  // Without an endpoint the message is dropped silently. The byte count covers the whole datagram,
  // headers and tag included.
  if (!peer->endpoint_) return;
  peer->tx_bytes_ += data.size();
  datagrams_.push_back({std::move(data), *peer->endpoint_});
}

// --- timer events ---

void Device::OnAuthenticatedTraversal(Peer* peer, TimePoint now) {
  // Traffic in either direction pushes the deadline back, so the persistent keep-alive fires only
  // after a full interval of silence.
  if (peer->persistent_keepalive_ != 0) {
    peer->persistent_at_ = now + std::chrono::seconds(peer->persistent_keepalive_);
  }
}

// An authenticated message shows that the peer is alive, so the handshake planned for an
// unanswered packet is called off.
void Device::OnAuthenticatedReceived(Peer* peer) { peer->new_handshake_at_.reset(); }

// Anything sent tells the peer as much as a keep-alive would, so the pending one is dropped.
void Device::OnAuthenticatedSent(Peer* peer) { peer->keepalive_at_.reset(); }

void Device::OnDataSent(Peer* peer, TimePoint now) {
  // Later packets do not move the deadline; it runs from the first one that is still unanswered.
  if (!peer->new_handshake_at_) peer->new_handshake_at_ = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
}

void Device::OnDataReceived(Peer* peer, TimePoint now) {
  // The first data packet starts the wait. Further ones do not extend it but ask OnTimer for one
  // more round after it fires.
  if (!peer->keepalive_at_) {
    peer->keepalive_at_ = now + kKeepaliveTimeout;
  } else {
    peer->need_another_keepalive_ = true;
  }
}

void Device::OnHandshakeComplete(Peer* peer) {
  peer->retransmit_at_.reset();
  peer->handshake_attempts_ = 0;
  peer->last_handshake_ = options_.wall_clock();
}

// Each new session moves the deadline, so keys are wiped only when no other session has followed
// for three times the reject age.
void Device::OnSessionDerived(Peer* peer, TimePoint now) { peer->zero_keys_at_ = now + 3 * kRejectAfterTime; }

void Device::OnTimer(TimePoint now) {
  if (!up_) return;
  for (auto& [k, p] : peers_) {
    Peer* peer = p.get();
    if (peer->retransmit_at_ && *peer->retransmit_at_ <= now) {
      // Cleared before acting, because SendInitiation sets the next deadline itself.
      peer->retransmit_at_.reset();
      if (peer->handshake_attempts_ >= kMaxHandshakeAttempts) {
        // Gave up: what waited for this handshake is dropped, and the keys
        // go unless the next handshake comes in time.
        peer->staged_.clear();
        if (!peer->zero_keys_at_) peer->zero_keys_at_ = now + 3 * kRejectAfterTime;
      } else {
        // The first initiation is not counted, so a limit of 18 would allow it and up to 18
        // repeats. Passing true keeps SendInitiation from setting the count back to zero.
        ++peer->handshake_attempts_;
        SendInitiation(peer, true, now);
      }
    }
    if (peer->keepalive_at_ && *peer->keepalive_at_ <= now) {
      peer->keepalive_at_.reset();
      SendKeepalive(peer, now);
      if (peer->need_another_keepalive_) {
        peer->need_another_keepalive_ = false;
        peer->keepalive_at_ = now + kKeepaliveTimeout;
      }
    }
    if (peer->new_handshake_at_ && *peer->new_handshake_at_ <= now) {
      peer->new_handshake_at_.reset();
      SendInitiation(peer, false, now);
    }
    // ZeroKeys clears this deadline itself.
    if (peer->zero_keys_at_ && *peer->zero_keys_at_ <= now) ZeroKeys(peer);
    if (peer->persistent_at_ && *peer->persistent_at_ <= now) {
      peer->persistent_at_.reset();
      SendKeepalive(peer, now);
    }
  }
}

// The earliest deadline over the peers, or nothing when the device is down or no timer is set.
// OnTimer should be called when it is reached.
std::optional<TimePoint> Device::NextTimer() const {
  if (!up_) return std::nullopt;
  std::optional<TimePoint> next;
  auto take = [&](const std::optional<TimePoint>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& [k, peer] : peers_) {
    take(peer->retransmit_at_);
    take(peer->keepalive_at_);
    take(peer->new_handshake_at_);
    take(peer->zero_keys_at_);
    take(peer->persistent_at_);
  }
  return next;
}

// --- sending ---

void Device::SendInitiation(Peer* peer, bool retry, TimePoint now) {
  if (!retry) peer->handshake_attempts_ = 0;
  if (peer->last_initiation_sent_ && now - *peer->last_initiation_sent_ < kRekeyTimeout) {
    // Too soon after the last one; what waits for this handshake must not
    // wait for the next packet to ask again.
    if (!peer->retransmit_at_) peer->retransmit_at_ = *peer->last_initiation_sent_ + kRekeyTimeout;
    return;
  }
  if (!identity_.valid) return;
  // A new initiation replaces a handshake still under way, so its index is released before the
  // state is wiped.
  if (peer->handshake_.state != Handshake::State::kZeroed) FreeIndex(peer->handshake_.local_index);
  peer->handshake_.Zero();
  uint32_t idx = NewIndex(peer);
  std::vector<uint8_t> msg(kInitiationSize);
  if (!CreateInitiation(identity_, peer->public_key_, &peer->handshake_, idx, Tai64nOf(options_.wall_clock()),
                        msg.data())) {
    // The index was registered before the message was built and has to be given back, or it would
    // stay in the map.
    FreeIndex(idx);
    peer->handshake_.Zero();
    return;
  }
  peer->last_initiation_sent_ = now;
  // The MACs cover the finished message, so they are added last.
  peer->cookies_.AddMacs(msg.data(), msg.size(), now);
  OnAuthenticatedTraversal(peer, now);
  OnAuthenticatedSent(peer);
  Emit(peer, std::move(msg));
  // The jitter keeps two ends from repeating in step. The deadline lies at least kRekeyTimeout
  // ahead, so the retry passes the spacing test above.
  peer->retransmit_at_ = now + kRekeyTimeout + Jitter();
}

void Device::SendKeepalive(Peer* peer, TimePoint now) {
  // An empty entry becomes a message without content. When data is already waiting, that serves
  // instead.
  if (peer->staged_.empty()) peer->staged_.emplace_back();
  SendStaged(peer, now);
}

void Device::SendPacket(std::span<const uint8_t> packet, TimePoint now) {
  if (!up_) return;
  if (packet.empty()) {
    ++drops_.no_route;
    return;
  }
  Peer* peer = nullptr;
  // Routes by destination address, at offset 16 in an IPv4 header and 24 in an IPv6 one; the
  // length tests guarantee that a whole fixed header is there.
  int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    peer = allowed_ips_.Lookup(packet.data() + 16, false);
  } else if (version == 6 && packet.size() >= 40) {
    peer = allowed_ips_.Lookup(packet.data() + 24, true);
  }
  if (peer == nullptr) {
    ++drops_.no_route;
    return;
  }
  // When the queue is full the oldest packet makes room, so the newest are the ones kept.
  if (peer->staged_.size() >= kMaxStaged) peer->staged_.pop_front();
  peer->staged_.emplace_back(packet.begin(), packet.end());
  SendStaged(peer, now);
}

void Device::SendStaged(Peer* peer, TimePoint now) {
  Keypair* kp = peer->current_.get();
  // Asked again before each packet, because sending moves the counter towards its limit.
  auto usable = [&] {
    return kp != nullptr && kp->send_counter < kRejectAfterMessages && now - kp->created < kRejectAfterTime;
  };
  if (!usable()) {
    // The packets stay staged. They leave once ReceiveResponse completes the handshake, or once
    // ReceiveTransport confirms a session we answered.
    SendInitiation(peer, false, now);
    return;
  }
  while (!peer->staged_.empty() && usable()) {
    std::vector<uint8_t> plain = std::move(peer->staged_.front());
    peer->staged_.pop_front();
    // Rounds up to 16 bytes to blur the true length, but not past the MTU: 100 becomes 112, while
    // 1420 would become 1424 and is held at 1420 for an MTU of 1420. An empty packet stays empty.
    size_t padded = (plain.size() + 15) & ~size_t{15};
    if (options_.mtu != 0 && padded > options_.mtu) padded = std::max<size_t>(plain.size(), options_.mtu);
    // The buffer starts out zeroed, so the padding behind the packet is zero too.
    std::vector<uint8_t> msg(kTransportHeaderSize + padded + kAeadTag, 0);
    StoreLe32(msg.data(), kTransport);
    StoreLe32(msg.data() + 4, kp->remote_index);
    // Taken and advanced in one step, so no two messages of a session share a nonce.
    uint64_t counter = kp->send_counter++;
    StoreLe64(msg.data() + 8, counter);
    std::memcpy(msg.data() + kTransportHeaderSize, plain.data(), plain.size());
    kp->send.Seal(counter, {msg.data() + kTransportHeaderSize, padded}, msg.data() + kTransportHeaderSize);
    // A keep-alive calls for no answer, so it must not start the wait for one.
    if (!plain.empty()) OnDataSent(peer, now);
    OnAuthenticatedTraversal(peer, now);
    OnAuthenticatedSent(peer);
    Emit(peer, std::move(msg));
  }
  // Renews the session ahead of its hard limits. Either side may do so by message count, but by
  // age only the initiator does, which keeps both ends from starting at once.
  if (!usable() || kp->send_counter > kRekeyAfterMessages ||
      (kp->initiator && now - kp->created > kRekeyAfterTime)) {
    SendInitiation(peer, false, now);
  }
}

void Device::BeginSession(Peer* peer, TimePoint now) {
  auto kp = std::make_unique<Keypair>(DeriveSession(&peer->handshake_), now);
  if (kp->initiator) {
    if (peer->next_) FreeIndex(peer->next_->local_index);
    peer->next_.reset();
    // The old keypair moves to previous_, so that packets still on their way under it can be
    // opened. Whatever a slot held before gives up its index first.
    if (peer->previous_) FreeIndex(peer->previous_->local_index);
    peer->previous_ = std::move(peer->current_);
    peer->current_ = std::move(kp);
  } else {
    // The responder may send only once the initiator has shown it holds
    // the same keys, by its first transport message.
    if (peer->next_) FreeIndex(peer->next_->local_index);
    peer->next_ = std::move(kp);
  }
  OnSessionDerived(peer, now);
}

// --- receiving ---

void Device::ReceiveDatagram(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now) {
  if (!up_) return;
  if (msg.size() < 4) {
    ++drops_.malformed;
    return;
  }
  // The type is read with its three reserved bytes: a message whose
  // reserved bytes are not zero is not ours to read.
  uint32_t type = LoadLe32(msg.data());
  // The handshake and cookie messages must have their exact size and a transport message at least
  // the minimum; the receivers rely on this and read fixed offsets without testing the length
  // again.
  if (type == kInitiation && msg.size() == kInitiationSize) {
    ReceiveInitiation(msg, from, now);
  } else if (type == kResponse && msg.size() == kResponseSize) {
    ReceiveResponse(msg, from, now);
  } else if (type == kCookieReply && msg.size() == kCookieReplySize) {
    ReceiveCookieReply(msg, now);
  } else if (type == kTransport && msg.size() >= kTransportMinSize) {
    ReceiveTransport(msg, from, now);
  } else {
    ++drops_.malformed;
  }
}

bool Device::CheckMacs(std::span<uint8_t> msg, const UdpAddr& from, uint32_t sender, TimePoint now) {
  // The cheap MAC is checked before any public-key work is done.
  if (!identity_.valid || !cookie_checker_.CheckMac1(msg.data(), msg.size())) {
    ++drops_.bad_mac;
    return false;
  }
  if (!under_load_) return true;
  auto source = SourceBytes(from);
  if (cookie_checker_.CheckMac2(msg.data(), msg.size(), source, now)) return true;
  // Under load a sender without a valid cookie gets one in place of an answer, and has to repeat
  // its message with it.
  std::vector<uint8_t> reply(kCookieReplySize);
  cookie_checker_.CreateReply(msg.data(), msg.size(), sender, source, now, reply.data());
  // Queued directly and not through Emit, since no peer has been identified yet; the bytes are
  // counted for none.
  datagrams_.push_back({std::move(reply), from});
  ++drops_.cookie_replies;
  return false;
}

void Device::ReceiveInitiation(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now) {
  if (!CheckMacs(msg, from, LoadLe32(msg.data() + 4), now)) return;
  auto consumed = ConsumeInitiation(identity_, msg.data());
  if (!consumed) {
    ++drops_.bad_handshake;
    return;
  }
  // The sender's static key comes out of the decrypted message, and only keys already configured
  // are answered.
  auto it = peers_.find(consumed->remote_static);
  if (it == peers_.end()) {
    ++drops_.bad_handshake;
    return;
  }
  Peer* peer = it->second.get();
  // The stamps are big-endian, so memcmp orders them by time; one equal to the last accepted
  // counts as a replay.
  bool replayed = std::memcmp(consumed->timestamp.data(), peer->last_timestamp_.data(), sizeof(Tai64n)) <= 0;
  bool flood = peer->last_initiation_consumed_ && now - *peer->last_initiation_consumed_ < kInitiationRate;
  if (replayed || flood) {
    ++drops_.bad_handshake;
    return;
  }
  peer->last_timestamp_ = consumed->timestamp;
  peer->last_initiation_consumed_ = now;
  // An initiation of our own that is still under way gives way to the incoming one.
  if (peer->handshake_.state != Handshake::State::kZeroed) FreeIndex(peer->handshake_.local_index);
  peer->handshake_.Zero();
  peer->handshake_.state = Handshake::State::kInitiationConsumed;
  peer->handshake_.hash = consumed->hash;
  peer->handshake_.chaining_key = consumed->chaining_key;
  peer->handshake_.remote_ephemeral = consumed->remote_ephemeral;
  peer->handshake_.remote_index = consumed->sender;
  // Set only after the message has passed the checks above; the response and later traffic follow
  // the peer to its new address.
  peer->endpoint_ = from;
  OnAuthenticatedTraversal(peer, now);
  OnAuthenticatedReceived(peer);

  uint32_t idx = NewIndex(peer);
  std::vector<uint8_t> response(kResponseSize);
  if (!CreateResponse(peer->public_key_, peer->preshared_key_, &peer->handshake_, idx, response.data())) {
    FreeIndex(idx);
    peer->handshake_.Zero();
    ++drops_.bad_handshake;
    return;
  }
  peer->cookies_.AddMacs(response.data(), response.size(), now);
  // The keys go to next_, so packets staged for this peer keep waiting until its first transport
  // message.
  BeginSession(peer, now);
  OnAuthenticatedTraversal(peer, now);
  OnAuthenticatedSent(peer);
  Emit(peer, std::move(response));
}

void Device::ReceiveResponse(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now) {
  if (!CheckMacs(msg, from, LoadLe32(msg.data() + 4), now)) return;
  uint32_t receiver = LoadLe32(msg.data() + 8);
  auto it = indices_.find(receiver);
  if (it == indices_.end()) {
    ++drops_.unknown_index;
    return;
  }
  Peer* peer = it->second;
  // The index may belong to a keypair instead of the handshake, and a second response finds the
  // state changed. The costly ConsumeResponse runs last, after both cheap tests.
  if (peer->handshake_.state != Handshake::State::kInitiationCreated ||
      peer->handshake_.local_index != receiver ||
      !ConsumeResponse(identity_, peer->preshared_key_, &peer->handshake_, msg.data())) {
    ++drops_.bad_handshake;
    return;
  }
  peer->endpoint_ = from;
  OnAuthenticatedTraversal(peer, now);
  OnAuthenticatedReceived(peer);
  BeginSession(peer, now);
  OnHandshakeComplete(peer);
  // Sends the staged packets or, if there are none, an empty message: the responder needs one
  // transport message before it may use the new keys.
  SendKeepalive(peer, now);
}

void Device::ReceiveCookieReply(std::span<uint8_t> msg, TimePoint now) {
  auto it = indices_.find(LoadLe32(msg.data() + 4));
  if (it == indices_.end()) {
    ++drops_.unknown_index;
    return;
  }
  if (!it->second->cookies_.ConsumeReply(msg.data(), now)) ++drops_.bad_mac;
}

void Device::ReceiveTransport(std::span<uint8_t> msg, const UdpAddr& from, TimePoint now) {
  uint32_t receiver = LoadLe32(msg.data() + 4);
  auto it = indices_.find(receiver);
  if (it == indices_.end()) {
    ++drops_.unknown_index;
    return;
  }
  Peer* peer = it->second;
  Keypair* kp = nullptr;
  // indices_ leads only to the peer, so the keypair is searched for here. An index that belongs to
  // a pending handshake matches no slot and is refused.
  for (auto* slot : {&peer->current_, &peer->previous_, &peer->next_}) {
    if (*slot && (*slot)->local_index == receiver) kp = slot->get();
  }
  if (kp == nullptr) {
    ++drops_.unknown_index;
    return;
  }
  uint64_t counter = LoadLe64(msg.data() + 8);
  uint8_t* plain = msg.data() + kTransportHeaderSize;
  // The order matters: Accept records the counter, so it must come after the tag is verified, or a
  // made-up message could use up counters the peer has yet to send.
  if (now - kp->created >= kRejectAfterTime ||
      !kp->receive.Open(counter, msg.subspan(kTransportHeaderSize), plain) ||
      !kp->replay.Accept(counter, kRejectAfterMessages)) {
    ++drops_.bad_packet;
    return;
  }
  size_t plain_size = msg.size() - kTransportMinSize;
  bool confirmed = false;
  // The first message under next_ proves that the initiator holds the same keys. The slots move up
  // by one; kp remains valid, because the keypair object itself does not move.
  if (peer->next_ && kp == peer->next_.get()) {
    if (peer->previous_) FreeIndex(peer->previous_->local_index);
    peer->previous_ = std::move(peer->current_);
    peer->current_ = std::move(peer->next_);
    OnHandshakeComplete(peer);
    confirmed = true;
  }
  peer->endpoint_ = from;
  peer->rx_bytes_ += msg.size();
  // An initiator's session close to its end is renewed from the receiving
  // side too, in case it has nothing to send.
  if (peer->current_ && peer->current_->initiator &&
      now - peer->current_->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    SendInitiation(peer, false, now);
  }
  OnAuthenticatedTraversal(peer, now);
  OnAuthenticatedReceived(peer);
  // Data that waited for this confirmation can go out now.
  if (confirmed && !peer->staged_.empty()) SendStaged(peer, now);
  if (plain_size == 0) return;  // a keep-alive
  OnDataReceived(peer, now);

  size_t length = 0;
  Peer* owner = nullptr;
  int version = plain[0] >> 4;
  if (version == 4 && plain_size >= 20) {
    // The inner header gives the true length and so cuts off the padding: a 100-byte packet that
    // arrived as 112 is delivered as 100. The IPv6 field leaves out its own 40-byte header, hence
    // the addition.
    length = size_t{plain[2]} << 8 | plain[3];
    owner = allowed_ips_.Lookup(plain + 12, false);
  } else if (version == 6 && plain_size >= 40) {
    length = 40 + (size_t{plain[4]} << 8 | plain[5]);
    owner = allowed_ips_.Lookup(plain + 8, true);
  }
  // A length of zero also stands for an unknown version or a packet too short for its header.
  if (length == 0 || length > plain_size || (version == 4 && length < 20)) {
    ++drops_.bad_packet;
    return;
  }
  // The inner source address must belong to the peer whose keys opened the message, so one peer
  // cannot send in another's name. An address without an owner fails as well.
  if (owner != peer) {
    ++drops_.bad_source;
    return;
  }
  packets_.emplace_back(plain, plain + length);
}

}  // namespace tarvo::wireguard
