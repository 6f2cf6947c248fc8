// Items over addresses, ports, networks and the machine's interfaces.
#include <charconv>
#include <unordered_set>

#include "engine/common/srs/ip_set.h"
#include "engine/route/rule/internal.h"
#include "engine/route/rule/item.h"

namespace corvane::rule {

using internal::StringSet;

// The static is built on first use and lives until exit, so BadPortRangeNode::Cause can hand out a
// raw pointer to its node.
const Error& ErrBadPortRange() {
  static const Error e = Error::New("bad port range");
  return e;
}

// The ports 80 and 443 give "port=[80 443]", a single 80 gives "port=80", and an empty list gives
// "port=[]".
std::string ListText(const std::string& key, const std::vector<std::string>& entries, bool truncated) {
  std::string s = key + "=";
  if (entries.size() == 1) return s + entries[0];
  s += "[";
  // Only a fourth entry triggers the cut: a, b, c, d become "[a b c...]", while three entries are
  // shown whole with a plain bracket.
  size_t shown = truncated && entries.size() > 3 ? 3 : entries.size();
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) s += " ";
    s += entries[i];
  }
  s += shown < entries.size() ? "...]" : "]";
  return s;
}

bool PrefixesOverlap(const Prefix& a, const Prefix& b) {
  // Lengths of different families can't be compared, so a mixed pair is refused before the shorter
  // one is taken. An invalid prefix overlaps nothing.
  if (!a.IsValid() || !b.IsValid() || a.addr.Is4() != b.addr.Is4()) return false;
  int bits = std::min(a.bits, b.bits);
  return Prefix{a.addr, bits}.Masked() == Prefix{b.addr, bits}.Masked();
}

// An invalid address yields false, so a false result alone doesn't prove that an address is
// public.
bool IsNonPublic(const IPAddr& raw) {
  if (!raw.IsValid()) return false;
  IPAddr a = raw.Unmap();
  if (a.Is4()) {
    uint32_t v = srs::V4Value(a);
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x7f000000, 8) ||
           in(0xe0000000, 4) || in(0xa9fe0000, 16) || v == 0;
  }
  auto b = ToAsio(a).to_v6().to_bytes();
  bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  bool loopback = a.IsLoopback();
  // The masks stand for fc00::/7, ff00::/8 and fe80::/10. The last needs two bits of the second
  // byte: febf:: passes as 0xbf & 0xc0 is 0x80, but fec0:: doesn't.
  return (b[0] & 0xfe) == 0xfc || loopback || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         unspecified;
}

namespace {

// Tests one address set against the source or the destination. The text is fixed at construction
// because the set doesn't keep the entries as they were written.
class IPCIDRItem : public RuleItem {
 public:
  IPCIDRItem(bool is_source, std::shared_ptr<const srs::IPSet> set, std::string description)
      : set_(std::move(set)), is_source_(is_source), description_(std::move(description)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags& f) const override {
    // The caller's flag can turn a destination item towards the source for this one call, which is
    // how a rule-set item applies its own setting to the rules inside its sets.
    if (is_source_ || f.ip_cidr_match_source) return set_->Contains(m.source.addr);
    // A destination that is already an address decides alone; resolved addresses are looked at
    // only for a destination that isn't one.
    if (m.destination.IsIP()) return set_->Contains(m.destination.addr);
    // With no address to test, the flag decides the result. This must come before the loop, which
    // would give false for an empty list.
    if (m.destination_addresses.empty()) return f.ip_cidr_accept_empty;
    for (const auto& a : m.destination_addresses) {
      if (set_->Contains(a)) return true;
    }
    return false;
  }
  std::string String() const override { return description_; }
  // Depends only on how the item was built. The per-call flag that redirects Match to the source
  // isn't known here.
  std::shared_ptr<const srs::IPSet> DestinationIPSet() const override { return is_source_ ? nullptr : set_; }

