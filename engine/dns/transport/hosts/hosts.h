#pragma once
// Hosts files and the "hosts" DNS server: address queries are answered from a
// fixed table and from hosts files; everything else gets NXDOMAIN.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::hosts {

// The system's hosts file.
inline constexpr const char* kDefaultPath = "/etc/hosts";

// A hosts file read on demand and kept for 5 s at a time; after that its size
// and modification time decide whether it is read again.
class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}

  // The addresses listed for the name, in file order; empty when none.
  std::vector<IPAddr> Lookup(std::string_view name);
  const std::string& path() const { return path_; }

 private:
  void Update();

  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::vector<IPAddr>, std::less<>> by_name_;
  std::chrono::steady_clock::time_point expire_{};
  std::filesystem::file_time_type mod_time_{};
  uintmax_t size_ = 0;
};

// Lower-case ASCII letters and a final dot.
std::string CanonicalName(std::string_view name);
// $NAME and ${NAME} replaced by the environment's value (empty when unset).
std::string ExpandEnv(std::string_view text);

class Transport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  Transport(std::string tag, std::vector<std::shared_ptr<File>> files,
            std::map<std::string, std::vector<IPAddr>, std::less<>> predefined)
      : adapter_(NewTransportAdapter("hosts", std::move(tag), {})),
        files_(std::move(files)),
        predefined_(std::move(predefined)) {}

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void Reset() override {}
  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(
      ContextPtr ctx, std::shared_ptr<Message> message) override;
  // The answer, without the coroutine.
  Message Answer(const Message& query);

 private:
  TransportAdapter adapter_;
  std::vector<std::shared_ptr<File>> files_;
  std::map<std::string, std::vector<IPAddr>, std::less<>> predefined_;
};

Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag,
                                              const option::HostsDNSServerOptions& options);

}  // namespace corvane::dns::hosts
