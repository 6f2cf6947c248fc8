#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "engine/protocol/http/server.h"

namespace corvane::http {
namespace {

// A program that embeds the engine may run under the user's locale. In
// Turkish ISO 8859-9 the C library folds 'I' to a dotless i (0xFD) and the
// byte 0xDD (a capital dotted I) to an ASCII 'i', so header names compared
// through it match names the peer did not send. The locale is built here
// from the system's sources; without them the cases are skipped.
class TurkishLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarvo-locale-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string cmd = "localedef -i tr_TR -f ISO-8859-9 " + dir_ + "/tr_TR.ISO-8859-9 >/dev/null 2>&1";
    // localedef reports warnings of the source through its status: the
    // result is judged by whether the locale loads.
    (void)std::system(cmd.c_str());
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "no temporary directory";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    if (!std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9"))
      GTEST_SKIP() << "tr_TR.ISO-8859-9 cannot be built here";
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  static inline std::string dir_;
};

TEST_F(TurkishLocale, HeaderNamesFoldOnlyAsciiLetters) {
  struct Case {
    const char* sent;
    const char* looked_up;
    bool same;
  } cases[] = {
      {"PROXY-AUTHORIZATION", "Proxy-Authorization", true},
      {"keep-alive", "KEEP-ALIVE", true},
      // A peer's 0xDD must not pass for the 'i' of a name the proxy acts on.
      {"Transfer-Encod\xDDng", "Transfer-Encoding", false},
      {"X-\xC7", "x-\xE7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Request req;
    req.headers = {{c.sent, "v"}};
    EXPECT_EQ(req.Get(c.looked_up) == "v", c.same);
    EXPECT_EQ(req.Has(c.looked_up), c.same);
  }
}

}  // namespace
}  // namespace corvane::http
