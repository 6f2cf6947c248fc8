/*
 * Runs Wine and the mingw-w64 compiler through shell command lines passed to std::system. Env()
 * goes in front of the loader's and the server's commands alike, so that both work on the same
 * prefix. A missing tool or a failed command is reported as text, with an empty string meaning
 * success.
 */
#include "platform/testing/wine.h"

#include <unistd.h>

#include <cstdlib>

namespace tarvo::platform::testing {

namespace fs = std::filesystem;

namespace {

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string WinePrefixFixture::Loader() {
  for (const char* p : {"/usr/lib/wine/wine64", "/usr/lib/wine/wine"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

std::string WinePrefixFixture::Server() {
  for (const char* p : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

WinePrefixFixture::WinePrefixFixture(const fs::path& dir, std::string netns)
    : prefix_(fs::weakly_canonical(dir) / "prefix"), netns_(std::move(netns)) {
  if (Loader().empty() || Server().empty()) {
    missing_ = "wine64 is not installed";
    return;
  }
  // The first start copies the prefix's files: seconds, never minutes.
  const std::string boot = Command("wineboot -i", 120) + " >/dev/null 2>&1";
  // timeout exits with a non-zero status when it has to end the boot, so a hang counts as a
  // failure too.
  if (std::system(boot.c_str()) != 0) missing_ = "wineboot failed in " + prefix_.string();
}

WinePrefixFixture::~WinePrefixFixture() {
  if (Server().empty()) return;
  // The server ends its programs with it; waiting for it leaves no process
  // of the prefix behind the test.
  const std::string end = Env() + Quoted(Server()) + " -k >/dev/null 2>&1; " + Env() + "timeout 30 " +
                          Quoted(Server()) + " -w >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(end.c_str());
}

std::string WinePrefixFixture::Env() const {
  return "WINEPREFIX=" + Quoted(prefix_.string()) + " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
}

// ip netns exec comes first, so that env, timeout and the loader all run inside the namespace.
std::string WinePrefixFixture::Command(const std::string& program_and_args, int time_limit_s) const {
  std::string cmd = netns_.empty() ? "" : "ip netns exec " + Quoted(netns_) + " ";
  return cmd + "env " + Env() + "timeout " + std::to_string(time_limit_s) + " " + Quoted(Loader()) + " " +
         program_and_args;
}

// libraries stays unquoted so that the shell splits it into separate arguments.
std::string BuildWindowsProgram(const fs::path& source, const fs::path& out, const std::string& libraries) {
  if (::access("/usr/bin/x86_64-w64-mingw32-gcc", X_OK) != 0) return "mingw-w64 is not installed";
  const std::string cmd = "x86_64-w64-mingw32-gcc -O1 -o " + Quoted(out.string()) + " " +
                          Quoted(source.string()) + " " + libraries + " 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : "cannot compile " + source.string();
}

}  // namespace tarvo::platform::testing
