// The captured hellos of Debian's browsers read with our hello parser: the
// lists presets copy, the parts they leave out (the ML-KEM group and share).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tls13/handshake.h"
#include "tls13/hello.h"
#include "tls13/hello_spec.h"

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

}  // namespace
}  // namespace tarvo::tls13
