/*
 * Checks the helpers that build, read, cut down and describe DNS answers, with records written in
 * text form and no server involved. Records are parsed to wire form and unpacked again, so the
 * helpers see the same structures as for a received answer. The address tests compare textual
 * lists, which fixes the order as well as the content. The truncation test packs an oversized
 * answer and unpacks it again to see what survived.
 */
#include "engine/dns/response.h"

#include <gtest/gtest.h>

#include "engine/dns/ldns_record.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {
namespace {

RR FromText(const std::string& text) {
  auto rec = Record::FromText(text);
  EXPECT_TRUE(rec.ok()) << text;
  auto rr = UnpackRR(*rec->Wire());
  EXPECT_TRUE(rr.ok()) << text;
  return *rr;
}

std::vector<std::string> Texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(ResponseTest, FixedResponseKeepsTheFamilyOfTheQuestion) {
  std::vector<IPAddr> addrs = {*IPAddr::Parse("192.0.2.1"), *IPAddr::Parse("2001:db8::1"),
                               *IPAddr::Parse("::ffff:192.0.2.2"), *IPAddr::Parse("192.0.2.3")};
  Message a = FixedResponse(42, {"Game.Example.", kTypeA, kClassINET}, addrs, 600);
  EXPECT_EQ(a.id, 42);
  EXPECT_TRUE(a.response && a.authoritative && a.recursion_desired && a.recursion_available);
  EXPECT_EQ(a.question[0].name, "Game.Example.");
  EXPECT_EQ(Texts(MessageToAddresses(a)), (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
  Message aaaa = FixedResponse(42, {"game.example.", kTypeAAAA, kClassINET}, addrs, 600);
  EXPECT_EQ(Texts(MessageToAddresses(aaaa)), (std::vector<std::string>{"2001:db8::1", "::ffff:192.0.2.2"}));
  for (const auto& rr : aaaa.answer) EXPECT_EQ(rr.ttl, 600u);
}

TEST(ResponseTest, AddressesOfAnAnswer) {
  Message m;
  m.response = true;
  // The CNAME and TXT records must add nothing, even though the TXT string looks like an address.
  // The HTTPS record gives its two hints after the plain records, as it stands behind them in the
  // answer.
  for (const char* text : {"www.example. 60 IN CNAME web.example.", "web.example. 60 IN A 192.0.2.1",
                           "web.example. 60 IN AAAA 2001:db8::1",
                           "web.example. 60 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.7 ipv6hint=2001:db8::7",
                           "web.example. 60 IN TXT \"192.0.2.99\""}) {
    m.answer.push_back(FromText(text));
  }
  EXPECT_EQ(Texts(MessageToAddresses(m)),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.7", "2001:db8::7"}));
  // The records stay in place; changing the code alone must make the result empty.
  m.rcode = kRcodeNameError;
  EXPECT_TRUE(MessageToAddresses(m).empty());
}

TEST(ResponseTest, QuestionTextsAndRcodeErrors) {
  EXPECT_EQ(QuestionText({"example.com.", kTypeAAAA, kClassINET}), "example.com. IN AAAA");
  EXPECT_EQ(FormatQuestion(";example.com.\tIN\t A"), "example.com. IN A");
  EXPECT_EQ(FormatQuestion(";;  a.example.\t300\tIN\tA\t1.2.3.4\n"), "a.example. 300 IN A 1.2.3.4");
  EXPECT_EQ(FormatQuestion("x ; y ;; z"), "x y z");
  // The code has to be found through the wrapping, not just on the outermost error.
  Error err = Wrap(NewRcodeError(kRcodeNameError), "lookup a.example");
  EXPECT_EQ(err.Text(), "lookup a.example: NXDOMAIN");
  EXPECT_EQ(RcodeOf(err), kRcodeNameError);
  EXPECT_EQ(RcodeOf(Error::New("other")), std::nullopt);
}

// The asker's limit is 512 bytes, or its EDNS0 size when larger; the packed
// answer sits behind the requested head room.
TEST(ResponseTest, TruncateToTheAskersSize) {
  Message response;
  response.response = true;
  response.question.push_back({"big.example.", kTypeA, kClassINET});
  // An A record takes at least 16 bytes even with a compressed name, so 200 of them need over 3200
  // bytes: too many for 512 or 1232, but well within 65535.
  for (int i = 0; i < 200; ++i) {
    response.answer.push_back(
        AddressRecord("big.example.", *IPAddr::Parse("10.0.0." + std::to_string(i)), 60));
  }
  struct Case {
    int edns;  // 0: no OPT record
    size_t limit;
  };
  // An advertised size of 100 is below the minimum and must still allow 512 bytes.
  for (const auto& c : std::vector<Case>{{0, 512}, {100, 512}, {1232, 1232}, {65535, 65535}}) {
    Message request;
    request.question = response.question;
    if (c.edns != 0) request.extra.push_back(NewOpt(static_cast<uint16_t>(c.edns)));
    auto buf = TruncateDNSMessage(request, response, 64);
    ASSERT_TRUE(buf.ok());
    EXPECT_EQ(buf->Headroom(), 64u);
    EXPECT_GE(buf->Tailroom(), 1u);
    EXPECT_LE(buf->size(), c.limit) << c.edns;
    auto back = Unpack(buf->Bytes());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->question, response.question);
    bool whole = back->answer.size() == response.answer.size();
    // The truncation flag has to be set exactly when records were dropped.
    EXPECT_EQ(back->truncated, !whole) << c.edns;
    EXPECT_EQ(whole, c.limit == 65535) << c.edns;
  }
}

}  // namespace
}  // namespace corvane::dns
