#include "tls13/client.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "tls13/alert.h"
#include "tls13/wire.h"

namespace tarvo::tls13 {
namespace {

constexpr size_t kMaxHandshakeMessage = 256 * 1024;

bool IsAddress(const std::string& name) {
  in6_addr a;
  return inet_pton(AF_INET, name.c_str(), &a) == 1 || inet_pton(AF_INET6, name.c_str(), &a) == 1;
}

Error Decode(const std::string& what) { return LocalAlert(AlertDescription::kDecodeError, "invalid " + what); }
Error Unexpected(const std::string& what) {
  return LocalAlert(AlertDescription::kUnexpectedMessage, "unexpected " + what);
}

template <typename T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

enum class Phase {
  kIdle,
  kServerHello,
  kEncryptedExtensions,
  kCertificateOrRequest,
  kCertificate,
  kCertificateVerify,
  kFinished,
  kConnected,
  kFailed,
};

}  // namespace

struct Client::State {
  ClientConfig config;
  Phase phase = Phase::kIdle;
  Error failure;
  std::vector<uint8_t> out, app;
  RecordReader reader;
  std::vector<uint8_t> hs_buf;  // handshake bytes not yet a whole message

  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> session_id{};
  std::vector<KeyShare> shares;
  std::vector<uint8_t> cookie;
  std::vector<uint8_t> first_hello;  // kept until the suite, and so the hash, is known
  bool retried = false;
  bool sent_ccs = false;
  bool write_closed = false;
  bool peer_closed = false;

  CipherSuite suite = CipherSuite::kAes128Gcm;
  uint16_t group = 0;
  std::optional<Transcript> transcript;
  std::vector<uint8_t> handshake_secret, master_secret;
  std::vector<uint8_t> client_hs_secret, server_hs_secret;
  RecordCipher read, write, client_hs_write;

  std::string alpn;
  std::vector<std::vector<uint8_t>> peer_certs;
  std::shared_ptr<EVP_PKEY> peer_key;
  bool cert_requested = false;
  std::vector<uint8_t> cert_request_context;
  std::vector<uint16_t> cert_request_schemes;

