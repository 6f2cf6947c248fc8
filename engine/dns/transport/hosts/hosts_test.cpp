/*
 * Tests the hosts file parser, the transport's answers and the expansion of environment
 * references. The fixture gives each test its own directory, into which the test writes the files
 * it needs before a File or a transport reads them. Transport cases call Answer directly, so no
 * coroutine has to be run.
 */
#include "engine/dns/transport/hosts/hosts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::hosts {
namespace {

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep parallel runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("hosts_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

std::vector<std::string> Texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST_F(HostsTest, FileLines) {
  // The lines cover a trailing comment, a line commented out, an address without names, fields in
  // the wrong order, a tab as separator, a zoned address, an invalid address and a very long name.
  File file(Write("hosts",
                  "127.0.0.1 RelayHost localhost # the relay\n"
                  "# 192.0.2.1 commented.example\n"
                  "192.0.2.2\n"
                  "name.example 192.0.2.3\n"
                  "192.0.2.4\tdouble.example\n"
                  "fe80::1%1 double.example link.example\n"
                  "not-an-address twice.example\n"
                  "192.0.2.5 " +
                      std::string(5000, 'x') + ".example\n"));
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // double.example is on two lines and collects both addresses in file order. The zoned address is
  // compared with its own parsed and printed form, so the test doesn't depend on how a zone is
  // spelled.
  const std::vector<Case> cases = {
      {"relayhost", {"127.0.0.1"}},
      {"RELAYHOST.", {"127.0.0.1"}},
      {"localhost", {"127.0.0.1"}},
      {"commented.example", {}},
      {"name.example", {}},
      {"192.0.2.3", {}},
      {"double.example", {"192.0.2.4", IPAddr::Parse("fe80::1%1")->String()}},
      {"link.example", {IPAddr::Parse("fe80::1%1")->String()}},
      {"twice.example", {}},
      {std::string(5000, 'x') + ".example", {"192.0.2.5"}},
  };
  // The failure text is cut to 30 characters because one name has over 5000.
  for (const auto& c : cases) EXPECT_EQ(Texts(file.Lookup(c.name)), c.want) << c.name.substr(0, 30);
  EXPECT_TRUE(File((dir_ / "missing").string()).Lookup("localhost").empty());
}

TEST_F(HostsTest, TransportAnswers) {
  option::HostsDNSServerOptions o;
  o.path = {Write("a", "192.0.2.10 game.example v4.example\n2001:db8::10 game.example\n"),
            Write("b", "192.0.2.11 game.example other.example\n")};
  // The empty list separates a known name without addresses, which succeeds, from an unknown name,
  // which gets NXDOMAIN.
  o.predefined = {{"Fixed.Example", {*IPAddr::Parse("198.51.100.1")}}, {"empty.example", {}}};
  auto made = NewTransport(Context::Background(), nullptr, "hosts", o);
  ASSERT_TRUE(made.ok());
  auto& t = dynamic_cast<Transport&>(**made);

  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    std::vector<std::string> want;
  };
  // game.example is in both files, yet only the address from "a" is expected. v4.example has no
  // IPv6 address and so succeeds with no records, while MX for a listed name is still NXDOMAIN.
  const std::vector<Case> cases = {
      {"game.example.", kTypeA, kRcodeSuccess, {"192.0.2.10"}},  // the first file that knows it
      {"game.example.", kTypeAAAA, kRcodeSuccess, {"2001:db8::10"}},
      {"other.example.", kTypeA, kRcodeSuccess, {"192.0.2.11"}},
      {"v4.example.", kTypeAAAA, kRcodeSuccess, {}},
      {"fixed.example.", kTypeA, kRcodeSuccess, {"198.51.100.1"}},
      {"empty.example.", kTypeA, kRcodeSuccess, {}},
      {"game.example.", kTypeMX, kRcodeNameError, {}},
      {"unknown.example.", kTypeA, kRcodeNameError, {}},
  };
  for (const auto& c : cases) {
    Message q;
    q.id = 77;
    q.recursion_desired = true;
    q.question.push_back({c.name, c.type, kClassINET});
    Message a = t.Answer(q);
    EXPECT_EQ(a.id, 77);
    EXPECT_TRUE(a.response);
    EXPECT_EQ(a.rcode, c.rcode) << c.name;
    EXPECT_EQ(a.question, q.question);
    // Answers from a table are authoritative; the NXDOMAIN reply is not.
    EXPECT_EQ(a.authoritative, c.rcode == kRcodeSuccess);
    std::vector<std::string> got;
    for (const auto& rr : a.answer) {
      got.push_back(RecordAddress(rr)->String());
      EXPECT_EQ(rr.ttl, 600u);
      EXPECT_EQ(rr.name, c.name);
    }
    EXPECT_EQ(got, c.want) << c.name << " " << c.type;
  }
}

TEST(HostsEnvTest, ExpandsReferences) {
  ::setenv("HOSTS_TEST_ROOT", "/srv/root", 1);
  ::unsetenv("HOSTS_TEST_UNSET");
  EXPECT_EQ(ExpandEnv("$HOSTS_TEST_ROOT/etc/hosts"), "/srv/root/etc/hosts");
  // The braces end the name here; without them the "x" would belong to it.
  EXPECT_EQ(ExpandEnv("${HOSTS_TEST_ROOT}x"), "/srv/rootx");
  EXPECT_EQ(ExpandEnv("a$HOSTS_TEST_UNSET/b"), "a/b");
  // Incomplete references come back unchanged.
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
  EXPECT_EQ(ExpandEnv("${open"), "${open");
}

}  // namespace
}  // namespace corvane::dns::hosts
