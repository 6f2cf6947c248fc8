#pragma once
// The VMess wire format: the request header (AEAD or legacy), the response
// header, the body in chunks under the request's security and option bits,
// and the client and server connections that speak them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/buffered.h"
#include "engine/transport/vmess/crypto.h"

namespace corvane::vmess {

namespace asio = boost::asio;
using tarvo::Uuid;
using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

inline constexpr uint8_t kVersion = 1;
enum Security : uint8_t {
  kSecurityLegacy = 1,  // AES-128-CFB over the whole body
  kSecurityAes128Gcm = 3,
  kSecurityChaCha20Poly1305 = 4,
  kSecurityNone = 5,
  kSecurityZero = 6,
};
enum Option : uint8_t {
  kOptionChunkStream = 0x01,
  kOptionChunkMasking = 0x04,
  kOptionGlobalPadding = 0x08,
  kOptionAuthenticatedLength = 0x10,
};
enum Command : uint8_t { kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3 };

// The plaintext request header.
struct RequestHeader {
  Bytes16 body_iv{};
  Bytes16 body_key{};
  uint8_t response_auth = 0;
  uint8_t option = 0;
  uint8_t security = kSecurityNone;
  uint8_t command = kCommandTCP;
  Socksaddr destination;  // none for the multiplex command
};
// Version, IV, key, response auth, option, padding length and security,
// a zero byte, command, destination, `padding` (at most 15 bytes) and the
// FNV-1a of all that.
Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& header,
                                                 std::span<const uint8_t> padding);
// The header in `plain` (checksum included, nothing after it).
Result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> plain);
// How long the plaintext header starting with these bytes is: the first 41
// (42 with a domain destination) tell; nothing when they do not yet.
std::optional<size_t> RequestHeaderLength(std::span<const uint8_t> head);

// What one read of a connection beneath takes at most: several whole
// chunks, so that a bulk flow costs few reads and fewer writes downstream.
inline constexpr size_t kReadBuffer = 64 * 1024;
// What it grows to for a reader that asks for more at once (a bulk copy):
// one read of the socket then takes what a fast peer has sent meanwhile.
inline constexpr size_t kBulkReadBuffer = 256 * 1024;

// The smallest request a server may see in its first read.
inline constexpr size_t kMinAEADRequest = 100;
inline constexpr size_t kMinLegacyRequest = 54;

// The keys a response is sealed with, from the request's.
struct BodyKeys {
  Bytes16 key{};
  Bytes16 iv{};
};
BodyKeys ResponseKeys(const RequestHeader& request, bool aead);

// The body's framing: what security and option bits say, for one direction.
struct BodyParams {
  uint8_t security = kSecurityNone;
  uint8_t option = 0;
  BodyKeys keys;
  bool Chunked() const { return option & kOptionChunkStream; }
};

// Writes the body: whole chunks, or the bytes as they are without the chunk
// stream. The legacy security encrypts everything it writes with `cfb`.
class BodyWriter {
 public:
  BodyWriter(const BodyParams& params, std::shared_ptr<CfbStream> cfb);
  // The largest payload of one chunk.
  static constexpr size_t kMaxChunk = 16384 - 16 - 64;
  // Appends `data` (split into chunks) to `out`; no bytes add nothing.
  void Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // The most bytes sealing `n` bytes can take.
  size_t MaxSealed(size_t n) const;
  // Seals `data` into `out` (MaxSealed bytes at least); the bytes taken.
  size_t SealTo(std::span<const uint8_t> data, uint8_t* out);
  // Appends the empty chunk that ends a chunked body; nothing otherwise.
  void SealEnd(std::vector<uint8_t>& out);
  bool Chunked() const { return params_.Chunked(); }

 private:
  size_t SealChunk(std::span<const uint8_t> data, uint8_t* out);
  BodyParams params_;
  std::optional<Aead> aead_;
  std::optional<ChunkNonce> nonce_;
  std::optional<Shake128> mask_;
  std::optional<Aead> length_aead_;
  std::optional<ChunkNonce> length_nonce_;
  std::shared_ptr<CfbStream> cfb_;
};

