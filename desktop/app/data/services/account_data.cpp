/*
 * Sends JSON requests with the stored session token and turns the answers into device,
 * subscription and family values. _requestJson puts a call into a shared Attempt, which Try sends
 * and Retry may send again after a pause; done then gets either a JSON object or a
 * TarvoApiException. The fromJson readers are lenient: missing fields become defaults and list
 * entries that are not objects are skipped. ReadSlots is stricter and refuses an answer without an
 * "items" array. The seat methods of SubscriptionInfo decide which slots count towards a device
 * limit.
 */
#include "desktop/app/data/services/account_data.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "desktop/app/core/json_members.h"
#include "desktop/app/data/services/auth_api.h"

namespace tarvo::app {

namespace {

// The status is empty when no HTTP status explains the failure, as for an unreachable service or a
// malformed list.
Error ApiError(std::string message, std::optional<int> status) {
  return Error(std::make_shared<TarvoApiException>(std::move(message), status));
}

using json_members::At;

// Absent and null both give the fallback, but an empty string is kept: a role of "" does not
// become "none".
std::string Text(const JsonValue& o, const char* key, std::string fallback = "") {
  const JsonValue* v = At(o, key);
  return v && !v->is_null() ? TextForm(*v) : fallback;
}

// Only a JSON true counts; 1 and the text "true" read as false.
bool True(const JsonValue& o, const char* key) {
  const JsonValue* v = At(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Int(const JsonValue& o, const char* key) { return _asInt(At(o, key)); }

// One request with all its tries, kept alive by the callbacks that hold it. The raw backend
// pointer may be used only while backend_alive has not expired, which Retry checks after its
// pause.
struct Attempt {
  BackendClient* backend;
  std::weak_ptr<const void> backend_alive;
  std::string method, path;
  std::optional<JsonValue> body;
  int left;
  Done<Result<JsonValue>> done;
};

// The next try after the pause, unless the client went meanwhile (signed out
// or closed): then nobody waits for the answer and nothing is sent.
void Retry(std::shared_ptr<Attempt> a);

void Try(std::shared_ptr<Attempt> a) {
  bool get = a->method == "GET";
  HttpRequest req;
  req.method = a->method;
  req.path = a->path;
  // The token is read anew for each try, so a retry uses whatever the store holds by then.
  req.headers = {{"Authorization", a->backend->authStore().token()}, {"Accept", "application/json"}};
  if (a->body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = a->body->dump();
  }
  req.head_timeout_ms = get ? 12000 : 20000;
  req.body_timeout_ms = -1;  // one limit for the whole attempt
  // Counted before sending, so the callback sees the tries still left: a GET starts with 2, sees 1
  // after its first failure and may retry, then sees 0 and reports.
  --a->left;
  auto client = std::make_shared<HttpClient>();
  // The callback holds the client, so it lives on after this function returns.
  client->Send(req, [a, client](Result<HttpResponse> r) {
    client->Close();  // each attempt's client ends with it
    if (!r.ok()) {
      if (a->left > 0) return Retry(a);
      return a->done(ApiError(kUnreachableText, std::nullopt));
    }
    int status = r->status;
    // These gateway statuses are retried like a lost connection. Others, such as 500, are reported
    // at once, and on the last try these fall through to the error below.
    if ((status == 502 || status == 503 || status == 504) && a->left > 0) return Retry(a);
    // A body that cannot be decoded becomes an empty object, so a 2xx status still counts as
    // success.
    JsonValue answer = DecodeObject(r->body).value_or(JsonValue::object());
    if (status >= 200 && status <= 299) return a->done(std::move(answer));
    std::string message = Text(answer, "message");
    // A view into message, which must stay alive until the text is copied into the error.
    std::string_view trimmed = TrimSpace(message);
    if (At(answer, "message") == nullptr || trimmed.empty())
      return a->done(ApiError("Сервер не смог выполнить запрос (" + std::to_string(status) + ").", status));
    a->done(ApiError(std::string(trimmed), status));
  });
}

void Retry(std::shared_ptr<Attempt> a) {
  After(650, [a] {
    if (!a->backend_alive.expired()) Try(a);
  });
}

}  // namespace

// Unlike _intValue this sets no range, and what cannot be read becomes 0: "12" gives 12, "abc"
// gives 0.
int64_t _asInt(const JsonValue* value) {
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    // Values above INT64_MAX stop at that limit; a plain cast would make them negative.
    if (value->is_number_unsigned())
      return static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), INT64_MAX));
    return value->get<int64_t>();
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // 9e18 lies just below INT64_MAX, about 9.22e18, so the cast that follows is defined. NaN and
    // infinity give 0.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (value->is_null()) return 0;
  return ParseIntText(TextForm(*value)).value_or(0);
}

DeviceSlotInfo DeviceSlotInfo::fromJson(const JsonValue& o) {
  // Filled by position, so the order here must match the struct's fields; the two flags could be
  // swapped without a compile error.
  return DeviceSlotInfo{Int(o, "slot_number"), True(o, "device_bound"), Text(o, "device_label"),
                        True(o, "shared"), Text(o, "platform")};
}

