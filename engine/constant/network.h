#pragma once
// Kinds of network an interface belongs to, and how a dialer picks among them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::constant {

// Any byte is a valid value; only 0..3 have names.
enum class InterfaceType : uint8_t {};

inline constexpr InterfaceType InterfaceTypeWIFI{0};
inline constexpr InterfaceType InterfaceTypeCellular{1};
inline constexpr InterfaceType InterfaceTypeEthernet{2};
inline constexpr InterfaceType InterfaceTypeOther{3};

// Any byte is a valid value; only 0..2 have names.
enum class NetworkStrategy : uint8_t {};

inline constexpr NetworkStrategy NetworkStrategyDefault{0};
inline constexpr NetworkStrategy NetworkStrategyFallback{1};
inline constexpr NetworkStrategy NetworkStrategyHybrid{2};

// The name ("wifi", "hybrid", ...), or the decimal value when it has none.
std::string String(InterfaceType t);
std::string String(NetworkStrategy s);

// Exact, case-sensitive reverse lookups; nullopt for an unknown name.
std::optional<InterfaceType> StringToInterfaceType(std::string_view name);
std::optional<NetworkStrategy> StringToNetworkStrategy(std::string_view name);

// The two networks a flow can use.
inline constexpr std::string_view NetworkTCP = "tcp";
inline constexpr std::string_view NetworkUDP = "udp";

}  // namespace corvane::constant
