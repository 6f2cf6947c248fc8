/*
 * Turns the two saved records into bytes and back. The marshal methods append to a byte vector
 * through the Put helpers, while the unmarshal methods walk the same fields in the same order
 * through one Reader, whose position moves past each field as it is read. Fields carry no tags, so
 * their order is the format, and a change on one side must be matched on the other. The first read
 * that fails ends the decoding, and its Error goes back to the caller.
 */
#include "engine/adapter/saved_records.h"

#include <algorithm>
#include <array>

namespace corvane::adapter {
namespace {

const Error& ErrEndOfData() {
  static const Error e = Error::New("unexpected end of data");
  return e;
}

const Error& ErrVarintOverflow() {
  static const Error e = Error::New("variable-length integer overflows 64 bits");
  return e;
}

const Error& ErrSliceSize() {
  static const Error e = Error::New("unexpected slice size");
  return e;
}

// Writes seven bits per byte, lowest group first, with the high bit set on all bytes but the last.
// For 200 it writes 0xC8 (low bits 0x48 plus the flag), then 0x01.
void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads from a byte span; every read checks the remaining length first, so a
// declared length never reserves memory before the bytes are known to exist.
class Reader {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the reader.
  explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}

  Error Byte(uint8_t& out) {
    if (pos_ >= data_.size()) return ErrEndOfData();
    out = data_[pos_++];
    return {};
  }