 private:
  std::shared_ptr<const srs::IPSet> set_;
  bool is_source_;
  std::string description_;
};

// Gives a valid address the verdict of IsNonPublic, and for a destination without one accepts a
// single non-public resolved address among many.
class IPIsPrivateItem : public RuleItem {
 public:
  explicit IPIsPrivateItem(bool is_source) : is_source_(is_source) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    const IPAddr& a = is_source_ ? m.source.addr : m.destination.addr;
    if (a.IsValid()) return IsNonPublic(a);
    // A source has no resolved addresses to fall back on, so without a valid address it can't
    // match.
    if (is_source_) return false;
    for (const auto& d : m.destination_addresses) {
      if (IsNonPublic(d)) return true;
    }
    return false;
  }
  std::string String() const override {
    return is_source_ ? "source_ip_is_private=true" : "ip_is_private=true";
  }

 private:
  bool is_source_;
};

class IPAcceptAnyItem : public RuleItem {
 public:
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // Passes once the destination has at least one resolved address, whichever it is. A literal
    // destination address isn't consulted.
    return !m.destination_addresses.empty();
  }
  std::string String() const override { return "ip_accept_any=true"; }
};

class IPVersionItem : public RuleItem {
 public:
  explicit IPVersionItem(bool is_ipv6) : is_ipv6_(is_ipv6) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // Zero means that no version was recorded. A recorded version that differs isn't final: the
    // destination's own address family is still tried below.
    if (m.ip_version != 0 && (m.ip_version == 6) == is_ipv6_) return true;
    if (!m.destination.IsIP()) return false;
    // The negation binds tighter than the comparison, so this asks whether "not IPv4" equals
    // is_ipv6_.
    return !m.destination.addr.Is4() == is_ipv6_;
  }
  std::string String() const override { return is_ipv6_ ? "ip_version=6" : "ip_version=4"; }

 private:
  bool is_ipv6_;
};

// Keeps a bitmap for matching and the decimal texts for String, so the text lists ports in the
// given order, with duplicates. The bitmap costs 8 KiB per item.
class PortItem : public RuleItem {
 public:
  PortItem(bool is_source, const std::vector<uint16_t>& ports) : is_source_(is_source) {
    // Port 443 sets bit 59 of word 6, as 6 * 64 + 59 = 443. The highest port, 65535, lands in word
    // 1023, so no port can index past the array.
    for (uint16_t p : ports) bits_[p / 64] |= uint64_t(1) << (p % 64);
    texts_ = internal::Texts(ports, [](uint16_t p) { return std::to_string(p); });
  }
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    uint16_t p = is_source_ ? m.source.port : m.destination.port;
    return (bits_[p / 64] >> (p % 64)) & 1;
  }
  std::string String() const override { return ListText(is_source_ ? "source_port" : "port", texts_, false); }

 private:
  bool is_source_;
  // One bit per port: a lookup is one load, whatever the list holds.
  uint64_t bits_[1024] = {};
  std::vector<std::string> texts_;
};

// Holds ranges already parsed by NewPortRangeItem and scans them in order. Both ends are
// inclusive, and overlapping ranges do no harm since the first hit ends the scan.
class PortRangeItem : public RuleItem {
 public:
  PortRangeItem(bool is_source, std::vector<std::string> texts,
                std::vector<std::pair<uint16_t, uint16_t>> ranges)
      : is_source_(is_source), texts_(std::move(texts)), ranges_(std::move(ranges)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    uint16_t p = is_source_ ? m.source.port : m.destination.port;
    for (const auto& [lo, hi] : ranges_) {
      if (lo <= p && p <= hi) return true;
    }
    return false;
  }
  std::string String() const override {
    return ListText(is_source_ ? "source_port_range" : "port_range", texts_, false);
  }

 private:
  bool is_source_;
  std::vector<std::string> texts_;
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

class NetworkItem : public RuleItem {
 public:
  explicit NetworkItem(const std::vector<std::string>& networks) : networks_(networks), set_(networks) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    return set_.Contains(m.network);
  }
  std::string String() const override { return ListText("network", networks_, false); }

