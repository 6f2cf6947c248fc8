/*
 * Runs the server side of a TLS 1.3 handshake as a state machine fed with bytes, then leaves
 * application traffic to the channel. Server::Feed passes bytes to the channel, which calls back
 * into OnMessage with handshake messages, and the current phase decides which type is accepted.
 * OnClientHello does the bulk of the work: it negotiates, derives secrets and queues the whole
 * server flight in one call, or goes through SendRetry and waits for a second hello. The running
 * transcript hash ties the steps together, so the order of adding messages, hashing and switching
 * keys must not change.
 */
#include "tls13/server.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "tls13/alert.h"
#include "tls13/cert_compression.h"
#include "tls13/channel.h"
#include "tls13/wire.h"

namespace tarvo::tls13 {
namespace {

// T is deduced from both arguments, so a literal needs a cast to the element type, as in
// uint16_t(0x0304) below.
template <typename T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// TLS 1.3 does not allow these schemes in CertificateVerify, so they are skipped both when signing
// and when listing what a client may sign with.
bool IsPkcs1(uint16_t s) {
  return s == scheme::kRsaPkcs1Sha256 || s == scheme::kRsaPkcs1Sha384 || s == scheme::kRsaPkcs1Sha512;
}

// Early data a client may send before learning we declined it.
constexpr size_t kEarlyDataBudget = 64 * 1024;

}  // namespace

// Everything that outlives a single handshake message. The phase moves forward only after a
// message has been accepted, so a handler that returns an error leaves it where it was.
struct Server::State {
  enum class Phase {
    kClientHello,
    kSecondClientHello,
    kClientCertificate,
    kClientCertificateVerify,
    kClientFinished,
    kConnected,
  };

  ServerConfig config;
  Phase phase = Phase::kClientHello;
  Channel ch;
  // Filled when a retry is sent and overwritten by the second hello; without a retry it is set
  // once the key exchange has succeeded.
  std::optional<ClientHello> hello;
  bool retried = false;
  CipherSuite suite = CipherSuite::kAes128Gcm;
  uint16_t group = 0;
  std::string alpn;
  // The client's secrets are kept because they are needed after OnClientHello returns:
  // client_hs_secret to check the client's Finished, client_app_secret to read what follows it.
  std::vector<uint8_t> handshake_secret, client_hs_secret, client_app_secret;
  std::vector<std::vector<uint8_t>> peer_certs;
  std::shared_ptr<EVP_PKEY> peer_key;
  // The schemes listed in our CertificateRequest; OnCertificateVerify accepts no other.
  std::vector<uint16_t> request_schemes;

  Error OnMessage(HandshakeType type, std::span<const uint8_t> msg);
  Error OnClientHello(std::span<const uint8_t> msg);
  Error SendRetry(std::span<const uint8_t> first_hello);
  Error OnCertificate(std::span<const uint8_t> body);
  Error OnCertificateVerify(std::span<const uint8_t> body);
  Error OnFinished(std::span<const uint8_t> msg);
};

// `msg` is the whole message with its 4-byte header, and `body` is what follows. The transcript
// hashes whole messages, so handlers that add to it or hash it need `msg`.
Error Server::State::OnMessage(HandshakeType type, std::span<const uint8_t> msg) {
  auto body = msg.subspan(4);
  switch (phase) {
    case Phase::kClientHello:
    case Phase::kSecondClientHello:
      if (type != HandshakeType::kClientHello) return Unexpected("handshake message, want client hello");
      return OnClientHello(msg);
    case Phase::kClientCertificate:
      if (type != HandshakeType::kCertificate) return Unexpected("handshake message, want certificate");
      ch.transcript->Add(msg);
      return OnCertificate(body);
    case Phase::kClientCertificateVerify: {
      if (type != HandshakeType::kCertificateVerify) return Unexpected("handshake message, want certificate verify");
      // The signature covers the transcript up to the client's Certificate, so it is checked
      // before this message is added.
      auto e = OnCertificateVerify(body);
      ch.transcript->Add(msg);
      return e;
    }
    case Phase::kClientFinished:
      if (type != HandshakeType::kFinished) return Unexpected("handshake message, want finished");
      return OnFinished(msg);
    case Phase::kConnected:
      if (type == HandshakeType::kKeyUpdate) return ch.OnKeyUpdate(body);
      return Unexpected("post-handshake message");
  }
  // The cases above all return; this covers a phase value outside the enum.
  return Unexpected("handshake message");
}

// Checks the hello, picks suite, group, protocol, certificate and signature scheme, then queues
// everything from ServerHello to Finished. Negotiation comes before the first message is queued,
// so a refused hello gets no partial flight.
Error Server::State::OnClientHello(std::span<const uint8_t> msg) {
  auto parsed = ParseClientHello(msg.subspan(4));
  if (!parsed) return parsed.error();
  ClientHello& h = *parsed;
  if (!Has(h.supported_versions, uint16_t(0x0304))) {
    return LocalAlert(AlertDescription::kProtocolVersion, "client offered only unsupported versions");
  }
  if (h.legacy_version != 0x0303 || h.compression_methods != std::vector<uint8_t>{0}) {
    return LocalAlert(AlertDescription::kIllegalParameter, "invalid legacy fields in client hello");
  }
  bool second = phase == Phase::kSecondClientHello;
  // A retried client must repeat its session id and drop early data. `hello` still holds the first
  // hello here, since only the retry path leads to this phase.
  if (second && (h.early_data || h.session_id != hello->session_id)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "second client hello changed");
  }
  std::optional<CipherSuite> chosen;
  // Our order decides, not the client's: the first configured suite that the client also lists
  // wins.
  for (auto s : config.suites) {
    if (Has(h.cipher_suites, SuiteCode(s))) {
      chosen = s;
      break;
    }
  }
  if (!chosen) return LocalAlert(AlertDescription::kHandshakeFailure, "no cipher suite supported by both client and server");
  if (second && *chosen != suite) {
    return LocalAlert(AlertDescription::kIllegalParameter, "second client hello changed cipher suites");
  }
  suite = *chosen;

