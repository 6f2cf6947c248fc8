// Every value type in each accepted form, read and written back, and the
// malformed forms refused with their texts.

#include "engine/option/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::option {
namespace {

// Parses the text as JSON, then decodes it into a T. An error from either step comes back in the
// same Result, so a test can compare a syntax failure and a type failure in the same way.
template <typename T>
Result<T> Read(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return j.error();
  // Value-initialized, so plain members that the decoder leaves alone hold zeros instead of
  // garbage.
  T value{};
  if (Error err = DecodeAny(Context::Background(), *j, value)) return err;
  return value;
}

// The reverse of Read: encodes into a JSON tree, then dumps it as text. Comparing dumped text
// makes field order and the choice between short and long forms part of what is tested.
template <typename T>
Result<std::string> Write(const T& value) {
  JsonValue out;
  if (Error err = EncodeAny(Context::Background(), value, out)) return err;
  return DumpJSON(out);
}

// Reads `in`, writes it back and compares with `out`; the written form must
// read back to the same encoding.
template <typename T>
void ExpectRoundTrip(std::string_view in, std::string_view out) {
  auto v = Read<T>(in);
  // A failed ASSERT returns from this helper alone, so the loop in the calling test still goes on
  // to its next case.
  ASSERT_TRUE(v.ok()) << in << ": " << v.error().Text();
  auto w = Write(*v);
  ASSERT_TRUE(w.ok()) << in << ": " << w.error().Text();
  EXPECT_EQ(*w, out) << "from " << in;
  // The second pass compares encodings rather than values, so T needs no equality operator. It
  // catches a written form that the reader refuses or understands differently.
  auto again = Read<T>(*w);
  ASSERT_TRUE(again.ok()) << *w << ": " << again.error().Text();
  EXPECT_EQ(*Write(*again), *w);
}

template <typename T>
void ExpectReadError(std::string_view in, std::string_view error) {
  auto v = Read<T>(in);
  // Stops here on an accepted input, so error() is read from a failed result only. The comparison
  // below is on the whole text, not a part of it.
  ASSERT_FALSE(v.ok()) << in << " was accepted";
  EXPECT_EQ(v.error().Text(), error) << "reading " << in;
}

// `in` and `out` differ where the reader takes more forms than the writer produces. The pointers
// refer to string literals, so the tables own nothing.
struct RoundTripCase {
  const char* in;
  const char* out;
};
struct ErrorCase {
  const char* in;
  const char* error;
};

TEST(ValueTypesTest, NetworkList) {
  // A list with one network is written back as a bare string; two or more keep the array form.
  const RoundTripCase ok[] = {
      {R"("udp")", R"("udp")"},
      {R"(["udp"])", R"("udp")"},
      {R"(["tcp","udp"])", R"(["tcp","udp"])"},
  };
  for (const auto& c : ok) ExpectRoundTrip<NetworkList>(c.in, c.out);
  EXPECT_EQ(Read<NetworkList>(R"("udp")")->Build(), std::vector<std::string>{"udp"});
  EXPECT_EQ(Read<NetworkList>(R"(["tcp","udp"])")->Build(), (std::vector<std::string>{"tcp", "udp"}));
  // An empty list stands for both networks, so Build never hands its caller an empty result here.
  EXPECT_EQ(Read<NetworkList>("[]")->Build(), (std::vector<std::string>{"tcp", "udp"}));
  // Names are case-sensitive, and in a list the message names the bad element: ["tcp","quic"]
  // reports quic. A number gives the same text whether it stands bare or inside a list.
  const ErrorCase bad[] = {
      {R"("TCP")", "unknown network: TCP"},
      {R"(["tcp","quic"])", "unknown network: quic"},
      {"1", "json: cannot unmarshal number into value of type string"},
      {"[1]", "json: cannot unmarshal number into value of type string"},
  };
  for (const auto& c : bad) ExpectReadError<NetworkList>(c.in, c.error);
}

TEST(ValueTypesTest, DomainStrategy) {
  // "as_is" and the empty string read to the same strategy, which is written as the empty string.
  // The other names are written as they were read.
  const RoundTripCase ok[] = {
      {R"("")", R"("")"},
      {R"("as_is")", R"("")"},
      {R"("prefer_ipv4")", R"("prefer_ipv4")"},
      {R"("prefer_ipv6")", R"("prefer_ipv6")"},
      {R"("ipv4_only")", R"("ipv4_only")"},
      {R"("ipv6_only")", R"("ipv6_only")"},
  };
  for (const auto& c : ok) ExpectRoundTrip<DomainStrategy>(c.in, c.out);
  ExpectReadError<DomainStrategy>(R"("IPv4_only")", "unknown domain strategy: IPv4_only");
  ExpectReadError<DomainStrategy>("1", "json: cannot unmarshal number into value of type string");
  // The cast makes a value that has no name. The writer must fail on it, and the message carries
  // the number because there is no text to show.
  auto w = Write(static_cast<DomainStrategy>(7));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "unknown domain strategy: 7");
  EXPECT_EQ(DomainStrategyString(DomainStrategy::kPreferIPv6), "prefer_ipv6");
}