 private:
  // Kept beside the set because String needs the order of the list, which a hashed set would lose.
  std::vector<std::string> networks_;
  StringSet set_;
};

std::string TypeText(option::InterfaceType t) { return option::InterfaceTypeString(t); }

class NetworkTypeItem : public RuleItem {
 public:
  NetworkTypeItem(NetworkManagerPtr nm, std::vector<option::InterfaceType> types)
      : nm_(std::move(nm)), types_(std::move(types)) {}
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    // Asked on each match and not cached, so a change of the default interface takes effect
    // without rebuilding the rule.
    auto iface = nm_->DefaultNetworkInterface();
    if (!iface) return false;
    for (auto t : types_) {
      // The two enums are compared by number, so their values must stay in step: renumbering one
      // side alone would quietly change which interfaces match.
      if (uint8_t(t) == uint8_t(iface->type)) return true;
    }
    return false;
  }
  std::string String() const override {
    return ListText("network_type", internal::Texts(types_, TypeText), false);
  }

 private:
  NetworkManagerPtr nm_;
  std::vector<option::InterfaceType> types_;
};

// Serves both network flags; expensive_ picks the field to read and the text to show. No default
// interface means no match.
class NetworkFlagItem : public RuleItem {
 public:
  NetworkFlagItem(NetworkManagerPtr nm, bool expensive) : nm_(std::move(nm)), expensive_(expensive) {}
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    auto iface = nm_->DefaultNetworkInterface();
    return iface && (expensive_ ? iface->expensive : iface->constrained);
  }
  std::string String() const override {
    return expensive_ ? "network_is_expensive=true" : "network_is_constrained=true";
  }

 private:
  NetworkManagerPtr nm_;
  bool expensive_;
};

std::string EntryText(const std::string& key, const std::vector<Prefix>& prefixes) {
  std::string s = key + "=";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) s += ",";
    s += prefixes[i].String();
  }
  return s;
}

// One overlapping pair is enough, and an empty list on either side gives false. Items that need
// all their prefixes to hold must call this once per prefix.
bool AnyOverlap(const std::vector<Prefix>& configured, const std::vector<Prefix>& actual) {
  for (const auto& c : configured) {
    for (const auto& a : actual) {
      if (PrefixesOverlap(c, a)) return true;
    }
  }
  return false;
}

class InterfaceAddressItem : public RuleItem {
 public:
  InterfaceAddressItem(NetworkManagerPtr nm, option::StringMap<std::vector<Prefix>> map)
      : nm_(std::move(nm)), map_(std::move(map)) {}
  // Each named interface must exist and overlap at least one of its own prefixes. An empty map
  // would match everything, but AddModeAndNetworkItems builds no item for one.
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    auto interfaces = nm_->InterfaceFinder();
    for (const auto& [name, prefixes] : map_) {
      auto it =
          std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
      if (it == interfaces.end() || !AnyOverlap(prefixes, it->addresses)) return false;
    }
    return true;
  }
  std::string String() const override {
    std::vector<std::string> entries;
    for (const auto& [name, prefixes] : map_) entries.push_back(EntryText(name, prefixes));
    std::string s;
    // The blank goes in only once s has text, so the list has no leading separator.
    for (const auto& e : entries) s += (s.empty() ? "" : " ") + e;
    return "interface_address=[" + s + "]";
  }

 private:
  NetworkManagerPtr nm_;
  option::StringMap<std::vector<Prefix>> map_;
};

