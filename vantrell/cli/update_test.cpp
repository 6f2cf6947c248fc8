/*
 * Checks the steps an update goes through: ranking version tags, choosing an installer from a
 * release's JSON, splitting URLs and verifying the installer's signature. The parsing tests run
 * tables of inputs against expected results. The signature tests share one directory of
 * executables, built once for the suite by a script, and skip when the tools are missing.
 * Verification trusts the root that SSL_CERT_FILE names, so these tests set the variable before
 * verifying and unset it afterwards. Revocation lists come from an in-memory source that also
 * records which URLs were asked for.
 */
#include "vantrell/cli/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "platform/testing/pe_writer.h"
#include "vantrell/cli/authenticode.h"
#include "vantrell/cli/https.h"

namespace vantrell::cli {
namespace {

namespace fs = std::filesystem;

// The value is major * 10000 + minor * 100 + patch, so "4.10.0" gives 40000 + 1000 = 41000. A part
// outside its range counts as zero: "4.100.7" gives 40007 and "10000.1.1" gives 101. One leading v
// in either case is skipped, a second makes the whole tag 0, and absent parts are zero.
TEST(UpdateVersion, Values) {
  struct Case {
    const char* tag;
    int64_t value;
  } cases[] = {
      {"4.3.0", 40'300},   {"v4.3.0", 40'300},  {"V4.3.0-beta", 40'300}, {"4.10.0", 41'000},
      {"4.100.7", 40'007}, {"4.3.100", 40'300}, {"10000.1.1", 101},      {"4", 40'000},
      {"4.3", 40'300},     {"vv4.3.0", 0},      {"", 0},                 {"-1.2.3", 203},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionValue(c.tag), c.value) << c.tag;
  // Compared as text, "4.10.0" would sort before "4.3.0"; as numbers 41000 beats 40300.
  EXPECT_GT(VersionValue("4.10.0"), VersionValue("4.3.0"));
}

// The first asset that qualifies wins: the zip and the plain tool.exe are passed over, and the
// later installer is not reached. The suffix matches in either case. Directories are cut off at
// both kinds of slash, and a name that leaves nothing usable, such as "Setup/..", yields no
// installer.
TEST(UpdateRelease, TagAndInstallerChoice) {
  struct Case {
    const char* body;
    const char* tag;
    const char* file;  // nullptr: no installer
    const char* url;
  } cases[] = {
      {R"({"tag_name": "4.10.0", "assets": [{"name": "Vantrell.zip", "browser_download_url": "https://h/a"},
          {"name": "tool.exe", "browser_download_url": "https://h/b"},
          {"name": "Vantrell-Setup.EXE", "browser_download_url": "https://h/c"},
          {"name": "Vantrell-installer.exe", "browser_download_url": "https://h/d"}]})",
       "4.10.0", "Vantrell-Setup.EXE", "https://h/c"},
      {R"({"tag_name": "v5.0.0", "assets": [{"name": "dir/sub\\setup.exe", "browser_download_url": "u"}]})",
       "v5.0.0", "setup.exe", "u"},
      {R"({"tag_name": "v5", "assets": [{"name": "Setup/..", "browser_download_url": "u"},
          {"name": "x/Setup.exe/", "browser_download_url": "u"}, {"name": ".exe", "browser_download_url": "u"}]})",
       "v5", nullptr, ""},
      {R"({"message": "Not Found"})", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    Release r = ParseRelease(c.body);
    EXPECT_EQ(r.tag, c.tag) << c.body;
    // Fatal on a mismatch, because the lines below dereference the optional.
    ASSERT_EQ(r.installer.has_value(), c.file != nullptr) << c.body;
    if (c.file != nullptr) {
      EXPECT_EQ(r.installer->file_name, c.file);
      EXPECT_EQ(r.installer->url, c.url);
    }
  }
}

// A URL without a path gets "/", and the query stays part of the path. A missing scheme, an empty
// host and a host of 513 characters are refused.
TEST(UpdateDownload, UrlSplit) {
  struct Case {
    std::string url;
    bool ok;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://dl.example/a/b.exe?x=1", true, "dl.example", "/a/b.exe?x=1"},
      {"https://dl.example", true, "dl.example", "/"},
      {"ftp://dl.example/x", true, "dl.example", "/x"},  // the scheme is not examined: TLS on 443 anyway
      {"dl.example/x", false, "", ""},
      {"https:///x", false, "", ""},
      {"https://" + std::string(513, 'h') + "/x", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, path;
    EXPECT_EQ(SplitUrl(c.url, &host, &path), c.ok) << c.url;
    // After a refusal the outputs are not looked at, so callers get no promise about them.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(path, c.path);
    }
  }
}

