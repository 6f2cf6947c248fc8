#pragma once
// The dialers DNS servers open their sockets with: the "local" server's, and
// the one of every server that names a remote address.

#include <memory>

#include "engine/adapter/router.h"
#include "engine/option/dns.h"

namespace corvane::dns {

Result<std::shared_ptr<adapter::Dialer>> NewLocalDialer(const ContextPtr& ctx,
                                                        const option::RawLocalDNSServerOptions& options);
Result<std::shared_ptr<adapter::Dialer>> NewRemoteDialer(const ContextPtr& ctx,
                                                         const option::RemoteDNSServerOptions& options);

}  // namespace corvane::dns
