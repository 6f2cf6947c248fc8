// A host program for tests that must end a running library abruptly: it loads
// the library, proxies one program's connections, starts, says "started" and
// waits to be killed.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: steering_host LIBRARY PROCESS\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return 1;
  auto add_proxy = reinterpret_cast<uint32_t (*)(int, const char*, uint16_t, const char*, const char*, int)>(
      dlsym(lib, "Vantrell_AddProxyConfig"));
  auto add_rule = reinterpret_cast<uint32_t (*)(const char*, const char*, const char*, const char*, int, int,
                                                uint32_t, int)>(dlsym(lib, "Vantrell_AddRule"));
  auto start = reinterpret_cast<int (*)()>(dlsym(lib, "Vantrell_Start"));
  uint32_t proxy = add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
  add_rule(argv[2], nullptr, nullptr, nullptr, 2, 0, proxy, 0);
  if (start() != 1) return 1;
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) pause();
}
