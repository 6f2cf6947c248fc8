// Sniffers against the first bytes of Debian's own clients, caught on
// loopback sockets the test holds: the drivers run with the router's default
// sniffer lists, as a sniff action without names would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/testing/process.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/sniff/sniff.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that clients
// inherit the test's environment.
extern char** environ;

namespace corvane::sniff {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Looks for an executable in the PATH folders, so that a test can skip itself on a machine without
// the client instead of failing.
bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon after it, hence the <=. With "/usr/bin:/bin" (13 characters) the
  // entries start at 0 and 9, and the next start, 14, ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A client program with its output discarded, killed when the test is done
// with it.
class Client {
 public:
  // Takes argv by value because posix_spawnp wants writable char pointers; they point into these
  // strings, which live until the constructor returns, after the spawn is done with them.
  explicit Client(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input keeps a client from waiting on, or reading from, the terminal that
    // runs the tests.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pid is put back to -1 on failure because its content is then unspecified, and the
    // destructor and started() rely on a positive value meaning a real child.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Client() {
    // The check matters: kill with -1 would signal every process the user may signal. After the
    // kill, waitpid reaps the child so that no zombie stays behind; a child that has already
    // exited keeps its pid until then, so the kill can't hit another process.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Serves a single connection: accepts it, then lets PeekStream run the default stream sniffers
// with a limit of 5 seconds. Both parameters are references held across suspensions, so the caller
// must keep acceptor and md alive while the coroutine runs.
asio::awaitable<Error> AcceptAndPeek(tcp::acceptor& acceptor, adapter::InboundContext& md) {
  // as_tuple turns a failed accept into a value in `ec` instead of an exception, so it can be
  // returned as an Error.
  auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::New("accept: " + ec.message());
  auto stream = adapter::NewTcpStream(std::move(socket));
  auto buffer = tarvo::PacketBuffer::New(16384, 0);
  std::vector<std::span<const uint8_t>> earlier;
  Error err = co_await PeekStream(nullptr, md, *stream, earlier, buffer, std::chrono::seconds(5),
                                  DefaultStreamSniffers());
  co_return err;
}

// Like the router: the default list on the first datagram, then the QUIC
// sniffer alone while it asks for more.
asio::awaitable<Error> ReceiveAndPeek(udp::socket& socket, adapter::InboundContext& md,
                                      std::vector<std::vector<uint8_t>>& seen) {
  // Larger than the biggest UDP payload over IPv4, so no datagram is cut on receipt.
  std::vector<uint8_t> datagram(65535);
  const std::vector<PacketSniffer> quic_only = {&QUICClientHello};
  Error err;
  // The bound equals the QUIC sniffer's own limit of 8 datagrams, at which it stops asking for
  // more. The partial hello travels between rounds in md.sniff_context, so md must stay the same
  // object.
  for (int i = 0; i < 8; ++i) {
    udp::endpoint from;
    auto [ec, n] =
        co_await socket.async_receive_from(asio::buffer(datagram), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::New("receive: " + ec.message());
    std::span<const uint8_t> bytes(datagram.data(), n);
    // Copied because the next receive overwrites the buffer, and the QUIC test later hands the
    // datagrams to tshark.
    seen.emplace_back(bytes.begin(), bytes.end());
    if (i == 0) {
      err = PeekPacket(nullptr, md, bytes, DefaultPacketSniffers());
    } else {
      err = PeekPacket(nullptr, md, bytes, quic_only);
    }
    // Success and final failure both end here; only a request for more data goes round again.
    if (!err.Is(ErrNeedMoreData())) co_return err;
  }
  co_return err;
}

struct Sniffed {
  Error err;
  adapter::InboundContext md;
  std::vector<std::vector<uint8_t>> datagrams;  // what a packet client sent, in order
};

// Runs the client that `argv` makes for the port and sniffs what it sends.
template <typename MakeArgv>
Sniffed SniffStream(MakeArgv make_argv) {
  // The order of steps matters. The acceptor listens on a port the system picks before the client
  // learns that port, so the connection can wait in the backlog until the coroutine accepts it.
  // The coroutine itself makes no progress before run_for.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Sniffed out;
  auto done = asio::co_spawn(io, AcceptAndPeek(acceptor, out.md), asio::use_future);
  // Declared after the acceptor and the context, so on return the client is killed before they are
  // torn down.
  Client client(make_argv(std::to_string(acceptor.local_endpoint().port())));
  EXPECT_TRUE(client.started());
  // Returns as soon as the coroutine finishes; 20 seconds is only the limit for a client that
  // stays silent.
  io.run_for(std::chrono::seconds(20));
  // Without this check get() would block for good after a timeout, since nothing runs the
  // io_context any more.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    out.err = Error::New("client sent nothing in time");
    return out;
  }
  // An exception that left the coroutine is rethrown here and fails the test.
  out.err = done.get();
  return out;
}

// The datagram counterpart of SniffStream. The socket is bound before the client starts, so early
// datagrams wait in its receive buffer. Nothing is sent back, so whatever follows the first
// datagram is what the client sends without a reply.
template <typename MakeArgv>
Sniffed SniffPackets(MakeArgv make_argv) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Sniffed out;
  auto done = asio::co_spawn(io, ReceiveAndPeek(socket, out.md, out.datagrams), asio::use_future);
  Client client(make_argv(std::to_string(socket.local_endpoint().port())));
  EXPECT_TRUE(client.started());
  io.run_for(std::chrono::seconds(20));
  // Also reached when some datagrams came but the sniffer was still asking for more; those stay in
  // out.datagrams.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    out.err = Error::New("client sent nothing in time");
    return out;
  }
  out.err = done.get();
  return out;
}

using Argv = std::vector<std::string>;

TEST(PeerClients, TLSFromOpenSSLAndCurl) {
  if (!HaveTool("openssl") || !HaveTool("curl")) GTEST_SKIP() << "openssl or curl missing";
  // The address alone would give no server name, since TLS does not send IP addresses as one;
  // -servername supplies it.
  auto openssl = SniffStream([](const std::string& port) {
    return Argv{"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "peer.test"};
  });
  ASSERT_FALSE(openssl.err) << openssl.err.Text();
  EXPECT_EQ(openssl.md.protocol, "tls");
  EXPECT_EQ(openssl.md.domain, "peer.test");

  // --resolve maps the name to loopback without a DNS lookup, so the URL can carry a host name for
  // curl to send in its hello.
  auto curl = SniffStream([](const std::string& port) {
    return Argv{"curl",
                "-sk",
                "-m",
                "10",
                "--resolve",
                "sni.test:" + port + ":127.0.0.1",
                "https://sni.test:" + port + "/"};
  });
  ASSERT_FALSE(curl.err) << curl.err.Text();
  EXPECT_EQ(curl.md.protocol, "tls");
  EXPECT_EQ(curl.md.domain, "sni.test");
}

TEST(PeerClients, HTTPFromCurl) {
  if (!HaveTool("curl")) GTEST_SKIP() << "curl missing";
  auto r = SniffStream([](const std::string& port) {
    return Argv{"curl",
                "-s",
                "-m",
                "10",
                "--resolve",
                "host.test:" + port + ":127.0.0.1",
                "http://host.test:" + port + "/index.html"};
  });
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.md.protocol, "http");
  EXPECT_EQ(r.md.domain, "host.test");

  // Through a proxy the target is absolute; its authority names the host.
  auto proxied = SniffStream([](const std::string& port) {
    return Argv{"curl", "-s", "-m", "10", "-x", "http://127.0.0.1:" + port, "http://far.test:8080/"};
  });
  ASSERT_FALSE(proxied.err) << proxied.err.Text();
  // The port of the target, 8080, is not part of the domain.
  EXPECT_EQ(proxied.md.domain, "far.test");
}

TEST(PeerClients, SSHIdentification) {
  if (!HaveTool("ssh")) GTEST_SKIP() << "ssh missing";
  // The test side sends nothing, so this relies on ssh writing its identification line first. The
  // options keep it from prompting and from touching the user's known hosts file.
  auto r = SniffStream([](const std::string& port) {
    return Argv{"ssh",
                "-p",
                port,
                "-o",
                "BatchMode=yes",
                "-o",
                "StrictHostKeyChecking=no",
                "-o",
                "UserKnownHostsFile=/dev/null",
                "-o",
                "ConnectTimeout=10",
                "nobody@127.0.0.1"};
  });
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.md.protocol, "ssh");
  // rfind with position 0 tests for a prefix; the version after it depends on the installed
  // package.
  EXPECT_EQ(r.md.client.rfind("OpenSSH_", 0), 0u) << r.md.client;
}

