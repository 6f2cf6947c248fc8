// The captured hellos of Debian's browsers read with our hello parser: the
// lists presets copy, the parts they leave out (the ML-KEM group and share).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tls13/handshake.h"
#include "tls13/hello.h"
#include "tls13/client.h"
#include "tls13/hello_spec.h"
#include "tls13/presets.h"

namespace tarvo::tls13 {
namespace {

constexpr uint16_t kMlKem = 0x11ec;

ClientHello Captured(const std::string& name) {
  std::ifstream in(std::string(TLS13_CAPTURES) + "/" + name, std::ios::binary);
  std::vector<uint8_t> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(record.size(), 9u) << name;
  if (record.size() <= 9) return {};
  auto h = ParseClientHello(std::span<const uint8_t>(record).subspan(9));
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return h.ok() ? *h : ClientHello{};
}

std::vector<uint16_t> ShareGroups(const ClientHello& h) {
  std::vector<uint16_t> out;
  for (const auto& s : h.key_shares) out.push_back(IsGrease(s.group) ? kGrease : s.group);
  return out;
}

TEST(BrowserCaptures, ReadAsTheirBrowsersSentThem) {
  auto chromium = Captured("chromium_156.bin");
  EXPECT_EQ(chromium.server_name, "localhost");
  EXPECT_TRUE(IsGrease(chromium.extensions.front().type));
  EXPECT_TRUE(IsGrease(chromium.extensions.back().type));
  EXPECT_EQ(ShareGroups(chromium), (std::vector<uint16_t>{kGrease, kMlKem, group::kX25519}));
  EXPECT_EQ(chromium.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_NE(chromium.Find(17613), nullptr);  // application settings, the new code point
  EXPECT_NE(chromium.Find(ext::kEncryptedClientHello), nullptr);

  auto firefox = Captured("firefox_esr_153.bin");
  EXPECT_EQ(firefox.server_name, "localhost");
  EXPECT_EQ(ShareGroups(firefox), (std::vector<uint16_t>{kMlKem, group::kX25519, group::kSecp256r1}));
  EXPECT_EQ(firefox.groups, (std::vector<uint16_t>{kMlKem, group::kX25519, group::kSecp256r1, group::kSecp384r1,
                                                   group::kSecp521r1, group::kFfdhe2048, group::kFfdhe3072}));
  ASSERT_NE(firefox.Find(ext::kCompressCertificate), nullptr);
  EXPECT_EQ(firefox.Find(ext::kCompressCertificate)->data, (std::vector<uint8_t>{6, 0, 1, 0, 2, 0, 3}));
  ASSERT_NE(firefox.Find(ext::kRecordSizeLimit), nullptr);
  EXPECT_EQ(firefox.Find(ext::kRecordSizeLimit)->data, (std::vector<uint8_t>{0x40, 0x01}));
}

std::vector<uint16_t> Normal(std::vector<uint16_t> v) {
  for (auto& x : v) x = IsGrease(x) ? kGrease : x;
  std::erase(v, kMlKem);
  return v;
}

std::vector<uint16_t> Types(const ClientHello& h, bool sorted) {
  std::vector<uint16_t> out;
  for (const auto& e : h.extensions) {
    if (e.type != ext::kPadding) out.push_back(IsGrease(e.type) ? kGrease : e.type);
  }
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// What a fingerprint is made of (version, suites, extensions, groups, point
// formats) equals the capture's, less the ML-KEM group and share; Chrome's
// shuffled extensions compare as a set.
TEST(BrowserCaptures, PresetsSendTheirShape) {
  struct Case {
    const char* capture;
    HelloSpec (*preset)();
    bool shuffled;
  };
  const Case cases[] = {{"chromium_156.bin", ChromeHello, true}, {"firefox_esr_153.bin", FirefoxHello, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.capture);
    auto want = Captured(tc.capture);
    ClientConfig config;
    config.server_name = "localhost";
    config.hello = tc.preset();
    Client client(config);
    ASSERT_FALSE(client.Start());
    auto out = client.TakeOutput();
    auto got = ParseClientHello(std::span<const uint8_t>(out).subspan(9));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->legacy_version, want.legacy_version);
    EXPECT_EQ(Normal(got->cipher_suites), Normal(want.cipher_suites));
    EXPECT_EQ(Types(*got, tc.shuffled), Types(want, tc.shuffled));
    EXPECT_EQ(Normal(got->groups), Normal(want.groups));
    EXPECT_EQ(got->Find(ext::kEcPointFormats)->data, want.Find(ext::kEcPointFormats)->data);
    EXPECT_EQ(Normal(got->supported_versions), Normal(want.supported_versions));
    EXPECT_EQ(ShareGroups(*got), Normal(ShareGroups(want)));
    EXPECT_EQ(got->alpn, want.alpn);
    auto schemes = want.signature_schemes;
    std::erase_if(schemes, [](uint16_t s) { return s >= 0x0904 && s <= 0x0906; });  // ML-DSA
    EXPECT_EQ(Normal(got->signature_schemes), Normal(schemes));
    for (uint16_t same : {ext::kCompressCertificate, ext::kRecordSizeLimit, ext::kStatusRequest, uint16_t(0x22),
                          uint16_t(0xca34), uint16_t(17613)}) {
      if (want.Find(same) == nullptr) continue;
      ASSERT_NE(got->Find(same), nullptr) << same;
      EXPECT_EQ(got->Find(same)->data, want.Find(same)->data) << same;
    }
    // GREASE ECH: the capture's payload size (after 42 bytes of header and
    // key) is one the preset picks from, and so is ours.
    auto sizes = tc.preset().grease_ech_payload_sizes;
    for (const auto* h : {&*got, &want}) {
      size_t payload = h->Find(ext::kEncryptedClientHello)->data.size() - 42;
      EXPECT_NE(std::find(sizes.begin(), sizes.end(), payload), sizes.end()) << payload;
    }
  }
}

}  // namespace
}  // namespace tarvo::tls13
