/*
 * Exercises the system proxy at two levels. The first tests drive `DesktopSystemProxy` over an
 * in-memory store that can be told to fail, checking restore, user changes and error texts. The
 * last one starts a whole mixed inbound with `set_system_proxy` and reads the result back through
 * the gsettings tool. Each of its cases runs in a separate process, which sets the environment
 * first, then presets values, starts the inbound, compares, closes it and compares again.
 */
#include "engine/common/settings/system_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "engine/adapter/registry.h"
#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"
#include "engine/testing/base.h"
#include "engine/testing/runtime.h"

namespace corvane::settings {
namespace {

using tarvo::platform::DesktopProxySettings;
using namespace std::chrono_literals;

// A store in memory whose reads or writes fail on demand.
class MemoryStore : public tarvo::platform::DesktopProxyStore {
 public:
  Result<DesktopProxySettings> Read() override {
    if (fail_read) return Error::New("read refused");
    return value;
  }
  // A refused write leaves `value` as it was, so tests can tell a failed step from a partial one.
  Error Write(const DesktopProxySettings& v) override {
    if (fail_write) return Error::New("write refused");
    value = v;
    return Error();
  }
  // The starting value differs from ours in each field, with the HTTPS entry empty, so a restore
  // that forgot one of them would show.
  DesktopProxySettings value{"auto", "old.example", 8080, "", 0};
  bool fail_read = false, fail_write = false;
};

TEST(SystemProxy, EnablePointsBothEntriesAtTheServerAndDisablePutsBackWhatItFound) {
  struct Case {
    const char* server;
    const char* host;
    const char* text;
  } cases[] = {
      {"127.0.0.1:2080", "127.0.0.1", "http://127.0.0.1:2080"},
      {"[::1]:2080", "::1", "http://[::1]:2080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto store = std::make_shared<MemoryStore>();
    const DesktopProxySettings before = store->value;
    // The URL text keeps the brackets around an IPv6 address, while the host entry holds the bare
    // ::1.
    DesktopSystemProxy proxy(*Socksaddr::Parse(c.server), true, store);
    EXPECT_EQ(proxy.ServerText(), c.text);
    // An `Error` tests true when it holds a failure, so ASSERT_FALSE here means success.
    ASSERT_FALSE(proxy.Enable());
    EXPECT_TRUE(proxy.IsEnabled());
    EXPECT_EQ(store->value, (DesktopProxySettings{"manual", c.host, 2080, c.host, 2080}));
    // Enabling twice must not take our own values for the user's.
    ASSERT_FALSE(proxy.Enable());
    // The second Enable read our own values and kept the earlier saved copy. Disable therefore
    // brings back auto with old.example:8080, not manual with port 2080.
    ASSERT_FALSE(proxy.Disable());
    EXPECT_FALSE(proxy.IsEnabled());
    EXPECT_EQ(store->value, before);
  }
}

TEST(SystemProxy, DisableKeepsWhatTheUserSetMeanwhile) {
  auto store = std::make_shared<MemoryStore>();
  DesktopSystemProxy proxy(*Socksaddr::Parse("127.0.0.1:2080"), false, store);
  ASSERT_FALSE(proxy.Enable());
  // These values differ from ours, so Disable must leave the store alone and still report itself
  // as off.
  store->value = {"manual", "corporate.example", 3128, "corporate.example", 3128};
  ASSERT_FALSE(proxy.Disable());
  EXPECT_FALSE(proxy.IsEnabled());
  EXPECT_EQ(store->value.http_host, "corporate.example");
}

TEST(SystemProxy, FailuresNameTheStepAndLeaveTheStateAlone) {
  auto store = std::make_shared<MemoryStore>();
  DesktopSystemProxy proxy(*Socksaddr::Parse("127.0.0.1:2080"), false, store);
  store->fail_read = true;
  EXPECT_EQ(proxy.Enable().Text(), "read proxy settings: read refused");
  store->fail_read = false;
  store->fail_write = true;
  // The read now passes and the write fails, so the prefix shows which of the two steps broke.
  EXPECT_EQ(proxy.Enable().Text(), "write proxy settings: write refused");
  EXPECT_FALSE(proxy.IsEnabled());
  store->fail_write = false;
  ASSERT_FALSE(proxy.Enable());
  store->fail_write = true;
  EXPECT_EQ(proxy.Disable().Text(), "write proxy settings: write refused");
  // A failed restore leaves the proxy enabled, since the desktop still points at our server.
  EXPECT_TRUE(proxy.IsEnabled());
}

// The desktop's own store, through a mixed inbound, in a child process of its
// own: GLib picks its settings backend and schema list once per process.
struct DesktopCase {
  const char* name;
  const char* listen;
  const char* backend;    // GSETTINGS_BACKEND, or "dconf" on a private session bus
  const char* data_dirs;  // XDG_DATA_DIRS; empty: the system's
  const char* error;      // empty: the setting takes
};

// gsettings prints values in GVariant text form, so strings keep their single quotes ('manual')
// and numbers come bare (8080). Failures get an "error: " prefix, which callers can test for.
std::string Get(const std::string& key) {
  auto [rc, out] = testing::Run("gsettings get " + key + " 2>&1");
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return rc == 0 ? out : "error: " + out;
}

// Runs in the child: empty when every check holds, else what went wrong.
std::string CheckDesktopCase(const DesktopCase& c) {
  testing::TempDir dir;
  // Both the key file and the dconf database live under this folder, so the case never touches the
  // settings of the user who runs the tests. The gsettings processes started later inherit the
  // variables and see the same store.
  setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  setenv("GSETTINGS_BACKEND", c.backend, 1);
  if (*c.data_dirs) setenv("XDG_DATA_DIRS", c.data_dirs, 1);
  std::unique_ptr<testing::PeerProcess> daemon;
  if (std::string(c.backend) == "dconf") {
    if (testing::Run("command -v dbus-daemon").first != 0 ||
        !std::filesystem::exists("/usr/libexec/dconf-service"))
      return "dbus-daemon or dconf-service missing (scripts/setup installs them)";
    const auto socket = dir.path / "bus";
    const std::string bus = "unix:path=" + socket.string();
    // dconf's service, started by the bus, writes under the bus's own
    // configuration folder.
    daemon = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"env", "XDG_CONFIG_HOME=" + (dir.path / "config").string(), "dbus-daemon",
                                 "--session", "--nofork", "--address=" + bus});
    // At most 400 waits of 5 ms, about 2 seconds, for the bus to create its socket.
    for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(5ms);
    if (!std::filesystem::exists(socket)) return "the session bus did not start";
    // dconf's bus connection raises SIGTERM when the bus goes, as it does
    // when this child stops its private bus on the way out.
    signal(SIGTERM, SIG_IGN);
    // Set after the socket exists, so that neither the gsettings tool nor this process tries a bus
    // that cannot answer yet.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }
  // The failing cases have no schema or no lasting store, so there is nothing to preset for them.
  if (!*c.error) {
    testing::Run(
        "gsettings set org.gnome.system.proxy mode auto; "
        "gsettings set org.gnome.system.proxy.http host old.example; "
        "gsettings set org.gnome.system.proxy.http port 8080");
    // Reading the preset back proves that the tool and the backend work. Without it, a later
    // mismatch could not be blamed on the inbound.
    if (Get("org.gnome.system.proxy.http host") != "'old.example'")
      return "preset: " + Get("org.gnome.system.proxy.http host");
  }
  testing::Runtime rt;
  auto ctx = include::Context(rt.ctx);
  adapter::RegisterService<boost::asio::io_context>(ctx, rt.io);
  // With `listen_port` 0 the system picks the port, so the desktop setting can be right only if it
  // is written after the bind, with the real port.
  auto parsed =
      option::ParseOptions(ctx, std::string(R"({"inbounds":[{"type":"mixed","tag":"m","listen":")") +
                                    c.listen + R"(","listen_port":0,"set_system_proxy":true}]})");
  if (!parsed) return parsed.error().Text();
  auto registry = adapter::LookupService<adapter::InboundRegistry>(ctx);
  auto logger = log::NewNOPFactory()->NewLogger("inbound");
  const auto& element = parsed->inbounds[0];
  auto in = registry->Create(ctx, nullptr, logger, element.tag, element.type, element.options);
  if (!in) return in.error().Text();
  Error err;
  // Stages run in list order and stop at the first error, which is kept for the checks below.
  for (auto stage : adapter::ListStartStages()) {
    if ((err = (*in)->Start(stage))) break;
  }
  // A case that must fail is closed first, then judged: a start without error counts as a failure,
  // and the expected text may be just a part of the message.
  if (*c.error) {
    (*in)->Close();
    if (!err) return "started without an error";
    if (err.Text().find(c.error) == std::string::npos) return "error: " + err.Text();
    return "";
  }
  if (err) return "start: " + err.Text();
  const std::string host = std::string(c.listen) == "::1" ? "'::1'" : "'127.0.0.1'";
  if (Get("org.gnome.system.proxy mode") != "'manual'") return "mode " + Get("org.gnome.system.proxy mode");
  if (Get("org.gnome.system.proxy.http host") != host)
    return "host " + Get("org.gnome.system.proxy.http host");
  if (Get("org.gnome.system.proxy.https host") != host)
    return "https " + Get("org.gnome.system.proxy.https host");
  const std::string port = Get("org.gnome.system.proxy.http port");
  // "0" would be the requested port instead of the bound one. The rfind call with position 0 tests
  // for the "error" prefix that `Get` puts on failures.
  if (port == "0" || port.rfind("error", 0) == 0) return "port " + port;
  // The port the system picked answers.
  const std::string reach = std::string(c.listen) == "::1" ? "::1" : "127.0.0.1";
  // Opening /dev/tcp/host/port is bash's own way to make a TCP connection, hence the explicit
  // bash. The host is the unquoted form here, unlike the gsettings text above.
  auto [rc, out] = testing::Run("bash -c 'exec 3<>/dev/tcp/" + reach + "/" + port + " && echo open'");
  if (out.find("open") == std::string::npos) return "nothing listens on " + port;
  // Closing the inbound must restore the preset, which the reads after it confirm.
  if (Error e = (*in)->Close()) return "close: " + e.Text();
  if (Get("org.gnome.system.proxy mode") != "'auto'")
    return "restored mode " + Get("org.gnome.system.proxy mode");
  if (Get("org.gnome.system.proxy.http host") != "'old.example'") return "restored host";
  if (Get("org.gnome.system.proxy.http port") != "8080") return "restored port";
  return "";
}

