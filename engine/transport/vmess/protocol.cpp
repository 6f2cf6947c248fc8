/*
 * Encodes and parses VMess request and response headers and carries stream or datagram bodies
 * behind them, for both client and server. A client draws fresh body keys for each request, seals
 * them into the request header and holds that header back until the first write or half-close; the
 * server holds back its response header the same way. Each response key is hashed from the
 * request's, so both ends compute it and none is sent. Chunk nonces, length masks and CFB state
 * advance with each chunk, so writer and reader must consume them in exactly the same order.
 */
#include "engine/transport/vmess/protocol.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/adapter/framing.h"

namespace corvane::vmess {

namespace {

template <size_t N>
std::array<uint8_t, N> RandomBytes() {
  std::array<uint8_t, N> out;
  RAND_bytes(out.data(), static_cast<int>(N));
  return out;
}

// Drops the byte count and keeps the error, so callers rely on Write having taken the whole span
// when it succeeds.
asio::awaitable<Error> WriteAll(adapter::Stream& conn, std::span<const uint8_t> bytes) {
  auto n = co_await conn.Write(bytes);
  co_return n ? Error() : n.error();
}

// A half-close that must first send the body's end: the write goes out on
// the stream's executor and the half-close follows it, held alive until
// then since the caller may drop the stream right after.
Error WriteThenCloseWrite(adapter::StreamPtr inner, std::vector<uint8_t> out) {
  // There is nothing to send when an unchunked body ends after its header has gone out, so the
  // half-close can be done at once and its own error returned.
  if (out.empty()) return inner->CloseWrite();
  // The executor is fetched before the lambda below moves inner away.
  auto executor = inner->GetExecutor();
  asio::co_spawn(
      executor,
      [inner = std::move(inner), out = std::move(out)]() -> asio::awaitable<void> {
        Error err = co_await WriteAll(*inner, out);
        // The half-close is skipped when the write failed. Both results end here, as the coroutine
        // is detached and has nobody to report to.
        if (!err) (void)inner->CloseWrite();
      },
      asio::detached);
  // Success here means the write was scheduled; its outcome is not known yet.
  return Error();
}

// The bytes a security adds to a chunk's data, apart from the length field and the padding. Writer
// and reader both size chunks by this, so the two stay in step through one table.
size_t Overhead(uint8_t security) {
  switch (security) {
    case kSecurityAes128Gcm:
    case kSecurityChaCha20Poly1305:
      return Aead::kTag;
    case kSecurityLegacy:
      return 4;  // the FNV-1a of the chunk
    default:
      return 0;
  }
}

bool IsAead(uint8_t security) {
  return security == kSecurityAes128Gcm || security == kSecurityChaCha20Poly1305;
}

// Whatever is not AES-GCM becomes ChaCha20-Poly1305 here, so callers check IsAead first. The
// 16-byte body key fits AES-128 as it is, while ChaCha20 needs it stretched to 32 bytes.
Aead NewBodyAead(uint8_t security, const Bytes16& key) {
  if (security == kSecurityAes128Gcm) return Aead(Aead::kAes128Gcm, key);
  return Aead(Aead::kChaCha20Poly1305, ChaChaKey(key));
}

// The address form (port, type 1 IPv4, 2 domain, 3 IPv6, address) at the
// front of `in`; the bytes it took.
Result<size_t> ParseAddressPort(std::span<const uint8_t> in, Socksaddr& out) {
  // Two bytes of port and one of type must be there before the switch may look at in[2].
  if (in.size() < 3) return Error::New("short address");
  const uint16_t port = static_cast<uint16_t>(in[0] << 8 | in[1]);
  switch (in[2]) {
    case 1: {
      if (in.size() < 7) return Error::New("short address");
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &in[3], 4);
      out = Socksaddr(IPAddr::From4(b), port);
      return size_t{7};
    }
    case 3: {
      if (in.size() < 19) return Error::New("short address");
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &in[3], 16);
      out = Socksaddr(IPAddr::From16(b).Unmap(), port);
      return size_t{19};
    }
    case 2: {
      // The first test makes in[3], the name's length, readable for the second. An 11-byte name
      // needs 4 + 11 = 15 bytes.
      if (in.size() < 4 || in.size() < 4u + in[3]) return Error::New("short address");
      out = Socksaddr::FromHostPort(std::string(reinterpret_cast<const char*>(&in[4]), in[3]), port);
      return size_t{4u + in[3]};
    }
    default:
      return Errorf("unknown address type: {}", in[2]);
  }
}

// Must agree with what PutAddressPort writes, since the encoder makes exactly this much room: 7
// bytes for IPv4, 19 for IPv6, 4 plus the name for a domain. The name's length travels in one
// byte, hence the limit of 255.
Result<size_t> AddressPortLength(const Socksaddr& address) {
  if (address.IsIP()) return static_cast<size_t>(address.addr.Is4() ? 2 + 1 + 4 : 2 + 1 + 16);
  if (address.fqdn.size() > 255) return Errorf("domain name too long: {} bytes", address.fqdn.size());
  return 2 + 1 + 1 + address.fqdn.size();
}