  Error Fail(Error e);
  std::vector<uint8_t> BuildHello();
  void SendHandshake(HandshakeType type, std::span<const uint8_t> body, bool encrypted);
  Error OnRecord(const RawRecord& r);
  Error OnHandshakeBytes(std::span<const uint8_t> data);
  Error OnMessage(HandshakeType type, std::span<const uint8_t> msg);
  Error OnServerHello(std::span<const uint8_t> msg, std::span<const uint8_t> body);
  Error OnHelloRetry(std::span<const uint8_t> msg, WireReader& exts);
  Error OnEncryptedExtensions(std::span<const uint8_t> body);
  Error OnCertificateRequest(std::span<const uint8_t> body);
  Error OnCertificate(std::span<const uint8_t> body);
  Error OnCertificateVerify(std::span<const uint8_t> body);
  Error OnFinished(std::span<const uint8_t> body);
  Error OnKeyUpdate(std::span<const uint8_t> body);
  Error SendClientFlight();
  void SendCcsOnce();
};

Error Client::State::Fail(Error e) {
  if (phase == Phase::kFailed) return failure;
  phase = Phase::kFailed;
  failure = e;
  auto* a = e.As<AlertError>();
  if (a != nullptr && !a->remote()) {
    uint8_t alert[2] = {2, uint8_t(a->alert())};
    if (write.valid()) {
      write.Seal(ContentType::kAlert, alert, out);
    } else {
      AppendPlainRecord(ContentType::kAlert, alert, out);
    }
  }
  return e;
}

std::vector<uint8_t> Client::State::BuildHello() {
  std::vector<uint8_t> body;
  WireWriter w(body);
  w.U16(0x0303);
  w.Bytes(random);
  w.Vec(1, session_id);
  auto suites = w.Open(2);
  for (auto s : config.suites) w.U16(SuiteCode(s));
  w.Close(suites);
  w.U8(1);
  w.U8(0);
  auto exts = w.Open(2);
  auto ext_begin = [&](uint16_t type) {
    w.U16(type);
    return w.Open(2);
  };
  if (!config.server_name.empty() && !IsAddress(config.server_name)) {
    auto e = ext_begin(ext::kServerName);
    auto list = w.Open(2);
    w.U8(0);
    w.Vec(2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(config.server_name.data()),
                                      config.server_name.size()));
    w.Close(list);
    w.Close(e);
  }
  {
    auto e = ext_begin(ext::kSupportedGroups);
    auto list = w.Open(2);
    for (auto g : config.groups) w.U16(g);
    w.Close(list);
    w.Close(e);
  }
  {
    auto e = ext_begin(ext::kSignatureAlgorithms);
    auto list = w.Open(2);
    for (auto s : config.signature_schemes) w.U16(s);
    w.Close(list);
    w.Close(e);
  }
  if (!config.alpn.empty()) {
    auto e = ext_begin(ext::kAlpn);
    auto list = w.Open(2);
    for (const auto& p : config.alpn) {
      w.Vec(1, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    }
    w.Close(list);
    w.Close(e);
  }
  {
    auto e = ext_begin(ext::kSupportedVersions);
    auto list = w.Open(1);
    w.U16(0x0304);
    w.Close(list);
    w.Close(e);
  }
  if (!cookie.empty()) {
    auto e = ext_begin(ext::kCookie);
    w.Vec(2, cookie);
    w.Close(e);
  }
  {
    auto e = ext_begin(ext::kKeyShare);
    auto list = w.Open(2);
    for (const auto& s : shares) {
      w.U16(s.group());
      w.Vec(2, s.public_key());
    }
    w.Close(list);
    w.Close(e);
  }
  w.Close(exts);
  std::vector<uint8_t> msg;
  AppendHandshake(HandshakeType::kClientHello, body, msg);
  return msg;
}

void Client::State::SendHandshake(HandshakeType type, std::span<const uint8_t> body, bool encrypted) {
  std::vector<uint8_t> msg;
  AppendHandshake(type, body, msg);
  if (transcript) transcript->Add(msg);
  for (size_t at = 0; at < msg.size(); at += kMaxPlaintext) {
    auto part = std::span<const uint8_t>(msg).subspan(at, std::min(kMaxPlaintext, msg.size() - at));
    if (encrypted) {
      write.Seal(ContentType::kHandshake, part, out);
    } else {
      AppendPlainRecord(ContentType::kHandshake, part, out);
    }
  }
}

void Client::State::SendCcsOnce() {
  // Middleboxes that took the hello for a resumption expect one.
  if (sent_ccs) return;
  sent_ccs = true;
  const uint8_t one = 1;
  AppendPlainRecord(ContentType::kChangeCipherSpec, std::span<const uint8_t>(&one, 1), out);
}

Error Client::State::OnRecord(const RawRecord& r) {
  if (r.type == ContentType::kChangeCipherSpec) {
    // Only the compatibility record, only during the handshake.
    if (phase == Phase::kConnected || r.body.size() != 1 || r.body[0] != 1) {
      return Unexpected("change cipher spec");
    }
    return {};
  }
  ContentType type = r.type;
  std::span<const uint8_t> data = r.body;
  if (read.valid()) {
    if (r.type != ContentType::kApplicationData) return Unexpected("plaintext record");
    auto opened = read.Open(r);
    if (!opened) return opened.error();
    type = opened->type;
    data = opened->data;
  } else if (r.type == ContentType::kApplicationData) {
    return Unexpected("application data before keys");
  }
  if (type != ContentType::kHandshake && !hs_buf.empty()) return Unexpected("record inside a handshake message");
  switch (type) {
    case ContentType::kAlert: {
      if (data.size() != 2) return Decode("alert");
      auto desc = AlertDescription(data[1]);
      if (desc == AlertDescription::kCloseNotify) {
        peer_closed = true;
        return {};
      }
      if (desc == AlertDescription::kUserCanceled) return {};
      return RemoteAlert(desc);
    }
    case ContentType::kHandshake:
      if (data.empty()) return Decode("empty handshake record");
      return OnHandshakeBytes(data);
    case ContentType::kApplicationData:
      if (phase != Phase::kConnected) return Unexpected("application data during the handshake");
      if (peer_closed) return Unexpected("application data after close_notify");
      app.insert(app.end(), data.begin(), data.end());
      return {};
    default:
      return Unexpected("record type");
  }
}

Error Client::State::OnHandshakeBytes(std::span<const uint8_t> data) {
  hs_buf.insert(hs_buf.end(), data.begin(), data.end());
  size_t at = 0;
  while (hs_buf.size() - at >= 4 && phase != Phase::kFailed) {
    size_t len = size_t(hs_buf[at + 1]) << 16 | size_t(hs_buf[at + 2]) << 8 | hs_buf[at + 3];
    if (len > kMaxHandshakeMessage) return LocalAlert(AlertDescription::kIllegalParameter, "handshake message too large");
    if (hs_buf.size() - at < 4 + len) break;
    std::vector<uint8_t> msg(hs_buf.begin() + ptrdiff_t(at), hs_buf.begin() + ptrdiff_t(at + 4 + len));
    at += 4 + len;
    if (auto e = OnMessage(HandshakeType(msg[0]), msg)) return e;
    // Keys changed on that message: nothing may follow it in the same record.
    if ((phase == Phase::kEncryptedExtensions || phase == Phase::kConnected) && at < hs_buf.size() &&
        (HandshakeType(msg[0]) == HandshakeType::kServerHello || HandshakeType(msg[0]) == HandshakeType::kFinished ||
         HandshakeType(msg[0]) == HandshakeType::kKeyUpdate)) {
      return Unexpected("handshake data across a key change");
    }
  }
  hs_buf.erase(hs_buf.begin(), hs_buf.begin() + ptrdiff_t(at));
  return {};
}

Error Client::State::OnMessage(HandshakeType type, std::span<const uint8_t> msg) {
  auto body = msg.subspan(4);
  auto add = [&] { transcript->Add(msg); };
  switch (phase) {
    case Phase::kServerHello:
      if (type != HandshakeType::kServerHello) return Unexpected("handshake message, want server hello");
      return OnServerHello(msg, body);
    case Phase::kEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return Unexpected("handshake message, want encrypted extensions");
      add();
      return OnEncryptedExtensions(body);
    case Phase::kCertificateOrRequest:
      if (type == HandshakeType::kCertificateRequest) {
        add();
        return OnCertificateRequest(body);
      }
      [[fallthrough]];
    case Phase::kCertificate:
      if (type != HandshakeType::kCertificate) return Unexpected("handshake message, want certificate");
      add();
      return OnCertificate(body);
    case Phase::kCertificateVerify: {
      if (type != HandshakeType::kCertificateVerify) return Unexpected("handshake message, want certificate verify");
      auto e = OnCertificateVerify(body);
      add();
      return e;
    }
    case Phase::kFinished: {
      if (type != HandshakeType::kFinished) return Unexpected("handshake message, want finished");
      return OnFinished(msg);
    }
    case Phase::kConnected:
      if (type == HandshakeType::kNewSessionTicket) return {};  // no resumption
      if (type == HandshakeType::kKeyUpdate) return OnKeyUpdate(body);
      return Unexpected("post-handshake message");
    default:
      return Unexpected("handshake message");
  }
}

Error Client::State::OnServerHello(std::span<const uint8_t> msg, std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t legacy_version = r.U16();
  auto server_random = r.Bytes(32);
  auto echoed_id = r.Vec(1);
  uint16_t suite_code = r.U16();
  uint8_t compression = r.U8();
  WireReader exts = r.empty() ? WireReader({}) : r.Sub(2);
  if (!r.Done() || !exts.ok()) return Decode("server hello");

  // Before anything else: a server that answers with an older version.
  std::optional<uint16_t> selected_version;
  std::optional<uint16_t> key_share_group;
  std::span<const uint8_t> key_share_data, cookie_data;
  bool hrr = std::equal(server_random.begin(), server_random.end(), HelloRetryRandom().begin());
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    uint16_t type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) return Decode("server hello extensions");
    if (Contains(seen, type)) return Decode("server hello: duplicate extension");
    seen.push_back(type);
    WireReader e(data);
    switch (type) {
      case ext::kSupportedVersions:
        selected_version = e.U16();
        break;
      case ext::kKeyShare:
        key_share_group = e.U16();
        if (!hrr) key_share_data = e.Vec(2);
        break;
      case ext::kCookie:
        if (!hrr) return LocalAlert(AlertDescription::kUnsupportedExtension, "server hello: unexpected cookie");
        cookie_data = e.Vec(2);
        if (cookie_data.empty()) return Decode("cookie");
        break;
      case ext::kPreSharedKey:
        return LocalAlert(AlertDescription::kIllegalParameter, "server selected a pre-shared key we did not offer");
      default:
        return LocalAlert(AlertDescription::kUnsupportedExtension,
                          "server hello: unsolicited extension " + std::to_string(type));
    }
    if (!e.Done()) return Decode("server hello extension " + std::to_string(type));
  }
  if (!selected_version) {
    return LocalAlert(AlertDescription::kProtocolVersion,
                      fmt::format("server selected unsupported protocol version {:x}", legacy_version));
  }
  if (*selected_version != 0x0304 || legacy_version != 0x0303) {
    return LocalAlert(AlertDescription::kIllegalParameter,
                      fmt::format("server selected unsupported protocol version {:x}", *selected_version));
  }
  if (!std::equal(echoed_id.begin(), echoed_id.end(), session_id.begin(), session_id.end())) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server hello: session ID not echoed");
  }
  auto suite_opt = SuiteFromCode(suite_code);
  if (!suite_opt || !Contains(config.suites, *suite_opt) || compression != 0) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server chose an unconfigured cipher suite");
  }
  if (transcript && suite != *suite_opt) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server changed cipher suite after a hello retry");
  }
  suite = *suite_opt;
  if (!transcript) {
    transcript.emplace(suite);
    transcript->Add(first_hello);
    first_hello.clear();
  }
  if (hrr) {
    if (retried) return Unexpected("second hello retry request");
    retried = true;
    // The first hello is replaced by its hash in the transcript.
    auto h = transcript->Current();
    transcript.emplace(suite);
    std::vector<uint8_t> synthetic = {uint8_t(HandshakeType::kMessageHash), 0, 0, uint8_t(h.size())};
    synthetic.insert(synthetic.end(), h.begin(), h.end());
    transcript->Add(synthetic);
    transcript->Add(msg);
    if (key_share_group) {
      uint16_t g = *key_share_group;
      if (!Contains(config.groups, g) || !KeyShareSupported(g) ||
          std::any_of(shares.begin(), shares.end(), [&](const KeyShare& s) { return s.group() == g; })) {
        return LocalAlert(AlertDescription::kIllegalParameter, "server selected unsupported group");
      }
      auto share = KeyShare::Generate(g);
      if (!share) return share.error();
      shares.clear();
      shares.push_back(std::move(*share));
    } else if (cookie_data.empty()) {
      return LocalAlert(AlertDescription::kIllegalParameter, "hello retry request changes nothing");
    }
    cookie.assign(cookie_data.begin(), cookie_data.end());
    SendCcsOnce();
    auto hello = BuildHello();
    transcript->Add(hello);
    for (size_t at = 0; at < hello.size(); at += kMaxPlaintext) {
      AppendPlainRecord(ContentType::kHandshake,
                        std::span<const uint8_t>(hello).subspan(at, std::min(kMaxPlaintext, hello.size() - at)), out);
    }
    return {};
  }

  if (!key_share_group) return LocalAlert(AlertDescription::kMissingExtension, "server hello without key share");
  auto it = std::find_if(shares.begin(), shares.end(), [&](const KeyShare& s) { return s.group() == *key_share_group; });
  if (it == shares.end()) return LocalAlert(AlertDescription::kIllegalParameter, "server selected unsupported group");
  auto shared = it->Agree(key_share_data);
  if (!shared) return shared.error();
  group = *key_share_group;
  shares.clear();
  transcript->Add(msg);

  auto s = suite;
  std::vector<uint8_t> zeros(HashSize(s), 0);
  auto early = HkdfExtract(s, zeros, zeros);
  handshake_secret = HkdfExtract(s, DeriveSecret(s, early, "derived", Hash(s, {})), *shared);
  auto th = transcript->Current();
  client_hs_secret = DeriveSecret(s, handshake_secret, "c hs traffic", th);
  server_hs_secret = DeriveSecret(s, handshake_secret, "s hs traffic", th);
  read = RecordCipher(s, server_hs_secret);
  client_hs_write = RecordCipher(s, client_hs_secret);
  phase = Phase::kEncryptedExtensions;
  return {};
}

