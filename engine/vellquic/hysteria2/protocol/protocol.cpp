/*
 * Encodes and decodes the Hysteria2 authentication headers and the TCP request and response
 * messages. Writers build a whole message in one byte vector from variable-length integers,
 * length-prefixed text and random padding, and append any early payload last. Readers are
 * coroutines that pull bytes through a caller's ReadFunc, nearly all by way of ReadFull, so fields
 * must be read in wire order. They take exactly the bytes of their own message, which leaves the
 * payload after the padding for the caller. A length is checked against its limit before a buffer
 * of that size is allocated.
 */
#include "engine/vellquic/hysteria2/protocol/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/strings.h"
#include "engine/adapter/conn.h"

namespace corvane::vellquic::hysteria2::protocol {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// One generator per thread, seeded on that thread's first use, so padding needs no lock.
std::mt19937_64& PaddingRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Removes every header whose name matches regardless of case, then appends the new one, so a name
// already present ends up once, at the end of the list.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const tarvo::quic::h3::Header& h) { return tarvo::EqualFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

// Decimal, no sign; a number too large for 64 bits saturates, anything that
// is not a number reads as unknown.
uint64_t ParseRate(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // This test comes before the overflow test, so twenty nines saturate while twenty nines followed
  // by "x" read as 0.
  if (ptr != text->data() + text->size() || (*text)[0] < '0' || (*text)[0] > '9') {
    // from_chars stops at the first non-digit; on overflow it still consumes
    // every digit, so a whole-digit text always ends here.
    return 0;
  }
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return ec == std::errc() ? v : 0;
}

// Matches only the listed spellings exactly; a missing header or a form such as "tRUE" is false.
bool ParseBoolHeader(const std::optional<std::string>& text) {
  if (!text) return false;
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  return std::find(kTrue.begin(), kTrue.end(), *text) != kTrue.end();
}

// A size of 0 from VarintSize means the value can't be encoded. The process then ends, so callers
// can use the result as a length without checking it.
size_t EncodedSize(uint64_t v) {
  size_t n = tarvo::quic::VarintSize(v);
  if (n == 0) {
    // Only lengths of in-memory texts and frame types are ever written.
    fmt::print(stderr, "{:#x} doesn't fit into 62 bits\n", v);
    std::abort();
  }
  return n;
}

std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// Reads and drops n bytes. The buffer is allocated in full, so callers must limit n first; for 0
// the stream isn't touched.
asio::awaitable<Error> Discard(const ReadFunc& r, size_t n) {
  std::vector<uint8_t> sink(n);
  co_return co_await ReadFull(r, sink, false);
}

}  // namespace

// Loops because one read may return fewer bytes than asked. A count of 0 is end of stream: with
// nothing read and started false it is a plain EOF, otherwise a truncated field. For a 4-byte
// buffer, reads of 3 and then 0 give ErrUnexpectedEOF. An empty buffer succeeds without calling r.
asio::awaitable<Error> ReadFull(const ReadFunc& r, std::span<uint8_t> buf, bool started) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r(buf.subspan(got));
    if (!n) co_return n.error();
    if (*n == 0) co_return (started || got > 0) ? ErrUnexpectedEOF() : adapter::ErrEOF();
    got += *n;
  }
  co_return Error{};
}

