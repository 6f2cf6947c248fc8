/*
 * Encodes and decodes VLESS requests, response headers and UDP framings, and wraps them in
 * connections. Requests and mux frames share one address form. A client's request leaves with its
 * first write, or at once from XUDPConn::Client, and the response header is skipped before the
 * first payload is read; a server's response header leaves with its first write. Flags in the
 * connections keep these one-time steps from repeating. Packet writers put their headers into the
 * buffer's head room, and readers take whole frames so that the stream stays on a frame boundary.
 */
#include "engine/transport/vless/protocol.h"

#include <cstring>

namespace corvane::vless {

namespace {

// Drops the byte count and keeps the error, so it relies on Write taking the whole span or
// failing.
asio::awaitable<Error> WriteAll(adapter::Stream& conn, std::span<const uint8_t> bytes) {
  auto n = co_await conn.Write(bytes);
  co_return n ? Error() : n.error();
}

// The address form at the front of `in`; the bytes it took.
Result<size_t> ParseAddressPort(std::span<const uint8_t> in, Socksaddr& out) {
  // Two bytes of port and one of type come before every form, so in[2] can be read after this.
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
      // The first test guards the read of in[3], the name's length. For "dns.test" in[3] is 8 and
      // 12 bytes are needed.
      if (in.size() < 4 || in.size() < 4u + in[3]) return Error::New("short address");
      out = Socksaddr::FromHostPort(std::string(reinterpret_cast<const char*>(&in[4]), in[3]), port);
      return size_t{4u + in[3]};
    }
    default:
      return Errorf("unknown address type: {}", in[2]);
  }
}

// Leaves the stream at the first payload byte. The addons, up to 255 bytes, have to be read even
// though they are thrown away, or they would be taken for payload.
asio::awaitable<Error> SkipResponse(bufio::BufferedStream& in) {
  uint8_t head[2];
  if (Error err = co_await in.ReadFull(head)) co_return Wrap(err, "read response");
  if (head[0] != kVersion) co_return Errorf("unexpected response version: {}", head[0]);
  std::vector<uint8_t> addons(head[1]);
  if (Error err = co_await in.ReadFull(addons)) co_return Wrap(err, "read response");
  co_return Error();
}

// Reads a payload of `length` bytes into buf's tail room, cutting what does
// not fit.
asio::awaitable<Error> ReadCut(bufio::BufferedStream& in, adapter::PacketBuffer& buf, size_t length) {
  const size_t kept = std::min(length, buf.Tailroom());
  if (Error err = co_await in.ReadFull(buf.FreeTail().first(kept))) co_return err;
  // The size grows after the read has succeeded, so a failed read adds nothing to the buffer's
  // contents.
  buf.Extend(kept);
  // The part that was cut must still be consumed, or the next length would be read from the middle
  // of this payload. With length 2000 and 1000 bytes of tail room, 1000 are kept and the rest goes
  // in rounds of 512 and 488.
  for (size_t rest = length - kept; rest > 0;) {
    uint8_t skip[512];
    const size_t n = std::min(rest, sizeof(skip));
    if (Error err = co_await in.ReadFull({skip, n})) co_return err;
    rest -= n;
  }
  co_return Error();
}

// A buffer with at least `headroom` bytes in front of its payload.
void EnsureHeadroom(adapter::PacketBuffer& buf, size_t headroom) {
  if (buf.Headroom() >= headroom) return;
  // The copy replaces the caller's buffer, so spans taken from the old one must not be used after
  // this call.
  auto copy = adapter::PacketBuffer::New(buf.size(), headroom);
  copy.Append(buf.Bytes());
  buf = std::move(copy);
}

}  // namespace

// Gives the exact size PutAddressPort will fill: 7 for IPv4, 19 for IPv6, 4 plus the name for a
// domain, and so 259 at most.
Result<size_t> AddressPortLength(const Socksaddr& address) {
  if (address.IsIP()) return static_cast<size_t>(address.addr.Is4() ? 2 + 1 + 4 : 2 + 1 + 16);
  // The name's length travels in one byte.
  if (address.fqdn.size() > 255) return Errorf("domain name too long: {} bytes", address.fqdn.size());
  return 2 + 1 + 1 + address.fqdn.size();
}

