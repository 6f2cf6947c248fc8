// The "hysteria2" inbound's masquerade as Debian's HTTP/3 client sees it:
// ngtcp2's gtlsclient downloads a served file byte for byte, meets the
// configured string answer, and a POST to "/auth" without credentials gets
// that same answer, never the Hysteria2 one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/protocol/hysteria2/testing/pair_fixture.h"

namespace corvane::hysteria2 {
namespace {

namespace fs = std::filesystem;

// The shell's `command -v` exits with 0 only when the program is found on the path.
bool HaveGtlsclient() { return std::system("command -v gtlsclient >/dev/null 2>&1") == 0; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Hysteria2MasqueradePeer : public Hysteria2PairFixture {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is created, but GoogleTest still calls TearDown.
    // That is why TearDown tests dir_ for being empty before it removes the directory.
    if (!HaveGtlsclient()) GTEST_SKIP() << "gtlsclient missing";
    Hysteria2PairFixture::SetUp();
    char tmpl[] = "/tmp/hy2-peer-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl has to be a writable array and not a
    // string literal.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ / "site");
    fs::create_directories(dir_ / "got");
  }
  void TearDown() override {
    Hysteria2PairFixture::TearDown();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs gtlsclient against the inbound while the test's loop serves it;
  // its combined output. `path` is a path on "localhost" or a whole URI.
  // Downloads land in dir_/got.
  std::string Fetch(uint16_t port, const std::string& path, const std::string& method = "GET") {
    std::string cmd = "gtlsclient --exit-on-all-streams-close --no-quic-dump --timeout=10s -m " + method +
                      " --download=" + (dir_ / "got").string() + " 127.0.0.1 " + std::to_string(port) + " " +
                      (path.starts_with("https://") ? path : "https://localhost" + path) + " 2>&1";
    std::string out;
    std::atomic<bool> done{false};
    // Reading from popen blocks, while the inbound only answers when io_ runs. The client
    // therefore gets its own thread and this one keeps turning the loop. Only the runner touches
    // out until join, and done is atomic because both threads use it.
    std::thread runner([&] {
      FILE* f = ::popen(cmd.c_str(), "r");
      if (f) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        ::pclose(f);
      }
      done = true;
    });
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < limit) io_->run_for(std::chrono::milliseconds(20));
    // The client's own 10-second timeout normally ends it well before the 30-second limit on the
    // loop.
    runner.join();
    return out;
  }

  fs::path dir_;
};

TEST_F(Hysteria2MasqueradePeer, FileFormServesByteForByte) {
  std::string blob;
  // The i / 11 term shifts the sequence as it goes, so the blob does not simply repeat every 256
  // bytes and a misplaced block changes the comparison.
  for (int i = 0; blob.size() < 200000; ++i) blob += char(i * 37 + i / 11);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is served.
  std::ofstream(dir_ / "site" / "blob.bin", std::ios::binary) << blob;
  std::ofstream(dir_ / "secret.txt") << "outside";
  fs::create_symlink(dir_ / "secret.txt", dir_ / "site" / "leak.txt");
  auto in = StartInbound(R"({"type":"hysteria2","tag":"in","listen_port":0,"masquerade":"file://)" +
                         (dir_ / "site").string() + R"(","tls":)" + ServerTLS() + "}");
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  auto out = Fetch(port, "/blob.bin");
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(dir_ / "got" / "blob.bin") == blob) << out;
  // Three ways out of the served directory: a symbolic link, percent-encoded dots and plain dots.
  // Each must give 404, and the text "outside" must not appear in the output.
  for (const char* path : {"/leak.txt", "/%2e%2e/secret.txt", "/../secret.txt"}) {
    auto denied = Fetch(port, path);
    EXPECT_NE(denied.find(":status: 404"), std::string::npos) << path << "\n" << denied;
    EXPECT_EQ(denied.find("outside"), std::string::npos) << path;
  }
}

TEST_F(Hysteria2MasqueradePeer, StringFormAnswersAuthWithoutCredentialsToo) {
  auto in = StartInbound(
      R"({"type":"hysteria2","tag":"in","listen_port":0,"users":[{"name":"p","password":"secret"}],)"
      R"("masquerade":{"type":"string","status_code":202,"headers":{"X-Site":"plain"},"content":"just a site"},)"
      R"("tls":)" +
      ServerTLS() + "}");
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  auto page = Fetch(port, "/index");
  EXPECT_NE(page.find(":status: 202"), std::string::npos) << page;
  // The header is configured as "X-Site" but looked for in lower case, because HTTP/3 sends field
  // names that way.
  EXPECT_NE(page.find("x-site: plain"), std::string::npos) << page;
  EXPECT_EQ(ReadFile(dir_ / "got" / "index"), "just a site");
  fs::remove(dir_ / "got" / "index");
  // The client's own authentication request, without its credentials.
  auto auth = Fetch(port, "https://hysteria/auth", "POST");
  EXPECT_NE(auth.find(":status: 202"), std::string::npos) << auth;
  // 233 is the status with which Hysteria2 accepts an authentication.
  EXPECT_EQ(auth.find(":status: 233"), std::string::npos) << auth;
}

}  // namespace
}  // namespace corvane::hysteria2
