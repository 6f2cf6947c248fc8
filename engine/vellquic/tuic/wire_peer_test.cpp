// TUIC and Hysteria (v1) as tshark sees them: this binary runs a client and
// server pair again in a network namespace of its own, with GnuTLS writing
// its key log, while dumpcap records the namespace's loopback; tshark then
// decrypts the capture, and Python scripts written from the protocols'
// descriptions check the TUIC token and undo XPlus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/v1/client.h"
#include "engine/vellquic/hysteria/v1/server.h"
#include "engine/vellquic/hysteria2/testing/pair.h"
#include "engine/vellquic/tuic/client.h"
#include "engine/vellquic/tuic/server.h"

namespace corvane::vellquic {
namespace {

using asio::awaitable;
using hysteria2::testing::SleepFor;

constexpr char kUuid[] = "0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c";
constexpr char kPassword[] = "wire-secret";
constexpr char kXPlusKey[] = "wire-obfs";
constexpr uint64_t kUp = 3000000;
constexpr uint64_t kDown = 5000000;

bool Have(const std::string& tool) {
  return tarvo::testing::Run("command -v " + tool + " >/dev/null").first == 0;
}

// The pairs the captures record, run by the child only (disabled in a plain
// run). A relay and a UDP echo cross each connection.
class WirePair : public hysteria2::testing::PairTest<tuic::Service> {
 protected:
  awaitable<void> Traffic(std::function<awaitable<Result<adapter::StreamPtr>>()> dial) {
    auto conn = co_await dial();
    CO_ASSERT_TRUE(conn.ok());
    std::vector<uint8_t> data(1000, 0x42);
    auto back = co_await hysteria2::testing::EchoThrough(*conn, data);
    EXPECT_EQ(back, data);
  }
};

TEST_F(WirePair, DISABLED_TUIC) {
  tuic::ServiceOptions so;
  so.TLSConfig = ServerTLS("h3");
  so.Handler = handler_;
  so.Heartbeat = std::chrono::milliseconds(200);
  service_ = *tuic::Service::New(io_.get_executor(), std::move(so));
  auto uuid = *tarvo::ParseUuid(kUuid);
  service_->UpdateUsers({1}, {uuid}, {kPassword});
  auto socket = BindServerSocket(io_.get_executor());
  ASSERT_TRUE(socket);
  ASSERT_FALSE(service_->Start(socket));
  tuic::ClientOptions co;
  co.Dialer = dialer_;
  co.ServerAddress = ServerAddress();
  co.TLSConfig = ClientTLS("h3");
  co.UUID = uuid;
  co.Password = kPassword;
  co.Heartbeat = std::chrono::milliseconds(200);
  auto client = *tuic::Client::New(co);
  Run([&]() -> awaitable<void> {
    co_await Traffic(
        [&] { return client->DialConn(Context::Background(), Socksaddr::FromFqdn("wire.test", 80)); });
    // Heartbeats from both ends meanwhile.
    co_await SleepFor(std::chrono::milliseconds(700));
    client->CloseWithError(adapter::ErrClosed());
  });
}

TEST_F(WirePair, DISABLED_Hysteria) {
  const char* xplus = std::getenv("WIRE_XPLUS");
  hysteria::ServiceOptions so;
  so.TLSConfig = ServerTLS();
  so.Handler = handler_;
  so.SendBPS = so.ReceiveBPS = 100 << 20;
  if (xplus) so.XPlusPassword = xplus;
  auto service = *hysteria::Service::New(io_.get_executor(), std::move(so));
  service->UpdateUsers({1}, {kPassword});
  auto socket = BindServerSocket(io_.get_executor());
  ASSERT_TRUE(socket);
  ASSERT_FALSE(service->Start(socket));
  hysteria::ClientOptions co;
  co.Dialer = dialer_;
  co.ServerAddress = ServerAddress();
  co.TLSConfig = ClientTLS();
  co.Password = kPassword;
  co.SendBPS = kUp;
  co.ReceiveBPS = kDown;
  if (xplus) co.XPlusPassword = xplus;
  auto client = *hysteria::Client::New(co);
  Run([&]() -> awaitable<void> {
    co_await Traffic(
        [&] { return client->DialConn(Context::Background(), Socksaddr::FromFqdn("wire.test", 80)); });
    client->CloseWithError(adapter::ErrClosed());
  });
  service->Close();
}

// Runs one of the pairs above in a new network namespace with dumpcap on its
// loopback; the folder then holds capture.pcap and keys.log.
struct Capture {
  tarvo::testing::TempDir dir;
  std::string pcap = (dir.path / "capture.pcap").string();
  std::string keys = (dir.path / "keys.log").string();

