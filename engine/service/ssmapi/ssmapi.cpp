/*
 * Serves an HTTP API for the users and traffic counters of managed inbounds, and keeps both in a
 * cache file. New ties each configured path to one inbound through a traffic tracker and a user
 * table; Start loads the cache, arms the periodic save and then opens the listener. A request
 * passes the caller check and prefix match in Handle, then Route turns it into calls on that
 * entry's two managers. A user change is pushed to the inbound as a whole table and undone if
 * refused. The cache flags are shared by loading, saving and closing under cache_mu_, and nothing
 * is saved until loading has settled what the old file held.
 */
#include "engine/service/ssmapi/ssmapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/constant/misc.h"
#include "engine/experimental/clashapi/access.h"

namespace corvane::ssmapi {
namespace {

namespace asio = boost::asio;
namespace http = clashapi::http;
using clashapi::Request;
using clashapi::Response;

// If the process ends without Close, whatever changed since the last successful save is lost, so
// this bounds the usual loss to about a minute.
constexpr std::chrono::seconds kSaveInterval{60};

// Position k names counter kind k in the cache file, where EncodeCache and DecodeCache both index
// by it. Reordering the list would load old files into the wrong counters, and a renamed key would
// read as missing.
const char* const kCounterKeys[TrafficManager::kKinds] = {"user_uplink",         "user_downlink",
                                                          "user_uplink_packets", "user_downlink_packets",
                                                          "user_tcp_sessions",   "user_udp_sessions"};
// The totals over an endpoint, in the same kind order as the per-user keys above.
const char* const kGlobalKeys[TrafficManager::kKinds] = {"global_uplink",         "global_downlink",
                                                         "global_uplink_packets", "global_downlink_packets",
                                                         "global_tcp_sessions",   "global_udp_sessions"};

// An answer without a body. Version and keep-alive are taken from the request, so the connection
// persists on the client's terms.
Response Status(const Request& req, http::status status) {
  Response res(status, req.version());
  res.keep_alive(req.keep_alive());
  return res;
}

Response Text(const Request& req, http::status status, std::string text) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(req.keep_alive());
  return res;
}

nlohmann::ordered_json UserJSON(const UserObject& u) {
  nlohmann::ordered_json j;
  j["username"] = u.UserName;
  // An empty key is left out altogether; the statistics answer relies on this to hide keys by
  // clearing them first.
  if (!u.Password.empty()) j["uPSK"] = u.Password;
  j["downlinkBytes"] = u.DownlinkBytes;
  j["uplinkBytes"] = u.UplinkBytes;
  j["downlinkPackets"] = u.DownlinkPackets;
  j["uplinkPackets"] = u.UplinkPackets;
  j["tcpSessions"] = u.TCPSessions;
  j["udpSessions"] = u.UDPSessions;
  return j;
}

// The text members of a request body; other keys are ignored, missing ones
// read as empty.
Result<std::map<std::string, std::string>> Body(const std::string& body,
                                                std::initializer_list<const char*> keys) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (!j.is_object())
    return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  std::map<std::string, std::string> out;
  for (const char* key : keys) {
    auto it = j.find(key);
    // An explicit null counts the same as a missing member, so callers can index the result by the
    // requested keys without a presence check.
    if (it == j.end() || it->is_null()) {
      out[key] = "";
    } else if (it->is_string()) {
      out[key] = it->get<std::string>();
    } else {
      // A number given as username, for example, yields "json: cannot unmarshal number into field
      // username of type string".
      return Error::New(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                        " of type string");
    }
  }
  return out;
}

// The byte offset's row (from 1) and the bytes before it on its row.
std::pair<size_t, size_t> RowColumn(const std::string& data, size_t offset) {
  // Offsets past the end are pulled back, so an error reported at the end of the input still gets
  // a position. For the text "{\n  x" and offset 4 the loop passes one newline, line_start becomes
  // 2, and the result is row 2, column 2.
  offset = std::min(offset, data.size());
  size_t row = 1, line_start = 0;
  for (size_t i = 0; i < offset; i++) {
    if (data[i] == '\n') {
      row++;
      line_start = i + 1;
    }
  }
  return {row, offset - line_start};
}

}  // namespace