// Writes without a bounds check: p must have the room AddressPortLength gave. That call also
// refuses names over 255 bytes, which keeps the cast of the name's size lossless.
void PutAddressPort(uint8_t* p, const Socksaddr& address) {
  *p++ = static_cast<uint8_t>(address.port >> 8);
  *p++ = static_cast<uint8_t>(address.port);
  if (address.IsIP() && address.addr.Is4()) {
    *p++ = 1;
    const auto b = address.addr.As4();
    std::copy(b.begin(), b.end(), p);
  } else if (address.IsIP()) {
    *p++ = 3;
    const auto& b = address.addr.As16();
    std::copy(b.begin(), b.end(), p);
  } else {
    *p++ = 2;
    *p++ = static_cast<uint8_t>(address.fqdn.size());
    std::copy(address.fqdn.begin(), address.fqdn.end(), p);
  }
}

// The first byte echoes the request's random one, which the client compares. The last is the
// length of a command that would follow, so zero tells ReadResponse to go straight on to the body.
std::array<uint8_t, 4> ResponseHeaderBytes(const RequestHeader& request) {
  return {request.response_auth, 0, 0, 0};
}

BodyParams RequestBody(const RequestHeader& request) {
  return {request.security, request.option, {request.body_key, request.body_iv}};
}

// The response header and a writer for the body behind it. A legacy request
// encrypts its header with the same AES-CFB stream that goes on into a
// legacy body; an AEAD request seals the header and a legacy body starts a
// stream of its own.
struct Response {
  std::vector<uint8_t> head;
  std::optional<BodyWriter> writer;
};
// Builds everything up front without sending it; the caller puts head in front of the first bytes
// the writer seals. The aead flag tells how the header is protected, which is separate from the
// security of the body.
Response NewResponse(const RequestHeader& request, bool aead) {
  const BodyKeys keys = ResponseKeys(request, aead);
  const auto header = ResponseHeaderBytes(request);
  Response out;
  std::shared_ptr<CfbStream> cfb;
  if (aead) {
    // 2 + 16 bytes of sealed length, then 4 + 16 of sealed header, 38 in all. The second seal
    // therefore starts at offset 18.
    out.head.resize(2 + Aead::kTag + header.size() + Aead::kTag);
    const uint8_t length[2] = {0, static_cast<uint8_t>(header.size())};
    {
      const Bytes16 key = KDF16(keys.key, {AsBytes("AEAD Resp Header Len Key")});
      const Bytes32 nonce = KDF(keys.iv, {AsBytes("AEAD Resp Header Len IV")});
      // KDF gives 32 bytes, of which the first 12 serve as the nonce. Length and header are sealed
      // under different labels, so each has a key and nonce of its own.
      Aead(Aead::kAes128Gcm, key).Seal(std::span(nonce).first<12>(), {}, length, out.head.data());
    }
    {
      const Bytes16 key = KDF16(keys.key, {AsBytes("AEAD Resp Header Key")});
      const Bytes32 nonce = KDF(keys.iv, {AsBytes("AEAD Resp Header IV")});
      Aead(Aead::kAes128Gcm, key).Seal(std::span(nonce).first<12>(), {}, header, out.head.data() + 18);
    }
    if (request.security == kSecurityLegacy) cfb = std::make_shared<CfbStream>(keys.key, keys.iv, true);
  } else {
    cfb = std::make_shared<CfbStream>(keys.key, keys.iv, true);
    out.head.resize(header.size());
    cfb->Apply(header, out.head.data());
    // The stream has already moved past the four header bytes. A legacy body must go on from that
    // position, while other bodies are not CFB encrypted and get no stream.
    if (request.security != kSecurityLegacy) cfb.reset();
  }
  out.writer.emplace(BodyParams{request.security, request.option, keys}, std::move(cfb));
  return out;
}

// Reads the response header; returns the reader of the body behind it.
asio::awaitable<Result<std::shared_ptr<BodyReader>>> ReadResponse(std::shared_ptr<bufio::BufferedStream> in,
                                                                  const RequestHeader& request, bool aead) {
  // Mirrors NewResponse: the same keys, labels and order of steps, with the CFB stream set to
  // decrypt.
  const BodyKeys keys = ResponseKeys(request, aead);
  std::vector<uint8_t> header;
  std::shared_ptr<CfbStream> cfb;
  if (aead) {
    uint8_t sealed_length[2 + Aead::kTag];
    if (Error err = co_await in->ReadFull(sealed_length)) co_return Wrap(err, "read response header");
    uint8_t length[2 + Aead::kTag];
    {
      const Bytes16 key = KDF16(keys.key, {AsBytes("AEAD Resp Header Len Key")});
      const Bytes32 nonce = KDF(keys.iv, {AsBytes("AEAD Resp Header Len IV")});
      if (!Aead(Aead::kAes128Gcm, key).Open(std::span(nonce).first<12>(), {}, sealed_length, length))
        co_return Error::New("bad response header length");
    }
    // The sealed length counts plaintext only, so the tag is added to know what to read: a length
    // of 4 means 20 bytes.
    header.resize(static_cast<size_t>(length[0] << 8 | length[1]) + Aead::kTag);
    if (Error err = co_await in->ReadFull(header)) co_return Wrap(err, "read response header");
    const Bytes16 key = KDF16(keys.key, {AsBytes("AEAD Resp Header Key")});
    const Bytes32 nonce = KDF(keys.iv, {AsBytes("AEAD Resp Header IV")});
    if (!Aead(Aead::kAes128Gcm, key).Open(std::span(nonce).first<12>(), {}, header, header.data()))
      co_return Error::New("bad response header");
    header.resize(header.size() - Aead::kTag);
    // The length came from the peer, and the check of header[0] below needs at least one byte; a
    // full header has four.
    if (header.size() < 4) co_return Error::New("short response header");
    if (request.security == kSecurityLegacy) cfb = std::make_shared<CfbStream>(keys.key, keys.iv, false);
  } else {
    cfb = std::make_shared<CfbStream>(keys.key, keys.iv, false);
    header.resize(4);
    if (Error err = co_await in->ReadFull(header)) co_return Wrap(err, "read response header");
    cfb->Apply(header, header.data());
    if (header[3] > 0) {
      // A command (a dynamic port) that this client does not follow.
      std::vector<uint8_t> command(header[3]);
      if (Error err = co_await in->ReadFull(command)) co_return Wrap(err, "read response header");
      // The command's content is dropped, but it still has to pass through the cipher: a legacy
      // body goes on in the same stream and would decrypt wrongly from a position that skipped
      // these bytes.
      cfb->Apply(command, command.data());
    }
    if (request.security != kSecurityLegacy) cfb.reset();
  }
  // The byte was drawn at random for this request, so a mismatch means the response belongs to
  // another request or was decrypted with the wrong keys.
  if (header[0] != request.response_auth) co_return Error::New("unexpected response header");
  std::shared_ptr<bufio::BufferedStream> source = in;
  if (cfb) {
    in->Compact();
    // Decryption goes below a second buffer, so the BodyReader sees plain chunk framing and its
    // checks of buffered bytes count decrypted ones.
    source = std::make_shared<bufio::BufferedStream>(std::make_shared<CfbReadStream>(in, cfb), 32768);
  }
  co_return std::make_shared<BodyReader>(BodyParams{request.security, request.option, keys}, source);
}

