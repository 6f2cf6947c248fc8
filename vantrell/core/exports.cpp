// The C boundary: every export catches what the C++ inside may throw (an
// allocation failure) and answers with its failure value instead.

#include "vantrell/core/proxy_check.h"
#include "vantrell/core/runtime.h"
#include "vantrell/core/vantrell_core.h"

namespace {

// T comes from the failure value alone and the result of fn is converted to it, so exports
// returning uint32_t pass 0u. Being noexcept, nothing can unwind into a C caller that has no way
// to handle it.
template <typename T, typename Fn>
T Guard(T failure, Fn fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return failure;
  }
}

// The caller gets no sign of a failure, and whatever fn changed before throwing stays changed.
template <typename Fn>
void GuardVoid(Fn fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

// Call this inside a guard, so that an exception raised while reaching the runtime is caught as
// well.
vantrell::Core& TheCore() { return vantrell::GetRuntime().core(); }

// Unloading the library while it runs stops it first.
__attribute__((destructor)) void UnloadVantrell() {
  // The loader calls this on dlclose or at process exit, with no caller that could catch an
  // exception.
  GuardVoid([] { vantrell::EndRuntime(); });
}

}  // namespace

extern "C" {

int Vantrell_Start(void) {
  return Guard(0, [] { return vantrell::GetRuntime().Start(); });
}

int Vantrell_Stop(void) {
  return Guard(0, [] { return vantrell::GetRuntime().Stop(); });
}

void Vantrell_SetEnabled(int enabled) {
  GuardVoid([enabled] {
    // Reduced to 0 or 1 so that the comparison below sees 5 after 1 as no change.
    int32_t value = enabled != 0 ? 1 : 0;
    // exchange stores and returns the old value in one step, so of two threads setting the same
    // value at once only one logs the change.
    if (TheCore().frame.rules_active.exchange(value) == value) return;
    if (value) {
      vantrell::LogMessage("Vantrell enabled: rules apply to new connections");
    } else {
      vantrell::LogMessage(
          "Vantrell paused: new connections go direct (connections already proxied continue)");
    }
  });
}

void Vantrell_SetLogEveryConnection(int enable) {
  GuardVoid([enable] {
    TheCore().frame.log_every_connection.store(enable != 0 ? 1 : 0);
    // Forgets what was reported under the previous setting. This happens even when the flag keeps
    // its value.
    TheCore().reports.Clear();
  });
}

void Vantrell_SetLogCallback(Vantrell_LogCallback callback) {
  // Null is stored like any other value and is how a host takes its callback off.
  vantrell::GetFrame().log_callback.store(callback);
}

void Vantrell_SetConnectionCallback(Vantrell_ConnectionCallback callback) {
  vantrell::GetFrame().connection_callback.store(callback);
}

void Vantrell_SetTrafficLoggingEnabled(int enable) {
  GuardVoid([enable] {
    TheCore().frame.traffic_logging.store(enable);
    // Only switching off clears the remembered reports; switching on leaves them as they are.
    if (enable == 0) TheCore().reports.Clear();
  });
}

void Vantrell_ClearConnectionLogs(void) {
  GuardVoid([] {
    TheCore().reports.Clear();
    vantrell::LogMessage("Connection logs cleared");
  });
}

uint32_t Vantrell_GetFlows(flow_info* records, uint32_t count) {
  // Zero stands for a failure as well as for no records written.
  return Guard(0u, [&] { return vantrell::GetRuntime().GetFlows(records, count); });
}

uint32_t Vantrell_AddRule(const char* process_name, const char* target_hosts, const char* target_ports,
                          const char* domains, int protocol, int action, uint32_t proxy_config_id,
                          int localhost_via_proxy) {
  return Guard(0u, [&] {
    // A nonzero result is the new rule's ID; zero means it was refused or something threw.
    return TheCore().rules.Add(process_name, target_hosts, target_ports, domains, protocol, action,
                               proxy_config_id, localhost_via_proxy);
  });
}

int Vantrell_EnableRule(uint32_t id) {
  // Zero covers both a refusal by the rule list and an exception, so the host cannot tell them
  // apart.
  return Guard(0, [id] { return TheCore().rules.SetEnabled(id, true) ? 1 : 0; });
}

int Vantrell_DisableRule(uint32_t id) {
  return Guard(0, [id] { return TheCore().rules.SetEnabled(id, false) ? 1 : 0; });
}

int Vantrell_DeleteRule(uint32_t id) {
  return Guard(0, [id] { return TheCore().rules.Delete(id) ? 1 : 0; });
}

int Vantrell_EditRule(uint32_t id, const char* process_name, const char* target_hosts,
                      const char* target_ports, const char* domains, int protocol, int action,
                      uint32_t proxy_config_id, int localhost_via_proxy) {
  // Capturing by reference is fine because Guard runs the function before it returns; it must not
  // be kept for later.
  return Guard(0, [&] {
    return TheCore().rules.Edit(id, process_name, target_hosts, target_ports, domains, protocol, action,
                                proxy_config_id, localhost_via_proxy)
               ? 1
               : 0;
  });
}

uint32_t Vantrell_GetRulePosition(uint32_t id) {
  // Position 0 means there is no such rule.
  return Guard(0u, [id] { return TheCore().rules.Position(id); });
}

int Vantrell_MoveRuleToPosition(uint32_t id, uint32_t position) {
  return Guard(0, [&] { return TheCore().rules.Move(id, position) ? 1 : 0; });
}

uint32_t Vantrell_AddProxyConfig(int type, const char* host, uint16_t port, const char* username,
                                 const char* password, int send_domain) {
  return Guard(0u, [&] { return TheCore().proxies.Add(type, host, port, username, password, send_domain); });
}

int Vantrell_EditProxyConfig(uint32_t id, int type, const char* host, uint16_t port, const char* username,
                             const char* password, int send_domain) {
  return Guard(0, [&] {
    // The new settings replace the old ones under the same ID, so rules naming that ID need no
    // edit.
    return TheCore().proxies.Edit(id, type, host, port, username, password, send_domain) ? 1 : 0;
  });
}

int Vantrell_DeleteProxyConfig(uint32_t id) {
  return Guard(0, [id] { return TheCore().proxies.Delete(id) ? 1 : 0; });
}

int32_t Vantrell_TestProxyConfig(uint32_t id, const char* target_host, uint16_t target_port, char* message,
                                 size_t message_size) {
  // Failure is -1 here, not 0. After an exception the message buffer holds whatever was written
  // before it.
  return Guard(-1, [&] {
    return vantrell::TestProxyConfig(TheCore(), id, target_host, target_port, message, message_size);
  });
}

int32_t Vantrell_TestProxyConfigEx(uint32_t id, const char* target_host, uint16_t target_port,
                                   Vantrell_ProgressCallback progress, void* context) {
  // progress and context are handed on as given, and an exception again answers -1.
  return Guard(-1, [&] {
    return vantrell::TestProxyConfigEx(TheCore(), id, target_host, target_port, progress, context);
  });
}

}  // extern "C"
