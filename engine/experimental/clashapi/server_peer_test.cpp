// The control API's core inside a whole engine: it tracks the flows the
// router hands it, and its mode comes back from the cache file after a
// restart. Peers: curl and python's HTTP server on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/experimental/clashapi/server.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"

namespace corvane::clashapi {
namespace {

using namespace corvane::testing;
using namespace std::chrono_literals;

// An engine with a mixed inbound on loopback and a direct outbound. The rule on clash_mode
// "Global" is what brings that name into the mode list. The clash_api object is empty, so no
// "external_controller" is set and no HTTP server opens; the test works on the Server object
// itself. The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string Profile(uint16_t mixed, const std::string& cache_path) {
  return R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(mixed) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"clash_mode": "Global", "outbound": "direct"}], "final": "direct"},
    "experimental": {"clash_api": {}, "cache_file": {"enabled": true, "path": ")" +
         cache_path + R"("}}
  })";
}

// Polls `done` every 10 ms for up to 5 seconds. The steady clock keeps a change of the wall time
// from stretching or cutting the wait. It returns as soon as the condition holds, so the limit
// costs time in failing runs alone.
bool Eventually(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline: a condition that became true during the last sleep still
  // counts.
  return done();
}

// The context knows the service by its interface; the cast reaches Server's own methods, such as
// SetMode and TrafficManager. It gives null when the service found is not a Server.
std::shared_ptr<Server> ServerOf(const RunningEngine& engine) {
  return std::dynamic_pointer_cast<Server>(adapter::LookupService<adapter::ClashServer>(engine.context()));
}

TEST(ServerEngineTest, FlowsAreTrackedAndTheModeOutlivesARestart) {
  if (corvane::testing::Run("command -v curl && command -v python3").first != 0)
    GTEST_SKIP() << "needs curl and python3";
  // Declared before the HTTP peer and the engines, so it is destroyed after them: the peer serves
  // from this folder and both engines keep their cache file in it.
  TempDir dir;
  dir.File("payload", std::string(100000, 'p'));
  std::string cache_path = (dir.path / "cache.db").string();
  uint16_t http_port = FreePort();
  PeerProcess http({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path.string(),
                    std::to_string(http_port)});
  // Without this wait curl could connect before python has bound the port.
  ASSERT_TRUE(http.WaitListening(http_port));
  {
    // The inner scope is the restart: the first engine is destroyed at its end, before the second
    // one opens the same cache file.
    uint16_t mixed = FreePort();
    RunningEngine engine(Profile(mixed, cache_path));
    ASSERT_EQ(engine.failure(), "");
    auto server = ServerOf(engine);
    ASSERT_TRUE(server);
    // "Rule" is in the list although no rule of the profile names it; "Global" comes from the
    // clash_mode rule.
    EXPECT_EQ(server->ModeList(), (std::vector<std::string>{"Rule", "Global"}));
    // curl throws the body away and prints how many body bytes it got, so "100000" means that the
    // payload came through the inbound whole.
    auto [status, out] = corvane::testing::Run(
        "curl -s -o /dev/null -w '%{size_download}' --max-time 10 --socks5 127.0.0.1:" +
        std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(http_port) + "/payload");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, "100000");
    // The relay counts a chunk after it has handed it on, and ends the flow
    // after curl has gone: both can come a moment after curl returns.
    auto manager = server->TrafficManager();
    // Strictly more than the payload, because the flow carries the HTTP response headers along
    // with the 100000 body bytes.
    EXPECT_TRUE(Eventually([&] { return manager->Total().second > 100000; })) << manager->Total().second;
    // The upload side holds at least curl's request.
    EXPECT_GT(manager->Total().first, 0);
    // A flow that has ended must leave the snapshot, while the totals above keep its bytes.
    EXPECT_TRUE(Eventually([&] { return manager->GetSnapshot().Connections.empty(); }));
    // No entry equals "global" exactly, so the match without regard to case picks "Global", and
    // the mode takes the list's spelling, not the caller's.
    server->SetMode("global");
    EXPECT_EQ(server->Mode(), "Global");
    // A file written by another tool may hold the mode in its own case.
    ASSERT_FALSE(adapter::LookupService<adapter::CacheFile>(engine.context())->StoreMode("gLOBAL"));
  }
  // The second engine shares nothing with the first but the cache path, so the mode can come back
  // through that file alone.
  uint16_t mixed = FreePort();
  RunningEngine engine(Profile(mixed, cache_path));
  ASSERT_EQ(engine.failure(), "");
  // Start keeps the stored letter case, unlike SetMode. The odd spelling also proves the source:
  // neither entry of the mode list is written this way.
  EXPECT_EQ(ServerOf(engine)->Mode(), "gLOBAL");
}

