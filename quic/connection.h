#pragma once
// One QUIC connection as a state machine without I/O: datagrams go in with
// Receive, come out of Send, and timers fire through OnTimeout. The
// asynchronous layer (session.h) drives it on a strand; tests drive it
// directly with a simulated clock.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "quic/cid_manager.h"
#include "quic/config.h"
#include "quic/congestion.h"
#include "quic/crypto.h"
#include "quic/errors.h"
#include "quic/frame.h"
#include "quic/packet.h"
#include "quic/packet_writer.h"
#include "quic/path.h"
#include "quic/range_set.h"
#include "quic/recovery.h"
#include "quic/rtt.h"
#include "quic/scheduler.h"
#include "quic/stream.h"
#include "quic/tls.h"
#include "quic/transport_params.h"

namespace tarvo::quic {

// How a connection ended, for the error values callers see.
struct CloseInfo {
  enum class Kind { kNone, kLocal, kPeer, kIdle, kStatelessReset, kHandshakeTimeout };
  Kind kind = Kind::kNone;
  bool application = false;  // application close (code is the app's) or transport close
  uint64_t code = 0;
  uint64_t frame_type = 0;
  std::string reason;
};

// A datagram payload larger than the connection can send now.
class DatagramTooLargeError : public ErrorNode {
 public:
  explicit DatagramTooLargeError(size_t max) : max_(max) {}
  std::string Text() const override;
  size_t max_payload() const { return max_; }

 private:
  size_t max_;
};

Error StreamLimitError();

// A stream ended by RESET_STREAM (remote) or by our own reset (local).
class StreamResetError : public ErrorNode {
 public:
  StreamResetError(uint64_t code, bool remote) : code_(code), remote_(remote) {}
  std::string Text() const override;
  uint64_t code() const { return code_; }
  bool remote() const { return remote_; }

 private:
  uint64_t code_;
  bool remote_;
};

// The connection is closed; carries how.
class ConnectionClosedError : public ErrorNode {
 public:
  explicit ConnectionClosedError(CloseInfo info) : info_(std::move(info)) {}
  std::string Text() const override;
  const CloseInfo& info() const { return info_; }

 private:
  CloseInfo info_;
};

// What became of 0-RTT on a connection.
enum class EarlyData {
  kNone,      // not offered (client) or not taken (server)
  kOffered,   // client: early data goes out; the server has not answered yet
  kAccepted,  // the server took the early data
  kRejected,  // client: the server refused it; it went again in 1-RTT
};

class Connection : private RecoveryDelegate {
 public:
  static Result<std::unique_ptr<Connection>> Client(const Config& config, std::shared_ptr<TlsContext> tls,
                                                    const Endpoint& remote, Time now,
                                                    std::span<const uint8_t> ticket = {});
  // A server connection for a client's first Initial packet (header already
  // parsed by the listener). retry_odcid is set when the client's token
  // proved a Retry: the original destination id from before the Retry.
  static Result<std::unique_ptr<Connection>> Server(const Config& config, std::shared_ptr<TlsContext> tls,
                                                    const PacketHeader& first, const Endpoint& remote,
                                                    Time now,
                                                    std::optional<ConnectionId> retry_odcid = std::nullopt,
                                                    bool address_validated = false);
  ~Connection();

  // Input and output.
  void Receive(std::span<uint8_t> datagram, const Endpoint& from, Time now);
  // Writes the next datagram into out (cleared first) and its destination;
  // false when there is nothing to send now.
  bool Send(std::vector<uint8_t>& out, Endpoint& to, Time now);
  // Earliest time OnTimeout must run (kInfiniteTime: none).
  Time NextTimeout() const;
  void OnTimeout(Time now);
  // When Send returned false only because of pacing: the time to try again.
  Time NextSendTime() const { return recovery_.pacing_wait(); }

  // State.
  bool handshake_complete() const { return handshake_complete_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  bool closed() const { return state_ == State::kClosed; }
  bool closing() const { return state_ != State::kOpen; }
  const CloseInfo& close_info() const { return close_info_; }
  std::string alpn() const { return tls_ ? tls_->alpn() : std::string(); }
  bool is_server() const { return server_; }
  const Endpoint& remote() const { return path_.remote(); }
  // True while a new peer address awaits its PATH_RESPONSE.
  bool validating_path() const { return path_.validating(); }
  // The peer's connection id our packets carry now.
  const ConnectionId& peer_id() const { return cids_.peer_id(); }
  // Client: our packets now leave from another local address (a new port).
  // Moves to an unused id the server issued, so the two paths cannot be
  // linked by an observer, and retires the old one.
  void OnPathChange();
  const RttStats& rtt() const { return recovery_.rtt(); }
  const TransportParams& peer_params() const { return peer_params_; }
  // Client: the latest resumption ticket from the server, with the
  // server's transport parameters that 0-RTT must respect.
  std::vector<uint8_t> ticket() const;
  EarlyData early_data() const { return early_data_; }
  // Streams and datagrams can be used: the handshake completed, or 0-RTT
  // carries them before it does.
  bool usable() const {
    return handshake_complete_ || early_data_ == EarlyData::kOffered ||
           (server_ && early_data_ == EarlyData::kAccepted);
  }
  bool resumed() const { return tls_ && tls_->resumed(); }
  // The TLS exporter (TlsSession::ExportKeyingMaterial); fails until the
  // handshake completed.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::span<const uint8_t> label,
                                                    std::span<const uint8_t> context, size_t length) const;