void SSMAPIServiceOptions::Fields(option::FieldVisitor& v) {
  v.Embed(listen);
  v.Field("servers", servers);
  v.Field("cache_path", cache_path);
  v.Embed(tls);
}

// ---- users ----

std::vector<UserObject> UserManager::List() {
  std::lock_guard lock(access_);
  std::vector<UserObject> out;
  // Fills in the name and key alone; a caller that needs traffic figures passes the result on to
  // the traffic manager.
  for (const auto& [name, key] : users_) out.push_back(UserObject{name, key});
  return out;
}

// Refuses an existing name, unlike Update. The lock is held through the push to the inbound, so
// concurrent changes reach it one after another, in the order the table took them.
Error UserManager::Add(const std::string& name, const std::string& upsk) {
  std::lock_guard lock(access_);
  if (users_.count(name)) return Error::New("user " + name + " already exists");
  // Copied before the insertion, because PostUpdate needs the table as it was to undo a refused
  // change.
  auto previous = users_;
  users_[name] = upsk;
  return PostUpdate(std::move(previous), true);
}

std::optional<std::string> UserManager::Get(const std::string& name) {
  std::lock_guard lock(access_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Sets the key whether or not the user exists, so a caller that wants "not found" for unknown
// names has to ask Get first, as Route does.
Error UserManager::Update(const std::string& name, const std::string& upsk) {
  std::lock_guard lock(access_);
  auto previous = users_;
  users_[name] = upsk;
  return PostUpdate(std::move(previous), true);
}

Error UserManager::Delete(const std::string& name) {
  std::lock_guard lock(access_);
  auto previous = users_;
  // Erasing an unknown name changes nothing and isn't an error; the unchanged table is still
  // pushed.
  users_.erase(name);
  return PostUpdate(std::move(previous), true);
}

std::map<std::string, std::string> UserManager::Users() {
  std::lock_guard lock(access_);
  return users_;
}

void UserManager::Restore(std::map<std::string, std::string> users) {
  std::lock_guard lock(access_);
  // Replaces the table outright: users added by other means before this call are dropped, not
  // merged.
  users_ = std::move(users);
  // What the file holds stays, even when the inbound refuses it now.
  std::vector<std::string> names, keys;
  for (const auto& [name, key] : users_) {
    names.push_back(name);
    keys.push_back(key);
  }
  (void)server_->UpdateUsers(names, keys);
}

// Expects access_ to be held and users_ to be changed already, with previous being the table from
// before. The inbound gets the full list each time, as two parallel vectors where names[i] belongs
// to keys[i].
Error UserManager::PostUpdate(std::map<std::string, std::string> previous, bool prune) {
  std::vector<std::string> names, keys;
  for (const auto& [name, key] : users_) {
    names.push_back(name);
    keys.push_back(key);
  }
  if (Error err = server_->UpdateUsers(names, keys)) {
    // A refused key must not stay in the table: every later change would
    // carry it to the inbound and fail again, and the cache would keep it.
    users_ = std::move(previous);
    return err;
  }
  // Comes after the inbound has accepted the list. Done earlier, a refused deletion would restore
  // the user in the table while the tracker had already been told to go on without it.
  if (prune) traffic_->UpdateUsers(names);
  return {};
}

// ---- service ----

Result<std::shared_ptr<Service>> Service::New(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag, const SSMAPIServiceOptions& options) {
  std::shared_ptr<Service> s(new Service());
  s->ctx_ = ctx;
  s->logger_ = std::move(logger);
  s->tag_ = tag;
  s->options_ = options;
  if (options.servers.empty()) return Error::New("missing servers");
  auto inbounds = adapter::LookupService<adapter::InboundManager>(ctx);
  for (size_t i = 0; i < options.servers.size(); i++) {
    const auto& [path, inbound_tag] = options.servers[i];
    // A context without an inbound manager ends in the same "not found" error as an unknown tag.
    auto found = inbounds ? inbounds->Get(inbound_tag) : std::nullopt;
    if (!found) {
      return Error::New("parse SSM server[" + std::to_string(i) + "]: inbound " + inbound_tag + " not found");
    }
    // The inbound must also implement the managed-server interface; other types are refused here
    // by name, so a wrong tag shows up at construction and not at the first request.
    auto managed = std::dynamic_pointer_cast<adapter::ManagedSSMServer>(*found);
    if (!managed) {
      return Error::New("parse SSM server[" + std::to_string(i) + "]: inbound/" + (*found)->Type() + "[" +
                        (*found)->Tag() + "] is not a SSM server");
    }
    if (!path.starts_with("/"))
      return Error::New("parse SSM server[" + std::to_string(i) + "]: path must begin with /");
    // Trailing slashes are cut, so "/a" and "/a/" are the same mount and the second is refused
    // below. A path of "/" becomes an empty prefix and puts the API directly under /server/v1.
    std::string prefix = path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    for (const auto& e : s->entries_) {
      if (e.prefix == prefix)
        return Error::New("parse SSM server[" + std::to_string(i) + "]: path " + path + " mounted twice");
    }
    auto traffic = std::make_shared<TrafficManager>();
    // The inbound and the user manager share this one tracker, so the traffic counted by the
    // inbound is what the user table's changes act on.
    managed->SetTracker(traffic);
    // One entry is added per server or New fails, so entries_[i] belongs to options.servers[i].
    // The cache code pairs the two lists by index and depends on this.
    s->entries_.push_back({prefix, traffic, std::make_shared<UserManager>(managed, traffic)});
  }
  if (options.tls.tls && options.tls.tls->enabled) {
    auto config = tls::NewServerWithOptions({ctx, s->logger_, *options.tls.tls});
    if (!config.ok()) return config.error();
    s->tls_ = *config;
    // Clients that speak HTTP/2 get it: offered first. Without a list of
    // its own the server names HTTP/1.1 too, which it serves as well.
    auto protos = s->tls_->NextProtos();
    if (protos.empty()) protos.push_back("http/1.1");
    // An empty list becomes "h2", "http/1.1" after both steps; a list that already names h2 keeps
    // its own order.
    if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) protos.insert(protos.begin(), "h2");
    s->tls_->SetNextProtos(std::move(protos));
    // This mode alone lifts the local-caller check in Handle. With the other client authentication
    // modes, or without TLS, the check stays on.
    s->verified_clients_ =
        options.tls.tls->client_authentication == option::ClientAuthType::kRequireAndVerify;
  }
  return s;
}

Error Service::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  // Runs before the timer and the listener exist, so no request sees a table that is about to be
  // replaced. A failure is logged and the service still starts.
  if (Error err = LoadCache(); err && logger_) logger_->Error("load cache: ", err);
  auto ctx = ctx_.lock();
  auto io = ctx ? adapter::LookupService<asio::io_context>(ctx) : nullptr;
  if (!io) return Error::New("no event loop");
  if (!options_.cache_path.empty()) {
    // Without a cache path there is no timer, which is why Close tests the pointer.
    save_timer_ = std::make_shared<asio::steady_timer>(*io);
    ScheduleSave();
  }
  IPAddr host = options_.listen.listen.IsValid() ? options_.listen.listen : *IPAddr::Parse("127.0.0.1");
  clashapi::AccessPolicy nobody;  // the handler checks its callers itself
  http_ = std::make_shared<clashapi::HttpServer>(
      *io, nobody, [](const Request&) { return std::nullopt; }, logger_);
  // The handler holds a weak pointer because the service owns http_, and a shared one would form a
  // cycle that keeps both alive. Once the service is gone it declines the request.
  http_->SetPublicHandler(
      [weak = weak_from_this()](const Request& r, const IPAddr& peer) -> std::optional<clashapi::Outcome> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return clashapi::Outcome{self->Handle(r, peer), nullptr, nullptr};
      });
  if (tls_) {
    // TLS is started and handed over before Listen, so the first accepted connection already finds
    // it in place.
    if (Error err = tls_->Start()) return err;
    clashapi::HttpServer::Settings settings;
    settings.tls = tls_;
    settings.http2 = true;
    http_->SetSettings(std::move(settings));
  }
  auto bound = http_->Listen(Socksaddr(host, options_.listen.listen_port).String());
  if (!bound.ok()) return bound.error();
  if (logger_) logger_->Info("tcp server started at ", bound->String());
  return {};
}