// A profile with "external_controller" set, which makes the server open its HTTP side at
// "finish-start". It has no inbound, so no proxied traffic disturbs the stream tests. Both values
// go into the JSON unescaped.
std::string ApiProfile(uint16_t port, const std::string& secret) {
  return R"({
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
         std::to_string(port) + R"(", "secret": ")" + secret + R"("}}
  })";
}

// curl's status code and body for a request to the API; extra arguments as
// curl takes them.
std::pair<std::string, std::string> Curl(uint16_t port, const std::string& path,
                                         const std::string& args = "") {
  // The -w text puts a newline and the status code behind the body. The URL stands in single
  // quotes, so "?" and "&" do not reach the shell; `args` is pasted as it is and brings its own
  // quoting.
  auto [status, out] = corvane::testing::Run("curl -s --max-time 10 -w '\n%{http_code}' " + args +
                                             " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  // The last newline is the one from -w, so a body keeps its own: output "{}\n\n200" splits into
  // "200" and "{}\n". This is why the expected bodies below end in a newline.
  auto cut = out.rfind('\n');
  // The text takes the place of the status code, so a comparison with a real code fails and curl's
  // output shows up in the message.
  if (status != 0 || cut == std::string::npos) return {"curl failed", out};
  return {out.substr(cut + 1), out.substr(0, cut)};
}

TEST(ServerEngineTest, TheHTTPSideAnswersThisMachineOnly) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  uint16_t port = FreePort();
  RunningEngine engine(ApiProfile(port, ""));
  ASSERT_EQ(engine.failure(), "");
  using Answer = std::pair<std::string, std::string>;
  EXPECT_EQ(Curl(port, "/version"),
            Answer("200", R"({"meta":true,"premium":true,"version":"Corvane unknown"})"
                          "\n"));
  EXPECT_EQ(Curl(port, "/"), Answer("200", R"({"hello":"clash"})"
                                           "\n"));
  // An unknown path gives 404 and a known path with the wrong method 405, both with an empty body,
  // unlike the refusals below, which carry a JSON message.
  EXPECT_EQ(Curl(port, "/nowhere"), Answer("404", ""));
  EXPECT_EQ(Curl(port, "/version", "-X POST"), Answer("405", ""));
  // A page that rebinds its own name to this machine still names itself.
  EXPECT_EQ(Curl(port, "/version", "-H 'Host: attacker.example'"), Answer("403", R"({"message":"Forbidden"})"
                                                                                 "\n"));
  // Port 1 is not the API's port, and the request still passes: the host name decides, not the
  // port beside it.
  EXPECT_EQ(Curl(port, "/version", "-H 'Host: localhost:1'").first, "200");
  // A foreign page's request is refused before it runs; a local page's is not.
  EXPECT_EQ(Curl(port, "/cache/dns/flush", "-X POST -H 'Origin: https://attacker.example'"),
            Answer("403", R"({"message":"Forbidden"})"
                          "\n"));
  EXPECT_EQ(Curl(port, "/version", "-H 'Origin: http://localhost:3000'").first, "200");
  // Preflights pass before the access check; only loopback origins are
  // allowed when none are configured.
  auto [status, headers] = corvane::testing::Run(
      "curl -s -o /dev/null -D - -X OPTIONS -H 'Origin: http://127.0.0.1:3000' "
      "-H 'Access-Control-Request-Method: patch' http://127.0.0.1:" +
      std::to_string(port) + "/configs");
  // The origin is echoed back rather than answered with a wildcard.
  EXPECT_NE(headers.find("Access-Control-Allow-Origin: http://127.0.0.1:3000"), std::string::npos) << headers;
  // The request asked for "patch" in lower case; the answer names the method in capitals.
  EXPECT_NE(headers.find("Access-Control-Allow-Methods: PATCH"), std::string::npos) << headers;
  std::tie(status, headers) = corvane::testing::Run(
      "curl -s -o /dev/null -D - -X OPTIONS -H 'Origin: https://attacker.example' "
      "-H 'Access-Control-Request-Method: GET' http://127.0.0.1:" +
      std::to_string(port) + "/");
  // A foreign origin's preflight is not refused by its status: it still gets 200, and the missing
  // allow header is what makes a browser hold back the real request.
  EXPECT_NE(headers.find("200"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Access-Control-Allow-Origin"), std::string::npos) << headers;

  // The port is taken: the second engine's start fails.
  RunningEngine second(ApiProfile(port, ""));
  // The first engine is still alive here and holds the port. The error reaches the test through
  // failure(), and just its fixed beginning is compared.
  EXPECT_NE(second.failure().find("external controller listen error: "), std::string::npos)
      << second.failure();
}

// The lines of a plain HTTP stream that came within `seconds`.
std::vector<std::string> StreamLines(uint16_t port, const std::string& path, const char* seconds) {
  // -N stops curl from buffering, so lines come out as they arrive. The stream has no end of its
  // own; --max-time cuts it and makes curl exit with an error, which is why the status is not
  // looked at.
  auto [status, out] = corvane::testing::Run(std::string("curl -s -N --max-time ") + seconds +
                                             " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  std::vector<std::string> lines;
  // Collects complete lines without their newline: "a\nb\nc" gives "a" and "b", and the unfinished
  // "c" is dropped.
  for (size_t at = 0; at < out.size();) {
    auto nl = out.find('\n', at);
    if (nl == std::string::npos) break;  // a message cut by the time limit
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The first message of a WebSocket stream.
std::string FirstSocketMessage(uint16_t port, const std::string& target) {
  namespace beast = boost::beast;
  // The io_context is never run: the calls below are synchronous and block the test's thread. They
  // take an error code instead of throwing, so a failure comes back as a text that names the step.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  // The stream holds a reference to the socket, so the socket has to outlive it.
  beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(socket);
  // The target carries the query, such as an interval or a token. An HTTP answer that declines the
  // upgrade ends here, with a text starting "handshake: ".
  ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return "handshake: " + ec.message();
  beast::flat_buffer buffer;
  // Reads one whole message, even when it comes in several frames.
  ws.read(buffer, ec);
  if (ec) return "read: " + ec.message();
  // Dashboards take the messages as text.
  if (!ws.got_text()) return "binary: " + beast::buffers_to_string(buffer.data());
  return beast::buffers_to_string(buffer.data());
}

TEST(ServerEngineTest, TrafficAndMemoryStreams) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  uint16_t port = FreePort();
  RunningEngine engine(ApiProfile(port, ""));
  ASSERT_EQ(engine.failure(), "");
  // Nothing flows: each second says so. The first comes after a second.
  auto traffic = StreamLines(port, "/traffic", "2.5");
  // Two messages fit into 2.5 seconds at one a second, but one is enough to pass, so a slow start
  // does no harm.
  ASSERT_FALSE(traffic.empty());
  for (const auto& line : traffic) EXPECT_EQ(line, R"({"up":0,"down":0})");
  // The memory stream starts at once, with nothing measured yet.
  auto memory = StreamLines(port, "/memory", "0.5");
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory[0], R"({"inuse":0,"oslimit":0})");
  // The same message as over plain HTTP. Its newline shows here, while StreamLines cut it from
  // memory[0].
  EXPECT_EQ(FirstSocketMessage(port, "/memory"), std::string(R"({"inuse":0,"oslimit":0})") + "\n");
}

TEST(ServerEngineTest, LogStreamFromTheRequestedLevelUp) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  uint16_t port = FreePort(), mixed = FreePort();
  // The engine's own output shows warnings only; the stream shows what it asks for.
  RunningEngine engine(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                       std::to_string(mixed) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                       std::to_string(port) + R"("}}
  })");
  ASSERT_EQ(engine.failure(), "");
  using Answer = std::pair<std::string, std::string>;
  // An unknown level is answered at once. Had a stream started, curl would have run into its time
  // limit and Curl would return "curl failed".
  EXPECT_EQ(Curl(port, "/logs?level=verbose"),
            Answer("400", std::string(R"({"message":"Body invalid"})") + "\n"));
  // StreamLines blocks for three seconds, so it needs a thread of its own while the loop below
  // makes the flows. `port` is captured by reference and stays valid, since the result is
  // collected before the test ends.
  auto lines = std::async(std::launch::async, [&] { return StreamLines(port, "/logs?level=info", "3"); });
  // Flows log at info and debug while the stream is open, however late it
  // subscribed.
  for (int i = 0; i < 12; ++i) {
    // Twelve pauses of 200 ms make 2.4 seconds, which spreads the flows over most of the stream's
    // three.
    std::this_thread::sleep_for(200ms);
    // Whether the request succeeds does not matter and its result is dropped: the log line the
    // inbound writes for the connection is what counts.
    corvane::testing::Run("curl -s --max-time 2 --socks5 127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:1/ >/dev/null 2>&1");
  }
  bool seen = false;
  // get() waits for the stream to end. The returned vector lives as long as the loop.
  for (const auto& line : lines.get()) {
    // With exceptions off, a bad line gives a discarded value instead of a throw. StreamLines has
    // already dropped a cut tail, so whatever is left must parse.
    auto m = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(m.is_discarded()) << line;
    EXPECT_NE(m["type"], "debug") << line;
    if (m["type"] == "info" &&
        m["payload"].get<std::string>().find("inbound connection from") != std::string::npos) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(ServerEngineTest, ConfigsChangeTheModeAndFlushesAnswer) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  TempDir dir;
  uint16_t port = FreePort();
  RunningEngine engine(R"({
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"clash_mode": "Global", "outbound": "direct"}]},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                       std::to_string(port) + R"("},
                     "cache_file": {"enabled": true, "path": ")" +
                       (dir.path / "cache.db").string() + R"("}}
  })");
  ASSERT_EQ(engine.failure(), "");
  using Answer = std::pair<std::string, std::string>;
  // Compared as text, so the order of the fields counts as well as their values.
  const std::string view =
      R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,)"
      R"("allow-lan":false,"bind-address":"*","mode":"MODE","mode-list":["Rule","Global"],)"
      R"("log-level":"debug","ipv6":false,"tun":null})";
  // Puts the mode in place of the four letters "MODE". The search minds case, so it passes over
  // the keys "mode" and "mode-list".
  auto with_mode = [&](const std::string& mode) {
    std::string v = view;
    return Answer("200", v.replace(v.find("MODE"), 4, mode) + "\n");
  };
  EXPECT_EQ(Curl(port, "/configs"), with_mode("Rule"));
  struct Case {
    const char* body;
    const char* status;
    const char* mode;
  };
  // The cases run in order and lean on each other: the first sets "Global" through a key in
  // capitals, the next three must leave it alone, the last goes back to "Rule". An unknown mode is
  // no error and gets 204; a field of the wrong type or an empty body gets 400.
  for (const Case& c : {Case{R"({"MODE":"global","allow-lan":true})", "204", "Global"},
                        Case{R"({"mode":"none"})", "204", "Global"}, Case{R"({"port":"x"})", "400", "Global"},
                        Case{"", "400", "Global"}, Case{R"({"mode":"rule"})", "204", "Rule"}}) {
    SCOPED_TRACE(c.body);
    // The change goes to "/configs/" and the reading to "/configs": both spellings reach the same
    // handler. The body stands in single quotes for the shell, so a case must not contain one.
    EXPECT_EQ(Curl(port, "/configs/", std::string("-X PATCH --data-raw '") + c.body + "'").first, c.status);
    EXPECT_EQ(Curl(port, "/configs"), with_mode(c.mode));
  }
  // The last case sent "rule"; the cache holds the list's spelling.
  EXPECT_EQ(adapter::LookupService<adapter::CacheFile>(engine.context())->LoadMode(), "Rule");
  // PUT answers with success but changes nothing, as the next reading shows: the mode stays
  // "Rule".
  EXPECT_EQ(Curl(port, "/configs", "-X PUT --data-raw '{\"mode\":\"Global\"}'"), Answer("204", ""));
  EXPECT_EQ(Curl(port, "/configs"), with_mode("Rule"));
  // A cache that never held a fake address has nothing to flush, and says so
  // with success.
  EXPECT_EQ(Curl(port, "/cache/fakeip/flush", "-X POST"), Answer("204", ""));
  EXPECT_EQ(Curl(port, "/cache/dns/flush", "-X POST"), Answer("204", ""));
  EXPECT_EQ(Curl(port, "/cache/dns/flush").first, "405");

  // What the engine has nothing for answers fixed values.
  const Answer not_found("404", std::string(R"({"message":"Resource not found"})") + "\n");
  // The two empty answers differ in shape: an object for proxies, an array for rules.
  EXPECT_EQ(Curl(port, "/providers/proxies"), Answer("200", std::string(R"({"providers":{}})") + "\n"));
  EXPECT_EQ(Curl(port, "/providers/rules/"), Answer("200", std::string(R"({"providers":[]})") + "\n"));
  EXPECT_EQ(Curl(port, "/providers/proxies/anything"), not_found);
  EXPECT_EQ(Curl(port, "/providers/proxies/anything/healthcheck"), not_found);
  EXPECT_EQ(Curl(port, "/providers/rules/anything", "-X PUT"), not_found);
  EXPECT_EQ(Curl(port, "/profile/tracing"), not_found);
  EXPECT_EQ(Curl(port, "/script", "-X POST"),
            Answer("400", std::string(R"({"message":"not implemented"})") + "\n"));
  EXPECT_EQ(Curl(port, "/script", "-X PATCH"), Answer("204", ""));

  // The raw strings need the delimiter "j" because the text contains a closing parenthesis
  // followed by a quote, in "route(direct)", which would end a plain raw string early.
  EXPECT_EQ(Curl(port, "/rules"),
            Answer("200", std::string(R"j({"rules":[{"type":"default","payload":"clash_mode=Global",)j"
                                      R"j("proxy":"route(direct)"}]})j") +
                              "\n"));
}

