/*
 * Feeds the nl80211 decoders messages built in memory with libmnl, so no wireless hardware is
 * needed. Message lays down the netlink and generic netlink headers, Bss or the test itself
 * appends attributes, and the bytes go to a decoder with their length. The cases cover which
 * messages are accepted, what is read from them, and the refusal of short input.
 */
#include "platform/wifi.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <vector>

namespace tarvo::platform {
namespace {

// One nl80211 message as the kernel would send it.
class Message {
 public:
  // libmnl's plain put calls do not check for room, so the buffer must exceed the largest message
  // built here. nlh_ points into buf_'s heap storage: moving a Message keeps it valid, while a
  // copy would still point at the source's buffer.
  explicit Message(uint8_t cmd) : buf_(8192) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = 0x1c;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(genlmsghdr)));
    genl->cmd = cmd;
  }
  nlmsghdr* nlh() { return nlh_; }
  const void* data() const { return nlh_; }
  size_t size() const { return nlh_->nlmsg_len; }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
};

Message Bss(uint32_t status, const std::string& ssid,
            std::vector<uint8_t> bssid = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}) {
  Message m(NL80211_CMD_NEW_SCAN_RESULTS);
  mnl_attr_put_u32(m.nlh(), NL80211_ATTR_IFINDEX, 3);
  nlattr* nest = mnl_attr_nest_start(m.nlh(), NL80211_ATTR_BSS);
  mnl_attr_put(m.nlh(), NL80211_BSS_BSSID, bssid.size(), bssid.data());
  // A supported-rates element before the SSID, as access points send them.
  std::string ie = std::string("\x01\x02\x82\x84", 4) + '\0' + static_cast<char>(ssid.size()) + ssid;
  // Each element is an id, a length, then data: for "home" the bytes are 01 02 82 84, then 00 04
  // and the four letters, ten in all. A decoder has to step over the first element to reach the
  // SSID, whose id is 0.
  mnl_attr_put(m.nlh(), NL80211_BSS_INFORMATION_ELEMENTS, ie.size(), ie.data());
  mnl_attr_put_u32(m.nlh(), NL80211_BSS_STATUS, status);
  mnl_attr_nest_end(m.nlh(), nest);
  return m;
}

TEST(Nl80211, AssociatedBssGivesSsidBytesAndBssid) {
  struct Case {
    const char* name;
    uint32_t status;
    std::string ssid;
    bool found;
  } cases[] = {
      {"associated", NL80211_BSS_STATUS_ASSOCIATED, "home", true},
      {"empty SSID", NL80211_BSS_STATUS_ASSOCIATED, "", true},
      {"32 bytes", NL80211_BSS_STATUS_ASSOCIATED, std::string(32, 'x'), true},
      {"33 bytes", NL80211_BSS_STATUS_ASSOCIATED, std::string(33, 'x'), true},
      {"only authenticated", NL80211_BSS_STATUS_AUTHENTICATED, "home", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = Bss(c.status, c.ssid);
    auto got = nl80211::ParseAssociatedBss(m.data(), m.size());
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->ssid, c.ssid);
    EXPECT_EQ(got->bssid, (std::array<uint8_t, 6>{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  }
  Message short_bssid = Bss(NL80211_BSS_STATUS_ASSOCIATED, "home", {1, 2, 3});
  EXPECT_FALSE(nl80211::ParseAssociatedBss(short_bssid.data(), short_bssid.size()));
  // A message cut short is refused, not read past its end.
  Message whole = Bss(NL80211_BSS_STATUS_ASSOCIATED, "home");
  // The header still states the full length, so the decoder has to hold it against the length
  // passed in. The four bytes cut off are the value of the status attribute, which was put last.
  EXPECT_FALSE(nl80211::ParseAssociatedBss(whole.data(), whole.size() - 4));
}

TEST(Nl80211, InterfacesAreStationsOnly) {
  struct Case {
    uint32_t type;
    bool station;
  } cases[] = {{NL80211_IFTYPE_STATION, true}, {NL80211_IFTYPE_AP, false}, {NL80211_IFTYPE_MONITOR, false}};
  for (const auto& c : cases) {
    // The messages are alike but for the type, so it alone decides the outcome.
    Message m(NL80211_CMD_NEW_INTERFACE);
    mnl_attr_put_u32(m.nlh(), NL80211_ATTR_IFINDEX, 7);
    mnl_attr_put_strz(m.nlh(), NL80211_ATTR_IFNAME, "wlan0");
    mnl_attr_put_u32(m.nlh(), NL80211_ATTR_IFTYPE, c.type);
    auto got = nl80211::ParseInterface(m.data(), m.size());
    ASSERT_EQ(got.has_value(), c.station) << c.type;
    if (got) {
      EXPECT_EQ(got->index, 7u);
      EXPECT_EQ(got->name, "wlan0");
    }
  }
}

TEST(Nl80211, ConnectDisconnectAndRoamAreAssociationEvents) {
  // These messages carry no attributes: the command in the generic netlink header is enough to
  // decide.
  for (uint8_t cmd : {NL80211_CMD_CONNECT, NL80211_CMD_DISCONNECT, NL80211_CMD_ROAM}) {
    Message m(cmd);
    EXPECT_TRUE(nl80211::IsAssociationEvent(m.data(), m.size())) << int(cmd);
  }
  for (uint8_t cmd : {NL80211_CMD_NEW_SCAN_RESULTS, NL80211_CMD_AUTHENTICATE, NL80211_CMD_NEW_STATION}) {
    Message m(cmd);
    EXPECT_FALSE(nl80211::IsAssociationEvent(m.data(), m.size())) << int(cmd);
  }
}

}  // namespace
}  // namespace tarvo::platform
