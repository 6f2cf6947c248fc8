// The dashboard state against a scripted runner on the typed channel, an
// in-memory secure store and (for the connect flow) the fake account service:
// target lists, stored options, every wording table, the connect and stop
// flow, running-game refreshes, switches and executables, the Steam restart
// and the scan.

#include "desktop/app/dashboard/dashboard_state.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/app/core/log.h"
#include "desktop/app/dashboard/catalogue.h"
#include "desktop/app/dashboard/testing/fixture_prefix.h"
#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"
#include "desktop/app/testing/probe_profile.h"

namespace tarvo::app {
namespace {

using channel::List;
using channel::Map;
using channel::MethodCall;
using channel::Reply;
using channel::Value;
using Names = std::vector<std::string>;
using Mode = WindowsConnectionMode;
namespace fs = std::filesystem;

// A runner whose every method is scripted; an answer may be held back until
// the test lets it go, and unscripted methods have no handler.
class DashRunner {
 public:
  using Handler = std::function<void(const MethodCall&, Reply)>;
  // Both channels share one handler, so calls holds the requests of tarvo/windows and tarvo/vpn in
  // a single order. The script is looked up when a call arrives, so a test can change an answer in
  // the middle of a flow. The lambda captures this, so the runner has to stay where it was built.
  explicit DashRunner(QObject* ui) : windows("tarvo/windows", ui), vpn("tarvo/vpn", ui) {
    auto h = [this](const MethodCall& call, Reply reply) {
      // Recorded before the lookup, so a call nobody scripted still counts in Count and Last.
      calls.push_back(call);
      auto it = handlers.find(call.method);
      if (it == handlers.end()) return reply.NotImplemented();
      it->second(call, std::move(reply));
    };
    windows.SetHandler(h);
    vpn.SetHandler(h);
  }
  // Replaces the method's script; the same value then answers each later call until the next
  // Answer, Fail, Hold or direct change of handlers.
  void Answer(const std::string& method, Value v) {
    handlers[method] = [v](const MethodCall&, Reply r) { r.Success(v); };
  }
  // The code travels as the platform error's code, which is a different outcome from a successful
  // reply of false; several tests below script both and expect different handling.
  void Fail(const std::string& method, const std::string& code) {
    handlers[method] = [code](const MethodCall&, Reply r) { r.Error(code, "failed"); };
  }
  // The next answers of a method wait in a queue until Release.
  void Hold(const std::string& method, Value v) {
    // std::function needs a copyable target, so the reply is moved into a shared_ptr that the
    // queued closure can hold. The script stays in place after Release: a later call of the method
    // is held again until the method gets another answer.
    handlers[method] = [this, v](const MethodCall&, Reply r) {
      held.push_back([v, r = std::make_shared<Reply>(std::move(r))] { r->Success(v); });
    };
  }
  void Release() {
    // The queue is moved out first, because a reply may lead to new calls that are held in turn.
    // These go into the emptied list and wait for the next Release instead of growing the vector
    // under the loop.
    auto h = std::move(held);
    held.clear();
    for (auto& f : h) f();
  }
  int Count(const std::string& method) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.method == method; }));
  }
  // Searches from the newest call back and gives null when the method was not called. The pointer
  // leads into calls, and the next recorded call may move that vector, so read it before running
  // anything else.
  const MethodCall* Last(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == method) return &*it;
    }
    return nullptr;
  }
  // Hands out pointers to the runner's own members, so the runner must outlive each state made
  // from them.
  RunnerChannels channels() { return {&windows, &vpn}; }

  channel::MethodChannel windows;
  channel::MethodChannel vpn;
  std::map<std::string, Handler> handlers;
  std::vector<MethodCall> calls;
  std::vector<std::function<void()>> held;
};

// Anything but a list gives an empty result. The elements of a list must be texts, since AsText is
// dereferenced without a check.
Names TextsOf(const Value& v) {
  Names out;
  if (const List* l = v.AsList()) {
    for (const auto& e : *l) out.push_back(*e.AsText());
  }
  return out;
}

// One row of a process snapshot. The image name is cut from the path, so E:\cs\cs2.exe is reported
// as cs2.exe; a test that needs the two to differ fills runningProcesses itself.
Value Process(int64_t pid, const std::string& path, int64_t created = 100) {
  return Map{{"pid", pid},
             {"imageName", std::string(LastPathPiece(path))},
             {"path", path},
             {"creationTime", created}};
}

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is kept as name, a bar and the text, so a test can match both the log's name and
    // the start of its message. The old sink is remembered because this one captures the fixture.
    previous_log_ = SetLogSink([this](std::string_view name, int, std::string_view line) {
      logs.push_back(std::string(name) + "|" + std::string(line));
    });
    // The starting point is an idle runner: no games running, a null connection mode meaning no
    // connection, and target updates that succeed. Tests override single answers from here.
    runner.Answer("listRunningGameProcesses", List{});
    runner.Answer("getConnectionMode", Value());
    runner.Answer("getProxyTargets", List{});
    runner.Answer("getTunnelTargets", List{});
    runner.Answer("setProxyTargets", true);
    runner.Answer("getProxyError", Value());
  }
  void TearDown() override {
    // A refresh the last step started runs to its end before the screen goes.
    if (state) {
      Settle();
      state->dispose();
    }
    // The sink captures this test object, so it must be taken out before the object is destroyed.
    SetLogSink(previous_log_);
  }

  // Builds a state on the shared runner, store and drives without loading anything. The token is
  // read through a callback at each use, so a test may change it during a flow; changed and
  // environment keep their defaults.
  std::shared_ptr<DashboardState> Make() {
    DashboardServices s;
    s.channels = runner.channels();
    s.store = store;
    s.sessionToken = [this] { return token; };
    s.refreshAccount = [this] { ++account_refreshes; };
    s.files = [this]() -> Result<std::shared_ptr<const WindowsFiles>> { return prefix.Files(); };
    s.notice = [this](const std::string& text) { notices.push_back(text); };
    state = DashboardState::Create(std::move(s));
    return state;
  }
  // A state with its preferences loaded from the store.
  std::shared_ptr<DashboardState> Loaded() {
    Make();
    // The load must answer and set preferencesLoaded even when the store fails;
    // LoadFailureIsWorded comes through here too.
    Run([&](auto done) { state->_loadWindowsGameExecutables(done); });
    EXPECT_TRUE(state->preferencesLoaded);
    return state;
  }
  // A proxy-mode connection adopted from the runner.
  void Connected(Mode m = Mode::proxy) {
    // The mode stays scripted after the check, so the refreshes that follow see the same
    // connection and do not end it.
    runner.Answer("getConnectionMode", m == Mode::proxy ? "proxy" : "tunnel");
    Run([&](auto done) { state->_checkVpnStatus(done); });
    // A failed ASSERT leaves only this helper, not the test that called it, and the wait below is
    // then skipped.
    ASSERT_EQ(state->activeMode, m);
    Settle();
  }
  // Waits out the refresh that a start of the timer runs at once.
  void Settle() {
    while (state->refreshing) testing::Spin(5);
  }
  // Waits for a refresh already under way first, so the one asked for here runs by itself and its
  // result belongs to the answers scripted just before.
  bool Refresh() {
    Settle();
    return Run([&](auto done) { state->_refreshWindowsGameSnapshot(done); });
  }
  // A missing answer fails the test here and is then returned as false. An EXPECT_FALSE around Run
  // therefore does not let an operation that hangs pass.
  bool Run(const std::function<void(Done<bool>)>& op) {
    auto r = testing::Await<bool>(op);
    EXPECT_TRUE(r.has_value()) << "no answer";
    return r.value_or(false);
  }

  // Members are built in this order and destroyed in reverse: the test application exists before
  // the Qt objects and outlasts them, and the runner and the store are still there when the state
  // is destroyed.
  testing::TestApp app_;
  QObject ui_;
  DashRunner runner{&ui_};
  // One store for the whole test, so a second state made in it reads what the first one wrote.
  std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
  testing::FixturePrefix prefix;
  std::string token = "token";
  int account_refreshes = 0;
  std::vector<std::string> notices;
  std::vector<std::string> logs;
  std::shared_ptr<DashboardState> state;
  LogSink previous_log_;
};

// --- target lists and facts ---

