// The library as its host sees it: loaded by absolute path, driven through
// the C exports only.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantrell/core/vantrell_core.h"

namespace {

// Compared for equality below, so a new export must be added here and a removed one taken out, or
// the test fails.
const std::set<std::string> kExports = {"Vantrell_Start",
                                        "Vantrell_Stop",
                                        "Vantrell_SetEnabled",
                                        "Vantrell_SetLogEveryConnection",
                                        "Vantrell_SetLogCallback",
                                        "Vantrell_SetConnectionCallback",
                                        "Vantrell_SetTrafficLoggingEnabled",
                                        "Vantrell_ClearConnectionLogs",
                                        "Vantrell_GetFlows",
                                        "Vantrell_AddRule",
                                        "Vantrell_EnableRule",
                                        "Vantrell_DisableRule",
                                        "Vantrell_DeleteRule",
                                        "Vantrell_EditRule",
                                        "Vantrell_GetRulePosition",
                                        "Vantrell_MoveRuleToPosition",
                                        "Vantrell_AddProxyConfig",
                                        "Vantrell_EditProxyConfig",
                                        "Vantrell_DeleteProxyConfig",
                                        "Vantrell_TestProxyConfig",
                                        "Vantrell_TestProxyConfigEx"};

// The defined, global function and object symbols of an ELF64 shared object.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file into memory. A missing file gives an empty buffer and so an empty set,
  // which then fails the comparison with kExports.
  std::vector<char> f((std::istreambuf_iterator<char>(in)), {});
  std::set<std::string> out;
  if (f.size() < sizeof(Elf64_Ehdr)) return out;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data());
  // e_shoff is a byte offset from the start of the file, hence the addition before the cast.
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(f.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    // Only the dynamic symbol table matters, since that is what dlsym searches; the full symbol
    // table would also list internal names.
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    const char* strtab = f.data() + sh[sh[i].sh_link].sh_offset;
    auto* syms = reinterpret_cast<const Elf64_Sym*>(f.data() + sh[i].sh_offset);
    size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < n; ++k) {
      int bind = ELF64_ST_BIND(syms[k].st_info);
      // Undefined entries are imports from other libraries. Weak symbols are kept because inline
      // functions and template instances of C++ would leak out as weak ones.
      if (syms[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      int type = ELF64_ST_TYPE(syms[k].st_info);
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      out.insert(strtab + syms[k].st_name);
    }
  }
  return out;
}

// Guards g_lines while lines are added, in case the library logs from several threads.
std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void CollectLine(const char* line) {
  std::lock_guard lock(g_lines_mu);
  // Copies the text, so the pointer need only be valid during the call.
  g_lines.emplace_back(line);
}

