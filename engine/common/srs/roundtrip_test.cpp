// Files made by the test-side writer (tests/srs_writer.py, written from the
// file layout alone) read back to exactly what was written.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/common/json.h"
#include "engine/common/srs/domain_set.h"
#include "engine/common/srs/read.h"
#include "engine/testing/fuzz_corpus.h"
#include "engine/testing/option_codec.h"

namespace corvane::srs {
namespace {

using nlohmann::json;

// Runs the writer on a source document; the binary file it printed.
std::string Write(const std::string& source, const std::string& flags = "") {
  char tmpl[] = "/tmp/tarvo-srs-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::string in = std::string(tmpl) + ".json";
  std::ofstream(in) << source;
  std::string cmd =
      "/usr/bin/python3 " TARVO_SOURCE_DIR "/tests/srs_writer.py " + flags + " <" + in + " >" + tmpl;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(tmpl, std::ios::binary);
  std::stringstream out;
  out << f.rdbuf();
  std::filesystem::remove(in);
  std::filesystem::remove(tmpl);
  return out.str();
}

std::string Inflate(std::string_view compressed) {
  std::string out(1 << 16, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                       reinterpret_cast<const Bytef*>(compressed.data()), uLong(compressed.size())),
            Z_OK);
  out.resize(n);
  return out;
}

// The engine's own encoding of rules, with the lists the reader restores
// sorted as it sorts them; AdGuard lines have no key and go beside.
json Canonical(const option::PlainRuleSet& set, std::vector<std::vector<std::string>>* adguard) {
  auto ctx = Context::Background();
  json rules = json::parse(option::testing::Encoded(ctx, set))["rules"];
  std::function<void(json&)> norm = [&](json& r) {
    if (r.contains("rules")) {
      for (auto& m : r["rules"]) norm(m);
      return;
    }
    for (auto& [k, v] : r.items()) {
      if (!v.is_array() && !v.is_boolean() && !v.is_object()) v = json::array({v});
    }
    for (const char* k : {"domain", "domain_suffix"}) {
      if (r.contains(k)) std::sort(r[k].begin(), r[k].end());
    }
    r.erase("type");
  };
  for (auto& r : rules) norm(r);
  if (adguard) {
    std::function<void(const option::HeadlessRule&)> walk = [&](const option::HeadlessRule& r) {
      if (r.type == option::kRuleTypeLogical) {
        for (const auto& m : r.logical_options.rules) walk(m);
      } else {
        auto lines = r.default_options.adguard_domain;
        std::sort(lines.begin(), lines.end());
        adguard->push_back(lines);
      }
    };
    for (const auto& r : set.rules) walk(r);
  }
  return rules;
}

// Every item code, nested logical rules, the three suffix kinds (full, with
// and without a leading dot), AdGuard lines with "||", "|", "^" and "*", and
// address ranges of both families.
const char* kEveryItem = R"({"version":3,"rules":[
  {"query_type":["A","AAAA"],"network":["tcp","udp"],"domain":["a.test","b.test"],
   "domain_suffix":[".s.t","x.y"],"domain_keyword":["ads"],"domain_regex":["^a+$"],
   "source_ip_cidr":["10.0.0.0/8","2001:db8::/32"],"ip_cidr":["192.0.2.0/24","198.51.100.0/25","::ffff:0.0.0.0/96"],
   "source_port":[1,65535],"source_port_range":["1000:2000"],"port":[443],"port_range":[":80"],
   "process_name":["game.exe"],"process_path":["C:\\Games\\game.exe"],"package_name":["com.game"],
   "wifi_ssid":["home"],"wifi_bssid":["00:11:22:33:44:55"],
   "adguard_domain":["||ads.test^","|start.test^","tracker","||cdn*.test^"],
   "process_path_regex":["(?i)game"],"network_type":["wifi","ethernet","cellular","other"],
   "network_is_expensive":true,"network_is_constrained":true,
   "network_interface_address":{"wifi":["192.168.0.0/16"],"ethernet":["fd00::/8"]},
   "default_interface_address":["10.1.0.0/16"],"invert":true},
  {"type":"logical","mode":"or","rules":[
     {"type":"logical","mode":"and","invert":true,"rules":[{"domain_suffix":"x.test"},{"port":53}]},
     {"ip_cidr":["::/0"]}]},
  {"network_is_expensive":true}
]})";

