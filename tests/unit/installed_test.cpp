/*
 * Tests how the installed-record file is read and written. read_installed takes a folder, reads
 * its installed.json and yields an Installed record or nothing. Each parameterized case writes one
 * content into a fresh TempDir and compares the result. The cases show what is accepted: an object
 * with string members version and exe, in any order beside other members, or an array of two
 * strings. A byte order mark, trailing bytes, duplicate keys, wrong types or bad UTF-8 give
 * nothing. The writer tests pin both JSON forms and read each pretty form back through the file.
 */
#include "update/installed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "fixtures/files.hpp"
#include "fixtures/param_name.hpp"
#include "fixtures/paths.hpp"

namespace {

using kestrow::update::Installed;
using kestrow::update::installed_to_json;
using kestrow::update::installed_to_pretty_json;
using kestrow::update::read_installed;

using kestrow::test::write_file;

// One file content and what reading it should give, std::nullopt meaning the file counts as no
// record.
struct ReadCase {
  std::string content;
  std::optional<Installed> expected;
  const char* name = "";  // the test's name; the content spelled out when empty
};

// Lets GoogleTest print a case in failure messages as its quoted, escaped content, since raw bytes
// such as NUL or 0xFF would not show.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.content);
}

class ReadInstalled : public testing::TestWithParam<ReadCase> {};

// A new TempDir per case, so every run reads only the file it just wrote.
TEST_P(ReadInstalled, FromFile) {
  kestrow::test::TempDir dir;
  write_file(dir.path() / "installed.json", GetParam().content);
  // The content is streamed too, so a failure shows the exact bytes that were read.
  EXPECT_EQ(read_installed(dir.path()), GetParam().expected) << GetParam().content;
}

// The record the pretty text below encodes; most accepted cases expect it.
const Installed k_record{"1.2", "bin/game.exe"};
// Two-space indent, version before exe, no final newline: the same shape EscapingAndForms expects
// from installed_to_pretty_json.
const std::string k_pretty = "{\n  \"version\": \"1.2\",\n  \"exe\": \"bin/game.exe\"\n}";

// Members other than version and exe must still be well-formed JSON in valid UTF-8, but their
// numbers need not fit any number type; a huge number where a string belongs still fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInstalled,
    testing::Values(
        ReadCase{k_pretty, k_record, "Pretty"},
        ReadCase{k_pretty + "\n", k_record, "PrettyWithNewline"},
        ReadCase{k_pretty + "\r\n", k_record, "PrettyWithCrLf"},
        ReadCase{" \t" + k_pretty + " \n ", k_record, "WhitespaceAround"},
        ReadCase{R"({"exe":"bin/game.exe","x":{"a":[1,{"b":null}]},"version":"1.2"})", k_record,
                 "OtherMembersInAnyOrder"},
        ReadCase{R"(["1.2","bin/game.exe"])", k_record, "Array"},
        ReadCase{R"({"version":"\u00e9\"","exe":""})", Installed{"\xC3\xA9\"", ""},
                 "EscapesAndEmptyExe"},
        ReadCase{"", std::nullopt, "Empty"}, ReadCase{" \n\t", std::nullopt, "OnlyWhitespace"},
        ReadCase{"\xEF\xBB\xBF" + k_pretty, std::nullopt, "ByteOrderMark"},
        ReadCase{k_pretty + "x", std::nullopt, "TrailingText"},
        ReadCase{k_pretty + "{}", std::nullopt, "SecondValue"},
        ReadCase{k_pretty + std::string("\0", 1), std::nullopt, "TrailingNul"},
        ReadCase{k_pretty + std::string("\0x", 2), std::nullopt, "NulThenText"},
        ReadCase{R"(["1.2"])", std::nullopt, "ArrayTooShort"},
        ReadCase{R"(["1.2","a","b"])", std::nullopt, "ArrayTooLong"},
        ReadCase{R"(["1.2","a",])", std::nullopt, "ArrayTrailingComma"},
        ReadCase{R"({"version":"1.2"})", std::nullopt, "MissingExe"},
        ReadCase{R"({"version":"1","version":"2","exe":"e"})", std::nullopt, "DuplicateVersion"},
        ReadCase{R"({"version":null,"exe":"e"})", std::nullopt, "NullVersion"},
        ReadCase{R"({"version":1,"exe":"e"})", std::nullopt, "NumberVersion"},
        ReadCase{R"({"Version":"1","exe":"e"})", std::nullopt, "KeyCaseMatters"},
        ReadCase{R"("1.2")", std::nullopt, "TopLevelString"},
        ReadCase{"null", std::nullopt, "Null"},
        ReadCase{"{\"x\":\"\xFF\",\"version\":\"1\",\"exe\":\"e\"}", std::nullopt,
                 "NotUtf8InOtherMember"},
        ReadCase{"{\"version\":\"1\",\"exe\":\"e\"}\xC3", std::nullopt, "TruncatedUtf8AfterValue"},
        ReadCase{R"({"version":"\udc00","exe":"e"})", std::nullopt, "LoneSurrogateEscape"},
        ReadCase{"{\"version\":\"a\x01\",\"exe\":\"e\"}", std::nullopt, "ControlCharacterInString"},
        // Any well-formed number may sit in a skipped member, nested or not.
        ReadCase{R"({"x":1e400,"version":"1.2","y":[-1e400,{"z":)" + std::string(400, '9') +
                     R"(}],"exe":"bin/game.exe"})",
                 k_record, "HugeNumbersInSkippedMembers"},
        ReadCase{R"({"version":"1.2","exe":"bin/game.exe","x":-)" + std::string(400, '9') + "}",
                 k_record, "HugeNegativeIntegerSkipped"},
        ReadCase{R"({"version":1e400,"exe":"e"})", std::nullopt, "HugeNumberAsVersion"},
        ReadCase{R"(["1.2",)" + std::string(400, '9') + "]", std::nullopt, "HugeIntegerAsExe"},
        // Deep nesting in a skipped member costs a bit per level, no recursion.
        ReadCase{R"({"version":"1.2","exe":"bin/game.exe","x":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}",
                 k_record, "DeepNestingSkipped"},
        ReadCase{R"({"version":"1.2","exe":"bin/game.exe","x":)" + std::string(100000, '[') +
                     std::string(99999, ']') + "}",
                 std::nullopt, "DeepNestingUnclosed"}),
    [](const auto& info) {
      // The test name is the case's name, or param_name applied to the content when the name is
      // empty.
      return *info.param.name ? std::string(info.param.name)
                              : kestrow::test::param_name(info.param.content);
    });

