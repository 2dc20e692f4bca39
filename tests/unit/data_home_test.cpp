/*
 * Tests local_data_home and launcher::data_dir. local_data_home takes XDG_DATA_HOME when it is an
 * absolute path. Otherwise it takes HOME joined with .local/share when HOME is absolute, and if
 * neither is usable it fails with "unknown path". launcher::data_dir appends the app identifier to
 * that folder and creates nothing on disk. EnvVar restores each variable at the end of its scope,
 * so no case leaks into the next.
 */
#include <gtest/gtest.h>

#include "fixtures/env_var.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/data_dir.hpp"
#include "platform/data_home.hpp"
#include "platform/os_error.hpp"
#include "shell/app.hpp"

namespace kestrow::platform {
namespace {

// Sets or clears one environment variable for the scope, restoring it after.
using kestrow::test::EnvVar;

struct Case {
  const char* xdg;
  const char* home;
  const char* expected;  // nullptr: "unknown path"
};

TEST(LocalDataHome, FollowsXdgThenHome) {
  // A relative or empty XDG_DATA_HOME is ignored, not joined to anything, so it falls through to
  // HOME. With no usable XDG value, a relative or empty HOME gives the error.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"rel", "also-rel", nullptr},
  };
  for (const Case& c : cases) {
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = local_data_home();
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    if (c.expected) {
      ASSERT_TRUE(got) << os_error_text(got.error());
      EXPECT_EQ(*got, std::filesystem::path(c.expected));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(os_error_text(got.error()), "unknown path");
    }
  }
}

TEST(LocalDataHome, DataDirJoinsTheIdentifierWithoutCreatingIt) {
  EnvVar xdg("XDG_DATA_HOME", "/nonexistent/kestrow-data");
  shell::App app("com.kestrow.launcher", {});
  auto dir = launcher::data_dir(app);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path("/nonexistent/kestrow-data/com.kestrow.launcher"));
  // The parent folder still doesn't exist, which shows that data_dir only builds the path.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/kestrow-data"));

  EnvVar no_xdg("XDG_DATA_HOME", nullptr);
  EnvVar no_home("HOME", nullptr);
  auto unknown = launcher::data_dir(app);
  ASSERT_FALSE(unknown);
  // data_dir hands back the error as plain text, the same words that os_error_text gives above.
  EXPECT_EQ(unknown.error(), "unknown path");
}

}  // namespace
}  // namespace kestrow::platform
