/*
 * Checks the capability set built by the launcher and the name and window-label matching it relies
 * on. A fixture builds the set once per test and stops the test if building fails. The tests then
 * count the allowed command keys per plugin and check every grant's scope. They also call check()
 * with allowed and refused senders. Separate tests cover the shell-command prefix test and
 * WindowPattern's literal and wildcard matching.
 */
#include "shell/capabilities.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "launcher/context.hpp"

namespace kestrow::shell {
namespace {

class CapabilitySetTest : public ::testing::Test {
 protected:
  // An ASSERT inside SetUp ends the test before its body runs, so no test uses an unbuilt set.
  void SetUp() override {
    auto built = launcher::capability_set();
    ASSERT_TRUE(built.has_value()) << built.error();
    set = *std::move(built);
  }
  CapabilitySet set;
};

TEST_F(CapabilitySetTest, HoldsTheNinePluginsDefaultSets) {
  // 92 is the sum of the per-plugin counts below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
  EXPECT_EQ(set.allowed.size(), 92u);
  EXPECT_TRUE(set.denied.empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : set.allowed) {
    ASSERT_TRUE(key.starts_with(k_shell_command_prefix)) << key;
    auto sep = key.find(k_shell_command_separator);
    ASSERT_NE(sep, std::string::npos) << key;
    // The plugin name lies between the prefix and the separator, so a key like
    // "shell.window:close" counts toward "window".
    ++per_plugin[key.substr(k_shell_command_prefix.size(), sep - k_shell_command_prefix.size())];
    // Every grant: local pages, the window "main", nothing else.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                      {"menu", 22}, {"path", 8},    {"resources", 1},
                                      {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(set.catalogue.plugins.size(), 9u);
}

TEST_F(CapabilitySetTest, AllowsWhatThePageUsesAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string label;
    ExecutionContext from;
    bool allowed;
  };
  // Allowed only for an exact key, window "main", and local pages. A trailing space, a different
  // case, "main2" or an empty label are all refused.
  const Case cases[] = {
      {"shell.event:add-listener", "main", ExecutionContext::local, true},
      {"shell.event:drop-listener", "main", ExecutionContext::local, true},
      {"shell.event:emit", "main", ExecutionContext::local, true},
      {"shell.app:read-version", "main", ExecutionContext::local, true},
      {"shell.window:read-title", "main", ExecutionContext::local, true},
      {"shell.window:internal-toggle-maximize", "main", ExecutionContext::local, true},
      {"shell.window:close", "main", ExecutionContext::local, false},
      {"shell.window:set-title", "main", ExecutionContext::local, false},
      {"shell.app:exit", "main", ExecutionContext::local, false},
      {"shell.webview:create", "main", ExecutionContext::local, false},
      // Only the window "main", and only the shell's own pages.
      {"shell.event:add-listener", "other", ExecutionContext::local, false},
      {"shell.event:add-listener", "main2", ExecutionContext::local, false},
      {"shell.event:add-listener", "", ExecutionContext::local, false},
      {"shell.event:add-listener", "main", ExecutionContext::remote, false},
      // Keys are exact.
      {"shell.event:add-listener ", "main", ExecutionContext::local, false},
      {"SHELL.event:add-listener", "main", ExecutionContext::local, false},
  };
  for (const auto& c : cases) {
    auto result = set.check(c.name, c.label, c.from);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name << " from " << c.label;
    // The error text is checked only for refusals.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST(ShellCommandName, OnlyThePrefixMarksAShellCommand) {
  // The prefix alone decides. "shell.nothing" has no separator and still counts, while a bare
  // "shell" does not.
  EXPECT_TRUE(is_shell_command("shell.event:add-listener"));
  EXPECT_TRUE(is_shell_command("shell.nothing"));
  for (const char* name : {"check", "install", "play", "shell", "event:add-listener", ""})
    EXPECT_FALSE(is_shell_command(name)) << name;
}

TEST(WindowPattern, MainMatchesOnlyMain) {
  auto main = WindowPattern::compile("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->matches("main"));
  // A literal pattern matches only the identical label: case, surrounding spaces and extra
  // characters all fail.
  for (const char* label : {"Main", "main ", "mai", "mainx", "", "xmain"})
    EXPECT_FALSE(main->matches(label)) << label;
}

TEST(WindowPattern, Wildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // "*" matches any run of characters, the empty one included, and "?" matches exactly one. So
  // "ma?n" rejects "man", and "**" behaves like "*".
  const Case cases[] = {{"*", "", true},        {"*", "any", true},      {"m*", "main", true},
                        {"m*n", "main", true},  {"m*n", "mainx", false}, {"ma?n", "main", true},
                        {"ma?n", "man", false}, {"*a*i*", "main", true}, {"**", "x", true}};
  for (const auto& c : cases) {
    auto p = WindowPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " / " << c.label;
  }
  // An empty pattern does not compile, so no grant can match only the empty label.
  EXPECT_FALSE(WindowPattern::compile("").has_value());
}

}  // namespace
}  // namespace kestrow::shell
