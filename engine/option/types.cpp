/*
 * Converts configuration values between JSON and their C++ forms. Enumerations and sizes go
 * through name or unit tables; some records also accept a short form, such as a bare boolean, port
 * or URL. Records with variants are read in two passes: the first reads the selecting member, a
 * lookup then picks the matching sub-record, and the second pass fills it from the same object.
 * Encoding uses the same lookup and merges a one-member frame with the chosen sub-record. Decoders
 * assign their destination only once everything has passed, so a failed decode leaves the previous
 * value intact.
 */
#include "engine/option/types.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "engine/common/url.h"

namespace corvane::option {
namespace {

// Pairs a wire number with its JSON name. The DNS type and curve tables both use it and are
// searched linearly in either direction.
struct NamedType {
  uint16_t number;
  const char* name;
};

// Mnemonics of the DNS resource-record type registry.
constexpr NamedType kDNSTypes[] = {
    {1, "A"},           {2, "NS"},       {3, "MD"},        {4, "MF"},         {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},       {8, "MG"},        {9, "MR"},         {10, "NULL"},
    {11, "WKS"},        {12, "PTR"},     {13, "HINFO"},    {14, "MINFO"},     {15, "MX"},
    {16, "TXT"},        {17, "RP"},      {18, "AFSDB"},    {19, "X25"},       {20, "ISDN"},
    {21, "RT"},         {22, "NSAP"},    {23, "NSAP-PTR"}, {24, "SIG"},       {25, "KEY"},
    {26, "PX"},         {27, "GPOS"},    {28, "AAAA"},     {29, "LOC"},       {30, "NXT"},
    {31, "EID"},        {32, "NIMLOC"},  {33, "SRV"},      {34, "ATMA"},      {35, "NAPTR"},
    {36, "KX"},         {37, "CERT"},    {38, "A6"},       {39, "DNAME"},     {40, "SINK"},
    {41, "OPT"},        {42, "APL"},     {43, "DS"},       {44, "SSHFP"},     {45, "IPSECKEY"},
    {46, "RRSIG"},      {47, "NSEC"},    {48, "DNSKEY"},   {49, "DHCID"},     {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},   {55, "HIP"},       {56, "NINFO"},
    {57, "RKEY"},       {58, "TALINK"},  {59, "CDS"},      {60, "CDNSKEY"},   {61, "OPENPGPKEY"},
    {62, "CSYNC"},      {63, "ZONEMD"},  {64, "SVCB"},     {65, "HTTPS"},     {66, "DSYNC"},
    {99, "SPF"},        {100, "UINFO"},  {101, "UID"},     {102, "GID"},      {103, "UNSPEC"},
    {104, "NID"},       {105, "L32"},    {106, "L64"},     {107, "LP"},       {108, "EUI48"},
    {109, "EUI64"},     {128, "NXNAME"}, {249, "TKEY"},    {250, "TSIG"},     {251, "IXFR"},
    {252, "AXFR"},      {253, "MAILB"},  {254, "MAILA"},   {255, "ANY"},      {256, "URI"},
    {257, "CAA"},       {258, "AVC"},    {259, "DOA"},     {260, "AMTRELAY"}, {261, "RESINFO"},
    {262, "WALLET"},    {32768, "TA"},   {32769, "DLV"},
};

// Returns nullptr for numbers without an entry, which callers turn into a decimal form. Number 54
// falls in a gap between 53 and 55, for example, so it has no name.
const char* DNSTypeName(uint16_t number) {
  for (const auto& t : kDNSTypes) {
    if (t.number == number) return t.name;
  }
  return nullptr;
}

// The position in this array is the numeric value of ClientAuthType, so the order must match the
// enumeration: "require-any" sits at index 2, as kRequireAny does.
constexpr const char* kClientAuthNames[] = {"no", "request", "require-any", "verify-if-given",
                                            "require-and-verify"};

// Names here must stay in upper case, because decoding upper-cases its input before comparing.
constexpr NamedType kCurves[] = {
    {23, "P256"}, {24, "P384"}, {25, "P521"}, {29, "X25519"}, {4588, "X25519MLKEM768"},
};

// Indexed by the numeric value of WildcardSNI, so entries must keep the order of that enumeration.
constexpr const char* kWildcardSNINames[] = {"off", "authed", "all"};

// A record of one member ("type" or "provider"), always written: the frame
// of the records chosen by that member.
struct MemberFrame : Record {
  // The key is held as a view and must outlive the frame; the callers here pass string literals.
  // The value is the frame's own string.
  MemberFrame(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  std::string_view key;
  std::string value;
  void Fields(FieldVisitor& v) override { v.Field(key, value, kAlways); }
};

}  // namespace

// --- NetworkList -----------------------------------------------------------

std::vector<std::string> NetworkList::Build() const {
  // An empty value means no restriction, so both names are returned. The loop below would give a
  // single empty name instead.
  if (value.empty()) return {"tcp", "udp"};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // For "tcp\nudp" the first round finds the line feed at 3, takes "tcp" and moves start to 4.
    // The second finds none, takes "udp" to the end and stops.
    auto lf = value.find('\n', start);
    out.push_back(value.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// Accepts one name or a list of names. An empty list passes and leaves the value empty, which
// Build() reads as both networks.
Error DecodeValue(const ContextPtr&, const JsonValue& j, NetworkList& v) {
  std::vector<std::string> names;
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_string()) return TypeError(e, "string");
      names.push_back(e.get<std::string>());
    }
  } else if (j.is_string()) {
    names.push_back(j.get<std::string>());
  } else {
    return TypeError(j, "string");
  }
  std::string joined;
  for (const auto& n : names) {
    // The comparison is exact, so "TCP" is refused. It also guarantees that no stored name is
    // empty or contains the line feed used as separator. Order and duplicates are kept as given.
    if (n != "tcp" && n != "udp") return Errorf("unknown network: {}", n);
    if (!joined.empty()) joined += '\n';
    joined += n;
  }
  v.value = std::move(joined);
  return {};
}

// Written as the names themselves (one bare name or a list), so that the
// value reads back the same.
Error EncodeValue(const ContextPtr&, const NetworkList& v, JsonValue& out) {
  // Build() would expand an empty value to both names, so it is bypassed here. The unset value is
  // written as an empty list, which decodes to an empty value again.
  auto names = v.value.empty() ? std::vector<std::string>{} : v.Build();
  if (names.size() == 1) {
    out = names[0];
  } else {
    out = JsonValue::array();
    for (auto& n : names) out.push_back(n);
  }
  return {};
}

// --- DNSQueryType ------------------------------------------------------------

uint16_t DNSTypeByName(std::string_view name) {
  // Matches are case-sensitive: "AAAA" gives 28, while "aaaa" finds nothing.
  for (const auto& t : kDNSTypes) {
    if (name == t.name) return t.number;
  }
  // Zero can serve as the failure result because no table entry has the number 0.
  return 0;
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, DNSQueryType& v) {
  // The JSON library keeps signed and unsigned integers apart, so a non-negative signed one is
  // admitted too. Fractions and negative numbers drop through to the error at the end.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    auto n = j.get<uint64_t>();
    // The range is checked on the 64-bit number before narrowing. Otherwise 65,537 would wrap to 1
    // and pass as type A.
    if (n <= 0xFFFF) {
      v = static_cast<DNSQueryType>(n);
      return {};
    }
  } else if (j.is_string()) {
    // A text must be a mnemonic; digits in quotes, such as "28", are not parsed as a number. The
    // lookup's 0 makes the condition false and leads to the error.
    if (uint16_t n = DNSTypeByName(j.get_ref<const std::string&>())) {
      v = static_cast<DNSQueryType>(n);
      return {};
    }
  }
  return Errorf("unknown DNS query type: {}", DumpJSON(j));
}