// A single wait that arms itself again after each save, so the 60 seconds count from the end of
// one save and two saves by the timer can't overlap.
void Service::ScheduleSave() {
  save_timer_->expires_after(kSaveInterval);
  save_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    // Cancellation arrives as an error code and ends the chain. The weak pointer lets the service
    // be destroyed while a wait is still pending.
    if (ec || !self) return;
    // SaveCache locks cache_mu_ itself, so the lock below may be taken just after it returns. A
    // failed save is logged and tried again at the next round.
    if (Error err = self->SaveCache(); err && self->logger_) self->logger_->Error("save cache: ", err);
    std::lock_guard lock(self->cache_mu_);
    // Close may have run during the save. Re-arming without this test would bring back the timer
    // it had just cancelled.
    if (!self->closed_) self->ScheduleSave();
  });
}

Error Service::Close() {
  {
    // The saver re-arms the timer under the same lock: never both at once.
    std::lock_guard lock(cache_mu_);
    closed_ = true;
    if (save_timer_) save_timer_->cancel();
  }
  // The last save comes after the scope above has released the lock, since SaveCache takes it too.
  // Its failure is logged and doesn't stop the shutdown.
  if (Error err = SaveCache(); err && logger_) logger_->Error("save cache: ", err);
  if (http_) http_->Close();
  if (tls_) return tls_->Close();
  return {};
}

