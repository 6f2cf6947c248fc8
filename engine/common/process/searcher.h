#pragma once
// Which program owns a flow, for rules on process name, path or user. The
// router makes a searcher when a rule needs one and asks it per new flow; the
// searcher reads the system's owner tables afresh every time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/inbound_context.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::log {
class ContextLogger;
}

namespace corvane::process {

// For searchers that find no owner ("process not found").
const Error& ErrNotFound();

class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual Error Close() = 0;
  // The owner of the flow's local socket (network and source); the
  // destination is for searchers that need it.
  virtual Result<adapter::ConnectionOwner> FindProcessInfo(const ContextPtr& ctx, std::string_view network,
                                                           const Socksaddr& source,
                                                           const Socksaddr& destination) = 0;
};

struct Config {
  std::shared_ptr<log::ContextLogger> logger;  // accepted, unused here
  std::shared_ptr<void> package_manager;       // accepted, unused here
  // Whether the rules select a program by its path. A connection that only a
  // Wine server holds belongs to the lowest selected Wine program of the
  // server's prefix (the server connects for all of them); unset, or when
  // none is selected, to the server.
  std::function<bool(const std::string& process_path)> selects;
};

// Fails with "init win32 api: <cause>" when the owner tables cannot be read.
Result<std::unique_ptr<Searcher>> NewSearcher(const Config& config);

// Asks the searcher, then fills the user name of an owner with a known user id
// from the user database (a failed look-up leaves it empty).
Result<adapter::ConnectionOwner> FindProcessInfo(Searcher& searcher, const ContextPtr& ctx,
                                                 std::string_view network, const Socksaddr& source,
                                                 const Socksaddr& destination);

}  // namespace corvane::process