Error EncodeValue(const ContextPtr&, const DNSQueryType& v, JsonValue& out) {
  auto n = static_cast<uint16_t>(v);
  // A named type is written as its mnemonic even if it was read as a number, so 28 comes back as
  // "AAAA". An unnamed type stays a number; the decoder accepts both forms.
  if (const char* name = DNSTypeName(n)) {
    out = name;
  } else {
    out = static_cast<uint64_t>(n);
  }
  return {};
}

std::string DNSQueryTypeString(DNSQueryType v) {
  auto n = static_cast<uint16_t>(v);
  const char* name = DNSTypeName(n);
  return name ? name : std::to_string(n);
}

// --- ClientAuthType, CurvePreference, WildcardSNI ----------------------------

Error DecodeValue(const ContextPtr&, const JsonValue& j, ClientAuthType& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  // The matching index becomes the enumeration value, so the bound must follow the size of
  // kClientAuthNames.
  for (int i = 0; i < 5; i++) {
    if (s == kClientAuthNames[i]) {
      v = static_cast<ClientAuthType>(i);
      return {};
    }
  }
  return Errorf("unknown client authentication type: {}", s);
}

Error EncodeValue(const ContextPtr&, const ClientAuthType& v, JsonValue& out) {
  auto n = static_cast<unsigned>(v);
  // An enumeration variable can hold a number outside its named values, so this check must come
  // before the array access. The last valid index is 4.
  if (n > 4) return Errorf("unknown client authentication type: {}", n);
  out = kClientAuthNames[n];
  return {};
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, CurvePreference& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  // Makes curve names case-insensitive: "x25519" becomes "X25519" and yields 29. The error below
  // still quotes the text as it was written.
  std::string upper = tarvo::ToUpper(s);
  for (const auto& c : kCurves) {
    if (upper == c.name) {
      v = static_cast<CurvePreference>(c.number);
      return {};
    }
  }
  return Errorf("unknown curve name: {}", s);
}

