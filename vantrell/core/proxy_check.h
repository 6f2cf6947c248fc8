#pragma once
// The two exported checks of a proxy configuration, on sockets of their own;
// they may run while the relays run.

#include <cstddef>
#include <cstdint>

#include "vantrell/core/core.h"
#include "vantrell/core/vantrell_core.h"

namespace vantrell {

// The target of the detailed check when the caller names none.
inline constexpr const char* kProxyTestTargetHost = "www.example.com";

int32_t TestProxyConfig(const Core& core, uint32_t id, const char* target_host, uint16_t target_port,
                        char* message, size_t message_size);
int32_t TestProxyConfigEx(const Core& core, uint32_t id, const char* target_host, uint16_t target_port,
                          Vantrell_ProgressCallback progress, void* context);

}  // namespace vantrell
