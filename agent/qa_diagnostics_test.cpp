/*
 * Checks the QA helpers that turn on race diagnostics in a proxy profile, write a metadata file
 * about that profile and create a log for the race. The tests start from one shared profile,
 * change one thing in it and compare the result, or look at what was written below temporary
 * directories. Times are passed in, so file names built from them can be compared as fixed text.
 */
#include "agent/qa_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "engine/common/json.h"

namespace tarvo::agent {
namespace {

using corvane::JsonValue;
namespace fs = std::filesystem;

// One race outbound with two paths, as the app sends it.
JsonValue RaceProfile() {
  // The tests reach the race as outbounds[1], so the order matters. Its direct path is null and
  // counts for nothing: mow and relay2 make the two paths that race_paths declares.
  return JsonValue::parse(R"({
    "tarvo_windows_kvzr": {"version": 3, "egress": "tokyo", "probe_only": false, "race_paths": 2},
    "outbounds": [
      {"type": "hysteria2", "tag": "game-transport"},
      {"type": "tarvo-race", "tag": "game-race", "direct": null,
       "mow": {"server": "203.0.113.6", "server_port": 8443}, "relay2": {"server": "203.0.113.7", "server_port": 8443}}
    ]})");
}

// What marks a test installation is a directory name in the path, here CS2-Live-QA-7; a test
// further down uses it in lower case.
constexpr const char* kQAAgent = "/opt/CS2-Live-QA-7/bin/tarvo-win-agent";

// A refusal here is a successful call that leaves the profile alone; errors are kept for profiles
// that can't be read. A missing marker still allows the rewrite, while one that is present must
// have the expected version and a known egress and must not be probe only.
TEST(LocalQARaceDiagnostics, OnlyTheOneEligibleRaceOfATestInstallationIsTurnedOn) {
  struct Case {
    const char* name;
    std::function<void(JsonValue&)> change;
    // The defaults describe an eligible target and agent with no rewrite expected, so a case that
    // gives only a name and a change must be refused because of that change alone.
    std::string target = "cs2.exe";
    std::optional<std::string> agent = kQAAgent;
    bool rewritten = false;
  } cases[] = {
      {"a test installation and cs2", [](JsonValue&) {}, "cs2.exe", kQAAgent, true},
      {"a full Windows path, any case", [](JsonValue&) {}, "C:\\Games\\CS2.EXE", kQAAgent, true},
      {"the A/B probe", [](JsonValue&) {}, "Tarvo.ABProbe.Proxied.exe", kQAAgent, true},
      {"no marker", [](JsonValue& p) { p.erase("tarvo_windows_kvzr"); }, "cs2.exe", kQAAgent, true},
      {"an ordinary installation", [](JsonValue&) {}, "cs2.exe", "/opt/tarvo/bin/tarvo-win-agent"},
      {"the agent's path unknown", [](JsonValue&) {}, "cs2.exe", std::nullopt},
      {"another game", [](JsonValue&) {}, "TslGame.exe"},
      {"probe only", [](JsonValue& p) { p["tarvo_windows_kvzr"]["probe_only"] = true; }},
      {"marker version 2", [](JsonValue& p) { p["tarvo_windows_kvzr"]["version"] = 2; }},
      {"unknown egress", [](JsonValue& p) { p["tarvo_windows_kvzr"]["egress"] = "paris"; }},
      {"two race outbounds", [](JsonValue& p) { p["outbounds"].push_back(p["outbounds"][1]); }},
      {"one path only", [](JsonValue& p) { p["outbounds"][1].erase("mow"); }},
      {"already on", [](JsonValue& p) { p["outbounds"][1]["diagnostics"] = true; }},
  };
  for (const auto& c : cases) {
    JsonValue p = RaceProfile();
    c.change(p);
    std::string text = corvane::DumpJSON(p);
    auto r = EnableLocalQACS2RaceDiagnostics(text, c.target, c.agent);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->override_flag, c.rewritten) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(r->profile, text) << c.name;
      continue;
    }
    // A rewritten profile is compared as parsed JSON, so its spacing is free; an untouched one had
    // to come back byte for byte.
    JsonValue out = JsonValue::parse(r->profile);
    EXPECT_EQ(out["outbounds"][1]["diagnostics"], true) << c.name;
    out["outbounds"][1].erase("diagnostics");
    EXPECT_EQ(out, p) << c.name << ": nothing else changes";
  }
}

