/*
 * Checks the D-Bus codec in memory, without a bus: captured frames must decode to a known text,
 * damaged frames must be refused for a known reason, and values of a wrong shape must not be
 * encoded. FromHex turns the hex literals into bytes, and Show, which calls ShowValue for the
 * body, turns a decoded message into one line, so a whole message is compared as a string. The
 * table of captured frames is shared: the round-trip test walks all of it, while the malformed and
 * limit tests pick entries by index and patch their bytes, so its order and its exact bytes
 * matter.
 */
#include "platform/linux/dbus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::platform::dbus {
namespace {

// Takes two digits at a time, so "6c01" gives 0x6c and 0x01. An odd digit at the end is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw, which fails the test.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the type code before a basic value, so that a number decoded under the wrong type shows
// up as a different text even when its digits agree. Containers call this function again for their
// items.
std::string ShowValue(const Value& v) {
  std::string s(1, v.type);
  switch (v.type) {
    case 'y':
    case 'b':
    case 'q':
    case 'u':
    case 't':
      return s + " " + std::to_string(v.number);
    case 'n':
      // The number is kept as unsigned bits, so signed types are narrowed to their own width
      // first. For an n value, 0xfffe prints as -2 and not as 65534.
      return s + " " + std::to_string(static_cast<int16_t>(v.number));
    case 'i':
      return s + " " + std::to_string(v.AsInt32());
    case 'x':
      return s + " " + std::to_string(static_cast<int64_t>(v.number));
    case 's':
    case 'o':
    case 'g':
      return s + " \"" + v.text + "\"";
    case 'v':
      return "v(" + ShowValue(v.items[0]) + ")";
    case 'a': {
      s = "a" + v.element + "[";
      // Byte arrays keep their content in text instead of one item per byte, so they print as a
      // run of hex digits. Their items are expected to be empty, and the loop below then adds
      // nothing.
      if (v.element == "y") {
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned char c : v.text) s += std::string{kHex[c >> 4], kHex[c & 15]};
      }
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? ", " : "") + ShowValue(v.items[i]);
      return s + "]";
    }
    default: {
      // What remains is a struct or a dict entry, told apart by the opening bracket that serves as
      // their type code. An unknown code would also land here and print with braces.
      s = v.type == '(' ? "(" : "{";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? ", " : "") + ShowValue(v.items[i]);
      return s + (v.type == '(' ? ")" : "}");
    }
  }
}

// Optional parts are printed only when set, each with its own word before it, so a field that is
// lost or filled in by mistake changes the text. The expected strings in the table depend on this
// exact order and spacing.
std::string Show(const Message& m) {
  // Indexed by the numeric message type, 1 to 4. The empty first entry keeps the numbers aligned,
  // since type 0 is not a valid message.
  static const char* kTypes[] = {"", "call", "return", "error", "signal"};
  std::string s = std::string(kTypes[static_cast<int>(m.type)]) + " " + std::to_string(m.serial);
  if (!m.path.empty()) s += " " + m.path;
  if (!m.interface.empty() || !m.member.empty()) s += " " + m.interface + "." + m.member;
  if (!m.error_name.empty()) s += " " + m.error_name;
  // Zero stands for no reply serial, which works because a message may not carry serial 0.
  if (m.reply_serial != 0) s += " re " + std::to_string(m.reply_serial);
  if (!m.destination.empty()) s += " to " + m.destination;
  if (!m.sender.empty()) s += " from " + m.sender;
  s += " (";
  for (size_t i = 0; i < m.body.size(); ++i) s += (i ? ", " : "") + ShowValue(m.body[i]);
  return s + ")";
}