Error EncodeValue(const ContextPtr&, const CurvePreference& v, JsonValue& out) {
  auto n = static_cast<uint16_t>(v);
  // Code points are sparse, from 29 straight to 4588 for instance, so the table is searched rather
  // than indexed. A number outside the table is an error, not written as a number.
  for (const auto& c : kCurves) {
    if (c.number == n) {
      out = c.name;
      return {};
    }
  }
  return Errorf("unknown curve id: {}", n);
}

Error DecodeValue(const ContextPtr&, const JsonValue& j, WildcardSNI& v) {
  if (!j.is_string()) return TypeError(j, "string");
  const auto& s = j.get_ref<const std::string&>();
  // An empty text is accepted as another way to say "off"; encoding then writes "off".
  if (s.empty()) {
    v = WildcardSNI::kOff;
    return {};
  }
  for (int i = 0; i < 3; i++) {
    if (s == kWildcardSNINames[i]) {
      v = static_cast<WildcardSNI>(i);
      return {};
    }
  }
  return Errorf("unknown wildcard SNI value: {}", s);
}

Error EncodeValue(const ContextPtr&, const WildcardSNI& v, JsonValue& out) {
  auto n = static_cast<unsigned>(v);
  // Keeps the index within the three names; a larger number fails instead of reading past the
  // array.
  if (n > 2) return Errorf("unknown wildcard SNI value: {}", n);
  out = kWildcardSNINames[n];
  return {};
}

std::string WildcardSNIString(WildcardSNI v) {
  // Unlike EncodeValue, this cannot report an error, so an unnamed value appears as its decimal
  // number, such as "3".
  auto n = static_cast<unsigned>(v);
  return n <= 2 ? kWildcardSNINames[n] : std::to_string(n);
}

// --- MemoryBytes -------------------------------------------------------------

Error DecodeValue(const ContextPtr&, const JsonValue& j, MemoryBytes& v) {
  // The JSON library counts unsigned numbers as integers too. Only signed ones can be negative,
  // and they must be refused before the conversion to uint64_t would turn -1 into a huge size.
  if (j.is_number_integer()) {
    if (!j.is_number_unsigned() && j.get<int64_t>() < 0) {
      return Errorf("json: cannot unmarshal number {} into value of type uint64", j.get<int64_t>());
    }
    v.value = j.get<uint64_t>();
    return {};
  }
  if (!j.is_string()) return TypeError(j, "memory size");
  const auto& s = j.get_ref<const std::string&>();
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // The text must begin with a digit, so a sign, a leading blank or an empty text fails here.
  if (i == 0) return Errorf("invalid format: {}", s);
  std::string digits = s.substr(0, i);
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 still fits, because (max - 5) / 10 equals n. A 6
    // lowers that limit by one and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return Wrap(Errorf("parse integer {}: value out of range", tarvo::Quote(digits)), "parse " + digits);
    }
    n = n * 10 + d;
  }
  std::string unit = s.substr(i);
  auto b = unit.find_first_not_of(" \t\r\n");
  auto e = unit.find_last_not_of(" \t\r\n");
  // Blanks around the unit are dropped: for "64 MB" the rest is " MB", where b is 1 and e is 2,
  // leaving "MB". A rest of blanks alone becomes empty.
  unit = b == std::string::npos ? std::string() : unit.substr(b, e - b + 1);
  std::string lower = tarvo::ToLower(unit);
  static constexpr struct {
    const char* a;
    const char* b;
    int power;
  } kUnits[] = {{"b", "b", 0},  {"k", "kb", 1}, {"m", "mb", 2}, {"g", "gb", 3},
                {"t", "tb", 4}, {"p", "pb", 5}, {"e", "eb", 6}};
  // Each unit has a short and a long spelling, compared in lower case. No entry is empty, so a
  // text of digits alone, such as "64", ends in the unsupported unit error; a plain byte count has
  // to be a JSON number or carry "b".
  for (const auto& u : kUnits) {
    if (lower == u.a || lower == u.b) {
      // Each power adds ten bits, so "64 MB" is 64 times 2^20, or 67,108,864. The highest power is
      // 6, a shift of 60, which stays within 64 bits.
      uint64_t mult = uint64_t{1} << (10 * u.power);
      // Dividing the maximum avoids overflowing in the test itself. For "e" the quotient is 15, so
      // "15e" fits and "16e" is refused.
      if (n != 0 && n > std::numeric_limits<uint64_t>::max() / mult) {
        return Errorf("memory size out of range: {}", s);
      }
      v.value = n * mult;
      return {};
    }
  }
  return Errorf("unsupported unit: {}", unit);
}

