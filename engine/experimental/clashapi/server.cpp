/*
 * Answers the Clash control API over HTTP and keeps the state behind it: the mode, the delay
 * history and the traffic manager. New checks the options and fills that state, Start restores a
 * stored mode at one stage and opens the listener at another, and Close shuts it. Route picks a
 * handler by path, which yields a whole response, a streamer that goes on sending, or a deferred
 * answer. The routed connection methods wrap flows in trackers sharing the traffic manager that
 * the traffic, memory and connections answers read. Engine services are looked up through a weak
 * context at each use and may be absent.
 */
#include "engine/experimental/clashapi/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <filesystem>

#include "engine/adapter/service_map.h"
#include "engine/common/urltest/urltest.h"
#include "engine/constant/misc.h"
#include "engine/dns/fakeip.h"
#include "engine/experimental/clashapi/ui.h"
#include "engine/experimental/servers.h"
#include "engine/log/level.h"

namespace corvane::clashapi {
namespace {

namespace asio = boost::asio;

// Folds A to Z alone, by adding 32 ("R" 82 becomes "r" 114); other bytes must be equal as they
// are. The size check comes first because std::equal is given no end for b.
bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// "$NAME" and "${NAME}" replaced by the variable's value, empty when unset.
std::string ExpandEnv(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // A "$" at the very end starts no name and is copied like other text.
    if (text[i] != '$' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (text[start] == '{') {
      end = text.find('}', start);
      if (end == std::string::npos) {
        // With no closing brace the "$" is kept and the scan goes on behind it, so "${HOME" comes
        // out unchanged.
        out.push_back(text[i]);
        continue;
      }
      name = text.substr(start + 1, end - start - 1);
      // Left on the closing brace; the loop's own step then moves past it.
      i = end;
    } else {
      end = start;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        end++;
      // No name character follows, as in "$-x", so the "$" is plain text.
      if (end == start) {
        out.push_back(text[i]);
        continue;
      }
      name = text.substr(start, end - start);
      // One before the end, because the loop adds one: for "$AB/c" end is 3, i becomes 2, and the
      // next character read is "/".
      i = end - 1;
    }
    // The value is appended and not scanned again, so a "$" inside it stays as it is.
    if (const char* value = std::getenv(name.c_str())) out += value;
  }
  return out;
}

// The archive fetched when the configuration names none; a build setting.
#ifndef TARVO_EXTERNAL_UI_URL
#define TARVO_EXTERNAL_UI_URL "https://ui.tarvo.invalid/dashboard.zip"
#endif

}  // namespace

// Only checks and stores; no socket is opened and no file is touched until Start. The mode_list_
// it leaves behind is not empty and contains mode_, and the other methods here read it without a
// lock because none of them changes it.
Result<std::shared_ptr<Server>> Server::New(const ContextPtr& ctx,
                                            std::shared_ptr<log::ObservableFactory> factory,
                                            const option::ClashAPIOptions& options) {
  // One such field is enough to refuse the configuration, so an old setting is reported and not
  // silently dropped.
  if (!options.cache_file.empty() || !options.cache_id.empty() || options.store_mode ||
      options.store_selected || options.store_fakeip) {
    return Error::New(
        "cache_file and related fields in Clash API is deprecated in Corvane 1.8.0, use "
        "experimental.cache_file "
        "instead.");
  }
  // Web code served from the API's own origin comes over https only.
  if (options.external_ui_download_url.starts_with("http://")) {
    return Error::New("external_ui_download_url: an https address is required");
  }
  // The object must be owned by a shared_ptr: Start and UpgradeUI take weak and shared pointers to
  // it from itself.
  std::shared_ptr<Server> s(new Server());
  s->ctx_ = ctx;
  if (!options.external_ui.empty()) s->external_ui_ = ExpandEnv(options.external_ui);
  s->external_ui_download_url_ =
      options.external_ui_download_url.empty() ? TARVO_EXTERNAL_UI_URL : options.external_ui_download_url;
  // options_ keeps external_ui as written, with its variables unexpanded, so paths on disk must be
  // taken from external_ui_.
  s->options_ = options;
  if (factory) s->logger_ = factory->NewLogger("clash-api");
  s->log_factory_ = factory;
  s->history_ = adapter::LookupService<adapter::URLTestHistoryStorage>(ctx);
  // With a history registered in the context, results are shared with the rest of the engine;
  // without one the server keeps its own, so history_ is not null.
  if (!s->history_) s->history_ = std::make_shared<urltest::HistoryStorage>();
  s->mode_list_ = options.mode_list;
  std::string mode = options.default_mode.empty() ? "Rule" : options.default_mode;
  // The match is exact here. A list of "Global" and "Direct" with no default becomes "Rule",
  // "Global", "Direct", and the mode is "Rule".
  if (std::find(s->mode_list_.begin(), s->mode_list_.end(), mode) == s->mode_list_.end()) {
    s->mode_list_.insert(s->mode_list_.begin(), mode);
  }
  s->mode_ = mode;
  return s;
}

// Called once for each stage and does nothing at the ones it does not name. The listener branch
// returns by itself; the stored mode is read at StartStateStart.
Error Server::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStarted && !options_.external_controller.empty()) {
    auto ctx = ctx_.lock();
    auto io = ctx ? adapter::LookupService<boost::asio::io_context>(ctx) : nullptr;
    if (!io) return Error::New("external controller listen error: no event loop");
    AccessPolicy policy;
    policy.secret = options_.secret;
    std::string_view listen = options_.external_controller;
    // An address that does not parse leaves listen_host alone and is not reported here; Listen
    // gets the same text below and its error ends the start.
    if (auto parsed = Socksaddr::Parse(listen)) policy.listen_host = parsed->AddrString();
    policy.allowed_origins = options_.access_control_allow_origin;
    policy.allow_private_network = options_.access_control_allow_private_network;
    // The handlers hold the server weakly: it owns http_, so a strong pointer in them would form a
    // cycle and neither would be freed.
    http_ = std::make_shared<HttpServer>(
        *io, std::move(policy),
        [weak = weak_from_this()](const Request& r) -> std::optional<Outcome> {
          // A connection may answer once more while the engine closes.
          auto self = weak.lock();
          if (!self) return std::nullopt;
          return self->Route(r);
        },
        logger_);
    if (!external_ui_.empty()) {
      http_->SetPublicHandler(
          [weak = weak_from_this()](const Request& r, const IPAddr&) -> std::optional<Outcome> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->UI(r);
          });
      // Runs before Listen, so the first request already finds what was downloaded. A failed
      // download is logged and does not stop the start.
      CheckAndDownloadExternalUI();
    }
    auto bound = http_->Listen(options_.external_controller);
    if (!bound.ok()) return Wrap(bound.error(), "external controller listen error");
    if (logger_) logger_->Info("restful api listening at ", bound->String());
    return {};
  }
  if (stage != adapter::StartStateStart) return {};
  auto ctx = ctx_.lock();
  auto cache = ctx ? adapter::LookupService<adapter::CacheFile>(ctx) : nullptr;
  if (!cache) return {};
  std::string stored = cache->LoadMode();
  for (const auto& m : mode_list_) {
    // A stored mode that the configuration no longer lists is ignored, and the default set by New
    // stays.
    if (EqualFold(m, stored)) {
      std::lock_guard lock(mode_mu_);
      mode_ = stored;
      break;
    }
  }
  return {};
}