// Messages as dbus-daemon passed them on (captured with dbus-monitor
// --binary: dbus-send's calls and signals, the daemon's own answers), and two
// of them in big-endian order.
struct Captured {
  const char* name;
  const char* hex;
  const char* shown;
};
// Later tests use entries 3 and 4 by index and patch them at fixed byte offsets, so add new
// captures at the end and leave those two as they are.
const Captured kCaptured[] = {
    {"dbus-send's Hello",
     "6c01000100000000010000007d00000001016f00150000002f6f72672f667265656465736b746f702f44427573000000060173001400"
     "00006f72672e667265656465736b746f702e444275730000000002017300140000006f72672e667265656465736b746f702e4442757300"
     "000000030173000500000048656c6c6f00000007017300040000003a312e3100000000",
     "call 1 /org/freedesktop/DBus org.freedesktop.DBus.Hello to org.freedesktop.DBus from :1.1 ()"},
    {"the daemon's answer to Hello",
     "6c02010109000000010000003d00000006017300040000003a312e31000000000501750001000000080167000173000007017300140000"
     "006f72672e667265656465736b746f702e4442757300000000040000003a312e3100",
     "return 1 re 1 to :1.1 from org.freedesktop.DBus (s \":1.1\")"},
    {"NameOwnerChanged with empty strings",
     "6c0401011d000000050000008900000001016f00150000002f6f72672f667265656465736b746f702f4442757300000002017300140000"
     "006f72672e667265656465736b746f702e444275730000000003017300100000004e616d654f776e65724368616e676564000000000000"
     "000007017300140000006f72672e667265656465736b746f702e444275730000000008016700037373730000000000000000040000003a"
     "312e31000000000000000000000000040000003a312e3100",
     "signal 5 /org/freedesktop/DBus org.freedesktop.DBus.NameOwnerChanged from org.freedesktop.DBus (s \":1.1\", s "
     "\"\", s \":1.1\")"},
    {"dbus-send's PrepareForSleep",
     "6c04010104000000020000007500000001016f00170000002f6f72672f667265656465736b746f702f6c6f67696e310002017300"
     "1e0000006f72672e667265656465736b746f702e6c6f67696e312e4d616e616765720000030173000f00000050726570617265466f72"
     "536c65657000080167000162000007017300040000003a312e310000000001000000",
     "signal 2 /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep from :1.1 (b 1)"},
    {"dbus-send's call with many types",
     "6c0100015c00000002000000bd00000001016f00190000002f6f72672f667265656465736b746f702f7265736f6c766531000000000000"
     "0002017300200000006f72672e667265656465736b746f702e7265736f6c7665312e4d616e616765720000000000000000030173000a00"
     "00005365744c696e6b444e5300000000000006017300180000006f72672e667265656465736b746f702e7265736f6c7665310000000000"
     "000000080167000d696179736f757876617b73697d00000000000007017300040000003a312e32000000000700000004000000c0000235"
     "0600000068c3a96c6c6f0000060000002f612f625f630000fffffffffeffffffffffffff01690000050000001c00000000000000010000"
     "006b0000000100000000000000010000006c000000ffffffff",
     "call 2 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager.SetLinkDNS to org.freedesktop.resolve1 from "
     ":1.2 (i 7, ay[c0000235], s \"h\xc3\xa9llo\", o \"/a/b_c\", u 4294967295, x -2, v(i 5), a{si}[{s \"k\", i 1}, {s "
     "\"l\", i -1}])"},
    {"the daemon's error for a missing service",
     "6c0301014d000000030000007500000006017300040000003a312e320000000004017300290000006f72672e667265656465736b746f70"
     "2e444275732e4572726f722e53657276696365556e6b6e6f776e000000000000000501750002000000080167000173000007017300140000"
     "006f72672e667265656465736b746f702e444275730000000048000000546865206e616d65206f72672e667265656465736b746f702e72"
     "65736f6c76653120776173206e6f742070726f766964656420627920616e79202e736572766963652066696c657300",
     "error 3 org.freedesktop.DBus.Error.ServiceUnknown re 2 to :1.2 from org.freedesktop.DBus (s \"The name "
     "org.freedesktop.resolve1 was not provided by any .service files\")"},
    {"PrepareForSleep, big-endian",
     "4204010100000004000000020000007501016f00000000172f6f72672f667265656465736b746f702f6c6f67696e31000201730000"
     "00001e6f72672e667265656465736b746f702e6c6f67696e312e4d616e616765720000030173000000000f50726570617265466f72"
     "536c65657000080167000162000007017300000000043a312e310000000000000001",
     "signal 2 /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep from :1.1 (b 1)"},
    {"the call with many types, big-endian",
     "420100010000005c00000002000000bd01016f00000000192f6f72672f667265656465736b746f702f7265736f6c766531000000000000"
     "0002017300000000206f72672e667265656465736b746f702e7265736f6c7665312e4d616e616765720000000000000000030173000000"
     "000a5365744c696e6b444e5300000000000006017300000000186f72672e667265656465736b746f702e7265736f6c7665310000000000"
     "000000080167000d696179736f757876617b73697d00000000000007017300000000043a312e32000000000000000700000004c0000235"
     "0000000668c3a96c6c6f0000000000062f612f625f630000fffffffffffffffffffffffe01690000000000050000001c00000000000000"
     "016b0000000000000100000000000000016c000000ffffffff",
     "call 2 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager.SetLinkDNS to org.freedesktop.resolve1 from "
     ":1.2 (i 7, ay[c0000235], s \"h\xc3\xa9llo\", o \"/a/b_c\", u 4294967295, x -2, v(i 5), a{si}[{s \"k\", i 1}, {s "
     "\"l\", i -1}])"},
};

