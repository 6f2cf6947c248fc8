/*
 * Speaks the D-Bus wire protocol over a unix socket without a D-Bus library: it turns messages
 * into bytes and back, and runs a client connection to a bus. Open connects, authenticates and
 * says Hello before it hands out a connection; Send encodes and writes, while Call and Receive
 * pull bytes through ReadSome into in_ and cut messages from it with TakeFrame. Call sets aside in
 * kept_ what arrives ahead of its answer, and Receive delivers that first. Type signatures drive
 * both directions, so they are checked by SkipType before a value is read by them. Sockets are
 * nonblocking, and waiting happens in PollFor against a deadline.
 */
#include "platform/linux/dbus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/sys_error.h"

namespace tarvo::platform::dbus {
namespace {

constexpr int kMaxArrayDepth = 32;
constexpr int kMaxStructDepth = 32;
constexpr int kMaxTotalDepth = 64;
// 64 MiB; it bounds an array's declared length before anything is read by it, and the header
// fields array as well.
constexpr uint32_t kMaxArrayLength = 1u << 26;
// A signature's length travels in a single byte, so 255 is the most it can say.
constexpr size_t kMaxSignature = 255;
// How many messages Call sets aside while it waits; beyond that newcomers are dropped and the
// oldest stay.
constexpr size_t kMaxKept = 64;
constexpr size_t kMaxAuthLine = 4096;

// The test for zero is needed because strchr also finds the string's own terminator.
bool IsBasic(char c) { return std::strchr("ybnqiuxtdsogh", c) != nullptr && c != 0; }

// Zero means the type has no fixed width, which callers use as the test for "not a plain number".
size_t FixedWidth(char c) {
  switch (c) {
    case 'y':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
      return 4;
    case 'x':
    case 't':
    case 'd':
      return 8;
    default:
      return 0;
  }
}

// Strings and arrays align to 4 because they begin with a 32-bit length; a signature's length is
// one byte, and a variant begins with a signature, so both align to 1.
size_t Alignment(char c) {
  if (size_t w = FixedWidth(c)) return w;
  if (c == 'g' || c == 'v') return 1;
  if (c == 's' || c == 'o' || c == 'a' || c == 'h') return 4;
  return 8;  // structs and dict entries
}

// Advances pos past one complete type of sig; false when there is none.
bool SkipType(std::string_view sig, size_t& pos, int arrays, int structs) {
  if (pos >= sig.size()) return false;
  char c = sig[pos++];
  if (FixedWidth(c) != 0 || c == 's' || c == 'o' || c == 'g' || c == 'v') return true;
  if (c == 'a') {
    // The depths passed in count the containers already open, hence the + 1 for this one. The
    // limits also bound the recursion, since signatures come from the peer.
    if (arrays + 1 > kMaxArrayDepth || arrays + structs + 1 > kMaxTotalDepth) return false;
    // A dict entry is accepted only here, directly under an array, with one basic key and exactly
    // one value type. For "a{sv}" pos goes from 0 to 5.
    if (pos < sig.size() && sig[pos] == '{') {
      ++pos;
      if (structs + 1 > kMaxStructDepth) return false;
      if (pos >= sig.size() || !IsBasic(sig[pos])) return false;
      ++pos;
      if (!SkipType(sig, pos, arrays + 1, structs + 1)) return false;
      if (pos >= sig.size() || sig[pos] != '}') return false;
      ++pos;
      return true;
    }
    return SkipType(sig, pos, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > kMaxStructDepth || arrays + structs + 1 > kMaxTotalDepth) return false;
    if (pos < sig.size() && sig[pos] == ')') return false;  // no empty structs
    while (pos < sig.size() && sig[pos] != ')') {
      if (!SkipType(sig, pos, arrays, structs + 1)) return false;
    }
    if (pos >= sig.size()) return false;
    ++pos;
    return true;
  }
  return false;  // 'h' is never ours to take, '{' only inside an array
}

// D-Bus strings are UTF-8 without zero bytes.
bool ValidUtf8(std::string_view s) { return s.find('\0') == std::string_view::npos && IsValidUtf8(s); }

// Accepts "/" and paths such as "/org/a_1"; refuses an empty path, a doubled or trailing slash,
// and any character outside letters, digits and underscore.
bool ValidObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  char prev = '/';
  for (size_t i = 1; i < p.size(); ++i) {
    char c = p[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!ok) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Reads values off a message in its byte order. Offsets count from the
// message's start, which is what alignment is measured against.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, bool big) : data_(data), big_(big) {}

  const std::string& error() const { return error_; }
  size_t pos() const { return pos_; }
  // The limit starts at 0, so nothing can be read until it is set. Read narrows it further while
  // inside an array.
  void set_limit(size_t end) { end_ = end; }
  // Where reading goes on: a message's fixed header is read by hand.
  void Seek(size_t pos) { pos_ = pos; }

  // Keeps the first reason only: callers up the recursion just return false, and the innermost
  // message is the one that explains the failure.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Rounds up to a multiple of a, which must be a power of two: at 13 with a = 8, (13 + 7) & ~7
  // gives 16, and the three bytes skipped must be zero.
  bool Align(size_t a) {
    size_t p = (pos_ + a - 1) & ~(a - 1);
    if (p > end_) return Fail("truncated");
    for (; pos_ < p; ++pos_) {
      if (data_[pos_] != 0) return Fail("padding is not zero");
    }
    return true;
  }

  bool Fixed(size_t width, uint64_t& out) {
    if (!Align(width)) return false;
    if (end_ - pos_ < width) return Fail("truncated");
    out = 0;
    // Takes the most significant byte first in either order. For the little-endian bytes 05 01 00
    // 00 it reads offsets 3, 2, 1, 0 and builds 0x105.
    for (size_t k = 0; k < width; ++k) {
      uint64_t b = data_[pos_ + (big_ ? k : width - 1 - k)];
      out = (out << 8) | b;
    }
    pos_ += width;
    return true;
  }

  bool Raw(size_t n, std::string& out) {
    if (end_ - pos_ < n) return Fail("truncated");
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }

  // A string of length-width len_width followed by its zero byte.
  bool Text(size_t len_width, std::string& out) {
    uint64_t len = 0;
    if (!Fixed(len_width, len)) return false;
    // The length is compared with what is left before it is subtracted, so the unsigned difference
    // cannot wrap; the second test keeps room for the zero byte.
    if (len > end_ - pos_ || end_ - pos_ - len < 1) return Fail("truncated");
    if (!Raw(len, out)) return false;
    if (data_[pos_++] != 0) return Fail("string without its zero byte");
    if (!ValidUtf8(out)) return Fail("string is not UTF-8 or holds a zero byte");
    return true;
  }

  // One value of the complete type at sig[pos].
  bool Read(std::string_view sig, size_t& pos, int arrays, int structs, int variants, Value& out) {
    // Counted over the whole message, header fields included, because a byte or two on the wire
    // can grow into a whole Value in memory. The caller must pass a signature that SkipType has
    // accepted: the struct branch looks for its closing bracket without checking for the end.
    if (++values_ > kMaxValues) return Fail("too many values");
    char c = sig[pos];
    out.type = c;
    if (size_t w = FixedWidth(c)) {
      ++pos;
      if (!Fixed(w, out.number)) return false;
      if (c == 'b' && out.number > 1) return Fail("boolean other than 0 or 1");
      return true;
    }
    switch (c) {
      case 's':
      case 'o':
        ++pos;
        if (!Text(4, out.text)) return false;
        if (c == 'o' && !ValidObjectPath(out.text)) return Fail("bad object path");
        return true;
      case 'g':
        ++pos;
        if (!Text(1, out.text)) return false;
        if (!ValidSignature(out.text)) return Fail("bad signature");
        return true;
      // A variant carries its own signature, which the outer check never saw, so it is checked
      // here before use. Variants are also counted towards the depth, as their nesting shows in no
      // signature and would otherwise recurse without limit.
      case 'v': {
        ++pos;
        if (variants + arrays + structs + 1 > kMaxTotalDepth) return Fail("nested too deep");
        std::string inner;
        if (!Text(1, inner)) return false;
        size_t ip = 0;
        if (!SkipType(inner, ip, arrays, structs) || ip != inner.size())
          return Fail("variant without one complete type");
        out.items.resize(1);
        ip = 0;
        return Read(inner, ip, arrays, structs, variants + 1, out.items[0]);
      }
      case 'a': {
        size_t end_type = pos;
        if (!SkipType(sig, end_type, arrays, structs)) return Fail("bad signature");
        // For "a{sv}" at pos 0, end_type is 5 and the element is "{sv}". It is stored even for an
        // empty array, which has no item to tell its type from.
        out.element = std::string(sig.substr(pos + 1, end_type - pos - 1));
        pos = end_type;
        if (variants + arrays + structs + 1 > kMaxTotalDepth) return Fail("nested too deep");
        uint64_t len = 0;
        if (!Fixed(4, len)) return false;
        if (len > kMaxArrayLength) return Fail("array too long");
        // The padding before the first element is not part of the declared length, so it is
        // skipped before stop is computed; it is there even when the array is empty.
        if (!Align(Alignment(out.element[0]))) return false;
        if (len > end_ - pos_) return Fail("truncated");
        size_t stop = pos_ + len;
        // Byte arrays go into text in one piece and leave items empty, which avoids a Value for
        // each byte and the count against kMaxValues.
        if (out.element == "y") return Raw(len, out.text);
        size_t saved = end_;
        // While the items are read the array's end is the limit, so an item that would cross it
        // fails as truncated and the loop ends exactly at stop. A failure leaves the limit
        // narrowed, which is harmless only because decoding ends there.
        end_ = stop;
        while (pos_ < stop) {
          out.items.emplace_back();
          size_t ep = 0;
          if (!Read(out.element, ep, arrays + 1, structs, variants, out.items.back())) return false;
        }
        end_ = saved;
        return true;
      }
      case '(':
      case '{': {
        char close = c == '(' ? ')' : '}';
        if (variants + arrays + structs + 1 > kMaxTotalDepth) return Fail("nested too deep");
        if (!Align(8)) return false;
        // Members are read in place from the same signature: each Read moves pos past its own
        // type, until pos stands on the closing bracket. A dict entry ends up with two items, key
        // and value.
        ++pos;
        while (sig[pos] != close) {
          out.items.emplace_back();
          if (!Read(sig, pos, arrays, structs + 1, variants, out.items.back())) return false;
        }
        ++pos;
        return true;
      }
      default:
        // Among others a dict key of type 'h' ends here: IsBasic lets it through in SkipType, but
        // it has no reader.
        return Fail(std::string("type '") + c + "' is not accepted");
    }
  }

 private:
  size_t pos_ = 0;
  std::span<const uint8_t> data_;
  bool big_;
  size_t end_ = 0;
  size_t values_ = 0;
  std::string error_;
};

// Appends values to one buffer in little-endian order. The buffer must start at the message's
// first byte, because padding is worked out from its size.
class Encoder {
 public:
  std::vector<uint8_t>& out() { return out_; }

