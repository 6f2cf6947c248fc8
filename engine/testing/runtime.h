#pragma once
// An engine-like runtime for tests: the io_context the sockets run on, two
// threads running it, and a context whose service map holds it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "engine/adapter/service_map.h"
#include "engine/common/context.h"
#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

struct Runtime {
  Runtime();
  // Lets the flows wind down first: destroying suspended coroutines is a
  // test artefact, not something the engine does.
  ~Runtime();

  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  ContextPtr ctx;
  std::vector<std::thread> threads;
};

}  // namespace corvane::testing
