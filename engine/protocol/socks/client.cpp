/*
 * Opens TCP tunnels and UDP associations through a SOCKS server. Both start in Request, which
 * dials the server, runs the SOCKS4 or SOCKS5 handshake under a deadline and returns the buffered
 * connection with the address the server reported. For CONNECT that connection becomes the tunnel.
 * For UDP it becomes the control connection of an Association, which also owns the relay socket;
 * AssociationSocket and AssociationStream are two views of it, one open to many peers and one
 * bound to a single peer. Closing either view closes both connections.
 */
#include "engine/protocol/socks/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "engine/common/bufio/buffered.h"
#include "engine/protocol/socks/addr.h"

namespace corvane::socks {

namespace asio = boost::asio;
using adapter::DatagramSocketPtr;
using adapter::StreamPtr;

namespace {

// A server that accepts and then says nothing must not hold a dial forever.
constexpr std::chrono::seconds kServerReplyTimeout{15};
// RSV, FRAG and the longest address form in front of every datagram.
constexpr size_t kMaxUDPHeader = 3 + 1 + 1 + 255 + 2;
// Command codes that SOCKS4 and SOCKS5 requests share; the associate command is sent with SOCKS5
// only, since Associate refuses other versions.
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandAssociate = 3;

std::vector<uint8_t> Socks4Request(uint8_t command, const Socksaddr& destination, const std::string& user_id,
                                   const std::string& host) {
  std::vector<uint8_t> out{4, command, static_cast<uint8_t>(destination.port >> 8),
                           static_cast<uint8_t>(destination.port)};
  if (host.empty()) {
    auto b = ToAsio(destination.addr.Unmap()).to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // SOCKS4a: an address of 0.0.0.x with x non-zero says a name follows.
    out.insert(out.end(), {0, 0, 0, 1});
  }
  out.insert(out.end(), user_id.begin(), user_id.end());
  out.push_back(0);
  if (!host.empty()) {
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(0);
  }
  return out;
}

// Returns the address and port from the server's fixed 8-byte reply.
asio::awaitable<Result<Socksaddr>> HandshakeSocks4(bufio::BufferedStream& conn, uint8_t command,
                                                   Socksaddr destination, std::string username) {
  if (username.size() >= 256) co_return Error::New("username too long");
  std::string host;
  // SOCKS4 has room for four address bytes only, so a name goes out in the SOCKS4a form, and so
  // does an IPv6 address, written as text.
  if (!destination.addr.Unmap().Is4()) {
    host = destination.IsFqdn() ? destination.fqdn : destination.addr.String();
    if (host.size() >= 256) co_return Error::New("destination hostname too long");
  }
  auto request = Socks4Request(command, destination, username, host);
  if (Error err = co_await WriteAll(conn, std::move(request))) co_return err;
  uint8_t reply[8];
  if (Error err = co_await conn.ReadFull(reply)) co_return err;
  // Code 90 means granted; other codes are reported as a rejection.
  if (reply[1] != 90) co_return Errorf("socks4: request rejected, code= {}", reply[1]);
  boost::asio::ip::address_v4::bytes_type b{reply[4], reply[5], reply[6], reply[7]};
  co_return Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v4(b))),
                      static_cast<uint16_t>(reply[2] << 8 | reply[3]));
}