// Reads the body from a stream that already yields the legacy security's
// plaintext (the caller decrypts it underneath).
class BodyReader {
 public:
  BodyReader(const BodyParams& params, std::shared_ptr<bufio::BufferedStream> in);
  // Stream bytes; EOF after the empty chunk.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  // One chunk's payload (a datagram); EOF after the empty chunk.
  asio::awaitable<Error> ReadChunk(std::vector<uint8_t>& out);
  size_t Buffered() const { return pending_.size() - pending_at_ + in_->Buffered(); }

 private:
  BodyParams params_;
  std::shared_ptr<bufio::BufferedStream> in_;
  std::optional<Aead> aead_;
  std::optional<ChunkNonce> nonce_;
  std::optional<Shake128> mask_;
  std::optional<Aead> length_aead_;
  std::optional<ChunkNonce> length_nonce_;
  // The next chunk's size and padding once read, until its body is.
  asio::awaitable<Error> ReadSize();
  bool have_size_ = false;
  Error deferred_;  // met while reading ahead, for the next read
  size_t size_ = 0, padding_ = 0;
  std::vector<uint8_t> pending_;
  size_t pending_at_ = 0;
  bool eof_ = false;
};

// A stream decrypted (or encrypted) with a running AES-CFB stream.
class CfbReadStream final : public adapter::ForwardingStream {
 public:
  CfbReadStream(adapter::StreamPtr conn, std::shared_ptr<CfbStream> cfb)
      : ForwardingStream(std::move(conn)), cfb_(std::move(cfb)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  bool ReaderReplaceable() const override { return false; }

 private:
  std::shared_ptr<CfbStream> cfb_;
};

// The client: turns the option values into a request for each flow.
struct ClientOptions {
  TimeFunc time;  // empty: the system clock
  bool global_padding = false;
  bool authenticated_length = false;
};
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `security` is already settled ("auto" stays AES-128-GCM here).
  static Result<std::shared_ptr<Client>> New(std::string_view uuid, std::string_view security, int alter_id,
                                             ClientOptions options);
  // The request leaves with the first write.
  adapter::StreamPtr DialEarlyConn(adapter::StreamPtr conn, Socksaddr destination);
  // The multiplex command's stream, also sent with the first write.
  adapter::StreamPtr DialMuxConn(adapter::StreamPtr conn);
  // Datagrams to one destination over the UDP command.
  adapter::PacketConnPtr DialPacketConn(adapter::StreamPtr conn, Socksaddr destination);

  uint8_t SecurityByte() const { return security_; }
  uint8_t OptionBits(uint8_t command) const { return command == kCommandUDP ? udp_option_ : tcp_option_; }
  // The bytes a request starts with; exposed for tests.
  Result<std::vector<uint8_t>> SealRequest(const RequestHeader& header) const;
  RequestHeader NewRequest(uint8_t command, Socksaddr destination) const;
  bool Aead() const { return alter_ids_.empty(); }

 private:
  Client() = default;
  int64_t Now() const;
  Uuid uuid_{};
  Bytes16 cmd_key_{};
  std::vector<Uuid> alter_ids_;
  uint8_t security_ = kSecurityAes128Gcm;
  uint8_t tcp_option_ = 0;
  uint8_t udp_option_ = 0;
  TimeFunc time_;
};

// The server's side of a request once it is read and authenticated: the
// body comes from `in`, the response goes out with the first write.
struct ServerSession {
  RequestHeader request;
  bool aead = true;
  std::shared_ptr<bufio::BufferedStream> in;  // positioned at the body
};
adapter::StreamPtr NewServerConn(ServerSession session);
adapter::PacketConnPtr NewServerPacketConn(ServerSession session);

}  // namespace corvane::vmess