  void Pad(size_t a) {
    while (out_.size() % a != 0) out_.push_back(0);
  }
  void Fixed(size_t width, uint64_t v) {
    Pad(width);
    for (size_t k = 0; k < width; ++k) out_.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  // Fills in a length that was written as 0 because it was not yet known; at is the offset of its
  // first byte.
  void Patch32(size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) out_[at + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  bool Text(size_t len_width, const std::string& s) {
    if (s.find('\0') != std::string::npos) return Fail("text holds a zero byte");
    if (len_width == 1 && s.size() > kMaxSignature) return Fail("signature too long");
    Fixed(len_width, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    out_.push_back(0);
    return true;
  }

  bool Write(const Value& v) {
    if (size_t w = FixedWidth(v.type)) {
      Fixed(w, v.number);
      return true;
    }
    switch (v.type) {
      case 's':
      case 'o':
      case 'g':
        return Text(v.type == 'g' ? 1 : 4, v.text);
      case 'v':
        if (v.items.size() != 1) return Fail("variant without one value");
        // The signature is derived from the inner value, so the two cannot disagree on the wire.
        if (!Text(1, v.items[0].TypeSignature())) return false;
        return Write(v.items[0]);
      case 'a': {
        std::string type = "a" + v.element;
        size_t pos = 0;
        if (!SkipType(type, pos, 0, 0) || pos != type.size()) return Fail("bad array element type");
        Fixed(4, 0);
        // Taken after the write, since Fixed may have padded first: with 5 bytes in the buffer the
        // length lands at 8, not 5.
        size_t at = out_.size() - 4;
        Pad(Alignment(v.element[0]));
        // Counting starts after the padding, matching the decoder. An array of 'x' whose length is
        // at offset 0 has its first item at 8, and one item gives a length of 8, not 12.
        size_t start = out_.size();
        if (v.element == "y") {
          out_.insert(out_.end(), v.text.begin(), v.text.end());
        } else {
          for (const auto& item : v.items) {
            // The element type is announced once for the whole array, so an item of another type
            // would make the reader misread all that follows.
            if (item.TypeSignature() != v.element) return Fail("array item of another type");
            if (!Write(item)) return false;
          }
        }
        Patch32(at, static_cast<uint32_t>(out_.size() - start));
        return true;
      }
      case '(':
      case '{':
        if (v.items.empty()) return Fail("empty struct");
        Pad(8);
        for (const auto& item : v.items) {
          if (!Write(item)) return false;
        }
        return true;
      default:
        return Fail("type not written");
    }
  }

  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<uint8_t> out_;
  std::string error_;
};

enum HeaderField : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

// The header fields that carry a name or a path, and where they go.
struct TextField {
  uint8_t code;
  char type;
  std::string Message::*member;
  const char* name;
};
const TextField kTextFields[] = {
    {kPath, 'o', &Message::path, "path"},
    {kInterface, 's', &Message::interface, "interface"},
    {kMember, 's', &Message::member, "member"},
    {kErrorName, 's', &Message::error_name, "error name"},
    {kDestination, 's', &Message::destination, "destination"},
    {kSender, 's', &Message::sender, "sender"},
};

Error Malformed(const std::string& why) { return Error::New("malformed message: " + why); }

}  // namespace

// The bytes are held in text rather than items, the form that both Read and Write expect when the
// element is "y".
Value Value::Bytes(std::span<const uint8_t> v) {
  Value out;
  out.type = 'a';
  out.element = "y";
  out.text.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return out;
}

Value Value::Array(std::string element, std::vector<Value> items) {
  Value out;
  out.type = 'a';
  out.element = std::move(element);
  out.items = std::move(items);
  return out;
}

Value Value::Struct(std::vector<Value> items) {
  Value out;
  out.type = '(';
  out.items = std::move(items);
  return out;
}

Value Value::Variant(Value inner) {
  Value out;
  out.type = 'v';
  out.items.push_back(std::move(inner));
  return out;
}

// Built from the values themselves, except for an array, whose stored element type answers even
// when it has no items. A struct of a string and a byte array gives "(say)".
std::string Value::TypeSignature() const {
  switch (type) {
    case 'a':
      return "a" + element;
    case '(':
    case '{': {
      std::string s(1, type);
      for (const auto& i : items) s += i.TypeSignature();
      s += type == '(' ? ')' : '}';
      return s;
    }
    default:
      return std::string(1, type);
  }
}

std::string Message::Signature() const {
  std::string s;
  for (const auto& v : body) s += v.TypeSignature();
  return s;
}

Message Message::MethodCall(std::string destination, std::string path, std::string interface,
                            std::string member, std::vector<Value> body) {
  Message m;
  m.type = MessageType::kMethodCall;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  m.body = std::move(body);
  return m;
}

Message Message::Signal(std::string path, std::string interface, std::string member, std::vector<Value> body) {
  Message m;
  m.type = MessageType::kSignal;
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  m.body = std::move(body);
  return m;
}

// Accepts any sequence of complete types, the empty one included; "su" passes, while "a" alone
// fails for want of an element.
bool ValidSignature(std::string_view sig) {
  if (sig.size() > kMaxSignature) return false;
  size_t pos = 0;
  while (pos < sig.size()) {
    if (!SkipType(sig, pos, 0, 0)) return false;
  }
  return true;
}

// Needs only the first 16 bytes, so the reader can learn a message's size before the rest has
// arrived. It checks just what is needed to trust the two lengths' meaning: byte order and
// protocol version.
Result<size_t> FrameLength(std::span<const uint8_t> head) {
  if (head.size() < 16) return Malformed("header shorter than 16 bytes");
  bool big;
  if (head[0] == 'l') {
    big = false;
  } else if (head[0] == 'B') {
    big = true;
  } else {
    return Malformed("unknown byte order");
  }
  if (head[3] != 1) return Malformed("protocol version other than 1");
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | head[at + (big ? k : 3 - k)];
    return v;
  };
  uint64_t body = u32(4);
  uint64_t fields = u32(12);
  if (fields > kMaxArrayLength || body > (1u << 27)) return Malformed("declared length too long");
  // The header is padded to 8 before the body, and the body is not padded. With 61 bytes of fields
  // and a body of 10, (16 + 61 + 7) & ~7 is 80 and the frame is 90 bytes.
  uint64_t header = (16 + fields + 7) & ~uint64_t{7};
  return static_cast<size_t>(header + body);
}

Result<Message> DecodeMessage(std::span<const uint8_t> frame) {
  auto length = FrameLength(frame);
  if (!length) return length.error();
  if (*length != frame.size()) return Malformed("length does not match the frame");
  bool big = frame[0] == 'B';
  Message m;
  uint8_t type = frame[1];
  if (type < 1 || type > 4) return Malformed("unknown message type");
  m.type = static_cast<MessageType>(type);
  m.flags = frame[2];
  Decoder d(frame, big);
  d.set_limit(frame.size());
  uint64_t n = 0;
  d.Seek(4);
  // The results of these two reads need no check, as FrameLength has already required 16 bytes.
  // They leave the decoder at offset 12, where the fields array begins with its length.
  d.Fixed(4, n);
  uint64_t body_length = n;
  d.Fixed(4, n);
  m.serial = static_cast<uint32_t>(n);
  if (m.serial == 0) return Malformed("serial 0");

  Value fields;
  size_t sp = 0;
  // Each item is a struct of a code byte and a variant, hence the items[0] and items[1].items[0]
  // below. If a field is repeated, the last one wins.
  if (!d.Read("a(yv)", sp, 0, 0, 0, fields)) return Malformed("header fields: " + d.error());
  std::string signature;
  for (const auto& f : fields.items) {
    uint64_t code = f.items[0].number;
    const Value& v = f.items[1].items[0];
    if (code == 0) return Malformed("header field 0");
    auto text = std::find_if(std::begin(kTextFields), std::end(kTextFields),
                             [&](const TextField& t) { return t.code == code; });
    if (text != std::end(kTextFields)) {
      if (v.type != text->type) return Malformed(std::string(text->name) + " field of another type");
      m.*(text->member) = v.text;
    } else if (code == kReplySerial) {
      if (v.type != 'u' || v.number == 0) return Malformed("bad reply serial field");
      m.reply_serial = static_cast<uint32_t>(v.number);
    } else if (code == kSignature) {
      if (v.type != 'g') return Malformed("signature field of another type");
      signature = v.text;
    } else if (code == kUnixFds) {
      // We never take descriptors, so a message that carries some is not
      // one we asked for.
      if (v.type != 'u') return Malformed("unix fds field of another type");
      if (v.number != 0) return Malformed("message carries file descriptors");
    }
    // Fields of later versions are ignored.
  }
  if (!d.Align(8)) return Malformed("header: " + d.error());
  if (frame.size() - d.pos() != body_length) return Malformed("body length does not match");

  // An absent field was left empty or 0 above, so these tests for empty double as tests for
  // presence. A method call may come without an interface, a signal may not.
  switch (m.type) {
    case MessageType::kMethodCall:
      if (m.path.empty() || m.member.empty()) return Malformed("method call without path or member");
      break;
    case MessageType::kMethodReturn:
      if (m.reply_serial == 0) return Malformed("method return without reply serial");
      break;
    case MessageType::kError:
      if (m.reply_serial == 0 || m.error_name.empty()) return Malformed("error without name or reply serial");
      break;
    case MessageType::kSignal:
      if (m.path.empty() || m.interface.empty() || m.member.empty())
        return Malformed("signal without path, interface or member");
      break;
  }

  if (body_length > 0 && signature.empty()) return Malformed("body without signature");
  size_t pos = 0;
  // One value for each complete type: "su" gives a string and then a number. Read leaves pos at
  // the next type.
  while (pos < signature.size()) {
    m.body.emplace_back();
    if (!d.Read(signature, pos, 0, 0, 0, m.body.back())) return Malformed("body: " + d.error());
  }
  if (d.pos() != frame.size()) return Malformed("body longer than its signature");
  return m;
}

// Writes the fixed header with zero lengths, then the fields, then the body, and patches the
// lengths at offsets 12 and 4 once the sizes are known. The caller supplies the serial.
Result<std::vector<uint8_t>> EncodeMessage(const Message& m) {
  Encoder e;
  auto& out = e.out();
  out = {'l', static_cast<uint8_t>(m.type), m.flags, 1};
  e.Fixed(4, 0);  // body length, patched below
  e.Fixed(4, m.serial);
  e.Fixed(4, 0);  // header fields length
  size_t fields_start = out.size();
  auto field = [&](uint8_t code, char type, const std::string& text, uint32_t number) {
    // A field is a struct and so starts on a multiple of 8. Its code, signature length, type and
    // zero byte take 4 bytes, so the value that follows is already aligned.
    e.Pad(8);
    out.push_back(code);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(0);
    if (type == 'u') {
      e.Fixed(4, number);
      return true;
    }
    return e.Text(type == 'g' ? 1 : 4, text);
  };
  std::string signature = m.Signature();
  if (!ValidSignature(signature)) return Error::New("encode message: bad body signature");
  if (!m.path.empty() && !ValidObjectPath(m.path)) return Error::New("encode message: bad object path");
  bool ok = true;
  for (const auto& t : kTextFields) {
    // After the first failure ok short-circuits the remaining writes, and the encoder still holds
    // the reason for the message below.
    if (!(m.*(t.member)).empty()) ok = ok && field(t.code, t.type, m.*(t.member), 0);
  }
  if (m.reply_serial != 0) ok = ok && field(kReplySerial, 'u', "", m.reply_serial);
  if (!signature.empty()) ok = ok && field(kSignature, 'g', signature, 0);
  // Patched before the final padding, which belongs to the header but is not counted in the
  // fields' length. Offset 12 is the length written last above.
  e.Patch32(12, static_cast<uint32_t>(out.size() - fields_start));
  e.Pad(8);
  size_t body_start = out.size();
  for (const auto& v : m.body) ok = ok && e.Write(v);
  if (!ok) return Error::New("encode message: " + e.error());
  if (out.size() > kMaxMessageSize) return Error::New("encode message: too long");
  e.Patch32(4, static_cast<uint32_t>(out.size() - body_start));
  // out refers to the encoder's own buffer, so without the move the whole message would be copied.
  return std::move(out);
}

// ---------------------------------------------------------------------------

namespace {

// The value of an address's key, percent escapes undone; nullopt when absent
// or badly escaped.
std::optional<std::string> AddressValue(std::string_view entry, std::string_view key) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    // Cut off before the pair is looked at, so that the continue below always moves on.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != key) continue;
    std::string_view raw = pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        out.push_back(raw[i]);
        continue;
      }
      // Both hex digits must be there. "%20" at the end has size 3 with i at 0 and passes, while
      // "%2" is refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return out;
  }
  return std::nullopt;
}

// Returns 1 when fd has something to report, 0 on timeout or when wake_fd is readable, and a
// negative errno on failure. A wake wins over fd if both are ready, and its bytes are left unread
// for the caller.
int PollFor(int fd, short events, int wake_fd, std::chrono::steady_clock::time_point deadline, short& revents) {
  for (;;) {
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      // Rounded up, since a remaining half millisecond cut to 0 would report a timeout before the
      // deadline. The time left is worked out again after each interrupted poll.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -errno;
    if (rc == 0) return 0;
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
    revents = fds[0].revents;
    return 1;
  }
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Connection>> Connection::OpenSystem(Duration timeout) {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return Open(env != nullptr && *env != 0 ? env : "unix:path=/run/dbus/system_bus_socket", timeout);
}

// Tries the entries of a semicolon-separated address in order. An unusable entry or a failed
// connect moves on to the next, but once a socket is connected a failed login or Hello is final.
// One deadline covers the whole.
Result<std::unique_ptr<Connection>> Connection::Open(std::string_view address, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Error last = Error::New("no unix address in \"" + std::string(address) + "\"");
  while (!address.empty()) {
    size_t semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (entry.substr(0, 5) != "unix:") continue;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (auto path = AddressValue(entry, "path")) {
      if (path->empty() || path->size() >= sizeof(sa.sun_path)) continue;
      std::memcpy(sa.sun_path, path->data(), path->size());
      // The + 1 counts the terminating zero, which is there because sa was zeroed and the path is
      // shorter than sun_path.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + 1);
    } else if (auto name = AddressValue(entry, "abstract")) {
      if (name->empty() || name->size() + 1 > sizeof(sa.sun_path)) continue;
      std::memcpy(sa.sun_path + 1, name->data(), name->size());
      // An abstract name is marked by a leading zero byte and ends where the length says, so a
      // trailing zero must not be counted: it would become part of the name.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name->size());
    } else {
      continue;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("socket", errno);
    // Takes ownership of the descriptor at once, so every way out below, the continue included,
    // closes it.
    std::unique_ptr<Connection> c(new Connection(fd));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // A local stream socket connects at once or not at all; a full
      // backlog says the bus is stuck.
      last = SysError(errno);
      continue;
    }
    if (Error err = c->Authenticate(deadline)) return Wrap(err, "authenticate");
    // The bus expects Hello before any other call; its answer is the unique name given to this
    // connection.
    auto hello = c->Call(Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "Hello"),
                         std::chrono::duration_cast<Duration>(deadline - Clock::now()));
    if (!hello) return Wrap(hello.error(), "hello");
    if (hello->body.empty() || hello->body[0].type != 's') return Error::New("hello: answer without a name");
    c->unique_name_ = hello->body[0].text;
    return c;
  }
  return last;
}

Error Connection::Authenticate(Clock::time_point deadline) {
  std::string uid = std::to_string(::geteuid());
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. That byte opens the exchange and comes before the first command.
  std::string line("\0AUTH EXTERNAL ", 15);
  static constexpr char kHex[] = "0123456789abcdef";
  // The user id is sent as the hex of its decimal digits: 1000 becomes "31303030".
  for (char c : uid) {
    line.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    line.push_back(kHex[c & 0xf]);
  }
  line += "\r\n";
  if (Error err = WriteAll({reinterpret_cast<const uint8_t*>(line.data()), line.size()}, deadline)) return err;
  for (;;) {
    auto end = std::search(in_.begin(), in_.end(), std::begin("\r\n"), std::begin("\r\n") + 2);
    if (end != in_.end()) {
      std::string answer(in_.begin(), end);
      // Only the answer line is removed; bytes after it would stay in in_ for TakeFrame.
      in_.erase(in_.begin(), end + 2);
      if (answer.rfind("OK ", 0) != 0) return Error::New("the bus refused: " + answer.substr(0, 80));
      break;
    }
    if (in_.size() > kMaxAuthLine) return Error::New("the bus's answer is too long");
    auto got = ReadSome(deadline, -1);
    if (!got) return got.error();
    if (*got == 0) return SysError("no answer", ETIMEDOUT);
  }
  static constexpr char kBegin[] = "BEGIN\r\n";
  return WriteAll({reinterpret_cast<const uint8_t*>(kBegin), sizeof(kBegin) - 1}, deadline);
}

Error Connection::WriteAll(std::span<const uint8_t> data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Sending is tried first and polling follows only when the socket is full. MSG_NOSIGNAL makes
    // a closed bus an error here instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write to the bus", errno);
    short revents = 0;
    int rc = PollFor(fd_, POLLOUT, -1, deadline, revents);
    if (rc < 0) return SysError("poll", -rc);
    if (rc == 0) return SysError("write to the bus", ETIMEDOUT);
  }
  return {};
}