// Runs greeting, optional password login and request strictly in turn, reading each answer before
// the next message goes out. Returns the address in the server's final reply, which for an
// association is the relay to send datagrams to.
asio::awaitable<Result<Socksaddr>> HandshakeSocks5(bufio::BufferedStream& conn, uint8_t command,
                                                   Socksaddr destination, std::string username,
                                                   std::string password) {
  // The encoder would silently cut a longer name, so it is refused before a byte is sent.
  if (destination.IsFqdn() && destination.fqdn.size() > 255)
    co_return Error::New("destination hostname too long");
  // Offers exactly one method: 0, no login, without a username, or 2, username and password, with
  // one.
  uint8_t method = username.empty() ? 0 : 2;
  std::vector<uint8_t> greeting{5, 1, method};
  if (Error err = co_await WriteAll(conn, std::move(greeting))) co_return err;
  uint8_t selected[2];
  if (Error err = co_await conn.ReadFull(selected)) co_return err;
  if (selected[0] != 5) co_return Errorf("socks5: unexpected protocol version {}", selected[0]);
  // The server's choice decides whether the login runs. Both lengths are checked because each is
  // sent as one byte: a length of 256 would be written as 0 and shift the fields after it.
  if (selected[1] == 2) {
    if (username.size() > 255) co_return Error::New("username too long");
    if (password.size() > 255) co_return Error::New("password too long");
    std::vector<uint8_t> auth{1, static_cast<uint8_t>(username.size())};
    auth.insert(auth.end(), username.begin(), username.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    if (Error err = co_await WriteAll(conn, auth)) co_return err;
    uint8_t status[2];
    if (Error err = co_await conn.ReadFull(status)) co_return err;
    if (status[1] != 0) co_return Error::New("socks5: incorrect user name or password");
  } else if (selected[1] != 0) {
    co_return Errorf("socks5: unsupported auth method: {}", selected[1]);
  }
  std::vector<uint8_t> request{5, command, 0};
  AppendAddr(request, destination);
  if (Error err = co_await WriteAll(conn, request)) co_return err;
  uint8_t head[3];
  if (Error err = co_await conn.ReadFull(head)) co_return err;
  if (head[0] != 5) co_return Errorf("socks5: unexpected protocol version {}", head[0]);
  // A rejection returns before the address that follows in the reply is read; Request then closes
  // the connection, so the leftover bytes do no harm.
  if (head[1] != 0) co_return Errorf("socks5: request rejected, code={}", head[1]);
  co_return co_await ReadAddr(conn);
}

// Carries one handshake's input by value, so the coroutine on the connection's executor does not
// refer to the caller's variables. Callers leave `conn` null and Request fills it in after
// dialing.
struct HandshakeState {
  std::shared_ptr<bufio::BufferedStream> conn;
  Version version;
  uint8_t command;
  Socksaddr destination;
  std::string username, password;
};

// Runs on the connection's executor, where its operations belong.
asio::awaitable<std::optional<Result<Socksaddr>>> RunHandshake(HandshakeState s) {
  // One deadline covers the whole exchange, not each read. It is cleared afterwards because the
  // same connection goes on as the tunnel or the control connection, which may stay idle for
  // longer than 15 seconds.
  s.conn->SetDeadline(adapter::Clock::now() + kServerReplyTimeout);
  Result<Socksaddr> r = Error::New("socks handshake not run");
  if (s.version == Version::kSocks5) {
    r = co_await HandshakeSocks5(*s.conn, s.command, s.destination, s.username, s.password);
  } else {
    r = co_await HandshakeSocks4(*s.conn, s.command, s.destination, s.username);
  }
  s.conn->SetDeadline(std::nullopt);
  co_return r;
}

// Dials the server and runs one request; the context's end closes the
// connection and fails the call with the context's error.
asio::awaitable<Result<std::pair<std::shared_ptr<bufio::BufferedStream>, Socksaddr>>> Request(
    ContextPtr ctx, adapter::Dialer& dialer, Socksaddr server, HandshakeState state) {
  // A failed dial returns here, before there is a connection to close.
  auto raw = co_await dialer.DialContext(ctx, "tcp", server);
  if (!raw) co_return raw.error();
  StreamPtr conn = *raw;
  state.conn = std::make_shared<bufio::BufferedStream>(conn);
  // Closing the connection makes a pending handshake read or write fail, which is how the end of
  // the context gets through to RunHandshake. The hook is reset once the handshake is over, so a
  // later end of the context does not close an established tunnel.
  auto done = ctx->OnDone([conn](const Error&) { conn->Close(); });
  // The state is passed as a copy, which leaves state.conn valid for the return value below.
  auto r = co_await asio::co_spawn(conn->GetExecutor(), RunHandshake(state), asio::use_awaitable);
  done.Reset();
  Error err;
  if (!r) {
    err = Error::New("socks handshake ended without a result");
  } else if (!*r) {
    err = r->error();
  }
  // The context is checked even after a successful handshake, because the hook may already have
  // closed the connection. Its error wins over the handshake's, which may be no more than a result
  // of that close.
  if (err || ctx->Done()) {
    conn->Close();
    co_return ctx->Done() ? ctx->Err() : err;
  }
  co_return std::make_pair(state.conn, std::move(**r));
}

// One UDP association: the relay socket and the TCP connection that keeps
// the association alive on the server. When that connection ends, so does
// the association.
class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(StreamPtr udp, StreamPtr control) : udp_(std::move(udp)), control_(std::move(control)) {}
  ~Association() { Close(); }

  // Kept out of the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the object. Call it once, after make_shared.
  void Watch() {
    asio::co_spawn(control_->GetExecutor(), WatchControl(control_, weak_from_this()), asio::detached);
  }

  // One datagram for the caller: fragments and malformed datagrams are dropped.
  asio::awaitable<Result<adapter::DatagramSocket::ReadResult>> Read(std::span<uint8_t> out) {
    for (;;) {
      auto r = co_await udp_->Read(buffer_);
      if (!r) co_return r.error();
      std::span<const uint8_t> packet(buffer_.data(), *r);
      if (packet.size() < 3 || packet[2] != 0) continue;
      Socksaddr from;
      auto used = ParseAddr(packet.subspan(3), from);
      if (!used) continue;
      auto payload = packet.subspan(3 + *used);
      size_t n = std::min(payload.size(), out.size());
      std::copy_n(payload.begin(), n, out.begin());
      co_return adapter::DatagramSocket::ReadResult{n, from};
    }
  }

  // Puts header and payload into one buffer, because each write to the relay socket is one
  // datagram. 100 bytes to an IPv4 peer make a packet of 3 + 7 + 100 = 110, yet the result is 100,
  // the caller's own count.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> payload, const Socksaddr& to) {
    if (to.IsFqdn() && to.fqdn.size() > 255) co_return Error::New("destination hostname too long");
    std::vector<uint8_t> packet{0, 0, 0};
    packet.reserve(3 + AddrLen(to) + payload.size());
    AppendAddr(packet, to);
    packet.insert(packet.end(), payload.begin(), payload.end());
    auto r = co_await udp_->Write(packet);
    if (!r) co_return r.error();
    co_return payload.size();
  }

  // Can run more than once, from a view, from WatchControl and again from the destructor. Only the
  // relay socket's error is returned.
  Error Close() {
    control_->Close();
    return udp_->Close();
  }
  const StreamPtr& udp() const { return udp_; }

 private:
  // Reads and discards what arrives on the control connection until a read fails. The weak pointer
  // keeps this loop from holding the association alive: when the last view goes, the destructor
  // closes the control connection, the read fails and the loop ends.
  static asio::awaitable<void> WatchControl(StreamPtr control, std::weak_ptr<Association> weak) {
    uint8_t b[64];
    for (;;) {
      auto r = co_await control->Read(b);
      if (!r) break;
    }
    if (auto self = weak.lock()) self->Close();
  }

  StreamPtr udp_;
  StreamPtr control_;
  // Room for a 65535-byte payload behind the longest header, 3 + 1 + 1 + 255 + 2 = 262 bytes, so
  // 65797 in total.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65535 + kMaxUDPHeader);
};

