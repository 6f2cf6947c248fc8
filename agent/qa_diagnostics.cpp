/*
 * Reads a proxy profile as JSON and, for the game under test, switches on race diagnostics,
 * records facts about the profile and prepares a log file. EnableLocalQACS2RaceDiagnostics turns
 * the received profile into the effective one; WriteQARaceProfileMetadata takes both texts and
 * stores their differences, and CreateScopedRaceDiagnosticsLog looks at the effective one alone.
 * No state is kept between calls: each function parses its text again. A case that does not apply
 * is a success with nothing done, while a member of the wrong JSON kind is an error.
 */
#include "agent/qa_diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "agent/pipe_protocol.h"
#include "base/strings.h"
#include "base/sys_error.h"
#include "engine/common/json.h"
#include "platform/system.h"

namespace tarvo::agent {

namespace {

using corvane::Error;
using corvane::JsonValue;
using corvane::Result;

// A path under a key not listed here is not counted, which affects both the recorded path count
// and whether a race is eligible for the rewrite.
constexpr std::array<const char*, 4> kRacePathKeys = {"direct", "mow", "relay2", "relay3"};
constexpr const char* kRaceType = "tarvo-race";

// A missing "type" or one that is not a string simply means "not a race"; the functions that read
// it through Member report the wrong kind instead.
bool IsRaceOutbound(const JsonValue& o) {
  auto it = o.find("type");
  return it != o.end() && it->is_string() && it->get<std::string>() == kRaceType;
}

// Paths present with a value other than null.
int64_t RacePaths(const JsonValue& o) {
  int64_t n = 0;
  for (const char* key : kRacePathKeys) {
    auto it = o.find(key);
    // With "direct" null, "mow" and "relay2" set and "relay3" absent the count is 2.
    if (it != o.end() && !it->is_null()) ++n;
  }
  return n;
}

// A member read as the type asked; absent and null read as the zero value.
template <typename T>
Error Member(const JsonValue& object, const char* key, T& out) {
  auto it = object.find(key);
  // out is left untouched here, so the zero value comes from the caller, who must initialise the
  // variable.
  if (it == object.end() || it->is_null()) return {};
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else {
    // Whole numbers only: 3 fits, while 3.0 is parsed as a floating-point number and refused.
    fits = it->is_number_integer();
  }
  if (!fits) return Error::New(std::string("\"") + key + "\" is " + corvane::JSONKindName(*it));
  out = it->get<T>();
  return {};
}

// The document's members as the run reads them: an object, with an
// "outbounds" list of objects when present.
Result<JsonValue> ParseProfile(const std::string& text) {
  auto doc = corvane::ParseJSON(text);
  if (!doc) return doc.error();
  // Only the top level is checked here; callers check "outbounds" and its elements themselves.
  if (!doc->is_object()) return Error::New(std::string("profile is ") + corvane::JSONKindName(*doc));
  return doc;
}

// Absent or null gives no error and a null pointer, which callers must test. Otherwise the pointer
// leads into doc, so it is valid only while doc lives. The elements are not checked.
Error CheckOutbounds(const JsonValue& doc, const JsonValue*& outbounds) {
  outbounds = nullptr;
  auto it = doc.find("outbounds");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return Error::New(std::string("\"outbounds\" is ") + corvane::JSONKindName(*it));
  outbounds = &*it;
  return {};
}

std::optional<std::filesystem::path> WorkspaceOf(const std::optional<std::string>& executable) {
  if (!executable) return std::nullopt;
  return FindTarvoWorkspaceRoot(std::filesystem::path(*executable).parent_path());
}

}  // namespace

std::optional<std::filesystem::path> FindTarvoWorkspaceRoot(const std::filesystem::path& start) {
  // Resolves ".." in the text first, so that each parent_path below is a real step up. Symbolic
  // links are not followed by this.
  std::filesystem::path dir = start.lexically_normal();
  for (;;) {
    std::error_code ec;
    auto st = std::filesystem::status(dir / ".tarvo-workspace.json", ec);
    // A directory of that name does not count, and an error such as a missing or unreadable entry
    // is taken as "not here", so the search goes on upwards.
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return dir;
    auto parent = dir.parent_path();
    // At the root, parent_path returns the same path, and without this test the loop would never
    // end. A relative path runs out instead: "a/b", then "a", then empty.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

// Only joins names; the writers below create the directory before they use it.
std::filesystem::path QATestResultsDir(const std::filesystem::path& workspace_root) {
  return workspace_root / "10_Temporary" / "pc-client-windows" / "test-results";
}

bool IsQAInstallation(const std::string& executable) {
  // Any part of the path may hold the mark, in any case. Normalising comes first, so
  // "/ws/cs2-live-qa-3/../app/agent" is judged as "/ws/app/agent" and does not count.
  return ToLower(std::filesystem::path(executable).lexically_normal().string()).find("cs2-live-qa-") !=
         std::string::npos;
}

std::string SelectedQACS2Target(const std::vector<std::string>& targets) {
  for (const auto& t : targets) {
    // Compares the base name but returns the target as it was given.
    if (EqualFold(TargetBaseName(t), "cs2.exe")) return t;
  }
  return "";
}

std::string QATimestamp(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // floor rather than truncation keeps the fraction from going negative before 1970: half a second
  // before the epoch is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0. Fixed widths make names sort by time: 1.5 s after
  // the epoch gives 19700101T000001.500000000Z.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

Result<LocalQARewrite> EnableLocalQACS2RaceDiagnostics(const std::string& profile, const std::string& target,
                                                       const std::optional<std::string>& executable) {
  // Holds the text exactly as received, so the cases that give up return it without a pass through
  // the JSON writer.
  LocalQARewrite unchanged{profile, false};
  // Tested before any parsing, so in an ordinary installation even a malformed profile yields no
  // error here.
  if (!executable || !IsQAInstallation(*executable)) return unchanged;
  std::string base = TargetBaseName(target);
  if (!EqualFold(base, "cs2.exe") && !EqualFold(base, "Tarvo.ABProbe.Proxied.exe")) return unchanged;
  auto doc = ParseProfile(profile);
  if (!doc) return Wrap(doc.error(), "inspect local QA race diagnostics profile");
  if (auto marker = doc->find("tarvo_windows_kvzr"); marker != doc->end() && !marker->is_null()) {
    if (!marker->is_object()) {
      return Error::New(std::string("inspect local QA race scope marker: marker is ") +
                        corvane::JSONKindName(*marker));
    }
    int64_t version = 0;
    std::string egress;
    bool probe_only = false;
    // All three members are read before the loop starts; the first error in the order version,
    // egress, probe_only is the one returned.
    for (Error err : {Member(*marker, "version", version), Member(*marker, "egress", egress),
                      Member(*marker, "probe_only", probe_only)}) {
      if (err) return Wrap(err, "inspect local QA race scope marker");
    }
    static constexpr std::array<const char*, 6> kEgress = {"tokyo",    "moscow",    "warsaw",
                                                           "helsinki", "frankfurt", "novosibirsk"};
    bool known_egress = egress.empty() || std::any_of(kEgress.begin(), kEgress.end(),
                                                      [&](const char* e) { return egress == e; });
    // An absent version reads as 0 and an absent egress as empty, and both pass. Version 3 with
    // "warsaw" passes too; version 2, an unlisted egress or probe_only leaves the profile alone.
    if (probe_only || (version != 0 && version != 3) || !known_egress) return unchanged;
  }
  auto outbounds = doc->find("outbounds");
  if (outbounds == doc->end() || outbounds->is_null()) return unchanged;
  if (!outbounds->is_array()) {
    return Error::New(std::string("inspect local QA race outbounds: \"outbounds\" is ") +
                      corvane::JSONKindName(*outbounds));
  }
  int races = 0, eligible = 0;
  bool set = false;
  for (auto& o : *outbounds) {
    if (!o.is_object()) {
      return Error::New(std::string("inspect local QA race outbound: outbound is ") +
                        corvane::JSONKindName(o));
    }
    if (!IsRaceOutbound(o)) continue;
    ++races;
    // A race with one path or none still counts in races but is never switched on.
    if (RacePaths(o) <= 1) continue;
    ++eligible;
    auto d = o.find("diagnostics");
    // Anything but a true boolean is replaced, including a value of another kind.
    if (d == o.end() || !d->is_boolean() || !d->get<bool>()) {
      o["diagnostics"] = true;
      set = true;
    }
  }
  // The edits were made in the parsed copy, so returning unchanged discards them. Two race
  // outbounds give races 2 and no rewrite; a single one whose flag was already true leaves set
  // false, so override_flag stays false.
  if (!set || races != 1 || eligible != 1) return unchanged;
  return LocalQARewrite{corvane::DumpJSON(*doc), true};
}

Result<QARaceProfileMetadata> InspectQARaceProfileMetadata(const std::string& profile) {
  auto fail = [](const Error& e) { return Wrap(e, "inspect QA profile metadata"); };
  auto doc = ParseProfile(profile);
  if (!doc) return fail(doc.error());
  QARaceProfileMetadata m;
  if (auto marker = doc->find("tarvo_windows_kvzr"); marker != doc->end() && !marker->is_null()) {
    if (!marker->is_object())
      return fail(Error::New(std::string("marker is ") + corvane::JSONKindName(*marker)));
    for (Error err :
         {Member(*marker, "probe_only", m.profile_probe_only), Member(*marker, "egress", m.profile_egress),
          Member(*marker, "race_paths", m.declared_race_path_count)}) {
      if (err) return fail(err);
    }
  }
  const JsonValue* outbounds = nullptr;
  if (Error err = CheckOutbounds(*doc, outbounds)) return fail(err);
  // The marker's values are already in m and are kept even when there are no outbounds.
  if (!outbounds) return m;
  for (const auto& o : *outbounds) {
    if (!o.is_object()) return fail(Error::New(std::string("outbound is ") + corvane::JSONKindName(o)));
    std::string type;
    bool diagnostics = false;
    // Runs for every outbound before the race test, so a "diagnostics" of the wrong kind fails the
    // whole inspection even in an outbound that is no race.
    for (Error err : {Member(o, "type", type), Member(o, "diagnostics", diagnostics)}) {
      if (err) return fail(err);
    }
    if (type != kRaceType) continue;
    ++m.race_outbound_count;
    // Summed over all race outbounds, whereas declared_race_path_count is what the marker claims;
    // the two may differ. The flags get one entry per race outbound, in profile order.
    m.race_path_count += RacePaths(o);
    m.diagnostics_flags.push_back(diagnostics);
  }
  return m;
}

std::string EncodeQARaceProfileMetadata(const QARaceProfileMetadata& m) {
  JsonValue j = JsonValue::object();
  j["race_outbound_count"] = m.race_outbound_count;
  j["race_path_count"] = m.race_path_count;
  // Set to an array first, so that a profile without races is written as [] and the key is still
  // present.
  j["diagnostics_flags"] = JsonValue::array();
  for (bool b : m.diagnostics_flags) j["diagnostics_flags"].push_back(b);
  j["effective_diagnostics_flags"] = JsonValue::array();
  for (bool b : m.effective_diagnostics_flags) j["effective_diagnostics_flags"].push_back(b);
  j["qa_local_diagnostics_override"] = m.qa_local_diagnostics_override;
  j["profile_probe_only"] = m.profile_probe_only;
  j["profile_egress"] = m.profile_egress;
  j["declared_race_path_count"] = m.declared_race_path_count;
  return corvane::DumpJSON(j);
}

Error WriteQARaceProfileMetadata(const std::string& received, const std::string& effective,
                                 bool override_flag, const std::optional<std::string>& executable,
                                 std::chrono::system_clock::time_point now) {
  if (!executable || !IsQAInstallation(*executable)) return {};
  auto root = WorkspaceOf(executable);
  if (!root) return {};
  // Both texts are inspected before the disk is touched, so a profile that fails to parse leaves
  // no directory or file behind.
  auto record = InspectQARaceProfileMetadata(received);
  if (!record) return record.error();
  auto effective_record = InspectQARaceProfileMetadata(effective);
  if (!effective_record) return effective_record.error();
  // Only the flags come from the effective profile; the other facts describe the received one.
  // After a rewrite of one race without a flag, the record holds [false] as received, [true] as
  // effective and the override as true.
  record->effective_diagnostics_flags = effective_record->diagnostics_flags;
  record->qa_local_diagnostics_override = override_flag;
  std::filesystem::path dir = QATestResultsDir(*root);
  if (Error err = platform::MakePrivateDirs(dir.string()))
    return Wrap(err, "create QA profile metadata directory");
  std::string file = (dir / ("packet-race-profile-" + QATimestamp(now) + ".json")).string();
  if (Error err = platform::WritePrivateFile(file, EncodeQARaceProfileMetadata(*record) + "\n")) {
    return Wrap(err, "write QA profile metadata");
  }
  return {};
}

Result<std::optional<std::string>> CreateScopedRaceDiagnosticsLog(
    const std::string& effective, const std::optional<std::string>& executable,
    const std::function<Result<std::string>()>& user_config_dir, std::chrono::system_clock::time_point now) {
  auto fail = [](const Error& e) { return Wrap(e, "inspect scoped race diagnostics flag"); };
  auto doc = ParseProfile(effective);
  if (!doc) return fail(doc.error());
  const JsonValue* outbounds = nullptr;
  if (Error err = CheckOutbounds(*doc, outbounds)) return fail(err);
  bool wanted = false;
  // A null outbounds pointer gives no rounds. The loop stops at the first race with diagnostics
  // on, so the outbounds after it are not checked.
  for (size_t i = 0; outbounds && i < outbounds->size() && !wanted; ++i) {
    const auto& o = (*outbounds)[i];
    if (!o.is_object()) return fail(Error::New(std::string("outbound is ") + corvane::JSONKindName(o)));
    std::string type;
    bool diagnostics = false;
    for (Error err : {Member(o, "type", type), Member(o, "diagnostics", diagnostics)}) {
      if (err) return fail(err);
    }
    wanted = type == kRaceType && diagnostics;
  }
  if (!wanted) return std::optional<std::string>();

  std::filesystem::path dir;
  // A workspace file above the agent is enough here; the path need not carry the test
  // installation's mark. Without an executable path the user's config directory is used.
  if (auto root = WorkspaceOf(executable)) {
    dir = QATestResultsDir(*root);
  } else {
    auto config = user_config_dir();
    if (!config) return Wrap(config.error(), "find user config directory for scoped race diagnostics");
    dir = std::filesystem::path(*config) / "Tarvo" / "Diagnostics";
  }
  if (Error err = platform::MakePrivateDirs(dir.string()))
    return Wrap(err, "create scoped race diagnostics directory");
  std::string file = (dir / ("packet-race-session-" + QATimestamp(now) + ".log")).string();
  // O_EXCL makes an existing file of that name an error, so an earlier log is never reused, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Wrap(SysError("open " + file, errno), "create scoped race diagnostics file");
  // Only the path is returned, so the descriptor is closed again at once.
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno and the report must name the failed close.
    // The file is removed, as the caller gets no path to it.
    int e = errno;
    ::unlink(file.c_str());
    return Wrap(SysError("close " + file, e), "close scoped race diagnostics file");
  }
  return std::optional<std::string>(file);
}

}  // namespace tarvo::agent
