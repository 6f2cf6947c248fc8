/*
 * Decodes a binary rule-set into option structures. Read checks the uncompressed header of magic
 * bytes and version, Inflate unpacks the rest into memory, and a Reader walks that body front to
 * back, with logical rules recursing into their members. The first error ends the read. Element
 * counts are held against the bytes left before their elements are read. With recover set, the
 * text lists behind the tries and address ranges are rebuilt next to the matchers.
 */
#include "engine/common/srs/read.h"

#include <zlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/srs/domain_set.h"
#include "engine/common/srs/ip_set.h"

namespace corvane::srs {

// Input ended where a new value would begin; ErrUnexpectedEOF is for input that ends inside one.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrInvalidArgument() {
  static const Error e = Error::New("invalid argument");
  return e;
}
// The text spells out kMaxBodyBytes as a size, so the two have to change together.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("rule-set body larger than 64 MiB");
  return e;
}

namespace {

// The byte in front of each item of a default rule. The values are part of the file format, so
// renumbering one would misread existing files.
enum ItemCode : uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomain = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIPCIDR = 5,
  kIPCIDR = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWIFISSID = 14,
  kWIFIBSSID = 15,
  kAdGuardDomain = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  kNetworkInterfaceAddress = 21,
  kDefaultInterfaceAddress = 22,
  kFinal = 255,
};

// Inflates the whole body up to the cap. Data after a broken or cut stream is
// simply absent; the reader reports the cause only if it needs bytes from
// there, as a lazy reader would.
struct Body {
  std::string data;
  Error tail;  // why the body ends where it does (none: the stream ended cleanly)
};

Body Inflate(std::string_view in) {
  Body body;
  if (in.empty()) {
    // A compressed stream starts with its header: none at all is a cut stream.
    body.tail = ErrUnexpectedEOF();
    return body;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    body.tail = Error::New("zlib: out of memory");
    return body;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  char chunk[16384];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof(chunk) - zs.avail_out;
    // The chunk is cut to the room left under kMaxBodyBytes, and only output beyond that sets the
    // tail. A body of exactly that size passes.
    size_t room = kMaxBodyBytes - body.data.size();
    body.data.append(chunk, std::min(got, room));
    if (got > room) {
      body.tail = ErrBodyTooLarge();
      return body;
    }
    if (rc == Z_STREAM_END) return body;
    // Z_OK with the input used up goes round once more; as the output chunk is fresh each time,
    // the next call then reports Z_BUF_ERROR.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      body.tail = ErrUnexpectedEOF();  // the stream was cut
    } else {
      body.tail = Error::New(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
    }
    return body;
  }
}

// A cursor over an inflated body. It holds a view of Body::data, so the Body must outlive it; Text
// copies its bytes out, while views from Full point into the body.
class Reader {
 public:
  Reader(const Body& body, bool recover) : data_(body.data), tail_(body.tail), recover_(recover) {}

  size_t Left() const { return data_.size() - pos_; }

  // The tail goes first: when inflating stopped early, that is the real cause of the missing
  // bytes. Otherwise partial tells whether some of the value was there.
  Error End(bool partial) const {
    if (tail_) return tail_;
    return partial ? ErrUnexpectedEOF() : ErrEOF();
  }

