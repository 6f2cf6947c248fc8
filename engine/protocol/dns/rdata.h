#pragma once
// Typed views of the record data the engine reads or changes: the EDNS0 OPT
// record and its options (client subnet, padding), SVCB/HTTPS address hints,
// the SOA MINIMUM field, and A/AAAA records.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns {

inline constexpr uint16_t kEDNSClientSubnet = 8;
inline constexpr uint16_t kEDNSPadding = 12;
inline constexpr uint16_t kSVCBIPv4Hint = 4;
inline constexpr uint16_t kSVCBIPv6Hint = 6;

struct EDNSOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EDNSOption&, const EDNSOption&) = default;
};

// OPT record fields.
inline uint16_t OptUDPSize(const RR& opt) { return opt.rclass; }
inline uint8_t OptVersion(const RR& opt) { return static_cast<uint8_t>(opt.ttl >> 16); }
inline bool OptDO(const RR& opt) { return (opt.ttl & 0x8000) != 0; }
// A fresh OPT record owned by the root.
RR NewOpt(uint16_t udp_size, bool do_bit = false);

// The first OPT record of the additional section, or null.
RR* FindOpt(Message& msg);
const RR* FindOpt(const Message& msg);
// Removes every OPT record of the additional section.
void RemoveOpt(Message& msg);

// The options of an OPT record's data; a malformed list is an error.
Result<std::vector<EDNSOption>> ParseEDNSOptions(std::span<const uint8_t> rdata);
void SetEDNSOptions(RR& opt, const std::vector<EDNSOption>& options);

// The client-subnet option (RFC 7871) of a prefix: family, source length,
// scope 0, the masked address cut to the bytes the length covers.
EDNSOption ClientSubnetOption(const Prefix& prefix);
// The prefix a client-subnet option carries.
Result<Prefix> ParseClientSubnet(const EDNSOption& option);

// Drops every padding option from every OPT record.
void StripPadding(Message& msg);

// SVCB/HTTPS: the addresses of the ipv4hint and ipv6hint parameters.
std::vector<IPAddr> SVCBHints(const RR& rr);
// Removes every parameter with that key; a malformed record is left as is.
void RemoveSVCBParam(RR& rr, uint16_t key);

// The MINIMUM field of a SOA record, none when the data is malformed.
std::optional<uint32_t> SOAMinimum(const RR& rr);

// The address of an A or AAAA record (as an IPv6 address for AAAA, mapped or
// not); none for another type.
std::optional<IPAddr> RecordAddress(const RR& rr);
// An A record for an IPv4 address, an AAAA record for an IPv6 one.
RR AddressRecord(std::string name, const IPAddr& addr, uint32_t ttl);

}  // namespace corvane::dns
