/*
 * Checks stream sniffers against tables of byte sequences, calling them directly rather than
 * through PeekStream. RunCases runs the sniffer once per row and compares the kind of its error
 * and, on success, the protocol, domain and client it wrote. Many rows cut or split one valid
 * message, since the line between need more data and a final error decides whether PeekStream
 * reads again. Cut and From make those pieces, and Query and Framed build the DNS messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/sniff/sniff.h"
#include "engine/common/sniff/testing/bytes.h"

namespace corvane::sniff {
namespace {

using namespace testing;  // NOLINT

enum class Want { kOk, kMore, kRefused, kError };

// Turned into words so that a failed comparison prints a readable name instead of a raw enum
// value.
std::string Describe(Want w) {
  switch (w) {
    case Want::kOk:
      return "success";
    case Want::kMore:
      return "need more data";
    case Want::kRefused:
      return "refusal";
    case Want::kError:
      return "another error";
  }
  return "";
}

// What a result is, as the router tells results apart.
Want Kind(const Error& err) {
  if (!err) return Want::kOk;
  // Comes before the refusal test, so an error that is both counts as need more data, just as
  // PeekStream goes on reading for it.
  if (err.Is(ErrNeedMoreData())) return Want::kMore;
  if (err.Is(ErrRefused())) return Want::kRefused;
  return Want::kError;
}

struct StreamCase {
  const char* name;
  std::vector<Bytes> parts;  // the flow's buffers, in order
  Want want;
  // This and the two fields below are compared only in kOk rows, where leaving one out demands an
  // empty result.
  std::string protocol = "";
  std::string domain = "";
  std::string client = "";
};

void RunCases(StreamSniffer sniffer, const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per row, so that a protocol written in one row cannot satisfy the next.
    adapter::InboundContext md;
    StreamReader reader({c.parts.begin(), c.parts.end()});
    Error err = sniffer(nullptr, md, reader);
    EXPECT_EQ(Describe(Kind(err)), Describe(c.want)) << err.Text();
    if (c.want == Want::kOk) {
      EXPECT_EQ(md.protocol, c.protocol);
      EXPECT_EQ(md.domain, c.domain);
      EXPECT_EQ(md.client, c.client);
    } else {
      // Only protocol is checked on failure; a domain or client left behind would go unnoticed
      // here.
      EXPECT_EQ(md.protocol, "");
    }
  }
}

// n must not exceed b.size(), or the iterator runs past the bytes. Cut(b, n) followed by From(b,
// n) gives b again, which is how the two-buffer rows are made.
Bytes Cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + ptrdiff_t(n)); }
Bytes From(const Bytes& b, size_t n) { return Bytes(b.begin() + ptrdiff_t(n), b.end()); }

TEST(TLSClientHello, Hellos) {
  const Bytes hello = OpenSSLClientHello("sni.test");
  const Bytes anonymous = OpenSSLClientHello("");
  const Bytes two_records = SplitRecord(hello, 40);
  // A TLS record header takes 5 bytes, so with 40 bytes of body the first record ends at offset
  // 45. The rows cut there and at 53, which leaves the second record its header and 3 bytes of
  // body.
  const size_t first_record = 5 + 40;
  Bytes trailing_dot = OpenSSLClientHello("sni.test.");
  RunCases(&TLSClientHello,
           {
               {"whole hello", {hello}, Want::kOk, "tls", "sni.test"},
               {"no server name", {anonymous}, Want::kOk, "tls", ""},
               {"hello over two buffers", {Cut(hello, 7), From(hello, 7)}, Want::kOk, "tls", "sni.test"},
               {"cut inside the record", {Cut(hello, 100)}, Want::kMore},
               {"only the record header", {Cut(hello, 5)}, Want::kMore},
               {"hello over two records", {two_records}, Want::kOk, "tls", "sni.test"},
               {"second record not here yet", {Cut(two_records, first_record)}, Want::kMore},
               {"second record cut", {Cut(two_records, first_record + 8)}, Want::kMore},
               {"an HTTP request", {Text("GET / HTTP/1.1\r\nHost: a\r\n\r\n")}, Want::kError},
               {"application data record", {Hex("1703030005 0102030405")}, Want::kError},
               {"server name with a trailing dot", {trailing_dot}, Want::kError},
           });
}

// The cut rows pin down how much of a head is worth waiting for. A stop after a complete version,
// after a whole line or after a header's colon wants more data, while a stop inside the request
// line or before a colon is a final error. The IPv6 rows expect the address without brackets and
// in shortened form: 2001:0db8:0::1 becomes 2001:db8::1.
TEST(HTTPHost, RequestHeads) {
  RunCases(
      &HTTPHost,
      {
          {"host header",
           {Text("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")},
           Want::kOk,
           "http",
           "example.com"},
          {"port dropped",
           {Text("GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n")},
           Want::kOk,
           "http",
           "example.com"},
          {"IPv6 literal",
           {Text("GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n")},
           Want::kOk,
           "http",
           "2001:db8::1"},
          {"IPv6 literal, no port",
           {Text("GET / HTTP/1.1\r\nhost: [2001:0db8:0::1]\r\n\r\n")},
           Want::kOk,
           "http",
           "2001:db8::1"},
          {"IPv4 with port",
           {Text("POST /x HTTP/1.0\r\nHost: 10.0.0.1:80\r\n\r\n")},
           Want::kOk,
           "http",
           "10.0.0.1"},
          {"absolute target wins",
           {Text("GET http://user@abs.test:81/x HTTP/1.1\r\nHost: other.test\r\n\r\n")},
           Want::kOk,
           "http",
           "abs.test"},
          {"CONNECT authority", {Text("CONNECT c.test:443 HTTP/1.1\r\n\r\n")}, Want::kOk, "http", "c.test"},
          {"no host at all", {Text("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n")}, Want::kOk, "http", ""},
          {"folded line and bare LF",
           {Text("GET / HTTP/1.1\nX-A: 1\n 2\nHost: f.test\n\n")},
           Want::kOk,
           "http",
           "f.test"},
          {"head over three buffers",
           {Text("GET / HT"), Text("TP/1.1\r\nHo"), Text("st: p.test\r\n\r\n")},
           Want::kOk,
           "http",
           "p.test"},
          {"cut after a whole header line", {Text("GET / HTTP/1.1\r\nHost: example.com\r\n")}, Want::kMore},
          {"cut after the request line", {Text("GET / HTTP/1.1\r\n")}, Want::kMore},
          {"request line without its end", {Text("GET / HTTP/1.1")}, Want::kMore},
          {"cut after a header's colon", {Text("GET / HTTP/1.1\r\nHost: exa")}, Want::kMore},
          {"cut inside the request line", {Text("GET /ind")}, Want::kError},
          {"cut in the version", {Text("GET / HTTP/1")}, Want::kError},
          {"cut before a header's colon", {Text("GET / HTTP/1.1\r\nHos")}, Want::kError},
          {"bad method", {Text("G(T / HTTP/1.1\r\n\r\n")}, Want::kError},
          {"space in a field name", {Text("GET / HTTP/1.1\r\nHost : a\r\n\r\n")}, Want::kError},
          {"relative target", {Text("GET index.html HTTP/1.1\r\n\r\n")}, Want::kError},
          {"two lengths",
           {Text("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")},
           Want::kError},
          {"TLS bytes", {OpenSSLClientHello("x.test")}, Want::kError},
      });
}

TEST(BitTorrent, Handshakes) {
  // The literal is split after \x13 because B is a hex digit and would otherwise be read as part
  // of the escape. 0x13 is 19, the length of the name; the 48 filler bytes after it are never read
  // by the sniffer.
  const Bytes handshake = Concat({Text("\x13"
                                       "BitTorrent protocol"),
                                  Bytes(48, 1)});
  // Cut at 11, the first buffer holds the length byte and 10 letters. The sniffer's single read
  // stops there, so it asks for more although the rest is in the next buffer. A wrong letter is
  // refused at once, even in a cut name.
  RunCases(&BitTorrent, {
                            {"handshake", {handshake}, Want::kOk, "bittorrent"},
                            {"name only", {Cut(handshake, 20)}, Want::kOk, "bittorrent"},
                            {"name cut", {Cut(handshake, 8)}, Want::kMore},
                            {"length byte only", {Cut(handshake, 1)}, Want::kMore},
                            {"nothing", {}, Want::kMore},
                            {"name across buffers", {Cut(handshake, 11), From(handshake, 11)}, Want::kMore},
                            {"other length", {Concat({{20}, From(handshake, 1)})}, Want::kRefused},
                            {"other name",
                             {Text("\x13"
                                   "BitTorrent protocoX")},
                             Want::kRefused},
                            {"other name, cut",
                             {Text("\x13"
                                   "Bx")},
                             Want::kRefused},
                        });
}

TEST(SSH, IdentificationLines) {
  // The prefix is 8 characters long. SSH-2 matches its first 5, so more data is wanted, while 1.99
  // differs at the fifth and is refused. Once the prefix is there, an unfinished line is accepted
  // with the client text so far, which is empty for the bare prefix.
  RunCases(&SSH, {
                     {"OpenSSH", {Text("SSH-2.0-OpenSSH_9.6\r\n")}, Want::kOk, "ssh", "", "OpenSSH_9.6"},
                     {"comments, bare LF, then the key exchange",
                      {Concat({Text("SSH-2.0-Client_Release_0.80 c\n"), Hex("0000012c")})},
                      Want::kOk,
                      "ssh",
                      "",
                      "Client_Release_0.80 c"},
                     {"line not ended yet", {Text("SSH-2.0-dropbear")}, Want::kOk, "ssh", "", "dropbear"},
                     {"prefix across buffers", {Text("SSH"), Text("-2.0-x\r\n")}, Want::kOk, "ssh", "", "x"},
                     {"prefix only", {Text("SSH-2.0-")}, Want::kOk, "ssh", "", ""},
                     {"cut in the prefix", {Text("SSH-2")}, Want::kMore},
                     {"version 1.99", {Text("SSH-1.99-OpenSSH\r\n")}, Want::kRefused},
                     {"not SSH", {Text("GET / HTTP/1.1\r\n")}, Want::kRefused},
                 });
}

TEST(RDP, ConnectionRequests) {
  const Bytes request = Hex("03 00 00 13 0e e0 00 00 00 00 00 01 00 08 00 03 00 00 00");
  // Works on a copy, so each row differs from the valid request in one byte only.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = request;
    b[at] = v;
    return b;
  };
  // The sniffer's fields add up to 14 bytes, so the request passes without its last 5. Cut at 10,
  // it runs out inside the 5-byte field that starts at offset 6. In the last row the wrong byte at
  // offset 13 is cut off, so the sniffer can only ask for more.
  RunCases(&RDP, {
                     {"negotiation request", {request}, Want::kOk, "rdp"},
                     {"the fields that are tested", {Cut(request, 14)}, Want::kOk, "rdp"},
                     {"over two buffers", {Cut(request, 3), From(request, 3)}, Want::kOk, "rdp"},
                     {"cut", {Cut(request, 10)}, Want::kMore},
                     {"with a cookie", {with(3, 0x2b)}, Want::kRefused},
                     {"TPKT version 4", {with(0, 4)}, Want::kRefused},
                     {"not a connection request", {with(5, 0xd0)}, Want::kRefused},
                     {"other negotiation type", {with(11, 2)}, Want::kRefused},
                     {"other negotiation length", {with(13, 9)}, Want::kRefused},
                     {"bad field after a cut is not seen", {Cut(with(13, 9), 13)}, Want::kMore},
                 });
}

// A query for example.com A, with its header fields as given.
Bytes Query(uint8_t flags = 0x01, uint16_t qd = 1, uint16_t an = 0) {
  // The header takes 12 bytes and the question 17, so the whole message is 29 bytes long. The top
  // bit of flags marks a response: 0x01 is a query, 0x81 a response.
  return Concat({Hex("1234"),
                 {flags, 0x00},
                 {uint8_t(qd >> 8), uint8_t(qd)},
                 {uint8_t(an >> 8), uint8_t(an)},
                 Hex("0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001")});
}

// The prefix is big-endian and 16 bits wide: 29 becomes 00 1d, and a length above 65535 would lose
// its high bits.
Bytes Framed(const Bytes& m, size_t length) { return Concat({{uint8_t(length >> 8), uint8_t(length)}, m}); }
Bytes Framed(const Bytes& m) { return Framed(m, m.size()); }

TEST(StreamDomainNameQuery, FramedMessages) {
  const Bytes query = Query();
  // The response row holds the 2 length bytes, the ID and the first flags byte, and expects a
  // refusal without waiting for the rest. Framed(Cut(query, 20)) is a complete frame whose
  // question runs past its end, so it wants an error, whereas Cut(Framed(query), 20) still lacks
  // announced bytes and wants more data.
  RunCases(&StreamDomainNameQuery,
           {
               {"query", {Framed(query)}, Want::kOk, "dns"},
               {"over two buffers", {Cut(Framed(query), 1), From(Framed(query), 1)}, Want::kOk, "dns"},
               {"message cut", {Cut(Framed(query), 20)}, Want::kMore},
               {"length cut", {{0x00}}, Want::kMore},
               {"length below a header", {Framed(Cut(query, 11))}, Want::kRefused},
               {"response, 3 bytes in", {Cut(Framed(Query(0x81)), 5)}, Want::kRefused},
               {"no question", {Framed(Query(0x01, 0))}, Want::kRefused},
               {"an answer", {Framed(Query(0x01, 1, 1))}, Want::kRefused},
               {"question past the message", {Framed(Cut(query, 20))}, Want::kError},
           });
}

}  // namespace
}  // namespace corvane::sniff
