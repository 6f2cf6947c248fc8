/*
 * Sends proxy, tunnel, game and VPN operations to the runner as named channel calls and hands the
 * decoded answers to done callbacks. Requests pass through CallRunner; BoolCall and ListCall add
 * shared decoding on top, while operations with rules of their own decode in a local callback. The
 * plugin object holds only its channels, so no answer is remembered between calls. The device
 * identity bypasses the channels: it reads the secure store, and makes and writes a fresh id when
 * the stored one is too short.
 */
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"

#include <openssl/rand.h>

#include <QSysInfo>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "desktop/app/core/log.h"

namespace tarvo::app {

using channel::List;
using channel::Map;
using channel::MethodResult;
using channel::Value;

std::string ChannelFailure::Text() const {
  if (kind == Kind::kMissingHandler) return "no handler for the method";
  return "runner error " + code + ": " + message;
}

namespace {

using Kind = MethodResult::Kind;

// Calls the method; a missing channel counts as a missing handler.
void CallRunner(channel::MethodChannel* ch, const char* method, Value arg,
                std::function<void(const MethodResult&)> on_result) {
  // The zero timer answers from the event loop, so done never runs before the calling operation
  // has returned. It needs a running Qt event loop on this thread to fire.
  if (ch == nullptr) {
    QTimer::singleShot(0, [on_result = std::move(on_result)] { on_result(MethodResult{}); });
    return;
  }
  ch->Invoke(method, std::move(arg), std::move(on_result));
}

// Meant for results that are not a success: whatever is not kError, a success included, would come
// out as a missing handler.
Error Failure(const MethodResult& r) {
  auto kind =
      r.kind == Kind::kError ? ChannelFailure::Kind::kPlatform : ChannelFailure::Kind::kMissingHandler;
  return Error(std::make_shared<ChannelFailure>(kind, r.code, r.message));
}

Error WrongKind(const char* method, const char* expected) {
  return Errorf("{}: the runner's answer is not {}", method, expected);
}

// A bool answer; none counts as false.
Result<bool> BoolAnswer(const char* method, const Value& v) {
  // A null answer is an ordinary false, while a value of another type, such as the text "yes", is
  // an error.
  if (v.IsNull()) return false;
  if (const bool* b = v.AsBool()) return *b;
  return WrongKind(method, "a bool");
}

std::string PlatformCode(const MethodResult& r) { return r.code; }

List TextList(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.emplace_back(s);
  return list;
}

// Keeps null apart from an empty list: null gives nullopt, an empty list gives an empty vector.
// Entries that are not text are skipped without an error, so the result can be shorter than the
// runner's list.
Result<std::optional<std::vector<std::string>>> TextEntries(const char* method, const Value& v) {
  if (v.IsNull()) return std::optional<std::vector<std::string>>();
  const List* list = v.AsList();
  if (list == nullptr) return WrongKind(method, "a list");
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (const std::string* s = e.AsText()) out.push_back(*s);
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Every bool-valued method whose two channel failures both answer false;
// log_line, when given, goes to log at the severe level on a platform error.
void BoolCall(channel::MethodChannel* ch, const char* method, Value arg, const char* log,
              const char* log_line, Done<Result<bool>> done) {
  // The lambda keeps method, log and log_line as bare pointers until the answer arrives, so
  // callers must pass strings that live that long, such as literals.
  CallRunner(ch, method, std::move(arg),
             [method, log, log_line, done = std::move(done)](const MethodResult& r) {
               if (r.kind == Kind::kSuccess) return done(BoolAnswer(method, r.value));
               // Only a platform error can be logged; a missing handler turns into false silently.
               // The line carries the runner's code but not its message.
               if (r.kind == Kind::kError && log_line != nullptr)
                 Log(log, kLevelSevere, std::string(log_line) + PlatformCode(r));
               done(false);
             });
}

// The game library's list queries: no handler or no answer give an empty
// list; a platform error is logged as a warning and reaches the caller;
// entries that keep() refuses are dropped, the rest stay in order.
template <typename T>
void ListCall(channel::MethodChannel* ch, const char* method, Value arg, const char* log_line,
              std::function<std::optional<T>(const Value&)> keep, Done<Result<std::vector<T>>> done) {
  CallRunner(ch, method, std::move(arg),
             [method, log_line, keep = std::move(keep), done = std::move(done)](const MethodResult& r) {
               // The order matters: both failures are settled before the value is read, so a null
               // value below can only come from a successful call.
               if (r.kind == Kind::kNotImplemented) return done(std::vector<T>());
               if (r.kind == Kind::kError) {
                 Log(kGamesLog, kLevelWarning, log_line + r.code);
                 return done(Failure(r));
               }
               if (r.value.IsNull()) return done(std::vector<T>());
               const List* list = r.value.AsList();
               if (list == nullptr) return done(WrongKind(method, "a list"));
               std::vector<T> out;
               for (const auto& e : *list) {
                 // keep both filters and converts: nullopt drops the entry, a value is moved into
                 // the result.
                 if (auto v = keep(e)) out.push_back(std::move(*v));
               }
               done(std::move(out));
             });
}

}  // namespace

// Lenient by field: a key that is missing or holds another type leaves the default, so a numeric
// path becomes an empty string and a missing pid stays 0. Callers must check the fields they
// depend on.
WindowsRunningGameProcess WindowsRunningGameProcess::fromChannelMap(const Value& map) {
  WindowsRunningGameProcess p;
  if (const Value* v = map.Find("pid"); v && v->AsInteger()) p.pid = *v->AsInteger();
  if (const Value* v = map.Find("imageName"); v && v->AsText()) p.imageName = *v->AsText();
  if (const Value* v = map.Find("path"); v && v->AsText()) p.path = *v->AsText();
  if (const Value* v = map.Find("creationTime"); v && v->AsInteger()) p.creationTime = *v->AsInteger();
  return p;
}

// nullopt covers a null answer, a platform error and a missing handler alike, so the caller can't
// tell "no proxy error" from "could not ask".
void VpnServicePlugin::getWindowsProxyError(Done<Result<std::optional<std::string>>> done) const {
  CallRunner(channels_.windows, "getProxyError", {}, [done = std::move(done)](const MethodResult& r) {
    if (r.kind != Kind::kSuccess || r.value.IsNull()) return done(std::optional<std::string>());
    if (const std::string* s = r.value.AsText()) return done(std::optional<std::string>(*s));
    done(WrongKind("getProxyError", "text"));
  });
}

void VpnServicePlugin::setWindowsProxyTargets(const std::vector<std::string>& executables,
                                              Done<Result<bool>> done) const {
  BoolCall(channels_.windows, "setProxyTargets", Map{{"executables", TextList(executables)}}, kProxyLog,
           "Live Windows proxy target update failed; platform code=", std::move(done));
}

void VpnServicePlugin::getWindowsFixedDrives(Done<Result<std::vector<std::string>>> done) const {
  ListCall<std::string>(
      channels_.windows, "listFixedDrives", {}, "Windows local-drive enumeration failed; platform code=",
      [](const Value& e) -> std::optional<std::string> {
        // The size test comes first and keeps the three index reads in range. "C:\" passes; "c:\"
        // fails on the letter and "D:" on the length.
        const std::string* s = e.AsText();
        // Exactly a capital letter, a colon and a backslash.
        if (s && s->size() == 3 && (*s)[0] >= 'A' && (*s)[0] <= 'Z' && (*s)[1] == ':' && (*s)[2] == '\\')
          return *s;
        return std::nullopt;
      },
      std::move(done));
}

// A failed query gives nullopt and logs nothing; an empty vector means the runner did answer, with
// no text entries in its list.
void VpnServicePlugin::getActiveWindowsTunnelExecutables(
    Done<Result<std::optional<std::vector<std::string>>>> done) const {
  CallRunner(channels_.windows, "getTunnelTargets", {}, [done = std::move(done)](const MethodResult& r) {
    if (r.kind != Kind::kSuccess) return done(std::optional<std::vector<std::string>>());
    done(TextEntries("getTunnelTargets", r.value));
  });
}

void VpnServicePlugin::getActiveProxyExecutables(
    Done<Result<std::optional<std::vector<std::string>>>> done) const {
  CallRunner(channels_.windows, "getProxyTargets", {}, [done = std::move(done)](const MethodResult& r) {
    if (r.kind != Kind::kSuccess) return done(std::optional<std::vector<std::string>>());
    done(TextEntries("getProxyTargets", r.value));
  });
}

void VpnServicePlugin::getWindowsConnectionMode(
    Done<Result<std::optional<WindowsConnectionMode>>> done) const {
  using Mode = std::optional<WindowsConnectionMode>;
  // The callback holds a copy of the plugin, so the fallback below works even if the original
  // object is gone by then. The copy shares the same channels, which must still be alive.
  CallRunner(channels_.windows, "getConnectionMode", {}, [this_copy = *this, done](const MethodResult& r) {
    if (r.kind == Kind::kNotImplemented) {
      // A runner without the query still answers whether a proxy run is up.
      return this_copy.isProxyRunning([done](Result<bool> running) {
        if (!running.ok()) return done(running.error());
        done(*running ? Mode(WindowsConnectionMode::proxy) : Mode());
      });
    }
    // A platform error does not start the fallback; only a missing handler does.
    if (r.kind == Kind::kError || r.value.IsNull()) return done(Mode());
    const std::string* s = r.value.AsText();
    if (s == nullptr) return done(WrongKind("getConnectionMode", "text"));
    // The comparison is exact and case-sensitive. Text other than these two words, "Proxy" for
    // one, gives an empty mode rather than an error.
    if (*s == "proxy") return done(Mode(WindowsConnectionMode::proxy));
    if (*s == "tunnel") return done(Mode(WindowsConnectionMode::tunnel));
    done(Mode());
  });
}

void VpnServicePlugin::isProxyRunning(Done<Result<bool>> done) const {
  BoolCall(channels_.windows, "isProxyRunning", {}, nullptr, nullptr, std::move(done));
}

void VpnServicePlugin::getWindowsRunningGameProcesses(
    const std::vector<std::string>& processNames,
    Done<Result<std::vector<WindowsRunningGameProcess>>> done) const {
  // With no names the answer is empty without asking the runner, yet it still arrives through the
  // event loop like a real one.
  if (processNames.empty()) {
    QTimer::singleShot(0, [done = std::move(done)] { done(std::vector<WindowsRunningGameProcess>()); });
    return;
  }
  std::vector<std::string> unique;
  for (const auto& n : processNames) {
    // Keeps the first occurrence and the order: a.exe, c.exe, a.exe is sent as a.exe, c.exe. Names
    // differing only in case count as different.
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  }
  ListCall<WindowsRunningGameProcess>(
      channels_.windows, "listRunningGameProcesses", Map{{"processNames", TextList(unique)}},
      "Windows game process snapshot failed; platform code=",
      [](const Value& e) -> std::optional<WindowsRunningGameProcess> {
        if (e.AsMap() == nullptr) return std::nullopt;
        auto p = WindowsRunningGameProcess::fromChannelMap(e);
        // This also catches entries whose pid or imageName was missing or of the wrong type,
        // because fromChannelMap leaves those at 0 and empty. A missing path or creationTime is
        // accepted.
        if (p.pid <= 0 || p.imageName.empty()) return std::nullopt;
        return p;
      },
      std::move(done));
}

// False may mean that the runner said so, answered null, failed or has no handler; no log line is
// passed, so nothing tells these apart.
void VpnServicePlugin::stopProxy(Done<Result<bool>> done) const {
  BoolCall(channels_.windows, "stopProxy", {}, nullptr, nullptr, std::move(done));
}

// An empty executablePaths still crosses as an empty list under "executables", not as a missing
// key.
void VpnServicePlugin::startProxy(const std::string& config, Done<Result<bool>> done,
                                  const std::vector<std::string>& executablePaths) const {
  BoolCall(channels_.windows, "startProxy",
           Map{{"config", config}, {"executables", TextList(executablePaths)}}, kProxyLog,
           "Local proxy start failed; platform code=", std::move(done));
}

void VpnServicePlugin::startWindowsTunnel(const std::string& config,
                                          const std::vector<std::string>& executables,
                                          Done<Result<bool>> done) const {
  BoolCall(channels_.windows, "startTunnel", Map{{"config", config}, {"executables", TextList(executables)}},
           nullptr, nullptr, std::move(done));
}

// Never reports an error: a failure, a null, an answer that is not text and blank text all give an
// empty list. Otherwise the list holds one path, trimmed at both ends.
void VpnServicePlugin::pickWindowsExecutables(Done<Result<std::vector<std::string>>> done) const {
  CallRunner(channels_.windows, "pickExecutable", {}, [done = std::move(done)](const MethodResult& r) {
    std::vector<std::string> out;
    if (r.kind == Kind::kSuccess) {
      if (const std::string* s = r.value.AsText()) {
        std::string trimmed(TrimSpace(*s));
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
      }
    }
    done(std::move(out));
  });
}

void VpnServicePlugin::restartWindowsProxySteamGame(const WindowsSteamGameRestart& restart,
                                                    Done<Result<std::string>> done) const {
  List processes;
  for (const auto& p : restart.processes) {
    // The creationTime key is present even when the time is unknown, with a null value. imageName
    // is not sent.
    processes.emplace_back(Map{{"pid", p.pid},
                               {"path", p.path},
                               {"creationTime", p.creationTime ? Value(*p.creationTime) : Value()}});
  }
  CallRunner(channels_.windows, "restartWindowsProxySteamGame",
             Map{{"appId", restart.appId}, {"processes", std::move(processes)}},
             [done = std::move(done)](const MethodResult& r) {
               // Both channel failures and a null answer read as "skipped", so the caller gets the
               // same word whether the runner did nothing or could not be asked. Other text passes
               // through unchanged.
               if (r.kind != Kind::kSuccess || r.value.IsNull()) return done(std::string("skipped"));
               if (const std::string* s = r.value.AsText()) return done(*s);
               done(WrongKind("restartWindowsProxySteamGame", "text"));
             });
}

// Does not use BoolCall because a missing handler must reach the caller here, as a ChannelFailure;
// a platform error still becomes false.
void VpnServicePlugin::stopVpn(Done<Result<bool>> done) const {
  CallRunner(channels_.vpn, "stopVpn", {}, [done = std::move(done)](const MethodResult& r) {
    if (r.kind == Kind::kSuccess) return done(BoolAnswer("stopVpn", r.value));
    if (r.kind == Kind::kError) return done(false);
    done(Failure(r));
  });
}

// Three outcomes: true, false, or nullopt when the state is unknown because the call failed or the
// answer was null.
void VpnServicePlugin::hasOtherVpnActive(Done<Result<std::optional<bool>>> done) const {
  CallRunner(channels_.vpn, "hasOtherVpnActive", {}, [done = std::move(done)](const MethodResult& r) {
    if (r.kind != Kind::kSuccess || r.value.IsNull()) return done(std::optional<bool>());
    if (const bool* b = r.value.AsBool()) return done(std::optional<bool>(*b));
    done(WrongKind("hasOtherVpnActive", "a bool"));
  });
}

Result<std::string> NewDeviceId() {
  static constexpr char kHex[] = "0123456789abcdef";
  // One random byte per digit: 0xA7 has the low four bits 7 and gives '7', 0x3C gives 'c'. The
  // array and the id must keep the same length.
  unsigned char bytes[48];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("device id: the secure random source failed");
  std::string id(48, '0');
  // 256 is a multiple of 16, so the low four bits of a uniform byte are a
  // uniform digit.
  for (size_t i = 0; i < id.size(); ++i) id[i] = kHex[bytes[i] & 0x0F];
  return id;
}

// The store is held by reference across the read and the write, so it must outlive both callbacks.
void VpnServicePlugin::getDeviceIdentity(SecureStore& store, Done<Result<DeviceIdentity>> done) {
  std::string host = QSysInfo::machineHostName().toStdString();
  std::string label = host.empty() ? std::string("PC") : "PC " + host;
  store.read(kDeviceIdKey, [&store, label, done = std::move(done)](Result<std::optional<std::string>> r) {
    if (!r.ok()) return done(r.error());
    // A missing entry becomes empty text and so takes the same path as one that is too short. A
    // kept id is returned trimmed but not written back.
    std::string id(TrimSpace(r->value_or("")));
    // Characters as the UI counts them, not bytes.
    if (QString::fromStdString(id).size() >= 32) return done(DeviceIdentity{id, label});
    auto fresh = NewDeviceId();
    if (!fresh.ok()) return done(fresh.error());
    id = *fresh;
    // The identity is handed out only after the write succeeded. Otherwise the caller could use an
    // id that the next call would not find and would replace with another.
    store.write(kDeviceIdKey, id, [id, label, done](Error e) {
      if (e) return done(e);
      done(DeviceIdentity{id, label});
    });
  });
}

}  // namespace tarvo::app
