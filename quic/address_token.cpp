/*
 * Makes and checks Retry tokens and derives stateless reset tokens, both by HMAC-SHA256 under the
 * caller's key. A Retry token is a kind byte, an eight-byte time, the id's length and bytes, then
 * a 16-byte MAC: 34 bytes for an eight-byte id. The client's address goes into the MAC but not
 * into the token, so the check rebuilds the same input from the address it is given.
 */
#include "quic/address_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "quic/varint.h"

namespace tarvo::quic {
namespace {

constexpr size_t kMacSize = 16;

std::array<uint8_t, 32> Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

void AppendAddress(std::vector<uint8_t>& out, const Endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  // High byte first: port 5000 goes in as 0x13 0x88.
  out.push_back(uint8_t(ep.port() >> 8));
  out.push_back(uint8_t(ep.port()));
}

}  // namespace

std::vector<uint8_t> MakeRetryToken(std::span<const uint8_t> key, const Endpoint& client,
                                    const ConnectionId& odcid, uint64_t now_s) {
  std::vector<uint8_t> token;
  Writer w(token);
  w.U8(0x01);  // token kind: from a Retry
  w.U32(uint32_t(now_s >> 32));
  w.U32(uint32_t(now_s));
  w.U8(uint8_t(odcid.size()));
  w.Bytes(odcid.span());
  std::vector<uint8_t> signed_part = token;
  AppendAddress(signed_part, client);
  auto mac = Mac(key, signed_part);
  token.insert(token.end(), mac.begin(), mac.begin() + kMacSize);
  return token;
}

std::optional<ConnectionId> CheckRetryToken(std::span<const uint8_t> key, std::span<const uint8_t> token,
                                            const Endpoint& client, uint64_t now_s, uint64_t max_age_s) {
  Reader r(token);
  auto kind = r.U8();
  auto hi = r.U32();
  auto lo = r.U32();
  auto len = r.U8();
  // Nothing is authenticated yet, so the length is bounded before it is used to read the id.
  if (!kind || *kind != 0x01 || !hi || !lo || !len || *len > kMaxCidLength) return std::nullopt;
  auto cid = r.Bytes(*len);
  // Exactly one MAC must remain, which also keeps the subtraction from token.end() below in range.
  if (!cid || r.remaining() != kMacSize) return std::nullopt;
  std::vector<uint8_t> signed_part(token.begin(), token.end() - kMacSize);
  AppendAddress(signed_part, client);
  auto mac = Mac(key, signed_part);
  // Compares in constant time, so the duration does not reveal how many bytes matched.
  if (CRYPTO_memcmp(mac.data(), token.data() + token.size() - kMacSize, kMacSize) != 0) {
    return std::nullopt;
  }
  uint64_t made = (uint64_t(*hi) << 32) | *lo;
  if (made > now_s + 1 || now_s - made > max_age_s) return std::nullopt;
  return ConnectionId(*cid);
}

std::array<uint8_t, 16> StatelessResetToken(std::span<const uint8_t> key, const ConnectionId& id) {
  // This prefix keeps the input apart from that of a Retry token, which starts with 0x01, so the
  // two uses never sign the same bytes.
  std::vector<uint8_t> data = {'r', 's', 't'};
  data.insert(data.end(), id.span().begin(), id.span().end());
  auto mac = Mac(key, data);
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

}  // namespace tarvo::quic