TEST_F(DashboardTest, TargetLists) {
  Make();
  auto all = state->_windowsGameTargets(false);
  // The whole catalogue switched on, with no own files and no known paths, gives 99 distinct
  // names. Adding a game or an executable to the catalogue changes this number and the ones
  // derived from it below.
  EXPECT_EQ(all.size(), 99u);
  // Two Call of Duty titles supply cod.exe, but it is listed once.
  EXPECT_EQ(std::count(all.begin(), all.end(), "cod.exe"), 1);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::count(all.begin(), all.end(), "TslGame_BE.exe"), 0);
  // With the alternates the list grows from 99 to 101 names. The tunnel start sends this longer
  // list, the proxy start the shorter one.
  auto tunnel = state->_windowsGameTargets(true);
  EXPECT_EQ(tunnel.size(), 101u);
  EXPECT_EQ(std::count(tunnel.begin(), tunnel.end(), "ExecPubg.exe"), 1);

  // The user's own spelling comes first and wins.
  state->customExecutables = {"C:\\Games\\CS2.EXE"};
  // Names are compared without regard to case: the file name CS2.EXE of the own path takes the
  // place of the catalogue's cs2.exe, so the two do not appear side by side.
  all = state->_windowsGameTargets(false);
  EXPECT_EQ(std::count(all.begin(), all.end(), "CS2.EXE"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "cs2.exe"), 0);

  // Switching off: cod.exe stays while the other Call of Duty supplies it.
  state->disabledGames = {windowsPcGameId("Call of Duty: Warzone"), windowsPcGameId("PUBG: BATTLEGROUNDS")};
  // A name goes only when no enabled game supplies it. With Warzone off, Black Ops 6 still brings
  // cod.exe, while TslGame.exe had PUBG alone.
  all = state->_windowsGameTargets(false);
  EXPECT_EQ(std::count(all.begin(), all.end(), "cod.exe"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "TslGame.exe"), 0);
  tunnel = state->_windowsGameTargets(true);
  EXPECT_EQ(std::count(tunnel.begin(), tunnel.end(), "ExecPubg.exe"), 0);
  state->disabledGames.insert(windowsPcGameId("Call of Duty: Black Ops 6"));
  all = state->_windowsGameTargets(false);
  EXPECT_EQ(std::count(all.begin(), all.end(), "cod.exe"), 0);

  // Known paths add their file names; everything off leaves the own ones.
  state->gamePaths = {{windowsPcGameId("Dota 2"), {"D:\\dota\\dota2_beta.exe"}}};
  all = state->_windowsGameTargets(false);
  EXPECT_EQ(std::count(all.begin(), all.end(), "dota2_beta.exe"), 1);
  // With each catalogue game off, dota2_beta.exe goes as well, because a stored path counts only
  // while its game is on. The user's own files have no game switch and remain.
  for (const auto& t : windowsPcGameTitles()) state->disabledGames.insert(windowsPcGameId(t));
  EXPECT_EQ(state->_windowsGameTargets(true), (Names{"CS2.EXE"}));

  // The signature ignores order and case, so two lists that mean the same targets compare equal
  // and need no update of the runner. B.EXE and a.exe become a.exe and b.exe on two lines: lower
  // case, sorted, joined by a line break.
  EXPECT_EQ(DashboardState::_windowsTargetsSignature({"A.exe", "b.exe"}),
            DashboardState::_windowsTargetsSignature({"B.EXE", "a.exe"}));
  EXPECT_EQ(DashboardState::_windowsTargetsSignature({"B.EXE", "a.exe"}), "a.exe\nb.exe");
}

TEST_F(DashboardTest, FactsPerGame) {
  Make();
  state->gamePaths = {{windowsPcGameId("Rust"), {"C:\\Rust\\RustClient.exe"}}};
  // Process 5 has the stored path in other case and with forward slashes; process 6 has the stored
  // path but a foreign image name; process 7 belongs to a game with no stored path.
  state->runningProcesses = {{5, "RustClient.exe", "c:/rust/rustclient.exe", 1},
                             {6, "other.exe", "C:\\Rust\\RustClient.exe", 1},
                             {7, "cs2.exe", "D:\\cs\\cs2.exe", 1}};
  // Processes 5 and 6 both count as Rust. The second one matches through its path alone, as
  // other.exe is not the game's file name.
  EXPECT_EQ(state->_windowsProcessesForGame("Rust").size(), 2u);
  // The running path equals the stored one once case and slashes are ignored, so a single entry is
  // left, in the stored spelling.
  EXPECT_EQ(state->_windowsPathsForGame("Rust"), (Names{"C:\\Rust\\RustClient.exe"}));
  // Without a stored path the running process supplies it.
  EXPECT_EQ(state->_windowsPathsForGame("Counter-Strike 2"), (Names{"D:\\cs\\cs2.exe"}));
  EXPECT_EQ(state->_windowsTitlesForProcess(state->runningProcesses[1]), (Names{"Rust"}));
  // While activeTargets is unset no rule shows as active, even for games that are running.
  for (const auto& t : windowsPcGameTitles()) EXPECT_FALSE(state->_isWindowsGameRuleActive(t)) << t;
  // The runner's list is matched without regard to case, so RUSTCLIENT.EXE makes Rust's rule
  // active and leaves the other game's alone.
  state->activeTargets = Names{"RUSTCLIENT.EXE"};
  EXPECT_TRUE(state->_isWindowsGameRuleActive("Rust"));
  EXPECT_FALSE(state->_isWindowsGameRuleActive("Counter-Strike 2"));
  state->customExecutables = {"E:\\mine\\tool.exe"};
  auto names = state->_windowsProcessNamesToInspect();
  // 99 candidates, tool.exe, and RustClient.exe as stored: only exact repeats go.
  EXPECT_EQ(names.size(), 101u);
  EXPECT_EQ(names.back(), "RustClient.exe");
  auto view = state->build();
  ASSERT_EQ(view.games.size(), 101u);
  // The item is picked by its position in the list, so reordering the games or inserting one
  // before it would point this check at another game.
  EXPECT_TRUE(view.games[17].running);
  EXPECT_TRUE(view.games[17].ruleActive);
  EXPECT_FALSE(view.canToggleConnection);  // preferences not loaded
  EXPECT_EQ(view.scanProgressText, "Быстрый поиск: папок 0, найдено EXE 0");
  EXPECT_EQ(DashboardProfileName("  ", "neo@example.test"), "neo");
  EXPECT_EQ(DashboardProfileName("", ""), "Игрок Tarvo");
  EXPECT_EQ(DashboardProfileName(" Neo ", "x@y"), "Neo");
}

// --- stored options ---

TEST_F(DashboardTest, StoredOptionsAreReadTolerantly) {
  struct Row {
    std::optional<std::string> stored;
    Mode mode;
    WindowsRelay relay;
    bool restart;
  };
  // Each field is read by itself, and a bad one falls back to its default without spoiling the
  // rest. In the fourth row Tunnel with a capital is not a known mode and "true" in quotes is not
  // a boolean, yet tokyo is still taken.
  const Row rows[] = {
      {std::nullopt, Mode::proxy, WindowsRelay::mow1, false},
      {"not json", Mode::proxy, WindowsRelay::mow1, false},
      {"[]", Mode::proxy, WindowsRelay::mow1, false},
      {R"({"mode":"Tunnel","relay":"tokyo","auto_restart_games":"true"})", Mode::proxy, WindowsRelay::tokyo,
       false},
      {R"({"mode":"tunnel","relay":"helsinki","auto_restart_games":true})", Mode::tunnel,
       WindowsRelay::helsinki, true},
      {R"({"relay":7})", Mode::proxy, WindowsRelay::mow1, false},
  };
  for (const auto& r : rows) {
    // The store is shared by all the rows, so the previous row's entry has to go; the rows without
    // a stored text need the key to be absent.
    store->entries.clear();
    if (r.stored) store->entries[kConnectionOptionsKey] = *r.stored;
    Loaded();
    EXPECT_EQ(state->mode, r.mode) << r.stored.value_or("<none>");
    EXPECT_EQ(state->relay, r.relay) << r.stored.value_or("<none>");
    EXPECT_EQ(state->autoRestartGames, r.restart) << r.stored.value_or("<none>");
    // Loaded replaces the state held by the fixture, so each one is disposed before the next row.
    // TearDown disposes the last one again, so dispose has to bear a second call.
    state->dispose();
  }
}