// The round trip compares the shown text, not the bytes. The encoder may therefore order header
// fields its own way or write a big-endian capture in the other byte order, as long as the content
// stays the same.
TEST(DbusCodec, CapturedMessagesDecodeAndSurviveOurEncoding) {
  for (const auto& c : kCaptured) {
    SCOPED_TRACE(c.name);
    auto frame = FromHex(c.hex);
    // The length is worked out from the header and must match the capture exactly, because a
    // reader of a stream relies on it to find where the next message starts.
    auto length = FrameLength(frame);
    ASSERT_TRUE(length.ok()) << length.error().Text();
    EXPECT_EQ(*length, frame.size());
    auto m = DecodeMessage(frame);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(Show(*m), c.shown);
    // What we write reads back as the same message.
    auto again = EncodeMessage(*m);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    auto back = DecodeMessage(*again);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(Show(*back), c.shown);
  }
}

// Captured frames changed in one place, each refused with its reason.
TEST(DbusCodec, MalformedMessagesAreRefused) {
  // The offsets used below follow from this layout: 16 fixed bytes, then 0x75 = 117 bytes of
  // header fields up to 133, then padding to the next multiple of 8, which is 136. There the
  // 4-byte boolean starts, and the frame ends at 140.
  const std::string sleep = kCaptured[3].hex;   // PrepareForSleep, 140 bytes
  // Here the header fields take 0xbd = 189 bytes, so they end at 205 and the body starts at 208.
  // Its 92 bytes hold, among others, the byte array's length at 212, the first byte of the
  // two-byte letter at 225, the variant's type at 257 and the dictionary's length at 264.
  const std::string many = kCaptured[4].hex;    // the call with many types, 300 bytes
  struct Case {
    const char* name;
    std::string base;
    size_t at;          // byte offset to overwrite
    const char* bytes;  // hex written there
    const char* error;  // a part of the error's text
  };
  // Both base frames are little-endian, so a one-byte patch at the start of a number changes its
  // lowest byte. Writing 08 at offset 4 turns the body length 4 into 8, and the header then
  // declares 144 bytes for a frame of 140. Each patch is meant to break one rule, so that the
  // error text shows which check caught it.
  const Case cases[] = {
      {"unknown byte order", sleep, 0, "78", "unknown byte order"},
      {"protocol version 2", sleep, 3, "02", "protocol version other than 1"},
      {"message type 0", sleep, 1, "00", "unknown message type"},
      {"message type 5", sleep, 1, "05", "unknown message type"},
      {"serial 0", sleep, 8, "00", "serial 0"},
      {"body longer than the frame", sleep, 4, "08", "length does not match the frame"},
      {"header fields longer than the frame", sleep, 12, "ff", "length does not match the frame"},
      {"declared length past every limit", sleep, 12, "ffffff7f", "declared length too long"},
      {"boolean 2", sleep, 136, "02", "boolean other than 0 or 1"},
      {"padding not zero", sleep, 87, "01", "padding is not zero"},
      {"string without its zero byte", sleep, 111, "41", "string without its zero byte"},
      {"path field typed as a string", sleep, 18, "73", "path field of another type"},
      {"object path with a dash", sleep, 26, "2d", "bad object path"},
      {"member field under an unknown code", sleep, 88, "20", "signal without path, interface or member"},
      {"header field 0", sleep, 88, "00", "header field 0"},
      {"body signature naming a descriptor", sleep, 117, "68", "bad signature"},
      {"body signature with an open struct", sleep, 117, "28", "bad signature"},
      {"string that is not UTF-8", many, 225, "41", "not UTF-8"},
      {"byte array past the body", many, 212, "ff", "truncated"},
      {"array length over the protocol's limit", many, 264, "ffffffff", "array too long"},
      {"variant holding two types", many, 257, "61", "variant without one complete type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = FromHex(c.base);
    auto patch = FromHex(c.bytes);
    // A patch must overwrite bytes and not extend the frame. Without this check a wrong offset
    // would let the copy below write past the end of the vector.
    ASSERT_LE(c.at + patch.size(), frame.size());
    std::copy(patch.begin(), patch.end(), frame.begin() + static_cast<std::ptrdiff_t>(c.at));
    auto m = DecodeMessage(frame);
    ASSERT_FALSE(m.ok()) << Show(*m);
    // The reason is compared as well as the failure, since a frame refused by some earlier check
    // would leave the intended one untested.
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
  }
}

TEST(DbusCodec, LimitsOnWhatIsRead) {
  // Body bytes past what the signature says.
  auto frame = FromHex(kCaptured[3].hex);
  // The declared body grows from 4 to 8 bytes and four zero bytes are added, so the frame length
  // agrees again at 144. The signature b accounts for just 4 of them, which leaves the rest for
  // this check to find.
  frame[4] = 8;
  frame.insert(frame.end(), 4, 0);
  EXPECT_NE(DecodeMessage(frame).error().Text().find("body longer than its signature"), std::string::npos);

  // Variants in variants, each one level deeper.
  Value deep = Value::Byte(1);
  // Each pass wraps the previous value, giving 70 variants around one byte. The body signature
  // stays a plain v however deep this goes, so checking that signature cannot catch it and the
  // decoder has to count levels as it reads.
  for (int i = 0; i < 70; ++i) deep = Value::Variant(deep);
  // The encoder accepts this depth, so the limit is tested on the reading side. Byte 8, where the
  // serial starts, is then set by hand, because a frame with serial 0 would be refused before its
  // body matters.
  auto bytes = EncodeMessage(Message::Signal("/a", "b.c", "D", {deep}));
  ASSERT_TRUE(bytes.ok());
  (*bytes)[8] = 1;  // a serial
  EXPECT_NE(DecodeMessage(*bytes).error().Text().find("nested too deep"), std::string::npos);

  // Many small values: bounded by count, not only by bytes.
  std::vector<Value> many(kMaxValues + 1, Value::Uint32(7));
  bytes = EncodeMessage(Message::Signal("/a", "b.c", "D", {Value::Array("u", many)}));
  ASSERT_TRUE(bytes.ok());
  (*bytes)[8] = 1;
  EXPECT_NE(DecodeMessage(*bytes).error().Text().find("too many values"), std::string::npos);
  // Half the limit must still decode, whether or not the array itself is counted as a value. This
  // guards against a limit that refuses ordinary large messages.
  many.resize(kMaxValues / 2);
  bytes = EncodeMessage(Message::Signal("/a", "b.c", "D", {Value::Array("u", many)}));
  (*bytes)[8] = 1;
  EXPECT_TRUE(DecodeMessage(*bytes).ok());
}

TEST(DbusCodec, Signatures) {
  // Arrays and structs may each nest 32 deep, so both are tried at 32 and at 33. These strings
  // stay far below the 255 characters a signature may have, so depth alone decides them; the 256
  // letters y in the table test the length.
  const std::string deepest = std::string(32, 'a') + "y";
  const std::string too_deep = std::string(33, 'a') + "y";
  const std::string structs = std::string(32, '(') + "y" + std::string(32, ')');
  const std::string too_many_structs = std::string(33, '(') + "y" + std::string(33, ')');
  struct Case {
    std::string sig;
    bool valid;
  } cases[] = {
      {"", true},          {"a(iiay)", true},    {"ia(iay)", true},     {"a{sv}", true}, {"a{vs}", false},
      {"{sv}", false},     {"()", false},        {"a", false},          {"(i", false},   {"i)", false},
      {"a{sii}", false},   {"h", false},         {"z", false},          {deepest, true}, {too_deep, false},
      {structs, true},     {too_many_structs, false}, {std::string(256, 'y'), false},
  };
  // The refused entries cover the grammar's finer rules: a dict entry may stand only inside an
  // array, has exactly two types and needs a basic type as its key, and a struct may not be empty.
  // The descriptor type h is refused too, although D-Bus defines it.
  for (const auto& c : cases) EXPECT_EQ(ValidSignature(c.sig), c.valid) << c.sig;
}

TEST(DbusCodec, ValuesOfTheWrongShapeAreNotWritten) {
  struct Case {
    const char* name;
    Message m;
    const char* error;
  };
  // The string with a zero byte is built with an explicit length of 3, because a plain literal
  // would stop at the zero and test nothing. The empty struct yields the signature (), which the
  // signature test also lists as invalid.
  const Case cases[] = {
      {"array item of another type", Message::Signal("/a", "b.c", "D", {Value::Array("i", {Value::String("x")})}),
       "array item of another type"},
      {"string with a zero byte", Message::Signal("/a", "b.c", "D", {Value::String(std::string("a\0b", 3))}),
       "zero byte"},
      {"bad object path", Message::Signal("/a/", "b.c", "D"), "bad object path"},
      {"empty struct", Message::Signal("/a", "b.c", "D", {Value::Struct({})}), "bad body signature"},
  };
  for (const auto& c : cases) {
    auto bytes = EncodeMessage(c.m);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().Text().find(c.error), std::string::npos) << c.name << ": " << bytes.error().Text();
  }
}

}  // namespace
}  // namespace tarvo::platform::dbus