// Does no bounds check and reports no error: `out` must have the size AddressPortLength returned
// for the same address, which also rules out names too long for the length byte.
void PutAddressPort(std::span<uint8_t> out, const Socksaddr& address) {
  uint8_t* p = out.data();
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

// Collects the encoded form from the stream byte for byte and hands it to ParseAddressPort, so
// both ways of reading an address share one decoder.
asio::awaitable<Result<Socksaddr>> ReadAddressPort(bufio::BufferedStream& in) {
  uint8_t head[3];
  if (Error err = co_await in.ReadFull(head)) co_return err;
  // Zero stands for "not a fixed size": either a domain, whose length comes next, or an unknown
  // type.
  size_t rest = head[2] == 1 ? 4 : head[2] == 3 ? 16 : 0;
  std::vector<uint8_t> bytes(head, head + 3);
  if (head[2] == 2) {
    auto n = co_await in.ReadByte();
    if (!n) co_return n.error();
    // The length byte stays in the buffer because ParseAddressPort expects it in front of the
    // name.
    bytes.push_back(*n);
    rest = *n;
  } else if (rest == 0) {
    co_return Errorf("unknown address type: {}", head[2]);
  }
  bytes.resize(bytes.size() + rest);
  // The last `rest` bytes are the ones just added by the resize; those before them were read
  // already. An empty name makes this a read of nothing.
  if (Error err = co_await in.ReadFull(std::span(bytes).last(rest))) co_return err;
  Socksaddr out;
  auto used = ParseAddressPort(bytes, out);
  if (!used) co_return used.error();
  co_return out;
}

// Lays out version, UUID, addons length, addons, command and destination. Fails on a flow over 127
// bytes or a domain over 255.
Result<std::vector<uint8_t>> EncodeRequest(const Request& request) {
  std::vector<uint8_t> out;
  out.push_back(kVersion);
  out.insert(out.end(), request.uuid.begin(), request.uuid.end());
  if (request.flow.empty()) {
    out.push_back(0);
  } else {
    // The addons message: field 1, the flow, as a length-delimited string.
    if (request.flow.size() > 127) return Error::New("flow too long");
    // The limit of 127 keeps the flow's length a one-byte varint, and the sum within the one-byte
    // addons length. The 16 characters of the Vision flow give 18, 0x0a, 16 and then the text.
    out.push_back(static_cast<uint8_t>(2 + request.flow.size()));
    // Field number 1 shifted left by three, with wire type 2 in the low bits: 8 + 2 = 10.
    out.push_back(0x0a);
    out.push_back(static_cast<uint8_t>(request.flow.size()));
    out.insert(out.end(), request.flow.begin(), request.flow.end());
  }
  out.push_back(request.command);
  // The multiplex command has no destination here, as each of its frames can name one.
  if (request.command != kCommandMux) {
    auto a = AddressPortLength(request.destination);
    if (!a) return a.error();
    const size_t at = out.size();
    out.resize(at + *a);
    PutAddressPort(std::span(out).subspan(at), request.destination);
  }
  return out;
}

// The counterpart of EncodeRequest. It takes the UUID and the command as they come, so the caller
// has to match the user and deal with commands it doesn't know.
asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in) {
  // One byte of version, 16 of UUID and one for the addons' length, which is head[17].
  uint8_t head[18];
  if (Error err = co_await in.ReadFull(head)) co_return Wrap(err, "read request");
  if (head[0] != kVersion) co_return Errorf("unknown version: {}", head[0]);
  Request request;
  std::memcpy(request.uuid.data(), head + 1, 16);
  std::vector<uint8_t> addons(head[17]);
  if (Error err = co_await in.ReadFull(addons)) co_return Wrap(err, "read addons");
  // Field 1 is the flow; other fields are skipped.
  for (size_t i = 0; i + 1 < addons.size();) {
    const uint8_t tag = addons[i];
    const size_t length = addons[i + 1];
    // Fields of another wire type have no length byte to skip by, so they fail the request. The
    // second test keeps the field inside the addons.
    if ((tag & 7) != 2 || i + 2 + length > addons.size()) co_return Error::New("bad addons");
    if (tag == 0x0a) request.flow.assign(reinterpret_cast<const char*>(&addons[i + 2]), length);
    i += 2 + length;
  }
  auto command = co_await in.ReadByte();
  if (!command) co_return Wrap(command.error(), "read command");
  request.command = *command;
  // For other commands the destination stays empty and the stream is left right behind the command
  // byte.
  if (request.command == kCommandTCP || request.command == kCommandUDP) {
    auto destination = co_await ReadAddressPort(in);
    if (!destination) co_return Wrap(destination.error(), "read destination");
    request.destination = *destination;
  }
  co_return request;
}

