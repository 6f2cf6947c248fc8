// The update check against a release service of the test's own: HTTPS on port
// 443 of a namespace's loopback, with a root of the test's own, installers
// signed with osslsigncode, and revocation lists over HTTPS from that service
// and over plain HTTP from python's http.server.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "platform/testing/netns_fixture.h"
#include "platform/testing/pe_writer.h"
#include "vantrell/cli/crl_source.h"
#include "vantrell/cli/testing/cli_process.h"

namespace vantrell::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::platform::testing::NetnsFixture;
using tarvo::testing::ReadFile;
using tarvo::testing::WriteFile;

// The check after the loop catches a file that appeared during the last sleep.
bool WaitForFile(const fs::path& p, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fs::exists(p);
}

// Puts decoys in the parser's way: a notes.txt asset ahead of the real one, with a URL of its own,
// and a nested uploader object between the asset's name and its URL. The parts are joined as they
// are, so an argument must not hold a quote or a backslash.
std::string Release(const std::string& tag, const std::string& asset, const std::string& url) {
  return R"({"url": "x", "tag_name": ")" + tag + R"(", "assets": [{"name": "notes.txt",
    "browser_download_url": "https://localhost/files/notes.txt"}, {"name": ")" +
         asset + R"(", "uploader": {"login": "ci"}, "browser_download_url": ")" + url + R"("}]})";
}