  bool Record(const std::string& test, const std::string& env = {}) {
    std::string err = (dir.path / "dumpcap.err").string();
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::ostringstream script;
    script << "ip link set lo up || exit 1\n"
           << "dumpcap -i lo -f udp -w " << pcap << " 2>" << err << " &\n"
           << "dc=$!\n"
           // The pair starts once a probe to the discard port is in the
           // file: from then on dumpcap surely takes what comes.
           << "until grep -q 'Capturing on' " << err << "; do kill -0 $dc || exit 1; sleep 0.05; done\n"
           << "until tshark -n -r " << pcap << " -Y 'udp.dstport == 9' 2>/dev/null | grep -q .; do\n"
           << "  kill -0 $dc || exit 1; echo probe >/dev/udp/127.0.0.1/9; sleep 0.05\n"
           << "done\n"
           << "SSLKEYLOGFILE=" << keys << " " << env << " " << self
           << " --gtest_also_run_disabled_tests --gtest_filter=WirePair.DISABLED_" << test << " >/dev/null\n"
           << "rc=$?\n"
           // Packets reach the file a block of the kernel's at a time, and
           // a stop drops the block in hand: a last probe, to another port
           // and seen in the file, follows every packet of the pair there.
           << "until tshark -n -r " << pcap << " -Y 'udp.dstport == 13' 2>/dev/null | grep -q .; do\n"
           << "  kill -0 $dc || exit 1; echo probe >/dev/udp/127.0.0.1/13; sleep 0.05\n"
           << "done\n"
           << "kill -INT $dc; wait $dc\n"
           << "exit $rc\n";
    std::string path = dir.File("run.sh", script.str());
    return tarvo::testing::Run("unshare -n bash " + path).first == 0;
  }

  // tshark's fields of the decrypted QUIC frames, one line a packet.
  std::string Fields(const std::string& fields) const {
    return tarvo::testing::Run("tshark -n -r " + pcap + " -o tls.keylog_file:" + keys +
                               " -Y quic -T fields " + fields + " 2>/dev/null")
        .second;
  }
};

std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tshark", "dumpcap", "unshare", "python3"}) {
      if (!Have(tool)) GTEST_SKIP() << tool << " missing";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  }
};

// The 50-byte authenticate on a client unidirectional stream (05 00, the
// UUID, the token the script recomputes from the key log) and heartbeats
// (05 04) as DATAGRAM frames from both ends.
TEST_F(Wire, TUICAuthenticateAndHeartbeats) {
  Capture cap;
  ASSERT_TRUE(cap.Record("TUIC"));
  std::string out = cap.Fields("-e udp.srcport -e quic.stream.stream_id -e quic.stream_data -e quic.dg");
  std::string authenticate;
  std::set<std::string> heartbeat_sources;
  for (const auto& line : Split(out, "\n")) {
    auto columns = Split(line, "\t");
    for (const auto& field : columns) {
      for (const auto& value : Split(field, ",")) {
        if (value.size() == 100 && value.rfind("0500", 0) == 0) authenticate = value;
        if (value == "0504" && !columns.empty()) heartbeat_sources.insert(columns[0]);
      }
    }
  }
  ASSERT_FALSE(authenticate.empty()) << out;
  std::string uuid_hex = "0d1a5b1f6a3c4b1e9d7a2c4e8f0a1b2c";
  EXPECT_EQ(authenticate.substr(4, 32), uuid_hex);
  auto [rc, said] = tarvo::testing::Run(std::string("python3 ") + TUIC_TOKEN_SCRIPT + " " + cap.keys + " " +
                                        kUuid + " " + kPassword + " " + authenticate);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(heartbeat_sources.size(), 2u) << out;
}

// The control stream's client hello: protocol version 3, both rates and
// the auth text, after the stream's first bytes.
TEST_F(Wire, HysteriaControlStream) {
  Capture cap;
  ASSERT_TRUE(cap.Record("Hysteria"));
  std::string out = cap.Fields("-e quic.stream.stream_id -e quic.stream_data");
  char want[64];
  std::snprintf(want, sizeof(want), "03%016llx%016llx%04zx", static_cast<unsigned long long>(kUp),
                static_cast<unsigned long long>(kDown), std::strlen(kPassword));
  std::string auth_hex;
  for (const char* c = kPassword; *c; ++c) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", uint8_t(*c));
    auth_hex += b;
  }
  EXPECT_NE(out.find(std::string(want) + auth_hex), std::string::npos) << out;
}

// Under XPlus tshark sees no QUIC; the script undoes XPlus on the client's
// first datagram (the first after the probes) and finds a QUIC Initial.
TEST_F(Wire, XPlusDatagramHoldsAnInitial) {
  Capture cap;
  ASSERT_TRUE(cap.Record("Hysteria", std::string("WIRE_XPLUS=") + kXPlusKey));
  auto [rc, first] =
      tarvo::testing::Run("tshark -n -r " + cap.pcap +
                          " -Y 'udp.dstport != 9 && udp.dstport != 13' -T fields -e udp.payload 2>/dev/null");
  ASSERT_EQ(rc, 0);
  first = first.substr(0, first.find_first_of("\n"));
  ASSERT_GT(first.size(), 40u);
  EXPECT_EQ(tarvo::testing::Run("tshark -n -r " + cap.pcap + " -Y quic 2>/dev/null | wc -l").second, "0\n");
  auto [ok, said] =
      tarvo::testing::Run(std::string("python3 ") + XPLUS_SCRIPT + " " + kXPlusKey + " " + first);
  EXPECT_EQ(ok, 0) << said;
}

}  // namespace
}  // namespace corvane::vellquic