TEST(ValueTypesTest, DNSQueryType) {
  // A number with a known name is written as that name: 28 becomes "AAAA" and 65 becomes "HTTPS".
  // 65534 has no name here and stays a bare number.
  const RoundTripCase ok[] = {
      {"28", R"("AAAA")"},          {R"("AAAA")", R"("AAAA")"}, {R"("A")", R"("A")"},
      {R"("HTTPS")", R"("HTTPS")"}, {"65", R"("HTTPS")"},       {"65534", "65534"},
  };
  for (const auto& c : ok) ExpectRoundTrip<DNSQueryType>(c.in, c.out);
  // Text must be an exact upper-case name, so neither "TYPE28" nor the digits "28" in quotes pass.
  // 65536 is one past the 16-bit range. The message repeats the JSON value as given, which is why
  // texts show their quotes and numbers do not.
  const ErrorCase bad[] = {
      {R"("aaaa")", R"(unknown DNS query type: "aaaa")"},
      {R"("TYPE28")", R"(unknown DNS query type: "TYPE28")"},
      {R"("28")", R"(unknown DNS query type: "28")"},
      {"65536", "unknown DNS query type: 65536"},
      {"-1", "unknown DNS query type: -1"},
      {"true", "unknown DNS query type: true"},
  };
  for (const auto& c : bad) ExpectReadError<DNSQueryType>(c.in, c.error);
  EXPECT_EQ(DNSQueryTypeString(static_cast<DNSQueryType>(28)), "AAAA");
  // The string function falls back to decimal digits for a type without a name, so it has a result
  // for 65000 too.
  EXPECT_EQ(DNSQueryTypeString(static_cast<DNSQueryType>(65000)), "65000");
}

TEST(ValueTypesTest, NetworkStrategyAndInterfaceType) {
  for (const char* name : {"default", "fallback", "hybrid"}) {
    // These names are already in written form, so one quoted text serves as both the input and the
    // expected output.
    std::string j = std::string("\"") + name + "\"";
    ExpectRoundTrip<NetworkStrategy>(j, j);
  }
  for (const char* name : {"wifi", "cellular", "ethernet", "other"}) {
    std::string j = std::string("\"") + name + "\"";
    ExpectRoundTrip<InterfaceType>(j, j);
  }
  // Matching is exact: a capital letter is enough to refuse a strategy, and "wlan" is no alias of
  // "wifi".
  ExpectReadError<NetworkStrategy>(R"("Hybrid")", "unknown network strategy: Hybrid");
  ExpectReadError<InterfaceType>(R"("wlan")", "unknown interface type: wlan");
  ExpectReadError<InterfaceType>("0", "json: cannot unmarshal number into value of type string");
  // Numbers without a name are written as their digits in a string.
  EXPECT_EQ(*Write(static_cast<InterfaceType>(9)), R"("9")");
  EXPECT_EQ(*Write(static_cast<NetworkStrategy>(5)), R"("5")");
  // Lists of interface types accept one bare value and write it back bare.
  ExpectRoundTrip<std::vector<InterfaceType>>(R"("wifi")", R"("wifi")");
  ExpectRoundTrip<std::vector<InterfaceType>>(R"(["wifi","ethernet"])", R"(["wifi","ethernet"])");
}

