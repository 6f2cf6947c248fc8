/*
 * Converts DNS messages between wire bytes and structures. Reading expands each compressed name,
 * so a record's data is kept in uncompressed wire form and stays valid outside its message, while
 * owner names are kept as escaped text. Writing runs through one Packer per message, which
 * remembers where names were written, compresses later ones against them and can roll back. Both
 * directions use the same layout table to find names inside record data. Truncate uses the Packer
 * as a measure to decide which records fit a size limit.
 */
#include "engine/protocol/dns/message.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/big_endian.h"

namespace corvane::dns {
namespace {

constexpr size_t kHeaderSize = 12;
// Counts the length bytes and the final root byte too, not just the characters.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A pointer has 14 bits for its offset, so names further into the message cannot be pointed at.
constexpr uint16_t kMaxPointer = 0x3FFF;

// The errors are function-local statics: built once, on first use, whichever thread comes first.
const Error& ErrBadRdata() {
  static const Error e = Error::New("dns: bad rdata");
  return e;
}
const Error& ErrBadLabel() {
  static const Error e = Error::New("dns: bad label");
  return e;
}
const Error& ErrLongName() {
  static const Error e = Error::New("dns: domain name exceeded 255 wire-format octets");
  return e;
}
const Error& ErrBadPointer() {
  static const Error e = Error::New("dns: bad compression pointer");
  return e;
}

// How the data of a record type embeds names: `pre` fixed bytes, `names`
// names, then exactly `post` fixed bytes. `compress` marks the types whose
// names a sender may compress (RFC 3597 section 4); the others are only read
// leniently.
struct Layout {
  uint8_t pre;
  uint8_t names;
  uint8_t post;
  bool compress;
};

// Null means the data holds no names known here and is treated as plain bytes. The layouts are
// static, so the returned pointer stays valid.
const Layout* LayoutOf(uint16_t type) {
  static constexpr Layout kOneName{0, 1, 0, true};
  // Two names, then five 32-bit numbers: 5 times 4 is 20 bytes.
  static constexpr Layout kSOA{0, 2, 20, true};
  static constexpr Layout kTwoNames{0, 2, 0, true};
  static constexpr Layout kPrefName{2, 1, 0, true};
  static constexpr Layout kRP{0, 2, 0, false};
  static constexpr Layout kPrefNameNoCompress{2, 1, 0, false};
  static constexpr Layout kPX{2, 2, 0, false};
  static constexpr Layout kSRV{6, 1, 0, false};
  static constexpr Layout kDNAME{0, 1, 0, false};
  switch (type) {
    case kTypeNS:
    case 3:  // MD
    case 4:  // MF
    case kTypeCNAME:
    case 7:  // MB
    case 8:  // MG
    case 9:  // MR
    case kTypePTR:
      return &kOneName;
    case kTypeSOA:
      return &kSOA;
    case 14:  // MINFO
      return &kTwoNames;
    case kTypeMX:
      return &kPrefName;
    case 17:  // RP
      return &kRP;
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return &kPrefNameNoCompress;
    case 26:  // PX
      return &kPX;
    case kTypeSRV:
      return &kSRV;
    case 39:  // DNAME
      return &kDNAME;
    default:
      return nullptr;
  }
}

// Printable characters that need a backslash in text form. A dot inside a label must be among
// them, or it would read back as a label boundary.
bool IsSpecial(uint8_t b) {
  switch (b) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

// Presentation text of an uncompressed wire name (which the caller checked).
std::string WireToText(std::span<const uint8_t> wire) {
  // The root name has no labels and is the one name written as a lone dot.
  if (wire.empty() || wire[0] == 0) return ".";
  std::string out;
  out.reserve(wire.size() + 4);
  size_t i = 0;
  while (i < wire.size() && wire[i] != 0) {
    size_t len = wire[i++];
    for (size_t k = 0; k < len && i < wire.size(); ++k, ++i) {
      uint8_t b = wire[i];
      if (IsSpecial(b)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b < 0x21 || b > 0x7E) {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + b / 100));
        out.push_back(static_cast<char>('0' + b / 10 % 10));
        out.push_back(static_cast<char>('0' + b % 10));
      } else {
        out.push_back(static_cast<char>(b));
      }
    }
    out.push_back('.');
  }
  return out;
}

// Reads a possibly compressed name at `off` of the whole message into its
// uncompressed wire form; `off` moves past the name as it appears in place.
// Pointers must point strictly backward, which bounds the walk.
Error ReadName(std::span<const uint8_t> msg, size_t& off, std::vector<uint8_t>& wire) {
  wire.clear();
  size_t pos = off;
  // Shrinks with each jump. A name starting at 40 may jump to 20, and from there only to something
  // below 20, so a loop is impossible.
  size_t limit = off;  // a pointer must land before this
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return ErrShortRead();
    uint8_t c = msg[pos];
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return ErrShortRead();
      size_t target = (static_cast<size_t>(c & 0x3F) << 8) | msg[pos + 1];
      // Only the first pointer fixes where the name ends in place; what follows it is read
      // elsewhere and must not move `off`.
      if (!jumped) off = pos + 2;
      jumped = true;
      if (target >= limit) return ErrBadPointer();
      limit = target;
      pos = target;
      continue;
    }
    // The top bits 01 and 10 are neither a label nor a pointer. Past this line `c` is at most 63.
    if ((c & 0xC0) != 0) return ErrBadLabel();
    if (c == 0) {
      wire.push_back(0);
      if (wire.size() > kMaxNameWire) return ErrLongName();
      if (!jumped) off = pos + 1;
      return {};
    }
    if (pos + 1 + c > msg.size()) return ErrShortRead();
    // The last 1 keeps room for the root byte: 250 bytes so far and a label of 3 make 255 and
    // pass, a label of 4 does not.
    if (wire.size() + 1 + c + 1 > kMaxNameWire) return ErrLongName();
    wire.insert(wire.end(), msg.begin() + static_cast<ptrdiff_t>(pos),
                msg.begin() + static_cast<ptrdiff_t>(pos + 1 + c));
    pos += 1 + c;
  }
}