  Error Uvarint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
      uint8_t b = 0;
      if (auto err = Byte(b)) return err;
      if (b < 0x80) {
        // The tenth byte is shifted by 63, which leaves room for a single bit; a value of 2 or
        // more would lose bits.
        if (i == 9 && b > 1) return ErrVarintOverflow();
        out = v | uint64_t{b} << shift;
        return {};
      }
      v |= uint64_t{b & 0x7Fu} << shift;
    }
    return ErrVarintOverflow();
  }

  Error Bytes(uint64_t n, std::string& out) {
    // Compares with what is left instead of computing pos_ + n, which could wrap for a huge n. The
    // subtraction cannot wrap, because pos_ never passes the size.
    if (n > data_.size() - pos_) return ErrEndOfData();
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return {};
  }

  Error BigEndian(int width, uint64_t& out) {
    if (static_cast<size_t>(width) > data_.size() - pos_) return ErrEndOfData();
    out = 0;
    for (int i = 0; i < width; ++i) out = out << 8 | data_[pos_++];
    return {};
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

// Gives no bytes for an unset address, 4 for IPv4 and 16 for IPv6, followed by the zone text if
// asked for. AddrFromBinary tells the forms apart by length alone.
std::string AddrBinary(const IPAddr& a, bool with_zone) {
  if (!a.IsValid()) return {};
  if (a.Is4()) {
    auto b = a.As4();
    return std::string(b.begin(), b.end());
  }
  const auto& b = a.As16();
  std::string out(b.begin(), b.end());
  if (with_zone && a.zone() != 0) {
    std::string text = a.String();
    auto pct = text.find('%');
    if (pct != std::string::npos) out += text.substr(pct + 1);
  }
  return out;
}

Result<IPAddr> AddrFromBinary(const std::string& b) {
  if (b.empty()) return IPAddr();
  if (b.size() == 4) {
    std::array<uint8_t, 4> v4;
    std::copy(b.begin(), b.end(), v4.begin());
    return IPAddr::From4(v4);
  }
  // Lengths 1 to 3 and 5 to 15 match no form; anything past 16 bytes is zone text.
  if (b.size() < 16) return ErrSliceSize();
  std::array<uint8_t, 16> v6;
  std::copy(b.begin(), b.begin() + 16, v6.begin());
  IPAddr plain = IPAddr::From16(v6);
  if (b.size() == 16) return plain;
  // The zone is kept as its name; a name the system cannot resolve to a scope
  // keeps the bare address rather than failing the whole record.
  if (auto zoned = IPAddr::Parse(plain.String() + "%" + b.substr(16))) return *zoned;
  return plain;
}

std::string PrefixBinary(const Prefix& p) {
  // One byte means no address bytes before the length byte, which PrefixFromBinary reads back as
  // an unset prefix.
  if (!p.IsValid()) return std::string(1, '\xFF');
  std::string out = AddrBinary(p.addr, false);
  out.push_back(static_cast<char>(p.bits));
  return out;
}

Result<Prefix> PrefixFromBinary(const std::string& b) {
  // Must come first: the size() - 1 and back() below need at least one byte.
  if (b.empty()) return ErrSliceSize();
  auto addr = AddrFromBinary(b.substr(0, b.size() - 1));
  if (!addr) return addr.error();
  // Goes through uint8_t because char may be signed, and a length of 128 would then turn negative.
  int bits = static_cast<uint8_t>(b.back());
  // An impossible length, such as 33 on an IPv4 address, yields an unset prefix, not an error, so
  // the rest of the record still loads.
  if (!addr->IsValid() || bits > addr->BitLen()) return Prefix{};
  // A zone has no place in a prefix.
  IPAddr bare = addr->Is4() ? *addr : IPAddr::From16(addr->As16());
  return Prefix{bare, bits};
}

// The length takes two bytes, high byte first, so a block can hold at most 65535 bytes.
void PutBlock(std::vector<uint8_t>& out, const std::string& block) {
  out.push_back(static_cast<uint8_t>(block.size() >> 8));
  out.push_back(static_cast<uint8_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

Error ReadBlock(Reader& r, std::string& block) {
  uint64_t n = 0;
  if (auto err = r.BigEndian(2, n)) return err;
  return r.Bytes(n, block);
}

}  // namespace

Result<std::vector<uint8_t>> SavedBinary::MarshalBinary() const {
  std::vector<uint8_t> out;
  out.reserve(1 + 10 + Content.size() + 8 + 10 + LastEtag.size());
  out.push_back(1);
  PutUvarint(out, Content.size());
  out.insert(out.end(), Content.begin(), Content.end());
  // Rounds down, not toward zero: half a second before the epoch becomes -1, not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(LastUpdated.time_since_epoch()).count();
  // Negative seconds are stored in two's complement, so -1 becomes eight 0xFF bytes.
  auto u = static_cast<uint64_t>(static_cast<int64_t>(secs));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(u >> shift));
  PutUvarint(out, LastEtag.size());
  out.insert(out.end(), LastEtag.begin(), LastEtag.end());
  return out;
}

Error SavedBinary::UnmarshalBinary(const std::vector<uint8_t>& data) {
  Reader r(data);
  uint8_t version = 0;  // any version reads alike
  if (auto err = r.Byte(version)) return err;
  uint64_t n = 0;
  if (auto err = r.Uvarint(n)) return err;
  if (auto err = r.Bytes(n, Content)) return err;
  uint64_t secs = 0;
  if (auto err = r.BigEndian(8, secs)) return err;
  // Corrupt stores must not overflow the clock's range.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // With a nanosecond clock the limit is 9223372036 seconds; a larger count would overflow when
  // converted to ticks below.
  int64_t s = std::clamp(static_cast<int64_t>(secs), -kLimit, kLimit);
  LastUpdated = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(s)));
  if (auto err = r.Uvarint(n)) return err;
  return r.Bytes(n, LastEtag);
}

Result<std::vector<uint8_t>> FakeIPMetadata::MarshalBinary() const {
  std::vector<uint8_t> out;
  PutBlock(out, PrefixBinary(Inet4Range));
  PutBlock(out, PrefixBinary(Inet6Range));
  PutBlock(out, AddrBinary(Inet4Current, true));
  PutBlock(out, AddrBinary(Inet6Current, true));
  return out;
}

// Each field is assigned as soon as its block decodes, so after an error the earlier fields hold
// new values and the later ones their old ones.
Error FakeIPMetadata::UnmarshalBinary(const std::vector<uint8_t>& data) {
  Reader r(data);
  std::string block;
  for (Prefix* p : {&Inet4Range, &Inet6Range}) {
    if (auto err = ReadBlock(r, block)) return err;
    auto v = PrefixFromBinary(block);
    if (!v) return v.error();
    *p = *v;
  }
  for (IPAddr* a : {&Inet4Current, &Inet6Current}) {
    if (auto err = ReadBlock(r, block)) return err;
    auto v = AddrFromBinary(block);
    if (!v) return v.error();
    *a = *v;
  }
  return {};
}

}  // namespace corvane::adapter
