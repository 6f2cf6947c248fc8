#pragma once
// A small client of the D-Bus system bus: what the login manager's sleep
// signal and the resolver's property and methods need, and no more. The
// general libraries bring several megabytes of resident code (compression,
// cryptography, capabilities) into every process that links them, for two
// calls and one signal.
//
// The codec is pure: messages in either byte order are read, ours are written
// little-endian. Everything read is outside input: lengths, nesting depth and
// the number of values are bounded, padding, strings and signatures checked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::platform::dbus {

enum class MessageType : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };

inline constexpr uint8_t kNoReplyExpected = 0x1;

// Frames above this are skipped unread: nothing we ask for comes near it.
inline constexpr size_t kMaxMessageSize = 1 << 20;
// Values in one message; an array of small items must not become an
// allocation many times the message's size.
inline constexpr size_t kMaxValues = 16384;

// One value of a message, named by its type code: 'y' 'b' 'n' 'q' 'i' 'u' 'x'
// 't' 'd' (number), 's' 'o' 'g' (text), 'a' (items, or text for an array of
// bytes), '(' and '{' (items), 'v' (one item).
struct Value {
  char type = 0;
  uint64_t number = 0;  // the wire bits, zero-extended; a double's bits
  std::string text;
  std::string element;  // 'a': the element's signature
  std::vector<Value> items;

  static Value Byte(uint8_t v) { return Num('y', v); }
  static Value Bool(bool v) { return Num('b', v ? 1 : 0); }
  static Value Int32(int32_t v) { return Num('i', static_cast<uint32_t>(v)); }
  static Value Uint32(uint32_t v) { return Num('u', v); }
  static Value String(std::string v) { return Text('s', std::move(v)); }
  static Value ObjectPath(std::string v) { return Text('o', std::move(v)); }
  static Value Signature(std::string v) { return Text('g', std::move(v)); }
  static Value Bytes(std::span<const uint8_t> v);
  static Value Array(std::string element, std::vector<Value> items);
  static Value Struct(std::vector<Value> items);
  static Value Variant(Value inner);

  int32_t AsInt32() const { return static_cast<int32_t>(static_cast<uint32_t>(number)); }
  bool AsBool() const { return number != 0; }
  // This value's type signature.
  std::string TypeSignature() const;

  bool operator==(const Value&) const = default;

 private:
  static Value Num(char t, uint64_t n) {
    Value v;
    v.type = t;
    v.number = n;
    return v;
  }
  static Value Text(char t, std::string s) {
    Value v;
    v.type = t;
    v.text = std::move(s);
    return v;
  }
};

struct Message {
  MessageType type = MessageType::kMethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  std::string path;
  std::string interface;
  std::string member;
  std::string error_name;
  uint32_t reply_serial = 0;
  std::string destination;
  std::string sender;
  std::vector<Value> body;

  // The body's signature.
  std::string Signature() const;

  static Message MethodCall(std::string destination, std::string path, std::string interface,
                            std::string member, std::vector<Value> body = {});
  static Message Signal(std::string path, std::string interface, std::string member,
                        std::vector<Value> body = {});
};

// Whether sig is a sequence of complete types within the nesting limits.
bool ValidSignature(std::string_view sig);

// The whole length of the message whose first 16 bytes are head, once its
// byte order, version and declared lengths make sense; the stream cannot be
// followed past a head that fails.
Result<size_t> FrameLength(std::span<const uint8_t> head);

// One whole message (exactly FrameLength bytes).
Result<Message> DecodeMessage(std::span<const uint8_t> frame);

// The message as little-endian bytes; fails for values whose shape is wrong
// (array items of another type, text with a zero byte, a bad signature).
Result<std::vector<uint8_t>> EncodeMessage(const Message& m);

// A connection to a bus, used from one thread at a time.
class Connection {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects to the first reachable unix address of a D-Bus address list
  // ("unix:path=..." or "unix:abstract=..."), authenticates as this process's
  // uid and says Hello, all within timeout.
  static Result<std::unique_ptr<Connection>> Open(std::string_view address, Duration timeout);
  // The system bus: DBUS_SYSTEM_BUS_ADDRESS, else the usual socket.
  static Result<std::unique_ptr<Connection>> OpenSystem(Duration timeout);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The name the bus gave us.
  const std::string& unique_name() const { return unique_name_; }

  // Sends m with the next serial and returns that serial.
  Result<uint32_t> Send(Message m, Duration timeout);
  // Sends a method call and waits for its answer: the return, or the error's
  // text as an error. What else arrives meanwhile waits for Receive.
  Result<Message> Call(Message m, Duration timeout);
  // Asks the bus to route the signals that rule names to us.
  Error AddMatch(std::string_view rule, Duration timeout);

  // The next message: one kept by Call, else one read within timeout (a
  // negative timeout waits for ever). Nothing when the time ran out or wake_fd
  // became readable; an error once the bus is gone or its stream is broken.
  Result<std::optional<Message>> Receive(Duration timeout, int wake_fd = -1);
  // Forgets the messages kept by Call.
  void DropKept() { kept_.clear(); }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  using Clock = std::chrono::steady_clock;

  Error Authenticate(Clock::time_point deadline);
  Error WriteAll(std::span<const uint8_t> data, Clock::time_point deadline);
  // Reads once what the socket has: 1 when something came, 0 when the
  // deadline passed or wake_fd woke, an error when the bus is gone.
  Result<int> ReadSome(Clock::time_point deadline, int wake_fd);
  // A complete message from what was read, skipping frames too long to keep
  // and messages that do not decode.
  Result<std::optional<Message>> TakeFrame();
  Result<std::optional<Message>> ReceiveUntil(Clock::time_point deadline, int wake_fd);

  int fd_;
  uint32_t serial_ = 0;
  std::string unique_name_;
  std::vector<uint8_t> in_;
  size_t head_ = 0;
  uint64_t skip_ = 0;
  std::deque<Message> kept_;
};

}  // namespace tarvo::platform::dbus