TEST(ValueTypesTest, FwMark) {
  // Eight spellings of 255. A leading zero alone means octal, so "0377" is 3*64 + 7*8 + 7 = 255,
  // the same as "0o377". Prefix letters may be upper case, and an underscore may follow the prefix
  // or separate digits.
  for (const char* in : {"255", R"("255")", R"("0xff")", R"("0XFF")", R"("0o377")", R"("0377")",
                         R"("0b11111111")", R"("0x_f_f")"}) {
    auto v = Read<FwMark>(in);
    ASSERT_TRUE(v.ok()) << in << ": " << v.error().Text();
    EXPECT_EQ(v->value, 255u) << in;
    // Whatever base was read, the writer gives lower-case hexadecimal in a string; the original
    // spelling is not kept.
    EXPECT_EQ(*Write(*v), R"("0xff")");
  }
  EXPECT_EQ(*Write(FwMark{0}), R"("0x0")");
  // The largest mark that fits: 2^32 - 1. One more is refused in the table below.
  EXPECT_EQ(Read<FwMark>(R"("4294967295")")->value, 4294967295u);
  // Underscores need a base prefix, so "1_000" fails although "0x_f_f" passes, and one at the end
  // is refused as well. A prefix without digits and a digit outside its base ("0b102") are syntax
  // errors. A quoted 4294967296 is reported as out of range, while the bare number is reported as
  // a mismatch with the string type.
  const ErrorCase bad[] = {
      {R"("-1")", R"(parse mark "-1": invalid syntax)"},
      {R"("1_000")", R"(parse mark "1_000": invalid syntax)"},
      {R"("0x")", R"(parse mark "0x": invalid syntax)"},
      {R"("0xff_")", R"(parse mark "0xff_": invalid syntax)"},
      {R"("0b102")", R"(parse mark "0b102": invalid syntax)"},
      {R"("")", R"(parse mark "": invalid syntax)"},
      {R"("4294967296")", R"(parse mark "4294967296": value out of range)"},
      {"true", "invalid number or string mark: json: cannot unmarshal bool into value of type string"},
      {"4294967296",
       "invalid number or string mark: json: cannot unmarshal number into value of type string"},
      {"-1", "invalid number or string mark: json: cannot unmarshal number into value of type string"},
  };
  for (const auto& c : bad) ExpectReadError<FwMark>(c.in, c.error);
}

TEST(ValueTypesTest, ClientAuthType) {
  for (const char* name : {"no", "request", "require-any", "verify-if-given", "require-and-verify"}) {
    std::string j = std::string("\"") + name + "\"";
    ExpectRoundTrip<ClientAuthType>(j, j);
  }
  // Checks the enum value itself, since a round trip alone would still pass if two names were
  // swapped in both directions.
  EXPECT_EQ(*Read<ClientAuthType>(R"("verify-if-given")"), ClientAuthType::kVerifyIfGiven);
  ExpectReadError<ClientAuthType>(R"("Request")", "unknown client authentication type: Request");
  // Five names are accepted above and 5 maps to none of them, so writing it must fail instead of
  // producing a text that cannot be read.
  auto w = Write(static_cast<ClientAuthType>(5));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "unknown client authentication type: 5");
}