TEST(BinaryRoundTrip, EveryItemCodeReadsBackAsWritten) {
  auto ctx = Context::Background();
  // The source format has no key for AdGuard lines; they are checked beside.
  json document = json::parse(kEveryItem);
  document["rules"][0].erase("adguard_domain");
  option::PlainRuleSetCompat source;
  ASSERT_EQ(option::testing::DecodeText(ctx, document.dump(), source), "");
  auto want_set = source.Upgrade();
  ASSERT_TRUE(want_set.ok());
  for (const std::string flags : {"", "--legacy-suffix"}) {
    SCOPED_TRACE(flags);
    std::string file = Write(kEveryItem, flags);
    auto read = Read(file, true);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(read->version, 3);
    std::vector<std::vector<std::string>> adguard;
    EXPECT_EQ(Canonical(read->options, &adguard).dump(1), Canonical(*want_set, nullptr).dump(1));
    ASSERT_EQ(adguard.size(), 5u);
    EXPECT_EQ(adguard[0],
              (std::vector<std::string>{"tracker", "|start.test^", "||ads.test^", "||cdn*.test^"}));
    for (size_t i = 1; i < adguard.size(); ++i) EXPECT_TRUE(adguard[i].empty());
    // Without recovering, the matchers carry the rules and the lists stay empty.
    auto plain = Read(file, false);
    ASSERT_TRUE(plain.ok());
    const auto& first = plain->options.rules[0].default_options;
    EXPECT_TRUE(first.domain.empty() && first.ip_cidr.empty() && first.adguard_domain.empty());
    ASSERT_TRUE(first.domain_matcher && first.ip_set && first.adguard_domain_matcher);
    auto domains = std::static_pointer_cast<const DomainMatcher>(first.domain_matcher);
    for (auto [host, want] : std::vector<std::pair<const char*, bool>>{{"a.test", true},
                                                                       {"x.a.test", false},
                                                                       {"q.s.t", true},
                                                                       {"s.t", false},
                                                                       {"x.y", true},
                                                                       {"w.x.y", true},
                                                                       {"wx.y", false}}) {
      EXPECT_EQ(domains->Match(host), want) << host;
    }
  }
}

// Bytes worked out by hand from the layout, so writer and reader cannot
// share a misreading.
TEST(BinaryRoundTrip, HandCheckedBytes) {
  struct Case {
    const char* source;
    std::string body;
  };
  const Case cases[] = {
      {R"({"version":1,"rules":[{"port":443}]})", std::string("\x01\x00\x09\x01\x01\xbb\xff\x00", 8)},
      // One key "a": root --a--> node 1, a leaf. Labels bits 0,1 (root) 1
      // (node 1) = 0b110; leaves: node 1 = 0b10.
      {R"({"version":1,"rules":[{"domain":"a","invert":true}]})",
       std::string("\x01\x00\x02\x01"
                   "\x01\x00\x00\x00\x00\x00\x00\x00\x02"
                   "\x01\x00\x00\x00\x00\x00\x00\x00\x06"
                   "\x01"
                   "a\xff\x01",
                   26)},
      {R"({"version":2,"rules":[{"type":"logical","mode":"or","rules":[{"network_is_constrained":true}]}]})",
       std::string("\x01\x01\x01\x01\x00\x14\xff\x00\x00", 9)},
      {R"({"version":1,"rules":[{"ip_cidr":"10.0.0.0/31"}]})",
       std::string("\x01\x00\x06\x01\x00\x00\x00\x00\x00\x00\x00\x01"
                   "\x04\x0a\x00\x00\x00\x04\x0a\x00\x00\x01\xff\x00",
                   24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string file = Write(c.source);
    ASSERT_GT(file.size(), 4u);
    EXPECT_EQ(file.substr(0, 3), "SRS");
    EXPECT_EQ(Inflate(std::string_view(file).substr(4)), c.body);
    EXPECT_TRUE(Read(file, true).ok());
  }
}

// The fuzzer's corpus, replayed through its entry; the seeds the writer made
// read whole as well.
TEST(BinaryRoundTrip, FuzzCorpusReplays) {
  const std::filesystem::path dir = TARVO_SOURCE_DIR "/engine/common/srs/fuzz_corpus";
  corvane::testing::ReplayCorpus(dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".srs") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream data;
    data << f.rdbuf();
    EXPECT_TRUE(Read(data.str(), false).ok()) << entry.path();
  }
}

}  // namespace
}  // namespace corvane::srs