class Library {
 public:
  // RTLD_NOW resolves all functions at once, so a missing import fails here and not at a first
  // call. RTLD_LOCAL keeps the library's names out of the global scope, leaving dlsym as the way
  // in.
  Library() : handle_(dlopen(VANTRELL_CORE_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    // When this drops the last reference and the library unloads, its destructor function ends the
    // runtime.
    if (handle_) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  template <typename Fn>
  Fn* Get(const char* name) const {
    // Null when the name is not found. Nothing checks Fn against the real signature, so each
    // caller must spell it exactly.
    return reinterpret_cast<Fn*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

TEST(VantrellExports, ExactlyTheCInterfaceLeavesTheLibrary) {
  // Reading the file finds names too many as well as too few; the loop below can only notice
  // missing ones.
  EXPECT_EQ(DefinedDynamicSymbols(VANTRELL_CORE_PATH), kExports);
  Library lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  // The type void() serves only to get an address; nothing is called through it.
  for (const auto& name : kExports) EXPECT_NE(lib.Get<void()>(name.c_str()), nullptr) << name;
}

TEST(VantrellExports, LogLinesAreCutAndPausesAreLoggedOnChangeOnly) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  auto set_log = lib.Get<void(Vantrell_LogCallback)>("Vantrell_SetLogCallback");
  auto set_enabled = lib.Get<void(int)>("Vantrell_SetEnabled");
  auto add_rule =
      lib.Get<uint32_t(const char*, const char*, const char*, const char*, int, int, uint32_t, int)>(
          "Vantrell_AddRule");
  // The list is global and would otherwise keep lines from an earlier run in the same process.
  g_lines.clear();
  set_log(CollectLine);
  set_enabled(1);  // already enabled
  set_enabled(0);
  set_enabled(0);
  set_enabled(1);
  std::string long_name(2000, 'g');
  ASSERT_NE(add_rule(long_name.c_str(), nullptr, nullptr, nullptr, 0, 0, 1, 0), 0u);
  set_log(nullptr);
  // Four switch calls (1, 0, 0, 1) give two lines, as the first and third change nothing; the
  // added rule gives the third.
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0], "Vantrell paused: new connections go direct (connections already proxied continue)");
  EXPECT_EQ(g_lines[1], "Vantrell enabled: rules apply to new connections");
  // The 2000-letter name is cut so that the line and its terminator fill 1024 bytes.
  EXPECT_EQ(g_lines[2].size(), 1023u);
  EXPECT_EQ(g_lines[2].rfind("Added rule ID: ", 0), 0u);
}

TEST(VantrellExports, BadArgumentsGiveZero) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  auto add_rule =
      lib.Get<uint32_t(const char*, const char*, const char*, const char*, int, int, uint32_t, int)>(
          "Vantrell_AddRule");
  auto edit_rule =
      lib.Get<int(uint32_t, const char*, const char*, const char*, const char*, int, int, uint32_t, int)>(
          "Vantrell_EditRule");
  auto add_proxy =
      lib.Get<uint32_t(int, const char*, uint16_t, const char*, const char*, int)>("Vantrell_AddProxyConfig");
  auto get_flows = lib.Get<uint32_t(flow_info*, uint32_t)>("Vantrell_GetFlows");
  auto stop = lib.Get<int()>("Vantrell_Stop");
  auto move = lib.Get<int(uint32_t, uint32_t)>("Vantrell_MoveRuleToPosition");
  auto position = lib.Get<uint32_t(uint32_t)>("Vantrell_GetRulePosition");
  auto del_proxy = lib.Get<int(uint32_t)>("Vantrell_DeleteProxyConfig");
  // A missing process name and an empty one are both refused.
  EXPECT_EQ(add_rule(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0), 0u);
  EXPECT_EQ(add_rule("", nullptr, nullptr, nullptr, 0, 0, 0, 0), 0u);
  // The other arguments are acceptable in form, so the failure comes from ID 0.
  EXPECT_EQ(edit_rule(0, "a", "*", "*", nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(add_proxy(1, nullptr, 1080, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(add_proxy(1, "127.0.0.1", 0, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(get_flows(nullptr, 10), 0u);
  flow_info one;
  // A valid buffer with room for no records also gives zero.
  EXPECT_EQ(get_flows(&one, 0), 0u);
  // Stopping what was never started answers 0.
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(move(0, 1), 0);
  EXPECT_EQ(position(0), 0u);
  EXPECT_EQ(del_proxy(0), 0);
}

TEST(VantrellExports, FlowRecordLayout) {
  // A host that declares this record itself depends on these numbers. For example, dest_addr at 44
  // has 16 bytes before process_name at 60, enough for an IPv6 address.
  EXPECT_EQ(sizeof(flow_info), 168u);
  EXPECT_EQ(offsetof(flow_info, pid), 8u);
  EXPECT_EQ(offsetof(flow_info, age_ms), 20u);
  EXPECT_EQ(offsetof(flow_info, bytes_down), 32u);
  EXPECT_EQ(offsetof(flow_info, dest_port), 40u);
  EXPECT_EQ(offsetof(flow_info, is_udp), 42u);
  EXPECT_EQ(offsetof(flow_info, dest_addr), 44u);
  EXPECT_EQ(offsetof(flow_info, process_name), 60u);
  EXPECT_EQ(offsetof(flow_info, dest_host), 100u);
  EXPECT_EQ(offsetof(flow_info, reserved), 164u);
}

}  // namespace