  Error Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return End(false);
    b = uint8_t(data_[pos_++]);
    return {};
  }

  Error Full(size_t n, std::string_view& out) {
    if (Left() < n) {
      // Worked out before pos_ moves, since Left() is 0 afterwards. On a body that ended cleanly,
      // asking for 8 bytes with 3 left gives the unexpected EOF, with none left the plain one.
      Error e = End(Left() > 0);
      pos_ = data_.size();
      return e;
    }
    out = std::string_view(data_).substr(pos_, n);
    pos_ += n;
    return {};
  }

  // Seven bits per byte, lowest group first, the high bit meaning that more follows: 0xAC 0x02 is
  // 44 + (2 << 7) = 300.
  Error Uvarint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return End(i > 0);
      uint8_t b = uint8_t(data_[pos_++]);
      if (b < 0x80) {
        // The tenth byte is shifted by 63, so only its lowest bit fits. Ten bytes without an end
        // also reach the overflow error.
        if (i == 9 && b > 1) break;
        v |= uint64_t(b) << (7 * i);
        return {};
      }
      v |= uint64_t(b & 0x7f) << (7 * i);
    }
    return Error::New("binary: varint overflows a 64-bit integer");
  }

  // A count of elements each taking at least `each` bytes must fit in what is left.
  Error Count(uint64_t& n, size_t each, const char* what) {
    if (Error e = Uvarint(n)) return e;
    return CheckCount(n, each, what);
  }
  Error CheckCount(uint64_t n, size_t each, const char* what) {
    // Dividing keeps the test from overflowing, which n * each could do for a huge n. With 17
    // bytes left and 8 per element, 2 pass and 3 fail.
    if (n > Left() / each) {
      return Errorf("{} count {} exceeds the {} bytes left", what, n, Left());
    }
    return {};
  }

  Error Text(std::string& s) {
    uint64_t n;
    if (Error e = Count(n, 1, "text length")) return e;
    std::string_view v;
    if (Error e = Full(n, v)) return e;
    s.assign(v);
    return {};
  }

  Error TextList(std::vector<std::string>& out) {
    uint64_t n;
    // Even an empty text takes its one length byte. The list is built apart, so out is unchanged
    // after an error.
    if (Error e = Count(n, 1, "list")) return e;
    std::vector<std::string> list;
    for (uint64_t i = 0; i < n; ++i) {
      std::string s;
      if (Error e = Text(s)) return e;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return {};
  }

  Error U16(uint16_t& v) {
    std::string_view b;
    if (Error e = Full(2, b)) return e;
    v = uint16_t(uint8_t(b[0]) << 8 | uint8_t(b[1]));
    return {};
  }

  Error U16List(std::vector<uint16_t>& out) {
    uint64_t n;
    if (Error e = Count(n, 2, "list")) return e;
    std::vector<uint16_t> list;
    for (uint64_t i = 0; i < n; ++i) {
      uint16_t v;
      if (Error e = U16(v)) return e;
      list.push_back(v);
    }
    out = std::move(list);
    return {};
  }

  Error Address(IPAddr& addr) {
    std::string s;
    if (Error e = Text(s)) return e;
    // The length picks the family. Another length gives an invalid address rather than an error,
    // and since its bytes are consumed the reader stays in step.
    if (s.size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(s.begin(), s.end(), b.begin());
      addr = FromAsio(boost::asio::ip::address_v4(b));
    } else if (s.size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(s.begin(), s.end(), b.begin());
      addr = FromAsio(boost::asio::ip::address_v6(b));
    } else {
      addr = IPAddr();
    }
    return {};
  }

  Error PrefixValue(Prefix& p) {
    IPAddr a;
    if (Error e = Address(a)) return e;
    uint8_t bits = 0;
    if (Error e = Byte(bits)) return e;
    // As with addresses, a bad value becomes an empty Prefix and not an error. The bits byte is
    // consumed either way.
    if (!a.IsValid() || bits > a.BitLen()) {
      p = Prefix{};
    } else {
      p = Prefix{a, bits};
    }
    return {};
  }

  Error PrefixList(std::vector<Prefix>& out) {
    uint64_t n;
    if (Error e = Count(n, 2, "prefix")) return e;
    std::vector<Prefix> list;
    for (uint64_t i = 0; i < n; ++i) {
      Prefix p;
      if (Error e = PrefixValue(p)) return e;
      list.push_back(p);
    }
    out = std::move(list);
    return {};
  }

  Error U64Words(std::vector<uint64_t>& out) {
    uint64_t n;
    if (Error e = Count(n, 8, "bitmap word")) return e;
    std::vector<uint64_t> words;
    // Count has tied n to the bytes at hand, so the reservation cannot exceed the body.
    words.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view b;
      if (Error e = Full(8, b)) return e;
      uint64_t v = 0;
      for (char c : b) v = v << 8 | uint8_t(c);
      words.push_back(v);
    }
    out = std::move(words);
    return {};
  }

  Result<SuccinctSet> Trie() {
    uint8_t version = 0;
    if (Error e = Byte(version)) return e;
    std::vector<uint64_t> leaves, bitmap;
    if (Error e = U64Words(leaves)) return e;
    if (Error e = U64Words(bitmap)) return e;
    uint64_t n;
    if (Error e = Count(n, 1, "label")) return e;
    std::string_view labels;
    if (Error e = Full(n, labels)) return e;
    return SuccinctSet::FromArrays(std::move(leaves), std::move(bitmap), std::string(labels));
  }

  // Ranges are passed on in file order, without sorting or merging. A pair that mixes families or
  // has an invalid end is dropped.
  Result<std::shared_ptr<const IPSet>> RangeSet() {
    uint8_t version = 0;
    if (Error e = Byte(version)) return e;
    if (version != 1) return ErrInvalidArgument();
    std::string_view b;
    if (Error e = Full(8, b)) return e;
    // The count here is eight big-endian bytes, not a varint, so it goes through CheckCount
    // instead of Count.
    uint64_t n = 0;
    for (char c : b) n = n << 8 | uint8_t(c);
    if (Error e = CheckCount(n, 2, "range")) return e;
    std::vector<std::pair<uint32_t, uint32_t>> v4;
    std::vector<std::pair<U128, U128>> v6;
    for (uint64_t i = 0; i < n; ++i) {
      IPAddr from, to;
      if (Error e = Address(from)) return e;
      if (Error e = Address(to)) return e;
      if (from.Is4() && to.Is4()) {
        v4.emplace_back(V4Value(from), V4Value(to));
      } else if (from.Is6() && to.Is6()) {
        v6.emplace_back(V6Value(from), V6Value(to));
      }
    }
    return std::make_shared<const IPSet>(IPSet::FromRanges(std::move(v4), std::move(v6)));
  }

  // Reads items, a code byte and then its payload, until kFinal, the only way out without an
  // error. A list item that appears twice replaces the earlier list.
  Error DefaultRule(option::DefaultHeadlessRule& r) {
    uint8_t last = 0;
    while (true) {
      uint8_t code = 0;
      if (Error e = Byte(code)) return e;
      Error err;
      switch (code) {
        case kQueryType: {
          std::vector<uint16_t> v;
          err = U16List(v);
          r.query_type.clear();
          for (uint16_t t : v) r.query_type.push_back(option::DNSQueryType(t));
          break;
        }
        case kNetwork:
          err = TextList(r.network);
          break;
        case kDomain: {
          auto set = Trie();
          if (!set) return set.error();
          auto m = std::make_shared<const DomainMatcher>(std::move(*set));
          if (recover_) {
            // Restore appends to the suffix list, so one left by an earlier kDomain item has to go
            // first.
            r.domain.clear();
            r.domain_suffix.clear();
            // A trie stores shared beginnings once, but the lists spell them out, so the output
            // gets its own cap.
            err = m->Restore(r.domain, r.domain_suffix, kMaxBodyBytes);
          }
          r.domain_matcher = m;
          break;
        }
        case kDomainKeyword:
          err = TextList(r.domain_keyword);
          break;
        case kDomainRegex:
          err = TextList(r.domain_regex);
          break;
        case kSourceIPCIDR:
        case kIPCIDR: {
          // Both codes carry the same payload; the code only picks the fields. The range set
          // itself is kept with or without recover.
          auto set = RangeSet();
          if (!set) return set.error();
          auto& list = code == kIPCIDR ? r.ip_cidr : r.source_ip_cidr;
          if (recover_) list = (*set)->PrefixStrings();
          (code == kIPCIDR ? r.ip_set : r.source_ip_set) = *set;
          break;
        }
        case kSourcePort:
          err = U16List(r.source_port);
          break;
        case kSourcePortRange:
          err = TextList(r.source_port_range);
          break;
        case kPort:
          err = U16List(r.port);
          break;
        case kPortRange:
          err = TextList(r.port_range);
          break;
        case kProcessName:
          err = TextList(r.process_name);
          break;
        case kProcessPath:
          err = TextList(r.process_path);
          break;
        case kPackageName:
          err = TextList(r.package_name);
          break;
        case kWIFISSID:
          err = TextList(r.wifi_ssid);
          break;
        case kWIFIBSSID:
          err = TextList(r.wifi_bssid);
          break;
        case kAdGuardDomain: {
          auto set = Trie();
          if (!set) return set.error();
          auto m = std::make_shared<const AdGuardMatcher>(std::move(*set));
          if (recover_) {
            auto lines = m->Lines(kMaxBodyBytes);
            if (!lines) return lines.error();
            r.adguard_domain = std::move(*lines);
          }
          r.adguard_domain_matcher = m;
          break;
        }
        case kProcessPathRegex:
          err = TextList(r.process_path_regex);
          break;
        case kNetworkType: {
          uint64_t n;
          if (Error e = Count(n, 1, "list")) return e;
          std::string_view b;
          if (Error e = Full(n, b)) return e;
          r.network_type.clear();
          for (char c : b) r.network_type.push_back(option::InterfaceType(uint8_t(c)));
          break;
        }
        case kNetworkIsExpensive:
          // The presence of the item is the value; no payload follows.
          r.network_is_expensive = true;
          break;
        case kNetworkIsConstrained:
          r.network_is_constrained = true;
          break;
        case kNetworkInterfaceAddress: {
          uint64_t n;
          // An entry takes at least a type byte and the count of its prefixes.
          if (Error e = Count(n, 2, "entry")) return e;
          option::InterfaceTypeAddressMap map;
          for (uint64_t i = 0; i < n; ++i) {
            uint8_t type = 0;
            if (Error e = Byte(type)) return e;
            std::vector<Prefix> prefixes;
            if (Error e = PrefixList(prefixes)) return e;
            map.emplace_back(option::InterfaceType(type), std::move(prefixes));
          }
          r.network_interface_address = std::move(map);
          break;
        }
        case kDefaultInterfaceAddress:
          err = PrefixList(r.default_interface_address);
          break;
        case kFinal: {
          uint8_t b;
          if (Error e = Byte(b)) return e;
          r.invert = b != 0;
          return {};
        }
        default:
          // Items carry no overall length, so an unknown one cannot be stepped over. last is the
          // code of the item before it, or 0 if there was none.
          return Errorf("unknown rule item type: {}, last type: {}", code, last);
      }
      if (err) return err;
      last = code;
    }
  }

  // depth is 0 for a top-level rule and grows by one for each logical rule around it.
  Error Rule(option::HeadlessRule& rule, int depth) {
    uint8_t type = 0;
    if (Error e = Byte(type)) return e;
    if (type == 0) {
      rule.type = option::kRuleTypeDefault;
      return DefaultRule(rule.default_options);
    }
    if (type != 1) return Errorf("unknown rule type: {}", type);
    rule.type = option::kRuleTypeLogical;
    // Bounds the recursion before any member is read. A default rule may still sit at the limit,
    // having returned above.
    if (depth >= kMaxLogicalNesting) return Errorf("logical rules nested deeper than {}", kMaxLogicalNesting);
    auto& l = rule.logical_options;
    uint8_t mode;
    if (Error e = Byte(mode)) return e;
    if (mode > 1) return Errorf("unknown logical mode: {}", mode);
    l.mode = mode == 0 ? "and" : "or";
    uint64_t n;
    if (Error e = Count(n, 1, "member")) return e;
    for (uint64_t j = 0; j < n; ++j) {
      option::HeadlessRule member;
      if (Error e = Rule(member, depth + 1)) return Wrapf(e, "read logical rule [{}]", j);
      l.rules.push_back(std::move(member));
    }
    uint8_t b;
    if (Error e = Byte(b)) return e;
    l.invert = b != 0;
    return {};
  }

 private:
  std::string_view data_;
  Error tail_;
  bool recover_;
  // Never beyond data_.size(), or Left() would wrap around.
  size_t pos_ = 0;
};

}  // namespace