Response Service::Handle(const Request& req, const IPAddr& peer) {
  // Without client certificates nothing proves who calls: this machine only,
  // by a name of its own (a page cannot rebind one to 127.0.0.1 and get in).
  clashapi::AccessPolicy local;
  // Uses the same fallback as Start, so the host names accepted here match the address really
  // listened on.
  local.listen_host = options_.listen.listen.IsValid() ? options_.listen.listen.String() : "127.0.0.1";
  clashapi::RequestFacts facts;
  facts.peer = peer;
  facts.host = std::string(req[http::field::host]);
  // Decided before the path is looked at, so a refused caller gets 403 for unknown paths too and
  // can't tell which prefixes are mounted.
  if (!verified_clients_ && clashapi::Authenticate(local, facts) != clashapi::Verdict::kPass) {
    return Text(req, http::status::forbidden,
                "forbidden: without TLS client certificates only this machine may use the API");
  }
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  for (auto& entry : entries_) {
    std::string base = entry.prefix + "/server/v1";
    // The slash is part of the comparison so that "/server/v10" doesn't match "/server/v1". With
    // prefix "/a", the target "/a/server/v1/stats?clear=true" loses its query above and reaches
    // Route as "/stats".
    if (path == base || path.starts_with(base + "/")) {
      if (logger_ && logger_->Enabled(log::LevelDebug)) {
        // A proxy in front may name the client; only one on this machine is believed.
        std::string client = peer.String();
        if (peer.IsLoopback()) {
          std::string forwarded(req["X-Forwarded-For"]);
          // Of a comma-separated list the first item is used, trimmed of blanks. Text that doesn't
          // parse as an address leaves the peer's own address in the log line.
          forwarded = forwarded.substr(0, forwarded.find(','));
          while (!forwarded.empty() && forwarded.front() == ' ') forwarded.erase(0, 1);
          while (!forwarded.empty() && forwarded.back() == ' ') forwarded.pop_back();
          if (auto ip = IPAddr::Parse(forwarded)) client = ip->String();
        }
        logger_->Debug(std::string(req.method_string()), " ", std::string(target), " ", client);
      }
      return Route(req, entry, path.substr(base.size()));
    }
  }
  return Text(req, http::status::not_found, "404 page not found\n");
}