  // A group the client sent a share for, else one it supports (after a
  // retry). The client's share must be for the group we asked for.
  const ClientHello::Share* share = nullptr;
  uint16_t want = 0;
  // A group with a share in hand beats a more preferred one without. With groups {X25519, P-256}
  // and a client that supports both but sent only a P-256 share, P-256 is chosen and the extra
  // round trip of a retry is avoided.
  for (auto g : config.groups) {
    if (!KeyShareSupported(g)) continue;
    for (const auto& s : h.key_shares) {
      if (s.group == g && share == nullptr) share = &s;
    }
    if (share != nullptr) break;
  }
  if (share == nullptr) {
    for (auto g : config.groups) {
      if (KeyShareSupported(g) && Has(h.groups, g)) {
        want = g;
        break;
      }
    }
    if (want == 0) return LocalAlert(AlertDescription::kHandshakeFailure, "no ECDHE curve supported by both client and server");
  }
  // After a retry, `group` holds the group we asked for, and the second hello must carry exactly
  // one share, for that group.
  if (second && (share == nullptr || share->group != group || h.key_shares.size() != 1)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "client sent invalid key share in second client hello");
  }
  if (h.signature_schemes.empty()) {
    return LocalAlert(AlertDescription::kMissingExtension, "client hello without signature algorithms");
  }
  // The hash depends on the suite, so the transcript can start only now. After a retry it already
  // holds the first hello's hash and the retry message, and must be kept.
  if (!ch.transcript) ch.transcript.emplace(suite);
  if (share == nullptr) {
    // SendRetry reads both `group` and `hello`, so they are set first. `msg` is the raw message
    // and is unaffected by moving `h`.
    group = want;
    hello = std::move(h);
    return SendRetry(msg);
  }
  if (h.early_data) ch.SkipUndecryptable(kEarlyDataBudget);
  ch.transcript->Add(msg);
  group = share->group;

  alpn.clear();
  // If either side names no protocols, the handshake goes on without one; only two lists with
  // nothing in common are refused.
  if (!config.alpn.empty() && !h.alpn.empty()) {
    for (const auto& p : config.alpn) {
      if (Has(h.alpn, p)) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) {
      return LocalAlert(AlertDescription::kNoApplicationProtocol, "client requested unsupported application protocols");
    }
  }

  if (!config.get_certificate) return LocalAlert(AlertDescription::kInternalError, "no certificates configured");
  auto cert = config.get_certificate(h);
  if (!cert) {
    // An error that already carries an alert passes through; any other is wrapped so that the
    // client is told handshake_failure while the callback's text is kept.
    if (cert.error().As<AlertError>() != nullptr) return cert.error();
    return Error(std::make_shared<AlertError>(AlertDescription::kHandshakeFailure, false, cert.error().Text()));
  }
  if (cert->chain.empty() || !cert->key) return LocalAlert(AlertDescription::kInternalError, "no certificates configured");
  uint16_t sig_scheme = 0;
  // A scheme must be configured, offered by the client and usable with this key. 0 stands for none
  // found.
  for (auto sc : config.signature_schemes) {
    if (!IsPkcs1(sc) && Has(h.signature_schemes, sc) && SchemeFitsKey(sc, cert->key.get())) {
      sig_scheme = sc;
      break;
    }
  }
  if (sig_scheme == 0) {
    return LocalAlert(AlertDescription::kHandshakeFailure,
                      "peer doesn't support any of the certificate's signature algorithms");
  }

  auto mine = KeyShare::Generate(group);
  if (!mine) return mine.error();
  // `share` points into `h`, so the agreement is done before `h` is moved into `hello`.
  auto shared = mine->Agree(share->key);
  if (!shared) {
    return LocalAlert(AlertDescription::kIllegalParameter, "invalid client key share");
  }
  hello = std::move(h);

  // ServerHello.
  std::vector<uint8_t> body;
  {
    WireWriter w(body);
    w.U16(0x0303);
    std::array<uint8_t, 32> random;
    RandomBytes(random);
    w.Bytes(random);
    // TLS 1.3 has the server echo the client's session id, empty or not.
    w.Vec(1, hello->session_id);
    w.U16(SuiteCode(suite));
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(0x0304);
    w.U16(ext::kKeyShare);
    auto ks = w.Open(2);
    w.U16(group);
    w.Vec(2, mine->public_key());
    w.Close(ks);
    w.Close(exts);
  }
  ch.SendHandshake(HandshakeType::kServerHello, body);
  // A client that sends a session id is using the middlebox compatibility mode, in which a
  // change_cipher_spec record follows the server's first message.
  if (!hello->session_id.empty()) ch.SendCcsOnce();

  auto s = suite;
  std::vector<uint8_t> zeros(HashSize(s), 0);
  auto early = HkdfExtract(s, zeros, zeros);
  handshake_secret = HkdfExtract(s, DeriveSecret(s, early, "derived", Hash(s, {})), *shared);
  // Covers the hellos up to and including ServerHello. Sent messages are not added here, so this
  // relies on SendHandshake adding them.
  auto th = ch.transcript->Current();
  client_hs_secret = DeriveSecret(s, handshake_secret, "c hs traffic", th);
  auto server_hs_secret = DeriveSecret(s, handshake_secret, "s hs traffic", th);
  // Set only after ServerHello has been queued: it must go out in the clear, while
  // EncryptedExtensions and the rest are protected.
  ch.SetWriteKeys(RecordCipher(s, server_hs_secret));
  ch.SetReadKeys(RecordCipher(s, client_hs_secret));

  // EncryptedExtensions.
  body.clear();
  {
    WireWriter w(body);
    auto exts = w.Open(2);
    if (!alpn.empty()) {
      // Lengths nest: for "h2" the name takes 3 bytes with its length byte, the list length is 3
      // and the extension length 5.
      w.U16(ext::kAlpn);
      auto e = w.Open(2);
      auto list = w.Open(2);
      w.Vec(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()));
      w.Close(list);
      w.Close(e);
    }
    w.Close(exts);
  }
  ch.SendHandshake(HandshakeType::kEncryptedExtensions, body);

  if (config.client_auth != ClientAuth::kNone) {
    body.clear();
    WireWriter w(body);
    w.U8(0);  // empty context
    auto exts = w.Open(2);
    w.U16(ext::kSignatureAlgorithms);
    auto e = w.Open(2);
    auto list = w.Open(2);
    // Rebuilt together with the bytes written, so that the stored list matches what the client is
    // shown.
    request_schemes.clear();
    for (auto sc : config.signature_schemes) {
      if (IsPkcs1(sc)) continue;
      request_schemes.push_back(sc);
      w.U16(sc);
    }
    w.Close(list);
    w.Close(e);
    w.Close(exts);
    ch.SendHandshake(HandshakeType::kCertificateRequest, body);
  }

  body.clear();
  {
    WireWriter w(body);
    w.U8(0);
    auto list = w.Open(3);
    for (const auto& der : cert->chain) {
      w.Vec(3, der);
      // No extensions for this certificate.
      w.U16(0);
    }
    w.Close(list);
  }
  uint16_t compression = 0;
  if (const auto* offer = hello->Find(ext::kCompressCertificate)) {
    WireReader r(offer->data);
    WireReader list = r.Sub(1);
    std::vector<uint16_t> theirs;
    while (list.left() >= 2) theirs.push_back(list.U16());
    for (auto a : config.cert_compression) {
      if (Has(theirs, a)) {
        compression = a;
        break;
      }
    }
  }
  std::vector<uint8_t> packed;
  if (compression != 0) packed = CompressCertificate(compression, body);
  // An empty result from compression falls back to the plain Certificate message, as does having
  // no algorithm in common.
  if (!packed.empty()) {
    std::vector<uint8_t> msg;
    WireWriter w(msg);
    w.U16(compression);
    // The uncompressed length, which the client needs to check what it unpacks.
    w.U24(uint32_t(body.size()));
    w.Vec(3, packed);
    ch.SendHandshake(HandshakeType::kCompressedCertificate, msg);
  } else {
    ch.SendHandshake(HandshakeType::kCertificate, body);
  }

  // Signs the transcript through the certificate message in the form it was sent, compressed or
  // not. `true` marks the server's signature; OnCertificateVerify passes false for the client's.
  auto sig = Sign(sig_scheme, cert->key.get(), CertificateVerifyInput(true, ch.transcript->Current()));
  if (!sig) return sig.error();
  body.clear();
  {
    WireWriter w(body);
    w.U16(sig_scheme);
    w.Vec(2, *sig);
  }
  ch.SendHandshake(HandshakeType::kCertificateVerify, body);

  auto fkey = HkdfExpandLabel(s, server_hs_secret, "finished", {}, HashSize(s));
  ch.SendHandshake(HandshakeType::kFinished, Hmac(s, fkey, ch.transcript->Current()));

  auto master = HkdfExtract(s, DeriveSecret(s, handshake_secret, "derived", Hash(s, {})), zeros);
  // Application secrets cover the transcript through our Finished. The client's secret is
  // therefore derived now and stored, as the hash will have moved on by the time its Finished
  // arrives.
  th = ch.transcript->Current();
  client_app_secret = DeriveSecret(s, master, "c ap traffic", th);
  // Only the write side moves to application keys; the client's remaining handshake messages still
  // arrive under its handshake keys.
  ch.SetWriteKeys(RecordCipher(s, DeriveSecret(s, master, "s ap traffic", th)));
  phase = config.client_auth != ClientAuth::kNone ? Phase::kClientCertificate : Phase::kClientFinished;
  return {};
}

