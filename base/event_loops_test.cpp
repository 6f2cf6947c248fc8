#include "base/event_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tarvo {
namespace {

namespace asio = boost::asio;

// Work that may run beside a loop goes to the pool it was set beside; a
// context no one set has none, and setting again moves it.
TEST(BesideTest, ALoopHandsParallelWorkToThePoolItWasSetBeside) {
  EventLoops loops(2);
  asio::io_context pool;
  asio::io_context other;
  EXPECT_FALSE(Beside(loops.at(0)));
  SetBeside(loops.at(0), pool.get_executor());
  EXPECT_TRUE(Beside(loops.at(0)) == asio::any_io_executor(pool.get_executor()));
  EXPECT_FALSE(Beside(loops.at(1))) << "only the loop it was set for";
  EXPECT_FALSE(Beside(pool));
  SetBeside(loops.at(0), other.get_executor());
  EXPECT_TRUE(Beside(loops.at(0)) == asio::any_io_executor(other.get_executor()));
}

}  // namespace
}  // namespace tarvo
