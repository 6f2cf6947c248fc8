#pragma once
// The "ssm-api" service: users and traffic of managed Shadowsocks inbounds
// over HTTP, one route table per configured path, kept across restarts in a
// JSON cache file. Without TLS client certificates only this machine may use
// it.

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/ssm.h"
#include "engine/common/tls/config.h"
#include "engine/experimental/clashapi/http.h"
#include "engine/log/logger.h"
#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/service/ssmapi/traffic.h"

namespace corvane::ssmapi {

struct SSMAPIServiceOptions : option::Record, option::ListenOptionsHolder {
  option::StringMap<std::string> servers;  // HTTP path prefix -> inbound tag, in key order
  std::string cache_path;
  option::InboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override;
};

// The users of one inbound; every change pushes the whole list to it.
class UserManager {
 public:
  UserManager(std::shared_ptr<adapter::ManagedSSMServer> server, std::shared_ptr<TrafficManager> traffic)
      : server_(std::move(server)), traffic_(std::move(traffic)) {}

  std::vector<UserObject> List();
  Error Add(const std::string& name, const std::string& upsk);
  std::optional<std::string> Get(const std::string& name);
  Error Update(const std::string& name, const std::string& upsk);
  Error Delete(const std::string& name);

  // For the cache file.
  std::map<std::string, std::string> Users();
  // Replaces the table and pushes it; a refused push is ignored.
  void Restore(std::map<std::string, std::string> users);

 private:
  // Called holding access_. A refused list puts the table back as it was.
  Error PostUpdate(std::map<std::string, std::string> previous, bool prune);

  std::mutex access_;
  std::map<std::string, std::string> users_;
  std::shared_ptr<adapter::ManagedSSMServer> server_;
  std::shared_ptr<TrafficManager> traffic_;
};

class Service final : public adapter::Service, public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> New(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag, const SSMAPIServiceOptions& options);

  std::string Type() const override { return "ssm-api"; }
  std::string Tag() const override { return tag_; }
  // "start": loads the cache, starts the saver, listens.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // One request from `peer`, answered in full.
  clashapi::Response Handle(const clashapi::Request& req, const IPAddr& peer);

  // The cache file's bytes for the current state, and saving them when they
  // changed since the last load or save.
  std::string EncodeCache();
  Error SaveCache();
  Error LoadCache();

 private:
  struct Entry {
    std::string prefix;  // the route table's root, "" for "/"
    std::shared_ptr<TrafficManager> traffic;
    std::shared_ptr<UserManager> users;
  };
  Service() = default;
  clashapi::Response Route(const clashapi::Request& req, Entry& entry, std::string_view path);
  Error DecodeCache(const std::string& data);
  void ScheduleSave();

  std::weak_ptr<const Context> ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  SSMAPIServiceOptions options_;
  std::vector<Entry> entries_;  // in configuration order
  std::shared_ptr<clashapi::HttpServer> http_;
  tls::ServerConfigPtr tls_;
  // TLS proves who calls by a verified client certificate: then any peer may.
  bool verified_clients_ = false;
  std::shared_ptr<boost::asio::steady_timer> save_timer_;

  std::mutex cache_mu_;
  std::string last_saved_cache_;
  // Set once the file was read, found missing or found undecodable: a file
  // this service never read is never replaced.
  bool cache_loaded_ = false;
  bool closed_ = false;
};

Result<adapter::ServicePtr> NewService(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                       const std::string& tag, const SSMAPIServiceOptions& options);

}  // namespace corvane::ssmapi
