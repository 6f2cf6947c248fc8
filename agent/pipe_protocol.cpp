/*
 * Handles the agent's end of the start exchange: connecting to the runner, reading the
 * length-prefixed profile and target list, and shaping the status texts. The readers consume bytes
 * straight from the pipe and cannot put them back, so they must be called in the order the runner
 * sends. A failed profile read carries the status to answer with, while a failed target read
 * returns only an error and leaves the answer to the caller.
 */
#include "agent/pipe_protocol.h"

#include <thread>

#include "agent/command_line.h"
#include "base/strings.h"

namespace tarvo::agent {

corvane::Result<std::unique_ptr<platform::Pipe>> OpenPipe(std::string_view pipe_name,
                                                          const OpenPipeOptions& options) {
  if (pipe_name.find('\0') != std::string_view::npos) return corvane::Error::New("pipe name contains NUL");
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // The deadline is looked at only between attempts, so the call can overrun by one attempt and
  // one sleep. A timeout of zero makes no attempt at all.
  while (std::chrono::steady_clock::now() < deadline) {
    platform::ConnectError failure{platform::ConnectFailure::kOther, {}};
    if (auto pipe = platform::ConnectPipe(pipe_name, &failure)) return pipe;
    // Only a pipe that is not there yet is worth another try; any other failure ends the wait at
    // once with its own error.
    if (failure.kind != platform::ConnectFailure::kNotListening) return failure.error;
    std::this_thread::sleep_for(options.retry_interval);
  }
  return corvane::Error::New("timed out connecting to Tarvo controller");
}

corvane::Error WriteFramedStatus(platform::Pipe& pipe, std::string_view text) {
  return pipe.WriteFrame(text);
}

std::string ErrorStatus(std::string_view text) {
  std::string s = "ERR:" + std::string(text);
  // The limit includes the four bytes of "ERR:", so 508 bytes of text still fit, and 509 are
  // replaced as a whole instead of being cut.
  if (s.size() > kMaxStatusBytes) return "ERR:startup failed";
  return s;
}

std::string_view TailForDiagnostics(std::string_view text) {
  // The result points into the caller's bytes and is valid only as long as they are.
  return text.size() > kMaxDiagnosticsBytes ? text.substr(text.size() - kMaxDiagnosticsBytes) : text;
}

corvane::Result<std::vector<std::string>> ReadProxyTargetNames(platform::Pipe& pipe) {
  auto names = ReadTargetList(pipe);
  if (!names) return names.error();
  return ValidateProxyTargetNames(*names);
}

// Trailing separators go first, so "/opt/games/bin/Game.Exe/" gives "Game.Exe" and not an empty
// name. The drive is cut separately because "D:game.exe" has no separator after it.
std::string TargetBaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

// The first bad name fails the whole list, and no partial result is returned.
corvane::Result<std::vector<std::string>> ValidateProxyTargetNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& raw : names) {
    std::string_view trimmed = TrimSpace(raw);
    if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
      return corvane::Error::New("game process name is empty or contains NUL");
    }
    std::string base = TargetBaseName(trimmed);
    auto dot = base.rfind('.');
    // Looks at the last dot only, so "game.exe.txt" is judged by ".txt" and refused.
    bool exe = dot != std::string::npos && EqualFold(std::string_view(base).substr(dot), ".exe");
    if (!exe || base.find_first_of(":*?\"<>|/\\") != std::string::npos) {
      return corvane::Error::New("game target must be a process basename ending in .exe");
    }
    if (IsProtectedProxyExecutableName(base)) {
      return corvane::Errorf("protected networking process cannot be a game target: {}", base);
    }
    std::string lower = ToLower(base);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == lower;
    if (dup) continue;
    seen.push_back(lower);
    out.push_back(std::move(base));
  }
  return out;
}

ProfileFrame ReadProfileFrame(platform::Pipe& pipe) {
  ProfileFrame f;
  auto count = ReadU32(pipe);
  if (!count) {
    f.error = corvane::Wrap(count.error(), "read profile size");
    return f;
  }
  // Checked before the buffer is sized, so a count of 0xFFFFFFFF costs no allocation.
  if (*count == 0 || *count > kMaxProfileBytes) {
    f.error = corvane::Errorf("invalid profile size {}", *count);
    f.status = "ERR:invalid profile size";
    return f;
  }
  f.text.assign(*count, '\0');
  if (auto err = pipe.ReadFull(f.text.data(), f.text.size())) {
    f.error = corvane::Wrap(err, "read profile");
    f.status = "ERR:profile transfer failed";
    // Drops the partly filled buffer, so that it cannot be taken for a profile.
    f.text.clear();
  }
  return f;
}

}  // namespace tarvo::agent