// Length of an uncompressed wire name at the start of `data`, 0 when there is
// none.
size_t WireNameLength(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size()) {
    uint8_t c = data[i];
    if (c == 0) return i + 1 <= kMaxNameWire ? i + 1 : 0;
    if (c > kMaxLabel) return 0;
    // May step past the end when a label is cut; the loop then stops and the result is 0.
    i += 1 + c;
  }
  return 0;
}

// Checks the data of an OPT record: a list of code, length, value.
bool ValidOptData(std::span<const uint8_t> d) {
  size_t i = 0;
  while (i < d.size()) {
    if (i + 4 > d.size()) return false;
    size_t len = tarvo::LoadBE16(d, i + 2);
    i += 4 + len;
  }
  // A value that runs past the end leaves `i` beyond the size: with 12 bytes, a length of 8 ends
  // at 12 and passes, a length of 9 ends at 13 and fails. Empty data is valid.
  return i == d.size();
}

// Appends one message to a buffer that may already hold other bytes. Offsets in `table_`, in Put16
// and in size() count from `base_`, the start of the message, because that is what compression
// pointers mean.
class Packer {
 public:
  Packer(std::vector<uint8_t>& out, bool compress) : out_(out), base_(out.size()), compress_(compress) {}

  size_t size() const { return out_.size() - base_; }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Overwrites two bytes already written, for lengths and counts known only later.
  void Put16(size_t at, uint16_t v) {
    out_[base_ + at] = static_cast<uint8_t>(v >> 8);
    out_[base_ + at + 1] = static_cast<uint8_t>(v);
  }

  // Writes an uncompressed wire name, compressing it against earlier names
  // when compression is on and the caller allows it.
  void Name(std::span<const uint8_t> wire, bool may_compress) {
    // The wire form already ends in its root byte, so it is copied whole.
    if (!compress_) {
      Bytes(wire);
      return;
    }
    size_t i = 0;
    while (i < wire.size() && wire[i] != 0) {
      std::string suffix(reinterpret_cast<const char*>(wire.data() + i), wire.size() - i);
      if (may_compress) {
        auto it = table_.find(suffix);
        if (it != table_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return;
        }
      }
      if (size() <= kMaxPointer) {
        // Logged only if newly inserted, which keeps the log and the table in step for Rollback.
        if (table_.emplace(std::move(suffix), static_cast<uint16_t>(size())).second) log_.push_back(size());
      }
      size_t len = wire[i];
      Bytes(wire.subspan(i, len + 1));
      i += len + 1;
    }
    U8(0);
  }

