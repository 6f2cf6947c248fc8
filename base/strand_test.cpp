#include "base/strand.h"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvo {
namespace {

namespace asio = boost::asio;

// Runs `probe` inside `where` and reports what it said.
bool Inside(asio::io_context& io, const asio::any_io_executor& where, const std::function<bool()>& probe) {
  bool out = false;
  asio::post(where, [&] { out = probe(); });
  io.restart();
  io.run();
  return out;
}

TEST(RunningInStrandOfTest, TellsTheStrandApartForBothStrandKinds) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  // What our sockets carry: a strand over an any_io_executor.
  asio::any_io_executor over_any = asio::make_strand(plain);
  // The io_context's own strand type.
  asio::any_io_executor over_io = asio::make_strand(io);
  asio::any_io_executor other = asio::make_strand(plain);

  struct Case {
    std::string name;
    asio::any_io_executor run_in;
    asio::any_io_executor asked;
    bool want;
  };
  const Case cases[] = {
      {"strand<any_io_executor>, inside", over_any, over_any, true},
      {"strand<io_context::executor_type>, inside", over_io, over_io, true},
      {"inside another strand", other, over_any, false},
      {"inside the io_context, no strand", plain, over_any, false},
      {"inside the other kind of strand", over_io, over_any, false},
      {"asked about an executor that is no strand", over_any, plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Inside(io, c.run_in, [&] { return RunningInStrandOf(c.asked); }), c.want);
  }
  EXPECT_FALSE(RunningInStrandOf(over_any)) << "outside the io_context";
  EXPECT_FALSE(RunningInStrandOf(asio::any_io_executor())) << "an empty executor";
}

// A strand made for the io_context's executor is of the io_context's own
// kind, which any_io_executor holds without a heap copy per operation; one
// made for another executor wraps it. Each is a strand of its own.
TEST(MakeStrandTest, OverTheIoContextsOwnExecutorWhereItCan) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  asio::any_io_executor a = MakeStrand(plain);
  asio::any_io_executor b = MakeStrand(plain);
  EXPECT_NE(a.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  EXPECT_TRUE(Inside(io, a, [&] { return RunningInStrandOf(a); }));
  EXPECT_FALSE(Inside(io, a, [&] { return RunningInStrandOf(b); }));

  asio::any_io_executor nested = MakeStrand(asio::make_strand(plain));
  EXPECT_NE(nested.target<asio::strand<asio::any_io_executor>>(), nullptr);
  EXPECT_TRUE(Inside(io, nested, [&] { return RunningInStrandOf(nested); }));
}

// An owner's strand is always of the io_context's own kind, and always new:
// made from another strand, it runs beside that one, not inside it.
TEST(MakeIoStrandTest, ANewStrandOverTheIoContextBeneath) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  asio::any_io_executor over_io = asio::make_strand(io);
  asio::any_io_executor over_any = asio::make_strand(plain);
  const std::pair<std::string, asio::any_io_executor> cases[] = {
      {"the io_context's executor", plain},
      {"a strand of the io_context's kind", over_io},
      {"a strand over an any_io_executor", over_any},
  };
  for (const auto& [name, from] : cases) {
    SCOPED_TRACE(name);
    asio::any_io_executor made = MakeIoStrand(from);
    EXPECT_TRUE(Inside(io, made, [&] { return RunningInStrandOf(made); }));
    EXPECT_FALSE(Inside(io, made, [&] { return RunningInStrandOf(from); }));
  }
  EXPECT_THROW(MakeIoStrand(asio::system_executor()), std::invalid_argument);
}

// A caller on a strand keeps it; any other caller gets a new one.
TEST(StrandForTest, TheCallersStrandOrANewOne) {
  asio::io_context io;
  asio::any_io_executor plain = io.get_executor();
  asio::any_io_executor strand = MakeStrand(plain);
  EXPECT_TRUE(Inside(io, strand, [&] { return StrandFor(strand) == strand; }));

  asio::any_io_executor made = StrandFor(plain);
  EXPECT_NE(made.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  // Asked from outside its strand, a strand is no caller's: a new one.
  EXPECT_FALSE(StrandFor(strand) == strand);
}

}  // namespace
}  // namespace tarvo
