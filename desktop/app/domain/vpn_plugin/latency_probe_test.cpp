// The latency probe against a fake runner on the typed channel, a scripted
// profile fetcher and starter, and an in-process SOCKS5 UDP relay whose echo
// the test times.

#include "desktop/app/domain/vpn_plugin/latency_probe.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "desktop/app/data/services/tarvo_secure_config.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/probe_profile.h"

namespace tarvo::app {
namespace {

using channel::MethodCall;
using channel::Reply;
using Status = WindowsPacketRaceProbeStatus;
using testing::Await;

// A SOCKS5 server with a UDP relay that echoes each datagram back as it came
// (envelope and payload), by script per datagram.
class FakeSocksEcho {
 public:
  struct Echo {
    int delay_ms = 0;
    enum { kEcho, kDrop, kOtherPort, kNonceChanged } how = kEcho;
    // After this echo the relay closes the control connection and, as a
    // relay ends the association with it, echoes nothing more.
    bool close_control_after = false;
  };
  explicit FakeSocksEcho(int port, QByteArray greeting = QByteArray("\x05\x00", 2)) : greeting_(greeting) {
    udp_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    other_.bind(QHostAddress(QHostAddress::LocalHost), 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      QTcpSocket* c = server_.nextPendingConnection();
      control_ = c;
      QObject::connect(c, &QTcpSocket::readyRead, c, [this, c] {
        QByteArray in = c->readAll();
        if (in.startsWith(QByteArray("\x05\x01\x00", 3))) {
          c->write(greeting_);
        } else if (in.startsWith(QByteArray("\x05\x03", 2))) {
          ++associations;
          quint16 p = udp_.localPort();
          c->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00", 8) + QByteArray(1, char(p >> 8)) +
                   QByteArray(1, char(p & 0xFF)));
        }
      });
    });
    server_.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
    QObject::connect(&udp_, &QUdpSocket::readyRead, [this] {
      while (udp_.hasPendingDatagrams()) {
        QNetworkDatagram d = udp_.receiveDatagram();
        Echo e = script.empty() ? Echo{} : script.front();
        if (!script.empty()) script.erase(script.begin());
        ++datagrams;
        QByteArray back = d.data();
        if (closed_) continue;
        if (e.how == Echo::kDrop) {
          if (e.close_control_after && control_) {
            closed_ = true;
            control_->disconnectFromHost();
          }
          continue;
        }
        if (e.how == Echo::kNonceChanged)
          back[back.size() - 1] = static_cast<char>(back[back.size() - 1] ^ 1);
        QUdpSocket* from = e.how == Echo::kOtherPort ? &other_ : &udp_;
        QHostAddress to = d.senderAddress();
        quint16 to_port = static_cast<quint16>(d.senderPort());
        const bool close = e.close_control_after;
        QTimer::singleShot(e.delay_ms, Qt::PreciseTimer, from, [this, from, back, to, to_port, close] {
          if (closed_) return;
          from->writeDatagram(back, to, to_port);
          if (close && control_) {
            closed_ = true;
            control_->disconnectFromHost();
          }
        });
      }
    });
  }
  std::vector<Echo> script;
  int associations = 0;
  int datagrams = 0;