// Reader and base share one stream: reads go through the buffer in reader_, writes straight to
// inner_.
ClientConn::ClientConn(adapter::StreamPtr conn, Request request)
    : ForwardingStream(conn),
      reader_(std::make_shared<bufio::BufferedStream>(conn)),
      request_(std::move(request)) {}

// Reading doesn't send the request; that takes a Write, if only an empty one.
asio::awaitable<Result<size_t>> ClientConn::Read(std::span<uint8_t> buf) {
  if (!response_read_) {
    if (Error err = co_await SkipResponse(*reader_)) co_return err;
    response_read_ = true;
    reader_->Compact();
  }
  // Reads stay on reader_ after the header too, since it may have buffered payload that arrived
  // along with it.
  co_return co_await reader_->Read(buf);
}

asio::awaitable<Result<size_t>> ClientConn::Write(std::span<const uint8_t> buf) {
  if (request_sent_) co_return co_await inner_->Write(buf);
  auto header = EncodeRequest(request_);
  if (!header) co_return header.error();
  // Request and first payload go out in one write instead of two.
  header->insert(header->end(), buf.begin(), buf.end());
  if (Error err = co_await WriteAll(*inner_, *header)) co_return Wrap(err, "write request");
  request_sent_ = true;
  // Counts the caller's bytes alone; the header must not show up in the result.
  co_return buf.size();
}

asio::awaitable<Result<size_t>> ServerConn::Write(std::span<const uint8_t> buf) {
  if (response_sent_) co_return co_await inner_->Write(buf);
  // The version and an addons length of zero, which SkipResponse reads as a complete header.
  std::vector<uint8_t> out{kVersion, 0};
  out.insert(out.end(), buf.begin(), buf.end());
  // Set before the write, so a failed write doesn't lead to a second header.
  response_sent_ = true;
  if (Error err = co_await WriteAll(*inner_, out)) co_return err;
  co_return buf.size();
}

std::shared_ptr<PacketConn> PacketConn::Client(adapter::StreamPtr conn, Request request) {
  auto reader = std::make_shared<bufio::BufferedStream>(conn);
  auto destination = request.destination;
  std::shared_ptr<PacketConn> out(new PacketConn(conn, reader, destination));
  out->client_ = true;
  out->header_pending_ = true;
  auto header = EncodeRequest(request);
  if (header) {
    out->request_ = std::move(*header);
  } else {
    // There is no Result to return here, so the error waits for WritePacket, which gives it back
    // on every call.
    out->request_error_ = header.error();
  }
  return out;
}

std::shared_ptr<PacketConn> PacketConn::Server(std::shared_ptr<bufio::BufferedStream> conn,
                                               Socksaddr destination) {
  // The buffered stream serves as both connection and reader. A new reader would lose datagram
  // bytes that were buffered while the request was read.
  std::shared_ptr<PacketConn> out(new PacketConn(conn, conn, std::move(destination)));
  out->header_pending_ = true;
  return out;
}

// Two bytes for the length, plus the unsent request or the two-byte response header. A request
// without flow to an IPv4 address takes 1 + 16 + 1 + 1 + 7 = 26 bytes, so 28 are asked for until
// it is sent.
size_t PacketConn::FrontHeadroom() const { return 2 + (request_ ? request_->size() : 2); }

asio::awaitable<Result<Socksaddr>> PacketConn::ReadPacket(adapter::PacketBuffer& buf) {
  // On the server the same flag means a header still to be written, hence the test of client_.
  if (client_ && header_pending_) {
    if (Error err = co_await SkipResponse(*reader_)) co_return err;
    header_pending_ = false;
  }
  uint8_t length[2];
  if (Error err = co_await reader_->ReadFull(length)) co_return Wrap(err, "read packet length");
  if (Error err = co_await ReadCut(*reader_, buf, static_cast<size_t>(length[0] << 8 | length[1])))
    co_return Wrap(err, "read packet");
  co_return destination_;
}

