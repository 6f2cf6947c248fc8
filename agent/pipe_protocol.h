#pragma once
// The controller pipe: frames, limits, status texts, the target list and its
// name rules, and the agent's connection to the runner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "platform/pipe.h"

namespace tarvo::agent {

inline constexpr uint32_t kMaxProfileBytes = 2'097'152;
inline constexpr uint32_t kMaxTargetCount = 128;
inline constexpr uint32_t kMaxTargetNameBytes = 131'072;
inline constexpr uint32_t kMaxTargetListBytes = 2'097'152;
inline constexpr size_t kMaxStatusBytes = 512;
inline constexpr size_t kMaxDiagnosticsBytes = 16'384;

// Command words, compared byte for byte.
inline constexpr std::string_view kCommandStop = "STOP";
inline constexpr std::string_view kCommandTargets = "TARG";
inline constexpr std::string_view kCommandLogs = "LOGS";

inline constexpr std::string_view kStatusReady = "READY";
inline constexpr std::string_view kStatusStopped = "STOPPED";
inline constexpr std::string_view kStatusTargetsOk = "TARGETS_OK";

struct OpenPipeOptions {
  std::chrono::milliseconds timeout{90'000};
  std::chrono::milliseconds retry_interval{250};
};

// Connects to the runner's pipe, retrying while it is not there yet.
corvane::Result<std::unique_ptr<platform::Pipe>> OpenPipe(std::string_view pipe_name,
                                                          const OpenPipeOptions& options = {});

// Writes one frame holding text. No length limit of its own: see CapStatus.
corvane::Error WriteFramedStatus(platform::Pipe& pipe, std::string_view text);

// "ERR:" and text, or "ERR:startup failed" when that would pass 512 bytes.
std::string ErrorStatus(std::string_view text);

// The last 16,384 bytes of text.
std::string_view TailForDiagnostics(std::string_view text);

corvane::Result<uint32_t> ReadU32(platform::Pipe& pipe);

// Reads one target list and validates it.
corvane::Result<std::vector<std::string>> ReadProxyTargetNames(platform::Pipe& pipe);

// Trims, reduces to base names, checks the ".exe" form and the protected names,
// and drops repeats (letter case ignored, first form kept).
corvane::Result<std::vector<std::string>> ValidateProxyTargetNames(const std::vector<std::string>& names);

// The configuration frame: either the bytes, or the status that answers its
// failure (empty when the count itself could not be read).
struct ProfileFrame {
  std::string text;
  corvane::Error error;
  std::string status;  // "ERR:..." to send, or empty for none
};
ProfileFrame ReadProfileFrame(platform::Pipe& pipe);

}  // namespace tarvo::agent
