/*
 * Reads and rewrites the raw data bytes of DNS records, turning them into options, prefixes and
 * addresses and back. EDNS options and SVCB parameters share one layout, a 16-bit code, a 16-bit
 * length and that many bytes, so the loops over them step by 4 plus the length. Malformed input
 * ends in an error, an empty optional, a shortened list or an untouched record, depending on the
 * function. No state is kept between calls.
 */
#include "engine/protocol/dns/rdata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/big_endian.h"

namespace corvane::dns {
namespace {

// Length of the uncompressed wire name at the start of `d`, 0 if malformed.
size_t NameLength(std::span<const uint8_t> d) {
  // Steps from label to label, each a length byte plus that many bytes, and counts the closing
  // zero too. The bytes 3 'f' 'o' 'o' 0 give 5; the root name alone gives 1.
  size_t i = 0;
  while (i < d.size()) {
    if (d[i] == 0) return i + 1;
    // A label holds at most 63 bytes; larger values mark compression pointers or reserved forms,
    // which an uncompressed name cannot contain.
    if (d[i] > 63) return 0;
    i += 1 + d[i];
  }
  // Also reached when the last label's length points past the end, since i then lands beyond
  // d.size().
  return 0;
}

// Offset of the first SVCB parameter (after priority and target), 0 when the
// record is too short to have one.
size_t SVCBParamsStart(const RR& rr) {
  // Two bytes of priority and the one-byte root name make 3 the shortest possible record.
  if (rr.rdata.size() < 3) return 0;
  size_t len = NameLength(std::span<const uint8_t>(rr.rdata).subspan(2));
  if (len == 0) return 0;
  // Equals the data size when the record has no parameters; the callers' loops then do not run.
  return 2 + len;
}

}  // namespace

RR NewOpt(uint16_t udp_size, bool do_bit) {
  RR rr;
  rr.name = ".";
  rr.type = kTypeOPT;
  // An OPT record reuses the fixed fields: the class carries the UDP payload size and bit 15 of
  // the TTL is the DO flag. The version bits, 16 to 23, stay 0.
  rr.rclass = udp_size;
  rr.ttl = do_bit ? 0x8000 : 0;
  return rr;
}

// The pointer aims into msg.extra, so it must not be kept across a change that adds or removes
// records there.
RR* FindOpt(Message& msg) {
  for (auto& rr : msg.extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

const RR* FindOpt(const Message& msg) {
  for (const auto& rr : msg.extra) {
    if (rr.type == kTypeOPT) return &rr;
  }
  return nullptr;
}

void RemoveOpt(Message& msg) {
  std::erase_if(msg.extra, [](const RR& rr) { return rr.type == kTypeOPT; });
}

Result<std::vector<EDNSOption>> ParseEDNSOptions(std::span<const uint8_t> d) {
  std::vector<EDNSOption> out;
  size_t i = 0;
  while (i < d.size()) {
    // A tail of one to three bytes cannot hold a code and a length, so it is an error and is not
    // skipped. Empty data gives an empty list.
    if (i + 4 > d.size()) return ErrShortRead();
    size_t len = tarvo::LoadBE16(d, i + 2);
    if (i + 4 + len > d.size()) return ErrShortRead();
    out.push_back(
        {tarvo::LoadBE16(d, i), std::vector<uint8_t>(d.begin() + static_cast<ptrdiff_t>(i + 4),
                                                     d.begin() + static_cast<ptrdiff_t>(i + 4 + len))});
    i += 4 + len;
  }
  return out;
}

// Replaces the whole data, so a caller that wants to keep existing options has to pass them in
// again. An empty list leaves the record without data.
void SetEDNSOptions(RR& opt, const std::vector<EDNSOption>& options) {
  opt.rdata.clear();
  for (const auto& o : options) {
    tarvo::AppendBE16(opt.rdata, o.code);
    tarvo::AppendBE16(opt.rdata, static_cast<uint16_t>(o.data.size()));
    opt.rdata.insert(opt.rdata.end(), o.data.begin(), o.data.end());
  }
}

EDNSOption ClientSubnetOption(const Prefix& prefix) {
  EDNSOption o;
  o.code = kEDNSClientSubnet;
  bool v4 = prefix.addr.Is4();
  // The clamp keeps the byte count below within the address: at most 4 for IPv4 and 16 for IPv6.
  int bits = std::clamp(prefix.bits, 0, v4 ? 32 : 128);
  tarvo::AppendBE16(o.data, v4 ? 1 : 2);
  o.data.push_back(static_cast<uint8_t>(bits));
  o.data.push_back(0);
  Prefix masked{prefix.addr, bits};
  masked = masked.Masked();
  // Rounds up to whole bytes: /20 and /24 both take 3, and /0 takes none.
  size_t n = (static_cast<size_t>(bits) + 7) / 8;
  if (v4) {
    auto a = masked.addr.As4();
    o.data.insert(o.data.end(), a.begin(), a.begin() + static_cast<ptrdiff_t>(n));
  } else {
    const auto& a = masked.addr.As16();
    o.data.insert(o.data.end(), a.begin(), a.begin() + static_cast<ptrdiff_t>(n));
  }
  return o;
}

Result<Prefix> ParseClientSubnet(const EDNSOption& option) {
  const auto& d = option.data;
  if (option.code != kEDNSClientSubnet || d.size() < 4) return Error::New("dns: bad client subnet option");
  uint16_t family = tarvo::LoadBE16(d, 0);
  int bits = d[2];
  // A family other than 1 or 2 gives size 0, which the check below rejects.
  size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  size_t n = d.size() - 4;
  // The address must have exactly the bytes its prefix length needs, so an IPv4 /20 with two or
  // four bytes is refused. The bound on n also keeps the copies below inside their arrays.
  if (size == 0 || bits > static_cast<int>(size * 8) || n > size ||
      n != (static_cast<size_t>(bits) + 7) / 8) {
    return Error::New("dns: bad client subnet option");
  }
  Prefix p;
  p.bits = bits;
  if (size == 4) {
    std::array<uint8_t, 4> a{};
    // Bytes the option leaves out stay zero from the array's initialiser.
    std::copy(d.begin() + 4, d.end(), a.begin());
    p.addr = IPAddr::From4(a);
  } else {
    std::array<uint8_t, 16> a{};
    std::copy(d.begin() + 4, d.end(), a.begin());
    p.addr = IPAddr::From16(a);
  }
  return p;
}

void StripPadding(Message& msg) {
  for (auto& rr : msg.extra) {
    if (rr.type != kTypeOPT) continue;
    auto options = ParseEDNSOptions(rr.rdata);
    // An option list that does not parse is left as it came.
    if (!options.ok()) continue;
    size_t before = options->size();
    std::erase_if(*options, [](const EDNSOption& o) { return o.code == kEDNSPadding; });
    // The data is rebuilt only when padding was found.
    if (options->size() != before) SetEDNSOptions(rr, *options);
  }
}

std::vector<IPAddr> SVCBHints(const RR& rr) {
  std::vector<IPAddr> out;
  if (rr.type != kTypeHTTPS && rr.type != kTypeSVCB) return out;
  size_t i = SVCBParamsStart(rr);
  if (i == 0) return out;
  const auto& d = rr.rdata;
  while (i + 4 <= d.size()) {
    uint16_t key = tarvo::LoadBE16(d, i);
    size_t len = tarvo::LoadBE16(d, i + 2);
    size_t v = i + 4;
    // A parameter that runs past the end stops the walk, and the hints gathered so far are still
    // returned.
    if (v + len > d.size()) break;
    if (key == kSVCBIPv4Hint) {
      // Takes whole addresses only: a length of 10 yields two and ignores the last 2 bytes.
      for (size_t k = 0; k + 4 <= len; k += 4) {
        std::array<uint8_t, 4> a{};
        std::memcpy(a.data(), d.data() + v + k, 4);
        out.push_back(IPAddr::From4(a));
      }
    } else if (key == kSVCBIPv6Hint) {
      for (size_t k = 0; k + 16 <= len; k += 16) {
        std::array<uint8_t, 16> a{};
        std::memcpy(a.data(), d.data() + v + k, 16);
        out.push_back(IPAddr::From16(a));
      }
    }
    i = v + len;
  }
  return out;
}

void RemoveSVCBParam(RR& rr, uint16_t key) {
  size_t start = SVCBParamsStart(rr);
  if (start == 0) return;
  const auto& d = rr.rdata;
  // Check the whole list first so a malformed record stays untouched.
  size_t i = start;
  while (i < d.size()) {
    if (i + 4 > d.size()) return;
    // An overlong length pushes i past the end, which the comparison after the loop catches.
    i += 4 + tarvo::LoadBE16(d, i + 2);
  }
  if (i != d.size()) return;
  // d refers to rr.rdata, so the result is built aside and moved in at the end. It starts with the
  // priority and target unchanged.
  std::vector<uint8_t> out(d.begin(), d.begin() + static_cast<ptrdiff_t>(start));
  for (i = start; i < d.size();) {
    size_t next = i + 4 + tarvo::LoadBE16(d, i + 2);
    if (tarvo::LoadBE16(d, i) != key) {
      out.insert(out.end(), d.begin() + static_cast<ptrdiff_t>(i), d.begin() + static_cast<ptrdiff_t>(next));
    }
    i = next;
  }
  rr.rdata = std::move(out);
}

std::optional<uint32_t> SOAMinimum(const RR& rr) {
  if (rr.type != kTypeSOA) return std::nullopt;
  std::span<const uint8_t> d = rr.rdata;
  size_t a = NameLength(d);
  if (a == 0) return std::nullopt;
  size_t b = NameLength(d.subspan(a));
  // The two names are followed by five 32-bit fields, 20 bytes in all, with MINIMUM last. The
  // exact comparison refuses both cut-off data and trailing bytes.
  if (b == 0 || d.size() != a + b + 20) return std::nullopt;
  size_t off = d.size() - 4;
  return (static_cast<uint32_t>(d[off]) << 24) | (static_cast<uint32_t>(d[off + 1]) << 16) |
         (static_cast<uint32_t>(d[off + 2]) << 8) | d[off + 3];
}

std::optional<IPAddr> RecordAddress(const RR& rr) {
  // The exact size makes the fixed-length copy valid; an A record of any other length yields no
  // address.
  if (rr.type == kTypeA && rr.rdata.size() == 4) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), rr.rdata.data(), 4);
    return IPAddr::From4(a);
  }
  if (rr.type == kTypeAAAA && rr.rdata.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), rr.rdata.data(), 16);
    return IPAddr::From16(a);
  }
  return std::nullopt;
}

RR AddressRecord(std::string name, const IPAddr& addr, uint32_t ttl) {
  RR rr;
  rr.name = std::move(name);
  rr.rclass = kClassINET;
  rr.ttl = ttl;
  if (addr.Is4()) {
    rr.type = kTypeA;
    auto a = addr.As4();
    rr.rdata.assign(a.begin(), a.end());
  } else {
    rr.type = kTypeAAAA;
    const auto& a = addr.As16();
    rr.rdata.assign(a.begin(), a.end());
  }
  return rr;
}

}  // namespace corvane::dns