// A SOCKS5 CONNECT through the mixed inbound to 127.0.0.1:port, held open.
std::unique_ptr<boost::asio::ip::tcp::socket> HeldFlow(boost::asio::io_context& io, uint16_t mixed,
                                                       uint16_t port) {
  // The caller's io_context must outlive the returned socket, and destroying the socket ends the
  // flow. The calls here take no error code, so a failed step throws and fails the test.
  auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
  s->connect({boost::asio::ip::make_address("127.0.0.1"), mixed});
  uint8_t hello[] = {5, 1, 0}, reply[10];
  boost::asio::write(*s, boost::asio::buffer(hello));
  boost::asio::read(*s, boost::asio::buffer(reply, 2));
  // The port goes in network byte order: 8080 is sent as 31 and 144, since 31 * 256 + 144 = 8080.
  uint8_t connect[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  boost::asio::write(*s, boost::asio::buffer(connect));
  // The whole reply has to be taken off the socket. Bytes left behind would satisfy the test's
  // final read_some, which expects an error.
  boost::asio::read(*s, boost::asio::buffer(reply, 10));
  return s;
}

TEST(ServerEngineTest, ConnectionsAreListedAndClosed) {
  if (corvane::testing::Run("command -v curl && command -v python3").first != 0) {
    GTEST_SKIP() << "needs curl and python3";
  }
  uint16_t port = FreePort(), mixed = FreePort(), http_port = FreePort();
  PeerProcess http({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(http_port)});
  ASSERT_TRUE(http.WaitListening(http_port));
  RunningEngine engine(R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                       std::to_string(mixed) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                       std::to_string(port) + R"("}}
  })");
  ASSERT_EQ(engine.failure(), "");
  // A body that does not parse gives an empty array instead of a throw, so the polling can go on.
  auto listed = [&] {
    auto [status, body] = Curl(port, "/connections");
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j["connections"];
  };
  // With no flows the field is an empty array, not null.
  EXPECT_EQ(listed(), nlohmann::json::array());
  // Declared before the sockets that use it, so it is destroyed after them.
  boost::asio::io_context io;
  // The HTTP server waits for a request that is never sent, so both flows stay open until the API
  // closes them.
  auto first = HeldFlow(io, mixed, http_port);
  auto second = HeldFlow(io, mixed, http_port);
  ASSERT_TRUE(Eventually([&] { return listed().size() == 2; }));
  auto connections = listed();
  // The inbound's type and tag, joined by a slash. The port below is a string, not a number.
  EXPECT_EQ(connections[0]["metadata"]["type"], "mixed/mixed-in");
  EXPECT_EQ(connections[0]["metadata"]["destinationPort"], std::to_string(http_port));
  EXPECT_EQ(connections[0]["chains"], nlohmann::json::array({"direct"}));

  using Answer = std::pair<std::string, std::string>;
  // An id that names no flow also gets 204, so the status says nothing about whether a flow was
  // closed; the listing has to tell.
  EXPECT_EQ(Curl(port, "/connections/not-a-uuid", "-X DELETE"), Answer("204", ""));
  EXPECT_EQ(listed().size(), 2u);
  std::string id = connections[0]["id"];
  EXPECT_EQ(Curl(port, "/connections/" + id, "-X DELETE"), Answer("204", ""));
  ASSERT_TRUE(Eventually([&] { return listed().size() == 1; }));
  // The flow left over is the other one. Which of the two sockets was closed stays open, as the
  // listing's order is not tied to `first` and `second`.
  EXPECT_NE(listed()[0]["id"], id);

  // A stream of snapshots starts with one at once; a bad interval never starts.
  auto message = nlohmann::json::parse(FirstSocketMessage(port, "/connections?interval=500"), nullptr, false);
  ASSERT_FALSE(message.is_discarded());
  EXPECT_EQ(message["connections"].size(), 1u);
  // The interval is checked before the upgrade, so the refusal is a plain HTTP answer that curl
  // can read.
  EXPECT_EQ(Curl(port, "/connections?interval=abc", "-H 'Upgrade: websocket' -H 'Connection: Upgrade'"),
            Answer("400", std::string(R"({"message":"Body invalid"})") + "\n"));

  // Without an id the request closes all flows, here the one that is left.
  EXPECT_EQ(Curl(port, "/connections", "-X DELETE"), Answer("204", ""));
  EXPECT_TRUE(Eventually([&] { return listed().empty(); }));
  // The flows' clients see their ends.
  uint8_t byte;
  boost::system::error_code ec;
  // Blocks until the engine has ended the flow; an orderly end and a reset both set the error
  // code.
  first->read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  second->read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerEngineTest, WithASecretTheBearerDecides) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  uint16_t port = FreePort();
  RunningEngine engine(ApiProfile(port, "s3cret"));
  ASSERT_EQ(engine.failure(), "");
  using Answer = std::pair<std::string, std::string>;
  // No credentials at all and a wrong bearer get the same 401.
  EXPECT_EQ(Curl(port, "/version"), Answer("401", R"({"message":"Unauthorized"})"
                                                  "\n"));
  EXPECT_EQ(Curl(port, "/version", "-H 'Authorization: Bearer wrong'").first, "401");
  EXPECT_EQ(Curl(port, "/version", "-H 'Authorization: Bearer s3cret'").first, "200");
  // The same foreign host name got 403 in the test without a secret; with one, the right bearer is
  // enough.
  EXPECT_EQ(Curl(port, "/version", "-H 'Host: attacker.example' -H 'Authorization: Bearer s3cret'").first,
            "200");
  // With a secret, origins are the CORS layer's business only.
  EXPECT_EQ(
      Curl(port, "/version", "-H 'Origin: https://attacker.example' -H 'Authorization: Bearer s3cret'").first,
      "200");
  // A WebSocket carries the secret in its query.
  EXPECT_EQ(FirstSocketMessage(port, "/memory?token=s3cret"),
            std::string(R"({"inuse":0,"oslimit":0})") + "\n");
  // A wrong token is refused as an HTTP answer before the upgrade, so the text names the handshake
  // and not the read.
  EXPECT_NE(FirstSocketMessage(port, "/memory?token=wrong").find("handshake"), std::string::npos);
}

}  // namespace
}  // namespace corvane::clashapi