// The client's stream.
class ClientConn final : public adapter::ForwardingStream, public adapter::FramingWriter {
 public:
  ClientConn(std::shared_ptr<const Client> client, adapter::StreamPtr conn, RequestHeader request)
      : ForwardingStream(conn),
        client_(std::move(client)),
        raw_(std::make_shared<bufio::BufferedStream>(conn, kReadBuffer)),
        request_(std::move(request)),
        writer_(RequestBody(request_),
                request_.security == kSecurityLegacy
                    ? std::make_shared<CfbStream>(request_.body_key, request_.body_iv, true)
                    : nullptr) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The response header is waited for on the first read and not when dialling, because the
    // server sends it with its own first write, which may depend on what this client writes first.
    if (!reader_) {
      auto reader = co_await ReadResponse(raw_, request_, client_->Aead());
      if (!reader) co_return reader.error();
      reader_ = *reader;
    }
    co_return co_await reader_->Read(buf);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out;
    // The request header and the first data go out in a single write. An empty first write sends
    // the header alone, as Seal adds nothing for no bytes.
    if (!sent_) {
      auto head = client_->SealRequest(request_);
      if (!head) co_return head.error();
      out = std::move(*head);
    }
    writer_.Seal(buf, out);
    if (Error err = co_await WriteAll(*inner_, out)) co_return Wrap(err, sent_ ? "write" : "write request");
    sent_ = true;
    co_return buf.size();
  }

  // Frame produces body bytes only and has no place for the request header, so the bound stays 0
  // until Write or CloseWrite has dealt with the header.
  size_t MaxFramed(size_t n) const override { return sent_ ? writer_.MaxSealed(n) : 0; }
  size_t Frame(std::span<const uint8_t> data, std::span<uint8_t> out) override {
    return writer_.SealTo(data, out.data());
  }

  Error CloseWrite() override {
    std::vector<uint8_t> out;
    // Closing without having written still sends the request, so the server learns the destination
    // and sees an empty body.
    if (!sent_) {
      auto head = client_->SealRequest(request_);
      if (!head) return head.error();
      out = std::move(*head);
    }
    writer_.SealEnd(out);
    // Set before the write has run, so that a later call does not seal a second request header
    // into the stream.
    sent_ = true;
    return WriteThenCloseWrite(inner_, std::move(out));
  }

  bool NeedHandshake() const override { return !sent_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<const Client> client_;
  std::shared_ptr<bufio::BufferedStream> raw_;
  RequestHeader request_;
  BodyWriter writer_;
  std::shared_ptr<BodyReader> reader_;
  bool sent_ = false;
};

// The server's stream: the body from the request, the response with the
// first write.
class ServerConn final : public adapter::ForwardingStream, public adapter::FramingWriter {
 public:
  // The base is initialised before session_, so it copies session.in while the parameter is still
  // whole. After that the body must use session_, as session has been moved from.
  explicit ServerConn(ServerSession session) : ForwardingStream(session.in), session_(std::move(session)) {
    std::shared_ptr<bufio::BufferedStream> source = session_.in;
    // A legacy body is one CFB stream under the body key, separate from the request header's,
    // which is encrypted under the user's command key. So decryption starts fresh here with the
    // body IV.
    if (session_.request.security == kSecurityLegacy) {
      session_.in->Compact();
      source = std::make_shared<bufio::BufferedStream>(
          std::make_shared<CfbReadStream>(
              session_.in,
              std::make_shared<CfbStream>(session_.request.body_key, session_.request.body_iv, false)),
          32768);
    }
    reader_ = std::make_shared<BodyReader>(RequestBody(session_.request), source);
    // Sealed now but kept in memory: the header leaves with the first write, or with the
    // half-close if nothing is written.
    response_ = NewResponse(session_.request, session_.aead);
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return reader_->Read(buf); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out = std::move(response_.head);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly. From here on
    // head adds nothing and the response header goes out once.
    response_.head.clear();
    response_.writer->Seal(buf, out);
    if (Error err = co_await WriteAll(*inner_, out)) co_return err;
    answered_ = true;
    co_return buf.size();
  }