Error Client::State::OnEncryptedExtensions(std::span<const uint8_t> body) {
  WireReader r(body);
  WireReader exts = r.Sub(2);
  if (!r.Done()) return Decode("encrypted extensions");
  std::vector<uint16_t> seen;
  while (!exts.empty()) {
    uint16_t type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) return Decode("encrypted extensions");
    if (Contains(seen, type)) return Decode("encrypted extensions: duplicate extension");
    seen.push_back(type);
    WireReader e(data);
    switch (type) {
      case ext::kAlpn: {
        if (config.alpn.empty()) {
          return LocalAlert(AlertDescription::kUnsupportedExtension, "server advertised unrequested ALPN extension");
        }
        WireReader list = e.Sub(2);
        auto proto = list.Vec(1);
        if (!e.Done() || !list.Done() || proto.empty()) return Decode("ALPN extension");
        std::string p(proto.begin(), proto.end());
        if (!Contains(config.alpn, p)) {
          return LocalAlert(AlertDescription::kIllegalParameter, "server selected unadvertised ALPN protocol");
        }
        alpn = p;
        break;
      }
      case ext::kServerName:
        if (!data.empty()) return Decode("server name acknowledgement");
        break;
      case ext::kSupportedGroups:
      case ext::kRecordSizeLimit:
      case ext::kEarlyData:
        // Informational, or for offers we did not make and may ignore.
        break;
      default:
        if (type == ext::kKeyShare || type == ext::kSupportedVersions || type == ext::kPreSharedKey ||
            type == ext::kCookie || type == ext::kSignatureAlgorithms) {
          return LocalAlert(AlertDescription::kIllegalParameter,
                            "extension " + std::to_string(type) + " in encrypted extensions");
        }
        break;
    }
  }
  phase = Phase::kCertificateOrRequest;
  return {};
}

