// The client's TLS 1.2 handshake: ECDHE with an AEAD, the extended master
// secret when the server takes it, no resumption and no renegotiation.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "tls13/alert.h"
#include "tls13/client_internal.h"

namespace tarvo::tls13 {

std::optional<CipherSuite> Tls12Aead(uint16_t code) {
  switch (code) {
    case 0xc02b:  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    case 0xc02f:  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
      return CipherSuite::kAes128Gcm;
    case 0xc02c:  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    case 0xc030:  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
      return CipherSuite::kAes256Gcm;
    case 0xcca9:  // TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    case 0xcca8:  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      return CipherSuite::kChaCha20Poly1305;
  }
  return std::nullopt;
}

bool Tls12Ecdsa(uint16_t code) { return code == 0xc02b || code == 0xc02c || code == 0xcca9; }

std::string Tls12SuiteName(uint16_t code) {
  struct Name {
    uint16_t code;
    const char* name;
  };
  static const Name kNames[] = {
      {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
  };
  for (const auto& n : kNames) {
    if (n.code == code) return n.name;
  }
  return fmt::format("0x{:04x}", code);
}

namespace {

template <typename T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Error Client::State::StartTls12(std::span<const uint8_t> msg, uint16_t suite_code, const Extensions& exts) {
  if (!Has(config.tls12_suites, suite_code)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server chose an unconfigured cipher suite");
  }
  auto aead = Tls12Aead(suite_code);
  if (!aead) {
    // Offered to look like a browser, but not one we finish.
    return LocalAlert(AlertDescription::kHandshakeFailure,
                      "server chose unsupported cipher suite " + Tls12SuiteName(suite_code));
  }
  for (const auto& [type, data] : exts) {
    switch (type) {
      case ext::kExtendedMasterSecret:
        if (!data.empty()) return Decode("extended master secret");
        ems = true;
        break;
      case ext::kRenegotiationInfo:
        // No earlier handshake: the renegotiated connection is empty.
        if (data.size() != 1 || data[0] != 0) {
          return LocalAlert(AlertDescription::kHandshakeFailure, "initial handshake had non-empty renegotiation extension");
        }
        break;
      case ext::kAlpn:
        if (auto e = ApplyAlpn(data)) return e;
        break;
      case ext::kEcPointFormats: {
        WireReader r(data);
        auto formats = r.Vec(1);
        if (!r.Done() || std::find(formats.begin(), formats.end(), 0) == formats.end()) {
          return LocalAlert(AlertDescription::kIllegalParameter, "server doesn't support uncompressed points");
        }
        break;
      }
      case ext::kServerName:
      case ext::kSessionTicket:
      case ext::kStatusRequest:
        // Acknowledgements of offers a preset makes: a ticket or a stapled
        // response may follow, and is read and dropped.
        if (!data.empty()) return Decode("server hello extension " + std::to_string(type));
        break;
      case ext::kSct:
        if (!ReadScts(data)) return Decode("signed certificate timestamps");
        break;
      default:
        return LocalAlert(AlertDescription::kUnsupportedExtension,
                          "server hello: unsolicited extension " + std::to_string(type));
    }
  }
  tls12 = true;
  suite12 = suite_code;
  suite = *aead;
  shares.clear();
  ch.SetTls12();
  ch.on_change_cipher_spec = [this] { return OnChangeCipherSpec12(); };
  ch.transcript.emplace(suite);
  ch.transcript->Add(first_hello);
  ch.transcript->Add(msg);
  messages12 = std::move(first_hello);
  messages12.insert(messages12.end(), msg.begin(), msg.end());
  first_hello.clear();
  phase = Phase::kCertificate12;
  return {};
}

Error Client::State::OnMessage12(HandshakeType type, std::span<const uint8_t> msg) {
  auto body = msg.subspan(4);
  auto add = [&] {
    ch.transcript->Add(msg);
    messages12.insert(messages12.end(), msg.begin(), msg.end());
  };
  switch (phase) {
    case Phase::kCertificate12:
      if (type != HandshakeType::kCertificate) return Unexpected("handshake message, want certificate");
      add();
      return OnCertificate12(body);
    case Phase::kServerKeyExchange12:
      if (type == HandshakeType::kCertificateStatus) {
        add();
        if (!ReadStatus(body)) return Decode("certificate status");
        return {};
      }
      if (type != HandshakeType::kServerKeyExchange) return Unexpected("handshake message, want server key exchange");
      add();
      return OnServerKeyExchange12(body);
    case Phase::kCertificateRequestOrDone12:
      if (type == HandshakeType::kCertificateRequest) {
        add();
        return OnCertificateRequest12(body);
      }
      [[fallthrough]];
    case Phase::kServerHelloDone12:
      if (type != HandshakeType::kServerHelloDone) return Unexpected("handshake message, want server hello done");
      if (!body.empty()) return Decode("server hello done");
      add();
      return SendClientFlight12();
    case Phase::kChangeCipherSpec12:
      if (type != HandshakeType::kNewSessionTicket) return Unexpected("handshake message before change cipher spec");
      add();  // no resumption: the ticket is dropped
      return {};
    case Phase::kFinished12:
      if (type != HandshakeType::kFinished) return Unexpected("handshake message, want finished");
      return OnFinished12(msg);
    case Phase::kConnected:
      if (uint8_t(type) == 0) {  // HelloRequest
        ch.SendAlert(false, AlertDescription(100));    // no_renegotiation
        return {};
      }
      return Unexpected("post-handshake message");
    default:
      return Unexpected("handshake message");
  }
}

Error Client::State::OnCertificate12(std::span<const uint8_t> body) {
  WireReader r(body);
  WireReader list = r.Sub(3);
  if (!r.Done()) return Decode("certificate message");
  peer_certs.clear();
  while (!list.empty()) {
    auto der = list.Vec(3);
    if (!list.ok() || der.empty()) return Decode("certificate message");
    peer_certs.emplace_back(der.begin(), der.end());
  }
  if (peer_certs.empty()) return Decode("certificate message: empty");
  if (auto e = CheckServerChain()) return e;
  bool ec = EVP_PKEY_is_a(peer_key.get(), "EC");
  bool rsa = EVP_PKEY_is_a(peer_key.get(), "RSA");
  if (Tls12Ecdsa(suite12) ? !ec : !rsa) {
    return LocalAlert(AlertDescription::kUnsupportedCertificate,
                      "server's certificate contains an unsupported type of public key");
  }
  phase = Phase::kServerKeyExchange12;
  return {};
}

Error Client::State::OnServerKeyExchange12(std::span<const uint8_t> body) {
  WireReader r(body);
  uint8_t curve_type = r.U8();
  uint16_t g = r.U16();
  auto point = r.Vec(1);
  size_t params_size = body.size() - r.left();
  uint16_t sig_scheme = r.U16();
  auto sig = r.Vec(2);
  if (!r.Done() || point.empty()) return Decode("server key exchange");
  if (curve_type != 3 || !Has(config.groups, g) || !KeyShareSupported(g)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server selected unsupported curve");
  }
  if (!Has(config.signature_schemes, sig_scheme)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "certificate used with invalid signature algorithm");
  }
  std::vector<uint8_t> signed_data(client_random().begin(), client_random().end());
  signed_data.insert(signed_data.end(), server_random.begin(), server_random.end());
  signed_data.insert(signed_data.end(), body.begin(), body.begin() + ptrdiff_t(params_size));
  if (auto e = VerifySignature(sig_scheme, peer_key.get(), signed_data, sig, true)) return e;
  auto mine = KeyShare::Generate(g);
  if (!mine) return mine.error();
  auto shared = mine->Agree(point);
  if (!shared) return shared.error();
  group = g;
  shares.clear();
  shares.push_back(std::move(*mine));
  master12 = std::move(*shared);  // the pre-master secret until the flight is sent
  phase = Phase::kCertificateRequestOrDone12;
  return {};
}

Error Client::State::OnCertificateRequest12(std::span<const uint8_t> body) {
  WireReader r(body);
  r.Vec(1);  // certificate types: the key decides
  WireReader schemes = r.Sub(2);
  r.Vec(2);  // authorities: we have one certificate to offer
  if (!r.Done() || schemes.left() % 2 != 0) return Decode("certificate request");
  cert_request_schemes.clear();
  while (!schemes.empty()) cert_request_schemes.push_back(schemes.U16());
  cert_requested = true;
  phase = Phase::kServerHelloDone12;
  return {};
}

Error Client::State::SendClientFlight12() {
  auto send = [&](HandshakeType type, std::span<const uint8_t> body) {
    size_t at = messages12.size();
    AppendHandshake(type, body, messages12);
    auto msg = std::span<const uint8_t>(messages12).subspan(at);
    ch.transcript->Add(msg);
    ch.SendFramed(msg);
  };
  uint16_t chosen = 0;
  if (cert_requested) {
    if (config.private_key && !config.certificate_chain.empty()) {
      for (auto sc : config.signature_schemes) {
        if (Has(cert_request_schemes, sc) && SchemeFitsKey(sc, config.private_key.get(), true)) {
          chosen = sc;
          break;
        }
      }
    }
    std::vector<uint8_t> body;
    WireWriter w(body);
    auto list = w.Open(3);
    if (chosen != 0) {
      for (const auto& der : config.certificate_chain) w.Vec(3, der);
    }
    w.Close(list);
    send(HandshakeType::kCertificate, body);
  }
  {
    std::vector<uint8_t> body;
    WireWriter w(body);
    w.Vec(1, shares[0].public_key());
    send(HandshakeType::kClientKeyExchange, body);
  }
  auto s = suite;
  auto pre_master = std::move(master12);
  if (ems) {
    master12 = Prf12(s, pre_master, "extended master secret", ch.transcript->Current(), 48);
  } else {
    std::vector<uint8_t> seed(client_random().begin(), client_random().end());
    seed.insert(seed.end(), server_random.begin(), server_random.end());
    master12 = Prf12(s, pre_master, "master secret", seed, 48);
  }
  if (chosen != 0) {
    auto sig = Sign(chosen, config.private_key.get(), messages12, true);
    if (!sig) return sig.error();
    std::vector<uint8_t> body;
    WireWriter w(body);
    w.U16(chosen);
    w.Vec(2, *sig);
    send(HandshakeType::kCertificateVerify, body);
  }
  // Keys: no MAC keys for AEADs; GCM takes a 4-byte salt, ChaCha20 a 12-byte IV.
  size_t key_len = KeySize(s), iv_len = s == CipherSuite::kChaCha20Poly1305 ? 12 : 4;
  std::vector<uint8_t> seed(server_random.begin(), server_random.end());
  seed.insert(seed.end(), client_random().begin(), client_random().end());
  auto block = Prf12(s, master12, "key expansion", seed, 2 * key_len + 2 * iv_len);
  auto part = [&](size_t at, size_t n) { return std::span<const uint8_t>(block).subspan(at, n); };
  auto client_keys = RecordCipher::Tls12(s, part(0, key_len), part(2 * key_len, iv_len));
  server_keys12 = RecordCipher::Tls12(s, part(key_len, key_len), part(2 * key_len + iv_len, iv_len));

  ch.SendChangeCipherSpec();
  ch.SetWriteKeys(std::move(client_keys));
  auto verify = Prf12(s, master12, "client finished", ch.transcript->Current(), 12);
  send(HandshakeType::kFinished, verify);
  tls_unique = verify;
  phase = Phase::kChangeCipherSpec12;
  return {};
}

Error Client::State::OnChangeCipherSpec12() {
  if (phase != Phase::kChangeCipherSpec12) return Unexpected("change cipher spec");
  ch.SetReadKeys(std::move(server_keys12));
  phase = Phase::kFinished12;
  return {};
}

Error Client::State::OnFinished12(std::span<const uint8_t> msg) {
  auto expected = Prf12(suite, master12, "server finished", ch.transcript->Current(), 12);
  auto body = msg.subspan(4);
  if (body.size() != expected.size() || CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return LocalAlert(AlertDescription::kDecryptError, "invalid server finished hash");
  }
  ch.transcript->Add(msg);
  messages12.clear();
  ch.SetConnected();
  phase = Phase::kConnected;
  return {};
}

}  // namespace tarvo::tls13