  // As on the client, framing in place must wait until Write has sent the header, since Frame
  // cannot add it.
  size_t MaxFramed(size_t n) const override { return answered_ ? response_.writer->MaxSealed(n) : 0; }
  size_t Frame(std::span<const uint8_t> data, std::span<uint8_t> out) override {
    return response_.writer->SealTo(data, out.data());
  }

  Error CloseWrite() override {
    std::vector<uint8_t> out = std::move(response_.head);
    response_.head.clear();
    response_.writer->SealEnd(out);
    return WriteThenCloseWrite(inner_, std::move(out));
  }

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  ServerSession session_;
  std::shared_ptr<BodyReader> reader_;
  Response response_;
  bool answered_ = false;  // the response header is out
};

// Datagrams of one UDP request, one chunk each.
class ClientPacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  ClientPacketConn(std::shared_ptr<const Client> client, adapter::StreamPtr conn, RequestHeader request)
      : ForwardingConn(conn),
        client_(std::move(client)),
        raw_(std::make_shared<bufio::BufferedStream>(conn, kReadBuffer)),
        request_(std::move(request)),
        writer_(RequestBody(request_),
                request_.security == kSecurityLegacy
                    ? std::make_shared<CfbStream>(request_.body_key, request_.body_iv, true)
                    : nullptr) {}

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    // As with a stream, the response header is read with the first packet, once, and the reader is
    // kept for the packets after it.
    if (!reader_) {
      auto reader = co_await ReadResponse(raw_, request_, client_->Aead());
      if (!reader) co_return reader.error();
      reader_ = *reader;
    }
    if (Error err = co_await reader_->ReadChunk(chunk_)) co_return err;
    buf.AppendWhatFits(chunk_);
    // Chunks carry no address, so the request's destination is reported as the source of each
    // packet.
    co_return request_.destination;
  }

  // The address argument is ignored: all packets of this connection go to the destination named in
  // the request header.
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr) override {
    // One chunk is one datagram. A larger packet would be split by SealTo and reach the peer as
    // two, so it is refused before anything is sealed.
    if (buf.size() > BodyWriter::kMaxChunk) co_return Errorf("packet too large: {} bytes", buf.size());
    std::vector<uint8_t> out;
    if (!sent_) {
      auto head = client_->SealRequest(request_);
      if (!head) co_return head.error();
      out = std::move(*head);
    }
    writer_.Seal(buf.Bytes(), out);
    if (Error err = co_await WriteAll(*inner_, out)) co_return err;
    sent_ = true;
    co_return Error();
  }

 private:
  std::shared_ptr<const Client> client_;
  std::shared_ptr<bufio::BufferedStream> raw_;
  RequestHeader request_;
  BodyWriter writer_;
  std::shared_ptr<BodyReader> reader_;
  std::vector<uint8_t> chunk_;
  bool sent_ = false;
};

// The server's side of a UDP request: reads and writes one datagram per chunk, with the response
// header in front of the first packet written. The destination of the request stands as the
// address of every packet read.
class ServerPacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  explicit ServerPacketConn(ServerSession session)
      : ForwardingConn(session.in), session_(std::move(session)) {
    std::shared_ptr<bufio::BufferedStream> source = session_.in;
    if (session_.request.security == kSecurityLegacy) {
      session_.in->Compact();
      source = std::make_shared<bufio::BufferedStream>(
          std::make_shared<CfbReadStream>(
              session_.in,
              std::make_shared<CfbStream>(session_.request.body_key, session_.request.body_iv, false)),
          32768);
    }
    reader_ = std::make_shared<BodyReader>(RequestBody(session_.request), source);
    response_ = NewResponse(session_.request, session_.aead);
  }

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    if (Error err = co_await reader_->ReadChunk(chunk_)) co_return err;
    buf.AppendWhatFits(chunk_);
    co_return session_.request.destination;
  }

  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr) override {
    if (buf.size() > BodyWriter::kMaxChunk) co_return Errorf("packet too large: {} bytes", buf.size());
    std::vector<uint8_t> out = std::move(response_.head);
    response_.head.clear();
    response_.writer->Seal(buf.Bytes(), out);
    co_return co_await WriteAll(*inner_, out);
  }

 private:
  ServerSession session_;
  std::shared_ptr<BodyReader> reader_;
  Response response_;
  std::vector<uint8_t> chunk_;
};

}  // namespace

