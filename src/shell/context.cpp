/*
 * Parses and prints semantic versions, merges hash sources into a content security policy, and
 * exposes the global script embedded by the build. parse_semver splits off build metadata, then
 * the pre-release, then reads three core numbers; valid_identifiers and parse_core_number do the
 * checks for each piece and report the first failure as text.
 */
#include "shell/context.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/asset_table.hpp"

// Provided by the build: the bytes of src/shell/global_script.js (see
// cmake/global_script.cmake).
// Link symbols the assembler defines keep their C names.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" const unsigned char kestrow_global_script_begin[];
extern "C" const unsigned char kestrow_global_script_end[];
// NOLINTEND(readability-identifier-naming)

namespace kestrow::shell {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// SemVer 2.0.0 item 9/10: dot-separated non-empty identifiers of
// [0-9A-Za-z-]; numeric pre-release identifiers carry no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // An empty text fails, so "1.2.3-" and "1.2.3+" are rejected even though the separator is
  // present.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches both doubled dots ("a..b") and a leading or trailing dot.
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // Only the pre-release applies this: "01" fails there, "0a" passes, and build metadata accepts
    // "01".
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint64_t, std::string> parse_core_number(std::string_view part) {
  if (part.empty()) return std::unexpected("empty version number");
  // Checked before from_chars, which would accept "01" as 1.
  if (part.size() > 1 && part[0] == '0') return std::unexpected("leading zero in version number");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A value above the uint64 range gives an error code, and a stray character leaves `end` short;
  // both become "invalid version number".
  if (ec != std::errc{} || end != part.data() + part.size())
    return std::unexpected("invalid version number");
  return value;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

// The split uses the first '+' and then the first '-' left before it: "1.2.3-rc-1.x+b.5" gives
// build "b.5", pre-release "rc-1.x", core "1.2.3".
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::unexpected("invalid pre-release");
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos))
      return std::unexpected("expected three dot-separated numbers");
    auto number = parse_core_number(text.substr(0, dot));
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<HashEntry>& hashes) {
  std::vector<std::string> directives;
  // `<=` lets an empty policy or a final piece without ';' still be read. With "a; b;" the text
  // after the last ';' is empty and is dropped.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t semi = policy.find(';', start);
    std::string_view d = policy.substr(start, semi == std::string_view::npos ? semi : semi - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) directives.emplace_back(d);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto add = [&](std::string_view name, const std::string& source) {
    for (auto& d : directives) {
      // The space check keeps "script-src" from extending "script-src-elem". The first matching
      // directive gets the source; with none, a new directive goes at the end.
      if (d == name || (d.starts_with(name) && d[name.size()] == ' ')) {
        d += " " + source;
        return;
      }
    }
    directives.push_back(std::string(name) + " " + source);
  };
  for (const auto& h : hashes)
    add(h.kind == HashEntry::Kind::script ? "script-src" : "style-src", h.source);
  std::string out;
  // Joined with "; " and no trailing semicolon, so "a;;b" comes back as "a; b".
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

// The length is the distance between the two link symbols.
std::string_view global_script_interface() {
  return {reinterpret_cast<const char*>(kestrow_global_script_begin),
          static_cast<std::size_t>(kestrow_global_script_end - kestrow_global_script_begin)};
}

}  // namespace kestrow::shell