Response Service::Route(const Request& req, Entry& entry, std::string_view path) {
  // One trailing slash is dropped, so "/users/" lists the users like "/users". A lone "/" is kept
  // and handled as the root.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const http::verb m = req.method();
  auto json = [&](http::status status, const nlohmann::ordered_json& j) {
    Response res(status, req.version());
    res.set(http::field::content_type, "application/json");
    res.body() = clashapi::AnswerJSON(j.dump());
    res.keep_alive(req.keep_alive());
    return res;
  };
  auto not_allowed = [&] { return Status(req, http::status::method_not_allowed); };
  if (path.empty() || path == "/") {
    if (m != http::verb::get) return not_allowed();
    return json(http::status::ok,
                {{"server", "Corvane " + std::string(constant::Version)}, {"apiVersion", "v1"}});
  }
  if (path == "/users") {
    if (m == http::verb::get) {
      nlohmann::ordered_json users = nlohmann::ordered_json::array();
      // Traffic figures aren't read here; they come from "/stats" or from the page of a single
      // user.
      for (const auto& u : entry.users->List()) users.push_back(UserJSON(u));
      return json(http::status::ok, {{"users", users}});
    }
    if (m != http::verb::post) return not_allowed();
    auto body = Body(req.body(), {"username", "uPSK"});
    if (!body) return Text(req, http::status::bad_request, body.error().Text());
    // A name that exists already and a key the inbound refuses both end as 400 with the reason in
    // the body.
    if (Error err = entry.users->Add((*body)["username"], (*body)["uPSK"])) {
      return Text(req, http::status::bad_request, err.Text());
    }
    return Status(req, http::status::created);
  }
  if (path.starts_with("/users/")) {
    std::string_view raw = path.substr(7);
    // Tested on the raw text, before unescaping: a slash inside a user name has to be sent as %2F,
    // while a literal one makes this an unknown path.
    if (raw.find('/') != std::string_view::npos)
      return Text(req, http::status::not_found, "404 page not found\n");
    // A malformed escape isn't an error; the raw text is then taken as the name.
    std::string name = clashapi::PathUnescape(raw).value_or(std::string(raw));
    if (m != http::verb::get && m != http::verb::put && m != http::verb::delete_) return not_allowed();
    if (name.empty()) return Status(req, http::status::bad_request);
    if (m == http::verb::get) {
      auto key = entry.users->Get(name);
      if (!key) return Status(req, http::status::not_found);
      UserObject u{name, *key};
      entry.traffic->ReadUser(u);
      return json(http::status::ok, UserJSON(u));
    }
    if (m == http::verb::put) {
      auto body = Body(req.body(), {"uPSK"});
      // The body is judged before the user is looked up, so a bad body for an unknown user gives
      // 400, not 404.
      if (!body) return Text(req, http::status::bad_request, body.error().Text());
      // Needed because Update would otherwise create the user.
      if (!entry.users->Get(name)) return Status(req, http::status::not_found);
      if (Error err = entry.users->Update(name, (*body)["uPSK"])) {
        return Text(req, http::status::bad_request, err.Text());
      }
      return Status(req, http::status::no_content);
    }
    // Delete accepts unknown names silently, so the 404 has to be decided here.
    if (!entry.users->Get(name)) return Status(req, http::status::not_found);
    if (Error err = entry.users->Delete(name)) return Text(req, http::status::bad_request, err.Text());
    return Status(req, http::status::no_content);
  }
  if (path == "/stats") {
    if (m != http::verb::get) return not_allowed();
    // Just the exact value "true" resets the counters; "1" or an empty value reads without
    // clearing. The same flag goes to the per-user and the global read, so both start anew with
    // one request.
    const bool clear = clashapi::QueryParameter(req.target(), "clear") == "true";
    auto users = entry.users->List();
    entry.traffic->ReadUsers(users, clear);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& u : users) {
      // Drops the key so that UserJSON omits "uPSK" and statistics don't reveal it.
      u.Password.clear();
      list.push_back(UserJSON(u));
    }
    auto g = entry.traffic->ReadGlobal(clear);
    return json(http::status::ok, {{"uplinkBytes", g[TrafficManager::kUplink]},
                                   {"downlinkBytes", g[TrafficManager::kDownlink]},
                                   {"uplinkPackets", g[TrafficManager::kUplinkPackets]},
                                   {"downlinkPackets", g[TrafficManager::kDownlinkPackets]},
                                   {"tcpSessions", g[TrafficManager::kTCPSessions]},
                                   {"udpSessions", g[TrafficManager::kUDPSessions]},
                                   {"users", list}});
  }
  return Text(req, http::status::not_found, "404 page not found\n");
}

