// Our driver on a TUN device in one namespace, wireguard-go on a TUN device
// in another, a veth link between them: the kernels' own ping and TCP run
// through both implementations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "platform/testing/netns_fixture.h"
#include "platform/tun.h"
#include "wireguard/driver.h"

namespace tarvo::wireguard {
namespace {

using platform::testing::NetnsFixture;

// The wg tool takes keys in base64, while IpcSet wants hex. A key has no terminator, so the view
// gives its 32 bytes explicitly.
std::string KeyBase64(const Key& k) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}

class DriverPeerTest : public ::testing::Test {
 protected:
  // Brings up the far side first and ours last, so that wireguard-go already has its key and
  // address when our driver starts.
  void SetUp() override {
    ASSERT_TRUE(ours_.ok() && theirs_.ok());
    ASSERT_TRUE(ours_.VethTo(theirs_, "wgv0", "192.168.88.1/24", "192.168.88.2/24"));
    // At most five digits, so "wgp" plus the suffix has at most 8 characters, within Linux's 15
    // for an interface name. The suffix also keeps the control socket's path apart from that of
    // another test process, as network namespaces do not separate files.
    suffix_ = std::to_string(getpid() % 100000);

    // wireguard-go with our driver as its peer.
    their_key_ = GeneratePrivateKey();
    our_key_ = GeneratePrivateKey();
    their_link_ = "wgp" + suffix_;
    go_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", theirs_.name(), "wireguard-go", "-f", their_link_},
        dir_.path / "wireguard-go.log");
    auto sock = "/var/run/wireguard/" + their_link_ + ".sock";
    // Up to 200 waits of 20 ms, about 4 seconds. If the socket never appears, the loop just ends
    // and the wg command below fails the test.
    for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) usleep(20000);
    // wg reads a private key from a file, not from its arguments. The unnamed stream closes at the
    // end of this statement, so the key is on disk before wg runs.
    std::ofstream(dir_.path / "key") << KeyBase64(their_key_) << "\n";
    ASSERT_TRUE(theirs_.In("wg set " + their_link_ + " private-key " + (dir_.path / "key").string() +
                           " listen-port 51820 peer " + KeyBase64(PublicKey(our_key_)) +
                           " allowed-ips 10.88.0.1/32 endpoint 192.168.88.1:51821"));
    ASSERT_TRUE(theirs_.In("ip addr add 10.88.0.2/24 dev " + their_link_));
    ASSERT_TRUE(theirs_.In("ip link set " + their_link_ + " up"));

    // Our side: a TUN device and a socket of the namespace.
    ours_.Run([&] {
      // The device must be created inside Run to land in our namespace. Any failure leaves
      // adapter_ null, which the check after Run turns into a test failure.
      platform::TunConfig c;
      c.name = "wgo" + suffix_;
      c.mtu = 1420;
      c.inet4_address = {*Prefix::Parse("10.88.0.1/24")};
      auto t = platform::TunDevice::Create(c);
      if (t.ok() && t.value()->Start().ok()) adapter_ = std::move(t.value());
    });
    ASSERT_NE(adapter_, nullptr);
    tun_ = std::make_unique<FdTun>(adapter_->fd());
    driver_ = std::make_unique<Driver>(Driver::Options{tun_.get(), &bind_, 1420, nullptr, nullptr});
    // The port and keys mirror the wg command above: we listen on 51821, where the far side sends,
    // and each side allows only the other's tunnel address.
    ASSERT_TRUE(driver_
                    ->IpcSet("private_key=" + HexKey(our_key_) +
                             "\nlisten_port=51821\npublic_key=" + HexKey(PublicKey(their_key_)) +
                             "\nendpoint=192.168.88.2:51820\nallowed_ip=10.88.0.2/32")
                    .ok());
    ASSERT_TRUE(Up());
  }

  // Runs even when SetUp stopped early, hence the null checks. The driver closes first, so its
  // tunnel reader has stopped before the adapter under it goes away.
  void TearDown() override {
    if (driver_) driver_->Close();
    if (adapter_) adapter_->Close();
  }

  bool Up() {
    bool ok = false;
    ours_.Run([&] { ok = driver_->Up().ok(); });  // the bind's socket belongs to our namespace
    return ok;
  }

  NetnsFixture ours_;
  NetnsFixture theirs_;
  std::string suffix_;
  testing::TempDir dir_;
  Key our_key_{};
  Key their_key_{};
  std::string their_link_;
  std::unique_ptr<testing::PeerProcess> go_;
  std::unique_ptr<platform::TunDevice> adapter_;
  // Members are destroyed in reverse order: the driver, which holds plain pointers to tun_ and
  // bind_, must stay declared after both.
  std::unique_ptr<FdTun> tun_;
  StdBind bind_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(DriverPeerTest, PingsBothWaysAndAgainAfterDownAndUp) {
  EXPECT_TRUE(ours_.In("ping -c 2 -i 0.2 -W 5 10.88.0.2 >/dev/null"));
  EXPECT_TRUE(theirs_.In("ping -c 2 -i 0.2 -W 5 10.88.0.1 >/dev/null"));
  // wg prints the key, a tab and the time of the last handshake, with 0 for none yet.
  auto handshake = theirs_.Output("wg show " + their_link_ + " latest-handshakes");
  EXPECT_EQ(handshake.find("\t0\n"), std::string::npos) << handshake;

  driver_->Down();
  // With the bind closed the ping must fail, which also shows that the earlier ones went through
  // the tunnel.
  EXPECT_FALSE(ours_.In("ping -c 1 -W 1 10.88.0.2 >/dev/null"));
  ASSERT_TRUE(Up());
  EXPECT_TRUE(ours_.In("ping -c 2 -i 0.2 -W 5 10.88.0.2 >/dev/null"));
  auto drops = driver_->drops();
  EXPECT_EQ(drops.bad_packet + drops.bad_handshake + drops.bad_mac + drops.malformed, 0u);
}

TEST_F(DriverPeerTest, TcpTransferThroughTheTunnel) {
  std::string blob(1 << 20, '\0');
  // The product alone repeats every 256 bytes; the shifted term adds one per 512-byte block. Byte
  // 0 is 0 and byte 512 is 1, so a neighbouring block lost or swapped shows up.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + (i >> 9));
  std::filesystem::create_directory(dir_.path / "www");
  std::ofstream(dir_.path / "www" / "blob", std::ios::binary) << blob;
  testing::PeerProcess server({"ip", "netns", "exec", theirs_.name(), "python3", "-m", "http.server",
                               "--bind", "10.88.0.2", "--directory", (dir_.path / "www").string(), "8080"},
                              dir_.path / "http.log");
  // Ready when the port listens in its namespace.
  for (int i = 0; i < 300 && theirs_.Output("ss -ltnH 'sport = :8080'").empty(); ++i) usleep(20000);
  ASSERT_TRUE(ours_.In("curl -sf -o " + (dir_.path / "got").string() + " http://10.88.0.2:8080/blob"));
  std::ifstream in(dir_.path / "got", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as a bool so that a failure prints the size received, not a megabyte of bytes.
  EXPECT_TRUE(got == blob) << got.size();
}

}  // namespace
}  // namespace tarvo::wireguard