// The unbound view: each read reports its sender and each write names its target. Deadlines and
// the local address are those of the relay socket; the control connection gets no deadline from
// here.
class AssociationSocket final : public adapter::DatagramSocket {
 public:
  explicit AssociationSocket(std::shared_ptr<Association> a) : a_(std::move(a)) {}
  asio::any_io_executor GetExecutor() override { return a_->udp()->GetExecutor(); }
  Error Close() override { return a_->Close(); }
  Socksaddr LocalAddr() const override { return a_->udp()->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { a_->udp()->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { a_->udp()->SetWriteDeadline(d); }
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    co_return co_await a_->Read(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    co_return co_await a_->Write(buf, to);
  }

 private:
  std::shared_ptr<Association> a_;
};

// An association bound to one peer: datagrams from others are dropped.
class AssociationStream final : public adapter::Stream {
 public:
  AssociationStream(std::shared_ptr<Association> a, Socksaddr destination)
      : a_(std::move(a)), destination_(std::move(destination)) {}
  asio::any_io_executor GetExecutor() override { return a_->udp()->GetExecutor(); }
  Error Close() override { return a_->Close(); }
  Socksaddr LocalAddr() const override { return a_->udp()->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return destination_; }
  void SetReadDeadline(adapter::Deadline d) override { a_->udp()->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { a_->udp()->SetWriteDeadline(d); }
  // Keeps reading until a datagram from the peer arrives. Dropped ones have already been copied
  // into `buf`, so its content counts only once this returns.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await a_->Read(buf);
      if (!r) co_return r.error();
      if (FromPeer(r->from)) co_return r->n;
    }
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    co_return co_await a_->Write(buf, destination_);
  }
  // Datagrams have no half-close to pass on, so this succeeds and the association stays open.
  Error CloseWrite() override { return Error(); }

 private:
  // The port must match in each case. For a named destination an address with the right port is
  // accepted, since the name's address is not known here; two names must be equal. Addresses are
  // compared unmapped, so IPv4 and its IPv4-mapped IPv6 form count as the same peer.
  bool FromPeer(const Socksaddr& from) const {
    if (from.port != destination_.port) return false;
    // A server may answer a named destination with its address.
    if (destination_.IsFqdn()) return from.IsFqdn() ? from.fqdn == destination_.fqdn : true;
    return from.addr.Unmap() == destination_.addr.Unmap();
  }
  std::shared_ptr<Association> a_;
  Socksaddr destination_;
};

}  // namespace

