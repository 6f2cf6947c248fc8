/*
 * Drives QUICClientHello with complete Initial packets and checks the error, the metadata and the
 * state kept between calls. The packets are either the published RFC examples or payloads sealed
 * by SealInitial, which the first test compares byte for byte with the RFC 9001 packet. Frame
 * helpers build the payload, BuildHello makes hellos with chosen lists, and Sniff runs one packet
 * on its own context. Tests of hellos spread over datagrams instead pass one InboundContext
 * through successive calls, because the partial hello is carried there.
 */
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/sniff/sniff.h"
#include "engine/common/sniff/testing/bytes.h"

namespace corvane::sniff {
namespace {

using namespace testing;  // NOLINT
namespace q = tarvo::quic;

// The client Initial packets of RFC 9001 appendix A.2 (version 1) and RFC
// 9369 appendix A.2 (version 2): the same ClientHello for example.com.
const char* const kRFC9001ClientInitial =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// The first byte also differs from version 1: 0xd7 has type bits 1, which is Initial under version
// 2, while 0xc0 has type bits 0.
const char* const kRFC9369ClientInitial =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d766004"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c2838b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa73379661388"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec30966"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc";

// Their unprotected payload starts with this CRYPTO frame, then PADDING.
const char* const kPublishedCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302"
    "010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504"
    "616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d"
    "43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c000240010039"
    "00320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e5157080604"
    "8000ffff";

// The destination connection id of the published packets. The Initial keys come from it, so
// sealing with another id could not reproduce them.
const Bytes kDcid = Hex("8394c8f03e515708");

// 1162 bytes is the payload of the published packets: their length field 0x449e is 1182, less 4
// bytes of packet number and a 16-byte tag. Taking the maximum keeps longer payloads from being
// cut.
Bytes Padded(Bytes frames, size_t size = 1162) {
  frames.resize(std::max(size, frames.size()), 0x00);
  return frames;
}

// The ClientHello handshake message of the published Initials.
Bytes PublishedHello() {
  Bytes frame = Hex(kPublishedCryptoFrame);
  // Skips the frame header: type 06, offset 00 and the two-byte length 40f1, which is 241, the
  // size of the message returned.
  return Bytes(frame.begin() + 4, frame.end());
}

struct Ext {
  uint16_t type;
  // The extension body alone; BuildHello writes type and length in front of it.
  Bytes data;
};

// A big-endian list with its size in bytes in front, as TLS vectors have it: U16s({0x001d}, 2)
// gives 00 02 00 1d. Any other length_bytes value writes a one-byte prefix, so the list must then
// stay below 256 bytes.
Bytes U16s(std::initializer_list<uint16_t> values, size_t length_bytes) {
  Bytes out;
  size_t n = values.size() * 2;
  if (length_bytes == 2) out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  for (uint16_t v : values) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

// The list length counts the entry's type byte and two length bytes besides the name: "a.test"
// gives 00 09, 00, 00 06, then the six letters.
Bytes ServerNameExt(const std::string& name) {
  Bytes d = {uint8_t((name.size() + 3) >> 8), uint8_t(name.size() + 3), 0, uint8_t(name.size() >> 8),
             uint8_t(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

// A ClientHello handshake message with the given suites and extensions.
Bytes BuildHello(std::initializer_list<uint16_t> suites, const std::vector<Ext>& exts) {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x11);  // random
  body.push_back(0);                    // session id
  Bytes s = U16s(suites, 2);
  body.insert(body.end(), s.begin(), s.end());
  // One compression method, null.
  body.insert(body.end(), {0x01, 0x00});
  Bytes e;
  for (const auto& x : exts) {
    e.insert(e.end(),
             {uint8_t(x.type >> 8), uint8_t(x.type), uint8_t(x.data.size() >> 8), uint8_t(x.data.size())});
    e.insert(e.end(), x.data.begin(), x.data.end());
  }
  // The extension block's total length goes in front of it, so the block is built apart and
  // measured first.
  body.push_back(uint8_t(e.size() >> 8));
  body.push_back(uint8_t(e.size()));
  body.insert(body.end(), e.begin(), e.end());
  // The handshake header is type 1 and a three-byte length. The top length byte is fixed at zero,
  // so the body has to stay below 64 KiB.
  return Concat({{0x01, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())}, body});
}

struct Sniffed {
  Error err;
  adapter::InboundContext md;
};

// Takes md by value and returns it, so each call works on its own context: an empty one by
// default, or a copy of a prepared one.
Sniffed Sniff(const Bytes& packet, adapter::InboundContext md = {}) {
  Error err = QUICClientHello(nullptr, md, packet);
  return {err, std::move(md)};
}

TEST(QUICClientHello, PublishedInitialsOfEveryVersion) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case cases[] = {
      {"RFC 9001 A.2", Hex(kRFC9001ClientInitial)},
      {"RFC 9369 A.2", Hex(kRFC9369ClientInitial)},
      {"draft 29", SealInitial(q::kVersionDraft29, kDcid, Padded(Hex(kPublishedCryptoFrame)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sniff(c.packet);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.md.protocol, "quic");
    EXPECT_EQ(r.md.domain, "example.com");
    // One CRYPTO frame, then padding, without the GREASE lists of a Safari
    // hello: no rule names the client.
    EXPECT_EQ(r.md.client, "unknown");
    // A hello complete in one datagram must leave nothing waiting in the context.
    EXPECT_FALSE(r.md.sniff_context.has_value());
  }
  // The test builder seals exactly as the published packet was sealed.
  EXPECT_EQ(SealInitial(q::kVersion1, kDcid, Padded(Hex(kPublishedCryptoFrame))), Hex(kRFC9001ClientInitial));
}

TEST(QUICClientHello, HeaderRefusals) {
  const Bytes v1 = Hex(kRFC9001ClientInitial);
  // Offsets in the version 1 packet: 0 is the first byte, 1 to 4 the version and 5 the connection
  // id length. So with(4, 2) makes version number 2, which is not the number QUIC version 2 uses.
  auto with = [&](size_t at, uint8_t value) {
    Bytes p = v1;
    p[at] = value;
    return p;
  };
  auto as_v2 = [&] {  // type bits 0: an Initial under version 1, Retry under 2
    Bytes p = v1;
    p[1] = 0x6b, p[2] = 0x33, p[3] = 0x43, p[4] = 0xcf;
    return p;
  };
  // All 21 id bytes and 60 more are present, so the refusal comes from the limit of 20 and not
  // from missing data.
  Bytes long_dcid = Concat({{0xc0, 0, 0, 0, 1, 21}, Bytes(21, 7), Bytes(60, 0)});
  struct Case {
    const char* name;
    Bytes packet;
    std::string error;  // "" for the refusal, "EOF" for running out
  };
  // The cuts fall at different checks. 12 bytes end within the connection id, so reading it runs
  // out. 30 bytes hold the 18-byte header and 12 more, less than the announced 1182, so the length
  // check refuses before the sample is read. Dropping just the last byte fails the same check.
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"fixed bit clear", with(0, 0x80), "bad type byte"},
      {"unknown version", with(4, 2), "bad version"},
      {"version 2 with type 0", as_v2(), "bad packet type"},
      {"version 1 with type 2", with(0, 0xe0), "bad packet type"},
      {"retry", with(0, 0xf0), "bad packet type"},
      {"connection id length 0", with(5, 0), "bad destination connection id length"},
      {"connection id length 21", long_dcid, "bad destination connection id length"},
      {"cut in the header", Bytes(v1.begin(), v1.begin() + 12), "EOF"},
      {"cut before the sample ends", Bytes(v1.begin(), v1.begin() + 30), ""},
      {"length past the datagram", Bytes(v1.begin(), v1.end() - 1), ""},
      {"tampered payload", with(600, v1[600] ^ 1), "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sniff(c.packet);
    ASSERT_TRUE(r.err);
    // None of these can be mended by a further datagram, so asking for one would only hold up the
    // flow.
    EXPECT_FALSE(r.err.Is(ErrNeedMoreData()));
    if (c.error.empty()) {
      EXPECT_TRUE(r.err.Is(ErrRefused())) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.error);
    }
    // The protocol is set after decryption and the frame walk, and each case here stops before
    // that.
    EXPECT_EQ(r.md.protocol, "");
  }
}

TEST(QUICClientHello, FramesOfTheInitialPayload) {
  const Bytes hello = PublishedHello();
  const Bytes crypto = CryptoFrame(0, hello);
  struct Case {
    const char* name;
    Bytes plaintext;
    bool ok = true;
  };
  // The bytes follow the frame layouts. The second ACK reads: largest 10, delay 0, two further
  // ranges, first range 1, the pairs (1, 1) and (2, 2), then ECN counts 5, 6 and 7. The oversized
  // CRYPTO frame claims 0x400, 1024 bytes, and holds 241. Cases about missing bytes are not
  // padded, since the padding would supply those bytes.
  const Case cases[] = {
      {"ack, ping, crypto", Padded(Concat({Hex("02 03 00 00 00"), {0x01}, crypto}))},
      {"ack with ranges and ECN counts",
       Padded(Concat({Hex("03 0a 00 02 01 01 01 02 02 05 06 07"), crypto}))},
      {"connection close after the hello", Concat({crypto, Hex("1c 0a 00 03 6f 6f 70")})},
      {"close whose reason runs past the end", Concat({crypto, Hex("1c 0a 00 20 6f")})},
      {"empty crypto frame at the cursor", Padded(Concat({CryptoFrame(0, {}), crypto}))},
      {"application close", Padded(Concat({crypto, Hex("1d 00 00 00")})), false},
      {"stream frame", Padded(Concat({crypto, Hex("08 00 00")})), false},
      {"crypto data past the payload", Concat({Hex("06 00 44 00"), hello}), false},
      {"ack cut short", Concat({crypto, Hex("02 05")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sniff(SealInitial(q::kVersion1, kDcid, c.plaintext));
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.md.domain, "example.com");
    } else {
      EXPECT_TRUE(r.err);
      // A bad frame must end the sniff: the hello in the same payload doesn't rescue it, nor may
      // it lead to a request for more.
      EXPECT_FALSE(r.err.Is(ErrNeedMoreData()));
    }
  }
}

TEST(QUICClientHello, HelloOverSeveralDatagrams) {
  const Bytes hello = PublishedHello();
  // Splits the 241-byte hello into bytes 0-99 and 100-240.
  const size_t half = 100;
  const Bytes head(hello.begin(), hello.begin() + half);
  const Bytes tail(hello.begin() + half, hello.end());

  adapter::InboundContext md;
  Error err = QUICClientHello(nullptr, md, SealInitial(q::kVersion1, kDcid, Padded(CryptoFrame(0, head))));
  EXPECT_TRUE(err.Is(ErrNeedMoreData())) << err.Text();
  // The protocol is known as soon as an Initial opens, before the server name is.
  EXPECT_EQ(md.protocol, "quic");
  EXPECT_EQ(md.domain, "");
  EXPECT_TRUE(md.sniff_context.has_value());

  // A retransmission of the same range counts once.
  err = QUICClientHello(nullptr, md, SealInitial(q::kVersion1, kDcid, Padded(CryptoFrame(0, head)), 3));
  EXPECT_TRUE(err.Is(ErrNeedMoreData())) << err.Text();

  // The rest, alone in its datagram: the label comes from this datagram's
  // frames only (a single CRYPTO frame).
  err = QUICClientHello(nullptr, md, SealInitial(q::kVersion1, kDcid, CryptoFrame(half, tail), 4));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(md.domain, "example.com");
  EXPECT_EQ(md.client, "firefox");
  EXPECT_FALSE(md.sniff_context.has_value());

  // Reversed order works too, and the copy of a record carries the state.
  adapter::InboundContext first;
  // Without byte 0 there is nothing to parse yet, but the 141 bytes of the tail are held.
  err = QUICClientHello(nullptr, first, SealInitial(q::kVersion1, kDcid, Padded(CryptoFrame(half, tail))));
  EXPECT_TRUE(err.Is(ErrNeedMoreData()));
  // Copying the context shares the held record; the sniffer reads its fragments without changing
  // them, so completing the hello in the copy leaves `first` as it was.
  adapter::InboundContext copy = first;
  err = QUICClientHello(nullptr, copy, SealInitial(q::kVersion1, kDcid, Padded(CryptoFrame(0, head))));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(copy.domain, "example.com");
}

TEST(QUICClientHello, PartialHelloIsBounded) {
  const Bytes hello = PublishedHello();
  const Bytes head(hello.begin(), hello.begin() + 50);

  // A flow that never completes its hello stops asking after 8 datagrams.
  adapter::InboundContext md;
  // `i` is both the datagram's count and its packet number. The same 50 bytes arrive each time, so
  // it is the datagram limit that ends the flow, not the byte limit.
  for (int i = 1; i <= 8; ++i) {
    Error err =
        QUICClientHello(nullptr, md, SealInitial(q::kVersion1, kDcid, Padded(CryptoFrame(0, head)), i));
    ASSERT_TRUE(err);
    // Up to the seventh the sniffer asks for more; the eighth returns an error of another kind.
    EXPECT_EQ(err.Is(ErrNeedMoreData()), i < 8) << "datagram " << i << ": " << err.Text();
  }

  // Nor does it keep more than 64 KiB of CRYPTO data: two large datagrams
  // (a UDP datagram may hold up to 64 KiB) exceed it.
  auto big = [](uint64_t offset) {
    Bytes data(40000, 0x5a);
    // Offset and length are four-byte varints, marked by the top bits 10, because 40000 is over
    // the 16383 a two-byte one can hold. 40000 is 0x9c40, so it is written 80 00 9c 40.
    Bytes f = {0x06,
               uint8_t(0x80 | offset >> 24),
               uint8_t(offset >> 16),
               uint8_t(offset >> 8),
               uint8_t(offset),
               0x80,
               0x00,
               uint8_t(data.size() >> 8),
               uint8_t(data.size())};
    return Concat({f, data});
  };
  adapter::InboundContext large;
  // 40000 bytes are within the limit of 65536, and as they don't parse as a hello, the sniffer
  // asks for more.
  Error err = QUICClientHello(nullptr, large, SealInitial(q::kVersion1, kDcid, big(0)));
  EXPECT_TRUE(err.Is(ErrNeedMoreData())) << err.Text();
  // The second range adjoins the first, so 80000 distinct bytes are covered and the byte limit
  // ends the flow at its second datagram.
  err = QUICClientHello(nullptr, large, SealInitial(q::kVersion1, kDcid, big(40000), 3));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNeedMoreData())) << err.Text();
}

TEST(QUICClientHello, ClientLabels) {
  const uint16_t grease = 0x1a1a;
  const Bytes plain = BuildHello({0x1301}, {{0, ServerNameExt("a.test")}});
  // Meets both size conditions of the first "safari" rule: two versions and five groups, each list
  // starting with a GREASE value.
  const Bytes grease_lists =
      BuildHello({0x1301}, {{0, ServerNameExt("a.test")},
                            {43, {4, uint8_t(grease >> 8), uint8_t(grease), 0x03, 0x04}},
                            {10, U16s({grease, 0x001d, 0x0017, 0x0018, 0x0019}, 2)}});
  // Each list has exactly one entry, and these values are the ones the second "safari" rule
  // compares with.
  const Bytes minimal =
      BuildHello({0x1302}, {{0, ServerNameExt("a.test")}, {10, U16s({0x001d}, 2)}, {13, U16s({0x0403}, 2)}});
  // Contains the group 0x11ec, which moves a split hello from "chromium" to the library label.
  const Bytes library_group =
      BuildHello({0x1301}, {{0, ServerNameExt("a.test")}, {10, U16s({0x11ec, 0x1d}, 2)}});
  const Bytes renegotiation_ext = BuildHello({0x1301}, {{0, ServerNameExt("a.test")}, {0xff01, {0}}});

  auto split = [](const Bytes& h) {  // two CRYPTO frames around a PING
    // Cutting after 20 bytes gives the frame types CRYPTO, PING, CRYPTO; the second frame's offset
    // must be 20 for the hello to join up.
    Bytes a(h.begin(), h.begin() + 20), b(h.begin() + 20, h.end());
    return Concat({CryptoFrame(0, a), {0x01}, CryptoFrame(20, b)});
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    std::string client;
  };
  // Padding decides several cases, since each zero byte counts as a frame. The same plain hello is
  // "firefox" alone, the library's with 30 zeros in front, and "unknown" with zeros behind or on
  // both sides. The case with the renegotiation extension has a single CRYPTO frame and gets past
  // the "unknown" result only through its PING.
  const Case cases[] = {
      {"a lone crypto frame", CryptoFrame(0, plain), "firefox"},
      {"GREASE versions and five groups", Padded(CryptoFrame(0, grease_lists)), "safari"},
      {"one suite, one group, one signature", Padded(CryptoFrame(0, minimal)), "safari"},
      {"padding first, crypto last", Concat({Bytes(30, 0), CryptoFrame(0, plain)}),
       std::string(kQUICLibraryClient)},
      {"split around a ping", Padded(split(plain)), "chromium"},
      {"split, library group", Padded(split(library_group)), std::string(kQUICLibraryClient)},
      {"ping, renegotiation extension", Padded(Concat({{0x01}, CryptoFrame(0, renegotiation_ext)})),
       std::string(kQUICLibraryClient)},
      {"crypto then padding, plain lists", Padded(CryptoFrame(0, plain)), "unknown"},
      {"padding around the crypto frame", Padded(Concat({Bytes(5, 0), CryptoFrame(0, plain)})), "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sniff(SealInitial(q::kVersion1, kDcid, c.plaintext));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.md.domain, "a.test");
    EXPECT_EQ(r.md.client, c.client);
  }

  // A label an earlier sniff set stays.
  adapter::InboundContext md;
  md.client = "earlier";
  // This lone CRYPTO frame would be labelled "firefox" in an empty context, as in the first case
  // above, so the result shows that the earlier label wins.
  auto r = Sniff(SealInitial(q::kVersion1, kDcid, CryptoFrame(0, plain)), md);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.md.client, "earlier");
}

}  // namespace
}  // namespace corvane::sniff
