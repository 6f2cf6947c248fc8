#pragma once
// The eight exports of libVantrellCore.so the program drives, bound from the
// library beside the running executable (never by a search path).

#include <cstdio>
#include <string>

#include "vantrell/core/vantrell_core.h"

namespace vantrell::cli {

inline constexpr const char* kCoreLibraryName = "libVantrellCore.so";

struct CoreLibrary {
  void* handle = nullptr;
  decltype(&Vantrell_AddProxyConfig) AddProxyConfig = nullptr;
  decltype(&Vantrell_AddRule) AddRule = nullptr;
  decltype(&Vantrell_DisableRule) DisableRule = nullptr;
  decltype(&Vantrell_SetLogCallback) SetLogCallback = nullptr;
  decltype(&Vantrell_SetConnectionCallback) SetConnectionCallback = nullptr;
  decltype(&Vantrell_SetTrafficLoggingEnabled) SetTrafficLoggingEnabled = nullptr;
  decltype(&Vantrell_Start) Start = nullptr;
  decltype(&Vantrell_Stop) Stop = nullptr;
};

// The library's path: the directory of /proc/self/exe and the library's name.
std::string CoreLibraryPath();
// Loads `path` and binds the exports in order; on failure prints the error
// lines on `err` and returns false with nothing loaded.
bool BindCoreLibrary(const std::string& path, CoreLibrary* lib, FILE* err);
void UnloadCoreLibrary(CoreLibrary* lib);

}  // namespace vantrell::cli
