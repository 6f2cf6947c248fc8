#pragma once
// The agent's side of the controller pipe: the target names' rules, status
// texts and the connection to the runner (the wire itself is protocol/wire.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/wire.h"
#include "engine/common/error.h"
#include "platform/pipe.h"

namespace tarvo::agent {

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

// Reads one target list and validates it.
corvane::Result<std::vector<std::string>> ReadProxyTargetNames(platform::Pipe& pipe);

// Trims, reduces to base names, checks the ".exe" form and the protected names,
// and drops repeats (letter case ignored, first form kept).
corvane::Result<std::vector<std::string>> ValidateProxyTargetNames(const std::vector<std::string>& names);
// A target's file name: what follows its drive letter and its last backslash or slash.
std::string TargetBaseName(std::string_view name);

// The configuration frame: either the bytes, or the status that answers its
// failure (empty when the count itself could not be read).
struct ProfileFrame {
  std::string text;
  corvane::Error error;
  std::string status;  // "ERR:..." to send, or empty for none
};
ProfileFrame ReadProfileFrame(platform::Pipe& pipe);

}  // namespace tarvo::agent