// A version of "3" as a string is a type error and fails, unlike the number 2 above, which is well
// formed and merely not eligible. The last two cases have no marker, so the check gets as far as
// the outbounds.
TEST(LocalQARaceDiagnostics, UnreadableProfilesAreRefusedWithTheStepsText) {
  struct Case {
    const char* profile;
    const char* prefix;
  } cases[] = {
      {"{", "inspect local QA race diagnostics profile: "},
      {R"({"tarvo_windows_kvzr": {"version": "3"}})", "inspect local QA race scope marker: "},
      {R"({"tarvo_windows_kvzr": [], "outbounds": []})", "inspect local QA race scope marker: "},
      {R"({"outbounds": {}})", "inspect local QA race outbounds: "},
      {R"({"outbounds": [1]})", "inspect local QA race outbound: "},
  };
  for (const auto& c : cases) {
    auto r = EnableLocalQACS2RaceDiagnostics(c.profile, "cs2.exe", kQAAgent);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_EQ(r.error().Text().rfind(c.prefix, 0), 0u) << r.error().Text();
  }
}

TEST(QADiagnostics, TargetTimestampAndWorkspace) {
  EXPECT_EQ(SelectedQACS2Target({"TslGame.exe", "D:\\x\\Cs2.exe", "cs2.exe"}), "D:\\x\\Cs2.exe");
  EXPECT_EQ(SelectedQACS2Target({"TslGame.exe"}), "");
  // The fraction is padded to nine digits, so 42 ns reads 000000042 and the stamps sort by time as
  // text.
  auto t =
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(42));
  EXPECT_EQ(QATimestamp(t), "20231114T221320.000000042Z");

  tarvo::testing::TempDir dir;
  fs::create_directories(dir.path / "a" / "b" / ".tarvo-workspace.json");  // a directory: not a marker
  // Must run before the marker file is written below. Afterwards the search climbs from b past the
  // directory of that name and finds the root two levels up.
  EXPECT_FALSE(FindTarvoWorkspaceRoot(dir.path / "a" / "b"));
  dir.File(".tarvo-workspace.json", "{}");
  EXPECT_EQ(FindTarvoWorkspaceRoot(dir.path / "a" / "b" / "."), dir.path);
  EXPECT_EQ(QATestResultsDir(dir.path), dir.path / "10_Temporary" / "pc-client-windows" / "test-results");
}

// A path that can't be read gives 0, which matches none of the expected modes, so a missing file
// fails the comparison.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The only file in `dir` whose name starts with `prefix`.
fs::path OnlyFile(const fs::path& dir, const std::string& prefix) {
  fs::path found;
  int n = 0;
  // With an error code a missing directory yields an empty walk and no exception, so the caller
  // gets the empty path, as it does for two or more matches.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path(), ++n;
  }
  return n == 1 ? found : fs::path();
}

