/*
 * Declares the calls through which a host program drives the library: it starts and stops it,
 * installs callbacks, and edits a list of rules and a list of proxy configurations. Both lists are
 * addressed by uint32_t ids, and a rule names its proxy through proxy_config_id. Live state comes
 * back either through the callbacks or as flow_info records copied into the caller's array.
 */
#pragma once
// The C interface of libVantrellCore.so: plain integers, NUL-terminated narrow
// strings, caller buffers and function pointers. Nothing is thrown across it.

#include <stddef.h>
#include <stdint.h>

// Keeps a symbol visible even when the library is built with -fvisibility=hidden; without it a
// lookup by name would then fail.
#define VANTRELL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Vantrell_LogCallback)(const char* line);
typedef void (*Vantrell_ConnectionCallback)(const char* process, uint32_t pid, const char* destination,
                                            uint16_t port, const char* route);
// Takes a context pointer, which the other two callback types lack; a host has to reach its state
// for those by other means.
typedef void (*Vantrell_ProgressCallback)(const char* line, void* context);

// One record of Vantrell_GetFlows: 168 bytes, little-endian.
#pragma pack(push, 1)
typedef struct flow_info {
  // The offsets are part of the binary interface: id 0, pid 8, bytes_up 24, dest_port 40,
  // dest_addr 44, process_name 60, dest_host 100. Inserting or widening a field shifts what
  // follows for callers already built.
  uint64_t id;
  uint32_t pid;
  uint32_t proxy_config_id;
  uint32_t rule_id;
  uint32_t age_ms;
  uint64_t bytes_up;
  uint64_t bytes_down;
  uint16_t dest_port;
  uint8_t is_udp;
  uint8_t is_ipv6;
  uint8_t dest_addr[16];
  char process_name[40];
  char dest_host[64];
  // Fills bytes 164 to 167, which brings the record to 168, a multiple of 8, so the 64-bit fields
  // of each array element keep the same alignment.
  uint32_t reserved;
} flow_info;
#pragma pack(pop)

VANTRELL_EXPORT int Vantrell_Start(void);
VANTRELL_EXPORT int Vantrell_Stop(void);
VANTRELL_EXPORT void Vantrell_SetEnabled(int enabled);
VANTRELL_EXPORT void Vantrell_SetLogEveryConnection(int enable);
VANTRELL_EXPORT void Vantrell_SetLogCallback(Vantrell_LogCallback callback);
VANTRELL_EXPORT void Vantrell_SetConnectionCallback(Vantrell_ConnectionCallback callback);
VANTRELL_EXPORT void Vantrell_SetTrafficLoggingEnabled(int enable);
VANTRELL_EXPORT void Vantrell_ClearConnectionLogs(void);
VANTRELL_EXPORT uint32_t Vantrell_GetFlows(flow_info* records, uint32_t count);

VANTRELL_EXPORT uint32_t Vantrell_AddRule(const char* process_name, const char* target_hosts,
                                          const char* target_ports, const char* domains, int protocol,
                                          int action, uint32_t proxy_config_id, int localhost_via_proxy);
VANTRELL_EXPORT int Vantrell_EnableRule(uint32_t id);
VANTRELL_EXPORT int Vantrell_DisableRule(uint32_t id);
VANTRELL_EXPORT int Vantrell_DeleteRule(uint32_t id);
// Takes the id and then the eight parameters of Vantrell_AddRule in the same order, so a change to
// one signature has to be made in both.
VANTRELL_EXPORT int Vantrell_EditRule(uint32_t id, const char* process_name, const char* target_hosts,
                                      const char* target_ports, const char* domains, int protocol, int action,
                                      uint32_t proxy_config_id, int localhost_via_proxy);
VANTRELL_EXPORT uint32_t Vantrell_GetRulePosition(uint32_t id);
VANTRELL_EXPORT int Vantrell_MoveRuleToPosition(uint32_t id, uint32_t position);

VANTRELL_EXPORT uint32_t Vantrell_AddProxyConfig(int type, const char* host, uint16_t port,
                                                 const char* username, const char* password, int send_domain);
VANTRELL_EXPORT int Vantrell_EditProxyConfig(uint32_t id, int type, const char* host, uint16_t port,
                                             const char* username, const char* password, int send_domain);
VANTRELL_EXPORT int Vantrell_DeleteProxyConfig(uint32_t id);

VANTRELL_EXPORT int32_t Vantrell_TestProxyConfig(uint32_t id, const char* target_host, uint16_t target_port,
                                                 char* message, size_t message_size);
// Has a callback and its context where Vantrell_TestProxyConfig has a message buffer and its size.
VANTRELL_EXPORT int32_t Vantrell_TestProxyConfigEx(uint32_t id, const char* target_host, uint16_t target_port,
                                                   Vantrell_ProgressCallback progress, void* context);

#ifdef __cplusplus
}  // extern "C"
#endif