 private:
  QByteArray greeting_;
  QPointer<QTcpSocket> control_;
  bool closed_ = false;
  QTcpServer server_;
  QUdpSocket udp_;
  QUdpSocket other_;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    windows_.SetHandler([this](const MethodCall& call, Reply reply) {
      calls.push_back(call.method);
      if (call.method == "isProxyRunning") return reply.Success(running);
      if (call.method == "stopProxy") {
        running = false;
        return reply.Success(stop_answer);
      }
      if (call.method == "getProxyError") return reply.Success(proxy_error);
      reply.NotImplemented();
    });
  }

  WindowsPacketRaceLatencyResult Measure() {
    auto r = Await<WindowsPacketRaceLatencyResult>(
        [this](auto done) {
          probe.measureAll(
              [this](WindowsRelay relay, Done<Result<std::string>> d) {
                ++fetches;
                auto it = fetched.find(relay);
                Result<std::string> answer =
                    it != fetched.end() ? it->second : Result<std::string>(testing::ProbeProfile(relay));
                QTimer::singleShot(0, [d, answer] { d(answer); });
              },
              [this](const std::string& config, Done<Result<bool>> d) {
                ++starts;
                auto c = nlohmann::ordered_json::parse(config);
                EXPECT_EQ(c["inbounds"].size(), 1u);
                EXPECT_EQ(c["inbounds"][0]["listen"], "127.0.0.1");
                int port = c["inbounds"][0]["listen_port"];
                bool ok = start_answer;
                if (ok) {
                  socks = std::make_unique<FakeSocksEcho>(port, greeting);
                  socks->script = echo_script;
                  running = true;
                }
                QTimer::singleShot(0, [d, ok] { d(ok); });
              },
              done);
        },
        120000);
    EXPECT_TRUE(r.has_value());
    return r ? *r : WindowsPacketRaceLatencyResult{};
  }

  testing::TestApp app_;
  QObject ui_;
  channel::MethodChannel windows_{"tarvo/windows", &ui_};
  VpnServicePlugin plugin{RunnerChannels{&windows_, nullptr}};
  WindowsPacketRaceLatencyProbe probe{plugin};
  bool running = false;
  bool stop_answer = true;
  bool start_answer = true;
  channel::Value proxy_error;
  QByteArray greeting = QByteArray("\x05\x00", 2);
  std::vector<FakeSocksEcho::Echo> echo_script;
  std::map<WindowsRelay, Result<std::string>> fetched;
  std::unique_ptr<FakeSocksEcho> socks;
  std::vector<std::string> calls;
  int fetches = 0;
  int starts = 0;
};

TEST_F(ProbeTest, RunningConnectionStopsTheProbeBeforeAnyFetch) {
  running = true;
  auto r = Measure();
  ASSERT_EQ(r.samples.size(), 6u);
  for (auto& [relay, s] : r.samples)
    EXPECT_EQ(s, (WindowsPacketRaceLatencySample{Status::failed, {}, {}, {}}));
  EXPECT_EQ(r.message, "Остановите Tarvo перед проверкой, чтобы не прерывать активное подключение.");
  EXPECT_EQ(fetches, 0);
}

TEST_F(ProbeTest, RefusedStartEndsTheProbeWithItsCode) {
  start_answer = false;
  proxy_error = " HELPER_NOT_FOUND ";
  auto r = Measure();
  EXPECT_EQ(starts, 1);
  for (auto& [relay, s] : r.samples)
    EXPECT_EQ(s, (WindowsPacketRaceLatencySample{Status::failed, {}, {}, "proxy_start_helper_not_found"}));
  EXPECT_EQ(r.message, "Часть маршрутов пока недоступна для проверки.");

  proxy_error = "helper missing";  // not a runner code word
  r = Measure();
  EXPECT_EQ(r.samples[0].second.code, "proxy_start_failed");
}