Error Client::State::OnCertificateRequest(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.Vec(1);
  WireReader exts = r.Sub(2);
  if (!r.Done()) return Decode("certificate request");
  bool have_schemes = false;
  while (!exts.empty()) {
    uint16_t type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) return Decode("certificate request");
    if (type == ext::kSignatureAlgorithms) {
      WireReader e(data);
      WireReader list = e.Sub(2);
      while (list.left() >= 2) cert_request_schemes.push_back(list.U16());
      if (!e.Done() || !list.Done() || cert_request_schemes.empty()) return Decode("signature algorithms");
      have_schemes = true;
    }
  }
  if (!have_schemes) return LocalAlert(AlertDescription::kMissingExtension, "certificate request without signature algorithms");
  cert_requested = true;
  cert_request_context.assign(context.begin(), context.end());
  phase = Phase::kCertificate;
  return {};
}

Error Client::State::OnCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.Vec(1);
  WireReader list = r.Sub(3);
  if (!r.Done() || !context.empty()) return Decode("certificate message");
  peer_certs.clear();
  while (!list.empty()) {
    auto der = list.Vec(3);
    list.Vec(2);  // per-certificate extensions: no OCSP or SCT asked for
    if (!list.ok() || der.empty()) return Decode("certificate message");
    peer_certs.emplace_back(der.begin(), der.end());
  }
  if (peer_certs.empty()) return Decode("certificate message: empty");
  if (config.insecure_skip_verify) {
    auto key = CertificatePublicKey(peer_certs[0]);
    if (!key) return key.error();
    peer_key = *key;
  } else {
    ChainCheck check = config.chain;
    if (check.name.empty()) check.name = config.server_name;
    check.server = true;
    auto key = VerifyChain(peer_certs, check);
    if (!key) return key.error();
    peer_key = *key;
  }
  if (config.verify_peer) {
    if (auto e = config.verify_peer(peer_certs)) {
      if (e.As<AlertError>() != nullptr) return e;
      return Error(std::make_shared<AlertError>(AlertDescription::kBadCertificate, false, e.Text()));
    }
  }
  phase = Phase::kCertificateVerify;
  return {};
}