Error Server::Close() {
  // http_ is null when no controller address was set or Start did not get that far. The listener
  // is closed before the history its answers read.
  if (http_) http_->Close();
  if (auto storage = std::dynamic_pointer_cast<urltest::HistoryStorage>(history_)) return storage->Close();
  return {};
}

// Returns nullopt for a path that belongs to none of the handlers, which leaves the answer to the
// caller. Known paths with a wrong method get 405 instead.
std::optional<Outcome> Server::Route(const Request& req) {
  std::string_view target = req.target();
  // Without a "?" find gives npos and the whole target is the path. The trailing slash is cut from
  // this copy alone, so handlers that need the query go back to req.target().
  std::string_view path = target.substr(0, target.find('?'));
  auto whole = [](Response res) -> std::optional<Outcome> { return Outcome{std::move(res), nullptr}; };
  // A prefix's own path answers with or without a trailing slash.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/configs") return Configs(req);
  if (path == "/cache/fakeip/flush" || path == "/cache/dns/flush") {
    if (req.method() != http::verb::post) {
      Response res(http::status::method_not_allowed, req.version());
      res.keep_alive(req.keep_alive());
      return whole(std::move(res));
    }
    auto ctx = ctx_.lock();
    if (path == "/cache/dns/flush") {
      // With no DNS router there is nothing to clear, and the answer is still 204.
      if (auto dns = ctx ? adapter::LookupService<adapter::DNSRouter>(ctx) : nullptr) dns->ClearCache();
    } else if (auto cache = ctx ? adapter::LookupService<adapter::CacheFile>(ctx) : nullptr) {
      // The cache service is asked whether it also stores fake addresses. If it does not, nothing
      // is reset and the answer is 204; only a failed reset gives 500.
      if (auto storage = std::dynamic_pointer_cast<dns::FakeIPStorage>(cache)) {
        if (Error err = storage->FakeIPReset()) {
          return whole(ErrorResponse(req, http::status::internal_server_error, err.Text()));
        }
      }
    }
    Response res(http::status::no_content, req.version());
    res.keep_alive(req.keep_alive());
    return whole(std::move(res));
  }
  // Gives nullopt for paths it has no fixed answer to, and the search goes on below.
  if (auto fixed = Placeholder(req, path)) return fixed;
  if (path == "/proxies" || path.starts_with("/proxies/")) return Proxies(req, path);
  if (path == "/group" || path.starts_with("/group/")) return Groups(req, path);
  if (path == "/dns/query") return QueryDNS(req);
  if (path == "/upgrade/ui") return UpgradeUI(req);
  if (path == "/connections" || path.starts_with("/connections/")) return Connections(req, path);
  if (path == "/rules") {
    if (req.method() != http::verb::get) {
      Response res(http::status::method_not_allowed, req.version());
      res.keep_alive(req.keep_alive());
      return whole(std::move(res));
    }
    auto ctx = ctx_.lock();
    auto router = ctx ? adapter::LookupService<adapter::Router>(ctx) : nullptr;
    // push_back turns the null into an array. With no router or no rules it stays null, so the
    // body is {"rules":null} and not an empty list.
    nlohmann::ordered_json rules = nullptr;
    for (const auto& rule : router ? router->Rules() : std::vector<std::shared_ptr<adapter::Rule>>{}) {
      auto action = rule->Action();
      rules.push_back(nlohmann::ordered_json{
          {"type", rule->Type()}, {"payload", rule->String()}, {"proxy", action ? action->String() : ""}});
    }
    return whole(
        JSONResponse(req, http::status::ok,
                     nlohmann::ordered_json{{"rules", rules}}.dump(-1, ' ', false, kReplaceInvalid)));
  }
  // Past this point the path is one of these five and all of them take GET alone, which is why the
  // last branch of the method can treat what remains as /memory.
  if (path != "/" && path != "/version" && path != "/traffic" && path != "/memory" && path != "/logs") {
    return std::nullopt;
  }
  if (req.method() != http::verb::get) {
    Response res(http::status::method_not_allowed, req.version());
    res.keep_alive(req.keep_alive());
    return whole(std::move(res));
  }
  if (path == "/") {
    // A client that declares JSON gets the greeting even with a dashboard set up; other requests
    // are sent to the dashboard. The redirect is temporary, so browsers do not keep it by default.
    if (!options_.external_ui.empty() && req[http::field::content_type] != "application/json") {
      Response res(http::status::temporary_redirect, req.version());
      res.set(http::field::location, "/ui/");
      res.keep_alive(req.keep_alive());
      return whole(std::move(res));
    }
    return whole(JSONResponse(req, http::status::ok,
                              nlohmann::json{{"hello", "clash"}}.dump(-1, ' ', false, kReplaceInvalid)));
  }
  if (path == "/version") {
    nlohmann::json v = {
        {"meta", true}, {"premium", true}, {"version", "Corvane " + std::string(constant::Version)}};
    return whole(JSONResponse(req, http::status::ok, v.dump(-1, ' ', false, kReplaceInvalid)));
  }
  Outcome stream{Response(http::status::ok, req.version()), nullptr};
  if (path == "/logs") {
    std::string name = QueryParameter(target, "level");
    auto level = log::ParseLevel(name.empty() ? "info" : name);
    if (!level.ok()) return whole(ErrorResponse(req, http::status::bad_request, "Body invalid"));
    // No log factory and a refused subscription end the same way, in a 204 without a stream.
    auto subscription =
        log_factory_ ? log_factory_->Subscribe() : Result<log::SubscriptionPtr>(Error::New("no log"));
    if (!subscription.ok()) {
      Response res(http::status::no_content, req.version());
      res.keep_alive(req.keep_alive());
      return whole(std::move(res));
    }
    // A lambda coroutine reads its captures through the lambda object, so the streamer must stay
    // alive until its coroutine has ended. This holds for each streamer here. Capturing the
    // factory keeps it there for the UnSubscribe at the end.
    stream.streamer = [factory = log_factory_, sub = *subscription,
                       max = *level](StreamSend send) -> asio::awaitable<void> {
      // The subscription is a blocking queue: it is drained without waiting
      // and looked at again a moment later, so no loop thread ever blocks.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      bool open = true;
      while (open) {
        std::optional<log::Entry> entry = sub->ReceiveFor(std::chrono::nanoseconds(0));
        if (!entry) {
          // Asked only when the queue is empty, so entries queued before the end are still sent.
          if (sub->Done()) break;
          timer.expires_after(std::chrono::milliseconds(50));
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          continue;
        }
        // A higher number is a less severe level: with "info" asked for, debug entries are dropped
        // here.
        if (entry->level > max) continue;
        nlohmann::ordered_json m = {{"type", log::FormatLevel(entry->level)}, {"payload", entry->message}};
        // send yields false once the stream can take no more, which ends the loop. The last
        // argument of dump replaces its strict handler, which would throw on a log message that is
        // not valid UTF-8.
        open = co_await send(AnswerJSON(m.dump(-1, ' ', false, kReplaceInvalid)));
      }
      // Every way out of the loop leads here. Returning from inside it would leave the
      // subscription registered with the factory.
      factory->UnSubscribe(sub);
    };
    return stream;
  }
  std::shared_ptr<trafficontrol::Manager> traffic = traffic_;
  if (path == "/traffic") {
    // Each message gives the bytes since the one before: the baseline moves
    // only once a message went out.
    auto [up, down] = traffic->Total();
    // The totals at the time of the request are the first baseline. With 1000 bytes up then and
    // 1500 a second later, the first message says 500 and the baseline becomes 1500. The lambda is
    // mutable because the baseline lives in its captures.
    stream.streamer = [traffic, up = up, down = down](StreamSend send) mutable -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [u, d] = traffic->Total();
        nlohmann::ordered_json m = {{"up", u - up}, {"down", d - down}};
        if (!co_await send(AnswerJSON(m.dump(-1, ' ', false, kReplaceInvalid)))) co_return;
        up = u;
        down = d;
      }
    };
  } else {
    stream.streamer = [traffic](StreamSend send) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // The first message goes out at once with 0; real readings follow, one after each second's
      // wait.
      uint64_t inuse = 0;
      for (;;) {
        nlohmann::ordered_json m = {{"inuse", inuse}, {"oslimit", 0}};
        if (!co_await send(AnswerJSON(m.dump(-1, ' ', false, kReplaceInvalid)))) co_return;
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        inuse = traffic->GetSnapshot().Memory;
      }
    };
  }
  return stream;
}

