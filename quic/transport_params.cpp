/*
 * Turns a TransportParams struct into the id, length, value entries of the handshake and back, and
 * packs some of the same limits behind a TLS session in a ticket. The encoder leaves out values
 * equal to the struct's defaults and the decoder starts from a default struct, so both must agree
 * on those defaults. Decoding stops at the first bad entry; required ids are checked once the
 * input is used up, since entries may come in any order.
 */
#include "quic/transport_params.h"

#include <algorithm>
#include <set>

#include "quic/varint.h"

namespace tarvo::quic {
namespace {

// The underlying type matches what Reader::Varint returns, so a received id of any size compares
// without narrowing.
enum : uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The value is itself a varint, so its length field is the size of that varint. An idle timeout of
// 30000 goes out as 01 04 80 00 75 30: id, four bytes, then 30000 with the four-byte prefix.
void PutInt(Writer& w, uint64_t id, uint64_t v) {
  w.Varint(id);
  w.Varint(VarintSize(v));
  w.Varint(v);
}

void PutBytes(Writer& w, uint64_t id, std::span<const uint8_t> b) {
  w.Varint(id);
  w.Varint(b.size());
  w.Bytes(b);
}

TransportError Bad(const char* what) {
  return TransportError(TransportCode::kTransportParameterError, std::string("transport parameter: ") + what);
}

}  // namespace

std::vector<uint8_t> EncodeTransportParams(const TransportParams& p) {
  std::vector<uint8_t> out;
  Writer w(out);
  if (p.original_dcid) PutBytes(w, kOriginalDcid, p.original_dcid->span());
  if (p.max_idle_timeout_ms) PutInt(w, kMaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) PutBytes(w, kStatelessResetToken, *p.stateless_reset_token);
  // A missing entry means the default, so the literals here and below (65527, 3, 25 and 2) must
  // equal the initializers in TransportParams; otherwise a value would be dropped and read back as
  // something else.
  if (p.max_udp_payload_size != 65527) PutInt(w, kMaxUdpPayloadSize, p.max_udp_payload_size);
  if (p.initial_max_data) PutInt(w, kInitialMaxData, p.initial_max_data);
  if (p.initial_max_stream_data_bidi_local)
    PutInt(w, kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  if (p.initial_max_stream_data_bidi_remote)
    PutInt(w, kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  if (p.initial_max_stream_data_uni) PutInt(w, kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  if (p.initial_max_streams_bidi) PutInt(w, kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  if (p.initial_max_streams_uni) PutInt(w, kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != 3) PutInt(w, kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != 25) PutInt(w, kMaxAckDelay, p.max_ack_delay_ms);
  if (p.disable_active_migration) PutBytes(w, kDisableActiveMigration, {});
  if (p.preferred_address) {
    // The length goes before the value, so the address is built in its own buffer first. A
    // two-byte connection id gives 4 + 2 + 16 + 2 + 1 + 2 + 16 = 43 bytes.
    std::vector<uint8_t> v;
    Writer pw(v);
    const auto& a = *p.preferred_address;
    pw.Bytes(a.ipv4);
    pw.U16(a.ipv4_port);
    pw.Bytes(a.ipv6);
    pw.U16(a.ipv6_port);
    pw.U8(uint8_t(a.connection_id.size()));
    pw.Bytes(a.connection_id.span());
    pw.Bytes(a.reset_token);
    PutBytes(w, kPreferredAddress, v);
  }
  if (p.active_connection_id_limit != 2) PutInt(w, kActiveConnectionIdLimit, p.active_connection_id_limit);
  if (p.initial_scid) PutBytes(w, kInitialScid, p.initial_scid->span());
  if (p.retry_scid) PutBytes(w, kRetryScid, p.retry_scid->span());
  if (p.max_datagram_frame_size) PutInt(w, kMaxDatagramFrameSize, p.max_datagram_frame_size);
  return out;
}

std::optional<TransportError> DecodeTransportParams(std::span<const uint8_t> data, bool from_server,
                                                    TransportParams& out) {
  // Clears whatever the caller left in out, so ids that do not appear read as defaults. After an
  // error, out may hold the entries decoded so far.
  out = TransportParams{};
  Reader r(data);
  std::set<uint64_t> seen;
  while (!r.empty()) {
    auto id = r.Varint();
    auto len = id ? r.Varint() : std::nullopt;
    if (!len) return Bad("truncated");
    // The announced length can be as large as 2^62 - 1. Capping it at one more than what remains
    // keeps a huge value from being cut short by the cast and still makes Bytes fail: length 5
    // with nothing left becomes a request for 1 byte out of 0.
    auto body = r.Bytes(size_t(std::min<uint64_t>(*len, r.remaining() + 1)));
    if (!body) return Bad("truncated");
    // Runs before the switch, so a repeated unknown id is refused as well.
    if (!seen.insert(*id).second) return Bad("repeated");
    Reader b(*body);
    // The varint must fill the body exactly: a body of 01 01 yields 1 with a byte left over and is
    // refused. dst is untouched on failure.
    auto integer = [&](uint64_t& dst) -> bool {
      auto v = b.Varint();
      if (!v || !b.empty()) return false;
      dst = *v;
      return true;
    };
    auto cid = [&](std::optional<ConnectionId>& dst) -> bool {
      if (body->size() > kMaxCidLength) return false;
      dst = ConnectionId(*body);
      return true;
    };
    bool server_only =
        *id == kOriginalDcid || *id == kStatelessResetToken || *id == kPreferredAddress || *id == kRetryScid;
    if (server_only && !from_server) return Bad("server-only parameter from client");
    bool ok = true;
    switch (*id) {
      case kOriginalDcid:
        ok = cid(out.original_dcid);
        break;
      case kMaxIdleTimeout:
        ok = integer(out.max_idle_timeout_ms);
        break;
      case kStatelessResetToken:
        ok = body->size() == 16;
        if (ok) {
          out.stateless_reset_token.emplace();
          std::copy(body->begin(), body->end(), out.stateless_reset_token->begin());
        }
        break;
      case kMaxUdpPayloadSize:
        ok = integer(out.max_udp_payload_size) && out.max_udp_payload_size >= 1200;
        break;
      case kInitialMaxData:
        ok = integer(out.initial_max_data);
        break;
      case kInitialMaxStreamDataBidiLocal:
        ok = integer(out.initial_max_stream_data_bidi_local);
        break;
      case kInitialMaxStreamDataBidiRemote:
        ok = integer(out.initial_max_stream_data_bidi_remote);
        break;
      case kInitialMaxStreamDataUni:
        ok = integer(out.initial_max_stream_data_uni);
        break;
      case kInitialMaxStreamsBidi:
        ok = integer(out.initial_max_streams_bidi) && out.initial_max_streams_bidi <= (uint64_t{1} << 60);
        break;
      case kInitialMaxStreamsUni:
        ok = integer(out.initial_max_streams_uni) && out.initial_max_streams_uni <= (uint64_t{1} << 60);
        break;
      case kAckDelayExponent:
        ok = integer(out.ack_delay_exponent) && out.ack_delay_exponent <= 20;
        break;
      case kMaxAckDelay:
        ok = integer(out.max_ack_delay_ms) && out.max_ack_delay_ms < (1u << 14);
        break;
      case kDisableActiveMigration:
        ok = body->empty();
        out.disable_active_migration = true;
        break;
      case kPreferredAddress: {
        PreferredAddress a;
        auto v4 = b.Bytes(4);
        auto p4 = b.U16();
        auto v6 = b.Bytes(16);
        auto p6 = b.U16();
        auto cl = b.U8();
        // The id length is checked before it is used to read. A zero-length id is refused here,
        // though cid accepts one.
        ok = v4 && p4 && v6 && p6 && cl && *cl >= 1 && *cl <= kMaxCidLength;
        if (!ok) break;
        auto c = b.Bytes(*cl);
        auto tok = b.Bytes(16);
        // The body must end right after the token. The fields are copied only once this holds, so
        // out.preferred_address is never half filled.
        ok = c && tok && b.empty();
        if (!ok) break;
        std::copy(v4->begin(), v4->end(), a.ipv4.begin());
        a.ipv4_port = *p4;
        std::copy(v6->begin(), v6->end(), a.ipv6.begin());
        a.ipv6_port = *p6;
        a.connection_id = ConnectionId(*c);
        std::copy(tok->begin(), tok->end(), a.reset_token.begin());
        out.preferred_address = a;
        break;
      }
      case kActiveConnectionIdLimit:
        ok = integer(out.active_connection_id_limit) && out.active_connection_id_limit >= 2;
        break;
      case kInitialScid:
        ok = cid(out.initial_scid);
        break;
      case kRetryScid:
        ok = cid(out.retry_scid);
        break;
      case kMaxDatagramFrameSize:
        ok = integer(out.max_datagram_frame_size);
        break;
      default:
        break;  // unknown and reserved ids are ignored
    }
    if (!ok) return Bad("invalid value");
  }
  if (!out.initial_scid) return Bad("initial source connection id missing");
  if (from_server && !out.original_dcid) return Bad("original destination connection id missing");
  return std::nullopt;
}

namespace {

// Marks a wrapped ticket; raw TLS tickets (no magic) still resume, without
// 0-RTT.
constexpr uint8_t kTicketMagic[] = {'T', 'q', 0x00, 0x01};

}  // namespace

// The layout is the four magic bytes, the session length, the session, a count of 8, then eight
// varints. Position is the only label each number has, so the order of values must match v[0] to
// v[7] in UnwrapTicket.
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
  // A count above 8 is accepted; the first eight values are read and the rest are left unread.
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
  // Stream counts and the id limit are pulled into the range DecodeTransportParams insists on,
  // instead of failing the ticket: a stored id limit of 0 becomes 2.
  p.initial_max_streams_bidi = std::min<uint64_t>(v[4], uint64_t{1} << 60);
  p.initial_max_streams_uni = std::min<uint64_t>(v[5], uint64_t{1} << 60);
  p.active_connection_id_limit = std::max<uint64_t>(v[6], 2);
  p.max_datagram_frame_size = v[7];
  // The session is a view into ticket, so it is valid only while the ticket's bytes are.
  return std::pair{*session, p};
}

}  // namespace tarvo::quic
