/*
 * Feeds configuration text straight to a Device, without a driver, sockets or threads, and passes
 * the time in by hand. One test gives each malformed text to a new device and checks the error;
 * the other applies several texts in turn to one device. That second test depends on its order,
 * since each step changes the peers left by the step before, and it checks the result through
 * lookups, peer pointers and the text read back.
 */
#include <gtest/gtest.h>

#include "wireguard/device.h"

namespace tarvo::wireguard {
namespace {

const TimePoint kNow = TimePoint() + std::chrono::hours(1);

TEST(IpcSet, RefusesWhatItCannotRead) {
  const std::string key = HexKey(GeneratePrivateKey());
  // A public_key line opens a peer's section, and the lines after it are read as peer keys; that
  // is why endpoint alone is refused as a device key and private_key after a peer as a peer key.
  // The second key case swaps two hex digits for "zz", so its length is right and only the digits
  // are wrong.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"private_key=" + key.substr(2), "invalid private_key"},
      {"private_key=" + key.substr(2) + "zz", "invalid private_key"},
      {"listen_port=65536", "invalid listen_port"},
      {"listen_port=-1", "invalid listen_port"},
      {"listen_port", "no '='"},
      {"replace_peers=false", "invalid replace_peers"},
      {"endpoint=1.2.3.4:5", "invalid device key \"endpoint\""},
      {"public_key=" + key + "\nendpoint=1.2.3.4", "invalid endpoint"},
      {"public_key=" + key + "\nendpoint=example.com:51820", "invalid endpoint"},
      {"public_key=" + key + "\nendpoint=fd00::1:51820", "invalid endpoint"},
      {"public_key=" + key + "\nallowed_ip=10.0.0.0/33", "invalid allowed_ip"},
      {"public_key=" + key + "\nallowed_ip=10.0.0.1", "invalid allowed_ip"},
      {"public_key=" + key + "\npersistent_keepalive_interval=70000",
       "invalid persistent_keepalive_interval"},
      {"public_key=" + key + "\nprotocol_version=2", "invalid protocol_version"},
      {"public_key=" + key + "\nprivate_key=" + key, "invalid peer key \"private_key\""},
      {"public_key=" + key + "\npreshared_key=00", "invalid preshared_key"},
  };
  for (const auto& c : cases) {
    // A new device for each case, so that nothing a refused text may have set reaches the next
    // one.
    Device d;
    Error err = d.IpcSet(c.text, kNow);
    ASSERT_FALSE(err.ok()) << c.text;
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
}

TEST(IpcSet, AppliesPeersAndReadsBack) {
  Key priv = GeneratePrivateKey();
  Key p1 = PublicKey(GeneratePrivateKey());
  Key p2 = PublicKey(GeneratePrivateKey());
  Key psk = GeneratePrivateKey();
  Device d;
  ASSERT_TRUE(d.IpcSet("private_key=" + HexKey(priv) + "\nlisten_port=51820\npublic_key=" + HexKey(p1) +
                           "\nendpoint=[fd00::9]:7\npreshared_key=" + HexKey(psk) +
                           "\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\npersistent_keepalive_interval=25"
                           "\npublic_key=" +
                           HexKey(p2) + "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.7/32",
                       kNow)
                  .ok());
  EXPECT_EQ(d.public_key(), PublicKey(priv));
  EXPECT_EQ(d.listen_port(), 51820);
  const Peer* peer1 = d.FindPeer(p1);
  ASSERT_NE(peer1, nullptr);
  EXPECT_EQ(peer1->endpoint()->String(), "[fd00::9]:7");
  EXPECT_EQ(peer1->persistent_keepalive(), 25);
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.0.0.5")), peer1);
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.0.0.7")), d.FindPeer(p2));
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.0.1.1")), nullptr);

  std::string get = d.IpcGet();
  // The newline in the searched text pins the end of the value, so 518200 would not pass for
  // 51820.
  EXPECT_NE(get.find("listen_port=51820\n"), std::string::npos);
  EXPECT_NE(get.find("preshared_key=" + HexKey(psk) + "\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=fd00::/64\n"), std::string::npos);
  EXPECT_NE(get.find("endpoint=192.0.2.1:51820\n"), std::string::npos);

  // Replacing a peer's allowed IPs, removing a peer, and updating only
  // existing peers.
  Key p3 = PublicKey(GeneratePrivateKey());
  ASSERT_TRUE(d.IpcSet("public_key=" + HexKey(p1) +
                           "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/16\npublic_key=" + HexKey(p2) +
                           "\nremove=true\npublic_key=" + HexKey(p3) +
                           "\nupdate_only=true\nallowed_ip=10.8.0.0/16",
                       kNow)
                  .ok());
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.0.0.5")), nullptr);
  // Compares with the pointer taken before the update: changing a peer must keep its object, not
  // build a new one.
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.9.1.1")), peer1);
  EXPECT_EQ(d.FindPeer(p2), nullptr);
  EXPECT_EQ(d.FindPeer(p3), nullptr);
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.8.1.1")), nullptr);

  // Our own public key names no peer; replace_peers empties the table.
  ASSERT_TRUE(d.IpcSet("public_key=" + HexKey(PublicKey(priv)) + "\nallowed_ip=0.0.0.0/0", kNow).ok());
  EXPECT_EQ(d.FindPeer(PublicKey(priv)), nullptr);
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("192.0.2.9")), nullptr);
  ASSERT_TRUE(d.IpcSet("replace_peers=true", kNow).ok());
  EXPECT_EQ(d.FindPeer(p1), nullptr);
  EXPECT_EQ(d.Lookup(*IPAddr::Parse("10.9.1.1")), nullptr);
}

}  // namespace
}  // namespace tarvo::wireguard