// Returns 1 after adding bytes to in_, and 0 when the deadline passed or wake_fd became readable.
// Because recv comes before the poll, data already waiting is taken even with the deadline past.
Result<int> Connection::ReadSome(Clock::time_point deadline, int wake_fd) {
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      return 1;
    }
    if (n == 0) return Error::New("the bus closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read from the bus", errno);
    short revents = 0;
    int rc = PollFor(fd_, POLLIN, wake_fd, deadline, revents);
    if (rc < 0) return SysError("poll", -rc);
    if (rc == 0) return 0;
  }
}

// Gives the next whole message in in_, or none when more bytes are needed. head_ marks how far the
// buffer is used up, and skip_ how much of an oversized message is still to be thrown away.
Result<std::optional<Message>> Connection::TakeFrame() {
  for (;;) {
    size_t avail = in_.size() - head_;
    if (skip_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, avail));
      head_ += n;
      skip_ -= n;
      avail -= n;
    }
    if (skip_ > 0 || avail < 16) break;
    auto length = FrameLength({in_.data() + head_, 16});
    // With an unreadable header there is no telling where the next message starts, so the error
    // goes to the caller instead of being skipped.
    if (!length) return length.error();
    if (*length > kMaxMessageSize) {
      // An oversized message is discarded as it arrives and never gathered whole; the top of the
      // loop uses up what is here and later calls the rest.
      skip_ = *length;
      continue;
    }
    if (avail < *length) break;
    auto m = DecodeMessage({in_.data() + head_, *length});
    // Advanced whether or not decoding worked: the length is known, so a malformed message is
    // dropped and the next one is tried.
    head_ += *length;
    if (m) return std::optional<Message>(std::move(*m));
  }
  if (head_ == in_.size()) {
    in_.clear();
    // Used bytes at the front are erased only past 64 KiB, so that the remainder is not moved for
    // each small message.
    head_ = 0;
  } else if (head_ > 65536) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return std::optional<Message>();
}

