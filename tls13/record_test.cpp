#include "tls13/record.h"

#include <gtest/gtest.h>

#include "tls13/alert.h"

namespace tarvo::tls13 {
namespace {

const std::vector<uint8_t> kSecret(32, 9);

// Records that no TLS peer sends, and what each ends with.
TEST(RecordLayer, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    AlertDescription alert;
    const char* text;
  };
  const Case cases[] = {
      {"unknown type", {24, 3, 3, 0, 1, 0}, AlertDescription::kUnexpectedMessage, "tls: unknown record type 24"},
      {"not TLS", {22, 2, 0, 0, 1, 0}, AlertDescription::kProtocolVersion, "tls: record is not TLS"},
      {"over any limit", {23, 3, 3, 0x48, 0x01}, AlertDescription::kRecordOverflow, "tls: oversized record received"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordReader r;
    r.Feed(tc.bytes);
    auto next = r.Next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().Text(), tc.text);
    EXPECT_EQ(next.error().As<AlertError>()->alert(), tc.alert);
  }
}

TEST(RecordLayer, CutsRecordsFromAnyChunking) {
  RecordCipher sender(CipherSuite::kAes128Gcm, kSecret), receiver(CipherSuite::kAes128Gcm, kSecret);
  std::vector<uint8_t> wire;
  sender.Seal(ContentType::kApplicationData, std::vector<uint8_t>(100, 'a'), wire);
  sender.Seal(ContentType::kHandshake, std::vector<uint8_t>{24, 0, 0, 1, 0}, wire);
  AppendPlainRecord(ContentType::kAlert, std::vector<uint8_t>{1, 0}, wire);
  RecordReader r;
  std::vector<ContentType> seen;
  // One byte at a time: every record comes out whole, once.
  for (uint8_t b : wire) {
    r.Feed(std::span<const uint8_t>(&b, 1));
    for (;;) {
      auto next = r.Next();
      ASSERT_TRUE(next.ok());
      if (!*next) break;
      if ((*next)->type == ContentType::kAlert) {
        seen.push_back(ContentType::kAlert);
        continue;
      }
      auto opened = receiver.Open(**next);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      seen.push_back(opened->type);
    }
  }
  EXPECT_EQ(seen, (std::vector<ContentType>{ContentType::kApplicationData, ContentType::kHandshake,
                                            ContentType::kAlert}));
  EXPECT_EQ(r.buffered(), 0u);
}

// Inner plaintexts: padding is stripped, a record of zeros has no type, and
// the tag or sequence must match.
TEST(RecordLayer, OpensProtectedRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> inner;  // sealed as is: data, type, padding
    bool skip_one;               // the receiver missed a record
    const char* error;
    size_t data_size;
  };
  const Case cases[] = {
      {"plain", {'h', 'i', 23}, false, "", 2},
      {"padded", {'h', 'i', 23, 0, 0, 0, 0}, false, "", 2},
      {"only padding", {0, 0, 0}, false, "tls: record with no content type", 0},
      {"out of sequence", {'h', 'i', 23}, true, "tls: invalid record: authentication failed", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordCipher sender(CipherSuite::kChaCha20Poly1305, kSecret), receiver(CipherSuite::kChaCha20Poly1305, kSecret);
    std::vector<uint8_t> wire;
    if (tc.skip_one) {
      std::vector<uint8_t> lost;
      sender.Seal(ContentType::kApplicationData, {}, lost);
    }
    // Seal puts the type after the data: the last inner byte is given as the
    // type so that the inner plaintext is exactly the case's.
    sender.Seal(ContentType(tc.inner.back()), std::span<const uint8_t>(tc.inner).first(tc.inner.size() - 1), wire);
    RecordReader r;
    r.Feed(wire);
    auto next = r.Next();
    ASSERT_TRUE(next.ok() && *next);
    auto opened = receiver.Open(**next);
    EXPECT_EQ(opened.error().Text(), tc.error);
    if (opened.ok()) {
      EXPECT_EQ(opened->type, ContentType::kApplicationData);
      EXPECT_EQ(opened->data.size(), tc.data_size);
    }
  }
}

TEST(RecordLayer, KeyUpdateMovesBothEnds) {
  RecordCipher a(CipherSuite::kAes256Gcm, std::vector<uint8_t>(48, 1)), b(CipherSuite::kAes256Gcm,
                                                                           std::vector<uint8_t>(48, 1));
  auto a2 = a.Next(), b2 = b.Next();
  EXPECT_NE(a2.secret(), a.secret());
  EXPECT_EQ(a2.secret(), b2.secret());
  EXPECT_EQ(a2.sequence(), 0u);
  std::vector<uint8_t> wire;
  a2.Seal(ContentType::kApplicationData, std::vector<uint8_t>{1, 2, 3}, wire);
  RecordReader r;
  r.Feed(wire);
  auto rec = **r.Next();
  EXPECT_FALSE(b.Open(rec).ok());  // the old keys do not open it
  r.Feed(wire);
  EXPECT_TRUE(b2.Open(**r.Next()).ok());
}

}  // namespace
}  // namespace tarvo::tls13