TEST_F(ProbeTest, MediansAndTheFourSummaries) {
  // Echoes in 400, 12 and 150 ms give the middle one; each exit's run has its
  // own relay playing the same three delays. The delays lie far apart, so a
  // loaded machine's extra milliseconds never move a round trip past the next.
  echo_script = {{400}, {12}, {150}};
  auto r = Measure();
  for (auto& [relay, s] : r.samples) {
    ASSERT_EQ(s.status, Status::measured) << Info(relay).name;
    EXPECT_GE(*s.milliseconds, 150);
    EXPECT_LT(*s.milliseconds, 400);
  }
  EXPECT_EQ(r.message, std::nullopt);
  EXPECT_EQ(starts, 6);
  EXPECT_FALSE(running);

  // Two answers (40 and 12): the smaller; none: no reply.
  echo_script = {{400}, {12}, {0, FakeSocksEcho::Echo::kDrop}};
  fetched.insert_or_assign(WindowsRelay::tokyo,
                           Result<std::string>(MakeConfigError("Занято", 409, "server_error")));
  r = Measure();
  EXPECT_GE(*r.samples[0].second.milliseconds, 12);
  EXPECT_LT(*r.samples[0].second.milliseconds, 400);
  EXPECT_EQ(r.samples[5].second, (WindowsPacketRaceLatencySample{Status::failed, {}, 409, "server_error"}));
  EXPECT_EQ(r.message, "Часть маршрутов пока недоступна для проверки.");

  // An echo from another port or with one nonce byte changed is no echo.
  using E = FakeSocksEcho::Echo;
  echo_script = {{0, E::kOtherPort}, {0, E::kNonceChanged}, {0, E::kDrop}};
  fetched.clear();
  fetched.insert_or_assign(WindowsRelay::novosibirsk,
                           Result<std::string>(testing::ProbeProfile(WindowsRelay::novosibirsk, 2)));
  // The other exits are refused, so only the first waits out its three attempts.
  for (WindowsRelay relay :
       {WindowsRelay::helsinki, WindowsRelay::warsaw, WindowsRelay::frankfurt, WindowsRelay::tokyo})
    fetched.insert_or_assign(relay, Result<std::string>(MakeConfigError("x", 500, "server_error")));
  QElapsedTimer t;
  t.start();
  r = Measure();
  EXPECT_GE(t.elapsed(), 3 * 1400);  // each attempt waited its whole limit
  EXPECT_EQ(r.samples[0].second.status, Status::noReply);
  EXPECT_EQ(r.samples[1].second,
            (WindowsPacketRaceLatencySample{Status::profileUnavailable, {}, {}, "profile_format_invalid"}));
  EXPECT_EQ(r.message, "Измерение прошло через Packet Race; для части выходов UDP echo не ответил.");

  // All six without a confirmed profile, the codes as the download reports
  // them ("server_" first) and bare.
  const char* unconfirmed[] = {"server_windows_kvzr_region_unavailable", "server_windows_kvzr_route_not_validated",
                               "server_windows_kvzr_race_unavailable",   "windows_kvzr_region_unavailable",
                               "windows_kvzr_route_not_validated",       "windows_kvzr_race_unavailable"};
  for (size_t i = 0; i < 6; ++i)
    fetched.insert_or_assign(kAllRelays[i], Result<std::string>(MakeConfigError("нет", 409, unconfirmed[i])));
  r = Measure();
  for (auto& [relay, s] : r.samples) EXPECT_EQ(s.status, Status::profileUnavailable);
  EXPECT_EQ(r.message, "Сервер пока не выдаёт подтверждённые Packet Race профили для этих выходов.");
}

TEST_F(ProbeTest, RefusedSocksMethodSendsNoDatagram) {
  greeting = QByteArray("\x05\xFF", 2);
  fetched.insert_or_assign(WindowsRelay::novosibirsk,
                           Result<std::string>(MakeConfigError("x", 500, "server_error")));
  for (WindowsRelay relay :
       {WindowsRelay::helsinki, WindowsRelay::warsaw, WindowsRelay::frankfurt, WindowsRelay::tokyo})
    fetched.insert_or_assign(relay, Result<std::string>(MakeConfigError("x", 500, "server_error")));
  auto r = Measure();
  EXPECT_EQ(r.samples[0].second.status, Status::noReply);
  EXPECT_EQ(socks->associations, 0);
  EXPECT_EQ(socks->datagrams, 0);
}