Error Client::State::OnCertificateVerify(std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t sig_scheme = r.U16();
  auto sig = r.Vec(2);
  if (!r.Done()) return Decode("certificate verify");
  if (!Contains(config.signature_schemes, sig_scheme) || sig_scheme == scheme::kRsaPkcs1Sha256 ||
      sig_scheme == scheme::kRsaPkcs1Sha384 || sig_scheme == scheme::kRsaPkcs1Sha512) {
    return LocalAlert(AlertDescription::kIllegalParameter, "certificate used with invalid signature algorithm");
  }
  auto input = CertificateVerifyInput(true, transcript->Current());
  if (auto e = VerifySignature(sig_scheme, peer_key.get(), input, sig)) return e;
  phase = Phase::kFinished;
  return {};
}

Error Client::State::OnFinished(std::span<const uint8_t> msg) {
  auto s = suite;
  auto key = HkdfExpandLabel(s, server_hs_secret, "finished", {}, HashSize(s));
  auto expected = Hmac(s, key, transcript->Current());
  auto body = msg.subspan(4);
  if (body.size() != expected.size() ||
      CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return LocalAlert(AlertDescription::kDecryptError, "invalid server finished hash");
  }
  transcript->Add(msg);
  std::vector<uint8_t> zeros(HashSize(s), 0);
  master_secret = HkdfExtract(s, DeriveSecret(s, handshake_secret, "derived", Hash(s, {})), zeros);
  auto th = transcript->Current();
  auto client_app = DeriveSecret(s, master_secret, "c ap traffic", th);
  auto server_app = DeriveSecret(s, master_secret, "s ap traffic", th);
  read = RecordCipher(s, server_app);
  if (auto e = SendClientFlight()) return e;
  write = RecordCipher(s, client_app);
  phase = Phase::kConnected;
  return {};
}