// Asks for a share in `group` with a HelloRetryRequest, which is a ServerHello carrying a fixed
// random value. The caller must have set `suite`, `group`, `hello` and the transcript.
Error Server::State::SendRetry(std::span<const uint8_t> first_hello) {
  if (retried) return LocalAlert(AlertDescription::kIllegalParameter, "client sent invalid key share in second client hello");
  retried = true;
  // The first hello is replaced by its hash in the transcript.
  auto h = Hash(suite, first_hello);
  // The replacement looks like a handshake message: type, 3-byte length, hash. With a 32-byte hash
  // the length bytes are 0, 0, 32 and 36 bytes are added in all.
  std::vector<uint8_t> synthetic = {uint8_t(HandshakeType::kMessageHash), 0, 0, uint8_t(h.size())};
  synthetic.insert(synthetic.end(), h.begin(), h.end());
  ch.transcript->Add(synthetic);
  std::vector<uint8_t> body;
  WireWriter w(body);
  w.U16(0x0303);
  w.Bytes(HelloRetryRandom());
  w.Vec(1, hello->session_id);
  w.U16(SuiteCode(suite));
  w.U8(0);
  auto exts = w.Open(2);
  w.U16(ext::kSupportedVersions);
  w.U16(2);
  w.U16(0x0304);
  w.U16(ext::kKeyShare);
  w.U16(2);
  w.U16(group);
  w.Close(exts);
  ch.SendHandshake(HandshakeType::kServerHello, body);
  if (!hello->session_id.empty()) ch.SendCcsOnce();
  // Early data sent with the first hello is skipped as the second arrives.
  if (hello->early_data) ch.SkipUndecryptable(kEarlyDataBudget);
  phase = Phase::kSecondClientHello;
  return {};
}