Result<option::PlainRuleSetCompat> Read(std::string_view data, bool recover) {
  // An empty input, or below the magic alone, ends at a boundary and gives ErrEOF; one or two
  // bytes are a cut magic.
  if (data.size() < 3) return data.empty() ? ErrEOF() : ErrUnexpectedEOF();
  if (data.substr(0, 3) != std::string_view(kMagicBytes, 3)) {
    return Error::New("invalid Corvane rule-set file");
  }
  if (data.size() < 4) return ErrEOF();
  uint8_t version = uint8_t(data[3]);
  // Lower versions are taken as well. The Reader is not told the version, so the body is decoded
  // the same way for each.
  if (version > kMaxVersion) return Errorf("unsupported version: {}", version);
  Body body = Inflate(data.substr(4));
  Reader r(body, recover);
  uint64_t count;
  if (Error e = r.Count(count, 1, "rule")) return e;
  option::PlainRuleSetCompat out;
  out.version = version;
  // Reading stops after count rules. Bytes beyond them, or a tail error there, are not looked at.
  for (uint64_t i = 0; i < count; ++i) {
    option::HeadlessRule rule;
    if (Error e = r.Rule(rule, 0)) return Wrapf(e, "read rule[{}]", i);
    out.options.rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace corvane::srs