// The match is exact, so "4A" is an error.
Result<Version> ParseVersion(std::string_view text) {
  if (text.empty() || text == "5") return Version::kSocks5;
  if (text == "4") return Version::kSocks4;
  if (text == "4a") return Version::kSocks4A;
  return Error::New("unknown socks version: " + std::string(text));
}

Result<std::string> BaseNetwork(std::string_view network) {
  if (network.starts_with("tcp")) return std::string("tcp");
  if (network.starts_with("udp")) return std::string("udp");
  return Error::New("unknown network: " + std::string(network));
}

Client::Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, Version version,
               std::string username, std::string password)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      version_(version),
      username_(std::move(username)),
      password_(std::move(password)) {}

// Wraps the association so that the header can declare Associate without naming a type that is
// local to this file.
struct Client::Associated {
  std::shared_ptr<Association> association;
};

// Order matters: the control handshake comes first because its reply names the relay, then the
// relay socket is opened through the same dialer. A failure there must close the control
// connection, which nothing else owns yet.
asio::awaitable<Result<Client::Associated>> Client::Associate(ContextPtr ctx) {
  if (version_ != Version::kSocks5) co_return Error::New("socks4: udp unsupported");
  // The request's address is a placeholder: the client's sending address is
  // not known before the relay socket exists.
  HandshakeState state{nullptr,   version_, kCommandAssociate, Socksaddr(*IPAddr::Parse("0.0.0.0"), 0),
                       username_, password_};
  auto r = co_await Request(ctx, *dialer_, server_, std::move(state));
  if (!r) co_return r.error();
  auto [control, bound] = std::move(*r);
  // An unspecified relay address means "the address you reached me at".
  Socksaddr relay = bound;
  if (!relay.IsValid() || (relay.IsIP() && relay.addr.IsUnspecified())) {
    relay = server_;
    relay.port = bound.port;
  }
  auto udp = co_await dialer_->DialContext(ctx, "udp", relay);
  if (!udp) {
    control->Close();
    co_return udp.error();
  }
  auto association = std::make_shared<Association>(*udp, control);
  association->Watch();
  co_return Associated{association};
}

// For UDP the destination is not part of the handshake; it goes into the header of each datagram
// and filters what is read.
asio::awaitable<Result<StreamPtr>> Client::DialContext(ContextPtr ctx, std::string network,
                                                       Socksaddr destination) {
  auto base = BaseNetwork(network);
  if (!base) co_return base.error();
  if (*base == "udp") {
    auto a = co_await Associate(ctx);
    if (!a) co_return a.error();
    co_return StreamPtr(std::make_shared<AssociationStream>(a->association, destination));
  }
  HandshakeState state{nullptr, version_, kCommandConnect, destination, username_, password_};
  auto r = co_await Request(ctx, *dialer_, server_, std::move(state));
  if (!r) co_return r.error();
  // Bytes the server sent behind its reply stay in front of the tunnel data.
  co_return StreamPtr(r->first);
}

// The destination is ignored, since each WriteTo names its own.
asio::awaitable<Result<DatagramSocketPtr>> Client::ListenPacket(ContextPtr ctx, Socksaddr) {
  auto a = co_await Associate(ctx);
  if (!a) co_return a.error();
  co_return DatagramSocketPtr(std::make_shared<AssociationSocket>(a->association));
}

}  // namespace corvane::socks