  // The error operations fail with once the connection is closing.
  Error CloseError() const;
  // Closes with an application error code; idempotent.
  void Close(uint64_t app_code, std::string reason, Time now);

  // Streams. Opening fails at once with StreamLimitError when the peer's
  // limit is reached.
  Result<uint64_t> OpenStream(bool bidi);
  // Next stream the peer opened, if any.
  std::optional<uint64_t> AcceptStream(bool bidi);
  bool StreamAcceptable(bool bidi) const { return streams_.Acceptable(bidi); }
  bool StreamOpenable(bool bidi) const { return streams_.Openable(bidi); }
  // Queues data (and a FIN). Returns the bytes taken; fewer than given when
  // the send buffer is full. An error when the stream cannot be written.
  Result<size_t> WriteStream(uint64_t id, std::span<const uint8_t> data, bool fin);
  struct ReadResult {
    size_t bytes = 0;
    bool fin = false;
  };
  // Reads in-order data. An error when the peer reset the stream.
  Result<ReadResult> ReadStream(uint64_t id, std::span<uint8_t> out);
  void ResetStream(uint64_t id, uint64_t code);
  void StopSending(uint64_t id, uint64_t code);
  bool StreamReadable(uint64_t id) const;
  // want: the bytes the writer has; with fewer, the stream counts as
  // writable only once a quarter of its send buffer (or room for all of
  // them) is free.
  bool StreamWritable(uint64_t id, size_t want = 1) const;
  bool StreamExists(uint64_t id) const { return streams_.Exists(id); }

  // Datagrams.
  Error SendDatagram(std::span<const uint8_t> payload);
  std::optional<std::vector<uint8_t>> ReceiveDatagram();
  bool DatagramReceived() const { return !dgram_in_.empty(); }
  // Largest datagram payload that fits a packet now (0 when the peer takes none).
  size_t MaxDatagramPayload() const;

  // Replaces the congestion sender (after the handshake, by the protocol).
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  CongestionControl* congestion() const { return recovery_.congestion(); }
  ByteCount bytes_in_flight() const { return recovery_.bytes_in_flight(); }
  size_t max_datagram_size() const { return max_datagram_size_; }

  // Our connection ids (the listener routes by them), and changes to them.
  std::vector<ConnectionId> LocalIds() const;
  std::function<void(const ConnectionId&, bool added)> on_id_change;
  // A progress counter: grows whenever streams, datagrams or state changed,
  // so the asynchronous layer knows to wake its waiters.
  uint64_t generation() const {
    return generation_ + recovery_.changes() + streams_.changes() + cids_.changes();
  }

  // Statistics for tests and diagnostics.
  struct Stats {
    uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0, pto_count = 0;
    uint64_t bytes_sent = 0, bytes_received = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  enum class State { kOpen, kClosing, kDraining, kClosed };
  using SpaceId = PacketSpace;
  // Smallest datagram that may carry a client's Initial packet.
  static constexpr size_t kMinInitialDatagram = 1200;
  static constexpr size_t kMaxAckRangesSent = 32;
  static constexpr uint64_t kOurAckDelayExponent = 3;

  struct Space {
    PacketKeys rx, tx;
    bool discarded = false;
    RangeSet received;
    int64_t largest_recv = -1;
    Time largest_recv_time = 0;
    bool ack_needed = false;  // an ack-eliciting packet awaits acknowledgement
    int unacked_eliciting = 0;
    Time ack_deadline = kInfiniteTime;
    std::vector<uint8_t> crypto_out;  // everything written, from offset 0
    uint64_t crypto_sent = 0;
    RangeSet crypto_retx;
    std::map<uint64_t, std::vector<uint8_t>> crypto_in;
    uint64_t crypto_read = 0;
  };
  Connection(const Config& config, bool server);
  Error InitTls(std::shared_ptr<TlsContext> tls, std::span<const uint8_t> ticket);
  void InstallInitialKeys(const ConnectionId& dcid);

