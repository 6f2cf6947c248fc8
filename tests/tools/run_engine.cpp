// Runs the engine on one JSON profile until SIGINT or SIGTERM: the stand-in
// for the desktop runner while that does not start the engine itself.
//
//   run_engine [-c profile.json]   (default: the profile built in, default.json)
#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loops.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"

namespace {

namespace asio = boost::asio;

constexpr char kDefaultProfile[] =
#include "default_profile.inc"
    ;

int Fail(const std::string& text) {
  std::fprintf(stderr, "run_engine: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else {
      return Fail("usage: run_engine [-c profile.json]");
    }
  }
  std::string text = kDefaultProfile;
  if (!path.empty()) {
    std::ifstream in(path);
    if (!in) return Fail("read " + path + ": cannot open");
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }

  corvane::route::RegisterCoreConstructors();
  // Before the io_context: its queued work may hold the lanes' objects.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  tarvo::EventLoops lanes(std::max(1u, n / 2));
  lanes.Start();
  auto io = std::make_shared<asio::io_context>();
  auto work = asio::make_work_guard(*io);
  corvane::ContextPtr ctx = corvane::include::Context(corvane::Context::Background());
  corvane::adapter::RegisterService<asio::io_context>(ctx, io);
  corvane::listener::RegisterLanes(ctx, lanes.Executors());

  auto parsed = corvane::option::ParseOptions(ctx, text);
  if (!parsed.ok()) return Fail("decode profile: " + parsed.error().Text());
  corvane::Options options;
  options.options = std::move(parsed).value();
  options.context = ctx;

  // The engine's handlers run on these threads; the main thread only waits
  // for a signal, so it never holds a lock the engine needs. Servers that
  // keep each connection on one thread (the QUIC inbounds, SOCKS5 UDP
  // associations) use the lanes.
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; i++) threads.emplace_back([io] { io->run(); });
  auto stop_threads = [&] {
    work.reset();
    io->stop();
    for (auto& t : threads) t.join();
    lanes.Stop();
  };

  auto box = corvane::Corvane::New(std::move(options));
  if (!box.ok()) {
    stop_threads();
    return Fail(box.error().Text());
  }
  if (corvane::Error err = (*box)->Start()) {
    (*box)->Close();
    stop_threads();
    return Fail("start: " + err.Text());
  }

  std::fprintf(stderr, "run_engine: started; SIGINT or SIGTERM stops it\n");
  int sig = 0;
  sigwait(&set, &sig);

  int rc = 0;
  if (corvane::Error err = (*box)->Close()) rc = Fail("close: " + err.Text());
  box->reset();
  stop_threads();
  return rc;
}
