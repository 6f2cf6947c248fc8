/*
 * Tests byte formatting, the collection of routing modes from rules, and the debug HTTP listener.
 * The listener test applies options, reads back the bound address and sends real requests to it
 * through Ask. Listener and memory limit are process-wide state, so that test runs its steps in
 * order and ends by stopping the listener.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "engine/experimental/debug.h"
#include "engine/experimental/servers.h"

namespace corvane::experimental {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

TEST(FormatBytes, Steps) {
  struct Case {
    uint64_t in;
    const char* out;
  } cases[] = {{0, "0 B"},       {9, "9 B"},          {10, "10 B"},
               {2048, "2.0 kB"}, {5000000, "4.8 MB"}, {15000000, "14 MB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.in), c.out) << c.in;
}

option::Rule ModeRule(const std::string& mode) {
  option::Rule r;
  r.type = "default";
  r.default_options.conditions.clash_mode = mode;
  return r;
}

// In "mixed", "direct" differs from the predefined "Direct" by case and so counts as another name.
// It sorts after "Proxy" because uppercase letters come first in byte order, and the "Global"
// named by both route and DNS rules appears once, at the end.
TEST(ClashModeList, CollectsSortsAndOrdersPredefined) {
  struct Case {
    const char* name;
    std::vector<std::string> route, dns;
    bool logical;  // wrap the last route mode in a logical rule
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {}, {}, false, {}},
      {"mixed", {"direct", "Global", "Proxy"}, {"Global"}, true, {"Proxy", "direct", "Global"}},
      {"predefined only", {"Direct", "Rule", "Direct"}, {}, false, {"Rule", "Direct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::Options o;
    o.route.emplace();
    for (size_t i = 0; i < c.route.size(); ++i) {
      // Only the last route mode is nested, so "mixed" finds "Proxy" only if the collection
      // descends into logical rules.
      if (c.logical && i + 1 == c.route.size()) {
        option::Rule l;
        l.type = "logical";
        l.logical_options.logical.rules.push_back(ModeRule(c.route[i]));
        o.route->rules.push_back(l);
      } else {
        o.route->rules.push_back(ModeRule(c.route[i]));
      }
    }
    // Without DNS modes the section stays unset, which also covers configurations that have no DNS
    // part.
    if (!c.dns.empty()) {
      o.dns.emplace();
      for (auto& m : c.dns) {
        option::DNSRule r;
        r.type = "default";
        r.default_options.conditions.clash_mode = m;
        o.dns->raw.rules.push_back(r);
      }
    }
    EXPECT_EQ(CalculateClashModeList(o), c.want);
  }
}

// Sends one request over a fresh connection and blocks until the whole response is read, so no
// io_context has to be run.
http::response<http::string_body> Ask(const std::string& address, http::verb method,
                                      const std::string& target, std::string body = "") {
  boost::asio::io_context ioc;
  // The address has to be a numeric IP with a port, as DebugListenerAddress returns it, since it
  // becomes an endpoint without any name lookup.
  auto addr = *Socksaddr::Parse(address);
  beast::tcp_stream stream(ioc);
  stream.connect(boost::asio::ip::tcp::endpoint(ToAsio(addr.addr), addr.port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  req.body() = std::move(body);
  // Derives the length header from the body, so the body must be set before this call.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res;
}

TEST(DebugOptions, ListenerRoutesAndLimits) {
  option::DebugOptions d;
  // Port 0 lets the system pick a free port, which is why the test asks for the bound address
  // afterwards.
  d.listen = "127.0.0.1:0";
  d.memory_limit = option::MemoryBytes{150ull << 20};
  d.gc_percent = 50;  // accepted, no counterpart
  ASSERT_FALSE(ApplyDebugOptions(d));
  // A memory_limit of 150 MiB is expected to give a soft limit of two thirds of it, 100 MiB.
  EXPECT_EQ(SoftMemoryLimit(), 100ull << 20);
  std::string address = DebugListenerAddress();
  ASSERT_FALSE(address.empty());

  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/debug/gc", 204},
      {http::verb::post, "/debug/gc", 405},
      {http::verb::get, "/debug/memory", 200},
      {http::verb::get, "/debug/pprof", 301},
      {http::verb::get, "/debug/pprof/", 200},
      {http::verb::get, "/debug/nothing", 404},
      {http::verb::get, "/debug/pprof/heap", 200},
      {http::verb::get, "/debug/pprof/trace", 200},
      {http::verb::get, "/debug/pprof/symbol", 200},
      {http::verb::get, "/debug/pprof/goroutine", 404},
      {http::verb::get, "/debug/pprof/profile?seconds=1", 200},
  };
  for (const auto& c : cases) {
    auto res = Ask(address, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 301) EXPECT_EQ(res[http::field::location], "/debug/pprof/");
    // Only the beginnings are compared, because what follows holds values that vary between runs.
    // Targets without an entry are checked by status alone.
    const std::map<std::string, std::string> starts = {
        {"/debug/pprof/heap", "heap in use: "},
        {"/debug/pprof/trace", "thread "},
        {"/debug/pprof/symbol", "num_symbols: 1\n"},
        {"/debug/pprof/goroutine", "Unknown profile: goroutine\n"},
        {"/debug/pprof/profile?seconds=1", "cpu profile over 1 s\nprocess: user "},
    };
    if (auto it = starts.find(c.target); it != starts.end()) {
      EXPECT_TRUE(res.body().starts_with(it->second)) << c.target << ": " << res.body();
    }
    if (std::string(c.target) == "/debug/memory") {
      auto body = res.body();
      EXPECT_TRUE(body.starts_with("{\n  \"heap\": ")) << body;
      EXPECT_TRUE(body.ends_with("  \"rss\": -1\n}\n")) << body;
    }
  }

  // Symbol lookup names what the dynamic symbol table holds and skips the rest.
  auto symbols = Ask(address, http::verb::post, "/debug/pprof/symbol",
                     fmt::format("{:#x}+0x1+nonsense", reinterpret_cast<uintptr_t>(&getpid)));
  // The posted body holds three tokens joined by "+": the address of getpid, 0x1 and a word that
  // is no number. Only the first may produce a line, hence exactly one newline.
  EXPECT_NE(symbols.body().find("getpid\n"), std::string::npos) << symbols.body();
  EXPECT_EQ(std::count(symbols.body().begin(), symbols.body().end(), '\n'), 1) << symbols.body();

  // Addresses without a host, or with a host name, listen as well.
  for (const char* listen : {":0", "localhost:0"}) {
    SCOPED_TRACE(listen);
    // Reuses the options from above and changes only the address, so each pass replaces the
    // listener that is still running from the step before.
    d.listen = listen;
    ASSERT_FALSE(ApplyDebugOptions(d));
    ASSERT_FALSE(DebugListenerAddress().empty());
    EXPECT_EQ(Ask(DebugListenerAddress(), http::verb::get, "/debug/gc").result_int(), 204u);
  }
  // Looks at the listener of the last pass, so "localhost:0" must have ended up on the IPv4
  // loopback address.
  EXPECT_TRUE(DebugListenerAddress().starts_with("127.0.0.1:")) << DebugListenerAddress();

  // A later creation without a listen address stops the listener.
  ASSERT_FALSE(ApplyDebugOptions(option::DebugOptions{}));
  EXPECT_EQ(DebugListenerAddress(), "");
}

}  // namespace
}  // namespace corvane::experimental