std::optional<Outcome> Server::Connections(const Request& req, std::string_view path) {
  auto done = [&](Response res) -> std::optional<Outcome> {
    res.keep_alive(req.keep_alive());
    return Outcome{std::move(res), nullptr};
  };
  const bool all = path == "/connections";
  // "/connections/" is 13 characters long, so the rest is the id. A further slash makes it a path
  // this handler does not know.
  if (!all && path.substr(13).find('/') != std::string_view::npos) return std::nullopt;
  if (req.method() == http::verb::delete_) {
    // The loops close trackers from this snapshot; flows that start after it was taken are not in
    // it.
    auto snapshot = traffic_->GetSnapshot();
    if (all) {
      for (const auto& t : snapshot.Connections) t->Close();
      auto ctx = ctx_.lock();
      if (auto router = ctx ? adapter::LookupService<adapter::Router>(ctx) : nullptr) router->ResetNetwork();
    } else {
      // Text that is no id stands for the all-zero one, which no flow has.
      auto id = trafficontrol::ParseUUID(path.substr(13)).value_or(trafficontrol::UUID{});
      // When no flow has the id, nothing is closed and the answer is the same 204.
      for (const auto& t : snapshot.Connections) {
        if (t->Metadata().ID == id) {
          t->Close();
          break;
        }
      }
    }
    return done(Response(http::status::no_content, req.version()));
  }
  // A single connection can be deleted but not read: GET with an id gets 405.
  if (!all || req.method() != http::verb::get)
    return done(Response(http::status::method_not_allowed, req.version()));
  // The same path serves both uses: a plain GET gets one snapshot, a WebSocket request a stream of
  // them.
  if (req[http::field::upgrade] != "websocket") {
    return done(JSONResponse(req, http::status::ok, traffic_->GetSnapshot().MarshalText()));
  }
  std::string text = QueryParameter(req.target(), "interval");
  int64_t interval = 1000;
  if (!text.empty()) {
    // The number must use up the whole text. "500ms" stops at the "m" and is refused, as is a
    // value beyond 64 bits; "-5" parses and is replaced by the default below.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return done(ErrorResponse(req, http::status::bad_request, "Body invalid"));
    }
  }
  // No timer can tick at zero or less: such a stream goes at the default pace.
  if (interval <= 0) interval = 1000;
  Outcome stream{Response(http::status::ok, req.version()), nullptr};
  stream.streamer = [traffic = traffic_, interval](StreamSend send) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Sends first and waits afterwards, so a client sees the current state at once. The interval
      // is counted from the end of the send, and a slow client therefore gets fewer messages.
      if (!co_await send(AnswerJSON(traffic->GetSnapshot().MarshalText()))) co_return;
      timer.expires_after(std::chrono::milliseconds(interval));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  return stream;
}

