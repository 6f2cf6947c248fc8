// The owner of a Windows game's sockets under the real Wine, as a process
// rule sees it: Wine connects inside the prefix's server, and the game holds
// a connection only from its first send, yet a rule naming game.exe finds the
// game for each connection the moment it is accepted. Label peer; skipped
// where wine64 or mingw-w64 is missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "engine/adapter/service_map.h"
#include "engine/common/process/searcher.h"
#include "engine/route/rule/rule.h"
#include "engine/testing/option_codec.h"
#include "platform/testing/wine.h"

namespace corvane::process {
namespace {

Socksaddr PeerOf(const sockaddr_in& a) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &a.sin_addr, 4);
  return Socksaddr(IPAddr::From4(b), ntohs(a.sin_port));
}

TEST(WineSearcher, AGameConnectionIsTheGamesWhileOnlyItsServerHoldsIt) {
  tarvo::testing::TempDir dir;
  const auto game = std::filesystem::weakly_canonical(dir.path) / "game.exe";
  if (auto why =
          tarvo::platform::testing::BuildWindowsProgram(TARVO_WINE_GAME_SOURCE, game, "-lws2_32 -lmswsock");
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  tarvo::platform::testing::WinePrefixFixture wine(dir.path);
  if (!wine.missing().empty()) GTEST_SKIP() << wine.missing();

  // What the router tells the searcher its process_name rule selects.
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  std::vector<option::Rule> rules(1);
  ASSERT_EQ(option::testing::DecodeText(ctx, R"({"process_name":"game.exe","outbound":"proxy"})", rules[0]),
            "");
  auto selects = rule::NewProcessSelector(rules, {});
  ASSERT_TRUE(selects) << selects.error().Text();
  auto searcher = NewSearcher(Config{nullptr, nullptr, *selects});
  ASSERT_TRUE(searcher.ok()) << searcher.error().Text();

  int listener = tarvo::testing::Bound(SOCK_STREAM, "127.0.0.1");
  ASSERT_EQ(::listen(listener, 8), 0);
  int udp = tarvo::testing::Bound(SOCK_DGRAM, "127.0.0.1");
  const std::string command =
      wine.Command(game.string() + " 127.0.0.1 " + std::to_string(tarvo::testing::LocalPort(listener)) + " " +
                       std::to_string(tarvo::testing::LocalPort(udp)) + " 2 0 1000",
                   60) +
      " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> run(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(run);
  timeval limit{30, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto expect_game = [&](const char* network, const Socksaddr& peer) {
    auto owner = FindProcessInfo(**searcher, Context::Background(), network, peer, Socksaddr());
    ASSERT_TRUE(owner.ok()) << network << " " << peer.String() << ": " << owner.error().Text();
    EXPECT_EQ(std::filesystem::path(owner->process_path).filename(), "game.exe")
        << network << " " << owner->process_path;
  };
  // Two rounds of a blocking connect, a non-blocking one and ConnectEx, then
  // a datagram; each answered only after its owner was looked up.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0) << "the game connects";
      expect_game("tcp", PeerOf(peer));
      char line[64];
      ASSERT_GT(::recv(conn, line, sizeof line, 0), 0);
      ASSERT_EQ(::send(conn, "tcp\n", 4, MSG_NOSIGNAL), 4);
      ::close(conn);
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char datagram[64];
    ASSERT_GT(::recvfrom(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    expect_game("udp", PeerOf(peer));
    ASSERT_EQ(::sendto(udp, "udp\n", 4, 0, reinterpret_cast<sockaddr*>(&peer), len), 4);
  }
  std::string out;
  char buf[256];
  while (size_t n = ::fread(buf, 1, sizeof buf, run.get())) out.append(buf, n);
  std::erase(out, '\r');  // a Windows console's line ends
  EXPECT_EQ(out,
            "blocking ok tcp\nnonblocking ok tcp\nconnectex ok tcp\nudp ok udp\n"
            "blocking ok tcp\nnonblocking ok tcp\nconnectex ok tcp\nudp ok udp\n");
  ::close(listener);
  ::close(udp);
}

}  // namespace
}  // namespace corvane::process