class NetworkInterfaceAddressItem : public RuleItem {
 public:
  NetworkInterfaceAddressItem(NetworkManagerPtr nm, option::InterfaceTypeAddressMap map)
      : nm_(std::move(nm)), map_(std::move(map)) {}
  // Works by interface type rather than name: for each listed type, some interface of that type
  // must overlap one of the type's prefixes. Different types may be satisfied by different
  // interfaces.
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    auto interfaces = nm_->NetworkInterfaces();
    auto mine = nm_->MyInterfaces();
    for (const auto& [type, prefixes] : map_) {
      bool pass = false;
      for (const auto& i : interfaces) {
        // Interfaces reported by MyInterfaces are passed over, so their addresses can't fulfil a
        // condition meant for the others.
        if (std::find(mine.begin(), mine.end(), i.name) != mine.end()) continue;
        if (uint8_t(i.type) != uint8_t(type)) continue;
        if (AnyOverlap(prefixes, i.addresses)) {
          pass = true;
          break;
        }
      }
      // One unmet type fails the whole item, so the remaining types needn't be tried.
      if (!pass) return false;
    }
    return true;
  }
  std::string String() const override {
    std::string s;
    for (const auto& [type, prefixes] : map_)
      s += (s.empty() ? "" : " ") + EntryText(TypeText(type), prefixes);
    return "network_interface_address=[" + s + "]";
  }

 private:
  NetworkManagerPtr nm_;
  option::InterfaceTypeAddressMap map_;
};

class DefaultInterfaceAddressItem : public RuleItem {
 public:
  DefaultInterfaceAddressItem(NetworkManagerPtr nm, std::vector<Prefix> prefixes)
      : nm_(std::move(nm)), prefixes_(std::move(prefixes)) {}
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    auto iface = nm_->DefaultNetworkInterface();
    if (!iface) return false;
    for (const auto& p : prefixes_) {
      // Passing a list of one makes each prefix count on its own. Handing over prefixes_ whole
      // would turn "all must overlap" into "any may overlap".
      if (!AnyOverlap({p}, iface->addresses)) return false;
    }
    return true;
  }
  std::string String() const override {
    return ListText("default_interface_address",
                    internal::Texts(prefixes_, [](const Prefix& p) { return p.String(); }), true);
  }

 private:
  NetworkManagerPtr nm_;
  std::vector<Prefix> prefixes_;
};

// Its own text, recognised as ErrBadPortRange by Is.
class BadPortRangeNode : public ErrorNode {
 public:
  explicit BadPortRangeNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  // The pointer is borrowed from the static error, which outlives this node, so nothing is owned
  // or freed here.
  const ErrorNode* Cause() const override { return ErrBadPortRange().node(); }

 private:
  std::string text_;
};

Error BadPortRange(std::string text) { return Error(std::make_shared<BadPortRangeNode>(std::move(text))); }

// Takes the one side to parse in part and the whole range in text, which is used for messages
// only. The value out is written on success alone, so the caller's default stays put on failure.
Error ParsePort(std::string_view part, const std::string& text, uint16_t& out) {
  // Decimal digits only: no sign, no blanks.
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Parsing must use up the whole part: "80x" stops at the x and is a syntax error. An overlong
  // number still has its digits consumed, so it gets past this test to the range check.
  if (part.empty() || part[0] < '0' || part[0] > '9' || ec == std::errc::invalid_argument ||
      ptr != part.data() + part.size()) {
    return BadPortRange(fmt::format("bad port range: {}: parse \"{}\": invalid syntax", text, part));
  }
  // Both tests are needed: 65536 fits an unsigned and is caught by the comparison, while a number
  // too big for unsigned is reported through ec.
  if (ec == std::errc::result_out_of_range || value > 65535) {
    return BadPortRange(fmt::format("bad port range: {}: parse \"{}\": value out of range", text, part));
  }
  out = uint16_t(value);
  return {};
}

}  // namespace

// Accepts prefixes and bare addresses in one list. The first entry that is neither fails the whole
// item, and the error gives its index, counted from 0.
Result<ItemPtr> NewIPCIDRItem(bool is_source, const std::vector<std::string>& entries) {
  srs::IPSetBuilder builder;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto p = Prefix::Parse(entries[i])) {
      builder.AddPrefix(*p);
    } else if (auto a = IPAddr::Parse(entries[i])) {
      builder.AddAddress(*a);
    } else {
      return Errorf("parse [{}]: invalid prefix \"{}\"", i, entries[i]);
    }
  }
  auto set = std::make_shared<const srs::IPSet>(builder.Build());
  std::string key = is_source ? "source_ip_cidr" : "ip_cidr";
  return ItemPtr(std::make_unique<IPCIDRItem>(is_source, std::move(set), ListText(key, entries, true)));
}