// Routes dashboards call that the engine has nothing for: fixed answers.
std::optional<Outcome> Server::Placeholder(const Request& req, std::string_view path) const {
  auto done = [&](Response res) -> std::optional<Outcome> {
    res.keep_alive(req.keep_alive());
    return Outcome{std::move(res), nullptr};
  };
  auto method_not_allowed = [&] { return done(Response(http::status::method_not_allowed, req.version())); };
  const http::verb m = req.method();
  if (path == "/providers/proxies" || path == "/providers/rules") {
    if (m != http::verb::get) return method_not_allowed();
    // The two empty collections differ in kind: an object for proxies, a list for rules.
    std::string body = path == "/providers/proxies" ? R"({"providers":{}})" : R"({"providers":[]})";
    return done(JSONResponse(req, http::status::ok, body));
  }
  // Accepts one name after the prefix and, for proxies only, "/healthcheck" behind it.
  // "/providers/proxies/x/healthcheck" matches, while "/providers/rules/x/healthcheck" does not
  // and ends as nullopt.
  auto one_provider = [&](std::string_view prefix) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return false;
    std::string_view rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    return slash == std::string_view::npos ||
           (prefix == "/providers/proxies/" && rest.substr(slash) == "/healthcheck");
  };
  if (one_provider("/providers/proxies/") || one_provider("/providers/rules/")) {
    bool check = path.ends_with("/healthcheck") && path.starts_with("/providers/proxies/");
    // A health check takes GET alone, a provider itself GET or PUT. Whatever the name, the answer
    // is then 404, since there are no providers.
    if (m != http::verb::get && (check || m != http::verb::put)) return method_not_allowed();
    return done(ErrorResponse(req, http::status::not_found, "Resource not found"));
  }
  if (path == "/script") {
    if (m == http::verb::post) return done(ErrorResponse(req, http::status::bad_request, "not implemented"));
    if (m == http::verb::patch) return done(Response(http::status::no_content, req.version()));
    return method_not_allowed();
  }
  if (path == "/profile/tracing") {
    if (m != http::verb::get) return method_not_allowed();
    return done(ErrorResponse(req, http::status::not_found, "Resource not found"));
  }
  return std::nullopt;
}

