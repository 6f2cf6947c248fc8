#include "platform/desktop_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <dlfcn.h>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <mutex>

namespace tarvo::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

// GIO is opened on first use, not linked: GLib and the libraries under it
// cost a privileged agent that never touches the desktop's proxy settings
// about 2 MB of resident memory. The headers give the types and the calls go
// through these pointers.
struct Gio {
  // clang-format off
#define TARVO_GIO_FUNCTIONS(X)                                                        \
  X(g_settings_schema_source_get_default) X(g_settings_schema_source_lookup)           \
  X(g_settings_schema_unref) X(g_settings_backend_get_default) X(g_object_unref)       \
  X(g_type_name) X(g_settings_new) X(g_settings_get_child) X(g_settings_get_string)    \
  X(g_free) X(g_settings_is_writable) X(g_settings_get_int) X(g_settings_set_string)   \
  X(g_settings_set_int) X(g_settings_sync)
  // clang-format on
#define TARVO_GIO_POINTER(name) decltype(&::name) name = nullptr;
  TARVO_GIO_FUNCTIONS(TARVO_GIO_POINTER)
#undef TARVO_GIO_POINTER
  std::string error;
};

// Loaded once and kept: GLib's types cannot be unloaded.
const Gio& LoadGio() {
  static const Gio gio = [] {
    Gio g;
    void* lib = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      g.error = std::string("GIO is not available: ") + (why != nullptr ? why : "unknown");
      return g;
    }
#define TARVO_GIO_RESOLVE(name)                                   \
  g.name = reinterpret_cast<decltype(g.name)>(dlsym(lib, #name)); \
  if (g.name == nullptr && g.error.empty()) g.error = "GIO lacks the function " #name;
    TARVO_GIO_FUNCTIONS(TARVO_GIO_RESOLVE)
#undef TARVO_GIO_RESOLVE
    return g;
  }();
  return gio;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) LoadGio().g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* s) const {
    if (s != nullptr) LoadGio().g_settings_schema_unref(s);
  }
};

// GSettings of the three schemas, made on each use: the user may install the
// schema or start a session bus between two uses.
struct ProxySchemas {
  GPtr<GSettings> root, http, https;
};

Result<ProxySchemas> OpenProxySchemas() {
  if (!LoadGio().error.empty()) return Error::New(LoadGio().error);
  GSettingsSchemaSource* source = LoadGio().g_settings_schema_source_get_default();
  std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
      source == nullptr ? nullptr : LoadGio().g_settings_schema_source_lookup(source, kProxySchema, TRUE));
  if (!schema) return Error::New(std::string("settings schema ") + kProxySchema + " is not installed");
  GSettingsBackend* backend = LoadGio().g_settings_backend_get_default();
  // Without dconf or a key file configured, GLib keeps settings in memory:
  // a write would seem to work and reach no other program.
  if (backend == nullptr ||
      std::strcmp(LoadGio().g_type_name(G_OBJECT_TYPE(backend)), "GMemorySettingsBackend") == 0 ||
      std::strcmp(LoadGio().g_type_name(G_OBJECT_TYPE(backend)), "GNullSettingsBackend") == 0) {
    if (backend != nullptr) LoadGio().g_object_unref(backend);
    return Error::New(
        "no persistent settings backend (start a session bus with dconf, or set "
        "GSETTINGS_BACKEND=keyfile)");
  }
  LoadGio().g_object_unref(backend);
  ProxySchemas s;
  s.root.reset(LoadGio().g_settings_new(kProxySchema));
  s.http.reset(LoadGio().g_settings_get_child(s.root.get(), "http"));
  s.https.reset(LoadGio().g_settings_get_child(s.root.get(), "https"));
  if (!s.http || !s.https)
    return Error::New(std::string("settings schema ") + kProxySchema + " has no http or https child");
  return s;
}

std::string GetString(GSettings* s, const char* key) {
  gchar* v = LoadGio().g_settings_get_string(s, key);
  std::string out(v != nullptr ? v : "");
  LoadGio().g_free(v);
  return out;
}

Error Writable(GSettings* s, const char* schema, const char* key) {
  if (LoadGio().g_settings_is_writable(s, key)) return Error();
  return Error::New(std::string("setting ") + schema + " " + key + " is not writable");
}

class GSettingsProxyStore final : public DesktopProxyStore {
 public:
  Result<DesktopProxySettings> Read() override {
    std::lock_guard lock(mu_);
    auto s = OpenProxySchemas();
    if (!s) return s.error();
    DesktopProxySettings out;
    out.mode = GetString(s->root.get(), "mode");
    out.http_host = GetString(s->http.get(), "host");
    out.http_port = LoadGio().g_settings_get_int(s->http.get(), "port");
    out.https_host = GetString(s->https.get(), "host");
    out.https_port = LoadGio().g_settings_get_int(s->https.get(), "port");
    return out;
  }

  Error Write(const DesktopProxySettings& v) override {
    std::lock_guard lock(mu_);
    auto s = OpenProxySchemas();
    if (!s) return s.error();
    const std::string http = std::string(kProxySchema) + ".http";
    const std::string https = std::string(kProxySchema) + ".https";
    for (Error err :
         {Writable(s->root.get(), kProxySchema, "mode"), Writable(s->http.get(), http.c_str(), "host"),
          Writable(s->http.get(), http.c_str(), "port"), Writable(s->https.get(), https.c_str(), "host"),
          Writable(s->https.get(), https.c_str(), "port")}) {
      if (err) return err;
    }
    // Hosts and ports first, the mode last: a program that reads between two
    // writes never sees "manual" with the old address.
    bool ok = LoadGio().g_settings_set_string(s->http.get(), "host", v.http_host.c_str()) &&
              LoadGio().g_settings_set_int(s->http.get(), "port", v.http_port) &&
              LoadGio().g_settings_set_string(s->https.get(), "host", v.https_host.c_str()) &&
              LoadGio().g_settings_set_int(s->https.get(), "port", v.https_port);
    if (ok && !LoadGio().g_settings_set_string(s->root.get(), "mode", v.mode.c_str()))
      return Error::New("setting " + std::string(kProxySchema) + " mode refused the value \"" + v.mode +
                        "\"");
    if (!ok) return Error::New(std::string("settings backend refused the proxy address"));
    LoadGio().g_settings_sync();
    return Error();
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<DesktopProxyStore> NewDesktopProxyStore() { return std::make_shared<GSettingsProxyStore>(); }

}  // namespace tarvo::platform
