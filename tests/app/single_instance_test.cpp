/*
 * Takes a named lock, checks the same name again inside the one process, and asks by name for the
 * holder to be raised. The first check gets the lock, later ones are told that it is held until
 * the lock is destroyed, and a raise request reaches the callback registered on it.
 */
#include "app/single_instance.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace keldaro::app {
namespace {

// The process id keeps test runs that overlap on one machine from holding each other's names.
std::string uniqueName(const char* tag) {
  return std::string("Keldaro_Single_Instance_Mutex_test_") + tag + "_" + std::to_string(::getpid());
}

TEST(SingleInstance, SecondCheckFindsTheHolderUntilItEnds) {
  std::string name = uniqueName("hold");
  auto first = checkSingleInstance(name);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->alreadyRunning);
  ASSERT_NE(first->lock, nullptr);

  auto second = checkSingleInstance(name);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->alreadyRunning);
  EXPECT_EQ(second->lock, nullptr);

  // Another version's name is free beside it.
  auto other = checkSingleInstance(uniqueName("other_version"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->alreadyRunning);

  // Destroying the lock is the release; the result object that carried it may live on.
  first->lock.reset();
  auto third = checkSingleInstance(name);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->alreadyRunning);
}

TEST(SingleInstance, RaiseRequestReachesTheHolder) {
  std::string name = uniqueName("raise");
  auto held = checkSingleInstance(name);
  ASSERT_TRUE(held);
  std::mutex mu;
  std::string asked;
  // The head comes as a view, so it is copied, under the mutex that the polling below also takes.
  held->lock->onRaise([&](std::string_view head) {
    std::lock_guard lock(mu);
    asked = std::string(head);
  });
  activateWindow(name, "Keldaro 连接平台 - [API: ");
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mu);
    return !asked.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, "Keldaro 连接平台 - [API: ");
}

TEST(SingleInstance, RaiseWithoutHolderDoesNothing) {
  activateWindow(uniqueName("nobody"), "x");  // must neither block nor crash
}

}  // namespace
}  // namespace keldaro::app
