#pragma once
// What the agent's tests share: pipe names no other test process uses, IPv4
// addresses written as text, the runner's reading of answer frames, and an
// engine that only records what the run asks of it.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pipe_protocol.h"
#include "agent/proxy_run.h"
#include "engine/common/dialer/bind_verify.h"
#include "platform/net.h"
#include "platform/pipe.h"

namespace tarvo::agent::testing {

inline std::string UniquePipeName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "\\\\.\\pipe\\tarvo-{" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "}";
}

inline uint32_t Ip(const char* s) { return *platform::ParseIpv4(s); }

// What a runner sends at the start: the profile (or recipe) as one frame,
// then the target list, each count and length as four little-endian bytes.
inline std::string U32Bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string Frame(std::string_view body) {
  return U32Bytes(static_cast<uint32_t>(body.size())) + std::string(body);
}
inline std::string TargetFrames(const std::vector<std::string>& names) {
  std::string s = U32Bytes(static_cast<uint32_t>(names.size()));
  for (const auto& n : names) s += Frame(n);
  return s;
}

// One answer frame (a status, or LOGS text up to its limit) as a test reads
// it, or "<closed>" when none comes.
inline std::string ReadAnswerFrame(platform::Pipe& pipe) {
  auto n = ReadU32(pipe);
  if (!n.ok() || *n > kMaxDiagnosticsBytes) return "<closed>";
  std::string s(*n, '\0');
  if (pipe.ReadFull(s.data(), s.size())) return "<closed>";
  return s;
}

// What the run did, in order, as the fakes saw it.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::move(events);
  }
};

// Keeps, at its first close, whether the context it was made in had ended.
class FakeEngine final : public ProxyEngine {
 public:
  FakeEngine(Journal& j, corvane::Error close_error, corvane::Error start_error, corvane::ContextPtr ctx,
             std::optional<bool>* context_done_at_close)
      : j_(j),
        close_error_(std::move(close_error)),
        start_error_(std::move(start_error)),
        ctx_(std::move(ctx)),
        context_done_at_close_(context_done_at_close) {}
  corvane::Error Start() override {
    j_.Add("engine start");
    return start_error_;
  }
  corvane::Error Close() override {
    j_.Add("engine close");
    if (!*context_done_at_close_) *context_done_at_close_ = ctx_->Done();
    return close_error_;
  }

 private:
  Journal& j_;
  corvane::Error close_error_;
  corvane::Error start_error_;
  corvane::ContextPtr ctx_;
  std::optional<bool>* context_done_at_close_;
};

// The engine side of a run's environment as tests give it: what the run
// decoded and the context it decoded in are kept; decoding fails with
// `decode_error` and creation with `create_error` when set, else creation
// makes a FakeEngine.
struct FakeEngineSide {
  Journal& journal;
  corvane::Error decode_error, create_error, start_error, close_error;
  std::string decoded;
  std::string log_file;  // where the run sent the engine's log, if anywhere
  corvane::ContextPtr context;
  std::optional<bool> context_done_at_close;

  explicit FakeEngineSide(Journal& j) : journal(j) {}
  // The dialer's observer of UDP bindings that the run put in the context.
  corvane::dialer::WindowsUDPInterfaceBindingObserver UDPBinds() const {
    return corvane::dialer::WindowsUDPInterfaceBindingObserverFromContext(context);
  }
  std::function<ProxyRunEnvironment::Engine()> Factory() {
    return [this] {
      ProxyRunEnvironment::Engine e;
      e.decode = [this](const std::string& profile, corvane::ContextPtr ctx) {
        decoded = profile;
        context = std::move(ctx);
        return decode_error;
      };
      e.log_to_file = [this](const std::string& path) { log_file = path; };
      e.create = [this]() -> corvane::Result<std::unique_ptr<ProxyEngine>> {
        if (create_error) return create_error;
        return std::unique_ptr<ProxyEngine>(
            new FakeEngine(journal, close_error, start_error, context, &context_done_at_close));
      };
      return e;
    };
  }
};

}  // namespace tarvo::agent::testing
