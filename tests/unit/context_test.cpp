/*
 * Checks the shell context that generate_context builds from an empty asset table: the app's
 * identity and policy, its single main window and that window's flags, the package metadata, the
 * capability count, the 32×32 default icon and the one global script. It also tests
 * policy_with_hashes, which appends hash sources to their matching directive. It also tests
 * parse_semver, which accepts or refuses version text; every accepted text must print back
 * unchanged through to_string.
 */
#include "launcher/context.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "shell/asset_table.hpp"
#include "shell/capabilities.hpp"
#include "shell/context.hpp"

namespace kestrow::launcher {
namespace {

// Three empty parts, so the tests below show that the context is generated without any assets at
// all.
shell::AssetTable no_assets() {
  return shell::AssetTable({}, {}, {});
}

TEST(GenerateContext, IdentityWindowAndPolicy) {
  auto context = generate_context(no_assets());
  ASSERT_TRUE(context.has_value()) << context.error();
  const auto& c = context->config;
  EXPECT_EQ(c.product_name, "Kestrow Launcher");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.kestrow.launcher");
  EXPECT_EQ(c.csp, "default-src 'self'; style-src 'self'; script-src 'self'");
  // 55 is the byte length of the policy just above. This pins it against extra blanks or
  // separators that an equality test on a reformatted string could hide.
  EXPECT_EQ(c.csp.size(), 55u);
  EXPECT_FALSE(c.dev_csp.has_value());
  EXPECT_TRUE(c.global_script);
  EXPECT_EQ(c.frontend_dist, "ui");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kestrow Launcher");
  EXPECT_EQ(w.width, 720.0);
  EXPECT_EQ(w.height, 440.0);
  EXPECT_FALSE(w.position.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
  EXPECT_TRUE(w.focus && w.shadow && w.drag_drop && w.autofill);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.skip_taskbar || w.content_protected || w.incognito ||
               w.browser_extensions || w.zoom_hotkeys || w.javascript_disabled);
}

TEST(GenerateContext, PackageCapabilitiesIconAndScript) {
  auto context = generate_context(no_assets());
  ASSERT_TRUE(context.has_value());
  const auto& p = context->package;
  EXPECT_EQ(p.name, "Kestrow Launcher");
  EXPECT_EQ(p.version, (shell::SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(p.version.to_string(), "0.1.0");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Downloads, updates and starts the Kestrow client");
  EXPECT_EQ(p.package_name, "kestrow-launcher");

  // The count pins the whole capability list, so adding or dropping any one entry fails here; the
  // check below only proves that the main window may add event listeners locally.
  EXPECT_EQ(context->capabilities.allowed.size(), 92u);
  EXPECT_TRUE(context->capabilities.check("shell.event:add-listener", "main",
                                          shell::ExecutionContext::local));

  ASSERT_TRUE(context->default_window_icon.has_value());
  EXPECT_EQ(context->default_window_icon->width, 32u);
  // Four bytes per RGBA pixel: 32 × 32 × 4 = 4096 bytes.
  EXPECT_EQ(context->default_window_icon->rgba.size(), 32u * 32u * 4u);

  ASSERT_EQ(context->global_scripts.size(), 1u);
  // The script must still hold the placeholder, so the invoke key can be substituted into it
  // later.
  EXPECT_NE(context->global_scripts[0].find(shell::k_invoke_key_placeholder), std::string::npos);
}

TEST(PagePolicy, HashSourcesJoinTheirDirectives) {
  using shell::HashEntry;
  const std::string base = "default-src 'self'; style-src 'self'; script-src 'self'";
  struct Case {
    std::vector<HashEntry> hashes;
    std::string policy;
  };
  // Each hash goes to the directive of its own kind, in the order given. In the third case script
  // hashes A and C join script-src in that order, even though style hash B lies between them in
  // the input.
  const Case cases[] = {
      {{}, base},
      {{{HashEntry::Kind::script, "'sha256-AAA='"}},
       "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-AAA='"},
      {{{HashEntry::Kind::script, "'sha256-A='"},
        {HashEntry::Kind::style, "'sha256-B='"},
        {HashEntry::Kind::script, "'sha256-C='"}},
       "default-src 'self'; style-src 'self' 'sha256-B='; script-src 'self' 'sha256-A=' "
       "'sha256-C='"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::policy_with_hashes(base, c.hashes), c.policy);
  // A policy without the directive gets one; "script-src-elem" is not "script-src".
  EXPECT_EQ(shell::policy_with_hashes("default-src 'self'; script-src-elem 'none'",
                                      {{HashEntry::Kind::script, "'sha256-A='"}}),
            "default-src 'self'; script-src-elem 'none'; script-src 'sha256-A='");
}

TEST(SemVer, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    shell::SemVer v;
  };
  // Build metadata may hold hyphens, and prerelease identifiers that mix letters and digits may
  // start with 0, as in "0a" and "01x". A purely numeric "01" is refused, as are empty
  // identifiers, a missing third part or an added fourth part, and a leading zero in the major
  // version.
  const Case cases[] = {
      {"0.1.0", true, {0, 1, 0, "", ""}},
      {"1.2.3-alpha.1+build.5", true, {1, 2, 3, "alpha.1", "build.5"}},
      {"1.0.0+x-y", true, {1, 0, 0, "", "x-y"}},
      {"1.0.0-0a.01x", true, {1, 0, 0, "0a.01x", ""}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.0+", false, {}},
      {"a.b.c", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto v = shell::parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // Accepted text must print back byte for byte, so parsing loses nothing.
    if (c.ok && v) {
      EXPECT_EQ(*v, c.v) << c.text;
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrow::launcher