TEST(PeerClients, DNSQueriesFromKdig) {
  if (!HaveTool("kdig")) GTEST_SKIP() << "kdig missing";
  for (const char* transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    auto argv = [transport](const std::string& port) {
      return Argv{"kdig", "@127.0.0.1", "-p", port, transport, "+timeout=10", "+retry=0", "name.test", "A"};
    };
    // The same query goes through both lists of sniffers: over TCP a DNS message has a two-byte
    // length in front, over UDP it has none.
    auto r = std::string(transport) == "+tcp" ? SniffStream(argv) : SniffPackets(argv);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.md.protocol, "dns");
  }
}

TEST(PeerClients, DTLSFromOpenSSL) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
  auto r = SniffPackets([](const std::string& port) {
    return Argv{"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + port};
  });
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.md.protocol, "dtls");
}

// The datagrams as a capture file of raw IPv4 packets to UDP port 443, where
// tshark looks for QUIC.
void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& datagrams) {
  std::string out;
  // These write in the host's byte order, which pcap allows: a reader learns the order from how
  // the magic number appears. The IP and UDP headers below are network data and are spelled out
  // big-endian.
  auto u16 = [&out](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0xa1b2c3d4), u16(2), u16(4), u32(0), u32(0), u32(65535), u32(101);  // LINKTYPE_RAW
  for (const auto& d : datagrams) {
    // IPv4 header, UDP header and payload: a datagram of 1200 bytes gives 1228, written below as
    // 0x04 0xcc.
    const size_t total = 20 + 8 + d.size();
    // Zero timestamps, then captured and original length, equal because nothing was cut.
    u32(0), u32(0), u32(uint32_t(total)), u32(uint32_t(total));
    const uint8_t ip[20] = {
        0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0,
        0,    1};
    // Source port 50000 (0xc350) and destination port 443 (0x01bb). A zero UDP checksum means "not
    // computed" over IPv4.
    const uint8_t udp[8] = {0xc3, 0x50, 0x01, 0xbb, uint8_t((8 + d.size()) >> 8), uint8_t(8 + d.size()),
                            0,    0};
    out.append(reinterpret_cast<const char*>(ip), 20);
    out.append(reinterpret_cast<const char*>(udp), 8);
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT returns from this function alone, which is why it returns void; the caller goes on and
  // tshark then finds no file.
  ASSERT_NE(f, nullptr);
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
}

// What tshark reads from the capture: the server names of the ClientHellos
// it decrypted from the Initials, one per line.
std::string TsharkServerNames(const std::vector<std::vector<uint8_t>>& datagrams) {
  // A writable array, because mkdtemp replaces the X's in place with a unique suffix.
  char dir[] = "/tmp/sniff-pcap-XXXXXX";
  // The bracketed results can't equal a host name, so a failure here shows up in the caller's
  // comparison.
  if (!::mkdtemp(dir)) return "<no folder>";
  const std::string pcap = std::string(dir) + "/initials.pcap";
  WritePcap(pcap, datagrams);
  auto [rc, out] = tarvo::testing::Run("tshark -n -r " + pcap +
                                       " -T fields -e tls.handshake.extensions_server_name 2>/dev/null");
  // Done before the exit code is looked at, so the folder goes away on failure too.
  std::filesystem::remove_all(dir);
  if (rc != 0) return "<tshark failed>";
  std::string names;
  // tshark prints one line per packet, empty where the packet has no such field; the loop drops
  // the empty ones and copes with a last line that has no newline.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) names += line + "\n";
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return names;
}

TEST(PeerClients, QUICInitialsOfEveryVersion) {
  if (!HaveTool("gtlsclient")) GTEST_SKIP() << "gtlsclient missing";
  struct Case {
    const char* version;
    std::string error;  // "" for a recognised hello
  };
  // Debian's client knows no final version 2: asked for it, it sends the
  // version number with version 1's packet types, and type 0 under version
  // 2 is a Retry, which no client sends first.
  const Case cases[] = {{"0x1", ""}, {"0xff00001d", ""}, {"0x6b3343cf", "bad packet type"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const char* version = c.version;
    auto r = SniffPackets([version](const std::string& port) {
      return Argv{"gtlsclient", "-q", "-v", version, "--timeout=10s", "127.0.0.1", port};
    });
    if (!c.error.empty()) {
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
      // The sniffer sets the protocol only once the packet is decrypted and its frames are read,
      // so a header refusal leaves it empty.
      EXPECT_EQ(r.md.protocol, "");
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.md.protocol, "quic");
    // The client names a server it reaches by address "localhost".
    EXPECT_EQ(r.md.domain, "localhost");
    EXPECT_FALSE(r.md.client.empty());
    // tshark, decrypting the same Initials on its own, finds the same name.
    if (HaveTool("tshark")) {
      std::string names = TsharkServerNames(r.datagrams);
      // Only the first line is compared, since a client that gets no answer may repeat its hello
      // and so its name.
      EXPECT_EQ(names.substr(0, names.find('\n')), r.md.domain) << names;
    }
  }
}

}  // namespace
}  // namespace corvane::sniff
