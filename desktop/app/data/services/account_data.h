#pragma once
// The signed-in account's data from the account service: the account record
// with its seat getters, the device seats, the family records, and the one
// request routine these calls share.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/backend_client.h"
#include "engine/common/json.h"

namespace tarvo::app {

class TarvoApiException : public ErrorNode {
 public:
  TarvoApiException(std::string message, std::optional<int> statusCode)
      : message(std::move(message)), statusCode(statusCode) {}
  std::string Text() const override { return message; }
  std::string message;
  std::optional<int> statusCode;
};

// A number truncated; else its decimal text form; else 0.
int64_t _asInt(const JsonValue* value);

struct DeviceSlotInfo {
  int64_t slotNumber = 0;
  bool deviceBound = false;
  std::string deviceLabel;
  bool shared = false;
  std::string platform;

  static DeviceSlotInfo fromJson(const JsonValue& o);
};

struct SubscriptionInfo {
  int64_t slotsLimit = 0;
  std::string role = "none";
  int64_t assignedSlot = 0;
  bool canShare = false;
  int64_t familyUsed = 0;
  std::string displayName;
  std::string nickname;
  std::string accountEmail;
  std::string deviceSlotPolicy;
  int64_t devicesUsed = 0;

  static SubscriptionInfo fromJson(const JsonValue& o);

  bool isOwner() const { return role == "owner"; }
  bool isFamilyMember() const { return role == "member"; }
  bool hasSoloDevicePair() const { return isOwner() && deviceSlotPolicy == "solo_platform_pair"; }
  int64_t deviceLimit() const { return hasSoloDevicePair() ? 2 : slotsLimit; }
  std::vector<int64_t> numberedDeviceSeats() const;
  int64_t visibleDeviceLimit() const;
  int64_t countBoundDevices(const std::vector<DeviceSlotInfo>& seats) const;
};

struct FamilyMemberInfo {
  std::string membershipId;
  int64_t slotNumber = 0;
  std::string memberEmail, memberName, ownerEmail, ownerName;
  bool deviceBound = false;
  std::string deviceLabel;
};

struct FamilyInfo {
  std::string role = "none";
  int64_t slotsLimit = 0, shareCapacity = 0, usedSeats = 0;
  bool canManage = false;
  std::vector<FamilyMemberInfo> members;
  static FamilyInfo fromJson(const JsonValue& o);
};

struct FamilyFriendInfo {
  std::string friendshipId, friendEmail, friendName;
  bool activeMember = false;
  std::string membershipId;
  int64_t slotNumber = 0;
  bool deviceBound = false;
  std::string deviceLabel, deviceLastSeen;
};

struct FamilyFriendsInfo {
  std::vector<FamilyFriendInfo> friends;
  bool canManage = false;
  static FamilyFriendsInfo fromJson(const JsonValue& o);
};

// One account-data call: 2 attempts of at most 12 s for GET, 1 of 20 s
// otherwise, each on a new client; 502-504 and transport failures retried
// after 650 ms while an attempt remains. The answer object, or a
// TarvoApiException.
void _requestJson(BackendClient& backend, const std::string& method, const std::string& path,
                  const std::optional<JsonValue>& body, Done<Result<JsonValue>> done);

// The seat list of "/api/tarvo/slots".
Result<std::vector<DeviceSlotInfo>> ReadSlots(const JsonValue& answer);

}  // namespace tarvo::app