TEST(ValueTypesTest, CurvePreference) {
  // Curve names are read without regard to case and written in upper case, so "p256" comes back as
  // "P256".
  const RoundTripCase ok[] = {
      {R"("P256")", R"("P256")"},     {R"("p256")", R"("P256")"},
      {R"("P384")", R"("P384")"},     {R"("p521")", R"("P521")"},
      {R"("x25519")", R"("X25519")"}, {R"("x25519mlkem768")", R"("X25519MLKEM768")"},
  };
  for (const auto& c : ok) ExpectRoundTrip<CurvePreference>(c.in, c.out);
  // The enum holds the curve's TLS identifier, 4588 for this hybrid group, so the numeric value
  // matters and must not be renumbered.
  EXPECT_EQ(static_cast<int>(*Read<CurvePreference>(R"("x25519mlkem768")")), 4588);
  // The same curve as P256 under its other standard name, which is not accepted as an alias.
  ExpectReadError<CurvePreference>(R"("secp256r1")", "unknown curve name: secp256r1");
  // The writer has no name for 30 and reports it as an id, whereas the reader's message above
  // speaks of a name.
  auto w = Write(static_cast<CurvePreference>(30));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "unknown curve id: 30");
  // "curve_preferences" takes one value or a list.
  ExpectRoundTrip<std::vector<CurvePreference>>(R"("x25519")", R"("X25519")");
  ExpectRoundTrip<std::vector<CurvePreference>>(R"(["X25519","p256"])", R"(["X25519","P256"])");
}

TEST(ValueTypesTest, WildcardSNI) {
  // The empty string reads as "off" and is written out as "off". DomainStrategy does the opposite
  // and writes its default as the empty string.
  const RoundTripCase ok[] = {{R"("")", R"("off")"},
                              {R"("off")", R"("off")"},
                              {R"("authed")", R"("authed")"},
                              {R"("all")", R"("all")"}};
  for (const auto& c : ok) ExpectRoundTrip<WildcardSNI>(c.in, c.out);
  ExpectReadError<WildcardSNI>(R"("ALL")", "unknown wildcard SNI value: ALL");
  EXPECT_EQ(WildcardSNIString(WildcardSNI::kAuthed), "authed");
}

TEST(ValueTypesTest, MemorySize) {
  struct Case {
    const char* in;
    uint64_t bytes;
  };
  // A bare number counts bytes, and a text needs a unit. Units are powers of 1024 with or without
  // the "b", in either case: "2k" and "2KB" are both 2 * 1024 = 2048. Spaces may stand before the
  // unit and after it. "15E" is 15 * 2^60, which still fits in 64 bits.
  const Case sizes[] = {
      {"1048576", 1048576},        {R"("1b")", 1},
      {R"("2k")", 2048},           {R"("2KB")", 2048},
      {R"("64 MB")", 64ull << 20}, {R"("3g")", 3ull << 30},
      {R"("1 Tb ")", 1ull << 40},  {R"("1pb")", 1ull << 50},
      {R"("15E")", 15ull << 60},
  };
  for (const auto& c : sizes) {
    auto v = Read<MemoryBytes>(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->value, c.bytes) << c.in;
    // The writer gives the plain byte count as a number, so the unit used in the input is lost.
    EXPECT_EQ(*Write(*v), std::to_string(c.bytes));
  }
  // "512" fails for lack of a unit although the number 512 would be read as bytes. Leading spaces
  // are refused, unlike inner and trailing ones. "16E" is 16 * 2^60 = 2^64, one past the largest
  // uint64_t, so the scaling must be checked. The twenty nines already fail as an integer, before
  // any unit is applied.
  const ErrorCase bad[] = {
      {R"("512")", "unsupported unit: "},
      {R"("5 xb")", "unsupported unit: xb"},
      {R"("MB")", "invalid format: MB"},
      {R"(" 5MB")", "invalid format:  5MB"},
      {R"("99999999999999999999k")",
       R"(parse 99999999999999999999: parse integer "99999999999999999999": value out of range)"},
      {R"("16E")", "memory size out of range: 16E"},
      {"true", "json: cannot unmarshal bool into value of type memory size"},
      {"-5", "json: cannot unmarshal number -5 into value of type uint64"},
  };
  for (const auto& c : bad) ExpectReadError<MemoryBytes>(c.in, c.error);
}