  // On failure part of the record may already be in the buffer; callers restore or discard it.
  Error Record(const RR& rr) {
    auto owner = NameToWire(rr.name);
    if (!owner.ok()) return owner.error();
    Name(*owner, true);
    U16(rr.type);
    U16(rr.rclass);
    U32(rr.ttl);
    size_t len_at = size();
    // Placeholder for the data length, which compression can change, so it is measured afterwards
    // and patched in.
    U16(0);
    const Layout* layout = LayoutOf(rr.type);
    if (layout != nullptr && layout->compress && compress_) {
      if (Error err = CompressedRdata(rr.rdata, *layout)) return err;
    } else {
      Bytes(rr.rdata);
    }
    // The 2 takes off the length field itself.
    size_t rdlen = size() - len_at - 2;
    if (rdlen > 0xFFFF) return Error::New("dns: rdata too long");
    Put16(len_at, static_cast<uint16_t>(rdlen));
    return {};
  }

  // A point to roll back to; names recorded after it are forgotten again.
  struct Mark {
    size_t size;
    size_t log;
  };
  // The size is that of the whole buffer, not counted from the message start, since Rollback
  // resizes the buffer.
  Mark Save() const { return {out_.size(), log_.size()}; }
  void Rollback(const Mark& m) {
    out_.resize(m.size);
    // Forgets each name written after the mark. If one stayed, a later name could be compressed
    // into a pointer to bytes that have been cut off.
    while (log_.size() > m.log) {
      size_t off = log_.back();
      log_.pop_back();
      for (auto it = table_.begin(); it != table_.end(); ++it) {
        if (it->second == off) {
          table_.erase(it);
          break;
        }
      }
    }
  }

 private:
  // Takes uncompressed data as ReadRecord leaves it and rewrites its names through the table. The
  // data must match the layout to the last byte.
  Error CompressedRdata(std::span<const uint8_t> d, const Layout& layout) {
    if (d.size() < layout.pre) return ErrBadRdata();
    Bytes(d.subspan(0, layout.pre));
    size_t i = layout.pre;
    for (int n = 0; n < layout.names; ++n) {
      size_t len = WireNameLength(d.subspan(i));
      if (len == 0) return ErrBadRdata();
      Name(d.subspan(i, len), true);
      i += len;
    }
    if (d.size() - i != layout.post) return ErrBadRdata();
    Bytes(d.subspan(i));
    return {};
  }

  std::vector<uint8_t>& out_;
  size_t base_;
  bool compress_;
  std::unordered_map<std::string, uint16_t> table_;
  std::vector<size_t> log_;  // offsets recorded, in order, for Rollback
};

// Takes the first 12 bytes of the packet. An answer with only recursion desired and available set
// and rcode 3 gets 0x81 and 0x83 as flag bytes. Just the low four bits of opcode and rcode fit.
void PackHeader(const Message& m, Packer& p) {
  p.U16(m.id);
  uint8_t b2 =
      static_cast<uint8_t>((m.response ? 0x80 : 0) | ((m.opcode & 0x0F) << 3) | (m.authoritative ? 0x04 : 0) |
                           (m.truncated ? 0x02 : 0) | (m.recursion_desired ? 0x01 : 0));
  uint8_t b3 = static_cast<uint8_t>((m.recursion_available ? 0x80 : 0) | (m.zero ? 0x40 : 0) |
                                    (m.authenticated_data ? 0x20 : 0) | (m.checking_disabled ? 0x10 : 0) |
                                    (m.rcode & 0x0F));
  p.U8(b2);
  p.U8(b3);
  // The four counts stay zero until PackMessage patches them once everything is written.
  p.U16(0);
  p.U16(0);
  p.U16(0);
  p.U16(0);
}

Error PackQuestion(const Question& q, Packer& p) {
  auto wire = NameToWire(q.name);
  if (!wire.ok()) return wire.error();
  p.Name(*wire, true);
  p.U16(q.type);
  p.U16(q.qclass);
  return {};
}

// The header's counts have 16 bits, so a larger section would wrap around.
Error CheckCount(size_t n) {
  if (n > 0xFFFF) return Error::New("dns: too many records");
  return {};
}