// The destination argument is ignored: the request has fixed where the datagrams go.
asio::awaitable<Error> PacketConn::WritePacket(adapter::PacketBuffer buf, Socksaddr) {
  if (request_error_) co_return request_error_;
  if (buf.size() > 0xffff) co_return Errorf("packet too large: {} bytes", buf.size());
  // Taken before ExtendHeader, after which buf.size() counts the header as well.
  const size_t length = buf.size();
  std::vector<uint8_t> head;
  if (client_ && request_) {
    // Moved out and cleared before the write, so no later datagram carries the request.
    head = std::move(*request_);
    request_.reset();
  } else if (!client_ && header_pending_) {
    head = {kVersion, 0};
    header_pending_ = false;
  }
  EnsureHeadroom(buf, head.size() + 2);
  // Header, length and payload become one run of bytes and one write. Behind a 26-byte request, a
  // 5-byte datagram has its length 0, 5 at out[26] and out[27].
  auto out = buf.ExtendHeader(head.size() + 2);
  std::copy(head.begin(), head.end(), out.begin());
  out[head.size()] = static_cast<uint8_t>(length >> 8);
  out[head.size() + 1] = static_cast<uint8_t>(length);
  co_return co_await WriteAll(*inner_, buf.Bytes());
}

asio::awaitable<Result<Socksaddr>> PacketAddrConn::ReadPacket(adapter::PacketBuffer& buf) {
  // The caller's buffer may already hold bytes; the prefix is looked for behind them.
  const size_t start = buf.size();
  // The inner address is dropped in favour of the one in the prefix. The prefix, 7 or 19 bytes,
  // uses up tail room too, so the buffer needs that much more than the payload.
  auto from = co_await inner_->ReadPacket(buf);
  if (!from) co_return from.error();
  auto data = buf.Bytes().subspan(start);
  if (data.empty()) co_return Error::New("packetaddr: short packet");
  const size_t length = data[0] == 1 ? 4 : data[0] == 2 ? 16 : 0;
  if (length == 0) co_return Errorf("packetaddr: unknown family: {}", data[0]);
  if (data.size() < 1 + length + 2) co_return Error::New("packetaddr: short packet");
  Socksaddr address;
  if (length == 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &data[1], 4);
    address = Socksaddr(IPAddr::From4(b), 0);
  } else {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &data[1], 16);
    address = Socksaddr(IPAddr::From16(b).Unmap(), 0);
  }
  address.port = static_cast<uint16_t>(data[1 + length] << 8 | data[2 + length]);
  // Drops the prefix, keeping what the buffer held before.
  std::vector<uint8_t> payload(data.begin() + 3 + length, data.end());
  // `data` points into buf, so the payload had to be copied out before buf is cut and refilled.
  buf.Truncate(start);
  buf.Append(payload);
  co_return address;
}

asio::awaitable<Error> PacketAddrConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  // The framing has families for IPv4 and IPv6 alone, so a name can't be expressed.
  if (!destination.IsIP()) co_return Error::New("packetaddr: fqdn unsupported: " + destination.fqdn);
  const bool v4 = destination.addr.Is4();
  const size_t length = v4 ? 4 : 16;
  // Includes what the inner connection will put in front, to spare it a second copy.
  EnsureHeadroom(buf, 3 + length + inner_->FrontHeadroom());
  auto out = buf.ExtendHeader(3 + length);
  out[0] = v4 ? 1 : 2;
  if (v4) {
    const auto b = destination.addr.As4();
    std::copy(b.begin(), b.end(), out.begin() + 1);
  } else {
    const auto& b = destination.addr.As16();
    std::copy(b.begin(), b.end(), out.begin() + 1);
  }
  out[1 + length] = static_cast<uint8_t>(destination.port >> 8);
  out[2 + length] = static_cast<uint8_t>(destination.port);
  co_return co_await inner_->WritePacket(std::move(buf), std::move(destination));
}

// The request is written before the object exists, so a failure yields no connection. The response
// is left for the first ReadPacket.
asio::awaitable<Result<std::shared_ptr<XUDPConn>>> XUDPConn::Client(adapter::StreamPtr conn,
                                                                    Request request) {
  // Whatever command came in is replaced, which also keeps the destination out of the header.
  request.command = kCommandMux;
  auto header = EncodeRequest(request);
  if (!header) co_return header.error();
  if (Error err = co_await WriteAll(*conn, *header)) co_return Wrap(err, "write request");
  co_return std::shared_ptr<XUDPConn>(new XUDPConn(std::move(conn)));
}

std::shared_ptr<XUDPConn> XUDPConn::Frames(adapter::StreamPtr conn) {
  std::shared_ptr<XUDPConn> out(new XUDPConn(std::move(conn)));
  // The carrying stream deals with its own response, so there is no VLESS header to skip.
  out->response_read_ = true;
  return out;
}

