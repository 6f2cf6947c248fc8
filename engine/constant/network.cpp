/*
 * Turns one-byte enum values into names and back. The arrays are indexed by value, the reverse
 * maps are built from them at the first lookup, and the same templates serve both enums.
 */
#include "engine/constant/network.h"

#include <array>
#include <map>

namespace corvane::constant {
namespace {

// A name's position is its value, so the order has to match the constants in the header.
constexpr std::array<std::string_view, 4> kInterfaceTypeNames = {"wifi", "cellular", "ethernet", "other"};
constexpr std::array<std::string_view, 3> kNetworkStrategyNames = {"default", "fallback", "hybrid"};

// Reverse table built from the forward one, so the two can never disagree.
template <typename T, size_t N>
std::map<std::string_view, T, std::less<>> Reverse(const std::array<std::string_view, N>& names) {
  // The keys are views of string literals, which outlive the map.
  std::map<std::string_view, T, std::less<>> out;
  for (size_t i = 0; i < N; ++i) out.emplace(names[i], T(static_cast<uint8_t>(i)));
  return out;
}

template <typename T, size_t N>
std::string Name(T value, const std::array<std::string_view, N>& names) {
  auto i = static_cast<uint8_t>(value);
  // Value 3 gives "other"; 4 is past the end and gives "4".
  if (i < N) return std::string(names[i]);
  return std::to_string(i);
}

template <typename T>
std::optional<T> Lookup(const std::map<std::string_view, T, std::less<>>& table, std::string_view name) {
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string String(InterfaceType t) { return Name(t, kInterfaceTypeNames); }
std::string String(NetworkStrategy s) { return Name(s, kNetworkStrategyNames); }

std::optional<InterfaceType> StringToInterfaceType(std::string_view name) {
  // Built once, even under concurrent first calls, and only read afterwards.
  static const auto table = Reverse<InterfaceType>(kInterfaceTypeNames);
  return Lookup(table, name);
}

std::optional<NetworkStrategy> StringToNetworkStrategy(std::string_view name) {
  static const auto table = Reverse<NetworkStrategy>(kNetworkStrategyNames);
  return Lookup(table, name);
}

}  // namespace corvane::constant
