#pragma once
// Constructor slots of the optional API servers. The control API's package
// fills its slot at program start; the V2Ray API slot is filled by the
// built-in registries with a refusing constructor.

#include <functional>
#include <memory>

#include "engine/adapter/router.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"

namespace corvane::experimental {

using ClashServerConstructor = std::function<Result<std::shared_ptr<adapter::ClashServer>>(
    const ContextPtr&, std::shared_ptr<log::ObservableFactory>, const option::ClashAPIOptions&)>;
using V2RayServerConstructor = std::function<Result<std::shared_ptr<adapter::V2RayServer>>(
    std::shared_ptr<log::ContextLogger>, const option::V2RayAPIOptions&)>;

void RegisterClashServerConstructor(ClashServerConstructor constructor);
void RegisterV2RayServerConstructor(V2RayServerConstructor constructor);

// Through the registered constructor; "invalid argument" when none is.
Result<std::shared_ptr<adapter::ClashServer>> NewClashServer(const ContextPtr& ctx,
                                                             std::shared_ptr<log::ObservableFactory> factory,
                                                             const option::ClashAPIOptions& options);
Result<std::shared_ptr<adapter::V2RayServer>> NewV2RayServer(std::shared_ptr<log::ContextLogger> logger,
                                                             const option::V2RayAPIOptions& options);

// The routing modes the configuration's rules name: other names sorted in byte
// order, then whichever of "Rule", "Global", "Direct" occur, in that order.
std::vector<std::string> CalculateClashModeList(const option::Options& options);

}  // namespace corvane::experimental
