#pragma once
// Fixtures for the sniffer tests: hex, ClientHellos from OpenSSL's client,
// TLS records, and QUIC Initial packets sealed with the transport's keys.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/crypto.h"

namespace corvane::sniff::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The first flight of OpenSSL's TLS client: one record with a ClientHello,
// naming `server_name` unless it is empty.
inline Bytes OpenSSLClientHello(const std::string& server_name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  Bytes hello(data, data + n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The same handshake bytes as two records, the first holding `first` bytes.
inline Bytes SplitRecord(const Bytes& record, size_t first) {
  Bytes body(record.begin() + 5, record.end());
  auto header = [&](size_t n) { return Bytes{record[0], record[1], record[2], uint8_t(n >> 8), uint8_t(n)}; };
  return Concat({header(first), Bytes(body.begin(), body.begin() + ptrdiff_t(first)),
                 header(body.size() - first), Bytes(body.begin() + ptrdiff_t(first), body.end())});
}

// A client Initial packet of `version` around `plaintext` (frames), with
// the packet number in four bytes, sealed and header-protected.
inline Bytes SealInitial(uint32_t version, const Bytes& dcid, const Bytes& plaintext, uint64_t pn = 2,
                         const Bytes& scid = {}, const Bytes& token = {}) {
  namespace q = tarvo::quic;
  const uint8_t type = version == q::kVersion2 ? 1 : 0;
  Bytes out = {uint8_t(0xc0 | type << 4 | 3), uint8_t(version >> 24), uint8_t(version >> 16),
               uint8_t(version >> 8), uint8_t(version)};
  out.push_back(uint8_t(dcid.size()));
  out.insert(out.end(), dcid.begin(), dcid.end());
  out.push_back(uint8_t(scid.size()));
  out.insert(out.end(), scid.begin(), scid.end());
  out.push_back(uint8_t(token.size()));  // fits one varint byte in these tests
  out.insert(out.end(), token.begin(), token.end());
  size_t length = 4 + plaintext.size() + q::kAeadTagSize;
  if (length < 0x4000) {
    out.insert(out.end(), {uint8_t(0x40 | length >> 8), uint8_t(length)});
  } else {
    out.insert(out.end(),
               {uint8_t(0x80 | length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)});
  }
  const size_t pn_offset = out.size();
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(pn >> (8 * i)));
  const size_t payload_offset = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());

  auto secrets = q::DeriveInitialSecrets(version, dcid);
  auto keys = q::PacketKeys::FromSecret(q::CipherSuite::kAes128Gcm, secrets->client, version);
  Bytes aad(out.begin(), out.begin() + ptrdiff_t(payload_offset));
  keys.Seal(pn, aad, out, payload_offset);
  auto mask = keys.HeaderMask(std::span<const uint8_t, 16>(out.data() + pn_offset + 4, 16));
  out[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < 4; ++i) out[pn_offset + i] ^= mask[1 + i];
  return out;
}

// A CRYPTO frame with 2-byte varint offset and length fields.
inline Bytes CryptoFrame(uint64_t offset, const Bytes& data) {
  Bytes f = {0x06, uint8_t(0x40 | offset >> 8), uint8_t(offset), uint8_t(0x40 | data.size() >> 8),
             uint8_t(data.size())};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

}  // namespace corvane::sniff::testing