Result<std::optional<Message>> Connection::ReceiveUntil(Clock::time_point deadline, int wake_fd) {
  // Messages set aside by Call arrived before anything still in the buffer, so handing them out
  // first keeps the order.
  if (!kept_.empty()) {
    Message m = std::move(kept_.front());
    kept_.pop_front();
    return std::optional<Message>(std::move(m));
  }
  for (;;) {
    auto m = TakeFrame();
    if (!m || *m) return m;
    auto got = ReadSome(deadline, wake_fd);
    if (!got) return got.error();
    if (*got == 0) return std::optional<Message>();
  }
}

Result<std::optional<Message>> Connection::Receive(Duration timeout, int wake_fd) {
  // A negative timeout waits without limit; time_point::max() is the value PollFor recognises for
  // that.
  return ReceiveUntil(timeout.count() < 0 ? Clock::time_point::max() : Clock::now() + timeout, wake_fd);
}

Result<uint32_t> Connection::Send(Message m, Duration timeout) {
  // Serial 0 is invalid on the wire, so the counter steps over it when it wraps.
  if (++serial_ == 0) serial_ = 1;
  m.serial = serial_;
  auto bytes = EncodeMessage(m);
  if (!bytes) return bytes.error();
  if (Error err = WriteAll(*bytes, Clock::now() + timeout)) return err;
  return m.serial;
}