  // Receive path.
  void ReceivePacket(std::span<uint8_t> packet, const PacketHeader& h, const Endpoint& from, Time now,
                     size_t datagram_size);
  std::optional<TransportError> ProcessFrames(SpaceId space, PacketType type,
                                              std::span<const uint8_t> payload, Time now, bool& ack_eliciting,
                                              const Endpoint& from);
  std::optional<TransportError> OnAck(SpaceId space, const AckFrame& ack, Time now);
  std::optional<TransportError> OnCrypto(SpaceId space, const CryptoFrame& f);
  std::optional<TransportError> OnHandshakeProgress(Time now);
  std::optional<TransportError> CheckPeerParams();
  void ApplyPeerLimits(bool keep_higher);
  void OnEarlyDataRejected();
  void TryBuffered(Time now);

  // Send path.
  bool BuildPacket(SpaceId space, std::vector<uint8_t>& out, size_t limit, Time now, bool cc_blocked,
                   bool& ack_eliciting_out, bool pad_to_full);
  void OnPacketSent(SpaceId space, uint64_t pn, const SentPacket& p, std::span<const SentFrame> frames,
                    Time now);
  void BuildPaddingPacket(SpaceId space, std::vector<uint8_t>& out, size_t target, Time now);
  bool MaybeBuildMtuProbe(std::vector<uint8_t>& out, Time now);
  void OnMtuProbeResult(size_t size, bool acked);
  void WriteCrypto(Space& sp, PacketWriter& w);

  // Recovery hands back acknowledged, lost and repeated frames.
  void OnPacketAcked(PacketSpace space, const SentPacket& p, std::span<const SentFrame> frames) override;
  void OnPacketLost(PacketSpace space, const SentPacket& p, std::span<const SentFrame> frames) override;
  void Requeue(PacketSpace space, std::span<const SentFrame> frames) override;
  TimerInputs Timers() const;
  void DiscardSpace(SpaceId space);
  void Fail(const TransportError& e, Time now);
  void EnterDraining(Time now);
  void Touch(Time now, bool received);
  Duration IdleTimeout() const;
  void IssueConnectionIds();
  void QueueSecrets(Level level, CipherSuite suite, std::span<const uint8_t> read,
                    std::span<const uint8_t> write);
  void Bump() { ++generation_; }

  Config config_;
  bool server_;
  State state_ = State::kOpen;
  CloseInfo close_info_;
  Time close_deadline_ = kInfiniteTime;
  bool close_frame_pending_ = false;
  std::vector<uint8_t> close_reason_;

  std::unique_ptr<TlsSession> tls_;
  std::optional<TransportError> tls_error_;
  bool handshake_complete_ = false, handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  TransportParams local_params_, peer_params_;
  bool have_peer_params_ = false;
  // Client: the limits remembered with the ticket, which 0-RTT keeps to.
  std::optional<TransportParams> remembered_params_;
  EarlyData early_data_ = EarlyData::kNone;
  std::array<Space, 3> spaces_;
  // 0-RTT keys and the 1-RTT key generations.
  PacketKeys early_rx_, early_tx_;
  PacketKeys app_rx_next_, app_rx_prev_;
  bool key_phase_ = false;
  uint64_t key_update_pn_ = 0;  // first packet number of the current read phase
  CipherSuite app_suite_ = CipherSuite::kAes128Gcm;
  std::vector<uint8_t> app_read_secret_, app_write_secret_;

  ConnectionId packet_dcid_;  // destination id of the packet being processed
  ConnectionId original_dcid_, scid_;
  std::optional<ConnectionId> retry_scid_;
  std::vector<uint8_t> retry_token_;
  bool got_server_initial_ = false;
  bool address_validated_ = false;
  uint64_t bytes_received_unvalidated_ = 0, bytes_sent_unvalidated_ = 0;
  CidManager cids_{config_.stateless_reset_key};
  PathManager path_;
  // Client: the PING announcing a new local address goes out full size.
  bool path_ping_pad_ = false;

  // Buffered packets that arrived before their keys.
  std::vector<std::pair<std::vector<uint8_t>, Endpoint>> undecryptable_;

  Recovery recovery_;
  // Frames of the packet being built, for recovery.
  std::vector<SentFrame> packet_frames_;
  size_t max_datagram_size_;

  Time idle_deadline_ = kInfiniteTime;
  Time last_activity_ = 0;
  bool eliciting_since_receive_ = false;
  Time keep_alive_at_ = kInfiniteTime;
  bool ping_pending_ = false;

  Streams streams_;

  DatagramQueue dgram_out_{256};  // datagrams waiting to go out
  std::deque<std::vector<uint8_t>> dgram_in_;

  uint64_t generation_ = 0;
  Stats stats_;
};

}  // namespace tarvo::quic
