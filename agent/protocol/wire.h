#pragma once
// The controller pipe as both ends speak it: limits, command words, statuses,
// frames (a u32 little-endian byte count and that many bytes) and the target
// list. The agent and the runner link this one codec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pipe.h"

namespace tarvo::agent {

inline constexpr uint32_t kMaxProfileBytes = 2'097'152;
inline constexpr uint32_t kMaxTargetCount = 128;
inline constexpr uint32_t kMaxTargetNameBytes = 131'072;
inline constexpr uint32_t kMaxTargetListBytes = 2'097'152;
inline constexpr size_t kMaxStatusBytes = 512;
inline constexpr size_t kMaxDiagnosticsBytes = 16'384;

// Command words, written bare (no length) and compared byte for byte.
inline constexpr std::string_view kCommandStop = "STOP";
inline constexpr std::string_view kCommandTargets = "TARG";
inline constexpr std::string_view kCommandLogs = "LOGS";

inline constexpr std::string_view kStatusReady = "READY";
inline constexpr std::string_view kStatusStopped = "STOPPED";
inline constexpr std::string_view kStatusTargetsOk = "TARGETS_OK";

using PieceTimeout = platform::Pipe::PieceTimeout;

Result<uint32_t> ReadU32(platform::Pipe& pipe, PieceTimeout per_piece = std::nullopt);

// Checks a target list against the wire's limits (count, each name's size, the
// total) without looking at the names' text.
Error CheckTargetListLimits(const std::vector<std::string>& names);

// Writes a target list: the count, then each name as a frame. A list that
// breaks a limit fails before any byte is written, so the reader is never left
// inside a half-sent list.
Error WriteTargetList(platform::Pipe& pipe, const std::vector<std::string>& names,
                      PieceTimeout per_piece = std::nullopt);

// Reads a target list within the limits; each name must be UTF-8 without NUL.
Result<std::vector<std::string>> ReadTargetList(platform::Pipe& pipe);

// Reads one status frame: 1 to 512 bytes.
Result<std::string> ReadStatusFrame(platform::Pipe& pipe, PieceTimeout per_piece = std::nullopt);

}  // namespace tarvo::agent