Result<Message> Connection::Call(Message m, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto serial = Send(std::move(m), timeout);
  if (!serial) return serial.error();
  for (;;) {
    // Reads frames directly rather than through ReceiveUntil, which would hand back the very
    // messages this loop has just put into kept_.
    auto frame = TakeFrame();
    if (!frame) return frame.error();
    if (!*frame) {
      auto got = ReadSome(deadline, -1);
      if (!got) return got.error();
      if (*got == 0) return SysError("no reply", ETIMEDOUT);
      continue;
    }
    Message& in = **frame;
    bool answer = (in.type == MessageType::kMethodReturn || in.type == MessageType::kError) &&
                  in.reply_serial == *serial;
    if (!answer) {
      // Signals, calls from others and late replies to earlier calls all land here, for Receive to
      // deliver later.
      if (kept_.size() < kMaxKept) kept_.push_back(std::move(in));
      continue;
    }
    if (in.type == MessageType::kError) {
      // An error's first string is its readable text by convention; the error name stands in when
      // there is none.
      if (!in.body.empty() && in.body[0].type == 's' && !in.body[0].text.empty())
        return Error::New(in.body[0].text);
      return Error::New(in.error_name);
    }
    return std::move(in);
  }
}

Error Connection::AddMatch(std::string_view rule, Duration timeout) {
  // Made as a call and not just sent, so that a rule the bus refuses is reported here. Signals
  // that arrive before the reply are kept for Receive.
  auto reply = Call(Message::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "AddMatch", {Value::String(std::string(rule))}),
                    timeout);
  return reply ? Error() : reply.error();
}

}  // namespace tarvo::platform::dbus