// Reads the client's chain and decides, by the configured mode, whether to go on. An empty list is
// a valid answer unless a certificate is required, and then no CertificateVerify follows.
Error Server::State::OnCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.Vec(1);
  WireReader list = r.Sub(3);
  if (!r.Done() || !context.empty()) return Decode("certificate message");
  peer_certs.clear();
  while (!list.empty()) {
    auto der = list.Vec(3);
    // Each entry's extensions are read past and ignored.
    list.Vec(2);
    if (!list.ok() || der.empty()) return Decode("certificate message");
    peer_certs.emplace_back(der.begin(), der.end());
  }
  auto mode = config.client_auth;
  if (peer_certs.empty()) {
    if (mode == ClientAuth::kRequireAny || mode == ClientAuth::kRequireAndVerify) {
      return LocalAlert(AlertDescription::kCertificateRequired, "client didn't provide a certificate");
    }
    phase = Phase::kClientFinished;
    return {};
  }
  if (mode == ClientAuth::kVerifyIfGiven || mode == ClientAuth::kRequireAndVerify) {
    // Works on a copy, so the configured settings stay as they were: no name is matched and the
    // chain is checked as a client's.
    ChainCheck check = config.client_chain;
    check.name.clear();
    check.server = false;
    auto key = VerifyChain(peer_certs, check);
    if (!key) return key.error();
    peer_key = *key;
  } else {
    // Even an unchecked chain must yield its leaf key, because the client still has to prove that
    // it holds the private half.
    auto key = CertificatePublicKey(peer_certs[0]);
    if (!key) return key.error();
    peer_key = *key;
  }
  // Runs in every mode once a certificate was sent, after any chain check.
  if (config.verify_peer) {
    if (auto e = config.verify_peer(peer_certs)) {
      if (e.As<AlertError>() != nullptr) return e;
      return Error(std::make_shared<AlertError>(AlertDescription::kBadCertificate, false, e.Text()));
    }
  }
  phase = Phase::kClientCertificateVerify;
  return {};
}

