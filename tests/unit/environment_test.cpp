/*
 * Checks that a process started through start_process receives the environment recorded by
 * keep_start_environment, not changes made in this process afterwards.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "platform/process.hpp"

namespace {

// What the front end adds for its web engine must not reach a started game.
TEST(StartEnvironment, StartedProgramsGetTheEnvironmentAsItWas) {
  kestrow::test::EnvVar kept("KESTROW_TEST_KEPT", "before");
  kestrow::test::EnvVar added("KESTROW_TEST_ADDED", nullptr);
  // The snapshot is taken here, while KESTROW_TEST_KEPT is "before" and KESTROW_TEST_ADDED is
  // absent; the two set calls after it must not reach the child.
  kestrow::platform::keep_start_environment();
  kept.set("changed");
  added.set("engine-only");

  kestrow::test::TempDir dir;
  // The shell writes out.tmp and then renames it, so out only appears once complete and the
  // polling loop never reads a half-written file.
  auto pid = kestrow::platform::start_process(
      "/bin/sh", dir.path(),
      {"-c",
       "printf '%s|%s' \"$KESTROW_TEST_KEPT\" \"${KESTROW_TEST_ADDED-unset}\" > out.tmp && "
       "mv out.tmp out"});
  ASSERT_TRUE(pid) << pid.error();

  // Polls for up to 30 seconds, so a child that never finishes fails the comparison below instead
  // of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir.path() / "out") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kestrow::test::read_file(dir.path() / "out"), "before|unset");
}

}  // namespace
