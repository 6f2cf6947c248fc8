#include "platform/desktop_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <mutex>

namespace tarvo::platform {
namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct SchemaUnref {
  void operator()(GSettingsSchema* s) const {
    if (s != nullptr) g_settings_schema_unref(s);
  }
};

// GSettings of the three schemas, made on each use: the user may install the
// schema or start a session bus between two uses.
struct ProxySchemas {
  GPtr<GSettings> root, http, https;
};

Result<ProxySchemas> OpenProxySchemas() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
      source == nullptr ? nullptr : g_settings_schema_source_lookup(source, kProxySchema, TRUE));
  if (!schema) return Error::New(std::string("settings schema ") + kProxySchema + " is not installed");
  GSettingsBackend* backend = g_settings_backend_get_default();
  // Without dconf or a key file configured, GLib keeps settings in memory:
  // a write would seem to work and reach no other program.
  if (backend == nullptr || std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0 ||
      std::strcmp(G_OBJECT_TYPE_NAME(backend), "GNullSettingsBackend") == 0) {
    if (backend != nullptr) g_object_unref(backend);
    return Error::New(
        "no persistent settings backend (start a session bus with dconf, or set "
        "GSETTINGS_BACKEND=keyfile)");
  }
  g_object_unref(backend);
  ProxySchemas s;
  s.root.reset(g_settings_new(kProxySchema));
  s.http.reset(g_settings_get_child(s.root.get(), "http"));
  s.https.reset(g_settings_get_child(s.root.get(), "https"));
  if (!s.http || !s.https)
    return Error::New(std::string("settings schema ") + kProxySchema + " has no http or https child");
  return s;
}

std::string GetString(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out(v != nullptr ? v : "");
  g_free(v);
  return out;
}

Error Writable(GSettings* s, const char* schema, const char* key) {
  if (g_settings_is_writable(s, key)) return Error();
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
    out.http_port = g_settings_get_int(s->http.get(), "port");
    out.https_host = GetString(s->https.get(), "host");
    out.https_port = g_settings_get_int(s->https.get(), "port");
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
    bool ok = g_settings_set_string(s->http.get(), "host", v.http_host.c_str()) &&
              g_settings_set_int(s->http.get(), "port", v.http_port) &&
              g_settings_set_string(s->https.get(), "host", v.https_host.c_str()) &&
              g_settings_set_int(s->https.get(), "port", v.https_port);
    if (ok && !g_settings_set_string(s->root.get(), "mode", v.mode.c_str()))
      return Error::New("setting " + std::string(kProxySchema) + " mode refused the value \"" + v.mode +
                        "\"");
    if (!ok) return Error::New(std::string("settings backend refused the proxy address"));
    g_settings_sync();
    return Error();
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<DesktopProxyStore> NewDesktopProxyStore() { return std::make_shared<GSettingsProxyStore>(); }

}  // namespace tarvo::platform
