#pragma once
// What the race tells about its paths when asked to: a path map per flow, a
// statistics line per open flow every second, and the texts of both. A
// destination shows only as its target identifier, a keyed digest that stays
// the same for the life of the process and means nothing outside it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/adapter/registry.h"
#include "engine/common/context.h"
#include "engine/protocol/tarvorace/conn.h"

namespace corvane::tarvorace {

using RaceEndpoints = std::array<std::optional<Socksaddr>, kRaceMaxPaths>;

// 16 lower-case hexadecimal digits, or "unknown" for a destination without an
// IP address or when the process has no secret.
std::string DiagnosticTargetID(const Socksaddr& destination);

// " <label>_endpoint=<address>" for each selected path, in path order.
std::string FormatRacePathEndpointFields(const std::array<bool, kRaceMaxPaths>& selected,
                                         const RaceEndpoints& endpoints);
std::string FormatRacePathMapMessage(uint64_t ordinal, std::string_view target_id, const RacingStats& stats,
                                     const RaceEndpoints& endpoints);
std::string FormatRaceStatsMessage(uint64_t ordinal, std::string_view target_id, const RacingStats& stats,
                                   const RaceEndpoints& endpoints);

// Adds an open flow to the process's statistics sampler, which logs one line
// for it every second until it closes. `ctx` is the flow's, for the lines.
void RegisterRaceStatsFlow(const std::shared_ptr<RacePacketConn>& flow, ContextPtr ctx,
                           adapter::LoggerPtr logger, uint64_t ordinal, std::string target_id,
                           const RaceEndpoints& endpoints);
// Whether the sampler runs now; it stops at the first tick that finds no
// open flow.
bool RaceStatsSamplerRunning();
// Runs `hook` each time a sampler stops for want of open flows, after it has
// let go of its lock and before its task ends. Tests only.
void SetRaceStatsSamplerStopHookForTesting(std::function<void()> hook);

}  // namespace corvane::tarvorace