// Appends to `out` and, on failure, cuts it back to its former size. The first error stays and
// stops the remaining steps.
Error PackMessage(const Message& m, std::vector<uint8_t>& out, bool compress) {
  size_t start = out.size();
  Packer p(out, compress);
  PackHeader(m, p);
  Error err;
  for (size_t n : {m.question.size(), m.answer.size(), m.ns.size(), m.extra.size()}) {
    if (!err) err = CheckCount(n);
  }
  for (const auto& q : m.question) {
    if (err) break;
    err = PackQuestion(q, p);
  }
  for (const auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *section) {
      if (err) break;
      err = p.Record(rr);
    }
  }
  if (err) {
    out.resize(start);
    return err;
  }
  p.Put16(4, static_cast<uint16_t>(m.question.size()));
  p.Put16(6, static_cast<uint16_t>(m.answer.size()));
  p.Put16(8, static_cast<uint16_t>(m.ns.size()));
  p.Put16(10, static_cast<uint16_t>(m.extra.size()));
  return {};
}

// Reads one record at `off` and moves `off` past it on success. `scratch` is a reusable buffer
// with no meaning for the caller.
Result<RR> ReadRecord(std::span<const uint8_t> msg, size_t& off, std::vector<uint8_t>& scratch) {
  RR rr;
  if (Error err = ReadName(msg, off, scratch)) return err;
  rr.name = WireToText(scratch);
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes.
  if (off + 10 > msg.size()) return ErrShortRead();
  rr.type = tarvo::LoadBE16(msg, off);
  rr.rclass = tarvo::LoadBE16(msg, off + 2);
  rr.ttl = tarvo::LoadBE32(msg, off + 4);
  size_t rdlen = tarvo::LoadBE16(msg, off + 8);
  off += 10;
  if (off + rdlen > msg.size()) return ErrShortRead();
  size_t end = off + rdlen;
  std::span<const uint8_t> data = msg.subspan(off, rdlen);
  if (const Layout* layout = LayoutOf(rr.type)) {
    if (rdlen < layout->pre) return ErrBadRdata();
    rr.rdata.assign(data.begin(), data.begin() + layout->pre);
    size_t pos = off + layout->pre;
    for (int n = 0; n < layout->names; ++n) {
      if (pos >= end) return ErrBadRdata();
      // The view ends with this record's data but begins with the message, so a name cannot run
      // into the next record while pointers can still reach earlier names.
      if (Error err = ReadName(msg.first(end), pos, scratch)) return err;
      rr.rdata.insert(rr.rdata.end(), scratch.begin(), scratch.end());
    }
    // Whatever the names left over must be exactly the fixed tail. The stored data can be longer
    // than `rdlen`, since the names are now expanded.
    if (end - pos != layout->post) return ErrBadRdata();
    rr.rdata.insert(rr.rdata.end(), msg.begin() + static_cast<ptrdiff_t>(pos),
                    msg.begin() + static_cast<ptrdiff_t>(end));
  } else {
    if ((rr.type == kTypeA && rdlen != 4) || (rr.type == kTypeAAAA && rdlen != 16) ||
        (rr.type == kTypeOPT && !ValidOptData(data))) {
      return ErrBadRdata();
    }
    rr.rdata.assign(data.begin(), data.end());
  }
  // Set from the stated length, so the next record starts in the right place whatever the branch
  // did.
  off = end;
  return rr;
}

}  // namespace

const Error& ErrShortRead() {
  static const Error e = Error::New("dns: short read");
  return e;
}

