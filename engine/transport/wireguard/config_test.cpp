/*
 * Checks the path from peer options to what the device is told. Prepare converts keys and peers,
 * ConfigText joins their lines, ResolvePeers fills in endpoints given by domain, and ChooseBind
 * picks the carrier of the messages. The resolver is a lambda, so no name is looked up on a
 * network. Keys are random where only their validity matters and fixed bytes where the text is
 * compared. The last test hands the text to a real wg::Device, which checks the format against its
 * parser as well.
 */
#include "engine/transport/wireguard/config.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "wireguard/crypto.h"

namespace corvane::transport::wireguard {
namespace {

namespace wg = tarvo::wireguard;

std::string B64(const std::string& bytes) { return tarvo::Base64Encode(bytes); }
std::string KeyB64(const wg::Key& k) { return B64(std::string(k.begin(), k.end())); }
// Dereferences the parse result unchecked, so pass only well-formed prefixes.
Prefix P(const char* s) { return *Prefix::Parse(s); }

// The least that Prepare accepts for a peer: a valid public key and one allowed IP. Tests spoil or
// add single fields. The key is new at each call, so two good peers do not share one.
PeerOptions GoodPeer() {
  PeerOptions p;
  p.public_key = KeyB64(wg::PublicKey(wg::GeneratePrivateKey()));
  p.allowed_ips = {P("10.0.0.2/32")};
  return p;
}

TEST(WireGuardConfig, RefusalsInOrder) {
  const std::string key = KeyB64(wg::GeneratePrivateKey());
  // Carries two faults, a bad key and no allowed IPs. The expected error names the key, which pins
  // the order of the checks.
  auto bad_public = GoodPeer();
  bad_public.public_key = "not base64!";
  bad_public.allowed_ips.clear();
  auto bad_psk = GoodPeer();
  bad_psk.pre_shared_key = "AAA";
  auto no_ips = GoodPeer();
  no_ips.allowed_ips.clear();
  auto short_reserved = GoodPeer();
  // An empty list is accepted, as GoodPeer shows; a list that is given must hold exactly three
  // bytes.
  short_reserved.reserved = {1, 2};
  // The first row pairs an empty private key with a bad peer, to show that the private key is
  // checked before the peers. Rows with good peers in front make the index in the message differ
  // from zero.
  struct Case {
    const char* name;
    std::string private_key;
    std::vector<PeerOptions> peers;
    std::string error;
  } cases[] = {
      {"no private key", "", {bad_public}, "missing private key"},
      {"private key not base64", "abc", {}, "decode private key: illegal base64 data"},
      {"public key before allowed ips",
       key,
       {GoodPeer(), bad_public},
       "decode public key for peer 1: illegal base64 data"},
      {"pre-shared key", key, {bad_psk}, "decode pre shared key for peer 0: illegal base64 data"},
      {"no allowed ips", key, {GoodPeer(), GoodPeer(), no_ips}, "missing allowed ips for peer 2"},
      {"reserved of two bytes",
       key,
       {GoodPeer(), short_reserved},
       "invalid reserved value for peer 1, required 3 bytes, got 2"},
  };
  for (const auto& c : cases) {
    auto r = Prepare(c.private_key, 0, c.peers);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(WireGuardConfig, TextInOrderWithoutFinalLineFeed) {
  // Repeated bytes keep the expected hexadecimal readable: 32 bytes of 0xab become "ab" 32 times,
  // 64 digits.
  std::string priv(32, '\x01');
  std::string pub1(32, '\xab'), pub2(32, '\x02'), psk(32, '\x7f');
  PeerOptions a;
  a.endpoint = Socksaddr(*IPAddr::Parse("192.0.2.1"), 51820);
  a.public_key = B64(pub1);
  a.pre_shared_key = B64(psk);
  a.allowed_ips = {P("10.0.0.5/24"), P("fd00::2/128")};
  a.persistent_keepalive_interval = 25;
  PeerOptions b;
  b.endpoint = Socksaddr(*IPAddr::Parse("2001:db8::9"), 7);
  b.public_key = B64(pub2);
  b.allowed_ips = {P("10.0.1.0/24")};
  // It also repeats the key of b, which Prepare lets through: the text then holds two blocks with
  // the same public key.
  PeerOptions c;  // no endpoint at all
  c.public_key = B64(pub2);
  c.allowed_ips = {P("10.0.2.0/24")};

  auto r = Prepare(B64(priv), 51821, {a, b, c});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Line feeds lead the lines instead of ending them, so none is left at the end. Unset values
  // produce no line: b has no preshared_key and no keepalive, c has no endpoint either.
  EXPECT_EQ(ConfigText(*r),
            "private_key=0101010101010101010101010101010101010101010101010101010101010101"
            "\nlisten_port=51821"
            "\npublic_key=abababababababababababababababababababababababababababababababab"
            "\nendpoint=192.0.2.1:51820"
            "\npreshared_key=7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f"
            "\nallowed_ip=10.0.0.5/24\nallowed_ip=fd00::2/128"
            "\npersistent_keepalive_interval=25"
            "\npublic_key=0202020202020202020202020202020202020202020202020202020202020202"
            "\nendpoint=[2001:db8::9]:7\nallowed_ip=10.0.1.0/24"
            "\npublic_key=0202020202020202020202020202020202020202020202020202020202020202"
            "\nallowed_ip=10.0.2.0/24");
  // Port 0 drops the listen_port line, and an empty peer list is valid.
  auto no_port = Prepare(B64(priv), 0, {});
  ASSERT_TRUE(no_port.ok());
  EXPECT_EQ(ConfigText(*no_port),
            "private_key=0101010101010101010101010101010101010101010101010101010101010101");
}

TEST(WireGuardConfig, AllowedAddressIsTheMergedUnion) {
  PeerOptions a = GoodPeer();
  a.allowed_ips = {P("10.0.0.0/24"), P("fd00::/64")};
  PeerOptions b = GoodPeer();
  b.allowed_ips = {P("10.0.0.128/25"), P("10.0.1.0/24"), P("fd00::1/128"),
                   P("10.0.3.0/24"),   P("10.0.2.0/24"), P("10.0.9.0/24")};
  auto r = Prepare(KeyB64(wg::GeneratePrivateKey()), 0, {a, b});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> got;
  for (const auto& p : r->allowed_address) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/22", "10.0.9.0/24", "fd00::/64"}));
}

TEST(WireGuardConfig, DomainPeersResolvedInOrderBeforeTheirLinesAreWritten) {
  PeerOptions lit = GoodPeer();
  lit.endpoint = Socksaddr(*IPAddr::Parse("192.0.2.1"), 1);
  PeerOptions dom = GoodPeer();
  dom.endpoint = Socksaddr::FromFqdn("wg.example", 51820);
  auto r = Prepare(KeyB64(wg::GeneratePrivateKey()), 0, {lit, dom});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(NeedsResolve(r->peers));
  EXPECT_EQ(ConfigText(*r).find("endpoint=wg"), std::string::npos);
  EXPECT_EQ(r->peers[1].GenerateIpcLines().find("endpoint="), std::string::npos);

  // A copy, so that the failed attempt leaves r->peers unresolved for the successful one below.
  auto failing = r->peers;
  Error err =
      ResolvePeers(&failing, [](const std::string&) -> Result<IPAddr> { return Error::New("no such host"); });
  // The index counts all peers, not just those with a domain: the literal peer is 0.
  EXPECT_EQ(err.Text(), "resolve endpoint domain for peer[1]: wg.example:51820: no such host");

  std::vector<std::string> asked;
  ASSERT_TRUE(ResolvePeers(&r->peers, [&](const std::string& d) -> Result<IPAddr> {
                asked.push_back(d);
                return *IPAddr::Parse("198.51.100.4");
              }).ok());
  EXPECT_EQ(asked, std::vector<std::string>{"wg.example"});
  EXPECT_FALSE(NeedsResolve(r->peers));
  // The port comes from the domain endpoint, as the resolver returns an address only. The line
  // feeds on both sides pin the whole line.
  EXPECT_NE(r->peers[1].GenerateIpcLines().find("\nendpoint=198.51.100.4:51820\n"), std::string::npos);
}

TEST(WireGuardConfig, BindChoice) {
  auto peer = [](const char* ep, Reserved r) {
    PeerConfig p;
    if (ep != nullptr) p.endpoint = UdpAddr::Parse(ep);
    p.reserved = r;
    return p;
  };
  const Reserved kZero{};
  const Reserved kR{1, 2, 3};
  struct Case {
    const char* name;
    std::vector<PeerConfig> peers;
    bool default_dialer;
    bool standard, connected;
    // Expected size of per_endpoint. Peers with all-zero bytes are not entered, and a connected
    // bind gets its bytes through BindChoice::reserved, so its list stays empty.
    size_t registered;
  } cases[] = {
      {"standard, one peer with bytes", {peer("192.0.2.1:1", kR)}, true, true, false, 1},
      {"standard, zero bytes not registered", {peer("192.0.2.1:1", kZero)}, true, true, false, 0},
      {"detour, one peer: connected", {peer("192.0.2.1:1", kR)}, false, false, true, 0},
      {"detour, one peer without endpoint", {peer(nullptr, kR)}, false, false, false, 0},
      {"detour, two peers", {peer("192.0.2.1:1", kR), peer("192.0.2.2:1", kZero)}, false, false, false, 1},
  };
  for (const auto& c : cases) {
    auto b = ChooseBind(c.peers, c.default_dialer);
    EXPECT_EQ(b.standard, c.standard) << c.name;
    EXPECT_EQ(b.connected, c.connected) << c.name;
    EXPECT_EQ(b.per_endpoint.size(), c.registered) << c.name;
    if (b.connected) {
      EXPECT_EQ(b.reserved, kR) << c.name;
      EXPECT_EQ(b.connect_addr.String(), "192.0.2.1:1") << c.name;
    }
  }
}

TEST(WireGuardConfig, DeviceTakesTheTextAndRefusesAShortKey) {
  auto good = GoodPeer();
  good.endpoint = Socksaddr(*IPAddr::Parse("2001:db8::1"), 51820);
  good.pre_shared_key = KeyB64(wg::GeneratePrivateKey());
  good.persistent_keepalive_interval = 5;
  auto r = Prepare(KeyB64(wg::GeneratePrivateKey()), 51820, {good});
  ASSERT_TRUE(r.ok());
  wg::Device device;
  EXPECT_TRUE(device.IpcSet(ConfigText(*r), wg::Clock::now()).ok());

  auto short_key = GoodPeer();
  // 31 bytes are still valid base64, so Prepare has nothing to refuse; the device does, as a
  // WireGuard key has 32 bytes.
  short_key.public_key = B64(std::string(31, 'k'));
  r = Prepare(KeyB64(wg::GeneratePrivateKey()), 0, {short_key});
  ASSERT_TRUE(r.ok());  // lengths are the device's to check
  wg::Device other;
  EXPECT_FALSE(other.IpcSet(ConfigText(*r), wg::Clock::now()).ok());
}

}  // namespace
}  // namespace corvane::transport::wireguard