// The scheme matches in either case and supplies port 80 or 443 when none is written. Brackets
// around an IPv6 host are removed. Port 0, 65536, an empty port and trailing letters are refused,
// as are user names and unbalanced brackets.
TEST(UpdateDownload, HttpUrls) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8080/inter.crl", true, false, "127.0.0.1", "8080", "/inter.crl"},
      {"HTTPS://crl.example", true, true, "crl.example", "443", "/"},
      {"http://crl.example/a", true, false, "crl.example", "80", "/a"},
      {"http://[::1]:80/a", true, false, "::1", "80", "/a"},
      {"https://[::1]/a", true, true, "::1", "443", "/a"},
      {"ldap://crl.example/a", false},
      {"http://crl.example:0/a", false},
      {"http://crl.example:65536/a", false},
      {"http://crl.example:/a", false},
      {"http://crl.example:8x/a", false},
      {"http://user@crl.example/a", false},
      {"http://[::1/a", false},
      {"http://[::1]x/a", false},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    EXPECT_EQ(ParseHttpUrl(c.url, &u), c.ok) << c.url;
    // Refused rows leave host, port and path null in the table, so they must not reach the string
    // comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

// Revocation lists from the test's files, by URL; any other URL cannot be had.
class FileCrls : public CrlSource {
 public:
  explicit FileCrls(std::map<std::string, std::string> lists) : lists_(std::move(lists)) {}
  tarvo::Error Fetch(const std::string& url, std::string* crl) override {
    // Recorded before the lookup, so a request that fails is listed too.
    fetched.push_back(url);
    auto it = lists_.find(url);
    if (it == lists_.end()) return tarvo::Error::New("connection refused");
    *crl = it->second;
    // An empty error means success.
    return {};
  }
  std::vector<std::string> fetched;

 private:
  std::map<std::string, std::string> lists_;
};

// Installers signed with osslsigncode by the publisher and by others.
class SignedInstallers : public ::testing::Test {
 public:
  // An early return leaves ready_ false, which makes SetUp skip each test instead of failing it.
  static void SetUpTestSuite() {
    if (::system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0) return;
    dir_ = new tarvo::testing::TempDir;
    tarvo::testing::WriteFile(dir_->path / "unsigned.exe", tarvo::platform::testing::BuildPe({}, {true, 4096}));
    // The script gets the directory and the publisher's name that the tests later pass to
    // VerifyAuthenticode, so the two must stay the same.
    auto [code, out] = tarvo::testing::Run(std::string(VANTRELL_CLI_TESTING_DIR "/make_signed.sh ") +
                                           dir_->path.string() + " Halvorn");
    ready_ = code == 0;
  }
  static void TearDownTestSuite() {
    // Without the tools dir_ is still null, and deleting null does nothing.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs osslsigncode and openssl";
  }
  // Static because the signed files are made once and shared by the suite's tests.
  static tarvo::testing::TempDir* dir_;
  static bool ready_;
};
tarvo::testing::TempDir* SignedInstallers::dir_ = nullptr;
bool SignedInstallers::ready_ = false;

// Each refused file has its own message, so a case cannot pass by being refused for another
// reason.
TEST_F(SignedInstallers, OnlyThePublishersIntactFilePasses) {
  ::setenv("SSL_CERT_FILE", (dir_->path / "ca.pem").c_str(), 1);
  struct Case {
    const char* file;
    const char* error;  // empty: passes
  } cases[] = {
      {"good.exe", ""},
      {"unsigned.exe", "not signed"},
      {"tampered.exe", "image digest does not match its signature"},
      {"foreign.exe", "signed by 'Mallory Software', not by the publisher"},
      {"untrusted.exe", "signer is not trusted: "},
      {"noeku.exe", "signer may not sign code"},
      {"trailing.exe", "malformed certificate table"},
  };
  for (const auto& c : cases) {
    std::string image = tarvo::testing::ReadFile(dir_->path / c.file);
    ASSERT_FALSE(image.empty()) << c.file;
    FileCrls none({});
    std::string text = VerifyAuthenticode(image, "Halvorn", none).Text();
    // Only the beginning is compared, since some messages go on with details. An empty expectation
    // would match any text this way, hence the separate check below for files that must pass.
    EXPECT_EQ(text.substr(0, std::string(c.error).size()), c.error) << c.file << ": " << text;
    if (*c.error == '\0') {
      EXPECT_EQ(text, "") << c.file;
    }
  }
  FileCrls none({});
  EXPECT_FALSE(
      VerifyAuthenticode(tarvo::testing::ReadFile(dir_->path / "good.exe"), "halvorn", none).Text().empty())
      << "the publisher's name is compared exactly";
  EXPECT_TRUE(none.fetched.empty()) << "a chain that names no revocation list is not checked";
  ::unsetenv("SSL_CERT_FILE");
  // With the variable gone, the file accepted above is refused for its root alone.
  EXPECT_EQ(VerifyAuthenticode(tarvo::testing::ReadFile(dir_->path / "good.exe"), "Halvorn", none)
                .Text()
                .rfind("signer is not trusted: ", 0),
            0u)
      << "the test root is no system root";
}

