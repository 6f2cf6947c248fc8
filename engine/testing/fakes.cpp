/*
 * Writes start stages and closes to the shared journal and returns the errors a test has set,
 * while dialling through the fake outbound fails.
 */
#include "engine/testing/fakes.h"

namespace corvane::testing {

void Journal::Add(std::string e) {
  std::lock_guard lock(mu);
  events.push_back(std::move(e));
}

Error FakeComponent::Started(adapter::StartStage stage) {
  j_->Add(adapter::StageString(stage) + " " + tag_);
  // The journal already holds the entry, even for the stage set to fail.
  return stage == b_.start_error_stage ? b_.start_error : Error();
}

Error FakeComponent::Closed() {
  j_->Add("close " + tag_);
  return b_.close_error;
}

asio::awaitable<Result<adapter::StreamPtr>> FakeOutbound::DialContext(ContextPtr, std::string, Socksaddr) {
  co_return Error::New("fake");
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> FakeOutbound::ListenPacket(ContextPtr, Socksaddr) {
  co_return Error::New("fake");
}

}  // namespace corvane::testing
