// A stand-in for libVantrellCore.so that records the calls the console program
// makes into the file $RECORDING_CORE_LOG, one line each, and behaves by the
// environment:
//   RECORDING_CORE_REFUSE_CONFIG=host   AddProxyConfig answers 0 for that host
//   RECORDING_CORE_REFUSE_RULE=process  AddRule answers 0 for that process
//   RECORDING_CORE_START=0              Start fails
//   RECORDING_CORE_LINES=n              Start logs n more lines
// Start logs the four readiness lines through the log callback and reports one
// connection; Stop logs "Vantrell stopped". Built without RECORDING_CORE_FULL it
// lacks every export after Vantrell_AddRule.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantrell/core/vantrell_core.h"

namespace {

#ifdef RECORDING_CORE_FULL
Vantrell_LogCallback g_log = nullptr;
Vantrell_ConnectionCallback g_conn = nullptr;
#endif
uint32_t g_next_config = 100, g_next_rule = 500;

void Record(const std::string& line) {
  const char* path = std::getenv("RECORDING_CORE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Is(const char* var, const char* value) {
  const char* v = std::getenv(var);
  return v != nullptr && value != nullptr && std::strcmp(v, value) == 0;
}

__attribute__((destructor)) void Unloaded() { Record("unload"); }

}  // namespace

extern "C" {

uint32_t Vantrell_AddProxyConfig(int type, const char* host, uint16_t port, const char* username,
                                 const char* password, int send_domain) {
  Record("config " + std::to_string(type) + " " + host + " " + std::to_string(port) + " " + username + " " +
         password + " " + std::to_string(send_domain));
  return Is("RECORDING_CORE_REFUSE_CONFIG", host) ? 0 : g_next_config++;
}

uint32_t Vantrell_AddRule(const char* process, const char* hosts, const char* ports, const char* domains,
                          int protocol, int action, uint32_t config, int localhost) {
  Record(std::string("rule ") + process + " " + hosts + " " + ports + " " + domains + " " +
         std::to_string(protocol) + " " + std::to_string(action) + " " + std::to_string(config) + " " +
         std::to_string(localhost));
  return Is("RECORDING_CORE_REFUSE_RULE", process) ? 0 : g_next_rule++;
}

#ifdef RECORDING_CORE_FULL
int Vantrell_DisableRule(uint32_t id) {
  Record("disable " + std::to_string(id));
  return 1;
}

void Vantrell_SetLogCallback(Vantrell_LogCallback callback) {
  Record("log callback");
  g_log = callback;
}

void Vantrell_SetConnectionCallback(Vantrell_ConnectionCallback callback) {
  Record("connection callback");
  g_conn = callback;
}

void Vantrell_SetTrafficLoggingEnabled(int enable) { Record("traffic logging " + std::to_string(enable)); }

int Vantrell_Start(void) {
  Record("start");
  if (Is("RECORDING_CORE_START", "0")) return 0;
  if (g_log != nullptr) {
    g_log("Local proxy listening on port 34010");
    g_log("UDP ASSOCIATE established with SOCKS5 proxy 127.0.0.1:1080");
    g_log("UDP relay listening on port 34011");
    g_log("Vantrell started");
    const char* more = std::getenv("RECORDING_CORE_LINES");
    for (int i = 0, n = more != nullptr ? std::atoi(more) : 0; i < n; ++i) {
      g_log(("a busy library's line " + std::to_string(i) + std::string(100, '.')).c_str());
    }
  }
  if (g_conn != nullptr) g_conn("game.exe", 77, "192.0.2.1", 443, "PROXY");
  return 1;
}

int Vantrell_Stop(void) {
  Record("stop");
  if (g_log != nullptr) g_log("Vantrell stopped");
  return 1;
}
#endif

}  // extern "C"