TEST_F(DashboardTest, RunningConnectionKeepsItsModeOnLoad) {
  store->entries[kConnectionOptionsKey] = R"({"mode":"proxy","relay":"warsaw","auto_restart_games":true})";
  runner.Answer("getConnectionMode", "tunnel");
  Make();
  // The order matters here: the running tunnel is adopted first, and the load that follows must
  // not overwrite its mode with the stored proxy.
  Run([&](auto done) { state->_checkVpnStatus(done); });
  Run([&](auto done) { state->_loadWindowsGameExecutables(done); });
  EXPECT_EQ(state->mode, Mode::tunnel);
  // The exit and the restart option still come from the store, as only the mode is taken from the
  // running connection.
  EXPECT_EQ(state->relay, WindowsRelay::warsaw);
  EXPECT_TRUE(state->autoRestartGames);
  EXPECT_EQ(state->statusMessage, "Туннель включён");
  EXPECT_TRUE(state->refreshTimerRunning());
}

TEST_F(DashboardTest, LoadFailureIsWorded) {
  // The store's failure does not block the screen: the load still finishes, with an empty list and
  // a notice.
  store->fail_with = Error::New("keyring locked");
  Loaded();
  EXPECT_EQ(state->executableNotice, "Не удалось загрузить сохранённый список .exe.");
  EXPECT_TRUE(state->customExecutables.empty());
  ASSERT_FALSE(logs.empty());
  // Only the start of the line is compared, so the error text that follows it may change.
  EXPECT_EQ(logs[0].rfind("TARVO-WINDOWS-GAMES|Could not load selected Windows game executables", 0), 0u);
}

TEST_F(DashboardTest, OptionWritesInOrderAndWhileConnected) {
  Loaded();
  // Two changes made without waiting in between. The second write must land after the first, or
  // the store would end without tokyo; the count of 2 shows that the writes are not merged.
  state->_setWindowsOptions(Mode::tunnel, std::nullopt, std::nullopt);
  state->_setWindowsOptions(std::nullopt, WindowsRelay::tokyo, std::nullopt);
  // Lets the queued writes run on the event loop before the store is read.
  testing::Spin(20);
  EXPECT_EQ(store->entries[kConnectionOptionsKey],
            R"({"mode":"tunnel","relay":"tokyo","auto_restart_games":false})");
  EXPECT_EQ(store->writes, 2);

  state->_setWindowsOptions(Mode::proxy, std::nullopt, std::nullopt);
  Connected(Mode::proxy);
  // The exit cannot change under a running connection, so this call leaves tokyo in place. The
  // restart option below is accepted, and it is saved together with the unchanged exit.
  state->_setWindowsOptions(std::nullopt, WindowsRelay::warsaw, std::nullopt);
  EXPECT_EQ(state->relay, WindowsRelay::tokyo);
  state->_setWindowsOptions(std::nullopt, std::nullopt, true);
  testing::Spin(20);
  EXPECT_TRUE(state->autoRestartGames);
  EXPECT_EQ(store->entries[kConnectionOptionsKey],
            R"({"mode":"proxy","relay":"tokyo","auto_restart_games":true})");

  // A failure text leaves when an option changes with no connection.
  state->activeMode.reset();
  // The connection is taken away by hand, without a stop, so that only the option change can be
  // what clears the failure text.
  state->connected = false;
  state->statusMessage = "Не удалось: x";
  state->_setWindowsOptions(std::nullopt, std::nullopt, false);
  EXPECT_EQ(state->statusMessage, kStoppedText);
}

// --- wording tables ---

TEST(DashboardWording, ProxyStart) {
  // What follows the colon in a code is shown as the reason, so
  // VANTRELL_START_FAILED:relay_ports_busy adds "Причина: relay_ports_busy". A code with no text
  // of its own is appended to the general sentence, and a missing or empty one leaves that
  // sentence bare.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {"ELEVATION_CANCELLED", "Перехват не включён: для WinDivert нужно подтвердить запрос Windows UAC."},
      {"VANTRELL_START_FAILED", "Не удалось запустить WinDivert. V2Ray и системные маршруты не менялись."},
      {"VANTRELL_START_FAILED:relay_ports_busy",
       "Не удалось запустить WinDivert. Причина: relay_ports_busy. V2Ray и системные маршруты не менялись."},
      {"HELPER_NOT_FOUND", "Не найден компонент локального прокси tarvo-win-agent.exe."},
      {"HELPER_PIPE_CONNECT_FAILED",
       "Локальный компонент прокси не ответил. Перезапусти приложение и проверь комплектность файлов."},
      {"HELPER_PIPE_WRITE_FAILED",
       "Локальный компонент прокси не ответил. Перезапусти приложение и проверь комплектность файлов."},
      {"HELPER_NO_START_STATUS",
       "Локальный компонент прокси не ответил. Перезапусти приложение и проверь комплектность файлов."},
      {"INVALID_PROXY_CONFIG", "Сервер вернул профиль, который нельзя запустить в режиме локального прокси."},
      {"HELPER_START_FAILED", "Не удалось запустить локальный компонент прокси (HELPER_START_FAILED)."},
      {"HELPER_PATH_UNAVAILABLE",
       "Не удалось запустить локальный компонент прокси (HELPER_PATH_UNAVAILABLE)."},
      {"CONNECTION_ALREADY_RUNNING",
       "Не удалось запустить локальный SOCKS5-прокси: CONNECTION_ALREADY_RUNNING."},
      {std::nullopt, "Не удалось запустить локальный SOCKS5-прокси."},
      {"", "Не удалось запустить локальный SOCKS5-прокси."},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(DashboardState::_windowsProxyStartFailure(code), text);
}

TEST(DashboardWording, TunnelStart) {
  // The general text, expected both for a code with no text of its own and for no code. Unlike the
  // proxy's general text it does not show the code.
  const std::string other =
      "Не удалось запустить туннель Windows. Проверьте права администратора или вернитесь к прокси.";
  // Several codes share one text where the user's next step is the same, such as the two for a
  // refused elevation or the two for a connection already running.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {"OTHER_VPN_ACTIVE",
       "Не удалось запустить туннель: включён другой VPN. Отключите его вручную или выберите «Прокси»."},
      {"TUN_NETWORK_STATUS_UNKNOWN", "Не удалось проверить состояние сети Windows. Выберите «Прокси»."},
      {"ELEVATION_CANCELLED",
       "Не удалось запустить туннель: подтвердите запрос Windows на права администратора."},
      {"TUN_ELEVATION_REQUIRED",
       "Не удалось запустить туннель: подтвердите запрос Windows на права администратора."},
      {"TUN_TARGETS_REQUIRED", "Не удалось запустить туннель: включите хотя бы одну игру."},
      {"physical_underlay_unavailable", "Не удалось найти активное соединение Wi\u2011Fi или Ethernet."},
      {"TUN_PROFILE_INVALID", "Не удалось загрузить профиль туннеля. Попробуйте прокси или другой вход."},
      {"TUN_INITIALIZATION_FAILED",
       "Не удалось загрузить профиль туннеля. Попробуйте прокси или другой вход."},
      {"TUN_ALREADY_RUNNING", "Не удалось запустить туннель: сначала остановите другое подключение Tarvo."},
      {"CONNECTION_ALREADY_RUNNING",
       "Не удалось запустить туннель: сначала остановите другое подключение Tarvo."},
      {"HELPER_NOT_FOUND", "Не удалось найти компонент туннеля. Переустановите Tarvo."},
      {"TUN_START_FAILED", other},
      {std::nullopt, other},
  };
  for (const auto& [code, text] : rows) EXPECT_EQ(DashboardState::_windowsTunnelStartFailure(code), text);
  // U+2011, not an ASCII hyphen.
  EXPECT_NE(DashboardState::_windowsTunnelStartFailure("physical_underlay_unavailable")
                .find("Wi\xE2\x80\x91"
                      "Fi"),
            std::string::npos);
}