asio::awaitable<Result<Socksaddr>> XUDPConn::ReadPacket(adapter::PacketBuffer& buf) {
  if (!response_read_) {
    if (Error err = co_await SkipResponse(*reader_)) co_return err;
    response_read_ = true;
  }
  for (;;) {
    auto frame = co_await ReadMuxFrame(*reader_);
    if (!frame) co_return frame.error();
    if (frame->status == kMuxEnd) co_return adapter::ErrEOF();
    // Frames without data, such as keep-alives, carry nothing for the caller, so the loop goes on
    // to the next.
    if (!(frame->option & kMuxData)) continue;
    uint8_t length[2];
    if (Error err = co_await reader_->ReadFull(length)) co_return Wrap(err, "read data length");
    if (Error err = co_await ReadCut(*reader_, buf, static_cast<size_t>(length[0] << 8 | length[1])))
      co_return Wrap(err, "read data");
    co_return frame->address.IsValid() ? frame->address : first_destination_;
  }
}

asio::awaitable<Error> XUDPConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  MuxFrame frame;
  // Session stays 0. A frame that can't be built returns before first_sent_ is set, so the next
  // datagram is still sent as new.
  frame.status = first_sent_ ? kMuxKeep : kMuxNew;
  frame.option = kMuxData;
  frame.network = kMuxUDP;
  frame.address = std::move(destination);
  if (Error err = PutMuxFrame(buf, frame, true)) co_return err;
  if (!first_sent_) first_destination_ = frame.address;
  first_sent_ = true;
  co_return co_await WriteAll(*inner_, buf.Bytes());
}

asio::awaitable<Result<MuxFrame>> ReadMuxFrame(bufio::BufferedStream& in) {
  uint8_t length_bytes[2];
  if (Error err = co_await in.ReadFull(length_bytes)) co_return Wrap(err, "read frame");
  const size_t length = static_cast<size_t>(length_bytes[0] << 8 | length_bytes[1]);
  // Session, status and option take four bytes, and are read below without further checks.
  if (length < 4) co_return Errorf("bad frame metadata length: {}", length);
  std::vector<uint8_t> meta(length);
  // Taking the metadata whole leaves the stream at the data, even when it holds more than is
  // parsed. The caller must then read the data before the next frame.
  if (Error err = co_await in.ReadFull(meta)) co_return Wrap(err, "read frame");
  MuxFrame frame;
  frame.session = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
  frame.status = meta[2];
  frame.option = meta[3];
  // New frames name their network and destination, and so may keep frames
  // of UDP sessions; what follows the address (a global ID) is skipped.
  if (length > 4 && (frame.status == kMuxNew || frame.status == kMuxKeep)) {
    frame.network = meta[4];
    auto used = ParseAddressPort(std::span(meta).subspan(5), frame.address);
    if (!used) co_return Wrap(used.error(), "read frame address");
  }
  co_return frame;
}

Error PutMuxFrame(adapter::PacketBuffer& buf, const MuxFrame& frame, bool with_address) {
  size_t address_length = 0;
  if (with_address) {
    auto a = AddressPortLength(frame.address);
    if (!a) return a.error();
    // One more byte for the network in front of the address.
    address_length = 1 + *a;
  }
  const bool data = frame.option & kMuxData;
  const size_t data_length = buf.size();
  if (data && data_length > 0xffff) return Errorf("packet too large: {} bytes", data_length);
  // The metadata length leaves out its own two bytes and the data length. For a.test:53 the
  // address takes 10, so meta is 4 + 1 + 10 = 15 and the header 2 + 15 + 2 = 19.
  const size_t meta = 4 + address_length;
  const size_t header = 2 + meta + (data ? 2 : 0);
  EnsureHeadroom(buf, header);
  auto out = buf.ExtendHeader(header);
  out[0] = static_cast<uint8_t>(meta >> 8);
  out[1] = static_cast<uint8_t>(meta);
  out[2] = static_cast<uint8_t>(frame.session >> 8);
  out[3] = static_cast<uint8_t>(frame.session);
  out[4] = frame.status;
  out[5] = frame.option;
  if (with_address) {
    out[6] = frame.network;
    PutAddressPort(out.subspan(7, address_length - 1), frame.address);
  }
  if (data) {
    out[2 + meta] = static_cast<uint8_t>(data_length >> 8);
    out[3 + meta] = static_cast<uint8_t>(data_length);
  } else {
    // Without the data option a payload would be read as the next frame, so it is cut off.
    buf.Truncate(header);
  }
  return Error();
}

}  // namespace corvane::vless
