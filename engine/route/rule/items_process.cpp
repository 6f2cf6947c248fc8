// Items over the flow's owning process, its user, and the Wi-Fi network.
#include "engine/adapter/adapter.h"
#include "engine/route/rule/internal.h"
#include "engine/route/rule/item.h"
#include "engine/route/rule/rule.h"

namespace corvane::rule {

using internal::StringSet;

namespace {

// The executable's name in Windows path rules: volume dropped, trailing
// separators dropped, then what follows the last "\" or "/".
std::string_view LastElement(std::string_view path) {
  // A drive prefix goes first, so C:\Tools\app.exe becomes \Tools\app.exe and ends as app.exe.
  // Without this step a bare C: would come back as a name; with it, the result is empty.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
    // A UNC volume: \\server\share.
    size_t server_end = path.find_first_of("\\/", 2);
    // When no separator follows the server, npos has to be carried over: npos + 1 wraps to 0, the
    // search would hit the leading separator, and \\server would yield "server" as an executable
    // name.
    size_t share_end =
        server_end == std::string_view::npos ? server_end : path.find_first_of("\\/", server_end + 1);
    // For \\server\share\bin\app.exe the server ends at 8 and the share at 14, leaving
    // \bin\app.exe. With nothing after the share there is no file, so the name is empty.
    path = share_end == std::string_view::npos ? std::string_view() : path.substr(share_end);
  }
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t sep = path.find_last_of("\\/");
  // The view points into the caller's string, which must outlive the result. A path without a
  // separator is its own name.
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

using OwnerText = std::string_view (*)(const adapter::ConnectionOwner&);

// One class serves name, path and user conditions; they differ just in the function that picks the
// text out of the connection's owner.
class OwnerItem : public RuleItem {
 public:
  OwnerItem(std::string key, std::vector<std::string> entries, OwnerText text)
      : key_(std::move(key)), entries_(std::move(entries)), set_(entries_), text_(text) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    if (!m.process_info) return false;
    std::string_view v = text_(*m.process_info);
    // Empty text means the owner's value is unknown, so it matches nothing, not even an empty
    // entry.
    return !v.empty() && set_.Contains(v);
  }
  std::string String() const override { return ListText(key_, entries_, false); }

 private:
  std::string key_;
  // Must stay declared before set_: members are initialised in declaration order, and set_ is
  // built from entries_ after the move.
  std::vector<std::string> entries_;
  StringSet set_;
  OwnerText text_;
};

class PackageNameItem : public RuleItem {
 public:
  explicit PackageNameItem(std::vector<std::string> names) : names_(std::move(names)), set_(names_) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    if (!m.process_info) return false;
    // An owner can carry several package names; one listed name is enough.
    for (const auto& p : m.process_info->android_package_names) {
      if (set_.Contains(p)) return true;
    }
    return false;
  }
  std::string String() const override { return ListText("package_name", names_, false); }

 private:
  std::vector<std::string> names_;
  StringSet set_;
};

class UserIDItem : public RuleItem {
 public:
  explicit UserIDItem(std::vector<int32_t> ids) : ids_(std::move(ids)) {}
  bool Match(const InboundContext& m, const RuleMatchFlags&) const override {
    // A user_id of -1 counts as no user, so listing -1 in the rule never matches.
    if (!m.process_info || m.process_info->user_id == -1) return false;
    return std::find(ids_.begin(), ids_.end(), m.process_info->user_id) != ids_.end();
  }
  std::string String() const override {
    return ListText("user_id", internal::Texts(ids_, [](int32_t v) { return std::to_string(v); }), false);
  }

 private:
  std::vector<int32_t> ids_;
};

class WIFIItem : public RuleItem {
 public:
  WIFIItem(NetworkManagerPtr nm, std::string key, std::vector<std::string> entries,
           std::vector<std::string> keys)
      : nm_(std::move(nm)),
        key_(std::move(key)),
        entries_(std::move(entries)),
        set_(keys),
        bssid_(key_ == "wifi_bssid") {}
  bool Match(const InboundContext&, const RuleMatchFlags&) const override {
    adapter::WIFIState state = nm_->WIFIState();
    // The state is fetched anew for each match, so a changed network counts from the next call.
    // bssid_ is settled once, from the key given at construction.
    return set_.Contains(bssid_ ? state.bssid : state.ssid);
  }
  std::string String() const override { return ListText(key_, entries_, false); }