// A folder with no installed.json, one where that name is a directory, and a folder that does not
// exist all read as no record rather than failing.
TEST(ReadInstalledFile, MissingFileOrFolderIsNone) {
  kestrow::test::TempDir dir;
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir.path() / "installed.json");
  EXPECT_EQ(read_installed(dir.path()), std::nullopt);
  EXPECT_EQ(read_installed(dir.path() / "absent"), std::nullopt);
}

TEST(InstalledWriters, EscapingAndForms) {
  const Installed record{"q\"b\\t\t\x1f\x1b/\x7f\xC3\xA9", "e\n\r\b\f\x01"};
  const std::string version_json = R"("q\"b\\t\t\u001f\u001b/)"
                                   "\x7f\xC3\xA9\"";
  const std::string exe_json = R"("e\n\r\b\f\u0001")";

  EXPECT_EQ(installed_to_pretty_json(record),
            "{\n  \"version\": " + version_json + ",\n  \"exe\": " + exe_json + "\n}");
  // Starting from "prefix" shows that installed_to_json appends to the string it is given instead
  // of replacing it.
  std::string compact = "prefix";
  installed_to_json(record, compact);
  EXPECT_EQ(compact, "prefix{\"version\":" + version_json + ",\"exe\":" + exe_json + "}");
}

// The pretty form ends in '}' with no CR, and reads back to the same record both bare and with a
// CRLF after it.
TEST(InstalledWriters, RoundTripThroughTheFile) {
  kestrow::test::TempDir dir;
  for (const Installed& record :
       {k_record, Installed{"q\"b\\\t\x1f", "\xE6\x97\xA5\xE6\x9C\xAC/game"}, Installed{"", ""}}) {
    const std::string pretty = installed_to_pretty_json(record);
    EXPECT_EQ(pretty.back(), '}');
    EXPECT_EQ(pretty.find('\r'), std::string::npos);
    write_file(dir.path() / "installed.json", pretty);
    EXPECT_EQ(read_installed(dir.path()), record);
    write_file(dir.path() / "installed.json", pretty + "\r\n");
    EXPECT_EQ(read_installed(dir.path()), record);
  }
}

}  // namespace
