/*
 * Drives the client side of a TLS 1.3 handshake as a state machine over byte buffers; it opens no
 * socket, so the caller carries bytes in and out. Start settles the hello layout, makes key shares
 * and queues the first hello. Feed passes received bytes to the channel, which hands handshake
 * messages back to OnMessage, where the current phase picks the handler and a handler that
 * succeeds moves the phase on. The handlers share one State: transcript, secrets, offered lists
 * and peer certificates. Order matters throughout, because signatures, Finished values and keys
 * depend on the transcript at a precise point. A server that answers in TLS 1.2 is handed to
 * StartTls12 and OnMessage12.
 */
#include "tls13/client.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "tls13/alert.h"
#include "tls13/cert_compression.h"
#include "tls13/channel.h"
#include "tls13/client_internal.h"
#include "tls13/hello_spec.h"
#include "tls13/wire.h"

namespace tarvo::tls13 {
namespace {

// Tells IP literals from host names, because the server name extension may carry only a DNS name.
// The parsed address is thrown away; an in6_addr is simply large enough for inet_pton to write
// either family into it.
bool IsAddress(const std::string& name) {
  in6_addr a;
  return inet_pton(AF_INET, name.c_str(), &a) == 1 || inet_pton(AF_INET6, name.c_str(), &a) == 1;
}

// T is deduced from both arguments, so the element and the value must have exactly the same type.
// That is why callers cast a literal, as in uint16_t(0x0303), before the call.
template <typename T>
bool Contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// GREASE values have two equal bytes that both end in the nibble a. 0x3a3a passes both tests;
// 0x3a4a passes the mask but fails the byte comparison.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Builds the layout used when the configuration brings no hello of its own. TLS 1.2 suites,
// extensions and the 0x0303 version are added only when min_version allows them, and they follow
// the 1.3 entries, so the list order prefers 1.3.
HelloSpec DefaultHelloSpec(const ClientConfig& config) {
  HelloSpec h;
  for (auto s : config.suites) h.cipher_suites.push_back(SuiteCode(s));
  bool tls12 = config.min_version <= 0x0303;
  if (tls12) h.cipher_suites.insert(h.cipher_suites.end(), config.tls12_suites.begin(), config.tls12_suites.end());
  using P = HelloPart;
  for (auto p : {P::kServerName, P::kSupportedGroups, P::kSignatureAlgorithms, P::kAlpn, P::kSupportedVersions}) {
    h.extensions.push_back({p});
  }
  if (tls12) {
    for (auto p : {P::kEcPointFormats, P::kExtendedMasterSecret, P::kRenegotiationInfo}) h.extensions.push_back({p});
  }
  h.extensions.push_back({P::kKeyShare});
  h.versions = {0x0304};
  if (tls12) h.versions.push_back(0x0303);
  h.groups = config.groups;
  for (auto g : config.key_share_groups) {
    // A key share must belong to a group that is also listed in supported_groups, so key share
    // groups absent from config.groups are dropped here.
    if (Contains(config.groups, g)) h.key_share_groups.push_back(g);
  }
  h.signature_schemes = config.signature_schemes;
  return h;
}

namespace {

// The connection's GREASE value for each list, as BoringSSL keeps them.
enum GreaseSlot { kGreaseSuite, kGreaseGroup, kGreaseVersion, kGreaseExt1, kGreaseExt2, kGreaseSlots };

}  // namespace

// Fixes everything about the hello that is chosen once per connection. With a preset, the config
// lists are rebuilt from it, so later checks of the server's choices run against what the preset
// offers. The random picks are stored in the state rather than made in BuildHello, because a hello
// sent after a retry must repeat the same GREASE values, extension order and ECH payload.
void Client::State::ResolveSpec() {
  if (!config.hello) {
    spec = DefaultHelloSpec(config);
    alpn_offer = config.alpn;
  } else {
    spec = *config.hello;
    config.suites.clear();
    config.tls12_suites.clear();
    for (auto c : spec.cipher_suites) {
      // GREASE entries stay in spec, which is what gets written, but are kept out of config. A
      // server that picks one then fails the later check against config.suites. The same split is
      // applied to groups and signature schemes below.
      if (IsGrease(c)) continue;
      if (auto s = SuiteFromCode(c)) {
        config.suites.push_back(*s);
      } else {
        // A code that SuiteFromCode does not recognise is treated as a TLS 1.2 suite.
        config.tls12_suites.push_back(c);
      }
    }
    config.groups.clear();
    for (auto g : spec.groups) {
      if (!IsGrease(g)) config.groups.push_back(g);
    }
    config.key_share_groups.clear();
    for (auto g : spec.key_share_groups) {
      if (!IsGrease(g)) config.key_share_groups.push_back(g);
    }
    config.signature_schemes.clear();
    for (auto v : spec.signature_schemes) {
      if (!IsGrease(v)) config.signature_schemes.push_back(v);
    }
    // The preset's versions within ours: a 1.3-only configuration drops 1.2.
    if (!Contains(spec.versions, uint16_t(0x0303))) config.min_version = 0x0304;
    // Our protocols replace the preset's list in its own extension; without
    // ours, the preset's are offered.
    bool has_alpn = std::any_of(spec.extensions.begin(), spec.extensions.end(),
                                [](const HelloExtensionSpec& e) { return e.part == HelloPart::kAlpn; });
    // Without an ALPN extension in the preset the offer must be empty, even if protocols are
    // configured: ApplyAlpn uses it to decide whether a server's answer was asked for.
    alpn_offer = !has_alpn ? std::vector<std::string>() : config.alpn.empty() ? spec.alpn : config.alpn;
  }
  // Distinct values for the two GREASE extensions, which must differ.
  std::array<uint8_t, kGreaseSlots> r;
  RandomBytes(r);
  // Keeps the random high nibble, sets the low one to a, then repeats the byte. A random 0x37
  // becomes 0x3a, and 0x3a * 0x0101 gives 0x3a3a.
  for (size_t i = 0; i < kGreaseSlots; ++i) grease[i] = uint16_t((r[i] & 0xf0) | 0x0a) * 0x0101;
  // Flipping one bit in each high nibble gives a different value that is still GREASE: 0x3a3a
  // becomes 0x2a2a. Two extensions with equal types would make the hello malformed.
  if (grease[kGreaseExt1] == grease[kGreaseExt2]) grease[kGreaseExt2] ^= 0x1010;
  order.resize(spec.extensions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the movable extensions trade places; GREASE and padding keep their positions. For GREASE,
  // A, B, padding, movable is {1, 2}. If the shuffle yields {2, 1}, order becomes {0, 2, 1, 3},
  // which writes GREASE, B, A, padding.
  if (spec.shuffle_extensions) {
    std::vector<size_t> movable;
    for (size_t i = 0; i < order.size(); ++i) {
      auto p = spec.extensions[i].part;
      if (p != HelloPart::kGrease && p != HelloPart::kPadding) movable.push_back(i);
    }
    std::vector<size_t> shuffled = movable;
    // Fisher-Yates from the back: each round swaps the last unsettled slot with a random slot at
    // or before it, so an element may also stay where it is.
    for (size_t i = shuffled.size(); i > 1; --i) {
      uint32_t x;
      RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&x), sizeof(x)));
      std::swap(shuffled[i - 1], shuffled[x % i]);
    }
    for (size_t i = 0; i < movable.size(); ++i) order[movable[i]] = shuffled[i];
  }
  std::vector<uint8_t> pick(1);
  RandomBytes(pick);
  const auto& sizes = spec.grease_ech_payload_sizes;
  // One random byte picks among the preset's payload sizes: with four sizes and a byte of 7, the
  // index is 3. An empty list falls back to 144 bytes, which also avoids a modulo by zero.
  grease_ech_payload.resize(sizes.empty() ? 144 : sizes[pick[0] % sizes.size()]);
  RandomBytes(grease_ech_payload);
  grease_ech_enc.resize(32);
  RandomBytes(grease_ech_enc);
}

