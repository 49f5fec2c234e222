#include "mailpull/host_lookup.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace pm::mailpull {
namespace {

TEST(HostLookupTest, GivesTheLookUpsAnswerOrItsError) {
  std::error_code ec;
  const std::optional<Endpoints> found = LookUpWithin(SystemLookup("localhost", "110"), std::chrono::seconds(30), ec);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->begin()->endpoint().port(), 110);

  const std::optional<Endpoints> failed = LookUpWithin(
      [](std::error_code& e) {
        e = asio::error::host_not_found;
        return Endpoints();
      },
      std::chrono::seconds(30), ec);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(ec, asio::error::host_not_found);
}

TEST(HostLookupTest, AnUnansweredLookUpIsGivenUpAndMayFinishLater) {
  // The look-up blocks until the test lets it go: a wait that did not give
  // up would never return.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> lookup_ended = finished->get_future();
  std::error_code ec;
  const std::optional<Endpoints> found = LookUpWithin(
      [released, finished](std::error_code& e) {
        released.wait();
        e = asio::error::host_not_found;
        finished->set_value();
        return Endpoints();
      },
      std::chrono::milliseconds(50), ec);
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(ec);
  release->set_value();
  lookup_ended.wait();  // the late answer goes nowhere and harms nothing
}

}  // namespace
}  // namespace pm::mailpull