// Each row changes one thing about the file or the lists served. A list that is unobtainable,
// expired, unreadable or signed by someone else refuses the installer just as a revocation does.
TEST_F(SignedInstallers, RevocationByTheChainsLists) {
  ::setenv("SSL_CERT_FILE", (dir_->path / "ca.pem").c_str(), 1);
  // These must equal the URLs inside the certificates character for character, because FileCrls
  // looks them up as exact map keys.
  const std::string root_url = "https://localhost/files/root.crl",
                    inter_url = "http://127.0.0.1:8080/inter.crl";
  struct Case {
    const char* file;
    const char* root_list;   // file in crl/ served at root_url; nullptr: none
    const char* inter_list;  // file in crl/ served at inter_url; nullptr: none
    std::string error;       // the beginning; empty: passes
  } cases[] = {
      {"chain.exe", "root-ok.crl", "inter-ok.crl", ""},
      {"chain.exe", "root-ok.crl", "inter-ok.pem", ""},
      {"revoked.exe", "root-ok.crl", "inter-ok.crl",
       "signer's certificate 'Halvorn' is revoked (revocation list " + inter_url + ")"},
      {"chain.exe", "root-revoked.crl", "inter-ok.crl",
       "intermediate certificate 'Update Test Intermediate' is revoked (revocation list " + root_url + ")"},
      {"chain.exe", "root-ok.crl", "inter-expired.crl", "revocation list " + inter_url + " has expired"},
      {"chain.exe", "root-ok.crl", "inter-forged.crl",
       "revocation list " + inter_url + " is not signed by 'Update Test Intermediate'"},
      {"chain.exe", "inter-ok.crl", "inter-ok.crl",
       "revocation list " + root_url + " is not signed by 'Update Test Root'"},
      {"chain.exe", "root-ok.crl", "../unsigned.exe", "revocation list " + inter_url + " is not a CRL"},
      {"chain.exe", "root-ok.crl", nullptr,
       "cannot get the revocation list " + inter_url + ": connection refused"},
      {"chain.exe", nullptr, "inter-ok.crl",
       "cannot get the revocation list " + root_url + ": connection refused"},
      {"offline.exe", "root-ok.crl", "inter-ok.crl",
       "cannot get the revocation list http://127.0.0.1:9/inter.crl: connection refused"},
      {"ldap.exe", "root-ok.crl", "inter-ok.crl",
       "signer's certificate 'Halvorn' names no revocation list at an http or https URL"},
      {"tlsonly.exe", "root-ok.crl", "inter-ok.crl", "signer is not trusted: unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> lists;
    // A null entry leaves the URL out of the map, so Fetch answers "connection refused" and that
    // text ends the expected message.
    if (c.root_list) lists[root_url] = tarvo::testing::ReadFile(dir_->path / "crl" / c.root_list);
    if (c.inter_list) lists[inter_url] = tarvo::testing::ReadFile(dir_->path / "crl" / c.inter_list);
    // A new source for each row, so that fetched holds this row's requests alone.
    FileCrls crls(lists);
    std::string label = std::string(c.file) + " " + (c.root_list ? c.root_list : "-") + " " +
                        (c.inter_list ? c.inter_list : "-");
    std::string text =
        VerifyAuthenticode(tarvo::testing::ReadFile(dir_->path / c.file), "Halvorn", crls).Text();
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << label << ": " << text;
    if (c.error.empty()) {
      EXPECT_EQ(text, "") << label;
      // The order counts: first the list covering the signer's certificate, then the one covering
      // the intermediate, each fetched once.
      EXPECT_EQ(crls.fetched, (std::vector<std::string>{inter_url, root_url})) << label;
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vantrell::cli
