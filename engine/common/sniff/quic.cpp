// The QUIC sniffer: removes the Initial protection any observer can (the keys
// come from the destination connection id, RFC 9001 section 5.2), collects
// the ClientHello from CRYPTO frames, over several datagrams of a flow when
// it is long, and guesses the client family from the frames that carried it.

#include <algorithm>
#include <any>
#include <memory>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/sniff/sniff.h"
#include "engine/common/tls/ja3.h"
#include "quic/crypto.h"
#include "quic/varint.h"

namespace corvane::sniff {
namespace {

namespace q = tarvo::quic;

// A flow whose hello is not whole after this many datagrams, or after this
// much CRYPTO data, is not sniffed any further.
constexpr size_t kMaxDatagrams = 8;
// Compared with the distinct bytes covered, so repeated ranges don't use it up.
constexpr uint64_t kMaxCryptoBytes = 64 * 1024;

constexpr uint8_t kPadding = 0x00;
constexpr uint8_t kPing = 0x01;
constexpr uint8_t kCrypto = 0x06;

// Owns its bytes: the decrypted payload is gone when the sniffer returns, while a fragment may
// wait for the next datagram.
struct CryptoFragment {
  uint64_t offset = 0;
  std::vector<uint8_t> payload;
};

// What the flow's record keeps between datagrams.
struct PartialHello {
  std::vector<CryptoFragment> fragments;
  // Datagrams merged so far, the one that stored this record included.
  size_t datagrams = 0;
};

// The tests compare these texts, so a change of wording has to be made there too.
Error BadTypeByte() { return Error::New("bad type byte"); }
Error BadVersion() { return Error::New("bad version"); }
Error BadPacketType() { return Error::New("bad packet type"); }
Error BadConnectionIDLength() { return Error::New("bad destination connection id length"); }
Error AuthenticationFailed() { return Error::New("cipher: message authentication failed"); }

// GREASE values have 0xa as the low nibble of both bytes: 0x1a1a & 0x0f0f is 0x0a0a. The high
// nibbles are not compared.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

template <typename T>
bool Contains(const std::vector<T>& list, T v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// `frames` holds one entry per frame of the latest datagram, with each padding byte an entry of
// its own, and must not be empty because front() and back() are read. The rules run in order and
// the first match wins.
std::string ClientOf(const std::vector<uint8_t>& frames, const tls::ja3::ClientHello& hello) {
  auto all_padding = [](auto first, auto last) {
    return std::all_of(first, last, [](uint8_t t) { return t == kPadding; });
  };
  // A single CRYPTO frame that fills the payload. This must come first, as such a list also
  // satisfies the "rest is padding" tests below.
  if (frames.size() == 1) return "firefox";
  // CRYPTO first and nothing but padding after it. If neither list pattern fits, the later rules
  // don't match either and the result is "unknown".
  if (frames.front() == kCrypto && all_padding(frames.begin() + 1, frames.end())) {
    bool grease_lists = hello.versions.size() == 2 && IsGrease(hello.versions[0]) &&
                        hello.elliptic_curves.size() == 5 && IsGrease(hello.elliptic_curves[0]);
    bool minimal = hello.cipher_suites == std::vector<uint16_t>{0x1302} &&
                   hello.elliptic_curves == std::vector<uint16_t>{0x001d} &&
                   hello.signature_algorithms == std::vector<uint16_t>{0x0403};
    if (grease_lists || minimal) return "safari";
  }
  if (frames.back() == kCrypto && all_padding(frames.begin(), frames.end() - 1)) {
    return std::string(kQUICLibraryClient);
  }
  if (std::count(frames.begin(), frames.end(), kCrypto) > 1 || Contains(frames, kPing)) {
    // 0x11ec is the X25519MLKEM768 group and 0xff01 the renegotiation_info extension; either one
    // turns a split or pinged hello from "chromium" into the library's label.
    if (Contains(hello.elliptic_curves, uint16_t{0x11ec}) || Contains(hello.extensions, uint16_t{0xff01})) {
      return std::string(kQUICLibraryClient);
    }
    return "chromium";
  }
  return "unknown";
}

// Walks the frames of a decrypted Initial payload, collecting CRYPTO data
// and every frame's type.
Error ReadFrames(std::span<const uint8_t> plaintext, std::vector<uint8_t>& types,
                 std::vector<CryptoFragment>& fragments) {
  // Unknown frame types are refused and fields that run out give ErrEOF. On an error the vectors
  // may be partly filled, so the caller must drop them.
  q::Reader r(plaintext);
  auto varint = [&r](uint64_t& v) {
    auto got = r.Varint();
    if (got) v = *got;
    return got.has_value();
  };
  while (!r.empty()) {
    // The loop condition guarantees this byte. One byte is enough for the type, since the accepted
    // ones are below 0x40, where a varint is a single byte.
    uint8_t type = *r.U8();
    types.push_back(type);
    uint64_t a = 0, b = 0, c = 0, d = 0;
    switch (type) {
      case kPadding:
      case kPing:
        break;
      case 0x02:
      case 0x03: {
        uint64_t count = 0;
        if (!varint(a) || !varint(b) || !varint(count) || !varint(c)) return adapter::ErrEOF();
        // A huge count can't keep this loop busy: each round uses up at least two bytes or
        // returns.
        for (uint64_t i = 0; i < count; ++i) {
          if (!varint(a) || !varint(b)) return adapter::ErrEOF();
        }
        // Type 0x03 is an ACK that ends with three ECN counts.
        if (type == 0x03 && (!varint(a) || !varint(b) || !varint(c))) return adapter::ErrEOF();
        break;
      }
      case kCrypto: {
        if (!varint(a) || !varint(b)) return adapter::ErrEOF();
        // Compared as 64-bit values before the cast to size_t, which also makes the unchecked
        // dereference below valid.
        if (b > r.remaining()) return ErrRefused();
        auto data = *r.Bytes(size_t(b));
        fragments.push_back({a, {data.begin(), data.end()}});
        break;
      }
      case 0x1c:
        if (!varint(a) || !varint(b) || !varint(d)) return adapter::ErrEOF();
        // A reason running past the payload just ends the walk.
        if (d > r.remaining()) return {};
        r.Skip(size_t(d));
        break;
      default:
        return ErrRefused();
    }
  }
  return {};
}

// The protected Initial packet at the front of the datagram, decrypted.
Result<std::vector<uint8_t>> OpenInitial(std::span<const uint8_t> packet) {
  q::Reader r(packet);
  auto first = r.U8();
  if (!first) return adapter::ErrEOF();
  if ((*first & 0x40) == 0) return BadTypeByte();
  auto version = r.U32();
  if (!version) return adapter::ErrEOF();
  if (*version != q::kVersion1 && *version != q::kVersion2 && *version != q::kVersionDraft29) {
    return BadVersion();
  }
  uint8_t type = (*first & 0x30) >> 4;
  bool v2 = *version == q::kVersion2;
  // The type bits depend on the version: Initial is 0 and Retry 3 in version 1 and draft 29, but 1
  // and 0 in version 2. 0-RTT is let through here and left to the parsing and decryption below.
  if (type == 3 || (v2 && type == 0) || (!v2 && type == 2)) return BadPacketType();
  auto dcid_len = r.U8();
  if (!dcid_len) return adapter::ErrEOF();
  if (*dcid_len == 0 || *dcid_len > 20) return BadConnectionIDLength();
  auto dcid = r.Bytes(*dcid_len);
  if (!dcid) return adapter::ErrEOF();
  auto scid_len = r.U8();
  if (!scid_len || !r.Skip(*scid_len)) return adapter::ErrEOF();
  auto token_len = r.Varint();
  if (!token_len || *token_len > r.remaining() || !r.Skip(size_t(*token_len))) return adapter::ErrEOF();
  auto length = r.Varint();
  if (!length) return adapter::ErrEOF();
  const size_t header_len = r.position();
  // Length counts packet number, payload and tag. It may be shorter than what is left, since other
  // packets can share the datagram; those are not read.
  if (*length > packet.size() - header_len) return ErrRefused();
  // The sample starts 4 bytes after the packet number's start whatever its real length, because
  // that length is still masked.
  if (!r.Skip(4)) return adapter::ErrEOF();
  auto sample = r.Bytes(q::kHpSampleSize);
  if (!sample) return adapter::ErrEOF();

  auto secrets = q::DeriveInitialSecrets(*version, *dcid);
  auto keys = q::PacketKeys::FromSecret(q::CipherSuite::kAes128Gcm, secrets->client, *version);
  auto mask = keys.HeaderMask(std::span<const uint8_t, q::kHpSampleSize>(sample->data(), q::kHpSampleSize));

  // The header must be unmasked in place to serve as associated data, and the input is read-only.
  std::vector<uint8_t> copy(packet.begin(), packet.begin() + header_len + size_t(*length));
  // A long header has only its low four bits masked. They hold the packet number length, so this
  // has to precede the next line.
  copy[0] ^= mask[0] & 0x0f;
  size_t pn_len = (copy[0] & 3) + 1;
  if (pn_len > *length) return ErrRefused();
  uint64_t pn = 0;
  // The truncated number is used as the full one, which holds while a flow's packet numbers are
  // small.
  for (size_t i = 0; i < pn_len; ++i) pn = pn << 8 | uint8_t(copy[header_len + i] ^ mask[1 + i]);
  for (size_t i = 0; i < pn_len; ++i) copy[header_len + i] ^= mask[1 + i];

  std::span<const uint8_t> aad(copy.data(), header_len + pn_len);
  std::span<const uint8_t> ciphertext(copy.data() + header_len + pn_len, size_t(*length) - pn_len);
  // Guards the subtraction below, which would wrap for a ciphertext shorter than the tag.
  if (ciphertext.size() < q::kAeadTagSize) return AuthenticationFailed();
  std::vector<uint8_t> plaintext(ciphertext.size() - q::kAeadTagSize);
  if (!keys.Open(pn, aad, ciphertext, plaintext.data())) return AuthenticationFailed();
  return plaintext;
}

// The handshake bytes from offset 0 on as far as they run without a gap, and
// how many distinct bytes the fragments cover: a range that came twice (a
// retransmission) counts once.
std::pair<std::vector<uint8_t>, uint64_t> Reassemble(const std::vector<CryptoFragment>& fragments) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& f : fragments) {
    if (!f.payload.empty()) ranges.emplace_back(f.offset, f.offset + f.payload.size());
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t covered = 0, end = 0;
  for (auto [lo, hi] : ranges) {
    // Clipping to the end reached so far leaves out overlaps: ranges 0-100, 0-100 and 50-150 add
    // 100, 0 and 50, so 150 bytes are covered.
    lo = std::max(lo, end);
    if (hi > lo) {
      covered += hi - lo;
      end = hi;
    }
  }

  std::vector<uint8_t> out;
  // Tested before anything is copied; the caller turns the count into an error.
  if (covered > kMaxCryptoBytes) return {std::move(out), covered};
  // Each pass appends the first fragment that spans the current end, then starts over, so
  // fragments may come in any order. With 100-241 listed before 0-100, the second is taken at
  // cursor 0 and the first at cursor 100. A gap ends the loop, and an empty fragment can't match.
  for (bool grew = true; grew;) {
    grew = false;
    uint64_t cursor = out.size();
    for (const auto& f : fragments) {
      uint64_t f_end = f.offset + f.payload.size();
      if (f.offset <= cursor && cursor < f_end) {
        out.insert(out.end(), f.payload.begin() + ptrdiff_t(cursor - f.offset), f.payload.end());
        grew = true;
        break;
      }
    }
  }
  return {std::move(out), covered};
}

}  // namespace

// If decryption or the frame walk fails, metadata is left as it was, a held partial hello
// included. Past that point the partial is consumed and stored anew only when more data is wanted.
Error QUICClientHello(const ContextPtr&, adapter::InboundContext& metadata, std::span<const uint8_t> packet) {
  auto plaintext = OpenInitial(packet);
  if (!plaintext) return plaintext.error();
  std::vector<uint8_t> frames;
  std::vector<CryptoFragment> fragments;
  if (Error err = ReadFrames(*plaintext, frames, fragments)) return err;

  size_t datagrams = 1;
  if (auto* held = std::any_cast<std::shared_ptr<PartialHello>>(&metadata.sniff_context); held && *held) {
    // Copied, not moved: copies of an InboundContext share one PartialHello through the
    // shared_ptr, and another copy may still need it.
    for (auto& f : (*held)->fragments) fragments.push_back(f);
    datagrams += (*held)->datagrams;
  }
  // `held` points into this object and must not be used after the reset.
  metadata.sniff_context.reset();
  metadata.protocol = "quic";

  auto [handshake, covered] = Reassemble(fragments);
  if (covered > kMaxCryptoBytes) return Errorf("quic: client hello over {} bytes", kMaxCryptoBytes);
  // The parser takes a TLS record, so one is put around the handshake bytes. Its length is
  // `covered`, not the size of the gapless part: with only bytes 100-241 present it announces 141
  // and carries none, so the parse fails and more is asked for.
  std::vector<uint8_t> record = {0x16, 0x03, 0x03, uint8_t(covered >> 8), uint8_t(covered)};
  record.insert(record.end(), handshake.begin(), handshake.end());
  tls::ja3::ClientHello hello;
  // A malformed hello looks the same as an incomplete one here, so the datagram limit is what ends
  // the wait for both.
  if (Error err = tls::ja3::Compute(record, hello)) {
    if (datagrams >= kMaxDatagrams) {
      return Errorf("quic: client hello incomplete after {} datagrams", kMaxDatagrams);
    }
    auto partial = std::make_shared<PartialHello>();
    partial->fragments = std::move(fragments);
    partial->datagrams = datagrams;
    metadata.sniff_context = std::move(partial);
    return NeedMoreData(err);
  }
  metadata.domain = hello.server_name;
  // Keeps a label set earlier. `frames` holds this datagram's types only, so a hello spread over
  // several is judged by the one that completed it.
  if (metadata.client.empty()) metadata.client = ClientOf(frames, hello);
  return {};
}

}  // namespace corvane::sniff