std::optional<Outcome> Server::Configs(const Request& req) {
  auto done = [&](Response res) -> std::optional<Outcome> {
    res.keep_alive(req.keep_alive());
    return Outcome{std::move(res), nullptr};
  };
  switch (req.method()) {
    case http::verb::get: {
      // The level is pressed into the range from error to debug: trace is shown as debug, and
      // anything more severe than error as error. Without a log factory it reads info.
      uint8_t level = log_factory_ ? log_factory_->Level() : log::LevelInfo;
      if (level == log::LevelTrace) level = log::LevelDebug;
      if (level < log::LevelError) level = log::LevelError;
      // Only the mode, the mode list and the log level reflect the engine; the other values are
      // constants.
      nlohmann::ordered_json c = {
          {"port", 0},
          {"socks-port", 0},
          {"redir-port", 0},
          {"tproxy-port", 0},
          {"mixed-port", 0},
          {"allow-lan", false},
          {"bind-address", "*"},
          {"mode", Mode()},
          {"mode-list", mode_list_},
          {"log-level", log::FormatLevel(level)},
          {"ipv6", false},
          {"tun", nullptr},
      };
      return done(JSONResponse(req, http::status::ok, c.dump(-1, ' ', false, kReplaceInvalid)));
    }
    // Accepted without reading the body, and nothing changes.
    case http::verb::put:
      return done(Response(http::status::no_content, req.version()));
    case http::verb::patch: {
      // Parsing does not throw; broken text comes back discarded. An empty body, or valid JSON
      // that is no object such as [], is refused as well.
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return done(ErrorResponse(req, http::status::bad_request, "Body invalid"));
      }
      // Keys as the view names them, matched without regard to case; each
      // must hold its kind of value (null leaves it alone).
      using Check = bool (*)(const nlohmann::json&);
      static const std::pair<const char*, Check> kKeys[] = {
          {"port", [](const nlohmann::json& v) { return v.is_number_integer(); }},
          {"socks-port", [](const nlohmann::json& v) { return v.is_number_integer(); }},
          {"redir-port", [](const nlohmann::json& v) { return v.is_number_integer(); }},
          {"tproxy-port", [](const nlohmann::json& v) { return v.is_number_integer(); }},
          {"mixed-port", [](const nlohmann::json& v) { return v.is_number_integer(); }},
          {"allow-lan", [](const nlohmann::json& v) { return v.is_boolean(); }},
          {"bind-address", [](const nlohmann::json& v) { return v.is_string(); }},
          {"mode", [](const nlohmann::json& v) { return v.is_string(); }},
          {"mode-list",
           [](const nlohmann::json& v) {
             return v.is_array() &&
                    std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
           }},
          {"log-level", [](const nlohmann::json& v) { return v.is_string(); }},
          {"ipv6", [](const nlohmann::json& v) { return v.is_boolean(); }},
          {"tun", [](const nlohmann::json& v) { return v.is_object(); }},
      };
      // Held back until all keys have passed. A body with a good "mode" and a text for "port" gets
      // 400 and leaves the mode as it was.
      std::string mode;
      for (const auto& [key, value] : body.items()) {
        for (const auto& [name, check] : kKeys) {
          // Keys the table does not have are ignored. "MODE" and "mode" in one body are two keys;
          // they are visited in byte order, so the value of "mode" is the one kept.
          if (!EqualFold(key, name) || value.is_null()) continue;
          if (!check(value)) return done(ErrorResponse(req, http::status::bad_request, "Body invalid"));
          // The other keys are checked for their kind and then dropped: "mode" is the one PATCH
          // can change.
          if (std::string_view(name) == "mode") mode = value.get<std::string>();
        }
      }
      if (!mode.empty()) SetMode(mode);
      return done(Response(http::status::no_content, req.version()));
    }
    default:
      return done(Response(http::status::method_not_allowed, req.version()));
  }
}