// Lays out the plaintext header: 38 fixed bytes, the address, the padding and a checksum.
// RequestHeaderLength and ParseRequestHeader read the same offsets, so a change here must be made
// in all three.
Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& header,
                                                 std::span<const uint8_t> padding) {
  // The padding's length has only four bits in the header.
  if (padding.size() > 15) return Error::New("padding too long");
  size_t address = 0;
  if (header.command != kCommandMux) {
    auto a = AddressPortLength(header.destination);
    if (!a) return a.error();
    address = *a;
  }
  std::vector<uint8_t> out;
  // 38 is version 1, IV 16, key 16, then one byte each for response check, options, padding and
  // security, a zero, and command. The final 4 are the checksum.
  out.reserve(38 + address + padding.size() + 4);
  out.push_back(kVersion);
  out.insert(out.end(), header.body_iv.begin(), header.body_iv.end());
  out.insert(out.end(), header.body_key.begin(), header.body_key.end());
  out.push_back(header.response_auth);
  out.push_back(header.option);
  // Padding length in the high four bits, security in the low four: 5 bytes of padding with
  // security 3 give 0x53.
  out.push_back(static_cast<uint8_t>(padding.size() << 4 | (header.security & 0x0f)));
  out.push_back(0);
  out.push_back(header.command);
  // Zero stands for a mux request, which has no address; any real address takes at least four
  // bytes.
  if (address > 0) {
    const size_t at = out.size();
    out.resize(at + address);
    PutAddressPort(out.data() + at, header.destination);
  }
  out.insert(out.end(), padding.begin(), padding.end());
  // The checksum covers everything before it, padding included, and is written big-endian.
  const uint32_t fnv = Fnv1a(out);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(fnv >> (24 - 8 * i)));
  return out;
}

// Works out the full header size from a prefix, or returns nothing when more bytes are needed to
// tell. An 11-byte domain with 5 bytes of padding gives 42 + 11 + 5 + 4 = 62.
std::optional<size_t> RequestHeaderLength(std::span<const uint8_t> head) {
  if (head.size() < 38) return std::nullopt;
  // Byte 35 holds the padding length in its high bits; the 4 is the checksum. Both end the header
  // whatever the address type.
  const size_t tail = static_cast<size_t>(head[35] >> 4) + 4;
  if (head[37] == kCommandMux) return 38 + tail;
  if (head.size() < 41) return std::nullopt;
  switch (head[40]) {
    case 1:
      return 41 + 4 + tail;
    case 3:
      return 41 + 16 + tail;
    case 2:
      if (head.size() < 42) return std::nullopt;
      return 42 + head[41] + tail;
    default:
      return 41 + tail;  // the parser names the bad type
  }
}

Result<RequestHeader> ParseRequestHeader(std::span<const uint8_t> plain) {
  auto length = RequestHeaderLength(plain);
  // An exact match is required. It also guarantees at least 42 bytes, which makes the fixed
  // offsets and the subtractions below valid.
  if (!length || *length != plain.size()) return Error::New("bad header length");
  const uint32_t fnv = Fnv1a(plain.first(plain.size() - 4));
  const auto* f = plain.data() + plain.size() - 4;
  if (fnv != (static_cast<uint32_t>(f[0]) << 24 | f[1] << 16 | f[2] << 8 | f[3]))
    return Error::New("bad header checksum");
  if (plain[0] != kVersion) return Errorf("unknown version: {}", plain[0]);
  RequestHeader h;
  std::memcpy(h.body_iv.data(), &plain[1], 16);
  std::memcpy(h.body_key.data(), &plain[17], 16);
  h.response_auth = plain[33];
  h.option = plain[34];
  h.security = plain[35] & 0x0f;
  h.command = plain[37];
  if (h.command != kCommandMux) {
    // The span leaves out padding and checksum, so an address cannot reach into them. For an
    // unknown type it is exactly 3 bytes, enough for ParseAddressPort to get to the type and name
    // it in its error.
    auto used = ParseAddressPort(plain.subspan(38, plain.size() - 38 - 4 - (plain[35] >> 4)), h.destination);
    if (!used) return used.error();
  }
  return h;
}

// Both ends derive these from the request's key and IV: the first 16 bytes of SHA-256 with an AEAD
// header, MD5 with a legacy one. The two directions thus do not share a key.
BodyKeys ResponseKeys(const RequestHeader& request, bool aead) {
  BodyKeys out;
  if (aead) {
    const Bytes32 key = Sha256(request.body_key);
    const Bytes32 iv = Sha256(request.body_iv);
    std::memcpy(out.key.data(), key.data(), 16);
    std::memcpy(out.iv.data(), iv.data(), 16);
  } else {
    out.key = Md5(request.body_key);
    out.iv = Md5(request.body_iv);
  }
  return out;
}

BodyWriter::BodyWriter(const BodyParams& params, std::shared_ptr<CfbStream> cfb)
    : params_(params), cfb_(std::move(cfb)) {
  if (IsAead(params.security)) {
    aead_.emplace(NewBodyAead(params.security, params.keys.key));
    nonce_.emplace(params.keys.iv);
    if (params.option & kOptionAuthenticatedLength) {
      // Lengths get a key of their own. Both nonce counters start from the same IV and run in
      // parallel, so under one shared key each nonce would be used twice.
      length_aead_.emplace(NewBodyAead(params.security, KDF16(params.keys.key, {AsBytes("auth_len")})));
      length_nonce_.emplace(params.keys.iv);
    }
  }
  if (params.option & kOptionChunkMasking) mask_.emplace(params.keys.iv);
}

// The length field (sealed, or masked), the most padding and the
// security's overhead around each chunk.
constexpr size_t kMaxChunkFraming = 2 + Aead::kTag + 63 + Aead::kTag;

size_t BodyWriter::MaxSealed(size_t n) const {
  if (!params_.Chunked()) return n;
  // The number of chunks is rounded up and each is charged the largest framing, 2 + 16 + 63 + 16 =
  // 97 bytes. One byte gives 98, and none gives 0, matching SealTo, which writes nothing then.
  return n + (n + kMaxChunk - 1) / kMaxChunk * kMaxChunkFraming;
}