Error Client::State::SendClientFlight() {
  SendCcsOnce();
  write = std::move(client_hs_write);
  auto s = suite;
  if (cert_requested) {
    std::vector<uint8_t> body;
    WireWriter w(body);
    w.Vec(1, cert_request_context);
    uint16_t chosen = 0;
    if (config.private_key && !config.certificate_chain.empty()) {
      for (auto sc : config.signature_schemes) {
        if (Contains(cert_request_schemes, sc) && SchemeFitsKey(sc, config.private_key.get()) &&
            sc != scheme::kRsaPkcs1Sha256 && sc != scheme::kRsaPkcs1Sha384 && sc != scheme::kRsaPkcs1Sha512) {
          chosen = sc;
          break;
        }
      }
    }
    auto list = w.Open(3);
    if (chosen != 0) {
      for (const auto& der : config.certificate_chain) {
        w.Vec(3, der);
        w.U16(0);
      }
    }
    w.Close(list);
    SendHandshake(HandshakeType::kCertificate, body, true);
    if (chosen != 0) {
      auto sig = Sign(chosen, config.private_key.get(), CertificateVerifyInput(false, transcript->Current()));
      if (!sig) return sig.error();
      std::vector<uint8_t> cv;
      WireWriter cw(cv);
      cw.U16(chosen);
      cw.Vec(2, *sig);
      SendHandshake(HandshakeType::kCertificateVerify, cv, true);
    }
  }
  auto key = HkdfExpandLabel(s, client_hs_secret, "finished", {}, HashSize(s));
  auto verify = Hmac(s, key, transcript->Current());
  SendHandshake(HandshakeType::kFinished, verify, true);
  return {};
}