TEST(DashboardWording, LiveTargetUpdate) {
  // Two codes from different interception failures lead to this one text, so the rows below
  // compare against the same constant.
  const std::string vantrell =
      "Локальный прокси запущен, но автоматический перехват игр не обновился. Проверь разрешение Windows на "
      "запуск "
      "WinDivert; правила применяются к именам EXE выбранных игр.";
  EXPECT_EQ(DashboardState::_windowsProxyTargetFailure("VANTRELL_UPDATE_FAILED"), vantrell);
  EXPECT_EQ(DashboardState::_windowsProxyTargetFailure("WFP_REDIRECT_UNAVAILABLE"), vantrell);
  // Any other code is shown in parentheses; with no code the parentheses go too.
  EXPECT_EQ(DashboardState::_windowsProxyTargetFailure("INVALID_TARGETS"),
            "Прокси запущен, но правила перенаправления игр не применились (INVALID_TARGETS).");
  EXPECT_EQ(DashboardState::_windowsProxyTargetFailure(std::nullopt),
            "Прокси запущен, но правила перенаправления игр не применились.");
}

TEST_F(DashboardTest, LatencyExplanations) {
  Make();
  using S = WindowsPacketRaceProbeStatus;
  struct Row {
    WindowsPacketRaceLatencySample sample;
    std::optional<std::string> text;
  };
  // A sample holds the status, the latency, the HTTP status and the code. A failed sample with an
  // HTTP status is worded as a server refusal: server_region_closed loses its prefix, and a
  // missing code at HTTP 500 becomes server_error. The row with profileUnavailable gets its own
  // text whatever its 404 and code say.
  const Row rows[] = {
      {{S::failed, std::nullopt, std::nullopt, "proxy_start_helper_not_found"},
       "Не удалось проверить маршрут: не найден компонент проверки."},
      {{S::failed, std::nullopt, std::nullopt, "probe_udp_echo_failed"},
       "Не удалось проверить маршрут: не завершился UDP-замер."},
      {{S::failed, std::nullopt, 403, "server_region_closed"},
       "Сервер отклонил профиль: HTTP 403 (region_closed)."},
      {{S::failed, std::nullopt, 500, std::nullopt}, "Сервер отклонил профиль: HTTP 500 (server_error)."},
      {{S::failed, std::nullopt, std::nullopt, "weird"}, "Не удалось проверить выбранный маршрут (weird)."},
      {{S::failed, std::nullopt, std::nullopt, std::nullopt},
       "Не удалось проверить выбранный маршрут (probe_failed)."},
      {{S::profileUnavailable, std::nullopt, 404, "x"}, "Выход ещё не подключён к серверному Packet Race."},
      {{S::noReply, std::nullopt, std::nullopt, std::nullopt},
       "UDP echo через выбранный маршрут не ответил."},
      {{S::measured, 42, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& r : rows) {
    state->relaySamples[WindowsRelay::warsaw] = r.sample;
    EXPECT_EQ(state->_windowsLatencyErrorFor(WindowsRelay::warsaw), r.text) << r.text.value_or("<none>");
  }
  // An exit without a sample has nothing to explain, the same as one that was measured.
  EXPECT_EQ(state->_windowsLatencyErrorFor(WindowsRelay::tokyo), std::nullopt);
}

TEST_F(DashboardTest, LatencyCheckGuards) {
  Loaded();
  Connected();
  // An earlier result planted by hand, to show that a refusal because of a running connection
  // happens before the tables are cleared.
  state->relayLatencies[WindowsRelay::mow1] = 12;
  EXPECT_FALSE(Run([&](auto done) { state->_measureWindowsNodeLatency(done); }));
  EXPECT_EQ(state->latencyError,
            "Остановите Tarvo перед проверкой, чтобы не прерывать активное подключение.");
  EXPECT_EQ(state->relayLatencies.size(), 1u);  // the earlier results stay

  // No connection here, but a proxy run of the runner's own.
  state->dispose();
  // The runner now reports no mode, so the new state adopts no connection and the check has to
  // learn of the run from isProxyRunning.
  runner.Answer("getConnectionMode", Value());
  Loaded();
  runner.Answer("isProxyRunning", true);
  EXPECT_FALSE(Run([&](auto done) { state->_measureWindowsNodeLatency(done); }));
  EXPECT_EQ(state->latencyError,
            "Остановите Tarvo перед проверкой, чтобы не прерывать активное подключение.");
  // Signed out: the check clears the tables and says so.
  runner.Answer("isProxyRunning", false);
  token = "  ";
  // A token of blanks counts as signed out, so the check ends before it starts a probe and
  // releases measuringLatency.
  EXPECT_FALSE(Run([&](auto done) { state->_measureWindowsNodeLatency(done); }));
  EXPECT_EQ(state->latencyError, "Войдите в аккаунт Tarvo.");
  EXPECT_FALSE(state->measuringLatency);
}

// --- the connect flow ---

class ConnectFlowTest : public DashboardTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the scripts below replace some of its idle answers.
    DashboardTest::SetUp();
    // The fake service accepts tokens it has issued itself, so the fixture's placeholder is
    // replaced before the flow uses it.
    token = service.Control({{"mint", {{"user", "user@example.test"}}}})["token"];
    service.Control({{"profiles", {{"helsinki", Helsinki()}}}});
    // The runner reports the mode it runs, as the refreshes ask for it.
    runner.handlers["startProxy"] = [this](const MethodCall&, Reply r) {
      // The mode changes before the start is answered, so a refresh triggered by the success
      // already sees the connection. Each of these scripts replaces another method's handler and
      // not its own, so the function that is running is not destroyed under itself.
      runner.Answer("getConnectionMode", "proxy");
      r.Success(true);
    };
    runner.handlers["startTunnel"] = [this](const MethodCall&, Reply r) {
      runner.Answer("getConnectionMode", "tunnel");
      r.Success(true);
    };
    for (const char* stop : {"stopProxy", "stopVpn"}) {
      runner.handlers[stop] = [this](const MethodCall&, Reply r) {
        runner.Answer("getConnectionMode", Value());
        r.Success(true);
      };
    }
    runner.Answer("hasOtherVpnActive", false);
    Loaded();
    // Set directly rather than through _setWindowsOptions, so nothing is written to the store.
    // Helsinki is the exit for which the service has a profile.
    state->relay = WindowsRelay::helsinki;
  }
  static corvane::JsonValue Helsinki() { return corvane::JsonValue::parse(testing::HelsinkiGameProfile()); }
  // The same press connects or stops depending on the state, so tests that press several times
  // rely on the outcome of the press before.
  bool Press() {
    return Run([&](auto done) { state->_toggleVpn(done); });
  }
  // Counts the requests whose path starts with the given text, since the service was started and
  // not since the last press.
  int Requests(const std::string& prefix_path) {
    int n = 0;
    for (const auto& r : service.Requests()) n += r["path"].get<std::string>().rfind(prefix_path, 0) == 0;
    return n;
  }

  testing::FakeAccountService service;
};

TEST_F(ConnectFlowTest, ProxyStartsWithTheTargetListAndStops) {
  std::vector<std::string> statuses;
  EXPECT_TRUE(Press());
  EXPECT_EQ(state->statusMessage, "Прокси включён");
  EXPECT_TRUE(state->connected);
  EXPECT_FALSE(state->connectionBusy);
  const MethodCall* start = runner.Last("startProxy");
  ASSERT_NE(start, nullptr);
  // The start itself carries the proxy's target list, without the alternates.
  EXPECT_EQ(TextsOf(*start->argument.Find("executables")), state->_windowsGameTargets(false));
  // The signature of the list that was sent is kept with the start. The refresh below compares its
  // own list with it, finds them equal and has nothing to send.
  EXPECT_EQ(state->targetsSignature,
            DashboardState::_windowsTargetsSignature(state->_windowsGameTargets(false)));
  EXPECT_EQ(account_refreshes, 1);
  EXPECT_TRUE(state->refreshTimerRunning());
  EXPECT_EQ(Requests("/api/tarvo/device-slot/claim"), 1);

  // The first refresh after a start sends nothing: the list has not changed.
  Refresh();
  EXPECT_EQ(runner.Count("setProxyTargets"), 0);

  EXPECT_TRUE(Press());
  EXPECT_EQ(state->statusMessage, kStoppedText);
  EXPECT_FALSE(state->connected);
  // A stop also ends the periodic refreshes, so nothing asks the runner about a connection that is
  // gone.
  EXPECT_FALSE(state->refreshTimerRunning());
  EXPECT_EQ(runner.Count("stopProxy"), 1);
}