// Each label starts with a placeholder byte that is filled in when the label closes. "a.b" and
// "a.b." both give 1 a 1 b 0; a leading or doubled dot is an error.
Result<std::vector<uint8_t>> NameToWire(std::string_view name) {
  std::vector<uint8_t> wire;
  if (name.empty() || name == ".") {
    wire.push_back(0);
    return wire;
  }
  wire.reserve(name.size() + 2);
  size_t label_at = 0;
  wire.push_back(0);
  size_t i = 0;
  auto close_label = [&]() -> Error {
    size_t len = wire.size() - label_at - 1;
    if (len == 0) return Error::New("dns: empty label in domain name");
    if (len > kMaxLabel) return Error::New("dns: label longer than 63 octets");
    wire[label_at] = static_cast<uint8_t>(len);
    return {};
  };
  while (i < name.size()) {
    char c = name[i];
    if (c == '.') {
      if (Error err = close_label()) return err;
      label_at = wire.size();
      wire.push_back(0);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= name.size()) return Error::New("dns: bad escape in domain name");
      auto digit = [&](size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
      // Three digits form one byte value. With fewer, the character after the backslash is taken
      // literally and the rest is read as usual. An escaped dot therefore lands in the label
      // without closing it.
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Error::New("dns: bad escape in domain name");
        wire.push_back(static_cast<uint8_t>(v));
        i += 4;
      } else {
        wire.push_back(static_cast<uint8_t>(name[i + 1]));
        i += 2;
      }
      continue;
    }
    wire.push_back(static_cast<uint8_t>(c));
    ++i;
  }
  // A label still open means there was no final dot, so the root byte has to be added.
  if (wire.size() - label_at - 1 > 0) {
    if (Error err = close_label()) return err;
    wire.push_back(0);
  } else {
    // The name ended with a dot: the open label is the terminating root.
    wire[label_at] = 0;
  }
  if (wire.size() > kMaxNameWire) return ErrLongName();
  return wire;
}

std::string Fqdn(std::string_view name) {
  if (name.empty()) return ".";
  std::string out(name);
  // A final dot that is escaped belongs to the label.
  size_t backslashes = 0;
  // An odd number of backslashes means the last character is escaped: `a\.` gets another dot,
  // while `a\\.` ends in a real one and stays.
  for (size_t k = out.size() - 1; k > 0 && out[k - 1] == '\\'; --k) ++backslashes;
  if (out.back() != '.' || backslashes % 2 == 1) out.push_back('.');
  return out;
}

// The result points into the caller's string and must not outlive it. The root "." becomes empty.
std::string_view FqdnToDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

Error Message::PackTo(std::vector<uint8_t>& out) const { return PackMessage(*this, out, compress); }

Result<std::vector<uint8_t>> Message::Pack() const {
  std::vector<uint8_t> out;
  out.reserve(512);
  if (Error err = PackTo(out)) return err;
  return out;
}

// Packs the message in full to measure it. 0 means it cannot be packed, as a valid message has at
// least its 12 header bytes.
size_t Message::PackedLength() const {
  std::vector<uint8_t> out;
  out.reserve(512);
  if (PackTo(out)) return 0;
  return out.size();
}

// Needs the complete header and as many entries as its counts state; the first bad one fails the
// whole message. Input beyond the size limit is cut off before reading.
Result<Message> Unpack(std::span<const uint8_t> data) {
  if (data.size() > kMaxMessageSize) data = data.first(kMaxMessageSize);
  if (data.size() < kHeaderSize) return ErrShortRead();
  Message m;
  m.id = tarvo::LoadBE16(data, 0);
  uint8_t b2 = data[2];
  uint8_t b3 = data[3];
  m.response = (b2 & 0x80) != 0;
  m.opcode = (b2 >> 3) & 0x0F;
  m.authoritative = (b2 & 0x04) != 0;
  m.truncated = (b2 & 0x02) != 0;
  m.recursion_desired = (b2 & 0x01) != 0;
  m.recursion_available = (b3 & 0x80) != 0;
  m.zero = (b3 & 0x40) != 0;
  m.authenticated_data = (b3 & 0x20) != 0;
  m.checking_disabled = (b3 & 0x10) != 0;
  m.rcode = b3 & 0x0F;
  size_t qd = tarvo::LoadBE16(data, 4);
  size_t an = tarvo::LoadBE16(data, 6);
  size_t ns = tarvo::LoadBE16(data, 8);
  size_t ar = tarvo::LoadBE16(data, 10);
  size_t off = kHeaderSize;
  std::vector<uint8_t> scratch;
  scratch.reserve(kMaxNameWire + 1);
  // A count larger than the bytes left could hold is not trusted for sizing.
  size_t left = data.size() - off;
  // A question takes at least 5 bytes, a root name with type and class. A bare header claiming
  // 65535 questions thus reserves nothing and fails on the first read.
  m.question.reserve(std::min(qd, left / 5));
  for (size_t i = 0; i < qd; ++i) {
    Question q;
    if (Error err = ReadName(data, off, scratch)) return err;
    q.name = WireToText(scratch);
    if (off + 4 > data.size()) return ErrShortRead();
    q.type = tarvo::LoadBE16(data, off);
    q.qclass = tarvo::LoadBE16(data, off + 2);
    off += 4;
    m.question.push_back(std::move(q));
  }
  std::pair<std::vector<RR>*, size_t> sections[] = {{&m.answer, an}, {&m.ns, ns}, {&m.extra, ar}};
  for (auto& [section, count] : sections) {
    // A record takes at least 11 bytes: a root name and the 10 fixed ones.
    section->reserve(std::min(count, (data.size() - off) / 11));
    for (size_t i = 0; i < count; ++i) {
      auto rr = ReadRecord(data, off, scratch);
      if (!rr.ok()) return rr.error();
      section->push_back(std::move(*rr));
    }
  }
  return m;
}