Error Client::State::OnKeyUpdate(std::span<const uint8_t> body) {
  if (body.size() != 1 || body[0] > 1) return Decode("key update");
  read = read.Next();
  if (body[0] == 1 && !write_closed) {
    const uint8_t not_requested = 0;
    SendHandshake(HandshakeType::kKeyUpdate, std::span<const uint8_t>(&not_requested, 1), true);
    write = write.Next();
  }
  return {};
}

Client::Client(ClientConfig config) : s_(std::make_unique<State>()) { s_->config = std::move(config); }
Client::~Client() = default;

Error Client::Start() {
  auto& s = *s_;
  if (s.phase != Phase::kIdle) return Errorf("tls: handshake already started");
  if (s.config.suites.empty() || s.config.groups.empty()) return Errorf("tls: no cipher suites or groups configured");
  RandomBytes(s.random);
  RandomBytes(s.session_id);
  for (auto g : s.config.key_share_groups) {
    if (!Contains(s.config.groups, g)) continue;
    auto share = KeyShare::Generate(g);
    if (!share) return share.error();
    s.shares.push_back(std::move(*share));
  }
  if (s.shares.empty()) return Errorf("tls: no key share group configured");
  s.first_hello = s.BuildHello();
  AppendPlainRecord(ContentType::kHandshake, s.first_hello, s.out);
  s.phase = Phase::kServerHello;
  return {};
}

Error Client::Feed(std::span<const uint8_t> data) {
  auto& s = *s_;
  if (s.phase == Phase::kFailed) return s.failure;
  if (s.phase == Phase::kIdle) return Errorf("tls: handshake not started");
  s.reader.Feed(data);
  while (!s.peer_closed) {
    auto next = s.reader.Next();
    if (!next) return s.Fail(next.error());
    if (!*next) break;
    if (auto e = s.OnRecord(**next)) return s.Fail(e);
  }
  return {};
}

std::vector<uint8_t> Client::TakeOutput() { return std::exchange(s_->out, {}); }
std::vector<uint8_t> Client::TakeApplicationData() { return std::exchange(s_->app, {}); }

Error Client::Write(std::span<const uint8_t> data) {
  auto& s = *s_;
  if (s.phase == Phase::kFailed) return s.failure;
  if (s.phase != Phase::kConnected) return Errorf("tls: write before handshake complete");
  if (s.write_closed) return Errorf("tls: write after close");
  for (size_t at = 0; at < data.size(); at += kMaxPlaintext) {
    s.write.Seal(ContentType::kApplicationData, data.subspan(at, std::min(kMaxPlaintext, data.size() - at)), s.out);
  }
  return {};
}

Error Client::UpdateKeys(bool request_peer) {
  auto& s = *s_;
  if (s.phase != Phase::kConnected || s.write_closed) return Errorf("tls: key update outside a connection");
  const uint8_t req = request_peer ? 1 : 0;
  s.SendHandshake(HandshakeType::kKeyUpdate, std::span<const uint8_t>(&req, 1), true);
  s.write = s.write.Next();
  return {};
}

Error Client::CloseWrite() {
  auto& s = *s_;
  if (s.phase != Phase::kConnected) return Errorf("tls: CloseWrite called before handshake complete");
  if (s.write_closed) return {};
  s.write_closed = true;
  const uint8_t alert[2] = {1, 0};
  s.write.Seal(ContentType::kAlert, alert, s.out);
  return {};
}

bool Client::handshake_complete() const { return s_->phase == Phase::kConnected; }
bool Client::peer_closed() const { return s_->peer_closed; }
const Error& Client::failure() const { return s_->failure; }
std::string Client::negotiated_protocol() const { return s_->alpn; }
CipherSuite Client::suite() const { return s_->suite; }
uint16_t Client::group() const { return s_->group; }
bool Client::hello_retried() const { return s_->retried; }
const std::vector<std::vector<uint8_t>>& Client::peer_certificates() const { return s_->peer_certs; }

}  // namespace tarvo::tls13
