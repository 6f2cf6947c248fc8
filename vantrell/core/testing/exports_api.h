#pragma once
// The exports a namespace test or a benchmark drives, bound by name from the library
// it loaded as the host binds them, and a guard that stops a run however a test ends.

#include <dlfcn.h>

#include <type_traits>

#include "vantrell/core/vantrell_core.h"

namespace vantrell::testing {

struct Exports {
  void (*set_log)(Vantrell_LogCallback);
  void (*set_conn)(Vantrell_ConnectionCallback);
  uint32_t (*add_proxy)(int, const char*, uint16_t, const char*, const char*, int);
  uint32_t (*add_rule)(const char*, const char*, const char*, const char*, int, int, uint32_t, int);
  int (*start)();
  int (*stop)();
  uint32_t (*get_flows)(flow_info*, uint32_t);
  int32_t (*test)(uint32_t, const char*, uint16_t, char*, size_t);
  int32_t (*test_ex)(uint32_t, const char*, uint16_t, Vantrell_ProgressCallback, void*);

  bool Bind(void* lib) {
    auto bind = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    return bind(set_log, "Vantrell_SetLogCallback") && bind(set_conn, "Vantrell_SetConnectionCallback") &&
           bind(add_proxy, "Vantrell_AddProxyConfig") && bind(add_rule, "Vantrell_AddRule") &&
           bind(start, "Vantrell_Start") && bind(stop, "Vantrell_Stop") && bind(get_flows, "Vantrell_GetFlows") &&
           bind(test, "Vantrell_TestProxyConfig") && bind(test_ex, "Vantrell_TestProxyConfigEx");
  }
};

struct StopAtEnd {
  int (*stop)();
  ~StopAtEnd() { stop(); }
};

}  // namespace vantrell::testing
