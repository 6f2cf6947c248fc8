/*
 * Runs the client functions against a scripted proxy on a local socket pair and compares the
 * result, every byte sent and every log line. A case sets up log capture, starts the peer, makes
 * the call, ends the peer to collect its bytes, and then takes the lines. The log callback, the
 * captured lines and the failure fold are process-wide, so they are set up afresh where a case
 * depends on them. The UDP header tests need no peer and work on plain buffers.
 */
#include "vantrell/core/upstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantrell/core/state.h"
#include "vantrell/core/udp_relay.h"

namespace vantrell {
namespace {

// Capture is a plain function without context, so the lines land in globals; the mutex covers log
// calls from other threads.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;

void Capture(const char* line) {
  std::lock_guard lock(g_lines_mu);
  g_lines.emplace_back(line);
}

// The log lines of one case, the callback set only for its span.
class Lines {
 public:
  // The old lines go before the callback is set, so a case sees only its own. Keep one instance at
  // a time: the destructor clears the callback for all, and an inner instance would silence the
  // outer one.
  Lines() {
    std::lock_guard lock(g_lines_mu);
    g_lines.clear();
    GetFrame().log_callback.store(Capture);
  }
  ~Lines() { GetFrame().log_callback.store(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard lock(g_lines_mu);
    return std::move(g_lines);
  }
};

// Takes ints so that values such as 0xff need no cast at the call, and builds byte by byte so that
// zeros are kept, where a C string would end at the first one.
std::string Wire(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A proxy that plays a script over a socket pair: each step takes the given
// number of bytes from the client, then writes its answer (in pieces, with a
// pause between them, when there are several). At the end it closes.
struct Step {
  // Zero means the answer is written without waiting for input.
  size_t take = 0;
  std::vector<std::string> answer;
};

// The client function gets fds_[0] and the thread plays the proxy on fds_[1]. received_ has no
// lock: the thread alone writes it, and it is read only after the join in Finish.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Step> steps) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    // With a 2 s limit on both ends, a script that does not match the client fails the test
    // instead of hanging it.
    SetSocketTimeouts(fds_[0], 2000);
    SetSocketTimeouts(fds_[1], 2000);
    thread_ = std::thread([this, steps = std::move(steps)] {
      for (const auto& s : steps) {
        std::string got(s.take, '\0');
        // When the client sends less than the step wants, the script stops and that partial input
        // is not recorded.
        if (s.take > 0 && RecvExact(fds_[1], got.data(), s.take) != static_cast<int>(s.take)) break;
        received_ += got;
        for (size_t i = 0; i < s.answer.size(); ++i) {
          // The pause makes it likely that the client receives the pieces in separate reads, which
          // is what the split-head case is after.
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
          (void)!write(fds_[1], s.answer[i].data(), s.answer[i].size());
        }
      }
      // Closes only the sending half: the client sees the end of the stream after the last answer,
      // while its surplus bytes can still be read below and show up in the comparison.
      shutdown(fds_[1], SHUT_WR);
      // Whatever the client sent past the script.
      char buf[4096];
      ssize_t n;
      while ((n = recv(fds_[1], buf, sizeof(buf), 0)) > 0) received_.append(buf, static_cast<size_t>(n));
    });
  }
  // The thread is joined before the descriptors are closed, so it never works on a closed or
  // reused one.
  ~ScriptedPeer() {
    Finish();
    close(fds_[0]);
    close(fds_[1]);
  }
  int client() const { return fds_[0]; }
  // Every byte the client sent.
  std::string Finish() {
    // The check makes a second call harmless, which the destructor relies on after a test has
    // called Finish itself. The shutdown ends the thread's last recv at once instead of after its
    // time-out.
    if (thread_.joinable()) {
      shutdown(fds_[0], SHUT_WR);
      thread_.join();
    }
    return received_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::string received_;
};

// Host, port and type only fill the struct: the functions under test work on the descriptor they
// are given and read just the user name and password.
ProxyConfig Config(std::string user = "", std::string password = "") {
  ProxyConfig c;
  c.type = ProxyType::kSocks5;
  c.host = "127.0.0.1";
  c.port = 1080;
  c.username = std::move(user);
  c.password = std::move(password);
  return c;
}

const std::string kGreeting = Wire({5, 1, 0});
const std::string kGreetingUser = Wire({5, 2, 0, 2});
const std::string kNoAuth = Wire({5, 0});
const std::string kConnect4 = Wire({5, 1, 0, 1, 192, 0, 2, 7, 0x1f, 0x90});
const std::string kGranted = Wire({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38});

TEST(VantrellSocks5, ConnectByIpv4AgainstScriptedProxy) {
  const std::string auth = Wire({1, 5}) + "alice" + Wire({5}) + "pa:ss";
  // `sent` also shows where the client gave up: after a failed negotiation it must not contain the
  // CONNECT request. The three bound address types have a granted case each, because each takes a
  // different length off the socket.
  struct Case {
    const char* name;
    ProxyConfig config;
    std::vector<Step> script;
    int result;
    std::string sent;  // every byte the client sent
    std::vector<std::string> lines;
  } cases[] = {
      {"no authentication", Config(), {{3, {kNoAuth}}, {10, {kGranted}}}, 0, kGreeting + kConnect4, {}},
      {"user and password, name as bound address",
       Config("alice", "pa:ss"),
       {{4, {Wire({5, 2})}}, {auth.size(), {Wire({1, 0})}}, {10, {Wire({5, 0, 0, 3, 4}) + "bind" + Wire({0, 80})}}},
       0,
       kGreetingUser + auth + kConnect4,
       {"SOCKS5: Authentication successful"}},
      {"IPv6 bound address",
       Config(),
       {{3, {kNoAuth}}, {10, {Wire({5, 0, 0, 4}) + std::string(16, '\1') + Wire({0, 80})}}},
       0,
       kGreeting + kConnect4,
       {}},
      {"method FF", Config(), {{3, {Wire({5, 0xff})}}}, -1, kGreeting, {"SOCKS5: Unsupported auth method: 0xFF"}},
      {"password asked, none configured",
       Config(),
       {{3, {Wire({5, 2})}}},
       -1,
       kGreeting,
       {"SOCKS5: Server requires authentication but no credentials provided"}},
      {"wrong password",
       Config("alice", "pa:ss"),
       {{4, {Wire({5, 2})}}, {auth.size(), {Wire({1, 1})}}},
       -1,
       kGreetingUser + auth,
       {"SOCKS5: Authentication failed"}},
      {"not a SOCKS5 server", Config(), {{3, {"HTTP/1.0 400\r\n"}}}, -1, kGreeting, {"SOCKS5: Invalid auth response"}},
      {"silent server", Config(), {{3, {}}}, -1, kGreeting, {"SOCKS5: Invalid auth response"}},
      {"refused by the proxy",
       Config(),
       {{3, {kNoAuth}}, {10, {Wire({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
       -1,
       kGreeting + kConnect4,
       {"SOCKS5 IPv4: CONNECT to 192.0.2.7:8080 failed - proxy replied 0x05 (connection refused)"}},
      {"closed after the request",
       Config(),
       {{3, {kNoAuth}}, {10, {}}},
       -1,
       kGreeting + kConnect4,
       {"SOCKS5 IPv4: CONNECT to 192.0.2.7:8080 failed - the proxy closed the connection or did not answer "
        "(it may be unable to reach this destination)"}},
      {"unknown bound address type",
       Config(),
       {{3, {kNoAuth}}, {10, {Wire({5, 0, 0, 9, 0, 0})}}},
       -1,
       kGreeting + kConnect4,
       {"SOCKS5 IPv4: CONNECT to 192.0.2.7:8080 failed - proxy replied 0x00 (unknown error)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fold outlives a case, and a line equal to the last one within 5 s would only be counted,
    // so the expected line would be missing.
    Socks5FailureFold().Reset();
    Lines lines;
    ScriptedPeer peer(c.script);
    uint32_t dest = htonl(0xc0000207);
    EXPECT_EQ(Socks5ConnectIpv4(peer.client(), dest, 8080, c.config), c.result);
    EXPECT_EQ(peer.Finish(), c.sent);
    EXPECT_EQ(lines.Take(), c.lines);
  }
}

TEST(VantrellSocks5, NameAndIpv6FormsAreSilentButFold) {
  Socks5FailureFold().Reset();
  Lines lines;
  {
    // The request takes 16 bytes: 5 up to and including the length byte, 9 for the name and 2 for
    // port 443 (0x01bb).
    ScriptedPeer peer({{3, {kNoAuth}}, {16, {kGranted}}});
    EXPECT_EQ(Socks5ConnectDomain(peer.client(), "game.test", 443, Config()), 0);
    EXPECT_EQ(peer.Finish(), kGreeting + Wire({5, 1, 0, 3, 9}) + "game.test" + Wire({1, 0xbb}));
  }
  {
    ScriptedPeer peer({{3, {kNoAuth}}});
    EXPECT_EQ(Socks5ConnectDomain(peer.client(), "", 443, Config()), -1);
    EXPECT_EQ(peer.Finish(), "") << "an empty name sends nothing";
  }
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  {
    // A rejected method leaves no line in the IPv6 form, whereas the IPv4 form logs it.
    ScriptedPeer peer({{3, {Wire({5, 0xff})}}});
    EXPECT_EQ(Socks5ConnectIpv6(peer.client(), v6, 443, Config()), -1);
  }
  {
    // The request takes 4 + 16 + 2 = 22 bytes. This refusal comes in the CONNECT reply, so it is
    // logged in spite of the silent form and is the only line expected at the end.
    ScriptedPeer peer({{3, {kNoAuth}}, {22, {Wire({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}}});
    EXPECT_EQ(Socks5ConnectIpv6(peer.client(), v6, 443, Config()), -1);
    EXPECT_EQ(peer.Finish(), kGreeting + Wire({5, 1, 0, 4}) +
                                 std::string(reinterpret_cast<const char*>(v6), 16) + Wire({1, 0xbb}));
  }
  EXPECT_EQ(lines.Take(), std::vector<std::string>{
                              "SOCKS5 IPv6: CONNECT to [2001:db8::1]:443 failed - proxy replied 0x02 (not "
                              "allowed by ruleset)"});
}

// The calls at 1000 and 4999 fall within 5 s of the line written at 0 and are counted, and B
// brings out the count of 2. B at 10000 is exactly 5000 after the last written line and so is
// logged; 10001 is counted, and 15001, 5001 after the line at 10000, logs that count of 1 and then
// B.
TEST(VantrellSocks5, FailureFoldCountsRepeatsWithinFiveSeconds) {
  FailureFold fold;
  Lines lines;
  fold.Log("A %s", 0);  // a line that holds a '%' stays as it is
  fold.Log("A %s", 1000);
  fold.Log("A %s", 4999);
  fold.Log("B", 5000);
  fold.Log("B", 10000);
  fold.Log("B", 10001);
  fold.Log("B", 15001);
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{"A %s", "(previous SOCKS5 failure repeated 2 more times)",
                                                     "B", "B", "(previous SOCKS5 failure repeated 1 more times)",
                                                     "B"}));
}

TEST(VantrellSocks5, UdpAssociateTakesOnlyAnIpv4Relay) {
  const std::string request = Wire({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::string reply;
    int result;
    const char* relay;
  } cases[] = {
      {"granted", kGranted, 0, "10.0.0.1:1080"},
      {"relay 0.0.0.0 as sent", Wire({5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39}), 0, "0.0.0.0:12345"},
      {"IPv6 relay", Wire({5, 0, 0, 4}) + std::string(18, '\0'), -1, ""},
      {"name relay", Wire({5, 0, 0, 3, 1, 'x', 0, 1}), -1, ""},
      {"refused", Wire({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{3, {kNoAuth}}, {10, {c.reply}}});
    sockaddr_in relay{};
    ASSERT_EQ(Socks5UdpAssociate(peer.client(), Config(), &relay), c.result);
    // The bytes sent are the same whatever the reply: nothing follows the request, even after a
    // refusal.
    EXPECT_EQ(peer.Finish(), kGreeting + request);
    if (c.result == 0) {
      EXPECT_EQ(Address::V4(relay.sin_addr.s_addr).Text() + ":" + std::to_string(ntohs(relay.sin_port)), c.relay);
    }
  }
}

TEST(VantrellHttpConnect, RequestsRepliesAndTheBytesAfterTheHead) {
  const Address v4 = Address::V4(htonl(0xc0000207));
  uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8};
  b6[15] = 1;
  const Address v6 = Address::V6(b6);
  const std::string plain =
      "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\nProxy-Connection: keep-alive\r\n\r\n";
  ProxyConfig http = Config();
  http.type = ProxyType::kHttp;
  ProxyConfig with_user = http;
  with_user.username = "alice";
  with_user.password = "s3cret";
  // An empty `request` stands for the usual one, built in the loop from the destination and
  // credentials. `early` is compared only when the call succeeds.
  struct Case {
    const char* name;
    ProxyConfig config;
    Address dest;
    std::string domain;
    std::vector<std::string> answer;
    int result;
    std::string request;
    std::string early;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", http, v4, "", {"HTTP/1.1 200 Connection established\r\n\r\n"}, 0, plain, "", {}},
      {"head in two writes, tunnel bytes with the second",
       http,
       v4,
       "",
       {"HTTP/1.1 200 Conn", "ection established\r\nVia: x\r\n\r\nSSH-2.0-first bytes"},
       0,
       plain,
       "SSH-2.0-first bytes",
       {}},
      {"basic credentials",
       with_user,
       v4,
       "",
       {"HTTP/1.0 200 OK\r\n\r\n"},
       0,
       "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost: 192.0.2.7:443\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n",
       "",
       {}},
      {"snooped name",
       http,
       v4,
       "game.test",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       0,
       "CONNECT game.test:443 HTTP/1.1\r\nHost: game.test:443\r\nProxy-Connection: keep-alive\r\n\r\n",
       "",
       {}},
      {"a name that is not a plain host name is never written",
       http,
       v4,
       "x\r\nX-Injected: 1",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       0,
       plain,
       "",
       {}},
      {"IPv6 literal",
       http,
       v6,
       "",
       {"HTTP/1.1 200 OK\r\n\r\n"},
       0,
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: keep-alive\r\n\r\n",
       "",
       {}},
      {"407", with_user, v4, "", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, -1, "", "",
       {"HTTP: CONNECT failed with status 407"}},
      {"not HTTP", http, v4, "", {"SSH-2.0-x\r\n\r\n"}, -1, plain, "", {"HTTP: Invalid response format"}},
      {"IPv6 failures are silent", http, v6, "", {"HTTP/1.1 403 Forbidden\r\n\r\n"}, -1, "", "", {}},
      {"no reply", http, v4, "", {}, -1, plain, "", {"HTTP: Failed to receive response"}},
      {"head without an end within 4,095 bytes",
       http,
       v4,
       "",
       {"HTTP/1.1 200 OK\r\n" + std::string(5000, 'x')},
       -1,
       plain,
       "",
       {"HTTP: Invalid response format"}},
  };
  // The fold needs no reset here, since HttpConnect logs its failures directly.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    // The request's size is read as the client sends it: the script takes
    // one byte and answers once the rest is in.
    std::string expected = c.request;
    if (expected.empty()) {
      std::string authority = c.dest.v6 ? "[2001:db8::1]" : "192.0.2.7";
      expected = "CONNECT " + authority + ":443 HTTP/1.1\r\nHost: " + authority + ":443\r\n" +
                 (c.config.username.empty() ? "" : "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n") +
                 "Proxy-Connection: keep-alive\r\n\r\n";
    }
    // The peer answers only after exactly this many bytes. A shorter request would stall until a
    // time-out, and a longer one would show up in what Finish returns.
    ScriptedPeer peer({{expected.size(), c.answer}});
    // Starts as a marker so that a success without tunnel bytes must be seen to overwrite it with
    // an empty string.
    std::string early = "unset";
    EXPECT_EQ(HttpConnect(peer.client(), c.dest, 443, c.domain, c.config, &early), c.result);
    EXPECT_EQ(peer.Finish(), expected);
    if (c.result == 0) {
      EXPECT_EQ(early, c.early);
    }
    EXPECT_EQ(lines.Take(), c.lines);
  }
}

// The 511 bytes of user name, colon and password encode to 684 characters, and the 255-character
// name appears twice, so the request passes 1,023 before its fixed text is counted. The early
// return also means the null `early` is never used.
TEST(VantrellHttpConnect, OverlongRequestFailsBeforeSending) {
  ProxyConfig c = Config(std::string(255, 'u'), std::string(255, 'p'));
  c.type = ProxyType::kHttp;
  Lines lines;
  ScriptedPeer peer({});
  EXPECT_EQ(HttpConnect(peer.client(), Address::V4(1), 443, std::string(255, 'n'), c, nullptr), -1);
  EXPECT_EQ(peer.Finish(), "");
  EXPECT_EQ(lines.Take(), std::vector<std::string>{
                              "HTTP: CONNECT request too long for the buffer (credentials or host name too long)"});
  // 3,000 characters meet both limits: the input is cut to 2,048, and the encoded text then to
  // 1,020.
  EXPECT_EQ(Base64Credentials(std::string(3000, 'a')).size(), 1020u);
  EXPECT_EQ(Base64Credentials(""), "");
}

TEST(VantrellUdpHeader, EncodeAndDecode) {
  // 22 bytes hold the larger of the two headers, the IPv6 one. Port 9339 is 0x247b, written high
  // byte first.
  uint8_t out[22];
  ASSERT_EQ(EncodeUdpHeader(Address::V4(htonl(0x0a000002)), 9339, out), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), Wire({0, 0, 0, 1, 10, 0, 0, 2, 0x24, 0x7b}));
  uint8_t b6[16] = {0xfd, 0x77};
  b6[15] = 2;
  ASSERT_EQ(EncodeUdpHeader(Address::V6(b6), 53, out), 22u);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(out[20], 0);
  EXPECT_EQ(out[21], 53);

  // 4 + 16 + 2 = 22 bytes, the shortest valid IPv6 datagram; the table cuts one byte off to test
  // the limit.
  const std::string v6_head = Wire({0, 0, 0, 4}) + std::string(reinterpret_cast<char*>(b6), 16) + Wire({0, 53});
  // A header without payload is accepted. The fragment and name cases are 10 bytes long, as long
  // as a valid IPv4 header, so they are dropped for their content and not for their length.
  struct Case {
    const char* name;
    std::string datagram;
    bool ok;
    std::string from;
    size_t header;
  } cases[] = {
      {"IPv4 with payload", Wire({0, 0, 0, 1, 10, 0, 0, 2, 0x24, 0x7b}) + "pong", true, "10.0.0.2:9339", 10},
      {"IPv4 header alone", Wire({0, 0, 0, 1, 10, 0, 0, 2, 0x24, 0x7b}), true, "10.0.0.2:9339", 10},
      {"IPv6 header alone", v6_head, true, "fd77::2:53", 22},
      {"IPv6 one byte short", v6_head.substr(0, 21), false, "", 0},
      {"short", Wire({0, 0, 0, 1, 10, 0, 0, 2, 0x24}), false, "", 0},
      {"fragment", Wire({0, 0, 1, 1, 10, 0, 0, 2, 0x24, 0x7b}), false, "", 0},
      {"name", Wire({0, 0, 0, 3, 1, 'x', 0, 53, 0, 0}), false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpAnswer a;
    ASSERT_EQ(DecodeUdpHeader(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size(), &a), c.ok);
    // After a rejection the fields of the answer are left unchecked, so no test relies on what
    // they hold then.
    if (!c.ok) continue;
    EXPECT_EQ(a.from.Text() + ":" + std::to_string(a.port), c.from);
    EXPECT_EQ(a.header, c.header);
  }
}

}  // namespace
}  // namespace vantrell
