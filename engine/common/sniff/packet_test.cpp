/*
 * Feeds hand-built datagrams to the packet sniffers and checks the protocol name and the kind of
 * error that come back. Small builders lay out a header with the fields under test as parameters,
 * and a table pairs their output with an expectation. Further tests cover a DNS message cut in its
 * name, a list of sniffers run in order, and a sweep of truncated and pseudo-random input over the
 * default sniffers. The sniffers run with a null context pointer and report through the
 * InboundContext they are given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/sniff/sniff.h"
#include "engine/common/sniff/testing/bytes.h"

namespace corvane::sniff {
namespace {

using namespace testing;  // NOLINT

struct PacketCase {
  const char* name;
  PacketSniffer sniffer;
  Bytes packet;
  std::string protocol;  // "" when the datagram must not be recognised
  // Read only when protocol is empty: true expects ErrEOF, false expects ErrRefused.
  bool read_error = false;
};

// The length field and the real size are set apart, so a case can declare more than it delivers:
// Stun(8, 27) announces 8 attribute bytes after the 20-byte header but carries 7.
Bytes Stun(uint16_t length, size_t size) {
  Bytes b = Concat({Hex("0001"), {uint8_t(length >> 8), uint8_t(length)}, Hex("2112a442"), Bytes(12, 0xab)});
  b.resize(size, 0);
  return b;
}

// The low nibble of `first` is the version and the high nibble the type, so 0x41 is type 4,
// version 1. `extension` names the first link; `chain` follows the 20-byte header, and each link
// opens with the type of the next one and its own length.
Bytes Utp(uint8_t first, uint8_t extension, const Bytes& chain = {}) {
  Bytes b = {first, extension};
  b.resize(20, 0);
  return Concat({b, chain});
}

// Protocol id (8 bytes), big-endian action (4) and transaction id (4) fill the default 16 bytes; a
// larger size appends zeros.
Bytes Tracker(uint32_t action, size_t size = 16) {
  Bytes b = Concat({Hex("0000041727101980"),
                    {uint8_t(action >> 24), uint8_t(action >> 16), uint8_t(action >> 8), uint8_t(action)},
                    Hex("deadbeef")});
  b.resize(size, 0);
  return b;
}

// 13 bytes is a whole DTLS record header; epoch, sequence number and length stay zero.
Bytes Dtls(uint8_t type, uint8_t v1, uint8_t v2, size_t size = 13) {
  Bytes b = {type, v1, v2};
  b.resize(size, 0);
  return b;
}

// Root delay lands at offset 4 and root dispersion at offset 8, both big-endian 16.16 fixed point,
// so 16 << 16 means 16 seconds.
Bytes Ntp(uint8_t first, uint32_t root_delay = 0, uint32_t root_dispersion = 0, size_t size = 48) {
  Bytes b = {first, 0, 0, 0};
  for (uint32_t v : {root_delay, root_dispersion}) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  }
  b.resize(size, 0);
  return b;
}

// A query for example.com A with the given flags and section counts.
Bytes Dns(uint8_t flags, uint16_t an = 0) {
  // `flags` is the high byte of the flags word: 0x01 asks for recursion, and 0x81 also sets the
  // response bit.
  Bytes b = Concat({Hex("1234"),
                    {flags, 0x00, 0x00, 0x01, uint8_t(an >> 8), uint8_t(an)},
                    Hex("0000 0000"),
                    Hex("07 6578616d706c65 03 636f6d 00 0001 0001")});
  // The record's name c00c points back to offset 12, the question's name right after the header,
  // and the record keeps the answer count true to the bytes.
  if (an > 0) b = Concat({b, Hex("c00c 0001 0001 0000003c 0004 5db8d822")});
  return b;
}

TEST(PacketSniffers, FixedHeaderTests) {
  const uint8_t ntp_v4_client = 4 << 3 | 3;
  // Held in a variable because one case below takes begin and end from it, and both iterators must
  // belong to the same vector.
  const Bytes tracker = Tracker(0);
  const PacketCase cases[] = {
      {"STUN binding request", &STUNMessage, Stun(0, 20), "stun"},
      {"STUN with its attributes", &STUNMessage, Stun(8, 28), "stun"},
      {"STUN attributes cut", &STUNMessage, Stun(8, 27), ""},
      {"STUN without the cookie", &STUNMessage, Hex("0001 0000 2112a443 000000000000000000000000"), ""},
      {"STUN too short", &STUNMessage, Stun(0, 19), ""},

      {"uTP SYN", &UTP, Utp(0x41, 0), "bittorrent"},
      {"uTP DATA", &UTP, Utp(0x01, 0), "bittorrent"},
      {"uTP type 5", &UTP, Utp(0x51, 0), ""},
      {"uTP version 2", &UTP, Utp(0x42, 0), ""},
      {"uTP extension chain", &UTP, Utp(0x41, 1, Hex("00 04 01020304")), "bittorrent"},
      {"uTP extension of type 7", &UTP, Utp(0x41, 1, Hex("07 04 01020304")), ""},
      {"uTP chain past the end", &UTP, Utp(0x41, 1, Hex("02 08 0102")), "", true},
      {"uTP chain without its link", &UTP, Utp(0x41, 1), "", true},
      {"uTP too short", &UTP, Bytes(19, 0x41), ""},

      {"tracker connect", &UDPTracker, Tracker(0), "bittorrent"},
      {"tracker announce", &UDPTracker, Tracker(1, 98), ""},
      {"tracker other protocol id", &UDPTracker, Concat({{1}, Bytes(tracker.begin() + 1, tracker.end())}),
       ""},
      {"tracker too short", &UDPTracker, Tracker(0, 15), ""},

      {"DTLS 1.2 handshake", &DTLSRecord, Dtls(22, 0xfe, 0xfd), "dtls"},
      {"DTLS 1.0 alert", &DTLSRecord, Dtls(21, 0xfe, 0xff), "dtls"},
      {"DTLS heartbeat record", &DTLSRecord, Dtls(24, 0xfe, 0xfd), ""},
      {"DTLS connection id record", &DTLSRecord, Dtls(25, 0xfe, 0xfd), "dtls"},
      {"DTLS 1.3 unified header", &DTLSRecord, Dtls(0x2c, 0xfe, 0xfd), ""},
      {"TLS record", &DTLSRecord, Dtls(22, 0x03, 0x03), ""},
      {"DTLS too short", &DTLSRecord, Dtls(22, 0xfe, 0xfd, 12), ""},

      {"NTP v4 client", &NTP, Ntp(ntp_v4_client), "ntp"},
      {"NTP v3 client, leap bits set", &NTP, Ntp(0xc0 | 3 << 3 | 3), "ntp"},
      {"NTP server reply", &NTP, Ntp(4 << 3 | 4), ""},
      {"NTP v2 client", &NTP, Ntp(2 << 3 | 3), ""},
      {"NTP root delay of 16 s", &NTP, Ntp(ntp_v4_client, 16 << 16), "ntp"},
      {"NTP root delay just over", &NTP, Ntp(ntp_v4_client, (16 << 16) + 1), ""},
      {"NTP root dispersion just over", &NTP, Ntp(ntp_v4_client, 0, (16 << 16) + 1), ""},
      {"NTP 47 bytes", &NTP, Ntp(ntp_v4_client, 0, 0, 47), ""},

      {"DNS query", &DomainNameQuery, Dns(0x01), "dns"},
      {"DNS response", &DomainNameQuery, Dns(0x81, 1), ""},
      {"DNS query carrying an answer", &DomainNameQuery, Dns(0x01, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::InboundContext md;
    Error err = c.sniffer(nullptr, md, c.packet);
    // Also checked for failing cases: a sniffer that gives up must leave the protocol empty.
    EXPECT_EQ(md.protocol, c.protocol);
    if (!c.protocol.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.read_error) {
      EXPECT_TRUE(err.Is(adapter::ErrEOF())) << err.Text();
    } else {
      EXPECT_TRUE(err.Is(ErrRefused())) << err.Text();
    }
  }
}

TEST(PacketSniffers, MalformedDNSIsAParseErrorAndLaterSniffersRun) {
  adapter::InboundContext md;
  Bytes cut = Dns(0x01);
  // 12 header bytes plus the 8 bytes of the label "example" leave the name without its next label.
  cut.resize(20);
  Error err = DomainNameQuery(nullptr, md, cut);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrRefused()));

  // A response is refused, so the STUN sniffer after it still gets the datagram.
  EXPECT_FALSE(PeekPacket(nullptr, md, Stun(0, 20), {&DomainNameQuery, &STUNMessage}));
  EXPECT_EQ(md.protocol, "stun");
}

// Every sniffer on every prefix of a few datagrams and on random bytes:
// none may read out of bounds (the sanitizers watch) or ask for more data
// unless it is one of the two that may.
TEST(PacketSniffers, NoCrashOnTruncationOrGarbage) {
  std::vector<Bytes> seeds = {Stun(8, 28), Utp(0x41, 1, Hex("02 04 01020304 00 02 0102")),
                              Tracker(0),  Dtls(22, 0xfe, 0xfd, 40),
                              Ntp(0x23),   Dns(0x01)};
  // A fixed start value makes each run produce the same bytes, so a failure can be repeated.
  uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    Bytes b(size_t(x % 200));
    for (auto& v : b) {
      x = x * 1103515245 + 12345;
      // The middle bits are taken because the low bits of such a generator repeat after short
      // periods.
      v = uint8_t(x >> 16);
    }
    seeds.push_back(b);
  }
  for (const auto& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n) {
      // The prefix gets its own allocation; a view into the seed would hide a read past n from the
      // sanitizers.
      Bytes p(seed.begin(), seed.begin() + ptrdiff_t(n));
      for (PacketSniffer s : DefaultPacketSniffers()) {
        // A fresh context keeps a partial hello from one prefix out of the next call.
        adapter::InboundContext md;
        Error err = s(nullptr, md, p);
        if (s != &QUICClientHello) EXPECT_FALSE(err.Is(ErrNeedMoreData()));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::sniff