Error EncodeValue(const ContextPtr&, const MemoryBytes& v, JsonValue& out) {
  // The unit is not remembered: "64 MB" is written back as the number 67108864.
  out = v.value;
  return {};
}

// --- UDPOverTCPOptions -------------------------------------------------------

void UDPOverTCPOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Field("version", version);
}

Error UDPOverTCPOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  // The bare boolean stands for the whole record, so the version is reset too and none is left
  // over from an earlier decode.
  if (value.is_boolean()) {
    enabled = value.get<bool>();
    version = 0;
    return {};
  }
  UDPOverTCPOptions decoded;
  if (Error err = DecodeFields(ctx, value, decoded)) return err;
  *this = decoded;
  return {};
}

Error UDPOverTCPOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  // Versions 0 and 2 share the short form, so a 2 is written as the bare boolean and reads back as
  // 0. Any other version needs the object, or its number would be lost.
  if (version == 0 || version == 2) {
    out = enabled;
    return {};
  }
  return EncodeFields(ctx, *this, out);
}

// --- DERP records ------------------------------------------------------------

void DERPVerifyClientURLOptions::Fields(FieldVisitor& v) {
  v.Field("url", url, kAlways);
  v.Embed(dialer);
}

Error DERPVerifyClientURLOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  // A bare text is the URL alone. The whole record is reset first, so dialer settings from an
  // earlier decode do not survive.
  if (value.is_string()) {
    *this = DERPVerifyClientURLOptions();
    url = value.get<std::string>();
    return {};
  }
  DERPVerifyClientURLOptions decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  *this = std::move(decoded);
  return {};
}

Error DERPVerifyClientURLOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  return EncodeFields(ctx, *this, out);
}

void DERPSTUNListenOptions::Fields(FieldVisitor& v) {
  v.Field("enabled", enabled);
  v.Embed(listen);
}

Error DERPSTUNListenOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  // A bare integer is a port and also switches the listener on. The object form instead takes
  // "enabled" from its own member.
  if (value.is_number_integer()) {
    // The port is decoded into a local first, so a number the port decoder refuses leaves the
    // record untouched.
    uint16_t port = 0;
    if (Error err = DecodeValue(ctx, value, port)) return err;
    *this = DERPSTUNListenOptions();
    enabled = true;
    listen.listen_port = port;
    return {};
  }
  DERPSTUNListenOptions decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  *this = std::move(decoded);
  return {};
}

// A record that is only "enabled on this port" is written as the bare port,
// which reads back to the same record.
Error DERPSTUNListenOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  // Works on a copy with the port cleared, to find out whether any other listen option is set.
  ListenOptions rest = listen;
  rest.listen_port = 0;
  // The short form is used only if nothing is lost. Enabled on port 3478 with no other option
  // gives 3478. A disabled record stays an object, because a bare port would read back as enabled.
  if (enabled && listen.listen_port != 0 && RecordIsZero(ctx, rest)) {
    out = static_cast<uint64_t>(listen.listen_port);
    return {};
  }
  return EncodeFields(ctx, *this, out);
}