TEST_F(ConnectFlowTest, StepsShowWithAnEllipsis) {
  std::vector<std::string> shown;
  // The state from SetUp has no changed callback, so it is replaced by one that reports each
  // redraw.
  state->dispose();
  DashboardServices s;
  s.channels = runner.channels();
  s.store = store;
  s.sessionToken = [this] { return token; };
  DashboardState* raw = nullptr;
  s.changed = [&shown, &raw] {
    // Redraws also come for changes other than the status text, so repeats in a row are dropped
    // and only the sequence of texts is left. raw is still null while Create runs, so Create must
    // not ask for a redraw.
    if (shown.empty() || shown.back() != raw->statusMessage) shown.push_back(raw->statusMessage);
  };
  state = DashboardState::Create(s);
  raw = state.get();
  Run([&](auto done) { state->_loadWindowsGameExecutables(done); });
  state->relay = WindowsRelay::helsinki;
  Press();
  // The whole sequence is compared, so a step that is added, renamed or shown twice with another
  // text between fails here.
  EXPECT_EQ(shown, (Names{kStoppedText, "Проверяем устройство…", "Закрепляем устройство…",
                          "Загружаем профиль…", "Запускаем прокси…", "Прокси включён"}));
  // The view's callback reads this test's locals: it goes before they do.
  Settle();
  state->dispose();
}

TEST_F(ConnectFlowTest, RaceRefusalIsDownloadedOnceMoreWithoutTheRace) {
  corvane::JsonValue refused = {{"status", 409},
                                {"json", {{"code", "packet_race_unavailable"}, {"message", "нет"}}}};
  // One scripted refusal is used up by the first download; the second download gets the profile
  // from the service as usual, which makes the two requests counted below.
  service.Script("GET /api/tarvo/config/1", corvane::JsonValue::array({refused}));
  EXPECT_TRUE(Press());
  EXPECT_EQ(state->statusMessage, "Прокси включён");
  EXPECT_EQ(Requests("/api/tarvo/config/"), 2);

  Press();  // stop
  // With two refusals the repeat fails as well, and the press ends instead of trying a third time.
  service.Script("GET /api/tarvo/config/1", corvane::JsonValue::array({refused, refused}));
  EXPECT_TRUE(Press());
  EXPECT_EQ(state->statusMessage.rfind("Не удалось получить профиль: ", 0), 0u) << state->statusMessage;
  // The failure names its step without the ellipsis and carries the HTTP status and the server's
  // code with server_ in front: packet_race_unavailable becomes server_packet_race_unavailable.
  EXPECT_NE(state->statusMessage.find(" (Загружаем профиль) [HTTP 409; server_packet_race_unavailable]"),
            std::string::npos)
      << state->statusMessage;
  EXPECT_FALSE(state->connected);
}

TEST_F(ConnectFlowTest, SeatClaimFailureNamesItsStep) {
  service.Script(
      "POST /api/tarvo/device-slot/claim",
      corvane::JsonValue::array(
          {{{"status", 403}, {"json", {{"code", "slots_full"}, {"message", "Все места заняты."}}}}}));
  Press();
  EXPECT_NE(state->statusMessage.find("(Закрепляем устройство) [HTTP 403; "), std::string::npos)
      << state->statusMessage;
  // The seat comes before the start, so without one the runner is not asked to start anything.
  EXPECT_EQ(runner.Count("startProxy"), 0);
}

TEST_F(ConnectFlowTest, StartFailuresAreWordedFromTheRunnersCode) {
  // A start answered with false has no reason of its own; the state asks getProxyError for the
  // code and words that.
  runner.Answer("startProxy", false);
  runner.Answer("getProxyError", "VANTRELL_START_FAILED:relay_ports_busy");
  Press();
  EXPECT_EQ(
      state->statusMessage,
      "Не удалось запустить WinDivert. Причина: relay_ports_busy. V2Ray и системные маршруты не менялись.");
  // With the same refusal but no code, the general sentence is left without a reason.
  runner.Answer("getProxyError", Value());
  Press();
  EXPECT_EQ(state->statusMessage, "Не удалось запустить локальный SOCKS5-прокси.");
  // A platform failure of the start: the wrapper answers false.
  runner.Fail("startProxy", "boom");
  Press();
  EXPECT_EQ(state->statusMessage, "Не удалось запустить локальный SOCKS5-прокси.");
  EXPECT_FALSE(state->connected);
  // A profile that cannot be prepared.
  service.Control({{"profiles", {{"helsinki", {{"outbounds", corvane::JsonValue::array()}}}}}});
  Press();
  EXPECT_EQ(state->statusMessage.rfind("Не удалось подготовить профиль: ", 0), 0u) << state->statusMessage;
}

TEST_F(ConnectFlowTest, TunnelChecks) {
  state->mode = Mode::tunnel;
  // All games off and no own files leave the tunnel without targets.
  for (const auto& t : windowsPcGameTitles()) state->disabledGames.insert(windowsPcGameId(t));
  Press();
  EXPECT_EQ(state->statusMessage, "Не удалось запустить туннель: включите хотя бы одну игру.");
  // The target list is checked before the runner is asked about other VPNs and before a seat is
  // claimed, so a press that cannot succeed costs neither.
  EXPECT_TRUE(runner.calls.empty() || runner.Count("hasOtherVpnActive") == 0);
  EXPECT_EQ(Requests("/api/tarvo/device-slot/claim"), 0);

  state->disabledGames.clear();
  runner.Answer("hasOtherVpnActive", true);
  Press();
  EXPECT_EQ(state->statusMessage, DashboardState::_windowsTunnelStartFailure("OTHER_VPN_ACTIVE"));
  // A null answer means that the network state is unknown. It stops the start just like a known
  // conflict, but with its own text.
  runner.Answer("hasOtherVpnActive", Value());
  Press();
  EXPECT_EQ(state->statusMessage, DashboardState::_windowsTunnelStartFailure("TUN_NETWORK_STATUS_UNKNOWN"));
  runner.Answer("hasOtherVpnActive", false);
  state->autoRestartGames = true;
  EXPECT_TRUE(Press());
  EXPECT_EQ(state->statusMessage, "Туннель включён");
  // A tunnel start records no signature, unlike a proxy start.
  EXPECT_EQ(state->targetsSignature, std::nullopt);
  const MethodCall* start = runner.Last("startTunnel");
  ASSERT_NE(start, nullptr);
  Names sent = TextsOf(*start->argument.Find("executables"));
  // The tunnel's list includes the alternates, so ExecPubg.exe is sent here though the proxy start
  // uses the list without them.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "ExecPubg.exe"), 1);
  EXPECT_EQ(state->restartMessage, std::nullopt);  // no Steam restart in tunnel mode
}

TEST_F(ConnectFlowTest, SignInChangedDuringTheFlow) {
  std::string first = token;
  // An empty handler is still found by the runner's lookup, and calling it would throw. The test
  // thus also relies on the proxy flow not asking about other VPNs.
  runner.handlers["hasOtherVpnActive"] = nullptr;
  // The token changes while the profile downloads.
  service.Script("GET /api/tarvo/config/1",
                 corvane::JsonValue::array({{{"delay_ms", 200}, {"json", Helsinki()}}}));
  // The token changes at 100 ms while the download is held for 200 ms, so the profile arrives for
  // a sign-in that is no longer current. Keep the first time below the second.
  After(100, [this] { token = "other"; });
  Press();
  EXPECT_EQ(state->statusMessage,
            "Не удалось запустить: вход в аккаунт изменился. Проверьте вход и повторите.");
  // The sign-in is compared again before the start, so a profile fetched under the old token does
  // not reach the runner.
  EXPECT_EQ(runner.Count("startProxy"), 0);
}

TEST_F(ConnectFlowTest, StaleSuccessfulStartIsUndone) {
  // Holding the start leaves the press waiting on the runner, the one moment at which the screen
  // can go while a start is still undecided.
  runner.Hold("startProxy", true);
  bool finished = false;
  // Called directly and not through Run, which would wait for an answer that cannot come before
  // Release.
  state->_toggleVpn([&](bool) { finished = true; });
  while (runner.held.empty()) testing::Spin(10);
  state->dispose();  // the screen goes while the runner starts
  runner.Release();
  while (!finished) testing::Spin(10);
  // The late success belongs to a press that is no longer current, so it is undone with a stop;
  // otherwise the runner would go on with a proxy that no screen shows.
  EXPECT_EQ(runner.Count("stopProxy"), 1);
  EXPECT_FALSE(state->connected);
}