// The set arrives ready-made without its source entries, so the text can only show a placeholder.
ItemPtr NewRawIPCIDRItem(bool is_source, std::shared_ptr<const srs::IPSet> set) {
  std::string text = is_source ? "source_ip_cidr=<binary>" : "ip_cidr=<binary>";
  return std::make_unique<IPCIDRItem>(is_source, std::move(set), std::move(text));
}

ItemPtr NewIPIsPrivateItem(bool is_source) { return std::make_unique<IPIsPrivateItem>(is_source); }
ItemPtr NewIPAcceptAnyItem() { return std::make_unique<IPAcceptAnyItem>(); }
ItemPtr NewIPVersionItem(bool is_ipv6) { return std::make_unique<IPVersionItem>(is_ipv6); }
ItemPtr NewPortItem(bool is_source, const std::vector<uint16_t>& ports) {
  return std::make_unique<PortItem>(is_source, ports);
}

// Each text needs a colon; a single port such as "80" is refused here and belongs in the plain
// port list.
Result<ItemPtr> NewPortRangeItem(bool is_source, const std::vector<std::string>& texts) {
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  for (const auto& t : texts) {
    // The split is at the first colon, so "1:2:3" leaves "2:3" on the right, which ParsePort
    // rejects.
    auto colon = t.find(':');
    if (colon == std::string::npos) return BadPortRange("bad port range: " + t);
    std::string_view left = std::string_view(t).substr(0, colon),
                     right = std::string_view(t).substr(colon + 1);
    // The defaults fill an omitted side: ":1024" means 0 to 1024, "1024:" means 1024 to 65535, and
    // ":" alone covers all ports.
    uint16_t lo = 0, hi = 65535;
    if (!left.empty()) {
      if (Error e = ParsePort(left, t, lo)) return e;
    }
    if (!right.empty()) {
      if (Error e = ParsePort(right, t, hi)) return e;
    }
    ranges.emplace_back(lo, hi);
  }
  return ItemPtr(std::make_unique<PortRangeItem>(is_source, texts, std::move(ranges)));
}

ItemPtr NewNetworkItem(const std::vector<std::string>& networks) {
  return std::make_unique<NetworkItem>(networks);
}
ItemPtr NewNetworkTypeItem(NetworkManagerPtr nm, const std::vector<option::InterfaceType>& types) {
  return std::make_unique<NetworkTypeItem>(std::move(nm), types);
}
ItemPtr NewNetworkIsExpensiveItem(NetworkManagerPtr nm) {
  // The boolean selects the flag: true reads expensive, false reads constrained.
  return std::make_unique<NetworkFlagItem>(std::move(nm), true);
}
ItemPtr NewNetworkIsConstrainedItem(NetworkManagerPtr nm) {
  return std::make_unique<NetworkFlagItem>(std::move(nm), false);
}
ItemPtr NewInterfaceAddressItem(NetworkManagerPtr nm, const option::StringMap<std::vector<Prefix>>& map) {
  return std::make_unique<InterfaceAddressItem>(std::move(nm), map);
}
ItemPtr NewNetworkInterfaceAddressItem(NetworkManagerPtr nm, const option::InterfaceTypeAddressMap& map) {
  return std::make_unique<NetworkInterfaceAddressItem>(std::move(nm), map);
}
ItemPtr NewDefaultInterfaceAddressItem(NetworkManagerPtr nm, const std::vector<Prefix>& prefixes) {
  return std::make_unique<DefaultInterfaceAddressItem>(std::move(nm), prefixes);
}

}  // namespace corvane::rule