// --- V2Ray transports --------------------------------------------------------

void V2RayHTTPOptions::Fields(FieldVisitor& v) {
  v.Field("host", host);
  v.Field("path", path);
  v.Field("method", method);
  v.Field("headers", headers);
  v.Field("idle_timeout", idle_timeout);
  v.Field("ping_timeout", ping_timeout);
}

void V2RayWebsocketOptions::Fields(FieldVisitor& v) {
  v.Field("path", path);
  v.Field("headers", headers);
  v.Field("max_early_data", max_early_data);
  v.Field("early_data_header_name", early_data_header_name);
}

void V2RayGRPCOptions::Fields(FieldVisitor& v) {
  v.Field("service_name", service_name);
  v.Field("idle_timeout", idle_timeout);
  v.Field("ping_timeout", ping_timeout);
  v.Field("permit_without_stream", permit_without_stream);
}

void V2RayHTTPUpgradeOptions::Fields(FieldVisitor& v) {
  v.Field("host", host);
  v.Field("path", path);
  v.Field("headers", headers);
}

// Only the selector is visited. The variant records are left out because their keys stand beside
// "type" in the same object and are handled by Decode and Encode.
void V2RayTransportOptions::Fields(FieldVisitor& v) { v.Field("type", type, kAlways); }

namespace {
// Shared by Decode and Encode, so both accept the same names. The pointer refers into the given
// record and is valid only as long as that record is. Names are matched exactly, and nullptr means
// unknown.
Record* TransportTarget(V2RayTransportOptions& o, const std::string& type) {
  if (type == "http") return &o.http_options;
  if (type == "ws") return &o.websocket_options;
  // This variant has no members of its own, yet needs a target so that "quic" is not reported as
  // unknown.
  if (type == "quic") return &o.quic_options;
  if (type == "grpc") return &o.grpc_options;
  if (type == "httpupgrade") return &o.httpupgrade_options;
  return nullptr;
}
}  // namespace

Error V2RayTransportOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  V2RayTransportOptions decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  // Must follow the first pass, which supplies the type, and must point into the local record, so
  // that the second pass fills what is moved into place at the end.
  Record* target = TransportTarget(decoded, decoded.type);
  if (target == nullptr) return Errorf("unknown transport type: {}", decoded.type);
  // Reads the same object again, this time for the variant. The already decoded record goes along
  // because "type" belongs to it and not to the target.
  if (Error err = DecodeRemainder(ctx, value, decoded, *target)) return err;
  *this = std::move(decoded);
  return {};
}

Error V2RayTransportOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (type.empty()) return Error::New("missing transport type");
  // The lookup hands out mutable pointers because Decode fills through them. Here the cast only
  // lets Encode share it; nothing is assigned through the pointer in this method.
  auto& self = const_cast<V2RayTransportOptions&>(*this);
  Record* target = TransportTarget(self, type);
  if (target == nullptr) return Errorf("unknown transport type: {}", type);
  // Supplies "type" for the merged object, since the variant record does not list it. Only the
  // chosen variant is written; values held in the others are dropped.
  MemberFrame frame("type", type);
  return MergeObjects(ctx, {&frame, target}, out);
}

// --- ACME DNS-01 -------------------------------------------------------------

void ACMEDNS01AliDNSOptions::Fields(FieldVisitor& v) {
  v.Field("access_key_id", access_key_id);
  v.Field("access_key_secret", access_key_secret);
  v.Field("region_id", region_id);
  v.Field("security_token", security_token);
}

void ACMEDNS01CloudflareOptions::Fields(FieldVisitor& v) {
  v.Field("api_token", api_token);
  v.Field("zone_token", zone_token);
}

void ACMEDNS01ACMEDNSOptions::Fields(FieldVisitor& v) {
  v.Field("username", username);
  v.Field("password", password);
  v.Field("subdomain", subdomain);
  v.Field("server_url", server_url);
}

void ACMEDNS01ChallengeOptions::Fields(FieldVisitor& v) { v.Field("provider", provider, kAlways); }

namespace {
// A new provider needs an entry here, which serves both directions, and a member record in the
// options.
Record* ProviderTarget(ACMEDNS01ChallengeOptions& o, const std::string& provider) {
  if (provider == "alidns") return &o.alidns_options;
  if (provider == "cloudflare") return &o.cloudflare_options;
  if (provider == "acmedns") return &o.acmedns_options;
  return nullptr;
}
}  // namespace