// Pointers count from the start of `data`. The owner name begins at 0, with nothing before it, so
// a pointer in it is refused; names in the record data may point back into the owner.
Result<RR> UnpackRR(std::span<const uint8_t> data) {
  if (data.size() > kMaxMessageSize) data = data.first(kMaxMessageSize);
  size_t off = 0;
  std::vector<uint8_t> scratch;
  return ReadRecord(data, off, scratch);
}

Result<std::vector<uint8_t>> PackRR(const RR& rr) {
  std::vector<uint8_t> out;
  // Compression is off, so the bytes hold no pointers and mean the same wherever they are placed.
  Packer p(out, false);
  if (Error err = p.Record(rr)) return err;
  return out;
}

// Cuts the message to `limit` by dropping records from the end, after first trying whether
// compression alone is enough. The questions and one OPT record are kept whatever the limit, so a
// very small limit can still be exceeded.
void Truncate(Message& msg, size_t limit) {
  msg.compress = true;
  size_t full = msg.PackedLength();
  if (full != 0 && full <= limit) return;

  std::optional<RR> opt;
  std::vector<RR> others;
  for (auto& rr : msg.extra) {
    if (rr.type == kTypeOPT && !opt) {
      opt = std::move(rr);
    } else {
      others.push_back(std::move(rr));
    }
  }
  msg.extra.clear();
  // Room for the OPT as it will be written. Its owner is the root in every
  // well-formed message, but one read from a peer may carry any name.
  size_t reserve = 0;
  if (opt) {
    auto wire = PackRR(*opt);
    // Measured uncompressed, so it is never too small. An OPT with a root owner and no data takes
    // 11 bytes, which leaves 501 of a limit of 512 for the rest.
    reserve = wire.ok() ? wire->size() : 0;
  }

  std::vector<uint8_t> out;
  out.reserve(limit + 512);
  // A trial packing in the order PackMessage uses, so the sizes match; the bytes themselves are
  // discarded.
  Packer p(out, true);
  PackHeader(msg, p);
  for (const auto& q : msg.question) {
    if (PackQuestion(q, p)) break;
  }
  bool dropped_required = false;
  bool full_stop = false;
  // Keeps the leading records that fit. After the first that does not fit or cannot be packed,
  // `full_stop` ends this section and empties the later ones, even if a smaller record would still
  // have fitted.
  auto fill = [&](std::vector<RR>& section, bool required) {
    size_t kept = 0;
    for (; kept < section.size() && !full_stop; ++kept) {
      auto mark = p.Save();
      if (p.Record(section[kept]) || p.size() + reserve > limit) {
        p.Rollback(mark);
        full_stop = true;
        break;
      }
    }
    if (kept < section.size()) {
      if (required) dropped_required = true;
      section.resize(kept);
    }
  };
  fill(msg.answer, true);
  fill(msg.ns, true);
  // Losing additional records does not set the truncated flag; losing answer or authority records
  // does.
  fill(others, false);
  msg.extra = std::move(others);
  // The OPT goes back last, in the room reserved for it.
  if (opt) msg.extra.push_back(std::move(*opt));
  if (dropped_required) msg.truncated = true;
}

// Echoes only the id and the questions of the query; the flags are fixed and no records are added.
// Just the low four bits of `rcode` survive, so 3 stays 3 but 16 would become 0.
Message StatusResponse(const Message& query, int rcode) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.authoritative = true;
  m.recursion_desired = true;
  m.recursion_available = true;
  m.rcode = static_cast<uint8_t>(rcode & 0x0F);
  m.question = query.question;
  return m;
}

}  // namespace corvane::dns
