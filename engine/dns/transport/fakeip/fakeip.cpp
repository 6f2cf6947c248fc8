#include "engine/dns/transport/fakeip/fakeip.h"

#include "engine/adapter/service_map.h"
#include "engine/dns/response.h"

namespace corvane::dns::fakeip {
namespace {

// The address `n` after `a` in its family, or none when that overflows.
std::optional<IPAddr> Add(const IPAddr& a, unsigned n) {
  if (a.Is4()) {
    auto b = a.As4();
    for (int i = 3; i >= 0 && n != 0; --i) {
      unsigned sum = b[i] + (n & 0xFF);
      n = (n >> 8) + (sum >> 8);
      b[i] = static_cast<uint8_t>(sum);
    }
    if (n != 0) return std::nullopt;
    return IPAddr::From4(b);
  }
  auto b = a.As16();
  for (int i = 15; i >= 0 && n != 0; --i) {
    unsigned sum = b[i] + (n & 0xFF);
    n = (n >> 8) + (sum >> 8);
    b[i] = static_cast<uint8_t>(sum);
  }
  if (n != 0) return std::nullopt;
  return IPAddr::From16(b);
}

IPAddr LastAddress(const Prefix& p) {
  Prefix masked = p.Masked();
  int bits = masked.bits;
  if (masked.addr.Is4()) {
    auto b = masked.addr.As4();
    for (int i = bits; i < 32; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return IPAddr::From4(b);
  }
  auto b = masked.addr.As16();
  for (int i = bits; i < 128; ++i) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return IPAddr::From16(b);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

std::optional<std::string> MemoryStorage::FakeIPLoad(const IPAddr& address) {
  std::shared_lock lock(address_mu_);
  auto it = address_cache_.find(address);
  if (it == address_cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<IPAddr> MemoryStorage::FakeIPLoadDomain(const std::string& domain, bool is_ipv6) {
  std::shared_lock lock(domain_mu_);
  // One name can hold an address in each family, so the two are kept in separate maps.
  const auto& cache = is_ipv6 ? domain_cache6_ : domain_cache4_;
  auto it = cache.find(domain);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

Error MemoryStorage::FakeIPReset() {
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  address_cache_.clear();
  domain_cache4_.clear();
  domain_cache6_.clear();
  return {};
}

Error MemoryStorage::FakeIPStore(const IPAddr& address, const std::string& domain) {
  std::unique_lock a(address_mu_);
  std::unique_lock d(domain_mu_);
  auto& cache = address.Is4() ? domain_cache4_ : domain_cache6_;
  // When the address is being reused, its former name must lose its entry too, or that name would
  // still resolve to an address that now stands for another. Erasing comes before the inserts so
  // that storing the same pair again keeps it.
  if (auto it = address_cache_.find(address); it != address_cache_.end()) cache.erase(it->second);
  address_cache_[address] = domain;
  cache[domain] = address;
  return {};
}

// `storage_given_` tests the member, not the parameter, which has been moved from by then; this
// relies on `storage_` being declared before it.
Store::Store(std::shared_ptr<log::ContextLogger> logger, std::optional<Prefix> inet4_range,
             std::optional<Prefix> inet6_range, std::shared_ptr<FakeIPStorage> storage)
    : logger_(std::move(logger)),
      inet4_range_(std::move(inet4_range)),
      inet6_range_(std::move(inet6_range)),
      storage_(std::move(storage)),
      storage_given_(storage_ != nullptr) {
  if (inet4_range_) inet4_last_ = LastAddress(*inet4_range_);
  if (inet6_range_) inet6_last_ = LastAddress(*inet6_range_);
}

void Store::UseStorage(std::shared_ptr<FakeIPStorage> storage) {
  std::lock_guard lock(mu_);
  if (!storage_given_) storage_ = std::move(storage);
}

Error Store::Start() {
  std::lock_guard lock(mu_);
  if (!storage_) storage_ = std::make_shared<MemoryStorage>();
  started_ = true;
  if (auto saved = storage_->FakeIPMetadata()) {
    // Saved cursors are used only if both ranges are unchanged; a range that is not configured
    // matches only an invalid saved one.
    bool same4 = inet4_range_ ? saved->Inet4Range == *inet4_range_ : !saved->Inet4Range.IsValid();
    bool same6 = inet6_range_ ? saved->Inet6Range == *inet6_range_ : !saved->Inet6Range.IsValid();
    if (same4 && same6) {
      inet4_current_ = saved->Inet4Current;
      inet6_current_ = saved->Inet6Current;
      return {};
    }
  }
  // The cursor holds the last address given out, and Create advances it first, so starting at base
  // plus one makes base plus two the first address used. Old mappings are dropped because they may
  // lie outside the new ranges.
  if (inet4_range_) inet4_current_ = Add(inet4_range_->Masked().addr, 1).value_or(IPAddr());
  if (inet6_range_) inet6_current_ = Add(inet6_range_->Masked().addr, 1).value_or(IPAddr());
  storage_->FakeIPReset();
  return {};
}

bool Store::Contains(const IPAddr& address) const {
  // Covers the whole range, including the addresses at its ends that Create skips.
  return (inet4_range_ && inet4_range_->Contains(address)) ||
         (inet6_range_ && inet6_range_->Contains(address));
}

Result<IPAddr> Store::Create(const std::string& domain, bool is_ipv6) {
  std::string name = Lower(domain);
  if (auto found = storage_->FakeIPLoadDomain(name, is_ipv6)) return *found;
  std::lock_guard lock(mu_);
  // Looks again under the lock, since another caller may have stored the same name after the first
  // lookup; without this, one name could take two addresses.
  if (auto found = storage_->FakeIPLoadDomain(name, is_ipv6)) return *found;
  IPAddr& current = is_ipv6 ? inet6_current_ : inet4_current_;
  // Must precede the dereference of the range below, which is empty when that family is not
  // configured.
  if (!current.IsValid()) {
    return Error::New(is_ipv6 ? "missing IPv6 fakeip address range" : "missing IPv4 fakeip address range");
  }
  const Prefix& range = is_ipv6 ? *inet6_range_ : *inet4_range_;
  const IPAddr& last = is_ipv6 ? inet6_last_ : inet4_last_;
  auto next = Add(current, 1);
  if (!next || *next == last || !range.Contains(*next)) next = Add(range.Masked().addr, 2);
  current = *next;
  // A failed store is only logged; the caller still gets the address.
  if (Error err = storage_->FakeIPStore(current, name); err && logger_) {
    logger_->Warn("save FakeIP cache: ", err);
  }
  storage_->FakeIPSaveMetadataAsync(adapter::FakeIPMetadata{
      inet4_range_.value_or(Prefix{}), inet6_range_.value_or(Prefix{}), inet4_current_, inet6_current_});
  return current;
}

std::optional<std::string> Store::Lookup(const IPAddr& address) {
  if (!storage_) return std::nullopt;
  return storage_->FakeIPLoad(address);
}

Error Store::Reset() {
  // Clears the mappings but leaves the cursors, so names seen afterwards continue from the current
  // position.
  if (!storage_) return {};
  return storage_->FakeIPReset();
}

Error Store::Close() {
  adapter::FakeIPMetadata metadata;
  {
    // The cursors are copied under the lock and saved after it is released, so a slow write does
    // not hold up Create. `started_` also guarantees that `storage_` is set.
    std::lock_guard lock(mu_);
    if (!started_) return {};
    metadata = {inet4_range_.value_or(Prefix{}), inet6_range_.value_or(Prefix{}), inet4_current_,
                inet6_current_};
  }
  return storage_->FakeIPSaveMetadata(metadata);
}

Error Transport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  // A cache file that keeps fake addresses holds them across restarts.
  if (auto ctx = ctx_.lock()) {
    // Has to happen before the store starts, because that is when it settles on memory if no
    // storage was set.
    auto cache = adapter::LookupService<adapter::CacheFile>(ctx);
    if (cache && cache->StoreFakeIP()) {
      if (auto storage = std::dynamic_pointer_cast<FakeIPStorage>(cache)) {
        store_->UseStorage(std::move(storage));
      }
    }
  }
  return store_->Start();
}

Result<Message> Transport::Answer(const Message& query) {
  if (query.question.empty()) return StatusResponse(query, kRcodeFormatError);
  const Question& q = query.question[0];
  // A family that is switched off gets a success status without an address rather than an error,
  // and never reaches Create.
  if ((q.type == kTypeA && !inet4_enabled_) || (q.type == kTypeAAAA && !inet6_enabled_)) {
    return StatusResponse(query, kRcodeSuccess);
  }
  if (q.type != kTypeA && q.type != kTypeAAAA) return Error::New("only IP queries are supported by fakeip");
  auto address = store_->Create(std::string(FqdnToDomain(q.name)), q.type == kTypeAAAA);
  if (!address.ok()) return address.error();
  return FixedResponse(query.id, q, {*address}, kDefaultTTL);
}

boost::asio::awaitable<Result<std::shared_ptr<Message>>> Transport::Exchange(
    ContextPtr, std::shared_ptr<Message> message) {
  // Nothing here suspends, so the lookup and any storage write run on the calling executor.
  auto answer = Answer(*message);
  if (!answer.ok()) co_return answer.error();
  co_return std::make_shared<Message>(std::move(answer).value());
}

Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag,
                                              const option::FakeIPDNSServerOptions& options) {
  if (!options.inet4_range && !options.inet6_range) {
    return Error::New("at least one of inet4_range or inet6_range must be set");
  }
  // The first address handed out is the range's address plus two, and the
  // last address is never handed out: smaller ranges have nothing to give.
  if (options.inet4_range && options.inet4_range->bits > 30) {
    // A /31 holds just base and base plus one, so base plus two falls outside it; a /30 leaves
    // exactly one usable address.
    return Errorf("inet4_range {} is too small", options.inet4_range->String());
  }
  if (options.inet6_range && options.inet6_range->bits > 126) {
    return Errorf("inet6_range {} is too small", options.inet6_range->String());
  }
  auto store = std::make_shared<Store>(logger, options.inet4_range, options.inet6_range);
  // The enabled flags mirror the ranges given to the store, which keeps Answer from asking for a
  // family that has none.
  return adapter::DNSTransportPtr(std::make_shared<Transport>(tag, std::move(logger), std::move(store),
                                                              options.inet4_range.has_value(),
                                                              options.inet6_range.has_value(), ctx));
}

}  // namespace corvane::dns::fakeip