TEST(ValueTypesTest, UDPOverTCPOptions) {
  // An enabled record with version 2 collapses to `true`, while version 1 must keep the object
  // form or it would be lost. A version without "enabled" is kept as an object too.
  const RoundTripCase ok[] = {
      {"true", "true"},
      {"false", "false"},
      {R"({"enabled":true,"version":2})", "true"},
      {R"({"enabled":true,"version":1})", R"({"enabled":true,"version":1})"},
      {R"({"version":1})", R"({"version":1})"},
  };
  for (const auto& c : ok) ExpectRoundTrip<UDPOverTCPOptions>(c.in, c.out);
  auto v = Read<UDPOverTCPOptions>("true");
  EXPECT_TRUE(v->enabled);
  // The short form leaves the version at 0 and does not fill in 2, so the writer has to treat 0
  // and 2 alike to give `true` for both.
  EXPECT_EQ(v->version, 0);
  ExpectReadError<UDPOverTCPOptions>(R"({"enabled":true,"mode":1})", R"(json: unknown field "mode")");
}

TEST(ValueTypesTest, DERPRecords) {
  // A bare string fills just the URL. The writer still uses the object form, even when no other
  // field is set.
  auto url = Read<DERPVerifyClientURLOptions>(R"("https://verify.example/")");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->url, "https://verify.example/");
  EXPECT_EQ(*Write(*url), R"({"url":"https://verify.example/"})");
  // Unlike the UDP-over-TCP record, this one skips unknown fields; they are gone from the written
  // form.
  ExpectRoundTrip<DERPVerifyClientURLOptions>(R"({"url":"u","detour":"d","unknown":1})",
                                              R"({"url":"u","detour":"d"})");
  // A list of them takes one bare text too.
  auto list = Read<std::vector<DERPVerifyClientURLOptions>>(R"("https://a.example/")");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);

  auto stun = Read<DERPSTUNListenOptions>("3478");
  ASSERT_TRUE(stun.ok());
  // A bare port number also switches the service on, which the object form has to say with
  // "enabled".
  EXPECT_TRUE(stun->enabled);
  EXPECT_EQ(stun->listen.listen_port, 3478);
  EXPECT_EQ(*Write(*stun), "3478");
  // The bare port is written only when it tells everything: enabled, with a port and no address.
  // An address, a missing port or a missing "enabled" keeps the object form, because reading a
  // bare port back would change the record.
  const RoundTripCase ok[] = {
      {R"({"enabled":true,"listen_port":3478})", "3478"},
      {R"({"enabled":true,"listen":"127.0.0.1","listen_port":3478})",
       R"({"enabled":true,"listen":"127.0.0.1","listen_port":3478})"},
      {R"({"listen_port":3478})", R"({"listen_port":3478})"},
      {R"({"enabled":true})", R"({"enabled":true})"},
      {R"({"enabled":true,"what":1})", R"({"enabled":true})"},
  };
  for (const auto& c : ok) ExpectRoundTrip<DERPSTUNListenOptions>(c.in, c.out);
  ExpectReadError<DERPSTUNListenOptions>("70000",
                                         "json: cannot unmarshal number 70000 into value of type uint16");
}

TEST(ValueTypesTest, V2RayTransport) {
  // "type" selects which other fields are legal. It may come after them in the input, as in the
  // second case, and is written first. A list of one host would collapse to a string, so the
  // two-host case keeps its array.
  const RoundTripCase ok[] = {
      {R"({"type":"ws","path":"/x","headers":{"Host":"a.example"},"max_early_data":2048})",
       R"({"type":"ws","path":"/x","headers":{"Host":"a.example"},"max_early_data":2048})"},
      {R"({"path":"/p","type":"http","host":["a","b"],"idle_timeout":"15s"})",
       R"({"type":"http","host":["a","b"],"path":"/p","idle_timeout":"15s"})"},
      {R"({"type":"http","host":"a"})", R"({"type":"http","host":"a"})"},
      {R"({"type":"quic"})", R"({"type":"quic"})"},
      {R"({"type":"grpc","service_name":"svc","permit_without_stream":true})",
       R"({"type":"grpc","service_name":"svc","permit_without_stream":true})"},
      {R"({"type":"httpupgrade","host":"h","headers":{"X":["1","2"]}})",
       R"({"type":"httpupgrade","host":"h","headers":{"X":["1","2"]}})"},
  };
  for (const auto& c : ok) ExpectRoundTrip<V2RayTransportOptions>(c.in, c.out);
  // "service_name" belongs to grpc, so under ws it is an unknown field. A missing type is read as
  // an empty name, hence the message that ends after the colon.
  const ErrorCase bad[] = {
      {R"({"type":"ws","service_name":"x"})", R"(json: unknown field "service_name")"},
      {R"({"path":"/x"})", "unknown transport type: "},
      {R"({"type":"WS"})", "unknown transport type: WS"},
      {R"("ws")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : bad) ExpectReadError<V2RayTransportOptions>(c.in, c.error);
  // On writing, an empty type has a message of its own, while the reader reports the same state as
  // unknown.
  V2RayTransportOptions empty;
  EXPECT_EQ(Write(empty).error().Text(), "missing transport type");
  empty.type = "kcp";
  EXPECT_EQ(Write(empty).error().Text(), "unknown transport type: kcp");
}

TEST(ValueTypesTest, ACMEDNS01Challenge) {
  // "provider" may stand anywhere in the input and is written first. It decides which credential
  // fields are accepted, so each case here uses the fields of its own provider.
  const RoundTripCase ok[] = {
      {R"({"api_token":"t","provider":"cloudflare"})", R"({"provider":"cloudflare","api_token":"t"})"},
      {R"({"provider":"alidns","access_key_id":"i","access_key_secret":"s","region_id":"r"})",
       R"({"provider":"alidns","access_key_id":"i","access_key_secret":"s","region_id":"r"})"},
      {R"({"provider":"acmedns","username":"u","password":"p","subdomain":"s","server_url":"https://x"})",
       R"({"provider":"acmedns","username":"u","password":"p","subdomain":"s","server_url":"https://x"})"},
  };
  for (const auto& c : ok) ExpectRoundTrip<ACMEDNS01ChallengeOptions>(c.in, c.out);
  // "username" is valid for acmedns, as shown above, but not for cloudflare.
  ExpectReadError<ACMEDNS01ChallengeOptions>(R"({"provider":"cloudflare","username":"u"})",
                                             R"(json: unknown field "username")");
  ExpectReadError<ACMEDNS01ChallengeOptions>(R"({"provider":"route53"})", "unknown provider type: route53");
  ExpectReadError<ACMEDNS01ChallengeOptions>("{}", "unknown provider type: ");
  // As with transports, the writer calls an empty provider missing where the reader calls it
  // unknown.
  EXPECT_EQ(Write(ACMEDNS01ChallengeOptions{}).error().Text(), "missing provider type");
}

TEST(ValueTypesTest, Hysteria2Masquerade) {
  // The scheme picks the masquerade type without regard to case, but the URL text is stored
  // exactly as given.
  auto proxy = Read<Hysteria2Masquerade>(R"("HTTPS://www.example.com/path")");
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->type, "proxy");
  EXPECT_EQ(proxy->proxy_options.url, "HTTPS://www.example.com/path");
  EXPECT_FALSE(proxy->proxy_options.rewrite_host);
  auto file = Read<Hysteria2Masquerade>(R"("file:///srv/www")");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->type, "file");
  // Only the path part of the file URL becomes the directory; the scheme and the empty host are
  // dropped.
  EXPECT_EQ(file->file_options.directory, "/srv/www");
  // The writer always uses the object form.
  EXPECT_EQ(*Write(*file), R"({"type":"file","directory":"/srv/www"})");
  // For "string", an empty content is still written, while an unset status code is left out. Both
  // short URL forms grow into objects on writing.
  const RoundTripCase ok[] = {
      {R"("http://a.example")", R"({"type":"proxy","url":"http://a.example"})"},
      {R"({"content":"hi","type":"string","status_code":200})",
       R"({"type":"string","status_code":200,"content":"hi"})"},
      {R"({"type":"string"})", R"({"type":"string","content":""})"},
      {R"({"type":"proxy","url":"https://x","rewrite_host":true})",
       R"({"type":"proxy","url":"https://x","rewrite_host":true})"},
  };
  for (const auto& c : ok) ExpectRoundTrip<Hysteria2Masquerade>(c.in, c.out);
  const ErrorCase bad[] = {
      {R"("ftp://files.example")", "unknown masquerade URL scheme: ftp"},
      {R"("www.example.com")", "unknown masquerade URL scheme: "},
      {R"("http://a b")", R"(invalid masquerade URL: invalid character " " in host name)"},
      {R"({"type":"file","url":"x"})", R"(json: unknown field "url")"},
      {R"({"type":"mirror"})", "unknown masquerade type: mirror"},
      {"{}", "unknown masquerade type: "},
  };
  for (const auto& c : bad) ExpectReadError<Hysteria2Masquerade>(c.in, c.error);
  // The error is copied out of the temporary result, so its node can still be inspected on the
  // next line.
  auto err = Read<Hysteria2Masquerade>(R"("http://a b")").error();
  EXPECT_NE(err.node()->Cause(), nullptr);  // the URL parser's error stays the cause
  EXPECT_EQ(Write(Hysteria2Masquerade{}).error().Text(), "unknown masquerade type: ");
}

TEST(ValueTypesTest, PlainValuesAndContainers) {
  // Numbers keep to their range and refuse fractions and texts.
  ExpectRoundTrip<uint16_t>("65535", "65535");
  // A number of the right kind that does not fit is quoted in the message, as 65536, -1 and 1.5
  // are here. A value of the wrong JSON kind is named by its kind alone.
  ExpectReadError<uint16_t>("65536", "json: cannot unmarshal number 65536 into value of type uint16");
  ExpectReadError<uint16_t>("-1", "json: cannot unmarshal number -1 into value of type uint16");
  ExpectReadError<uint16_t>("1.5", "json: cannot unmarshal number 1.5 into value of type uint16");
  ExpectReadError<uint16_t>(R"("80")", "json: cannot unmarshal string into value of type uint16");
  // One below the smallest int8_t, -128.
  ExpectReadError<int8_t>("-129", "json: cannot unmarshal number -129 into value of type int8");
  ExpectReadError<bool>("1", "json: cannot unmarshal number into value of type bool");
  // Durations are texts.
  ExpectRoundTrip<Duration>(R"("300s")", R"("5m0s")");
  ExpectReadError<Duration>("300", "json: cannot unmarshal number into value of type duration");
  // Everything after the digits up to the end counts as the unit, including the space, so the
  // message quotes " minutes".
  ExpectReadError<Duration>(R"("5 minutes")", R"(unknown unit " minutes" in duration "5 minutes")");
  // Addresses and prefixes.
  ExpectRoundTrip<IPAddr>(R"("::ffff:127.0.0.1")", R"("::ffff:127.0.0.1")");
  // The case above keeps an IPv4-mapped address in its IPv6 form; this one shows that host names
  // are not resolved.
  ExpectReadError<IPAddr>(R"("localhost")", R"(invalid IP address: "localhost")");
  ExpectRoundTrip<Prefix>(R"("10.0.0.0/8")", R"("10.0.0.0/8")");
  // A bare address becomes a prefix that covers just itself, so an IPv4 address gains /32.
  ExpectRoundTrip<Prefix>(R"("192.0.2.1")", R"("192.0.2.1/32")");
  ExpectReadError<Prefix>(R"("10.0.0.0/33")", R"(invalid IP prefix: "10.0.0.0/33")");
  // Lists: one bare value stands for a one-element list and is written back bare.
  ExpectRoundTrip<std::vector<std::string>>(R"("a")", R"("a")");
  ExpectRoundTrip<std::vector<std::string>>(R"(["a"])", R"("a")");
  ExpectRoundTrip<std::vector<std::string>>(R"(["a","b"])", R"(["a","b"])");
  // The message names the element type, not the list, because the failure comes from the second
  // element.
  ExpectReadError<std::vector<std::string>>(R"(["a",1])",
                                            "json: cannot unmarshal number into value of type string");
  // Header maps keep their order.
  ExpectRoundTrip<HTTPHeader>(R"({"B":"1","A":["2","3"]})", R"({"B":"1","A":["2","3"]})");
  ExpectReadError<HTTPHeader>(R"(["x"])", "json: cannot unmarshal array into value of type map");
}

}  // namespace
}  // namespace corvane::option