// Runs the real program once per case and judges it by its output, the requests the service
// logged, what stays in the temporary folder and what the launcher script received. The revocation
// cases further down reuse the service, the launcher and the check lambda.
TEST(UpdateCheck, AgainstALocalReleaseService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (::system("command -v osslsigncode >/dev/null && command -v python3 >/dev/null") != 0)
    GTEST_SKIP() << "needs osslsigncode and python3";
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  tarvo::testing::TempDir site, work;
  WriteFile(site.path / "unsigned.exe", tarvo::platform::testing::BuildPe({}, {true, 4096}));
  auto [signed_code, signed_out] =
      tarvo::testing::Run(std::string(VANTRELL_CLI_TESTING_DIR "/make_signed.sh ") + site.path.string() +
                          " " VANTRELL_UPDATE_PUBLISHER);
  ASSERT_EQ(signed_code, 0) << signed_out;
  WriteFile(site.path / "release.json", Release("v4.3.0", "x", "y"));
  tarvo::testing::PeerProcess server(
      {"ip", "netns", "exec", ns.name(), "python3", VANTRELL_CLI_TESTING_DIR "/release_server.py", "--root",
       site.path.string(), "--cert", (site.path / "server.pem").string(), "--key",
       (site.path / "server.key").string()},
      work.path / "server.log");
  ASSERT_TRUE(WaitForFile(site.path / "ready", 10s)) << ReadFile(work.path / "server.log");

  const fs::path launcher = work.path / "launcher.sh", record = work.path / "record";
  // The script copies the installer before it renames path.tmp to path. A rename within one folder
  // is atomic, so once path exists, both it and launched.exe are complete and can be compared.
  WriteFile(launcher, "#!/bin/sh\nprintf '%s' \"$1\" >" + (record / "path").string() + ".tmp\ncat \"$1\" >" +
                          (record / "launched.exe").string() + "\nmv " + (record / "path").string() +
                          ".tmp " + (record / "path").string() + "\n");
  fs::permissions(launcher, fs::perms::owner_all);

  const std::string good = ReadFile(site.path / "good.exe");
  const std::string prompt = "  Update available: Setup.EXE\n\nDownload and install now? [Y/N]: ";
  // The program's own version is 4.3.0. The newer tag is 4.10.0, which a comparison as text would
  // put before 4.3.0; as a number it is 41,000 against 40,300. The upper-case extension of
  // Setup.EXE makes these cases depend on a name test that ignores its case.
  struct Case {
    const char* name;
    std::string release;
    const char* answer;
    std::string out;  // a part of standard output
    std::string err;  // the beginning of standard error
    bool launched;
    std::vector<std::string> requests;  // beyond the release document
  } cases[] = {
      {"same version",
       Release("v4.3.0", "Setup.exe", "https://localhost/files/good.exe"),
       "",
       "  Current version : 4.3.0\n  Latest version  : v4.3.0\n\nYou are already running the latest "
       "version.\n\n",
       "",
       false,
       {}},
      {"newer, no installer",
       Release("4.10.0", "Setup.msi", "https://localhost/files/good.exe"),
       "",
       "  A newer version (4.10.0) exists but no Windows installer was\n  found in that release yet. Check "
       "back "
       "later.\n\n",
       "",
       false,
       {}},
      {"declined",
       Release("4.10.0", "Setup.EXE", "https://localhost/files/good.exe"),
       "n\n",
       prompt + "\n",
       "",
       false,
       {}},
      {"good, redirected",
       Release("4.10.0", "Setup.EXE", "https://localhost/moved/good.exe"),
       "y\n",
       prompt + "\nDownloading Setup.EXE...\n",
       "",
       true,
       {"/moved/good.exe", "/files/good.exe"}},
      {"unsigned",
       Release("4.10.0", "Setup.EXE", "https://localhost/files/unsigned.exe"),
       "Y\n",
       "Download complete: ",
       "ERROR: The installer failed verification (not signed)",
       false,
       {"/files/unsigned.exe"}},
      {"tampered",
       Release("4.10.0", "Setup.EXE", "https://localhost/files/tampered.exe"),
       "y",
       "Download complete: ",
       "ERROR: The installer failed verification (image digest does not match",
       false,
       {"/files/tampered.exe"}},
      {"foreign signer",
       Release("4.10.0", "Setup.EXE", "https://localhost/files/foreign.exe"),
       "y",
       "Download complete: ",
       "ERROR: The installer failed verification (signed by 'Mallory Software'",
       false,
       {"/files/foreign.exe"}},
      {"cut short",
       Release("4.10.0", "Setup.EXE", "https://localhost/cut/good.exe"),
       "y",
       "Downloading Setup.EXE",
       "ERROR: Download failed.\nDownload manually: https://localhost/cut/good.exe\n\n",
       false,
       {"/cut/good.exe"}},
      {"redirect to plain HTTP",
       Release("4.10.0", "Setup.EXE", "https://localhost/plain/good.exe"),
       "y",
       "Downloading Setup.EXE",
       "ERROR: Download failed.\n",
       false,
       {"/plain/good.exe"}},
      {"not found",
       Release("4.10.0", "Setup.EXE", "https://localhost/missing/good.exe"),
       "y",
       "Downloading Setup.EXE",
       "ERROR: Download failed.\n",
       false,
       {"/missing/good.exe"}},
  };
  // One update check against the release stand-in, from a clean record, in
  // the given temporary folder; what the service was asked beyond the
  // release document must be `asked`.
  auto check = [&](const char* name, const std::string& release, const char* answer,
                   const tarvo::testing::TempDir& tmp, const std::vector<std::string>& asked) {
    WriteFile(site.path / "release.json", release);
    // The log and the record folder start empty, so nothing from the case before can pass for this
    // one's. The folder has to exist, as the launcher script writes into it without creating it.
    fs::remove(site.path / "requests.log");
    fs::remove_all(record);
    fs::create_directories(record);
    testing::CliRun run;
    run.argv = {VANTRELL_CLI_PATH, "--update"};
    run.netns = ns.name();
    run.input = answer;
    // SSL_CERT_FILE makes the test's root the trusted one, and TMPDIR puts the download folder
    // where the case can look for leftovers.
    run.env = {{"VANTRELL_UPDATE_HOST", "localhost"},
               {"SSL_CERT_FILE", (site.path / "ca.pem").string()},
               {"VANTRELL_UPDATE_LAUNCHER", launcher.string()},
               {"TMPDIR", tmp.path.string()}};
    auto r = testing::RunToEnd(run, 60s);
    // The exit code is 0 in the failing cases too: the outcome is told in the text on standard
    // error.
    EXPECT_EQ(r.code, 0) << name;
    // The whole log is compared, so the order and number of requests count. In the plain HTTP case
    // this shows that the service was asked for nothing after the redirect.
    std::string requests = "/repos/Halvorn/Vantrell/releases/latest\n";
    for (const auto& q : asked) requests += q + "\n";
    EXPECT_EQ(ReadFile(site.path / "requests.log"), requests) << name;
    return r;
  };
  for (const auto& c : cases) {
    tarvo::testing::TempDir tmp;
    auto r = check(c.name, c.release, c.answer, tmp, c.requests);
    EXPECT_NE(r.out.find("Checking for updates...\n\n"), std::string::npos) << c.name;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name;
    // An empty prefix matches any text, so a case that expects no error needs this stricter test.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    }

    std::vector<fs::path> left;
    // Listed after the program has ended. A launched case must leave its one folder, the others
    // nothing: declining makes no folder, and a failed download or check removes it.
    for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path());
    if (!c.launched) {
      EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left[0].string());
      EXPECT_FALSE(fs::exists(record / "path")) << c.name;
      continue;
    }
    EXPECT_NE(r.out.find("Launching installer...\n\n"), std::string::npos) << c.name;
    // The program does not wait for what it starts, so the script may still be at work here.
    ASSERT_TRUE(WaitForFile(record / "path", 10s)) << c.name;
    ASSERT_EQ(left.size(), 1u) << c.name;
    EXPECT_EQ(fs::status(left[0]).permissions(), fs::perms::owner_all) << "a folder of its own";
    EXPECT_EQ(ReadFile(record / "path"), (left[0] / "Setup.EXE").string());
    EXPECT_NE(r.out.find("Download complete: " + (left[0] / "Setup.EXE").string() + "\n"), std::string::npos);
    EXPECT_EQ(ReadFile(record / "launched.exe"), good) << "the launcher got the file that was checked";
  }

  // Installers whose chain names revocation lists: the root's over HTTPS from
  // the release service, the intermediate's over plain HTTP.
  const fs::path lists = work.path / "lists";
  fs::create_directories(lists);
  tarvo::testing::PeerProcess list_server(
      {"ip", "netns", "exec", ns.name(), "python3", "-u", "-m", "http.server", "8080", "--bind", "127.0.0.1",
       "--directory", lists.string()},
      work.path / "lists.log");
  // The -u above keeps python from holding this line back in its buffer; the server prints it once
  // its socket is bound.
  ASSERT_TRUE(list_server.WaitForLine("Serving HTTP")) << ReadFile(work.path / "lists.log");
  const std::string publisher = VANTRELL_UPDATE_PUBLISHER;
  const std::string inter_url = "http://127.0.0.1:8080/inter.crl";
  // The requests come from the release service's log, so the intermediate's list, which the other
  // server hands out, does not appear among them. The table also pins the order: when that list is
  // unreachable or expired, the check stops before root.crl is asked for, while a revoked signer
  // is reported after root.crl was fetched.
  struct ListCase {
    const char* name;
    const char* file;
    const char* root_list;              // served as https://localhost/files/root.crl
    const char* inter_list;             // served as http://127.0.0.1:8080/inter.crl
    std::string verdict;                // why verification failed; empty: launched
    std::vector<std::string> requests;  // of the release service, beyond the release document
  } list_cases[] = {
      {"lists reachable, none revokes",
       "chain.exe",
       "root-ok.crl",
       "inter-ok.crl",
       "",
       {"/files/chain.exe", "/files/root.crl"}},
      {"signer revoked",
       "revoked.exe",
       "root-ok.crl",
       "inter-ok.crl",
       "signer's certificate '" + publisher + "' is revoked (revocation list " + inter_url + ")",
       {"/files/revoked.exe", "/files/root.crl"}},
      {"intermediate revoked",
       "chain.exe",
       "root-revoked.crl",
       "inter-ok.crl",
       "intermediate certificate 'Update Test Intermediate' is revoked (revocation list "
       "https://localhost/files/root.crl)",
       {"/files/chain.exe", "/files/root.crl"}},
      {"list unreachable",
       "offline.exe",
       "root-ok.crl",
       "inter-ok.crl",
       "cannot get the revocation list http://127.0.0.1:9/inter.crl: Connection refused",
       {"/files/offline.exe"}},
      {"list expired",
       "chain.exe",
       "root-ok.crl",
       "inter-expired.crl",
       "revocation list " + inter_url + " has expired",
       {"/files/chain.exe"}},
  };
  for (const auto& c : list_cases) {
    // The URLs stay the same from case to case, so the files behind them are swapped. Each run is
    // a new process and carries no list over from the one before.
    WriteFile(site.path / "root.crl", ReadFile(site.path / "crl" / c.root_list));
    WriteFile(lists / "inter.crl", ReadFile(site.path / "crl" / c.inter_list));
    tarvo::testing::TempDir tmp;
    auto r = check(c.name, Release("4.10.0", "Setup.EXE", std::string("https://localhost/files/") + c.file),
                   "y", tmp, c.requests);
    if (!c.verdict.empty()) {
      // The whole of standard error is compared here, not just its beginning, so the named
      // certificate and list must match as well.
      EXPECT_EQ(r.err, "ERROR: The installer failed verification (" + c.verdict + "); it was deleted.\n\n")
          << c.name;
      EXPECT_TRUE(fs::is_empty(tmp.path)) << c.name;
      EXPECT_FALSE(fs::exists(record / "path")) << c.name;
      continue;
    }
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_NE(r.out.find("Launching installer...\n\n"), std::string::npos) << c.name;
    ASSERT_TRUE(WaitForFile(record / "path", 10s)) << c.name;
    // Compared with the case's own file, as this table does not serve the good.exe of the first
    // one.
    EXPECT_EQ(ReadFile(record / "launched.exe"), ReadFile(site.path / c.file)) << c.name;
  }

  // A service whose certificate no trusted root vouches for gets no request.
  fs::remove(site.path / "requests.log");
  testing::CliRun untrusted;
  untrusted.argv = {VANTRELL_CLI_PATH, "--update"};
  untrusted.netns = ns.name();
  untrusted.env = {{"VANTRELL_UPDATE_HOST", "localhost"},
                   {"SSL_CERT_FILE", (site.path / "stranger-ca.pem").string()}};
  auto r = testing::RunToEnd(untrusted, 60s);
  EXPECT_EQ(r.code, 0);
  // The service is up, but the refused certificate leaves an empty body, hence this message and
  // not the one for a failed connection.
  EXPECT_EQ(r.err, "ERROR: No response received from GitHub.\n");
  // The log was removed before the run, so its absence shows that no request was recorded.
  EXPECT_FALSE(fs::exists(site.path / "requests.log"));
}

