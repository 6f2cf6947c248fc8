/*
 * Keeps the signed-in session, a token and its account record, in memory and mirrors it to the
 * secure store. Saving or clearing changes memory at once and queues the store operation; the
 * queue runs one operation at a time, so the store sees them in call order. The client loads the
 * stored session when it is built, and a refresh replaces it only after a complete, successful
 * answer.
 */
#include "desktop/app/data/services/backend_client.h"

#include <QDateTime>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace tarvo::app {

// Status 0 stands for no HTTP answer. A 2xx status can also appear here, when a refresh answer
// lacks a usable token or record.
std::string BackendError::Text() const {
  return status == 0 ? "backend: no answer" : "backend: status " + std::to_string(status);
}

int64_t WallSeconds() { return QDateTime::currentMSecsSinceEpoch() / 1000; }

// True only with a record and a token of three dot-separated parts whose middle part decodes to an
// object with an "exp" still ahead; anything unreadable counts as not valid.
bool AuthStore::isValid() const {
  if (!record_) return false;
  size_t a = token_.find('.');
  if (a == std::string::npos) return false;
  size_t b = token_.find('.', a + 1);
  // Exactly two dots are accepted. For "aa.bbb.cc" a is 2 and b is 6, so the payload is the 3
  // characters from index 3.
  if (b == std::string::npos || token_.find('.', b + 1) != std::string::npos) return false;
  auto payload = Base64Decode(std::string_view(token_).substr(a + 1, b - a - 1),
                              {Base64Alphabet::kUrl, Base64Padding::kPartial});
  if (!payload) return false;
  auto claims = DecodeObject(*payload);
  if (!claims) return false;
  auto it = claims->find("exp");
  if (it == claims->end()) return false;
  std::optional<int64_t> exp;
  if (it->is_number()) {
    // Read as a double so that fractional values work too; the fraction is cut off.
    exp = static_cast<int64_t>(it->get<double>());
  } else if (it->is_string()) {
    exp = ParseIntText(it->get<std::string>());
  }
  // Strictly later: a token whose expiry equals the current second is no longer valid.
  return exp && *exp > WallSeconds();
}

// Text that is absent, empty or not a JSON object changes nothing. Otherwise a missing or mistyped
// token becomes empty, which isValid turns down, and a bad record becomes {}. The result goes
// through save, so it is also written back to the store.
void AuthStore::load(const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  auto obj = DecodeObject(*text);
  if (!obj) return;
  std::string token;
  if (auto it = obj->find("token"); it != obj->end() && it->is_string()) token = it->get<std::string>();
  JsonValue record = JsonValue::object();
  if (auto it = obj->find("model"); it != obj->end() && it->is_object()) record = *it;
  save(std::move(token), std::move(record));
}

void AuthStore::save(std::string token, JsonValue record) {
  token_ = std::move(token);
  record_ = std::move(record);
  JsonValue stored = JsonValue::object();
  stored["token"] = token_;
  stored["model"] = *record_;
  std::string text = stored.dump();
  // The operation holds its own copy of the text and a reference to the store, so a later save
  // cannot alter a write that is still waiting.
  Enqueue(
      [store = store_, text](Done<Error> done) { store->write(kStoredSessionKey, text, std::move(done)); });
}

void AuthStore::clear() {
  token_.clear();
  record_.reset();
  Enqueue([store = store_](Done<Error> done) { store->remove(kStoredSessionKey, std::move(done)); });
}

void AuthStore::Enqueue(std::function<void(Done<Error>)> op) {
  queue_.push_back(std::move(op));
  // While an operation runs, its completion picks up the new entry; starting it here as well would
  // let two overlap.
  if (!writing_) RunNext();
}

void AuthStore::RunNext() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // Taken off the queue before it runs, so a completion that comes at once and re-enters RunNext
  // finds the next entry, not this one again.
  auto op = std::move(queue_.front());
  queue_.pop_front();
  // A failed write leaves the stored session as it was; the next save or
  // clear tries again.
  op([this, alive = std::weak_ptr<bool>(alive_)](Error) {
    if (alive.expired()) return;  // the store went while its write ran
    if (on_written) on_written();
    RunNext();
  });
}

BackendClient::BackendClient(std::shared_ptr<SecureStore> store,
                             const std::optional<std::string>& initialText)
    : auth_store_(std::move(store)), client_(std::make_shared<HttpClient>()) {
  auth_store_.load(initialText);
}

void BackendClient::authRefresh(Done<Result<JsonValue>> done) {
  HttpRequest req;
  req.method = "POST";
  req.path = "/api/collections/users/auth-refresh";
  req.headers = {{"Accept", "application/json"},
                 {"Authorization", auth_store_.token()},
                 {"Content-Type", "application/json"}};
  req.body = "{}";
  req.head_timeout_ms = 30000;
  client_->Send(req, [this, done = std::move(done)](Result<HttpResponse> r) {
    // Every failure path returns before save, so the current session stays as it was.
    if (!r.ok()) return done(Error(std::make_shared<BackendError>(0, JsonValue::object())));
    JsonValue answer = DecodeObject(r->body).value_or(JsonValue::object());
    if (r->status < 200 || r->status > 299)
      return done(Error(std::make_shared<BackendError>(r->status, std::move(answer))));
    auto token = answer.find("token");
    auto record = answer.find("record");
    if (token == answer.end() || !token->is_string() || token->get<std::string>().empty() ||
        record == answer.end() || !record->is_object())
      return done(Error(std::make_shared<BackendError>(r->status, std::move(answer))));
    // Saved before done runs, so the callback already finds the new token in the store object.
    auth_store_.save(token->get<std::string>(), *record);
    done(std::move(answer));
  });
}

}  // namespace tarvo::app