std::string Server::Mode() const {
  std::lock_guard lock(mode_mu_);
  return mode_;
}

// An unlisted mode is dropped without an error, so a PATCH naming one still gets 204. Callers that
// need to know must read Mode() afterwards.
void Server::SetMode(const std::string& requested) {
  std::string next;
  // An exact match is tried first, so a list holding two spellings of one word can still be told
  // apart.
  if (std::find(mode_list_.begin(), mode_list_.end(), requested) != mode_list_.end()) {
    next = requested;
  } else {
    auto it = std::find_if(mode_list_.begin(), mode_list_.end(),
                           [&](const std::string& m) { return EqualFold(m, requested); });
    if (it == mode_list_.end()) return;
    // The spelling of the list is stored, not that of the request: "global" becomes "Global" if
    // that is how it is listed.
    next = *it;
  }
  // Copied under the lock and called after it is released. A hook that reads Mode() takes the same
  // lock and would block on it otherwise.
  std::function<void()> hook;
  {
    std::lock_guard lock(mode_mu_);
    // Setting the current mode again runs no hook, clears no cache and writes nothing.
    if (next == mode_) return;
    mode_ = next;
    hook = mode_update_hook_;
  }
  if (hook) hook();
  auto ctx = ctx_.lock();
  if (ctx) {
    // Cached answers were obtained under the old mode, so they are dropped once the new one is in
    // place.
    if (auto dns = adapter::LookupService<adapter::DNSRouter>(ctx)) dns->ClearCache();
    if (auto cache = adapter::LookupService<adapter::CacheFile>(ctx)) {
      // A failed save is only logged. The new mode is in force all the same, but may not be there
      // after a restart.
      if (Error err = cache->StoreMode(next); err && logger_) logger_->Error("save mode: ", err);
    }
  }
  if (logger_) logger_->Info("updated mode: ", next);
}