// ---- cache file ----

std::string Service::EncodeCache() {
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();
  // Keyed by the configured path, sorted by it.
  std::map<std::string, const Entry*> by_path;
  // Looks up entries by index to recover the path as configured, because an entry's own prefix has
  // lost its trailing slashes.
  for (size_t i = 0; i < options_.servers.size() && i < entries_.size(); i++) {
    by_path[options_.servers[i].first] = &entries_[i];
  }
  for (const auto& [path, e] : by_path) {
    nlohmann::ordered_json ep;
    // Reads without clearing, since saving must not disturb the running totals.
    auto global = e->traffic->ReadGlobal(false);
    for (size_t k = 0; k < TrafficManager::kKinds; k++) ep[kGlobalKeys[k]] = global[k];
    auto users = e->traffic->SnapshotUsers();
    // The layout is one table per counter kind, each mapping user names to values, and not one
    // record per user.
    for (size_t k = 0; k < TrafficManager::kKinds; k++) {
      nlohmann::ordered_json table = nlohmann::ordered_json::object();
      for (const auto& [name, v] : users[k]) table[name] = v;
      ep[kCounterKeys[k]] = std::move(table);
    }
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto& [name, key] : e->users->Users()) {
      // Users without a name or without a key are left out of the file and so don't return after a
      // restart.
      if (!name.empty() && !key.empty()) table[name] = key;
    }
    ep["users"] = std::move(table);
    endpoints[path] = std::move(ep);
  }
  nlohmann::ordered_json top = {{"endpoints", endpoints}};
  // SaveCache compares this text with the last one saved, so a difference in mere order or spacing
  // would cause a write.
  return clashapi::AnswerJSON(top.dump(2));
}