TEST_F(ConnectFlowTest, StopThatFailsAsksForTheMode) {
  EXPECT_TRUE(Press());
  // A failed stop does not decide the outcome by itself; the state asks for the mode. Here the
  // runner reports none, so the connection counts as stopped.
  runner.Fail("stopProxy", "x");
  runner.Answer("getConnectionMode", Value());
  Press();
  EXPECT_EQ(state->statusMessage, kStoppedText);
  EXPECT_FALSE(state->connected);

  EXPECT_TRUE(Press());
  // The same question, but the runner still reports the proxy. The connection is kept with its
  // refresh timer, and the text offers another try.
  runner.Answer("stopProxy", false);
  runner.Answer("getConnectionMode", "proxy");
  Press();
  EXPECT_EQ(state->statusMessage, "Не удалось отключить ускорение. Попробуйте ещё раз.");
  EXPECT_TRUE(state->connected);
  EXPECT_TRUE(state->refreshTimerRunning());
}

TEST_F(ConnectFlowTest, SteamRestartCountsAndMessages) {
  fs::path d = prefix.Drive('d');
  fs::path apps = d / "SteamLibrary" / "steamapps";
  // The manifests tie an install folder to an app id: a process under steamapps\common\CS belongs
  // to 730 and one under Dota to 570. The third process below lies outside the library and has no
  // manifest.
  prefix.Put(apps / "appmanifest_730.acf", "\"AppState\" { \"appid\" \"730\" \"installdir\" \"CS\" }");
  prefix.Put(apps / "appmanifest_570.acf", "\"AppState\" { \"appid\" \"570\" \"installdir\" \"Dota\" }");
  runner.Answer("listRunningGameProcesses",
                List{Process(10, "D:\\SteamLibrary\\steamapps\\common\\CS\\cs2.exe"),
                     Process(11, "D:\\SteamLibrary\\steamapps\\common\\Dota\\dota2.exe"),
                     Process(12, "C:\\Games\\r5apex.exe")});
  std::vector<std::string> answers = {"launch_requested_without_proxy", "launch_requested"};
  // Each call takes the next scripted answer from the front, so the list must hold at least as
  // many answers as there are restarts.
  runner.handlers["restartWindowsProxySteamGame"] = [&answers](const MethodCall&, Reply r) {
    std::string a = answers.front();
    answers.erase(answers.begin());
    r.Success(a);
  };
  state->autoRestartGames = true;
  EXPECT_TRUE(Press());
  // The first answer says that the game was launched without the proxy, and the run ends there:
  // the second answer is not used. The message counts that one launch and says that some of the
  // games were not restarted.
  EXPECT_EQ(runner.Count("restartWindowsProxySteamGame"), 1);
  EXPECT_EQ(
      state->restartMessage,
      "Передано в Steam на запуск: 1. Прокси отключился во время перезапуска. Часть игр не перезапущена. При "
      "необходимости перезапустите их вручную.");
  EXPECT_FALSE(state->restartingGames);

  Press();
  answers = {"launch_requested", "launch_failed"};
  state->disabledGames.insert(windowsPcGameId("Apex Legends"));  // its process is left alone, not counted
  EXPECT_TRUE(Press());
  const MethodCall* last = runner.Last("restartWindowsProxySteamGame");
  // Both games are asked for, 730 first and 570 last, so the refusal from the second answer
  // belongs to Dota.
  EXPECT_EQ(*last->argument.Find("appId")->AsInteger(), 570);
  // One launch and one refusal. The sentence about games that were not restarted is missing
  // because the switched-off game is not counted as skipped.
  EXPECT_EQ(state->restartMessage,
            "Передано в Steam на запуск: 1. Steam не принял запуск. Откройте игру вручную.");

  Press();
  runner.Fail("restartWindowsProxySteamGame", "boom");  // the wrapper gives "skipped"
  EXPECT_TRUE(Press());
  // With no launch at all the count is left out instead of being shown as 0.
  EXPECT_EQ(state->restartMessage, "Часть игр не перезапущена. При необходимости перезапустите их вручную.");
}

TEST_F(ConnectFlowTest, LatencyCheckThroughTheProbe) {
  // Only helsinki has a probe profile; its temporary start fails with a code
  // the phrase table knows.
  service.Control(
      {{"profiles",
        {{"helsinki", corvane::JsonValue::parse(testing::ProbeProfile(WindowsRelay::helsinki))}}}});
  runner.Answer("isProxyRunning", false);
  runner.Answer("startProxy", false);
  runner.Answer("getProxyError", "HELPER_NOT_FOUND");
  // The check counts as carried out although no exit could be measured; true tells that it ran,
  // and the failures are in the samples.
  EXPECT_TRUE(Run([&](auto done) { state->_measureWindowsNodeLatency(done); }));
  EXPECT_FALSE(state->measuringLatency);
  // Each of the six exits gets a sample, a latency entry and a status, also when it failed, so the
  // tables can be read without asking whether an exit was tried.
  EXPECT_EQ(state->relaySamples.size(), 6u);
  EXPECT_EQ(state->relayLatencies.size(), 6u);
  EXPECT_EQ(state->relayProbeStatuses.size(), 6u);
  EXPECT_EQ(state->relayLatencyMs, std::nullopt);
  // The explanation shown is the one of the selected exit. HELPER_NOT_FOUND from the temporary
  // start ends in the same text as proxy_start_helper_not_found in the table above.
  EXPECT_EQ(state->latencyError, "Не удалось проверить маршрут: не найден компонент проверки.");
  const MethodCall* start = runner.Last("startProxy");
  ASSERT_NE(start, nullptr);
  // The temporary start for the probe carries an empty target list, so it names no games to
  // redirect.
  EXPECT_TRUE(TextsOf(*start->argument.Find("executables")).empty());
  // Another region now shows its own explanation from the same results.
  state->_setWindowsOptions(std::nullopt, WindowsRelay::tokyo, std::nullopt);
  // Changing the exit rewords the error from the samples already held, without a new check.
  EXPECT_EQ(state->latencyError, state->_windowsLatencyErrorFor(WindowsRelay::tokyo));
  EXPECT_NE(state->latencyError, std::nullopt);

  // A seat refused with 409.
  service.Script(
      "POST /api/tarvo/device-slot/claim",
      corvane::JsonValue::array({{{"status", 409}, {"json", {{"code", "race_pending"}, {"message", "x"}}}}}));
  // A 409 on the seat ends the check before any exit is probed. The tables were cleared by then,
  // so the six samples of the first run are gone too.
  EXPECT_FALSE(Run([&](auto done) { state->_measureWindowsNodeLatency(done); }));
  EXPECT_EQ(state->latencyError, "Сервер пока не выдаёт подтверждённый Packet Race профиль.");
  EXPECT_TRUE(state->relaySamples.empty());
}

// --- running games and live updates ---

TEST_F(DashboardTest, RefreshLearnsPathsAndForcesALiveUpdate) {
  Loaded();
  Connected();
  // An adopted connection has no signature yet: its first refresh sent the list.
  const int sent = runner.Count("setProxyTargets");
  // Two processes with one path in different case. A single path is learned, in the spelling that
  // came first.
  runner.Answer("listRunningGameProcesses",
                List{Process(5, "E:\\cs\\cs2.exe"), Process(6, "e:\\CS\\CS2.EXE")});
  Refresh();
  auto paths = FindGamePaths(state->gamePaths, windowsPcGameId("Counter-Strike 2"));
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(*paths, (Names{"E:\\cs\\cs2.exe"}));
  EXPECT_EQ(WindowsGameProxySelection::decodeGamePaths(store->entries[kGamePathsKey]), state->gamePaths);
  // The name cs2.exe was in the list before, so the signature alone would not have caused an
  // update; learning a path does.
  EXPECT_EQ(runner.Count("setProxyTargets"), sent + 1);  // forced: new paths were learned

  // Unchanged: the timer's refreshes send nothing.
  Refresh();
  Refresh();
  EXPECT_EQ(runner.Count("setProxyTargets"), sent + 1);

  // Eight stored: no ninth.
  Names eight;
  for (int i = 0; i < 8; ++i) eight.push_back("C:\\r" + std::to_string(i) + "\\RustClient.exe");
  // Put into the state directly, so the game starts at the limit of 8 and the running ninth path
  // must be turned away.
  state->gamePaths = {{windowsPcGameId("Rust"), eight}};
  runner.Answer("listRunningGameProcesses", List{Process(7, "C:\\r9\\RustClient.exe")});
  Refresh();
  EXPECT_EQ(*FindGamePaths(state->gamePaths, windowsPcGameId("Rust")), eight);
}