void Server::SetModeUpdateHook(std::function<void()> hook) {
  std::lock_guard lock(mode_mu_);
  mode_update_hook_ = std::move(hook);
}

// Null when the context has gone or holds no manager, so callers must allow for it.
std::shared_ptr<adapter::OutboundManager> Server::Outbounds() const {
  auto ctx = ctx_.lock();
  return ctx ? adapter::LookupService<adapter::OutboundManager>(ctx) : nullptr;
}

// The stream is moved into the tracker. The caller has to go on with the returned one, or its
// bytes pass uncounted.
adapter::StreamPtr Server::RoutedConnection(ContextPtr, adapter::StreamPtr conn,
                                            const adapter::InboundContext& metadata,
                                            std::shared_ptr<adapter::Rule> matched,
                                            adapter::OutboundPtr outbound) {
  return trafficontrol::NewTCPTracker(std::move(conn), traffic_, Outbounds(), std::move(matched), outbound,
                                      metadata);
}

// Does for packet connections what RoutedConnection does for streams, with the same traffic
// manager, so both kinds come up in one snapshot.
adapter::PacketConnPtr Server::RoutedPacketConnection(ContextPtr, adapter::PacketConnPtr conn,
                                                      const adapter::InboundContext& metadata,
                                                      std::shared_ptr<adapter::Rule> matched,
                                                      adapter::OutboundPtr outbound) {
  return trafficontrol::NewUDPTracker(std::move(conn), traffic_, Outbounds(), std::move(matched), outbound,
                                      metadata);
}

std::optional<Outcome> Server::UI(const Request& req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/ui") {
    if (req.method() != http::verb::get) {
      Response res(http::status::method_not_allowed, req.version());
      res.keep_alive(req.keep_alive());
      return Outcome{std::move(res), nullptr, nullptr};
    }
    // The slash matters to the page: from "/ui" a relative link such as "app.js" would resolve to
    // "/app.js", outside the dashboard.
    Response res(http::status::moved_permanently, req.version());
    res.set(http::field::location, "/ui/");
    res.keep_alive(req.keep_alive());
    return Outcome{std::move(res), nullptr, nullptr};
  }
  if (!path.starts_with("/ui/")) return std::nullopt;
  // Cuts the four characters of "/ui/": "/ui/app.js" asks for "app.js" below external_ui_, and
  // "/ui/" for the empty name.
  return Outcome{ServeUIFile(req, external_ui_, path.substr(4)), nullptr, nullptr};
}