TEST(QADiagnostics, MetadataFileInTheWorkspacesTestResults) {
  tarvo::testing::TempDir ws;
  ws.File(".tarvo-workspace.json", "{}");
  fs::create_directories(ws.path / "cs2-live-qa-1" / "bin");
  std::string agent = (ws.path / "cs2-live-qa-1" / "bin" / "tarvo-win-agent").string();
  std::string received = corvane::DumpJSON(RaceProfile());
  auto effective = EnableLocalQACS2RaceDiagnostics(received, "cs2.exe", agent);
  ASSERT_TRUE(effective.ok());
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The call returns an error object that is false on success. The agent's path does two jobs: it
  // shows a test installation and is where the search for the workspace starts.
  ASSERT_FALSE(WriteQARaceProfileMetadata(received, effective->profile, true, agent, now));
  fs::path dir = QATestResultsDir(ws.path);
  fs::path file = dir / "packet-race-profile-20231114T221320.000000000Z.json";
  EXPECT_EQ(
      tarvo::testing::ReadFile(file),
      R"({"race_outbound_count":1,"race_path_count":2,"diagnostics_flags":[false],)"
      R"("effective_diagnostics_flags":[true],"qa_local_diagnostics_override":true,"profile_probe_only":false,)"
      R"("profile_egress":"tokyo","declared_race_path_count":2})"
      "\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);

  // No file outside a test installation, nor without a workspace.
  tarvo::testing::TempDir bare;
  EXPECT_FALSE(WriteQARaceProfileMetadata(received, received, false,
                                          (bare.path / "cs2-live-qa-2" / "a").string(), now));
  EXPECT_FALSE(WriteQARaceProfileMetadata(received, received, false, (ws.path / "agent").string(), now));
  EXPECT_TRUE(fs::is_empty(bare.path));
  EXPECT_EQ(OnlyFile(dir, "packet-race-profile-"), file);
  // Empty lists stay lists.
  auto none = InspectQARaceProfileMetadata(R"({"outbounds": []})");
  ASSERT_TRUE(none.ok());
  EXPECT_NE(EncodeQARaceProfileMetadata(*none).find(R"("diagnostics_flags":[])"), std::string::npos);
}

TEST(QADiagnostics, ScopedRaceLogOnlyForARaceWithDiagnostics) {
  tarvo::testing::TempDir config;
  auto config_dir = [&]() -> corvane::Result<std::string> { return config.path.string(); };
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  JsonValue p = RaceProfile();
  auto none = CreateScopedRaceDiagnosticsLog(corvane::DumpJSON(p), std::nullopt, config_dir, now);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  p["outbounds"][1]["diagnostics"] = true;
  auto made = CreateScopedRaceDiagnosticsLog(corvane::DumpJSON(p), std::nullopt, config_dir, now);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  ASSERT_TRUE(*made);
  fs::path file =
      config.path / "Tarvo" / "Diagnostics" / "packet-race-session-20231114T221320.000000000Z.log";
  EXPECT_EQ(**made, file.string());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(Mode(file), 0600u);
  // The same instant again: the file exists, and is not taken over.
  auto again = CreateScopedRaceDiagnosticsLog(corvane::DumpJSON(p), std::nullopt, config_dir, now);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text().rfind("create scoped race diagnostics file: ", 0), 0u);

  // With a workspace above the agent, the log goes to its test results.
  tarvo::testing::TempDir ws;
  ws.File(".tarvo-workspace.json", "{}");
  // The same instant is no clash here, because the file goes to another directory. Unlike the
  // metadata file, the log asks for no test installation in the agent's path.
  auto in_ws =
      CreateScopedRaceDiagnosticsLog(corvane::DumpJSON(p), (ws.path / "agent").string(), config_dir, now);
  ASSERT_TRUE(in_ws.ok());
  EXPECT_EQ(fs::path(**in_ws).parent_path(), QATestResultsDir(ws.path));

  // A flag of the wrong type is refused, not read as off. The log for this instant already exists,
  // so the error's prefix also shows that the profile is checked before a file is created.
  p["outbounds"][1]["diagnostics"] = "yes";
  auto bad = CreateScopedRaceDiagnosticsLog(corvane::DumpJSON(p), std::nullopt, config_dir, now);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("inspect scoped race diagnostics flag: ", 0), 0u);
}

}  // namespace
}  // namespace tarvo::agent