// Each of these accessors returns the same static object on every call, built on first use.
const Error& ErrInvalidAddressLength() {
  static const Error e = Error::New("invalid address length");
  return e;
}
const Error& ErrInvalidPaddingLength() {
  static const Error e = Error::New("invalid padding length");
  return e;
}
const Error& ErrInvalidMessageLength() {
  static const Error e = Error::New("invalid message length");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

std::string Padding::String() const {
  auto& gen = PaddingRandom();
  size_t n = Min;
  // Max is exclusive: Min 4 and Max 8 add 0 to 3, giving 4 to 7 characters. The guard also keeps
  // the unsigned subtraction from wrapping when Max isn't above Min.
  if (Max > Min + 1) n += std::uniform_int_distribution<size_t>(0, Max - Min - 1)(gen);
  std::string out(n, '\0');
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  for (auto& c : out) c = kAlphabet[pick(gen)];
  return out;
}

void AuthRequestToHeader(Headers& headers, const AuthRequest& req) {
  SetHeader(headers, kHeaderAuth, req.Auth);
  SetHeader(headers, kHeaderCCRX, std::to_string(req.Rx));
  SetHeader(headers, kHeaderPadding, kAuthRequestPadding.String());
}

// A missing credential reads as empty text and a missing or malformed rate as 0, so neither can be
// told apart from a header sent with that value.
AuthRequest AuthRequestFromHeader(const Headers& headers) {
  AuthRequest req;
  req.Auth = tarvo::quic::h3::FindHeader(headers, kHeaderAuth).value_or("");
  req.Rx = ParseRate(tarvo::quic::h3::FindHeader(headers, kHeaderCCRX));
  return req;
}

void AuthResponseToHeader(Headers& headers, const AuthResponse& resp) {
  SetHeader(headers, kHeaderUDP, resp.UDPEnabled ? "true" : "false");
  // With RxAuto set, the number in Rx isn't sent at all.
  SetHeader(headers, kHeaderCCRX, resp.RxAuto ? std::string("auto") : std::to_string(resp.Rx));
  SetHeader(headers, kHeaderPadding, kAuthResponsePadding.String());
}

AuthResponse AuthResponseFromHeader(const Headers& headers) {
  AuthResponse resp;
  resp.UDPEnabled = ParseBoolHeader(tarvo::quic::h3::FindHeader(headers, kHeaderUDP));
  auto rx = tarvo::quic::h3::FindHeader(headers, kHeaderCCRX);
  // Only the exact text "auto" sets the flag, and Rx then keeps its default; "Auto" would go to
  // ParseRate and read as 0.
  if (rx && *rx == "auto") {
    resp.RxAuto = true;
  } else {
    resp.Rx = ParseRate(rx);
  }
  return resp;
}

void WriteUVariant(std::vector<uint8_t>& out, uint64_t value) {
  size_t n = EncodedSize(value);
  // Kept as an index because resize may move the storage; the pointer is taken only afterwards.
  size_t at = out.size();
  out.resize(at + n);
  tarvo::quic::PutVarintN(out.data() + at, value, n);
}

void WriteVString(std::vector<uint8_t>& out, std::string_view text) {
  WriteUVariant(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> WriteTCPRequest(std::string_view address, std::span<const uint8_t> payload) {
  std::string padding = kTCPRequestPadding.String();
  std::vector<uint8_t> out;
  // Adds up the exact final size, so the appends below don't reallocate.
  out.reserve(EncodedSize(kFrameTypeTCPRequest) + EncodedSize(address.size()) + address.size() +
              EncodedSize(padding.size()) + padding.size() + payload.size());
  WriteUVariant(out, kFrameTypeTCPRequest);
  WriteVString(out, address);
  WriteVString(out, padding);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> WriteTCPResponse(bool ok, std::string_view message, std::span<const uint8_t> payload) {
  // Cuts by bytes to the limit that ReadTCPResponse enforces, so an overlong message arrives
  // shortened instead of being rejected.
  message = message.substr(0, kMaxMessageLength);
  std::string padding = kTCPResponsePadding.String();
  std::vector<uint8_t> out;
  out.reserve(1 + EncodedSize(message.size()) + message.size() + EncodedSize(padding.size()) +
              padding.size() + payload.size());
  out.push_back(ok ? 0 : 1);
  WriteVString(out, message);
  WriteVString(out, padding);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

asio::awaitable<Result<uint64_t>> ReadUVariant(const ReadFunc& r) {
  std::array<uint8_t, 8> b{};
  if (auto err = co_await ReadFull(r, std::span(b).first(1), false)) co_return err;
  // The top two bits of the first byte select a length of 1, 2, 4 or 8, and the other six begin
  // the value, high byte first. For 0x44 0x01 the length is 2 and the value is (4 << 8) | 1 =
  // 1025.
  size_t len = size_t{1} << (b[0] >> 6);
  // The rest of the field only: what follows belongs to the caller.
  if (len > 1) {
    // Passing true marks the field as begun, so a stream ending here is reported as truncated.
    if (auto err = co_await ReadFull(r, std::span(b).subspan(1, len - 1), true)) co_return err;
  }
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  co_return v;
}

asio::awaitable<Result<std::string>> ReadVString(const ReadFunc& r) {
  auto len = co_await ReadUVariant(r);
  if (!len) co_return len.error();
  if (*len > kMaxAddressLength) co_return ErrInvalidAddressLength();
  std::string s(*len, '\0');
  if (auto err = co_await ReadFull(r, Bytes(s), false)) co_return err;
  co_return s;
}

// Starts at the address length, so the frame type that WriteTCPRequest puts first must already
// have been consumed.
asio::awaitable<Result<std::string>> ReadTCPRequest(const ReadFunc& r) {
  auto len = co_await ReadUVariant(r);
  if (!len) co_return len.error();
  // An empty address is refused here, unlike in ReadVString, which accepts a length of 0.
  if (*len == 0 || *len > kMaxAddressLength) co_return ErrInvalidAddressLength();
  std::string addr(*len, '\0');
  if (auto err = co_await ReadFull(r, Bytes(addr), false)) co_return err;
  auto pad = co_await ReadUVariant(r);
  if (!pad) co_return pad.error();
  if (*pad > kMaxPaddingLength) co_return ErrInvalidPaddingLength();
  if (auto err = co_await Discard(r, *pad)) co_return err;
  co_return addr;
}

asio::awaitable<Result<TCPResponse>> ReadTCPResponse(const ReadFunc& r) {
  std::array<uint8_t, 1> status{};
  if (auto err = co_await ReadFull(r, status, false)) co_return err;
  TCPResponse resp;
  // Zero means success; any other status byte counts as failure, and the message is still read.
  resp.ok = status[0] == 0;
  auto len = co_await ReadUVariant(r);
  if (!len) co_return len.error();
  if (*len > kMaxMessageLength) co_return ErrInvalidMessageLength();
  resp.message.assign(*len, '\0');
  if (auto err = co_await ReadFull(r, Bytes(resp.message), false)) co_return err;
  auto pad = co_await ReadUVariant(r);
  if (!pad) co_return pad.error();
  if (*pad > kMaxPaddingLength) co_return ErrInvalidPaddingLength();
  if (auto err = co_await Discard(r, *pad)) co_return err;
  co_return resp;
}

// Counterpart for data already in memory: nothing is awaited, and input that is too short gives
// ErrEOF even in the middle of the text.
Result<std::string> ReadVString(tarvo::quic::Reader& r) {
  auto len = r.Varint();
  if (!len) return adapter::ErrEOF();
  if (*len > kMaxAddressLength) return ErrInvalidAddressLength();
  auto bytes = r.Bytes(*len);
  if (!bytes) return adapter::ErrEOF();
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace corvane::vellquic::hysteria2::protocol