Error Service::SaveCache() {
  if (options_.cache_path.empty()) return {};
  // Encoded before cache_mu_ is taken, so the managers' locks are not acquired while it is held.
  std::string data = EncodeCache();
  std::lock_guard lock(cache_mu_);
  // cache_loaded_ stays false when an existing file couldn't be opened or read, and its contents
  // are then left alone instead of being overwritten with an emptier state. Equal text skips the
  // write, which spares the disk on an idle service.
  if (!cache_loaded_ || data == last_saved_cache_) return {};
  namespace fs = std::filesystem;
  const fs::path path = options_.cache_path;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return Error::New("mkdir " + path.parent_path().string() + ": " + ec.message());
  // Written aside and moved into place: a crash leaves the old file or the new.
  const std::string aside = options_.cache_path + ".tmp";
  // The mode limits the new file to its owner because it holds the users' keys. Truncation
  // discards what an interrupted save may have left under this name.
  int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + aside + ": " + strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      Error err = Error::New("write " + aside + ": " + strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // The temporary file lies in the same directory, which keeps the rename within one file system,
  // where it replaces the old file in one step.
  fs::rename(aside, path, ec);
  if (ec) return Error::New("rename " + path.string() + ": " + ec.message());
  // Remembered after the rename has succeeded; a failed save leaves the old text here, so the next
  // round tries again even if nothing has changed.
  last_saved_cache_ = std::move(data);
  return {};
}

// Has three outcomes for later saves: a missing file allows them, a file that can't be opened or
// read keeps them off, and an undecodable one is removed and allows them.
Error Service::LoadCache() {
  if (options_.cache_path.empty()) return {};
  std::ifstream in(options_.cache_path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A plain "doesn't exist" is the normal first run. If the check itself fails, for example on a
    // directory without access, the file may be there and the error path below is taken.
    if (!std::filesystem::exists(options_.cache_path, ec) && !ec) {
      std::lock_guard lock(cache_mu_);
      cache_loaded_ = true;
      return {};
    }
    return Error::New("open " + options_.cache_path + ": " + strerror(errno));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Error::New("read " + options_.cache_path);
  std::string data = buffer.str();
  // DecodeCache changes nothing when it fails, so the service goes on with an empty state and a
  // later save writes a new file.
  if (Error err = DecodeCache(data)) {
    std::error_code ec;
    std::filesystem::remove(options_.cache_path, ec);
    std::lock_guard lock(cache_mu_);
    cache_loaded_ = true;
    return err;
  }
  std::lock_guard lock(cache_mu_);
  cache_loaded_ = true;
  // The text just read counts as saved, so the first round writes nothing unless the state now
  // encodes differently.
  last_saved_cache_ = std::move(data);
  return {};
}

Error Service::DecodeCache(const std::string& data) {
  // An empty file is accepted as holding no state.
  if (data.empty()) return {};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1 and RowColumn from 0, so byte 5 becomes offset 4. Zero is
    // passed through, as subtracting from it would wrap around.
    auto [row, column] = RowColumn(data, e.byte == 0 ? 0 : e.byte - 1);
    return Error::New(std::string(e.what()) + ": row " + std::to_string(row) + ", column " +
                      std::to_string(column));
  }
  auto endpoints = j.is_object() ? j.find("endpoints") : j.end();
  if (!j.is_object())
    return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into the cache");
  // An object without endpoints is valid and leaves the managers as they are.
  if (endpoints == j.end() || endpoints->is_null()) return {};
  if (!endpoints->is_object()) return Error::New("json: \"endpoints\" is not an object");
  // Checked whole before anything changes.
  struct Loaded {
    std::array<int64_t, TrafficManager::kKinds> global{};
    std::array<std::map<std::string, int64_t>, TrafficManager::kKinds> users;
    std::map<std::string, std::string> table;
  };
  std::vector<std::pair<Entry*, Loaded>> loaded;
  for (const auto& [path, value] : endpoints->items()) {
    Entry* entry = nullptr;
    for (size_t i = 0; i < options_.servers.size() && i < entries_.size(); i++) {
      // Matched against the configured text exactly: counters saved under "/a" aren't found again
      // once the option says "/a/", although both mount the same prefix.
      if (options_.servers[i].first == path) entry = &entries_[i];
    }
    if (!entry) continue;  // no longer configured: gone with the next save
    if (!value.is_object()) return Error::New("json: endpoint " + path + " is not an object");
    // Starts with zeros and empty tables, so a counter missing from the file is restored as 0.
    Loaded l;
    for (size_t k = 0; k < TrafficManager::kKinds; k++) {
      auto g = value.find(kGlobalKeys[k]);
      if (g != value.end() && !g->is_null()) {
        if (!g->is_number_integer())
          return Error::New(std::string("json: ") + kGlobalKeys[k] + " is not an integer");
        l.global[k] = g->get<int64_t>();
      }
      auto t = value.find(kCounterKeys[k]);
      // Skips to the next kind; the total of this kind has already been taken over above.
      if (t == value.end() || t->is_null()) continue;
      if (!t->is_object()) return Error::New(std::string("json: ") + kCounterKeys[k] + " is not an object");
      for (const auto& [name, v] : t->items()) {
        if (!v.is_number_integer())
          return Error::New(std::string("json: ") + kCounterKeys[k] + " holds a non-integer");
        l.users[k][name] = v.get<int64_t>();
      }
    }
    auto u = value.find("users");
    if (u != value.end() && !u->is_null()) {
      if (!u->is_object()) return Error::New("json: users is not an object");
      for (const auto& [name, key] : u->items()) {
        if (!key.is_string()) return Error::New("json: users holds a non-text key");
        l.table[name] = key.get<std::string>();
      }
    }
    // The pointer into entries_ stays valid because the list is filled in New and doesn't grow
    // afterwards.
    loaded.emplace_back(entry, std::move(l));
  }
  // Reached when the whole file has passed, so an error in the second endpoint can't leave the
  // first one half restored.
  for (auto& [entry, l] : loaded) {
    entry->traffic->Restore(l.global, l.users);
    entry->users->Restore(std::move(l.table));
  }
  return {};
}

// Hands the concrete service out under the general service type and passes construction errors
// through unchanged.
Result<adapter::ServicePtr> NewService(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                       const std::string& tag, const SSMAPIServiceOptions& options) {
  auto s = Service::New(ctx, std::move(logger), tag, options);
  if (!s.ok()) return s.error();
  return adapter::ServicePtr(std::move(s).value());
}

}  // namespace corvane::ssmapi
