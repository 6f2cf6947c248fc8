/*
 * Runs the VMess client and server against each other in one process, over TCP pairs on a test
 * event loop. A Server joins a Service to an echo handler that records what it was handed in a
 * shared Handed, so a test can check both the bytes that come back and the destination and user
 * the service reported. Requests come from an external script, from the client's dial calls, or
 * from SealRequest where a test alters, cuts or repeats the bytes. Test bodies capture locals by
 * reference, so the loop has to finish them before Run returns.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/adapter/framing.h"
#include "engine/adapter/upstream.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"
#include "engine/transport/vmess/protocol.h"
#include "engine/transport/vmess/service.h"

namespace corvane::vmess {
namespace {

using corvane::testing::Loop;
using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}
// Takes two digits at a time, so "0aff" gives the bytes 10 and 255; an odd last digit is dropped
// because the loop needs i + 1 inside the string.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
// Whole seconds, which the script gets as an argument so that its request is fresh when the server
// checks the time.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";
// No connection is made to this target: the echo handler answers in its place, so it only has to
// come out of the request as it went in.
const Socksaddr kTarget = *Socksaddr::Parse("127.0.0.1:5201");

// What the service handed on, and an echo behind it: streams are echoed
// until the client's end and then half-closed; datagrams go back to their
// source.
struct Handed {
  // Counts add up over the life of the Server, while the destination and user are those of the
  // latest flow.
  int streams = 0, packets = 0;
  Socksaddr destination;
  // Empty when the context carries no user, so comparing it with 0 or 1 also proves that one was
  // attached.
  std::optional<int> user;
  std::string received;  // by the last stream, up to its end
  bool ended = false;
};

// Both callbacks record the flow before they spawn its echo, so counts, destination and user can
// be checked as soon as NewConnection returns; received and ended are filled in later by the echo.
// Each callback holds a shared pointer, which keeps the record alive for them.
std::shared_ptr<adapter::UpstreamHandlerAdapterEx> EchoHandler(std::shared_ptr<Handed> handed) {
  return adapter::NewUpstreamContextHandlerEx(
      [handed](ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext m, adapter::OnClose) {
        ++handed->streams;
        handed->destination = m.destination;
        handed->user = UserFromContext(ctx);
        // The callback is a plain function and cannot await, so the echo runs as a coroutine of
        // its own. asio keeps the lambda, and with it the captured stream, until that coroutine
        // ends.
        asio::co_spawn(
            conn->GetExecutor(),
            [conn, handed]() -> asio::awaitable<void> {
              handed->received.clear();
              handed->ended = false;
              std::vector<uint8_t> buf(20000);
              for (;;) {
                auto n = co_await conn->Read(buf);
                if (!n) {
                  // Only a proper end of stream sets this; any other read error also leaves the
                  // loop but keeps it false.
                  handed->ended = n.error().Is(adapter::ErrEOF());
                  break;
                }
                handed->received.append(buf.begin(), buf.begin() + static_cast<long>(*n));
                if (!co_await conn->Write(std::span(buf).first(*n))) break;
              }
              // Closes one direction only, after the last echoed byte, so the client can still
              // read the whole echo and then its end.
              conn->CloseWrite();
            },
            asio::detached);
      },
      [handed](ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext m, adapter::OnClose) {
        ++handed->packets;
        handed->destination = m.destination;
        handed->user = UserFromContext(ctx);
        asio::co_spawn(
            conn->GetExecutor(),
            [conn]() -> asio::awaitable<void> {
              for (;;) {
                // A new buffer each round, because WritePacket takes the previous one by move.
                auto buf = adapter::PacketBuffer::New(4096, 64);
                auto from = co_await conn->ReadPacket(buf);
                if (!from) break;
                // The test here is for failure: an Error is true when something went wrong, the
                // reverse of the stream's Write result above.
                if (co_await conn->WritePacket(std::move(buf), *from)) break;
              }
            },
            asio::detached);
      });
}

struct Server {
  explicit Server(std::vector<User> users, ServiceOptions options = {})
      : handed(std::make_shared<Handed>()), service(EchoHandler(handed), std::move(options)) {
    EXPECT_FALSE(service.UpdateUsers(users));
  }
  // Serves one connection; its refusal, if any.
  asio::awaitable<Error> Serve(adapter::StreamPtr conn) {
    // The empty source and close callback are enough because the echo handler uses neither.
    co_return co_await service.NewConnection(tarvo::Context::Background(), conn, Socksaddr(), {});
  }
  // Declared before service because members are initialised in this order and the service's
  // handler is built from it.
  std::shared_ptr<Handed> handed;
  Service service;
};

std::vector<User> TwoUsers() { return {{0, "a plain word", 0}, {1, kUuidText, 4}}; }

// The request built by a script from the published description, with its
// own KDF, auth ID, sealed header and masked, padded chunks, is accepted,
// and the derived keys agree with ours.
TEST(VMessCodec, AcceptsTheIndependentlyBuiltRequest) {
  // The quotes make the payload a single shell argument. Only the port is passed, so the script
  // supplies the host that kTarget is compared with.
  const std::string command = fmt::format("python3 {} {} {} {} 'hello from python'", VMESS_REQUEST_SCRIPT,
                                          kUuidText, NowSeconds(), kTarget.port);
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose, as closing the pipe early could make the script
  // fail while it still writes.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  const auto v = nlohmann::json::parse(out);

  // The keys are compared in the order they are derived, each from the command key, so the first
  // mismatch shows which step went wrong before the request itself is tried.
  const Bytes16 cmd_key = CmdKey(*tarvo::ParseUuid(kUuidText));
  EXPECT_EQ(Hex(cmd_key), v["cmd_key"]);
  EXPECT_EQ(Hex(KDF16(cmd_key, {AsBytes("AES Auth ID Encryption")})), v["auth_key"]);
  const Bytes auth_id = FromHex(v["auth_id"]), nonce = FromHex(v["nonce"]);
  EXPECT_EQ(Hex(KDF16(cmd_key, {AsBytes("VMess Header AEAD Key"), auth_id, nonce})), v["kdf_header_key"]);

  Server server({{0, kUuidText, 0}});
  const Bytes request = FromHex(v["request"]);
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto pair = co_await corvane::testing::MakeTcpPair();
    CO_ASSERT_TRUE(co_await pair.client->Write(request));
    pair.client->CloseWrite();
    EXPECT_FALSE(co_await server.Serve(pair.server));
    CO_ASSERT_EQ(server.handed->streams, 1);
    EXPECT_EQ(server.handed->destination, kTarget);
    // The body's one chunk arrived whole, and its end chunk ended it.
    for (int i = 0; i < 100 && !server.handed->ended; ++i) {
      // Serve returns once the flow is handed on, while the echo is still reading; 100 waits of 20
      // ms give it about 2 s to reach the end.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(server.handed->ended);
    EXPECT_EQ(server.handed->received, "hello from python");
  }());
}

TEST(VMessCodec, Shake128MatchesLibcrypto) {
  // SHAKE128 works in 168-byte blocks: the 16-byte seed fits in one, the 200-byte seed needs a
  // second.
  for (size_t seed_size : {16, 200}) {
    Bytes seed(seed_size);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7);
    Bytes want(500);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_shake128(), nullptr);
    EVP_DigestUpdate(md, seed.data(), seed.size());
    // The XOF form of the final call lets the caller choose the output length, here 500 bytes,
    // which reaches into a third block.
    EVP_DigestFinalXOF(md, want.data(), want.size());
    EVP_MD_CTX_free(md);
    Shake128 shake(seed);
    // The pieces are 1, 14, 27, 40, 53, 66, 79, 92, 105, 21 and a last one cut to 2. The 66 bytes
    // from offset 135 cross the boundary at 168 and the 92 from offset 280 cross the one at 336.
    Bytes got(500);
    // In uneven pieces, across the 168-byte blocks.
    for (size_t at = 0, step = 1; at < got.size(); at += step, step = step % 97 + 13)
      shake.Squeeze(std::span(got).subspan(at, std::min(step, got.size() - at)));
    EXPECT_EQ(Hex(got), Hex(want)) << seed_size;
  }
}

// Every security the client speaks, over both request headers, carries a
// stream both ways with its end, and datagrams one chunk each.
TEST(VMessCodec, RoundTrips) {
  struct Case {
    const char* security;
    int alter_id;
    bool padding_and_length;
  };
  // A nonzero alter ID selects the legacy header and the second user, zero the AEAD header and the
  // first; the check of the reported user below relies on that pairing.
  const Case cases[] = {
      {"aes-128-gcm", 0, false},
      {"aes-128-gcm", 0, true},
      {"chacha20-poly1305", 0, false},
      {"chacha20-poly1305", 4, true},
      {"aes-128-cfb", 0, false},
      {"aes-128-cfb", 4, false},
      {"none", 0, false},
      {"zero", 4, false},
      {"aes-128-gcm", 4, false},
  };
  std::string big(100000, '\0');
  // The first term alone repeats every 256 bytes; the second shifts it every 1000, so that lost or
  // swapped blocks show. Offsets 0 and 256 both hold 0, but offset 1024 holds 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} alter {} padding {}", c.security, c.alter_id, c.padding_and_length));
    Server server(TwoUsers());
    auto client = Client::New(c.alter_id ? kUuidText : "a plain word", c.security, c.alter_id,
                              {nullptr, c.padding_and_length, c.padding_and_length});
    ASSERT_TRUE(client.ok());
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await corvane::testing::MakeTcpPair();
      auto stream = (*client)->DialEarlyConn(pair.client, kTarget);
      // Serve runs beside the client here, since the client goes on writing and then reads the
      // echo in this same coroutine.
      asio::co_spawn(pair.server->GetExecutor(), server.Serve(pair.server), asio::detached);
      // A relay's first write may carry nothing, to send the request: it
      // must not end the body.
      auto* framer = dynamic_cast<adapter::FramingWriter*>(stream.get());
      CO_ASSERT_TRUE(framer != nullptr);
      EXPECT_EQ(framer->MaxFramed(1), 0u) << "framed before the request is out";
      CO_ASSERT_TRUE(co_await stream->Write({}));
      CO_ASSERT_TRUE(co_await stream->Write(ToBytes(big)));
      // A relay may frame the next bytes itself and write them beneath.
      const Bytes more = ToBytes(std::string_view(big).substr(0, 40000));
      // MaxFramed gives an upper bound for the buffer, and Frame returns the size really used, to
      // which the buffer is cut before it is sent.
      Bytes framed(framer->MaxFramed(more.size()));
      framed.resize(framer->Frame(more, framed));
      // These bytes go straight to the TCP stream and must be on the wire before the next Write
      // through the VMess stream, because the server decodes both as one body in order.
      CO_ASSERT_TRUE(co_await pair.client->Write(framed));
      CO_ASSERT_TRUE(co_await stream->Write(ToBytes("and after")));
      // The echo stops only at the client's end, so without this half-close ReadAll below would
      // wait forever.
      CO_ASSERT_TRUE(!stream->CloseWrite());
      Error end;
      const std::string back = co_await corvane::testing::ReadAll(stream, &end);
      EXPECT_TRUE(back == big + big.substr(0, 40000) + "and after") << back.size();
      EXPECT_TRUE(end.Is(adapter::ErrEOF())) << end.Text();
      EXPECT_EQ(server.handed->destination, kTarget);
      EXPECT_EQ(server.handed->user, c.alter_id ? 1 : 0);
      stream->Close();

      auto udp = co_await corvane::testing::MakeTcpPair();
      auto packets = (*client)->DialPacketConn(udp.client, kTarget);
      asio::co_spawn(udp.server->GetExecutor(), server.Serve(udp.server), asio::detached);
      // Each datagram is answered before the next is sent, so a reply that was split or joined
      // with another would fail the comparison.
      for (const std::string& msg : {std::string("first"), std::string(1400, 'd')}) {
        auto buf = adapter::PacketBuffer::New(2048, 64);
        buf.Append(ToBytes(msg));
        CO_ASSERT_TRUE(!co_await packets->WritePacket(std::move(buf), kTarget));
        auto in = adapter::PacketBuffer::New(2048, 0);
        auto from = co_await packets->ReadPacket(in);
        CO_ASSERT_TRUE(from.ok());
        EXPECT_EQ(std::string(in.Bytes().begin(), in.Bytes().end()), msg);
        EXPECT_EQ(*from, kTarget);
      }
      // Two datagrams but one flow: the handler is called per connection, not per packet.
      EXPECT_EQ(server.handed->packets, 1);
      packets->Close();
    }());
  }
}

// The security option, settled, becomes the request's security byte and
// option bits.
TEST(VMessCodec, SecurityTable) {
  struct Case {
    const char* security;
    bool padding_and_length;
    int byte, tcp, udp;
  };
  // The padding and length options add 0x18 to 0x05 for aes-128-gcm but leave aes-128-cfb at 0x01.
  // For "none" and "zero" a TCP request carries no option bits, while UDP keeps 0x01; the refusals
  // below show that the server rejects a UDP request with option 0.
  const Case cases[] = {
      {"", false, 3, 0x05, 0x05},           {"auto", false, 3, 0x05, 0x05},
      {"aes-128-gcm", true, 3, 0x1d, 0x1d}, {"chacha20-poly1305", false, 4, 0x05, 0x05},
      {"aes-128-cfb", true, 1, 0x01, 0x01}, {"none", true, 5, 0, 0x01},
      {"zero", false, 5, 0, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    auto client =
        Client::New(kUuidText, c.security, 0, {nullptr, c.padding_and_length, c.padding_and_length});
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->SecurityByte(), c.byte);
    EXPECT_EQ((*client)->OptionBits(kCommandTCP), c.tcp);
    EXPECT_EQ((*client)->OptionBits(kCommandUDP), c.udp);
  }
  auto bad = Client::New(kUuidText, "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type: aes-256-gcm");
}

// Requests the server refuses, each with its text and no flow handed on.
TEST(VMessCodec, Refusals) {
  const auto off_by = [](int seconds) -> TimeFunc {
    // Captures the offset by value, as the returned function is called after off_by has returned.
    return [seconds] { return std::chrono::system_clock::now() + std::chrono::seconds(seconds); };
  };
  struct Case {
    const char* name;
    std::string uuid;
    TimeFunc time;
    uint8_t command;
    uint8_t option;      // 0xff: the client's own
    size_t first_write;  // bytes in the first write; 0: all at once
    const char* want;
  };
  // Zero is a real option value, used by the UDP row, so 0xff is the mark for leaving the option
  // alone.
  const Case cases[] = {
      {"unknown UUID", "someone else", nullptr, kCommandTCP, 0xff, 0, "bad request"},
      {"clock 130 s behind", "a plain word", off_by(-130), kCommandTCP, 0xff, 0, "bad timestamp"},
      {"clock 130 s ahead", "a plain word", off_by(130), kCommandTCP, 0xff, 0, "bad timestamp"},
      {"UDP without the chunk stream", "a plain word", nullptr, kCommandUDP, 0, 0, "bad packet connection"},
      {"unknown command", "a plain word", nullptr, 7, 0xff, 0, "unknown command: 7"},
      {"header cut in the first read", "a plain word", nullptr, kCommandTCP, 0xff, 60, "bad header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({{0, "a plain word", 0}});
    // Only the client's clock is shifted; the server keeps its default one.
    auto client = Client::New(c.uuid, "aes-128-gcm", 0, {c.time});
    ASSERT_TRUE(client.ok());
    auto header = (*client)->NewRequest(c.command, kTarget);
    // Changed before sealing, so the request is still properly sealed and the refusal is due to
    // the field's value.
    if (c.option != 0xff) header.option = c.option;
    auto request = (*client)->SealRequest(header);
    ASSERT_TRUE(request.ok());
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await corvane::testing::MakeTcpPair();
      const size_t first = c.first_write ? c.first_write : request->size();
      // In the cut case the client sends 60 bytes and then neither continues nor closes, so the
      // server has to refuse on its first read instead of waiting for the rest.
      CO_ASSERT_TRUE(co_await pair.client->Write(std::span(*request).first(first)));
      Error err = co_await server.Serve(pair.server);
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(server.handed->streams + server.handed->packets, 0);
    }());
  }
}

// The same AEAD request twice: the second is a replay.
TEST(VMessCodec, ReplayedRequest) {
  Server server({{0, kUuidText, 0}});
  auto client = Client::New(kUuidText, "aes-128-gcm", 0, {});
  ASSERT_TRUE(client.ok());
  // Sealed once and sent twice, so both connections carry identical bytes. The Server must be
  // shared as well, because the record of seen auth IDs belongs to its Service.
  auto request = (*client)->SealRequest((*client)->NewRequest(kCommandTCP, kTarget));
  ASSERT_TRUE(request.ok());
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    for (const char* want : {"", "replayed request"}) {
      auto pair = co_await corvane::testing::MakeTcpPair();
      CO_ASSERT_TRUE(co_await pair.client->Write(*request));
      Error err = co_await server.Serve(pair.server);
      EXPECT_EQ(err.Text(), want);
    }
  }());
}

// Legacy tables: built for 120 s either way at creation; each refresh then
// covers the time from the previous build to 120 s ahead, so a client that
// lags the server by more than the refresh interval is refused after it.
// The client's hash is keyed with the first alter ID of its UUID.
TEST(VMessCodec, LegacyWindowAndAlterID) {
  int64_t now = 1'800'000'000;
  // Reads now by reference, so advancing the variable moves the server's clock without any
  // waiting.
  const TimeFunc clock = [&now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  Server server({{0, kUuidText, 2}}, {clock, true});
  EXPECT_EQ(server.service.LegacyWindow(), std::make_pair(now - 120, now + 120));
  // The window becomes 1'800'000'000 to 1'800'000'130: its start is the time of the previous
  // build, its end 120 s past the new time.
  now += 10;
  server.service.RefreshLegacy();
  EXPECT_EQ(server.service.LegacyWindow(), std::make_pair(now - 10, now + 120));

  int64_t client_now = now;
  auto client = Client::New(kUuidText, "aes-128-gcm", 2, {[&client_now] {
                              return std::chrono::system_clock::time_point(std::chrono::seconds(client_now));
                            }});
  ASSERT_TRUE(client.ok());
  auto request = (*client)->SealRequest((*client)->NewRequest(kCommandTCP, kTarget));
  ASSERT_TRUE(request.ok());
  // The first 16 bytes of a legacy request are this hash, computed from the alter ID and the
  // client's time.
  const Bytes16 auth = LegacyAuth(AlterIDs(*tarvo::ParseUuid(kUuidText), 2).front(), client_now);
  EXPECT_EQ(Hex(std::span(*request).first(16)), Hex(auth));

  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    // With the window starting 10 s back, lags of 0 and 5 s fall inside it, while 30 s gives
    // 1'799'999'980, which is 20 s too early.
    for (int lag : {0, 5, 30}) {
      client_now = now - lag;
      auto pair = co_await corvane::testing::MakeTcpPair();
      auto stream = (*client)->DialEarlyConn(pair.client, kTarget);
      // Written before Serve is awaited, as both run in this coroutine; the short request waits in
      // the socket until the server reads it.
      CO_ASSERT_TRUE(co_await stream->Write(ToBytes("x")));
      Error err = co_await server.Serve(pair.server);
      EXPECT_EQ(err.Text(), lag == 30 ? "bad request" : "") << lag;
    }
  }());
}

}  // namespace
}  // namespace corvane::vmess