TEST_F(DashboardTest, PathRemovedWhileARefreshWaitsStaysRemoved) {
  store->entries[kGamePathsKey] = WindowsGameProxySelection::encodeGamePaths(
      {{windowsPcGameId("Rust"), {"C:\\Rust\\RustClient.exe", "D:\\Rust\\RustClient.exe"}}});
  Loaded();
  Connected();
  // Holds the refresh at its first question, so the removal below runs while it waits.
  runner.Hold("listRunningGameProcesses", List{Process(5, "E:\\cs\\cs2.exe")});
  bool refreshed = false;
  state->_refreshWindowsGameSnapshot([&](bool) { refreshed = true; });
  while (runner.held.empty()) testing::Spin(5);
  Run([&](auto done) { state->_removeWindowsGameExecutablePath("Rust", "c:\\rust\\rustclient.exe", done); });
  runner.Release();
  while (!refreshed) testing::Spin(5);
  testing::Spin(20);
  const Names rust = {"D:\\Rust\\RustClient.exe"};
  // The refresh adds to the table as it stands after the wait. Had it written back a copy from
  // before, the removed C: path would have returned both here and in the store.
  EXPECT_EQ(*FindGamePaths(state->gamePaths, windowsPcGameId("Rust")), rust);
  auto stored = WindowsGameProxySelection::decodeGamePaths(store->entries[kGamePathsKey]);
  EXPECT_EQ(*FindGamePaths(stored, windowsPcGameId("Rust")), rust);
  // The learned path is not lost either: the store ends with the removal and the addition.
  EXPECT_NE(FindGamePaths(stored, windowsPcGameId("Counter-Strike 2")), nullptr);
}

TEST_F(DashboardTest, LateRefreshAnswersAreDropped) {
  Loaded();
  Connected();
  // The answer held back is the active target list; late.exe would show up in activeTargets if the
  // refresh applied it after the stop.
  runner.Hold("getProxyTargets", List{Value("late.exe")});
  bool refreshed = false;
  state->_refreshWindowsGameSnapshot([&](bool) { refreshed = true; });
  while (runner.held.empty()) testing::Spin(5);
  runner.Answer("stopProxy", true);
  Run([&](auto done) { state->_toggleVpn(done); });  // a stop: the generation moves on
  runner.Release();
  while (!refreshed) testing::Spin(5);
  EXPECT_FALSE(state->connected);
  // Everything the old refresh still brings is dropped, so neither the targets nor the status of
  // the stopped connection comes back.
  EXPECT_EQ(state->activeTargets, std::nullopt);
  EXPECT_EQ(state->statusMessage, kStoppedText);
}

TEST_F(DashboardTest, TunnelConflictEndsTheConnectionAndTheTimer) {
  Loaded();
  Connected(Mode::tunnel);
  ASSERT_TRUE(state->refreshTimerRunning());
  // The connection ended on the runner's side: it reports no mode, and the state asks
  // getProxyError why. The same method gives the reason for a tunnel.
  runner.Answer("getConnectionMode", Value());
  runner.Answer("getProxyError", "TUN_NETWORK_CONFLICT");
  Refresh();
  EXPECT_EQ(state->statusMessage,
            "Не удалось оставить туннель активным: обнаружен другой VPN или Windows не подтвердила состояние "
            "сети.");
  EXPECT_FALSE(state->connected);
  EXPECT_FALSE(state->refreshTimerRunning());

  Connected(Mode::tunnel);
  runner.Answer("getConnectionMode", Value());
  runner.Answer("getProxyError", "TUN_EXITED");
  Refresh();
  // A tunnel lost for another reason gets the general text, which asks the user to connect again.
  EXPECT_EQ(state->statusMessage, "Не удалось оставить туннель активным. Подключитесь снова.");

  Connected(Mode::proxy);
  runner.Answer("getConnectionMode", Value());
  Refresh();
  // A proxy that ended by itself reads as simply stopped. TUN_EXITED is still scripted as the
  // error here and must not be shown for it.
  EXPECT_EQ(state->statusMessage, kStoppedText);
}

TEST_F(DashboardTest, SnapshotAndLiveUpdateFailures) {
  Loaded();
  Connected();
  runner.Fail("listRunningGameProcesses", "E_SNAP");
  Refresh();
  EXPECT_EQ(state->targetNotice, "Не удалось прочитать снимок запущенных процессов Windows.");
  // Without a readable snapshot the active targets are unknown, so they are unset instead of
  // keeping old values that would still mark rules as active.
  EXPECT_EQ(state->activeTargets, std::nullopt);

  runner.Answer("listRunningGameProcesses", List{});
  // A runner that answers false gives a code, which is worded into the notice; an answer of the
  // wrong kind, further down, gets the text for a failed update.
  runner.Answer("setProxyTargets", false);
  runner.Answer("getProxyError", "INVALID_TARGETS");
  Run([&](auto done) { state->_syncWindowsProxyTargets(true, done); });
  EXPECT_EQ(state->targetNotice,
            "Прокси запущен, но правила перенаправления игр не применились (INVALID_TARGETS).");
  runner.Answer("getProxyTargets", 5);  // the wrong kind: a failure of the update
  Run([&](auto done) { state->_syncWindowsProxyTargets(true, done); });
  EXPECT_EQ(
      state->targetNotice,
      "Прокси работает, но не удалось обновить цели игр. Проверь, что WinDivert разрешён Windows и права "
      "администратора доступны.");
}

// --- switches and executables ---

TEST_F(DashboardTest, SwitchingAGameUpdatesTheRunnerAtOnce) {
  Loaded();
  Connected();
  Run([&](auto done) { state->_setWindowsGameEnabled("Dota 2", false, done); });
  Names sent = TextsOf(*runner.Last("setProxyTargets")->argument.Find("executables"));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "dota2.exe"), 0);
  EXPECT_EQ(store->entries[kGameDisabledKey], "[\"" + windowsPcGameId("Dota 2") + "\"]");
  // A switch saves the paths together with the disabled games, so this key is written even though
  // there are no paths.
  EXPECT_EQ(store->entries[kGamePathsKey], "{}");

  store->fail_with = Error::New("locked");
  Run([&](auto done) { state->_setWindowsGameEnabled("Dota 2", true, done); });
  EXPECT_EQ(state->targetNotice, "Не удалось сохранить переключатель игры.");
  // The switch is applied before it is saved, so after a failed write the game is on for this
  // session and the notice says that the choice was not stored.
  EXPECT_TRUE(state->disabledGames.empty());  // the switch stays as set
}

