#pragma once
// The layer between the DNS router and one server: strategy, client subnet,
// the answer cache with identical queries collapsed into one exchange, the
// loop check, the rejected-answer cache, the exchange under a time-out, the
// address check of the matched rule, TTL rules and EDNS0 clean-up. Lookup
// turns a name into addresses over the same path.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/dns/lru.h"
#include "engine/log/logger.h"
#include "engine/protocol/dns/message.h"

namespace tarvo {
class AsyncBroadcast;
}

namespace corvane::dns {

using adapter::DNSQueryOptions;
using adapter::DNSTransport;
using adapter::DNSTransportPtr;

// True when the addresses of an answer are acceptable.
using ResponseChecker = std::function<bool(const std::vector<IPAddr>&)>;

// The rejected-answer cache, kept by the cache file when it stores one.
class RDRCStore {
 public:
  virtual ~RDRCStore() = default;
  // Whether the cache file was asked to keep rejections ("store_rdrc").
  virtual bool StoreRDRC() const = 0;
  virtual bool LoadRDRC(const std::string& transport, const std::string& name, uint16_t qtype) = 0;
  virtual Error SaveRDRC(const std::string& transport, const std::string& name, uint16_t qtype) = 0;
  virtual void SaveRDRCAsync(const std::string& transport, const std::string& name, uint16_t qtype,
                             std::shared_ptr<log::ContextLogger> logger) = 0;
};

const Error& ErrNotCached();               // "not cached"
const Error& ErrResponseRejected();        // "response rejected"
const Error& ErrResponseRejectedCached();  // "response rejected: cached", wraps the above

struct ClientOptions {
  std::chrono::nanoseconds timeout{0};  // 0: 10 s
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;  // at least 1024
  std::optional<Prefix> client_subnet;
  std::function<std::shared_ptr<RDRCStore>()> rdrc;
  std::shared_ptr<log::ContextLogger> logger;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  void Start();
  // On a rejected answer: the answer together with ErrResponseRejected.
  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx, DNSTransportPtr transport,
                                                                    std::shared_ptr<Message> message,
                                                                    DNSQueryOptions options,
                                                                    ResponseChecker checker);
  // One A and one AAAA query (or one of them), merged by the strategy.
  boost::asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr ctx, DNSTransportPtr transport,
                                                             std::string domain, DNSQueryOptions options,
                                                             ResponseChecker checker);
  void ClearCache();

  struct CacheKey {
    Question question;
    std::string transport;  // empty in the shared cache
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const;
  };

 private:
  struct Loaded {
    Message message;
    uint32_t remaining = 0;
  };
  std::optional<Loaded> LoadResponse(const Question& question, const std::string& transport);
  // The cached answer for the question that the checker accepts, under the
  // query's ID, or null.
  std::shared_ptr<Message> CachedAnswer(const ContextPtr& ctx, const Question& question, const std::string& tag,
                                        const ResponseChecker& checker, uint16_t id);
  void StoreCache(const std::string& transport, const Question& question, const Message& answer,
                  uint32_t ttl);
  boost::asio::awaitable<Result<std::vector<IPAddr>>> LookupToExchange(ContextPtr ctx,
                                                                       DNSTransportPtr transport,
                                                                       std::string name, uint16_t qtype,
                                                                       DNSQueryOptions options,
                                                                       ResponseChecker checker);
  std::shared_ptr<tarvo::AsyncBroadcast> TakeFlight(const CacheKey& key, bool* mine, uint64_t* seen);
  void LandFlight(const CacheKey& key, const std::shared_ptr<tarvo::AsyncBroadcast>& flight);
  void LogResponse(const ContextPtr& ctx, const char* verb, const Message& message, uint32_t ttl,
                   bool header);

  std::chrono::nanoseconds timeout_;
  bool disable_cache_;
  bool disable_expire_;
  bool independent_cache_;
  std::optional<Prefix> client_subnet_;
  std::function<std::shared_ptr<RDRCStore>()> init_rdrc_;
  std::shared_ptr<RDRCStore> rdrc_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::unique_ptr<LRU<CacheKey, Message, CacheKeyHash>> cache_;
  std::mutex flights_mu_;
  std::unordered_map<CacheKey, std::shared_ptr<tarvo::AsyncBroadcast>, CacheKeyHash> flights_;
};

// The server tag of the exchange the context belongs to.
ContextPtr ContextWithTransportTag(const ContextPtr& ctx, std::string tag);
const std::string* TransportTagFromContext(const ContextPtr& ctx);

// The message with the client-subnet option set to `prefix`: the caller's
// message is never changed; with copy the result shares nothing with it.
std::shared_ptr<Message> SetClientSubnet(std::shared_ptr<Message> message, const Prefix& prefix, bool copy);

}  // namespace corvane::dns