std::optional<Outcome> Server::UpgradeUI(const Request& req) {
  if (req.method() != http::verb::post) {
    Response res(http::status::method_not_allowed, req.version());
    res.keep_alive(req.keep_alive());
    return Outcome{std::move(res), nullptr, nullptr};
  }
  if (external_ui_.empty()) {
    return Outcome{ErrorResponse(req, http::status::not_found, "external UI not enabled"), nullptr, nullptr};
  }
  Outcome out{Response(http::status::ok, req.version()), nullptr, nullptr};
  // The download outlasts this call, so the coroutine holds the server itself and copies of the
  // two request fields it needs. A reference to req could dangle by the time it runs.
  out.deferred = [self = shared_from_this(), version = req.version(),
                  keep = req.keep_alive()](ContextPtr) -> asio::awaitable<Response> {
    // Stands in for the original request, as the response helpers take one; it carries only the
    // version and the keep-alive choice.
    Request head;
    head.version(version);
    head.keep_alive(keep);
    if (self->logger_) self->logger_->Info("upgrading external UI");
    if (Error err = co_await self->DownloadUI()) {
      if (self->logger_) self->logger_->Error("upgrade external ui: ", err);
      co_return ErrorResponse(head, http::status::internal_server_error, err.Text());
    }
    if (self->logger_) self->logger_->Info("updated external UI");
    co_return JSONResponse(head, http::status::ok, R"({"status":"ok"})");
  };
  return out;
}

// Uses this across its suspensions, so the caller must keep the server alive until it ends:
// UpgradeUI does so with self, CheckAndDownloadExternalUI by waiting. Failures come back as an
// Error value for the caller to log.
asio::awaitable<Error> Server::DownloadUI() {
  auto ctx = ctx_.lock();
  auto outbounds = Outbounds();
  if (!ctx || !outbounds) co_return Error::New("engine context is gone");
  adapter::OutboundPtr detour;
  // A detour that is named but not found is an error. Falling back to the default outbound would
  // send the download by a way the user did not choose.
  if (!options_.external_ui_download_detour.empty()) {
    auto found = outbounds->Outbound(options_.external_ui_download_detour);
    if (!found) co_return Error::New("detour outbound not found: " + options_.external_ui_download_detour);
    detour = *found;
  } else {
    detour = outbounds->Default();
  }
  if (!detour) co_return Error::New("no default outbound");
  if (logger_)
    logger_->Info("downloading external ui using outbound/", detour->Type(), "[", detour->Tag(), "]");
  DownloadOptions options;
  options.url = external_ui_download_url_;
  options.detour = detour;
  options.dir = external_ui_;
  // The same mutex goes into each download of this server, so that two upgrades running at once
  // can take turns at unpacking.
  options.unpack_lock = &ui_mu_;
  co_return co_await DownloadExternalUI(ctx, std::move(options));
}

void Server::CheckAndDownloadExternalUI() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(external_ui_, ec);
  // The iterator fails when the directory is missing, and then it is created with mode 0755:
  // writable by its owner, readable by others. An existing empty directory skips both branches and
  // is filled by the download.
  if (ec) {
    fs::create_directories(external_ui_, ec);
    if (!ec) fs::permissions(external_ui_, fs::perms(0755), ec);
  } else if (it != fs::directory_iterator()) {
    return;  // a dashboard already there is never replaced at start
  }
  auto ctx = ctx_.lock();
  auto io = ctx ? adapter::LookupService<asio::io_context>(ctx) : nullptr;
  if (!io) return;
  // The start waits for it: nothing listens yet.
  auto done = asio::co_spawn(*io, DownloadUI(), asio::use_future);
  // get() blocks this thread until the coroutine has finished on the event loop. Another thread
  // must therefore be running that loop; called from its only thread, this would wait forever.
  if (Error err = done.get(); err && logger_) logger_->Error("download external ui error: ", err);
}

// Must run before an engine with this API is built, as the engine gets its server through the
// registered constructor. The lambda passes on the error of New or turns the server into the
// adapter interface.
void Register() {
  experimental::RegisterClashServerConstructor(
      [](const ContextPtr& ctx, std::shared_ptr<log::ObservableFactory> factory,
         const option::ClashAPIOptions& options) -> Result<std::shared_ptr<adapter::ClashServer>> {
        auto s = Server::New(ctx, std::move(factory), options);
        if (!s.ok()) return s.error();
        return std::shared_ptr<adapter::ClashServer>(std::move(s).value());
      });
}

}  // namespace corvane::clashapi