// Writes the hello from spec in the sequence given by order and returns it with its handshake
// header. It is called for the first hello and again after a retry. Between the two calls only
// cookie, shares and retried change, so the second hello otherwise repeats the first, including
// random and session ID.
std::vector<uint8_t> Client::State::BuildHello() {
  // Presets hold the placeholder kGrease; this swaps in the connection's value for the given list
  // and passes other values through.
  auto g = [&](uint16_t v, GreaseSlot slot) { return v == kGrease ? grease[slot] : v; };
  std::vector<uint8_t> body;
  WireWriter w(body);
  // TLS 1.3 freezes this field at the 1.2 code. The real offer is made in the supported_versions
  // extension.
  w.U16(0x0303);
  w.Bytes(random);
  w.Vec(1, session_id);
  auto suites = w.Open(2);
  for (auto c : spec.cipher_suites) {
    // GREASE and TLS 1.3 suites are written in any case; the other codes go out only while TLS 1.2
    // is on offer.
    bool offered = c == kGrease || SuiteFromCode(c) ? true : offers_tls12();
    if (offered) w.U16(g(c, kGreaseSuite));
  }
  w.Close(suites);
  // One compression method, null. TLS 1.3 requires exactly this list.
  w.U8(1);
  w.U8(0);
  // Remembers where the extensions length field sits, because padding is inserted after that field
  // has been closed and it must then be rewritten by hand.
  size_t exts_at = body.size();
  auto exts = w.Open(2);
  auto begin = [&](uint16_t type) {
    w.U16(type);
    return w.Open(2);
  };
  auto text = [](const std::string& t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  int grease_exts = 0;
  std::optional<size_t> padding_at;
  for (size_t i : order) {
    const auto& e = spec.extensions[i];
    switch (e.part) {
      case HelloPart::kRaw: {
        auto m = begin(e.type);
        w.Bytes(e.data);
        w.Close(m);
        break;
      }
      case HelloPart::kGrease: {
        // The first GREASE extension is empty and a later one carries a single zero byte. Their
        // types come from separate slots, which ResolveSpec keeps different.
        auto m = begin(grease[grease_exts == 0 ? kGreaseExt1 : kGreaseExt2]);
        if (grease_exts++ > 0) w.U8(0);
        w.Close(m);
        break;
      }
      case HelloPart::kServerName: {
        if (config.server_name.empty() || IsAddress(config.server_name)) break;
        auto m = begin(ext::kServerName);
        auto list = w.Open(2);
        w.U8(0);
        w.Vec(2, text(config.server_name));
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kStatusRequest: {
        auto m = begin(ext::kStatusRequest);
        w.U8(1);  // OCSP, no responders, no extensions
        w.U16(0);
        w.U16(0);
        w.Close(m);
        break;
      }
      case HelloPart::kSupportedGroups: {
        auto m = begin(ext::kSupportedGroups);
        auto list = w.Open(2);
        for (auto v : spec.groups) w.U16(g(v, kGreaseGroup));
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kEcPointFormats: {
        auto m = begin(ext::kEcPointFormats);
        w.Vec(1, spec.ec_point_formats);
        w.Close(m);
        break;
      }
      case HelloPart::kSignatureAlgorithms: {
        auto m = begin(ext::kSignatureAlgorithms);
        auto list = w.Open(2);
        for (auto v : spec.signature_schemes) w.U16(g(v, kGreaseGroup));
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kAlpn: {
        if (alpn_offer.empty()) break;
        auto m = begin(ext::kAlpn);
        auto list = w.Open(2);
        for (const auto& p : alpn_offer) w.Vec(1, text(p));
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kSct:
        w.Close(begin(ext::kSct));
        break;
      case HelloPart::kPadding:
        // Only the position is noted here, as the padding length depends on the size of the whole
        // hello, including extensions still to be written.
        padding_at = body.size();
        break;
      case HelloPart::kExtendedMasterSecret:
        w.Close(begin(ext::kExtendedMasterSecret));
        break;
      case HelloPart::kCompressCertificate: {
        auto m = begin(ext::kCompressCertificate);
        auto list = w.Open(1);
        for (auto a : spec.cert_compression) w.U16(a);
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kRecordSizeLimit: {
        auto m = begin(ext::kRecordSizeLimit);
        w.U16(spec.record_size_limit);
        w.Close(m);
        break;
      }
      case HelloPart::kSessionTicket:
        w.Close(begin(ext::kSessionTicket));
        break;
      case HelloPart::kSupportedVersions: {
        auto m = begin(ext::kSupportedVersions);
        auto list = w.Open(1);
        for (auto v : spec.versions) {
          // Of the preset's versions, only GREASE, 1.3 and, when offered, 1.2 are written. Older
          // codes are dropped, since OnServerHello could not accept them.
          if (v == kGrease || v == 0x0304 || (v == 0x0303 && offers_tls12())) w.U16(g(v, kGreaseVersion));
        }
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kPskKeyExchangeModes: {
        auto m = begin(ext::kPskKeyExchangeModes);
        w.Vec(1, spec.psk_modes);
        w.Close(m);
        break;
      }
      case HelloPart::kKeyShare: {
        // The cookie is empty until a retry request supplies one, so the first hello never has
        // this extension. In the second it goes directly before the key share.
        if (!cookie.empty()) {
          auto c = begin(ext::kCookie);
          w.Vec(2, cookie);
          w.Close(c);
        }
        auto m = begin(ext::kKeyShare);
        auto list = w.Open(2);
        // After a retry only the share the server asked for goes.
        if (!retried && Contains(spec.key_share_groups, kGrease)) {
          // Uses the same slot as the GREASE entry in supported_groups, so the share names a group
          // that the list contains. Its key is one zero byte.
          w.U16(grease[kGreaseGroup]);
          w.U16(1);
          w.U8(0);
        }
        for (const auto& s : shares) {
          w.U16(s.group());
          w.Vec(2, s.public_key());
        }
        w.Close(list);
        w.Close(m);
        break;
      }
      case HelloPart::kRenegotiationInfo: {
        auto m = begin(ext::kRenegotiationInfo);
        w.U8(0);
        w.Close(m);
        break;
      }
      case HelloPart::kApplicationSettings: {
        auto m = begin(spec.alps_type);
        auto list = w.Open(2);
        for (const auto& p : spec.alps) w.Vec(1, text(p));
        w.Close(list);
        w.Close(m);
        break;
      }
      // Imitates an outer encrypted hello with random bytes in place of a real key and ciphertext.
      // The config id reuses the first byte of the random key, so it too stays the same across a
      // retry.
      case HelloPart::kGreaseEch: {
        auto m = begin(ext::kEncryptedClientHello);
        w.U8(0);       // outer
        w.U16(1);      // HKDF-SHA256
        w.U16(spec.grease_ech_aead);
        w.U8(grease_ech_enc[0]);  // config id
        w.Vec(2, grease_ech_enc);
        w.Vec(2, grease_ech_payload);
        w.Close(m);
        break;
      }
    }
  }
  w.Close(exts);
  if (padding_at) {
    // BoringSSL's rule: hellos of 256 to 511 bytes (with the message header)
    // trip some servers, so they grow to 512.
    size_t unpadded = 4 + body.size();
    // The length must include the extension's own four header bytes. At 300 bytes, 212 are needed,
    // so len is 208 and the total is 512. At 510 only two are needed, fewer than a header, so len
    // is 1 and the total becomes 515. Padding never has an empty body.
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t len = 0x200 - unpadded;
      len = len >= 4 + 1 ? len - 4 : 1;
      std::vector<uint8_t> pad = {uint8_t(ext::kPadding >> 8), uint8_t(ext::kPadding), uint8_t(len >> 8), uint8_t(len)};
      pad.resize(4 + len, 0);
      body.insert(body.begin() + ptrdiff_t(*padding_at), pad.begin(), pad.end());
      // The extensions block was already closed, so its length is recomputed without the two bytes
      // of the length field itself. Without this the server would read a block that ends too
      // early.
      size_t exts_len = body.size() - exts_at - 2;
      body[exts_at] = uint8_t(exts_len >> 8);
      body[exts_at + 1] = uint8_t(exts_len);
    }
  }
  std::vector<uint8_t> msg;
  AppendHandshake(HandshakeType::kClientHello, body, msg);
  return msg;
}

// Checks that a message fits the current phase and sends it to its handler. Here msg includes the
// four-byte header and body does not. The transcript hashes whole messages, so handlers that
// manage it themselves receive msg.
Error Client::State::OnMessage(HandshakeType type, std::span<const uint8_t> msg) {
  if (tls12) return OnMessage12(type, msg);
  auto body = msg.subspan(4);
  auto add = [&] { ch.transcript->Add(msg); };
  switch (phase) {
    case Phase::kServerHello:
      if (type != HandshakeType::kServerHello) return Unexpected("handshake message, want server hello");
      // The handler adds this message itself: the transcript does not exist until the suite, and
      // with it the hash, is known, and a retry request first replaces what was hashed before.
      return OnServerHello(msg, body);
    case Phase::kEncryptedExtensions:
      if (type != HandshakeType::kEncryptedExtensions) return Unexpected("handshake message, want encrypted extensions");
      add();
      return OnEncryptedExtensions(body);
    // A certificate request is optional and may come once before the certificate.
    // OnCertificateRequest moves to kCertificate, where a second request is refused.
    case Phase::kCertificateOrRequest:
      if (type == HandshakeType::kCertificateRequest) {
        add();
        return OnCertificateRequest(body);
      }
      [[fallthrough]];
    case Phase::kCertificate:
      if (type == HandshakeType::kCompressedCertificate) {
        add();
        return OnCompressedCertificate(body);
      }
      if (type != HandshakeType::kCertificate) return Unexpected("handshake message, want certificate");
      add();
      return OnCertificate(body);
    case Phase::kCertificateVerify: {
      if (type != HandshakeType::kCertificateVerify) return Unexpected("handshake message, want certificate verify");
      // The signature covers the transcript up to the certificate, so the message may be added
      // only after it has been checked. Adding it first would make valid signatures fail.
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
      if (type == HandshakeType::kKeyUpdate) return ch.OnKeyUpdate(body);
      return Unexpected("post-handshake message");
    default:
      return Unexpected("handshake message");
  }
}

// Handles a real server hello, a retry request, which has the same message type, and a fall to TLS
// 1.2. The extensions are gathered first because their meaning depends on the version and on
// whether this is a retry. After a retry the phase stays at kServerHello, so the next server hello
// comes through here again.
Error Client::State::OnServerHello(std::span<const uint8_t> msg, std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t legacy_version = r.U16();
  auto server_random = r.Bytes(32);
  auto echoed_id = r.Vec(1);
  uint16_t suite_code = r.U16();
  uint8_t compression = r.U8();
  // A TLS 1.2 server may leave out the extensions block altogether; that is read as an empty list.
  WireReader exts = r.empty() ? WireReader({}) : r.Sub(2);
  if (!r.Done() || !exts.ok()) return Decode("server hello");

  Extensions list;
  while (!exts.empty()) {
    uint16_t type = exts.U16();
    auto data = exts.Vec(2);
    if (!exts.ok()) return Decode("server hello extensions");
    for (const auto& [t, d] : list) {
      if (t == type) return Decode("server hello: duplicate extension");
    }
    list.emplace_back(type, data);
  }
  // The version first: a server without supported_versions answers in 1.2
  // or older.
  std::optional<uint16_t> selected_version;
  for (const auto& [type, data] : list) {
    if (type != ext::kSupportedVersions) continue;
    WireReader e(data);
    selected_version = e.U16();
    if (!e.Done()) return Decode("supported versions");
  }
  uint16_t version = selected_version.value_or(legacy_version);
  // TLS 1.2 is accepted only through the legacy field. A server that names 0x0303 in
  // supported_versions, or that falls back after a retry, ends in the protocol version alert
  // below.
  if (version == 0x0303 && !selected_version && offers_tls12() && !retried) {
    // Servers that can do 1.3 mark a forced fall to 1.2 in their random.
    static const uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    if (std::equal(server_random.end() - 8, server_random.end(), kDowngrade12)) {
      return LocalAlert(AlertDescription::kIllegalParameter,
                        "downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
    }
    if (compression != 0) return LocalAlert(AlertDescription::kIllegalParameter, "server selected unsupported compression format");
    this->server_random.assign(server_random.begin(), server_random.end());
    return StartTls12(msg, suite_code, list);
  }
  if (version != 0x0304 || legacy_version != 0x0303) {
    return LocalAlert(AlertDescription::kProtocolVersion,
                      fmt::format("server selected unsupported protocol version {:x}", version));
  }

  // A 1.2 server names its own session; a 1.3 one echoes ours.
  if (!std::equal(echoed_id.begin(), echoed_id.end(), session_id.begin(), session_id.end())) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server hello: session ID not echoed");
  }
  std::optional<uint16_t> key_share_group;
  std::span<const uint8_t> key_share_data, cookie_data;
  // A retry request is a server hello whose random is a fixed, well-known value; no other field
  // tells the two apart.
  bool hrr = std::equal(server_random.begin(), server_random.end(), HelloRetryRandom().begin());
  for (const auto& [type, data] : list) {
    WireReader e(data);
    switch (type) {
      case ext::kSupportedVersions:
        e.Rest();
        break;
      case ext::kKeyShare:
        // A retry request names only the group it wants, while a real server hello adds the
        // server's public key. Reading a key in the retry case would fail the decode.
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
  auto suite_opt = SuiteFromCode(suite_code);
  if (!suite_opt || !Contains(config.suites, *suite_opt) || compression != 0) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server chose an unconfigured cipher suite");
  }
  // A transcript already exists here only when a retry came before, so this comparison applies
  // only to the second server hello.
  if (ch.transcript && suite != *suite_opt) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server changed cipher suite after a hello retry");
  }
  suite = *suite_opt;
  // The first hello had to wait in first_hello because the transcript's hash comes from the suite,
  // which the server has only now chosen.
  if (!ch.transcript) {
    ch.transcript.emplace(suite);
    ch.transcript->Add(first_hello);
    first_hello.clear();
  }
  if (hrr) {
    if (retried) return Unexpected("second hello retry request");
    retried = true;
    // The first hello is replaced by its hash in the transcript.
    auto h = ch.transcript->Current();
    ch.transcript.emplace(suite);
    std::vector<uint8_t> synthetic = {uint8_t(HandshakeType::kMessageHash), 0, 0, uint8_t(h.size())};
    synthetic.insert(synthetic.end(), h.begin(), h.end());
    ch.transcript->Add(synthetic);
    ch.transcript->Add(msg);
    if (key_share_group) {
      uint16_t g = *key_share_group;
      // The requested group must be one we offered and can generate, but not one we already sent a
      // share for, since such a retry would achieve nothing.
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
    // BuildHello reads cookie, shares and retried, so all three must be set before it runs. When
    // the server sent only a cookie, the original shares are still in place and go out again.
    cookie.assign(cookie_data.begin(), cookie_data.end());
    ch.SendCcsOnce();
    auto hello = BuildHello();
    ch.transcript->Add(hello);
    ch.SendFramed(hello);
    return {};
  }

  if (!key_share_group) return LocalAlert(AlertDescription::kMissingExtension, "server hello without key share");
  auto it = std::find_if(shares.begin(), shares.end(), [&](const KeyShare& s) { return s.group() == *key_share_group; });
  if (it == shares.end()) return LocalAlert(AlertDescription::kIllegalParameter, "server selected unsupported group");
  // The iterator points into shares, so the secret has to be computed before shares is cleared.
  // Clearing also drops the private keys that are no longer needed.
  auto shared = it->Agree(key_share_data);
  if (!shared) return shared.error();
  group = *key_share_group;
  shares.clear();
  // Must come before the secrets are derived: both handshake traffic secrets cover the transcript
  // through the server hello.
  ch.transcript->Add(msg);

  auto s = suite;
  // No pre-shared key is used, so the early secret is extracted from zeros of the hash's length.
  // The key schedule still needs this step as input to the handshake secret.
  std::vector<uint8_t> zeros(HashSize(s), 0);
  auto early = HkdfExtract(s, zeros, zeros);
  handshake_secret = HkdfExtract(s, DeriveSecret(s, early, "derived", Hash(s, {})), *shared);
  auto th = ch.transcript->Current();
  client_hs_secret = DeriveSecret(s, handshake_secret, "c hs traffic", th);
  server_hs_secret = DeriveSecret(s, handshake_secret, "s hs traffic", th);
  // Only reading changes keys here, since the server's next message is already encrypted. The
  // write keys change in SendClientFlight.
  ch.SetReadKeys(RecordCipher(s, server_hs_secret));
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
      case ext::kAlpn:
        if (auto err = ApplyAlpn(data)) return err;
        break;
      case ext::kServerName:
        if (!data.empty()) return Decode("server name acknowledgement");
        break;
      case ext::kRecordSizeLimit: {
        uint16_t limit = e.U16();
        if (!e.Done() || limit < 64) return Decode("record size limit");
        // The limit counts the content type byte of TLS 1.3's inner plaintext.
        ch.SetMaxPlaintext(std::min<size_t>(kMaxPlaintext, size_t(limit) - 1));
        break;
      }
      case ext::kSupportedGroups:
      case ext::kEarlyData:
        // Informational, or for offers we did not make and may ignore.
        break;
      default:
        // The type comes from the preset at run time, so it cannot be a case label. The server's
        // settings are not read; the flag only makes SendClientFlight send its own message in
        // return.
        if (!spec.alps.empty() && type == spec.alps_type) {
          alps_accepted = true;
          break;
        }
        // These belong to other handshake messages, so finding them here is an error. Other
        // unknown types are ignored.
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

Error Client::State::ApplyAlpn(std::span<const uint8_t> data) {
  if (alpn_offer.empty()) {
    return LocalAlert(AlertDescription::kUnsupportedExtension, "server advertised unrequested ALPN extension");
  }
  WireReader e(data);
  WireReader list = e.Sub(2);
  auto proto = list.Vec(1);
  // The server must select exactly one protocol: after a single entry is read, list.Done() fails
  // if a second one follows.
  if (!e.Done() || !list.Done() || proto.empty()) return Decode("ALPN extension");
  std::string p(proto.begin(), proto.end());
  if (!Contains(alpn_offer, p)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "server selected unadvertised ALPN protocol");
  }
  alpn = p;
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
  // Kept because the client's certificate message has to echo this context.
  cert_request_context.assign(context.begin(), context.end());
  phase = Phase::kCertificate;
  return {};
}

Error Client::State::OnCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  auto context = r.Vec(1);
  WireReader list = r.Sub(3);
  // The context is non-empty only when answering a certificate request, so a server's certificate
  // must leave it empty.
  if (!r.Done() || !context.empty()) return Decode("certificate message");
  peer_certs.clear();
  while (!list.empty()) {
    auto der = list.Vec(3);
    auto exts = list.Vec(2);
    if (!list.ok() || der.empty()) return Decode("certificate message");
    // The leaf's entry carries what a preset asked for: a stapled OCSP
    // response and signed certificate timestamps.
    if (peer_certs.empty()) {
      WireReader e(exts);
      while (e.ok() && !e.empty()) {
        uint16_t type = e.U16();
        auto data = e.Vec(2);
        if (type == ext::kStatusRequest && !ReadStatus(data)) return Decode("certificate status");
        if (type == ext::kSct && !ReadScts(data)) return Decode("signed certificate timestamps");
      }
      if (!e.ok()) return Decode("certificate entry extensions");
    }
    peer_certs.emplace_back(der.begin(), der.end());
  }
  if (peer_certs.empty()) return Decode("certificate message: empty");
  // Relies on the check above: CheckServerChain reads peer_certs[0] without testing for an empty
  // chain.
  if (auto e = CheckServerChain()) return e;
  phase = Phase::kCertificateVerify;
  return {};
}

// Unpacks the message and passes the result to OnCertificate, so both forms get the same checks.
// The transcript holds the compressed message as received, added by OnMessage, and the unpacked
// form must not be added as well.
Error Client::State::OnCompressedCertificate(std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t algorithm = r.U16();
  uint32_t length = r.U24();
  auto data = r.Vec(3);
  if (!r.Done()) return Decode("compressed certificate");
  if (!Contains(spec.cert_compression, algorithm)) {
    return LocalAlert(AlertDescription::kIllegalParameter, "certificate compressed with an algorithm not offered");
  }
  auto plain = DecompressCertificate(algorithm, data, length);
  if (!plain) return plain.error();
  cert_compression = algorithm;
  return OnCertificate(*plain);
}

bool Client::State::ReadStatus(std::span<const uint8_t> data) {
  WireReader r(data);
  uint8_t type = r.U8();
  auto response = r.Vec(3);
  // Type 1 is OCSP, the only status type the hello asks for.
  if (!r.Done() || type != 1) return false;
  ocsp.assign(response.begin(), response.end());
  return true;
}

bool Client::State::ReadScts(std::span<const uint8_t> data) {
  WireReader r(data);
  WireReader list = r.Sub(2);
  scts.clear();
  while (list.ok() && !list.empty()) {
    auto sct = list.Vec(2);
    if (sct.empty()) return false;
    scts.emplace_back(sct.begin(), sct.end());
  }
  return r.Done() && list.Done();
}

// Leaves the leaf's public key in peer_key, which OnCertificateVerify needs whichever branch ran.
// Even with insecure_skip_verify the server must therefore prove that it holds the key of the
// certificate it sent.
Error Client::State::CheckServerChain() {
  if (config.insecure_skip_verify) {
    auto key = CertificatePublicKey(peer_certs[0]);
    if (!key) return key.error();
    peer_key = *key;
  } else {
    ChainCheck check = config.chain;
    // An explicit name in the chain settings wins; otherwise the certificate is checked against
    // the server name being connected to.
    if (check.name.empty()) check.name = config.server_name;
    check.server = true;
    auto key = VerifyChain(peer_certs, check);
    if (!key) return key.error();
    peer_key = *key;
  }
  // The callback runs after either branch and can only add a refusal. An alert it returns is kept
  // as it is; any other error is wrapped as a bad certificate alert with the same text.
  if (config.verify_peer) {
    if (auto e = config.verify_peer(peer_certs)) {
      if (e.As<AlertError>() != nullptr) return e;
      return Error(std::make_shared<AlertError>(AlertDescription::kBadCertificate, false, e.Text()));
    }
  }
  return {};
}

Error Client::State::OnCertificateVerify(std::span<const uint8_t> body) {
  WireReader r(body);
  uint16_t sig_scheme = r.U16();
  auto sig = r.Vec(2);
  if (!r.Done()) return Decode("certificate verify");
  // PKCS #1 v1.5 schemes may be offered for signatures inside certificates, but TLS 1.3 forbids
  // them for the handshake signature, so being in the list is not enough.
  if (!Contains(config.signature_schemes, sig_scheme) || sig_scheme == scheme::kRsaPkcs1Sha256 ||
      sig_scheme == scheme::kRsaPkcs1Sha384 || sig_scheme == scheme::kRsaPkcs1Sha512) {
    return LocalAlert(AlertDescription::kIllegalParameter, "certificate used with invalid signature algorithm");
  }
  auto input = CertificateVerifyInput(true, ch.transcript->Current());
  if (auto e = VerifySignature(sig_scheme, peer_key.get(), input, sig)) return e;
  phase = Phase::kFinished;
  return {};
}

Error Client::State::OnFinished(std::span<const uint8_t> msg) {
  auto s = suite;
  auto key = HkdfExpandLabel(s, server_hs_secret, "finished", {}, HashSize(s));
  // Computed before the Finished message is added, because its value covers only what came before
  // it.
  auto expected = Hmac(s, key, ch.transcript->Current());
  auto body = msg.subspan(4);
  if (body.size() != expected.size() ||
      CRYPTO_memcmp(body.data(), expected.data(), expected.size()) != 0) {
    return LocalAlert(AlertDescription::kDecryptError, "invalid server finished hash");
  }
  ch.transcript->Add(msg);
  std::vector<uint8_t> zeros(HashSize(s), 0);
  master_secret = HkdfExtract(s, DeriveSecret(s, handshake_secret, "derived", Hash(s, {})), zeros);
  // Taken after the server's Finished is added and before the client's flight goes out, because
  // the application secrets cover the handshake exactly up to that message.
  auto th = ch.transcript->Current();
  auto client_app = DeriveSecret(s, master_secret, "c ap traffic", th);
  auto server_app = DeriveSecret(s, master_secret, "s ap traffic", th);
  ch.SetReadKeys(RecordCipher(s, server_app));
  if (auto e = SendClientFlight()) return e;
  // The client's flight, Finished included, must go out under the handshake keys, so the
  // application write keys are set only after it. Reading switched earlier because the server may
  // send data right after its Finished.
  ch.SetWriteKeys(RecordCipher(s, client_app));
  ch.SetConnected();
  phase = Phase::kConnected;
  return {};
}

// Sends the client's closing messages in the order the protocol fixes: application settings if
// accepted, certificate and its signature if requested, then Finished. Each signature or MAC
// covers the messages before it, so the steps cannot be reordered.
Error Client::State::SendClientFlight() {
  ch.SendCcsOnce();
  auto s = suite;
  ch.SetWriteKeys(RecordCipher(s, client_hs_secret));
  if (alps_accepted) {
    // The server took our application settings offer: ours go in the
    // client's own EncryptedExtensions, empty.
    std::vector<uint8_t> body;
    WireWriter w(body);
    auto exts = w.Open(2);
    w.U16(spec.alps_type);
    w.U16(0);
    w.Close(exts);
    ch.SendHandshake(HandshakeType::kEncryptedExtensions, body);
  }
  if (cert_requested) {
    std::vector<uint8_t> body;
    WireWriter w(body);
    w.Vec(1, cert_request_context);
    // Zero stands for no usable scheme. The first scheme in our own order that the server accepts
    // and the key can use wins. If none fits, an empty certificate list is still sent, as the
    // request must be answered, and the signature is left out.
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
    ch.SendHandshake(HandshakeType::kCertificate, body);
    if (chosen != 0) {
      // Covers the transcript including our own certificate message, so that one must be sent
      // first. The false argument selects the client's side, where OnCertificateVerify passes
      // true.
      auto sig = Sign(chosen, config.private_key.get(), CertificateVerifyInput(false, ch.transcript->Current()));
      if (!sig) return sig.error();
      std::vector<uint8_t> cv;
      WireWriter cw(cv);
      cw.U16(chosen);
      cw.Vec(2, *sig);
      ch.SendHandshake(HandshakeType::kCertificateVerify, cv);
    }
  }
  auto key = HkdfExpandLabel(s, client_hs_secret, "finished", {}, HashSize(s));
  auto verify = Hmac(s, key, ch.transcript->Current());
  ch.SendHandshake(HandshakeType::kFinished, verify);
  return {};
}

Client::Client(ClientConfig config) : s_(std::make_unique<State>()) { s_->config = std::move(config); }
Client::~Client() = default;

// Can succeed only once, as it leaves kIdle at the end. ResolveSpec must run first because it may
// rewrite the config lists that the checks below read.
Error Client::Start() {
  auto& s = *s_;
  if (s.phase != State::Phase::kIdle) return Errorf("tls: handshake already started");
  s.ResolveSpec();
  if ((s.config.suites.empty() && !s.offers_tls12()) || s.config.groups.empty()) {
    return Errorf("tls: no cipher suites or groups configured");
  }
  RandomBytes(s.random);
  for (auto g : s.config.key_share_groups) {
    // Groups that are not offered or that cannot be generated are passed over without an error;
    // only ending up with no share at all stops the handshake.
    if (!Contains(s.config.groups, g) || !KeyShareSupported(g)) continue;
    auto share = KeyShare::Generate(g);
    if (!share) return share.error();
    s.shares.push_back(std::move(*share));
  }
  if (s.shares.empty()) return Errorf("tls: no key share group configured");
  if (s.config.session_id_generator) {
    // The generator is shown the complete hello, without its four-byte header and with the ID
    // zeroed, so it can derive the ID from the other fields.
    s.session_id.fill(0);
    s.first_hello = s.BuildHello();
    // The ID sits after the message header, the version, the random and its
    // own length byte.
    if (auto e = s.config.session_id_generator(std::span<const uint8_t>(s.first_hello).subspan(4), s.session_id)) {
      return e;
    }
    // The offset is 4 + 2 + 32 + 1 = 39. The ID is patched in place rather than by building the
    // hello again; session_id keeps it for the echo check and for a hello after a retry.
    std::copy(s.session_id.begin(), s.session_id.end(), s.first_hello.begin() + 4 + 2 + 32 + 1);
  } else {
    RandomBytes(s.session_id);
    s.first_hello = s.BuildHello();
  }
  s.ch.SendFramed(s.first_hello);
  s.phase = State::Phase::kServerHello;
  return {};
}

// Accepts any slice of received bytes; the channel calls back into OnMessage for handshake
// messages. Replies are only queued, so the caller should collect TakeOutput after Start and after
// each Feed.
Error Client::Feed(std::span<const uint8_t> data) {
  auto& s = *s_;
  if (s.phase == State::Phase::kIdle) return Errorf("tls: handshake not started");
  return s.ch.Feed(data, [&](HandshakeType type, std::span<const uint8_t> msg) { return s.OnMessage(type, msg); });
}

std::vector<uint8_t> Client::TakeOutput() { return s_->ch.TakeOutput(); }
std::vector<uint8_t> Client::TakeApplicationData() { return s_->ch.TakeApplicationData(); }
Error Client::Write(std::span<const uint8_t> data) { return s_->ch.Write(data); }
Error Client::UpdateKeys(bool request_peer) { return s_->ch.UpdateKeys(request_peer); }
Error Client::CloseWrite() { return s_->ch.CloseWrite(); }

// Goes back to false if the channel fails after the handshake, so it reports a usable connection
// rather than a past event.
bool Client::handshake_complete() const { return s_->ch.connected() && !s_->ch.failed(); }
bool Client::peer_closed() const { return s_->ch.peer_closed(); }
const Error& Client::failure() const { return s_->ch.failure(); }
std::string Client::negotiated_protocol() const { return s_->alpn; }
CipherSuite Client::suite() const { return s_->suite; }
uint16_t Client::suite_code() const {
  if (version() == 0) return 0;
  return s_->tls12 ? s_->suite12 : SuiteCode(s_->suite);
}
// Zero means not yet known. That includes the time after a retry request, since the phase stays at
// kServerHello until a real server hello is accepted. suite_code relies on this to avoid reporting
// a suite too early.
uint16_t Client::version() const {
  if (s_->phase == State::Phase::kIdle || s_->phase == State::Phase::kServerHello) return 0;
  return s_->tls12 ? 0x0303 : 0x0304;
}
uint16_t Client::group() const { return s_->group; }
bool Client::hello_retried() const { return s_->retried; }
uint16_t Client::certificate_compression() const { return s_->cert_compression; }
const std::vector<uint8_t>& Client::ocsp_response() const { return s_->ocsp; }
const std::vector<std::vector<uint8_t>>& Client::signed_certificate_timestamps() const { return s_->scts; }
const std::vector<uint8_t>& Client::tls_unique() const { return s_->tls_unique; }
const std::vector<std::vector<uint8_t>>& Client::peer_certificates() const { return s_->peer_certs; }

}  // namespace tarvo::tls13