// Writes one chunk and returns its full size. out needs room for the data plus kMaxChunkFraming.
// Empty data makes the chunk that ends the body.
size_t BodyWriter::SealChunk(std::span<const uint8_t> data, uint8_t* out) {
  size_t padding = 0;
  // Drawn before the length's mask from the same stream; ReadSize does it in this order too. The
  // remainder is 0 to 63, which is the 63 counted in kMaxChunkFraming.
  if (mask_ && (params_.option & kOptionGlobalPadding)) padding = mask_->Next() % 64;
  const size_t overhead = Overhead(params_.security);
  // Counts all that follows the length field and must fit 16 bits. With up to 16 bytes of overhead
  // and 63 of padding, the data may be at most 65456 bytes.
  const uint16_t size = static_cast<uint16_t>(data.size() + overhead + padding);
  uint8_t* p = out;
  if (length_aead_) {
    // A sealed length leaves out one tag, and the reader adds it back. 100 bytes of data with a
    // 16-byte tag and 10 of padding make size 126, sent as 110.
    const uint16_t carried = static_cast<uint16_t>(size - Aead::kTag);
    const uint8_t plain[2] = {static_cast<uint8_t>(carried >> 8), static_cast<uint8_t>(carried)};
    length_aead_->Seal(length_nonce_->Next(), {}, plain, p);
    p += 2 + Aead::kTag;
  } else {
    const uint16_t carried = mask_ ? static_cast<uint16_t>(size ^ mask_->Next()) : size;
    *p++ = static_cast<uint8_t>(carried >> 8);
    *p++ = static_cast<uint8_t>(carried);
  }
  if (aead_) {
    aead_->Seal(nonce_->Next(), {}, data, p);
  } else if (params_.security == kSecurityLegacy) {
    // The checksum is of the plaintext and goes in front of it; the CFB pass at the end encrypts
    // both.
    const uint32_t fnv = Fnv1a(data);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(fnv >> (24 - 8 * i));
    if (!data.empty()) std::memcpy(p + 4, data.data(), data.size());
  } else if (!data.empty()) {
    std::memcpy(p, data.data(), data.size());
  }
  if (padding > 0) RAND_bytes(p + data.size() + overhead, static_cast<int>(padding));
  // p stands just behind the length field here, so the total is that field, 2 or 18 bytes, plus
  // size.
  const size_t taken = static_cast<size_t>(p - out) + size;
  // CFB covers the whole chunk, length and padding included, so it has to run last, once all bytes
  // are in place.
  if (cfb_) cfb_->Apply({out, taken}, out);
  return taken;
}

size_t BodyWriter::SealTo(std::span<const uint8_t> data, uint8_t* out) {
  if (!params_.Chunked()) {
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    if (cfb_) cfb_->Apply({out, data.size()}, out);
    return data.size();
  }
  // Nothing for no bytes: an empty chunk would end the body.
  size_t taken = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxChunk);
    taken += SealChunk(data.first(n), out + taken);
    data = data.subspan(n);
  }
  return taken;
}

// Appends behind what out already holds, such as a header not yet sent. The vector grows to the
// worst case first and is then cut to what was written.
void BodyWriter::Seal(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + MaxSealed(data.size()));
  out.resize(start + SealTo(data, out.data() + start));
}

void BodyWriter::SealEnd(std::vector<uint8_t>& out) {
  // An unchunked body has no end mark of its own; the half-close of the connection ends it.
  if (!params_.Chunked()) return;
  const size_t start = out.size();
  out.resize(start + kMaxChunkFraming);
  out.resize(start + SealChunk({}, out.data() + start));
}

// Sets up the same ciphers, counters and mask as BodyWriter does from equal parameters; any
// difference puts the two ends out of step from the first chunk.
BodyReader::BodyReader(const BodyParams& params, std::shared_ptr<bufio::BufferedStream> in)
    : params_(params), in_(std::move(in)) {
  if (IsAead(params.security)) {
    aead_.emplace(NewBodyAead(params.security, params.keys.key));
    nonce_.emplace(params.keys.iv);
    if (params.option & kOptionAuthenticatedLength) {
      length_aead_.emplace(NewBodyAead(params.security, KDF16(params.keys.key, {AsBytes("auth_len")})));
      length_nonce_.emplace(params.keys.iv);
    }
  }
  if (params.option & kOptionChunkMasking) mask_.emplace(params.keys.iv);
}

// Reads one length field and sets size_ and padding_. It advances the mask and the length nonce,
// so it may run just once per chunk; have_size_ records that it has.
asio::awaitable<Error> BodyReader::ReadSize() {
  padding_ = 0;
  if (mask_ && (params_.option & kOptionGlobalPadding)) padding_ = mask_->Next() % 64;
  if (length_aead_) {
    uint8_t sealed[2 + Aead::kTag];
    if (Error err = co_await in_->ReadFull(sealed)) co_return err;
    uint8_t plain[2 + Aead::kTag];
    if (!length_aead_->Open(length_nonce_->Next(), {}, sealed, plain))
      co_return Error::New("bad chunk length");
    size_ = static_cast<size_t>(plain[0] << 8 | plain[1]) + Aead::kTag;
  } else {
    uint8_t carried[2];
    if (Error err = co_await in_->ReadFull(carried)) co_return err;
    size_ = static_cast<uint16_t>(carried[0] << 8 | carried[1]);
    if (mask_) size_ = static_cast<uint16_t>(size_ ^ mask_->Next());
  }
  // Keeps size_ - padding_ - overhead from wrapping below zero in ReadChunk and Read, which
  // subtract without checking again.
  if (size_ < Overhead(params_.security) + padding_) co_return Errorf("bad chunk size: {}", size_);
  have_size_ = true;
  co_return Error();
}