// The fetcher's bounds: one answer per URL for the run, a size limit, and one
// time budget for all fetches together.
TEST(UpdateCheck, RevocationListFetches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (::system("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "needs python3";
  NetnsFixture ns;
  ASSERT_TRUE(ns.ok());
  tarvo::testing::TempDir lists, work;
  WriteFile(lists.path / "a.crl", "first answer");
  // One byte over the limit of 1,000 given to the source below. late.crl does exist, so its
  // failure can be put down to the time budget.
  WriteFile(lists.path / "big.crl", std::string(1'001, 'x'));
  WriteFile(lists.path / "late.crl", "never asked in time");
  tarvo::testing::PeerProcess server({"ip", "netns", "exec", ns.name(), "python3", "-u", "-m", "http.server",
                                      "8080", "--bind", "127.0.0.1", "--directory", lists.path.string()},
                                     work.path / "server.log");
  ASSERT_TRUE(server.WaitForLine("Serving HTTP")) << ReadFile(work.path / "server.log");

  ASSERT_TRUE(ns.Run([&] {
    // Takes connections into its backlog and never answers.
    int silent = tarvo::testing::Bound(SOCK_STREAM, "127.0.0.1", 8081);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::listen(silent, 8), 0);

    // One source serves the whole sequence, as the remembered answers and the budget belong to it.
    // The order matters: the silent server has to come after the quick fetches, because it uses up
    // what is left of the 2 s.
    HttpCrlSource source(std::chrono::seconds(2), 1'000);
    std::string crl;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8080/a.crl", &crl).Text(), "");
    EXPECT_EQ(crl, "first answer");
    // The server would now give the new text, so getting the old one shows that the first answer
    // was kept. Clearing crl makes sure that the second Fetch filled it again.
    WriteFile(lists.path / "a.crl", "second answer");
    crl.clear();
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8080/a.crl", &crl).Text(), "");
    EXPECT_EQ(crl, "first answer") << "asked once per run";
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8080/big.crl", &crl).Text(), "larger than 1000 bytes");
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8080/none.crl", &crl).Text(), "HTTP status 404");
    EXPECT_EQ(source.Fetch("ldap://127.0.0.1/x", &crl).Text(), "not an http or https URL");
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8081/x.crl", &crl).Text(), "no answer within 2 s");
    // This server answered a.crl promptly, so the message can only come from a budget that the
    // silent one has spent.
    EXPECT_EQ(source.Fetch("http://127.0.0.1:8080/late.crl", &crl).Text(), "no answer within 2 s")
        << "the budget is for all fetches together";
    // The budget and the moment it takes to notice its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::close(silent);
  }));
}

}  // namespace
}  // namespace vantrell::cli