 private:
  NetworkManagerPtr nm_;
  std::string key_;
  // Kept as configured for String(), while set_ holds the keys compared, which can be spelled
  // differently.
  std::vector<std::string> entries_;
  StringSet set_;
  bool bssid_;
};

}  // namespace

ItemPtr NewProcessItem(const std::vector<std::string>& names) {
  // Just the owner's path is cut to its last element; the configured names are used as written.
  return std::make_unique<OwnerItem>(
      "process_name", names, [](const adapter::ConnectionOwner& o) { return LastElement(o.process_path); });
}
ItemPtr NewProcessPathItem(const std::vector<std::string>& paths) {
  return std::make_unique<OwnerItem>("process_path", paths, [](const adapter::ConnectionOwner& o) {
    return std::string_view(o.process_path);
  });
}
ItemPtr NewPackageNameItem(const std::vector<std::string>& names) {
  return std::make_unique<PackageNameItem>(names);
}
ItemPtr NewUserItem(const std::vector<std::string>& users) {
  return std::make_unique<OwnerItem>(
      "user", users, [](const adapter::ConnectionOwner& o) { return std::string_view(o.user_name); });
}
ItemPtr NewUserIDItem(const std::vector<int32_t>& ids) { return std::make_unique<UserIDItem>(ids); }
ItemPtr NewWIFISSIDItem(NetworkManagerPtr nm, const std::vector<std::string>& ssids) {
  return std::make_unique<WIFIItem>(std::move(nm), "wifi_ssid", ssids, ssids);
}
ItemPtr NewWIFIBSSIDItem(NetworkManagerPtr nm, const std::vector<std::string>& bssids) {
  // The normalised forms go to the set and the original entries to the printed text.
  std::vector<std::string> normalised;
  for (const auto& b : bssids) normalised.push_back(adapter::NormalizeWIFIBSSID(b));
  return std::make_unique<WIFIItem>(std::move(nm), "wifi_bssid", bssids, normalised);
}

namespace {

// Flattens the rules into one list. Route and DNS rules fit the same template because the fields
// read here have the same names in both. The mode and invert of a logical rule are not consulted.
template <typename R>
Error CollectProcessItems(const std::vector<R>& rules, std::vector<ItemPtr>& items) {
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      if (Error e = CollectProcessItems(r.logical_options.logical.rules, items)) return e;
      continue;
    }
    const auto& c = r.default_options.conditions;
    if (!c.process_name.empty()) items.push_back(NewProcessItem(c.process_name));
    if (!c.process_path.empty()) items.push_back(NewProcessPathItem(c.process_path));
    if (!c.process_path_regex.empty()) {
      auto regex = NewProcessPathRegexItem(c.process_path_regex);
      // A bad pattern stops the walk, and the caller then drops the items gathered so far.
      if (!regex) return regex.error();
      items.push_back(std::move(regex).value());
    }
  }
  return Error();
}

}  // namespace

Result<ProcessSelector> NewProcessSelector(const std::vector<option::Rule>& rules,
                                           const std::vector<option::DNSRule>& dns_rules) {
  std::vector<ItemPtr> items;
  if (Error e = CollectProcessItems(rules, items)) return e;
  if (Error e = CollectProcessItems(dns_rules, items)) return e;
  // std::function needs a copyable callable, and a vector of unique pointers is not copyable, so
  // the copies share one list.
  auto shared = std::make_shared<const std::vector<ItemPtr>>(std::move(items));
  return ProcessSelector([shared](const std::string& path) {
    InboundContext m;
    m.process_info =
        std::make_shared<const adapter::ConnectionOwner>(adapter::ConnectionOwner{.process_path = path});
    const RuleMatchFlags flags;
    // One matching item is enough: a rule with both process_name and process_path selects programs
    // fitting either. With no items, no path is selected.
    for (const auto& item : *shared) {
      if (item->Match(m, flags)) return true;
    }
    return false;
  });
}

}  // namespace corvane::rule