// Leaves the plaintext of one chunk in out, or returns EOF at the end chunk. After an error out
// may hold undecoded bytes, which callers must not use.
asio::awaitable<Error> BodyReader::ReadChunk(std::vector<uint8_t>& out) {
  if (eof_) co_return adapter::ErrEOF();
  if (!params_.Chunked()) co_return Error::New("not a chunk stream");
  // Read may have taken the length already and stopped because the rest was not there yet.
  if (!have_size_) {
    if (Error err = co_await ReadSize()) co_return err;
  }
  const size_t overhead = Overhead(params_.security);
  out.resize(size_);
  if (Error err = co_await in_->ReadFull(out)) co_return err;
  have_size_ = false;
  // Nothing but overhead and padding means no data, which marks the end: with a 16-byte tag and 10
  // bytes of padding that is a size of 26.
  if (size_ == overhead + padding_) {
    eof_ = true;
    co_return adapter::ErrEOF();
  }
  // The padding sits behind the sealed part and was not given to the cipher, so it is cut off
  // before opening.
  const size_t sealed = size_ - padding_;
  if (aead_) {
    if (!aead_->Open(nonce_->Next(), {}, std::span(out).first(sealed), out.data()))
      co_return Error::New("bad chunk");
    out.resize(sealed - Aead::kTag);
  } else if (params_.security == kSecurityLegacy) {
    const uint32_t fnv = Fnv1a(std::span(out).subspan(4, sealed - 4));
    if (fnv != (static_cast<uint32_t>(out[0]) << 24 | out[1] << 16 | out[2] << 8 | out[3]))
      co_return Error::New("bad chunk checksum");
    out.erase(out.begin(), out.begin() + 4);
    out.resize(sealed - 4);
  } else {
    out.resize(sealed);
  }
  co_return Error();
}

asio::awaitable<Result<size_t>> BodyReader::Read(std::span<uint8_t> out) {
  if (!params_.Chunked()) co_return co_await in_->Read(out);
  if (deferred_) co_return deferred_;
  // A reader this eager is a bulk copy, which hands a large read on to
  // another thread to send: whole chunks enough to fill it must be there.
  if (out.size() > in_->Size()) in_->Grow(std::min(out.size(), kBulkReadBuffer));
  // What an earlier chunk left over goes out first. The loop below runs only if that did not fill
  // the caller's buffer, so pending_ is used up by the time it is overwritten.
  size_t done = std::min(out.size(), pending_.size() - pending_at_);
  std::memcpy(out.data(), pending_.data() + pending_at_, done);
  pending_at_ += done;
  const size_t overhead = Overhead(params_.security);
  const size_t size_bytes = length_aead_ ? 2 + Aead::kTag : 2;
  // The first chunk is waited for; chunks already read in go out with it,
  // so a peer that writes small chunks costs no write downstream each.
  while (done < out.size() && !eof_) {
    const bool wait = done == 0;
    Error err;
    if (!have_size_) {
      // With data already in hand this read must not block, so it stops unless the whole length
      // field is buffered.
      if (!wait && in_->Buffered() < size_bytes) break;
      err = co_await ReadSize();
    }
    // The length is consumed but the chunk is incomplete. have_size_ stays set, and the next call
    // picks up here without reading a length again.
    if (!err && !wait && in_->Buffered() < size_) break;
    const size_t plain = have_size_ ? size_ - padding_ - overhead : 0;
    // The short way needs the complete chunk buffered and room for all its plaintext. The end
    // chunk has plain == 0 and so goes through ReadChunk, which sets eof_.
    if (!err && aead_ && plain > 0 && in_->Buffered() >= size_ && out.size() - done >= plain) {
      // Opened straight from the read buffer into the caller's.
      const bool opened =
          aead_->Open(nonce_->Next(), {}, in_->BufferedBytes().first(size_ - padding_), out.data() + done);
      // The buffered span must not be used after this, so the chunk is opened first. The chunk
      // counts as consumed whether or not it opened.
      in_->Discard(size_);
      have_size_ = false;
      if (opened) {
        done += plain;
        continue;
      }
      err = Error::New("bad chunk");
    }
    if (!err) {
      pending_at_ = 0;
      err = co_await ReadChunk(pending_);
    }
    if (err) {
      // After a failure pending_ can hold bytes that were not opened or checked; clearing it keeps
      // them from being handed out.
      pending_.clear();
      pending_at_ = 0;
      if (done == 0) co_return err;
      // Bytes already copied are returned first and the error waits. EOF needs no deferring, since
      // eof_ makes the next call return it.
      if (!eof_) deferred_ = err;  // the next read reports it
      break;
    }
    // What does not fit stays in pending_ behind pending_at_: with room for 100 bytes and a
    // 1000-byte chunk, the other 900 serve later reads.
    const size_t n = std::min(out.size() - done, pending_.size());
    std::memcpy(out.data() + done, pending_.data(), n);
    pending_at_ = n;
    done += n;
  }
  if (done == 0 && eof_) co_return adapter::ErrEOF();
  co_return done;
}

