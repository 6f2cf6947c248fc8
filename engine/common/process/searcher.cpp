/*
 * Finds the process behind a local socket in three steps: the socket table gives an inode, the
 * inode a pid, and the pid an image path. NewSearcher checks that a table can be read and returns
 * the system searcher. Callers go through the free FindProcessInfo, which asks the searcher and
 * then adds a user name if the owner carries a user id.
 */
#include "engine/common/process/searcher.h"

#include <optional>
#include <utility>

#include "platform/process_owner.h"

namespace corvane::process {
namespace {

namespace platform = tarvo::platform;

class SystemSearcher final : public Searcher {
 public:
  explicit SystemSearcher(std::function<bool(const std::string&)> selects) : selects_(std::move(selects)) {}
  Error Close() override { return Error(); }

  Result<adapter::ConnectionOwner> FindProcessInfo(const ContextPtr&, std::string_view network,
                                                   const Socksaddr& source, const Socksaddr&) override {
    auto found = FindOwnerPid(network, source);
    if (!found.ok()) return found.error();
    uint32_t pid = *found;
    if (selects_ && pid != 0) {
      // The server's pid stays when no program of its prefix is selected, so the flow still has an
      // owner.
      if (auto server = platform::WineServerPrefix(pid)) pid = SelectedWineProgram(*server).value_or(pid);
    }
    adapter::ConnectionOwner owner;
    owner.process_id = pid;
    // Marks the user as unknown, so the free FindProcessInfo looks up no name for it.
    owner.user_id = -1;
    if (pid == 0) {
      owner.process_path = ":System Idle Process";
    } else if (pid == 4) {
      owner.process_path = ":System";
    } else {
      auto path = platform::ProcessImagePath(pid);
      if (!path.ok()) return path.error();
      owner.process_path = std::move(*path);
    }
    return owner;
  }

 private:
  std::optional<uint32_t> SelectedWineProgram(const platform::WinePrefix& prefix) const {
    // The first match wins, so the order of the list decides. A program whose path cannot be read
    // is passed over and does not fail the query.
    for (uint32_t pid : platform::WineProgramsOf(prefix)) {
      auto path = platform::ProcessImagePath(pid);
      if (path.ok() && selects_(*path)) return pid;
    }
    return std::nullopt;
  }

  static Result<uint32_t> FindOwnerPid(std::string_view network, const Socksaddr& source) {
    Error not_found = Error::New("process not found for " + source.String());
    bool tcp = network.starts_with("tcp");
    // Compares prefixes, so "tcp4" and "udp6" are accepted as well.
    if (!tcp && !network.starts_with("udp")) return not_found;
    if (!source.IsIP()) return not_found;
    bool ipv6 = source.addr.Is6();
    auto rows = platform::ReadSocketTable(
        tcp ? platform::SocketProtocol::kTcp : platform::SocketProtocol::kUdp, ipv6);
    if (!rows.ok()) return rows.error();
    // TCP: the exact local address and port. UDP: the first row in table order
    // with the port and either the address or the unspecified address.
    for (const auto& row : *rows) {
      if (row.local_port != source.port) continue;
      // A UDP socket bound to the unspecified address on port 5353 matches any source with that
      // port; a TCP row needs the same address too.
      bool match = row.local_addr == source.addr || (!tcp && row.local_addr.IsUnspecified());
      if (!match) continue;
      // An error ends the search, while an empty result only moves on to the next row.
      auto owner = platform::FindSocketInodeOwner(row.inode);
      if (!owner.ok()) return owner.error();
      if (*owner) return **owner;
      // No process holds this one (a connection in TIME_WAIT): look further.
    }
    return not_found;
  }

  std::function<bool(const std::string&)> selects_;
};

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::New("process not found");
  return e;
}

Result<std::unique_ptr<Searcher>> NewSearcher(const Config& config) {
  // The owner tables must be readable at all; later failures are per query.
  auto probe = platform::ReadSocketTable(platform::SocketProtocol::kUdp, false);
  if (!probe.ok()) return Wrap(probe.error(), "init win32 api");
  return std::unique_ptr<Searcher>(std::make_unique<SystemSearcher>(config.selects));
}

Result<adapter::ConnectionOwner> FindProcessInfo(Searcher& searcher, const ContextPtr& ctx,
                                                 std::string_view network, const Socksaddr& source,
                                                 const Socksaddr& destination) {
  auto owner = searcher.FindProcessInfo(ctx, network, source, destination);
  if (!owner.ok()) return owner.error();
  // The -1 test must come before the cast, which would turn it into the largest uint32_t. A name
  // the searcher has already set is kept.
  if (owner->user_id != -1 && owner->user_name.empty()) {
    if (auto name = tarvo::platform::UserNameById(static_cast<uint32_t>(owner->user_id))) {
      owner->user_name = *name;
    }
  }
  return owner;
}

}  // namespace corvane::process