TEST_F(DashboardTest, OwnExecutables) {
  Loaded();
  Names own;
  // Files 0 to 126 make 127, one below the limit, so the pick of 127.exe is the last that fits.
  for (int i = 0; i < 127; ++i) own.push_back("C:\\own\\" + std::to_string(i) + ".exe");
  state->customExecutables = own;
  runner.Answer("pickExecutable", "C:\\own\\127.exe");
  EXPECT_TRUE(Run([&](auto done) { state->_addWindowsGameExecutable(done); }));
  EXPECT_EQ(state->customExecutables.size(), 128u);
  EXPECT_EQ(WindowsGameExecutableSelection::decode(store->entries[kGameExecutablesKey]).size(), 128u);
  int writes = store->writes;

  struct Row {
    Value picked;
    std::optional<std::string> notice;
  };
  // Tried with the list full at 128. File 5 in other case is reported as a duplicate and not as
  // one too many, so that check comes before the limit. The app's own executable is refused like
  // an invalid path, and a cancelled dialog leaves no notice.
  const Row rows[] = {
      {"C:\\own\\128.exe", "Можно сохранить не более 128 файлов."},
      {"c:\\OWN\\5.EXE", "Этот .exe уже добавлен."},
      {"C:\\Tarvo\\tarvo_app.exe", "Выбери существующий абсолютный путь к файлу .exe."},
      {"relative.exe", "Выбери существующий абсолютный путь к файлу .exe."},
      {Value(), std::nullopt},  // the dialog cancelled
  };
  for (const auto& r : rows) {
    runner.Answer("pickExecutable", r.picked);
    Run([&](auto done) { state->_addWindowsGameExecutable(done); });
    EXPECT_EQ(state->executableNotice, r.notice);
    // editingExecutables is held while the dialog is open and must be released on each way out,
    // also after a refusal or a cancel.
    EXPECT_FALSE(state->editingExecutables);
  }
  // None of the rows may reach the store: refusals are decided before the write.
  EXPECT_EQ(store->writes, writes);

  // The path is matched without regard to case. The removal also brings the list below the limit,
  // so the last pick of this test gets as far as the failing store.
  Run([&](auto done) { state->_removeWindowsGameExecutable("C:\\OWN\\0.exe", done); });
  EXPECT_EQ(state->customExecutables.size(), 127u);
  store->fail_with = Error::New("locked");
  Run([&](auto done) { state->_removeWindowsGameExecutable("C:\\own\\1.exe", done); });
  EXPECT_EQ(state->executableNotice, "Не удалось обновить сохранённый список .exe.");
  runner.Answer("pickExecutable", "C:\\own\\new.exe");
  Run([&](auto done) { state->_addWindowsGameExecutable(done); });
  EXPECT_EQ(state->executableNotice, "Не удалось сохранить .exe. Повтори выбор файла.");
}

TEST_F(DashboardTest, GamePaths) {
  Loaded();
  Connected();
  for (int i = 0; i < 8; ++i) {
    runner.Answer("pickExecutable", "C:\\d" + std::to_string(i) + "\\dota2.exe");
    // Eight files of the same name in different folders are eight paths of one game.
    EXPECT_TRUE(Run([&](auto done) { state->_pickWindowsGameExecutable("Dota 2", done); }));
  }
  int updates = runner.Count("setProxyTargets");
  runner.Answer("pickExecutable", "C:\\d8\\dota2.exe");
  Run([&](auto done) { state->_pickWindowsGameExecutable("Dota 2", done); });
  EXPECT_EQ(state->executableNotice, "Для одной игры можно сохранить не более 8 файлов.");
  // The refused ninth path changes nothing, so the runner gets no update for it.
  EXPECT_EQ(runner.Count("setProxyTargets"), updates);
  // One it already has: accepted silently, and still a forced update.
  runner.Answer("pickExecutable", "c:\\D3\\DOTA2.EXE");
  EXPECT_TRUE(Run([&](auto done) { state->_pickWindowsGameExecutable("Dota 2", done); }));
  EXPECT_EQ(state->executableNotice, std::nullopt);
  EXPECT_EQ(runner.Count("setProxyTargets"), updates + 1);
  EXPECT_EQ(FindGamePaths(state->gamePaths, windowsPcGameId("Dota 2"))->size(), 8u);

  for (int i = 0; i < 8; ++i) {
    Run([&](auto done) {
      state->_removeWindowsGameExecutablePath("Dota 2", "C:\\D" + std::to_string(i) + "\\dota2.exe", done);
    });
  }
  // The game's entry goes with its last path instead of staying with an empty list, which is why
  // the store ends with an empty object.
  EXPECT_EQ(FindGamePaths(state->gamePaths, windowsPcGameId("Dota 2")), nullptr);
  EXPECT_EQ(store->entries[kGamePathsKey], "{}");
  store->fail_with = Error::New("locked");
  state->gamePaths = {{windowsPcGameId("Rust"), {"C:\\r\\RustClient.exe"}}};
  Run([&](auto done) { state->_removeWindowsGameExecutablePath("Rust", "C:\\r\\RustClient.exe", done); });
  EXPECT_EQ(state->targetNotice, "Не удалось сохранить удаление EXE.");
  // The removal holds in memory although saving it failed, as with the game switch.
  EXPECT_TRUE(state->gamePaths.empty());
}

// --- the scan ---

TEST_F(DashboardTest, QuickScanMergesAndStores) {
  fs::path c = prefix.Drive('c');
  fs::path d = prefix.Drive('d');
  // The doubled backslashes are escapes of the file format itself, so the listed folder is
  // D:\SteamLibrary. The second library is on a drive that is not set up here, and it must not
  // spoil the search of the first.
  prefix.Put(
      c / "Program Files (x86)" / "Steam" / "steamapps" / "libraryfolders.vdf",
      "\"libraryfolders\" { \"1\" { \"path\" \"D:\\\\SteamLibrary\" } \"2\" { \"path\" \"E:\\\\Games\" } }");
  prefix.Put(d / "SteamLibrary" / "steamapps" / "common" / "Rust" / "RustClient.exe");
  runner.Answer("listFixedDrives", List{Value("C:\\"), Value("D:\\")});
  Loaded();
  EXPECT_TRUE(Run([&](auto done) { state->_scanWindowsGameInstallations(false, done); }));
  // The path found is stored in its Windows form, with drive letter and backslashes, whatever the
  // folders behind the test's drives are called.
  EXPECT_EQ(*FindGamePaths(state->gamePaths, windowsPcGameId("Rust")),
            (Names{"D:\\SteamLibrary\\steamapps\\common\\Rust\\RustClient.exe"}));
  EXPECT_EQ(WindowsGameProxySelection::decodeGamePaths(store->entries[kGamePathsKey]), state->gamePaths);
  EXPECT_EQ(state->scanFoundCount, 1);
  EXPECT_FALSE(state->scanning);
  EXPECT_TRUE(notices.empty());

  // Nothing new: no write; a deep scan that finds nothing says so.
  fs::remove(d / "SteamLibrary" / "steamapps" / "common" / "Rust" / "RustClient.exe");
  int writes = store->writes;
  Run([&](auto done) { state->_scanWindowsGameInstallations(true, done); });
  EXPECT_EQ(store->writes, writes);
  EXPECT_EQ(notices, (Names{"Игры не найдены. Укажите файл .exe в каталоге."}));
}

TEST_F(DashboardTest, ScanNoticesAndFailures) {
  prefix.Drive('c');
  runner.Answer("listFixedDrives", List{Value("C:\\")});
  Loaded();
  Run([&](auto done) { state->_scanWindowsGameInstallations(false, done); });
  // An empty quick scan points to the deep one, while an empty deep scan, as above, asks for the
  // file itself.
  EXPECT_EQ(notices.back(), "Стандартные папки игр не найдены. Попробуйте глубокий поиск.");
  // No fixed drives at all is a failure and not an empty result, so the notice differs and the
  // reason goes to the log.
  runner.Answer("listFixedDrives", List{});
  Run([&](auto done) { state->_scanWindowsGameInstallations(false, done); });
  EXPECT_EQ(notices.back(), "Не удалось выполнить поиск. Проверьте доступ к дискам и повторите.");
  EXPECT_NE(logs.back().find(
                "Windows game installation search failed: Windows did not report any fixed local drives."),
            std::string::npos);
  EXPECT_FALSE(state->scanning);
}

TEST_F(DashboardTest, StoppedScanIsMergedWithoutANotice) {
  fs::path c = prefix.Drive('c');
  for (int i = 0; i < 200; ++i) {
    // 200 folders with 100 each make 20000 at the lowest level, enough for the scan to be still
    // running when it is told to stop.
    for (int j = 0; j < 100; ++j) fs::create_directories(c / "Games" / std::to_string(i) / std::to_string(j));
  }
  runner.Answer("listFixedDrives", List{Value("C:\\")});
  Loaded();
  bool done_flag = false;
  state->_scanWindowsGameInstallations(true, [&](bool) { done_flag = true; });
  // The flag is set before the operation's first wait, so the view can show the scan at once and
  // the cancel on the next line has something to stop.
  EXPECT_TRUE(state->scanning);
  state->_cancelWindowsGameScan();
  while (!done_flag) testing::Spin(10);
  // Nothing was found, but the user ended the search, so the advice for an empty result is left
  // out.
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(state->scanning);
  EXPECT_FALSE(state->cancellingScan);
  // A full walk would have to visit the 20000 lowest folders and their parents, so a smaller count
  // shows that the scan ended early.
  EXPECT_LT(state->scanDirectoryCount, 20000);
}

}  // namespace
}  // namespace tarvo::app