Error Server::State::OnCertificateVerify(std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t sig_scheme = r.U16();
  auto sig = r.Vec(2);
  if (!r.Done()) return Decode("certificate verify");
  if (!Has(request_schemes, sig_scheme)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "client certificate used with invalid signature algorithm");
  }
  if (auto e = VerifySignature(sig_scheme, peer_key.get(), CertificateVerifyInput(false, ch.transcript->Current()), sig)) {
    return e;
  }
  phase = Phase::kClientFinished;
  return {};
}

Error Server::State::OnFinished(std::span<const uint8_t> msg) {
  auto s = suite;
  auto key = HkdfExpandLabel(s, client_hs_secret, "finished", {}, HashSize(s));
  // Computed before the client's Finished is added, since its MAC covers only the messages before
  // it.
  auto expected = Hmac(s, key, ch.transcript->Current());
  auto body = msg.subspan(4);
  // The size is compared first because CRYPTO_memcmp reads the full length from both buffers; it
  // takes the same time wherever they differ.
  if (body.size() != expected.size() || CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return LocalAlert(AlertDescription::kDecryptError, "invalid client finished hash");
  }
  ch.transcript->Add(msg);
  // Data after Finished is under the application keys, so the switch happens before control
  // returns to the channel.
  ch.SetReadKeys(RecordCipher(s, client_app_secret));
  ch.SetConnected();
  phase = Phase::kConnected;
  return {};
}

Server::Server(ServerConfig config) : s_(std::make_unique<State>()) { s_->config = std::move(config); }
Server::~Server() = default;

Error Server::Feed(std::span<const uint8_t> data) {
  auto& s = *s_;
  return s.ch.Feed(data, [&](HandshakeType type, std::span<const uint8_t> msg) { return s.OnMessage(type, msg); });
}

std::vector<uint8_t> Server::TakeOutput() { return s_->ch.TakeOutput(); }
std::vector<uint8_t> Server::TakeApplicationData() { return s_->ch.TakeApplicationData(); }
Error Server::Write(std::span<const uint8_t> data) { return s_->ch.Write(data); }
Error Server::UpdateKeys(bool request_peer) { return s_->ch.UpdateKeys(request_peer); }
Error Server::CloseWrite() { return s_->ch.CloseWrite(); }
// Turns false again if the connection fails later.
bool Server::handshake_complete() const { return s_->ch.connected() && !s_->ch.failed(); }
bool Server::peer_closed() const { return s_->ch.peer_closed(); }
const Error& Server::failure() const { return s_->ch.failure(); }
// Points into the state, where a second hello after a retry replaces the first.
const ClientHello* Server::client_hello() const { return s_->hello ? &*s_->hello : nullptr; }
std::string Server::negotiated_protocol() const { return s_->alpn; }
CipherSuite Server::suite() const { return s_->suite; }
uint16_t Server::group() const { return s_->group; }
bool Server::hello_retried() const { return s_->retried; }
const std::vector<std::vector<uint8_t>>& Server::peer_certificates() const { return s_->peer_certs; }

}  // namespace tarvo::tls13