Error ACMEDNS01ChallengeOptions::Decode(const ContextPtr& ctx, const JsonValue& value) {
  ACMEDNS01ChallengeOptions decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  // Chosen only after the first pass has read "provider". A missing provider leaves the name
  // empty, matches nothing and is refused as unknown.
  Record* target = ProviderTarget(decoded, decoded.provider);
  if (target == nullptr) return Errorf("unknown provider type: {}", decoded.provider);
  if (Error err = DecodeRemainder(ctx, value, decoded, *target)) return err;
  *this = std::move(decoded);
  return {};
}

Error ACMEDNS01ChallengeOptions::Encode(const ContextPtr& ctx, JsonValue& out) const {
  // The lookup would refuse an empty name too; testing it first gives a missing provider its own
  // message.
  if (provider.empty()) return Error::New("missing provider type");
  auto& self = const_cast<ACMEDNS01ChallengeOptions&>(*this);
  Record* target = ProviderTarget(self, provider);
  if (target == nullptr) return Errorf("unknown provider type: {}", provider);
  MemberFrame frame("provider", provider);
  return MergeObjects(ctx, {&frame, target}, out);
}

// --- Hysteria2 masquerade ----------------------------------------------------

void Hysteria2MasqueradeFile::Fields(FieldVisitor& v) { v.Field("directory", directory, kAlways); }

void Hysteria2MasqueradeProxy::Fields(FieldVisitor& v) {
  v.Field("url", url, kAlways);
  v.Field("rewrite_host", rewrite_host);
}

void Hysteria2MasqueradeString::Fields(FieldVisitor& v) {
  v.Field("status_code", status_code);
  v.Field("headers", headers);
  v.Field("content", content, kAlways);
}

void Hysteria2Masquerade::Fields(FieldVisitor& v) { v.Field("type", type); }

namespace {
Record* MasqueradeTarget(Hysteria2Masquerade& o, const std::string& type) {
  if (type == "file") return &o.file_options;
  if (type == "proxy") return &o.proxy_options;
  if (type == "string") return &o.string_options;
  return nullptr;
}
}  // namespace

// Takes either a URL as a bare text or an object selected by "type". Both forms fill the same
// record, so later code need not know which was used.
Error Hysteria2Masquerade::Decode(const ContextPtr& ctx, const JsonValue& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto url = ParseURL(text);
    if (!url) return Wrap(url.error(), "invalid masquerade URL");
    Hysteria2Masquerade decoded;
    if (url->scheme == "file") {
      decoded.type = "file";
      // Only the path part of the URL is kept, as the directory to serve.
      decoded.file_options.directory = url->path;
    } else if (url->scheme == "http" || url->scheme == "https") {
      decoded.type = "proxy";
      // The original text is stored, not one rebuilt from the parsed parts, so the URL stays
      // exactly as written. The host rewrite option keeps its default of false; setting it takes
      // the object form.
      decoded.proxy_options.url = text;
    } else {
      return Errorf("unknown masquerade URL scheme: {}", url->scheme);
    }
    *this = std::move(decoded);
    return {};
  }
  Hysteria2Masquerade decoded;
  if (Error err = DecodeFieldsLenient(ctx, value, decoded)) return err;
  // The selected record lies inside the local result, so a failure in the second pass discards
  // both together.
  Record* target = MasqueradeTarget(decoded, decoded.type);
  if (target == nullptr) return Errorf("unknown masquerade type: {}", decoded.type);
  if (Error err = DecodeRemainder(ctx, value, decoded, *target)) return err;
  *this = std::move(decoded);
  return {};
}

// Writes the object form even when the value was read from a URL: a file URL comes back as "type"
// and "directory", which decodes to the same record.
Error Hysteria2Masquerade::Encode(const ContextPtr& ctx, JsonValue& out) const {
  auto& self = const_cast<Hysteria2Masquerade&>(*this);
  Record* target = MasqueradeTarget(self, type);
  // An empty type ends here too, so a masquerade that was never set cannot be encoded on its own.
  if (target == nullptr) return Errorf("unknown masquerade type: {}", type);
  MemberFrame frame("type", type);
  return MergeObjects(ctx, {&frame, target}, out);
}

}  // namespace corvane::option
