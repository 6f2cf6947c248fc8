#include "vantrell/cli/binding.h"

#include <dlfcn.h>

#include "platform/system.h"

namespace vantrell::cli {

std::string CoreLibraryPath() {
  auto dir = tarvo::platform::ExecutableDir();
  // Without its own path the program looks nowhere else: the name alone would
  // make the loader search.
  if (!dir) return std::string("/nonexistent/") + kCoreLibraryName;
  return *dir + (dir->back() == '/' ? "" : "/") + kCoreLibraryName;
}

namespace {

template <typename Fn>
bool Bind(void* handle, const char* name, Fn* slot, FILE* err) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    std::fprintf(err, "ERROR: '%s' not found in VantrellCore.dll\n", name);
    return false;
  }
  *slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

bool BindCoreLibrary(const std::string& path, CoreLibrary* lib, FILE* err) {
  // An absolute path: the loader takes that very file, and its own
  // dependencies come from its run path and the system's directories.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(err, "ERROR: Cannot load VantrellCore.dll (error %s)\n", why != nullptr ? why : "unknown");
    std::fprintf(err, "Ensure VantrellCore.dll is in the same directory.\n");
    return false;
  }
  CoreLibrary bound;
  bound.handle = handle;
  if (!Bind(handle, "Vantrell_AddProxyConfig", &bound.AddProxyConfig, err) ||
      !Bind(handle, "Vantrell_AddRule", &bound.AddRule, err) ||
      !Bind(handle, "Vantrell_DisableRule", &bound.DisableRule, err) ||
      !Bind(handle, "Vantrell_SetLogCallback", &bound.SetLogCallback, err) ||
      !Bind(handle, "Vantrell_SetConnectionCallback", &bound.SetConnectionCallback, err) ||
      !Bind(handle, "Vantrell_SetTrafficLoggingEnabled", &bound.SetTrafficLoggingEnabled, err) ||
      !Bind(handle, "Vantrell_Start", &bound.Start, err) || !Bind(handle, "Vantrell_Stop", &bound.Stop, err)) {
    ::dlclose(handle);
    return false;
  }
  *lib = bound;
  return true;
}

void UnloadCoreLibrary(CoreLibrary* lib) {
  if (lib->handle != nullptr) ::dlclose(lib->handle);
  *lib = CoreLibrary{};
}

}  // namespace vantrell::cli