// The checks sit in a function of their own because _exit runs no destructors: by the time it is
// called, the private bus and the temporary folder are already gone. The reason for a failure goes
// to stderr, which gtest shows when the exit code is not 0.
[[noreturn]] void RunDesktopCase(const DesktopCase& c) {
  std::string failure = CheckDesktopCase(c);
  fprintf(stderr, "%s\n", failure.c_str());
  _exit(failure.empty() ? 0 : 1);
}

TEST(SystemProxyDesktop, MixedInboundSetsAndRestoresTheSessionSetting) {
  if (testing::Run("command -v gsettings").first != 0) GTEST_SKIP() << "gsettings is not installed";
  // The threadsafe style runs the test binary afresh for each death test instead of just forking,
  // so no GLib state carries over from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A data folder that does not exist hides the schemas, and the memory backend forgets its values
  // when the process ends. Both must make the start fail at the read, before anything is written.
  const DesktopCase cases[] = {
      {"key file, any address", "0.0.0.0", "keyfile", "", ""},
      {"key file, IPv6 loopback", "::1", "keyfile", "", ""},
      {"dconf on a session bus", "0.0.0.0", "dconf", "", ""},
      {"no schema", "127.0.0.1", "keyfile", "/nonexistent",
       "set system proxy: read proxy settings: settings schema org.gnome.system.proxy is not installed"},
      {"no lasting store", "127.0.0.1", "memory", "",
       "set system proxy: read proxy settings: no persistent settings backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(RunDesktopCase(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace corvane::settings