TEST_F(ProbeTest, RunThatCannotBeStoppedAborts) {
  stop_answer = false;
  windows_.SetHandler([this](const MethodCall& call, Reply reply) {
    if (call.method == "isProxyRunning") return reply.Success(running);
    if (call.method == "stopProxy") return reply.Success(false);  // and the run stays
    reply.NotImplemented();
  });
  auto r = Measure();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(r.samples[0].second, (WindowsPacketRaceLatencySample{Status::failed, {}, {}, {}}));
  EXPECT_EQ(r.samples[1].second.code, "probe_not_run");
  EXPECT_EQ(r.message,
            "Не удалось безопасно остановить временную проверку. Остальные выходы не запускались.");
}

// A SOCKS5 peer that stops answering part-way: every read of the echo run is
// bounded, the run answers "no echo", and nothing of it stays behind (a run
// kept alive by its own pending read would hold its sockets, and with them
// its thread's Qt state, for the rest of the process).
TEST(ProbeEchoRun, PeerThatStopsMidHandshakeLeavesNothingBehind) {
  enum class Peer { kSilent, kClosesAtGreeting, kSilentAfterGreeting, kClosesAfterGreeting };
  testing::TestApp app;
  for (Peer peer : {Peer::kSilent, Peer::kClosesAtGreeting, Peer::kSilentAfterGreeting,
                    Peer::kClosesAfterGreeting}) {
    SCOPED_TRACE(static_cast<int>(peer));
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&server, peer] {
      QTcpSocket* c = server.nextPendingConnection();
      QObject::connect(c, &QTcpSocket::readyRead, c, [c, peer] {
        QByteArray in = c->readAll();
        bool greeting = in.startsWith(QByteArray("\x05\x01\x00", 3));
        if (greeting && (peer == Peer::kSilentAfterGreeting || peer == Peer::kClosesAfterGreeting))
          c->write(QByteArray("\x05\x00", 2));
        if ((greeting && peer == Peer::kClosesAtGreeting) || (!greeting && peer == Peer::kClosesAfterGreeting))
          c->disconnectFromHost();
      });
    });
    auto got = Await<std::optional<int>>(
        [&](auto done) { _measureSocks5UdpEcho(server.serverPort(), done); }, 10000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
    testing::Spin(0);  // the run's own deferred answer and deletions
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the echo run outlived its answer";
#endif
  }
}

// The control connection ends after the association is up: what came back
// until then still makes the measurement, and nothing more is waited for.
TEST(ProbeEchoRun, ControlConnectionClosingKeepsTheEchoesReceived) {
  using E = FakeSocksEcho::Echo;
  struct Case {
    const char* what;
    std::vector<E> script;
    int min_ms, below_ms;  // expected range; 0, 0 for no reply
  } cases[] = {
      // Two echoes (150 and 12 ms), then the close: the smaller of the two.
      {"after the second echo", {{150}, {12, E::kEcho, true}}, 12, 150},
      {"after the first echo", {{40, E::kEcho, true}}, 40, 1400},
      {"before any echo", {{0, E::kDrop, true}}, 0, 0},
  };
  testing::TestApp app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTcpServer pick;
    ASSERT_TRUE(pick.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const int port = pick.serverPort();
    pick.close();
    FakeSocksEcho relay(port);
    relay.script = c.script;
    QElapsedTimer t;
    t.start();
    auto got = Await<std::optional<int>>([&](auto done) { _measureSocks5UdpEcho(port, done); }, 10000);
    ASSERT_TRUE(got.has_value());
    if (c.below_ms == 0) {
      EXPECT_EQ(*got, std::nullopt);
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_GE(**got, c.min_ms);
      EXPECT_LT(**got, c.below_ms);
      // The close ends the wait: no attempt sits out its 1400 ms after it.
      EXPECT_LT(t.elapsed(), 1400 + 150 + 12);
    }
  }
}

TEST(ProbeNonce, Shape) {
  std::string a = _makeNonce(2), b = _makeNonce(2);
  ASSERT_EQ(a.size(), 33u);
  EXPECT_EQ(a.substr(0, 10), "TARVO-PR3-");
  EXPECT_EQ(a[16], 2);
  EXPECT_NE(a.substr(17), b.substr(17));
}

}  // namespace
}  // namespace tarvo::app