asio::awaitable<Result<size_t>> CfbReadStream::Read(std::span<uint8_t> buf) {
  auto n = co_await inner_->Read(buf);
  // Exactly the bytes that arrived are decrypted, in place. The cipher's state moves with them, so
  // every byte must pass through here once and in order.
  if (n) cfb_->Apply(buf.first(*n), buf.data());
  co_return n;
}

Result<std::shared_ptr<Client>> Client::New(std::string_view uuid, std::string_view security, int alter_id,
                                            ClientOptions options) {
  // Owned by a shared_ptr from the start, as the dial methods call shared_from_this to keep the
  // client alive in their connections.
  std::shared_ptr<Client> c(new Client());
  uint8_t aead_option = kOptionChunkStream | kOptionChunkMasking;
  if (options.global_padding) aead_option |= kOptionGlobalPadding;
  if (options.authenticated_length) aead_option |= kOptionAuthenticatedLength;
  if (security.empty() || security == "auto" || security == "aes-128-gcm") {
    c->security_ = kSecurityAes128Gcm;
    c->tcp_option_ = c->udp_option_ = aead_option;
  } else if (security == "chacha20-poly1305") {
    c->security_ = kSecurityChaCha20Poly1305;
    c->tcp_option_ = c->udp_option_ = aead_option;
  } else if (security == "aes-128-cfb") {
    c->security_ = kSecurityLegacy;
    c->tcp_option_ = c->udp_option_ = kOptionChunkStream;
  } else if (security == "none" || security == "zero") {
    c->security_ = kSecurityNone;
    // Over TCP the body is the plain byte stream, ended by the half-close. UDP keeps chunks, since
    // they mark where each datagram ends.
    c->tcp_option_ = 0;
    c->udp_option_ = kOptionChunkStream;
  } else {
    return Error::New("vmess: unsupported security type: " + std::string(security));
  }
  if (alter_id < 0) return Errorf("vmess: bad alter id: {}", alter_id);
  c->uuid_ = tarvo::UuidFromText(uuid);
  c->cmd_key_ = CmdKey(c->uuid_);
  // SealRequest takes the first of these for a legacy header, so Aead() must be true whenever the
  // list is empty.
  if (alter_id > 0) c->alter_ids_ = AlterIDs(c->uuid_, alter_id);
  c->time_ = std::move(options.time);
  return c;
}

// Whole seconds since the epoch, from the caller's clock if one was given, otherwise from the
// system's.
int64_t Client::Now() const {
  const auto now = time_ ? time_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

RequestHeader Client::NewRequest(uint8_t command, Socksaddr destination) const {
  RequestHeader h;
  // Key and IV are fresh for every request because chunk nonces count from the start each time; a
  // reused pair would repeat them.
  h.body_iv = RandomBytes<16>();
  h.body_key = RandomBytes<16>();
  h.response_auth = RandomBytes<1>()[0];
  h.option = OptionBits(command);
  h.security = security_;
  h.command = command;
  h.destination = std::move(destination);
  return h;
}

Result<std::vector<uint8_t>> Client::SealRequest(const RequestHeader& header) const {
  const auto padding = RandomBytes<16>();
  // The last random byte picks a length of 0 to 15 and is itself never sent, as at most the first
  // 15 bytes are used. A value of 42 gives 10 bytes of padding.
  auto plain = EncodeRequestHeader(header, std::span(padding).first(padding[15] % 16));
  if (!plain) return plain.error();
  const int64_t now = Now();
  if (Aead()) {
    return SealHeader(cmd_key_, *plain, now, RandomBytes<4>(), RandomBytes<8>());
  }
  // The authentication comes from an alter ID, while the header key is the primary user's. One
  // reading of the clock serves both this and the IV, which is not sent and has to be derived from
  // the same time.
  const Bytes16 auth = LegacyAuth(alter_ids_.front(), now);
  std::vector<uint8_t> out(auth.begin(), auth.end());
  out.resize(16 + plain->size());
  // Encryption starts behind the 16 authentication bytes, which stay as they are because the
  // server must match them before it can know the key.
  CfbStream(cmd_key_, LegacyHeaderIV(now), true).Apply(*plain, out.data() + 16);
  return out;
}

// Nothing is sent here: the request is drawn up now, but its header leaves with the first write or
// the half-close.
adapter::StreamPtr Client::DialEarlyConn(adapter::StreamPtr conn, Socksaddr destination) {
  return std::make_shared<ClientConn>(shared_from_this(), std::move(conn),
                                      NewRequest(kCommandTCP, std::move(destination)));
}

// A mux request passes an empty destination, which EncodeRequestHeader leaves out of the header.
adapter::StreamPtr Client::DialMuxConn(adapter::StreamPtr conn) {
  return std::make_shared<ClientConn>(shared_from_this(), std::move(conn), NewRequest(kCommandMux, {}));
}

adapter::PacketConnPtr Client::DialPacketConn(adapter::StreamPtr conn, Socksaddr destination) {
  return std::make_shared<ClientPacketConn>(shared_from_this(), std::move(conn),
                                            NewRequest(kCommandUDP, std::move(destination)));
}

// Expects a session whose request header has been read and parsed, with session.in standing at the
// first byte of the body.
adapter::StreamPtr NewServerConn(ServerSession session) {
  return std::make_shared<ServerConn>(std::move(session));
}

adapter::PacketConnPtr NewServerPacketConn(ServerSession session) {
  return std::make_shared<ServerPacketConn>(std::move(session));
}

}  // namespace corvane::vmess