SubscriptionInfo SubscriptionInfo::fromJson(const JsonValue& o) {
  SubscriptionInfo s;
  s.slotsLimit = Int(o, "slots_limit");
  s.role = Text(o, "role", "none");
  s.assignedSlot = Int(o, "assigned_slot");
  s.canShare = True(o, "can_share");
  s.familyUsed = Int(o, "family_used");
  s.displayName = Text(o, "display_name");
  s.nickname = Text(o, "nickname");
  s.accountEmail = Text(o, "account_email");
  s.deviceSlotPolicy = Text(o, "device_slot_policy");
  s.devicesUsed = Int(o, "devices_used");
  return s;
}

// Empty for a solo device pair, which is counted by platform. Otherwise the limit is held to 0..5:
// an owner with limit 3 gets 1, 2, 3 and one with limit 9 gets 1 to 5. A family member gets only
// the assigned slot: with limit 3, slot 2 gives {2} and slot 4 gives nothing. Other roles get
// none.
std::vector<int64_t> SubscriptionInfo::numberedDeviceSeats() const {
  if (hasSoloDevicePair()) return {};
  int64_t n = std::clamp<int64_t>(slotsLimit, 0, 5);
  if (isFamilyMember()) {
    if (assignedSlot > 0 && assignedSlot <= n) return {assignedSlot};
    return {};
  }
  std::vector<int64_t> seats;
  if (isOwner()) {
    for (int64_t i = 1; i <= n; ++i) seats.push_back(i);
  }
  return seats;
}

int64_t SubscriptionInfo::visibleDeviceLimit() const {
  return hasSoloDevicePair() ? deviceLimit() : static_cast<int64_t>(numberedDeviceSeats().size());
}

int64_t SubscriptionInfo::countBoundDevices(const std::vector<DeviceSlotInfo>& seats) const {
  if (hasSoloDevicePair()) {
    // The set counts each platform once, so two bound android entries make 1 and the result is at
    // most 2.
    std::set<std::string> platforms;
    for (const auto& s : seats) {
      if (s.deviceBound && (s.platform == "android" || s.platform == "windows")) platforms.insert(s.platform);
    }
    return static_cast<int64_t>(platforms.size());
  }
  auto numbered = numberedDeviceSeats();
  // Counts distinct slot numbers among the user's own seats: with seats 1 and 2, bound entries for
  // slots 1, 1 and 4 give 1.
  std::set<int64_t> bound;
  for (const auto& s : seats) {
    if (s.deviceBound && std::find(numbered.begin(), numbered.end(), s.slotNumber) != numbered.end())
      bound.insert(s.slotNumber);
  }
  return static_cast<int64_t>(bound.size());
}

FamilyInfo FamilyInfo::fromJson(const JsonValue& o) {
  FamilyInfo f;
  f.role = Text(o, "role", "none");
  f.slotsLimit = Int(o, "slots_limit");
  f.shareCapacity = Int(o, "share_capacity");
  f.usedSeats = Int(o, "used_seats");
  f.canManage = True(o, "can_manage");
  // A missing or mistyped list leaves members empty and is not an error.
  if (const JsonValue* items = At(o, "items"); items && items->is_array()) {
    for (const auto& m : *items) {
      if (!m.is_object()) continue;
      f.members.push_back({Text(m, "membership_id"), Int(m, "slot_number"), Text(m, "member_email"),
                           Text(m, "member_name"), Text(m, "owner_email"), Text(m, "owner_name"),
                           True(m, "device_bound"), Text(m, "device_label")});
    }
  }
  return f;
}

FamilyFriendsInfo FamilyFriendsInfo::fromJson(const JsonValue& o) {
  FamilyFriendsInfo f;
  f.canManage = True(o, "can_manage");
  if (const JsonValue* items = At(o, "items"); items && items->is_array()) {
    for (const auto& m : *items) {
      if (!m.is_object()) continue;
      // Filled by position, so a field added to the struct must be added here at the same place.
      f.friends.push_back({Text(m, "friendship_id"), Text(m, "friend_email"), Text(m, "friend_name"),
                           True(m, "active_member"), Text(m, "membership_id"), Int(m, "slot_number"),
                           True(m, "device_bound"), Text(m, "device_label"), Text(m, "device_last_seen")});
    }
  }
  return f;
}

// Tells an empty list from a missing one: {"items": []} gives no seats, {} gives an error.
Result<std::vector<DeviceSlotInfo>> ReadSlots(const JsonValue& answer) {
  const JsonValue* items = At(answer, "items");
  if (items == nullptr || !items->is_array())
    return ApiError("Сервер вернул некорректный список устройств.", std::nullopt);
  std::vector<DeviceSlotInfo> seats;
  for (const auto& s : *items) {
    if (s.is_object()) seats.push_back(DeviceSlotInfo::fromJson(s));
  }
  return seats;
}

void _requestJson(BackendClient& backend, const std::string& method, const std::string& path,
                  const std::optional<JsonValue>& body, Done<Result<JsonValue>> done) {
  // A GET gets two tries, other methods one, since repeating a request that changes data could
  // apply the change twice. The lifetime handle is taken here, while the backend is known to
  // exist.
  auto a = std::make_shared<Attempt>(
      Attempt{&backend, backend.lifetime(), method, path, body, method == "GET" ? 2 : 1, std::move(done)});
  Try(a);
}

}  // namespace tarvo::app
