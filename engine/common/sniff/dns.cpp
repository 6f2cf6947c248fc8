// DNS query sniffers: one message in a datagram, or one length-prefixed
// message on a stream (RFC 1035 section 4.2.2).

#include <ldns/ldns.h>

#include <memory>
#include <vector>

#include "engine/common/sniff/sniff.h"

namespace corvane::sniff {
namespace {

// A query: parses whole, QR clear, a question, no answer and no authority.
Error QueryTest(adapter::InboundContext& metadata, std::span<const uint8_t> message) {
  ldns_pkt* raw = nullptr;
  ldns_status status = ldns_wire2pkt(&raw, message.data(), message.size());
  if (status != LDNS_STATUS_OK) return Errorf("dns: {}", ldns_get_errorstr_by_id(status));
  std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> pkt(raw, &ldns_pkt_free);
  if (ldns_pkt_qr(pkt.get()) || ldns_pkt_qdcount(pkt.get()) == 0 || ldns_pkt_ancount(pkt.get()) != 0 ||
      ldns_pkt_nscount(pkt.get()) != 0) {
    return ErrRefused();
  }
  metadata.protocol = "dns";
  return {};
}

}  // namespace

Error DomainNameQuery(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  return QueryTest(metadata, packet);
}

Error StreamDomainNameQuery(const ContextPtr&, adapter::InboundContext& metadata, StreamReader& reader) {
  uint8_t prefix[2];
  if (Error err = reader.ReadFull(prefix)) return NeedMoreData(err);
  size_t length = size_t(prefix[0]) << 8 | prefix[1];
  if (length < 12) return ErrRefused();
  std::vector<uint8_t> message(length);
  size_t n = 0;
  Error read_err = reader.ReadAtMost(message, &n);
  // Refuse on the header bytes that are here, before the rest arrives: a
  // response, no question, or answer or authority records.
  if (n > 2 && (message[2] & 0x80) != 0) return ErrRefused();
  if (n > 5 && message[4] == 0 && message[5] == 0) return ErrRefused();
  for (size_t i = 6; i <= 9; ++i) {
    if (n > i && message[i] != 0) return ErrRefused();
  }
  if (n < length) return NeedMoreData(n == 0 ? read_err : ErrUnexpectedEOF());
  return QueryTest(metadata, message);
}

}  // namespace corvane::sniff
