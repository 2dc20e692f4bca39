/*
 * Checks read_manifest, which turns manifest text into a Manifest or returns an error string. A
 * Manifest holds a client release (version, optional notes, a map of builds), a server host and
 * port, and an optional launcher release. Each record can be written as an object with named
 * fields or as an array of its fields in order, and the two forms mix freely. The helpers wrap one
 * fragment in an otherwise valid manifest, so a case changes a single record. Refusals come in two
 * kinds: record-level messages ending in a line and column, and the grammar's full texts, which
 * are compared whole.
 */
#include "update/records.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/param_name.hpp"

namespace {

using kestrow::update::read_manifest;

// A build and a server that the cases below wrap in different forms.
const std::string k_build = R"({"url":"a.zip","sha256":"ab","size":3,"exe":"g.exe"})";
// The server in object form, host h and port 7; it also fills the server slot of the array-form
// manifest below.
const std::string k_server = R"({"host":"h","port":7})";

// For example, manifest_with_client("null") gives {"client":null,"server":{"host":"h","port":7}}.
std::string manifest_with_client(const std::string& client) {
  return R"({"client":)" + client + R"(,"server":)" + k_server + "}";
}

// The build sits under the key windows of a client with version 1, so manifest_with_build("null")
// puts null where that build object belongs.
std::string manifest_with_build(const std::string& build) {
  return manifest_with_client(R"({"version":"1","builds":{"windows":)" + build + "}}");
}

// The launcher value comes last and is pasted in raw, so a fragment such as null,"launcher":null
// adds a second launcher key.
std::string manifest_with_launcher(const std::string& launcher) {
  return R"({"client":{"version":"1","builds":{}},"server":)" + k_server + R"(,"launcher":)" +
         launcher + "}";
}

TEST(ReadManifest, ObjectForm) {
  // The spaces before and after the document are accepted as whitespace.
  auto m = read_manifest(R"( {"client":{"version":"2.0","notes":"n","builds":{"windows":)" +
                         k_build + R"(}},"server":)" + k_server +
                         R"(,"launcher":{"version":"0.2","downloads":{"windows":"l.exe"}}} )");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->client.version, "2.0");
  EXPECT_EQ(m->client.notes, "n");
  ASSERT_EQ(m->client.builds.count("windows"), 1u);
  const auto& b = m->client.builds.at("windows");
  EXPECT_EQ(b.url, "a.zip");
  EXPECT_EQ(b.sha256, "ab");
  EXPECT_EQ(b.size, 3u);
  EXPECT_EQ(b.exe, "g.exe");
  EXPECT_EQ(m->server.host, "h");
  EXPECT_EQ(m->server.port, 7);
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->version, "0.2");
  EXPECT_EQ(m->launcher->downloads.at("windows"), "l.exe");
}

TEST(ReadManifest, ArrayFormsMixWithObjects) {
  // In array form a manifest is [client, server, launcher], a client is [version, notes, builds],
  // a build is [url, sha256, size, exe] and a server is [host, port]. A null notes leaves notes
  // unset, and a missing third element leaves launcher unset.
  auto m = read_manifest(R"([["1",null,{"windows":["u","s",0,"e"]}],["h",65535]])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->client.version, "1");
  EXPECT_FALSE(m->client.notes);
  // Equality compares all four build fields, so a positional mix-up of url and sha256 would fail.
  EXPECT_EQ(m->client.builds.at("windows"), (kestrow::update::Build{"u", "s", 0, "e"}));
  EXPECT_EQ(m->server.port, 65535);
  EXPECT_FALSE(m->launcher);

  // Empty-string notes stay set, unlike null notes. The one-element launcher ["9"] is accepted
  // with no downloads, while an empty launcher array is refused below.
  auto with_launcher = read_manifest(R"([["1","",{}],)" + k_server + R"(,["9"]])");
  ASSERT_TRUE(with_launcher) << with_launcher.error();
  EXPECT_EQ(with_launcher->client.notes, "");
  ASSERT_TRUE(with_launcher->launcher);
  EXPECT_TRUE(with_launcher->launcher->downloads.empty());
}

TEST(ReadManifest, OptionalFieldsAndDefaults) {
  struct Case {
    std::string json;
    bool has_launcher;
  };
  // Compared with the first case, the second adds only an explicit null launcher, and the third a
  // launcher holding just a version.
  for (const auto& c : {Case{manifest_with_client(R"({"version":"1","builds":{}})"), false},
                        Case{manifest_with_launcher("null"), false},
                        Case{manifest_with_launcher(R"({"version":"1"})"), true}}) {
    auto m = read_manifest(c.json);
    ASSERT_TRUE(m) << c.json << ": " << m.error();
    // An explicit null launcher and an absent one both leave the optional unset.
    EXPECT_EQ(m->launcher.has_value(), c.has_launcher) << c.json;
    if (m->launcher) {
      EXPECT_TRUE(m->launcher->downloads.empty());
    }
  }
  // Absent and null notes both leave notes unset, while "" sets it to empty text.
  EXPECT_FALSE(read_manifest(manifest_with_client(R"({"version":"1","builds":{}})"))->client.notes);
  EXPECT_FALSE(read_manifest(manifest_with_client(R"({"version":"1","notes":null,"builds":{}})"))
                   ->client.notes);
  EXPECT_EQ(read_manifest(manifest_with_client(R"({"version":"1","notes":"","builds":{}})"))
                ->client.notes,
            "");
}

// Inside a map, a later duplicate key replaces the earlier one, so windows ends with url c. Keys
// are case-sensitive, so Windows is a second entry and the size is 2. A duplicate field of a
// record is refused instead, as DuplicateClientVersion shows below.
TEST(ReadManifest, MapsKeepLaterDuplicateAndIgnoreOrder) {
  auto m = read_manifest(manifest_with_client(
      R"({"builds":{"windows":["a","s",1,"e"],"Windows":["b","s",2,"e"],"windows":["c","s",3,"e"]},"version":"1"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->client.builds.size(), 2u);
  EXPECT_EQ(m->client.builds.at("windows").url, "c");
}

TEST(ReadManifest, UnknownKeysAreSkippedButValidated) {
  // Unknown members of any shape are skipped. Version differs from version in case, so it is
  // unknown, and its number is never checked against the string type.
  auto ok = read_manifest(
      R"({"x":{"a":[1,{"b":null}],"c":"\u00e9"},"client":{"Version":5,"version":"1","builds":{}},"server":)" +
      k_server + R"(,"extra":[[],{}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->client.version, "1");

  // An escaped key that resolves to a field name is that field.
  auto escaped = read_manifest(manifest_with_client(R"({"\u0076ersion":"7","builds":{}})"));
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->client.version, "7");

  // Each document carries its flaw inside the skipped member x: a trailing comma, an ill-formed
  // byte, a lone surrogate escape and a raw tab inside a string. Refusing them shows that skipped
  // values still go through the grammar.
  const std::vector<std::string> malformed = {
      std::string(R"({"x":[1,],"client":1})"),
      std::string("{\"x\":\"\xff\",") + R"("client":{"version":"1","builds":{}},"server":)" +
          k_server + "}",
      std::string(R"({"x":"\ud800","client":{"version":"1","builds":{}},"server":)") + k_server +
          "}",
      std::string("{\"x\":\"a\tb\",") + R"("client":{"version":"1","builds":{}},"server":)" +
          k_server + "}"};
  for (const std::string& bad : malformed) {
    EXPECT_FALSE(read_manifest(bad)) << bad;
  }
}

// Refusals whose message the launcher's records define.
struct Refusal {
  std::string json;
  // This is the record-level text before " at line"; the position that follows is only checked for
  // a column.
  std::string message;    // the text before " at line"
  const char* name = "";  // the test's name; the message spelled out when empty
};

// Failure output shows the JSON only.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << testing::PrintToString(r.json);
}

class ManifestRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ManifestRefusal, MessageNamesTheRecord) {
  // Only the message up to the position is compared, so these cases need not track exact columns.
  auto m = read_manifest(GetParam().json);
  ASSERT_FALSE(m) << GetParam().json;
  const std::string& error = m.error();
  // rfind takes the last " at line ", which is the position suffix that ends the message.
  auto at = error.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << error;
  EXPECT_EQ(error.substr(0, at), GetParam().message) << GetParam().json;
  EXPECT_NE(error.find(" column "), std::string::npos) << error;
}

// An array longer than its record's fields is refused as trailing characters, as in
// ManifestArrayOfFour and BuildArrayOfFive. A shorter one gets a length message that names the
// field count. A size or port must be an integer token within its type: 1.0, 1e3 and "3" are
// refused as wrong types, and -1, -0 and one above the maximum as wrong values. A 400-digit
// integer stays an integer and is refused as a value, while 1e400 passes a double's range and is
// refused as a number of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestRefusal,
    testing::Values(
        Refusal{R"({"server":)" + k_server + "}", "missing field `client`", "MissingClient"},
        Refusal{manifest_with_client(R"({"builds":{}})"), "missing field `version`",
                "MissingClientVersion"},
        Refusal{manifest_with_build(R"({"url":"u","sha256":"s","exe":"e"})"),
                "missing field `size`", "MissingBuildSize"},
        Refusal{manifest_with_launcher(R"({"downloads":{}})"), "missing field `version`",
                "MissingLauncherVersion"},
        Refusal{manifest_with_client(R"({"version":"1","version":"2","builds":{}})"),
                "duplicate field `version`", "DuplicateClientVersion"},
        Refusal{manifest_with_launcher(R"(null,"launcher":null)"), "duplicate field `launcher`",
                "DuplicateLauncher"},
        Refusal{manifest_with_client(R"(["1"])"),
                "invalid length 2, expected struct ClientRelease with 3 elements",
                "ClientArrayOfOne"},
        Refusal{manifest_with_client(R"(["1",null])"),
                "invalid length 2, expected struct ClientRelease with 3 elements",
                "ClientArrayOfTwo"},
        Refusal{R"([["1",null,{}]])", "invalid length 1, expected struct Manifest with 3 elements",
                "ManifestArrayOfOne"},
        Refusal{manifest_with_build(R"(["u","s",1])"),
                "invalid length 3, expected struct Build with 4 elements", "BuildArrayOfThree"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":["h"]})",
                "invalid length 1, expected struct ServerAddress with 2 elements",
                "ServerArrayOfOne"},
        Refusal{manifest_with_launcher("[]"),
                "invalid length 0, expected struct LauncherRelease with 2 elements",
                "LauncherEmptyArray"},
        Refusal{manifest_with_build("null"), "invalid type: null, expected struct Build",
                "NullBuild"},
        Refusal{manifest_with_build(R"("x")"), "invalid type: string \"x\", expected struct Build",
                "StringBuild"},
        Refusal{manifest_with_client("null"), "invalid type: null, expected struct ClientRelease",
                "NullClient"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":null})",
                "invalid type: null, expected struct ServerAddress", "NullServer"},
        Refusal{manifest_with_launcher("true"),
                "invalid type: boolean `true`, expected struct LauncherRelease", "BooleanLauncher"},
        Refusal{"5", "invalid type: integer `5`, expected struct Manifest", "NumberManifest"},
        Refusal{manifest_with_build(R"(["u","s",18446744073709551616,"e"])"),
                "invalid value: integer `18446744073709551616`, expected u64", "SizeAboveU64"},
        Refusal{manifest_with_build(R"(["u","s",-1,"e"])"),
                "invalid value: integer `-1`, expected u64", "NegativeSize"},
        Refusal{manifest_with_build(R"(["u","s",-0,"e"])"),
                "invalid value: integer `-0`, expected u64", "NegativeZeroSize"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":["h",65536]})",
                "invalid value: integer `65536`, expected u16", "PortAboveU16"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":["h",-5]})",
                "invalid value: integer `-5`, expected u16", "NegativePort"},
        Refusal{"[" + std::string(R"({"version":"1","builds":{}},)") + k_server + ",null,1]",
                "trailing characters", "ManifestArrayOfFour"},
        // Numbers beyond 64 bits or a double's range: refused by the field, not by the grammar.
        Refusal{manifest_with_build(R"(["u","s",)" + std::string(400, '9') + R"(,"e"])"),
                "invalid value: integer `" + std::string(400, '9') + "`, expected u64", "HugeSize"},
        Refusal{manifest_with_build(R"(["u","s",-)" + std::string(400, '9') + R"(,"e"])"),
                "invalid value: integer `-" + std::string(400, '9') + "`, expected u64",
                "HugeNegativeSize"},
        Refusal{manifest_with_build(R"(["u","s",1e400,"e"])"),
                "invalid type: number `1e400`, expected u64", "SizeBeyondDouble"},
        Refusal{manifest_with_build(R"(["u","s",-1e400,"e"])"),
                "invalid type: number `-1e400`, expected u64", "NegativeSizeBeyondDouble"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":["h",1e400]})",
                "invalid type: number `1e400`, expected u16", "PortBeyondDouble"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":["h",)" + std::string(400, '9') +
                    "]}",
                "invalid value: integer `" + std::string(400, '9') + "`, expected u16", "HugePort"},
        Refusal{manifest_with_client(R"({"version":1e400,"builds":{}})"),
                "invalid type: number `1e400`, expected a string", "VersionBeyondDouble"},
        Refusal{"-1e400", "invalid type: number `-1e400`, expected struct Manifest",
                "ManifestBeyondDouble"},
        Refusal{std::string("\xEF\xBB\xBF") + manifest_with_launcher("null"), "expected value",
                "ByteOrderMark"},
        Refusal{manifest_with_build(R"(["u","s",1.0,"e"])"),
                "invalid type: number `1.0`, expected u64", "FractionSize"},
        Refusal{manifest_with_build(R"(["u","s",1e3,"e"])"),
                "invalid type: number `1e3`, expected u64", "ExponentSize"},
        Refusal{manifest_with_build(R"(["u","s","3","e"])"),
                "invalid type: string \"3\", expected u64", "TextSize"},
        Refusal{manifest_with_build(R"(["u","s",3,"e","f"])"), "trailing characters",
                "BuildArrayOfFive"},
        Refusal{manifest_with_build(R"(["u",null,3,"e"])"), "invalid type: null, expected a string",
                "NullSha256"},
        Refusal{manifest_with_client(R"({"version":null,"builds":{}})"),
                "invalid type: null, expected a string", "NullClientVersion"},
        Refusal{manifest_with_client(R"({"version":"1","builds":[]})"),
                "invalid type: sequence, expected a map", "BuildsArray"},
        Refusal{manifest_with_client(R"({"version":"1","builds":null})"),
                "invalid type: null, expected a map", "NullBuilds"},
        Refusal{manifest_with_client(R"({"version":"1","builds":{"linux":null}})"),
                "invalid type: null, expected struct Build", "NullBuildInMap"},
        Refusal{manifest_with_client(R"(["1",{}])"), "invalid type: map, expected a string",
                "ClientArrayOfMapForBuilds"},
        Refusal{manifest_with_launcher(R"({"version":"1","downloads":null})"),
                "invalid type: null, expected a map", "NullDownloads"},
        Refusal{manifest_with_launcher(R"({"version":"1","downloads":{"mac":null}})"),
                "invalid type: null, expected a string", "NullDownload"},
        Refusal{manifest_with_launcher(R"({"version":"1","downloads":{"mac":3}})"),
                "invalid type: integer `3`, expected a string", "NumberDownload"},
        Refusal{manifest_with_launcher(R"({"version":null})"),
                "invalid type: null, expected a string", "NullLauncherVersion"},
        Refusal{"[" + std::string(R"({"version":"1","builds":{}},)") + k_server + ",null,1,2]",
                "trailing characters", "ManifestArrayOfFive"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":{"host":"h","port":null}})",
                "invalid type: null, expected u16", "NullPort"},
        Refusal{R"({"client":{"version":"1","builds":{}},"server":{"host":null,"port":1}})",
                "invalid type: null, expected a string", "NullHost"}),
    [](const auto& info) {
      // An empty name falls back to one that param_name builds from the message.
      return *info.param.name ? std::string(info.param.name)
                              : kestrow::test::param_name(info.param.message);
    });

// Any well-formed number may sit in a member that is only skipped, at any
// level, whatever its size or exponent.
struct SkippedNumber {
  std::string name;
  std::string number;
};

class ManifestSkippedNumber : public testing::TestWithParam<SkippedNumber> {};

TEST_P(ManifestSkippedNumber, IsAcceptedAtEveryLevel) {
  // The same number sits at the top level, in an unknown array inside client, beside a build's
  // fields, two levels down in server and inside launcher. One misread placement fails the whole
  // document.
  const std::string& n = GetParam().number;
  const std::string json =
      R"({"a":)" + n + R"(,"client":{"b":[)" + n +
      R"(],"version":"1","builds":{"windows":{"url":"u","sha256":"s","size":3,"exe":"e","c":)" + n +
      R"(}}},"server":{"host":"h","port":7,"d":{"e":)" + n +
      R"(}},"launcher":{"version":"2","f":)" + n + "}}";
  auto m = read_manifest(json);
  ASSERT_TRUE(m) << json << ": " << m.error();
  // The known fields next to each skipped number must still come out with their values.
  EXPECT_EQ(m->client.builds.at("windows").size, 3u);
  EXPECT_EQ(m->server.port, 7);
  ASSERT_TRUE(m->launcher);
  EXPECT_EQ(m->launcher->version, "2");
}

// The cases run from exponents beyond a double's range, and an exponent too long for 64 bits, to
// 400-digit integers. The last two are the integer one past the u64 maximum and the one just below
// the i64 minimum.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestSkippedNumber,
    testing::Values(SkippedNumber{"HugeExponent", "1e400"},
                    SkippedNumber{"NegativeHugeExponent", "-1e400"},
                    SkippedNumber{"FractionHugeExponent", "1.5E+99999999999999999999"},
                    SkippedNumber{"TinyExponent", "1e-400"},
                    SkippedNumber{"Integer400Digits", std::string(400, '9')},
                    SkippedNumber{"NegativeInteger400Digits", "-" + std::string(400, '9')},
                    SkippedNumber{"JustBeyondU64", "18446744073709551616"},
                    SkippedNumber{"JustBeyondI64", "-9223372036854775809"}),
    [](const auto& info) { return info.param.name; });

// Whole refusal texts of the grammar, position included: they must not move
// whatever reads the text.
struct SyntaxRefusal {
  std::string name;
  std::string json;
  std::string error;
};

// Instantiated twice, as Cases and LongTokens, with one test body for both.
class ManifestSyntaxRefusal : public testing::TestWithParam<SyntaxRefusal> {};

TEST_P(ManifestSyntaxRefusal, ExactTextAndPosition) {
  auto m = read_manifest(GetParam().json);
  ASSERT_FALSE(m) << GetParam().json;
  // The whole text must match, so any change of wording, quoting or column breaks these cases.
  EXPECT_EQ(m.error(), GetParam().error);
}

// k_ok is a minimal valid manifest of 69 bytes, so in k_ok + " x" the space is column 70 and the
// stray x is column 71.
const std::string k_ok = R"({"client":{"version":"1","builds":{}},"server":{"host":"h","port":1}})";

// The column is the 1-based position of the last byte read: in {"x":"a\x01b"} the control byte is
// the eighth. At end of input the column is one past the last byte, so {"x": gives column 6.
// ControlCharacter's literal is split after \x01 so that b is not read into the hex escape. In
// LeadingZero, 0 is a whole number, so the 1 after it is a second token at column 7. A zero byte
// where a value should begin reads as end of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestSyntaxRefusal,
    testing::Values(
        SyntaxRefusal{
            "ControlCharacter",
            "{\"x\":\"a\x01"
            "b\"}",
            "syntax error while parsing value - invalid string: control character U+0001 "
            "(SOH) must be escaped to \\u0001; last read: '\"a<U+0001>' at line 1 column 8"},
        SyntaxRefusal{
            "ZeroByteInString", std::string("{\"x\":\"a\0\"}", 9),
            "syntax error while parsing value - invalid string: control character U+0000 "
            "(NUL) must be escaped to \\u0000; last read: '\"a<U+0000>' at line 1 column 8"},
        SyntaxRefusal{
            "BadEscape", R"({"x":"\x"})",
            "syntax error while parsing value - invalid string: forbidden character after "
            "backslash; last read: '\"\\x' at line 1 column 8"},
        SyntaxRefusal{
            "ShortUnicodeEscape", R"({"x":"\u12G4"})",
            "syntax error while parsing value - invalid string: '\\u' must be followed by 4 "
            "hex digits; last read: '\"\\u12G' at line 1 column 11"},
        SyntaxRefusal{
            "HighSurrogateAlone", R"({"x":"\ud800\n"})",
            "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
            "must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\\n' at line 1 column 14"},
        SyntaxRefusal{"HighSurrogateThenOther", R"({"x":"\ud800\u0041"})",
                      "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
                      "must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\\u0041' at line 1 "
                      "column 18"},
        SyntaxRefusal{"LowSurrogateAlone", R"({"x":"\udc00"})",
                      "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF "
                      "must follow U+D800..U+DBFF; last read: '\"\\udc00' at line 1 column 12"},
        SyntaxRefusal{"BadContinuationByte", "{\"x\":\"\xC3(\"}",
                      "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                      "last read: '\"\xC3(' at line 1 column 8"},
        SyntaxRefusal{"EncodedSurrogate", "{\"x\":\"\xED\xA0\x80\"}",
                      "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                      "last read: '\"\xED\xA0' at line 1 column 8"},
        SyntaxRefusal{"BeyondU10FFFF", "{\"x\":\"\xF4\x90\x80\x80\"}",
                      "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
                      "last read: '\"\xF4\x90' at line 1 column 8"},
        SyntaxRefusal{
            "NonAsciiOutsideString", "{\"x\":\xC3\xA9}",
            "syntax error while parsing value - invalid literal; last read: '\"x\":\xC3' at "
            "line 1 column 6"},
        SyntaxRefusal{
            "UnclosedString", R"({"x":"abc)",
            "syntax error while parsing value - invalid string: missing closing quote; last "
            "read: '\"abc' at line 1 column 10"},
        SyntaxRefusal{
            "BackslashAtEnd", R"({"x":"ab\)",
            "syntax error while parsing value - invalid string: forbidden character after "
            "backslash; last read: '\"ab\\' at line 1 column 10"},
        SyntaxRefusal{
            "MinusAlone", R"({"x":-})",
            "syntax error while parsing value - invalid number; expected digit after '-'; "
            "last read: '-}' at line 1 column 7"},
        SyntaxRefusal{
            "NoFractionDigit", R"({"x":1.})",
            "syntax error while parsing value - invalid number; expected digit after '.'; "
            "last read: '1.}' at line 1 column 8"},
        SyntaxRefusal{
            "NoExponentDigit", R"({"x":1e})",
            "syntax error while parsing value - invalid number; expected '+', '-', or digit "
            "after exponent; last read: '1e}' at line 1 column 8"},
        SyntaxRefusal{"NoDigitAfterExponentSign", R"({"x":1e+})",
                      "syntax error while parsing value - invalid number; expected digit after "
                      "exponent sign; last read: '1e+}' at line 1 column 9"},
        SyntaxRefusal{
            "LeadingZero", R"({"x":01})",
            "syntax error while parsing object - unexpected number literal; expected '}' at "
            "line 1 column 7"},
        SyntaxRefusal{
            "EndAfterColon", R"({"x":)",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', "
            "or a literal at line 1 column 6"},
        SyntaxRefusal{"EndAfterKey", R"({"x")",
                      "syntax error while parsing object separator - unexpected end of input; "
                      "expected ':' at line 1 column 5"},
        SyntaxRefusal{
            "OnlyWhitespace", "\t\r\n",
            "syntax error while parsing value - unexpected end of input; expected '[', '{', "
            "or a literal at line 2 column 1"},
        SyntaxRefusal{"ByteOrderMark", "\xEF\xBB\xBF" + k_ok, "expected value at line 1 column 1"},
        SyntaxRefusal{"BrokenByteOrderMark", "\xEF\xBB" + k_ok,
                      "syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if "
                      "given; last read: '\xEF\xBB{' at line 1 column 3"},
        SyntaxRefusal{"ZeroByteAfterValue", k_ok + std::string(" \0x", 3),
                      "trailing characters at line 1 column 71"},
        SyntaxRefusal{
            "ZeroByteForValue", std::string("{\"x\":\0}", 7),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', "
            "or a literal at line 1 column 6"},
        SyntaxRefusal{"BadLiteralOnSecondLine", "{\n  \"x\": tru\n}",
                      "syntax error while parsing value - invalid literal; last read: '\"x\": "
                      "tru<U+000A>' at line 2 column 11"},
        SyntaxRefusal{"TrailingCommaInArray", R"({"x":[1,]})",
                      "syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
                      "literal at line 1 column 9"},
        SyntaxRefusal{
            "MissingComma", R"({"x":[1 2]})",
            "syntax error while parsing array - unexpected number literal; expected ']' at "
            "line 1 column 9"},
        SyntaxRefusal{"KeyNotString", R"({1:2})",
                      "syntax error while parsing object key - unexpected number literal; expected "
                      "string literal at line 1 column 2"},
        SyntaxRefusal{"TrailingCommaInObject", R"({"x":1,})",
                      "syntax error while parsing object key - unexpected '}'; expected string "
                      "literal at line 1 column 8"},
        SyntaxRefusal{"StrayCharacterAfterValue", k_ok + " x",
                      "syntax error while parsing value - invalid literal; last read: '1}} x'; "
                      "expected end of input at line 1 column 71"},
        SyntaxRefusal{"SecondValue", k_ok + "\n{}",
                      "syntax error while parsing value - unexpected '{'; expected end of input at "
                      "line 2 column 1"},
        SyntaxRefusal{"Empty", "",
                      "syntax error while parsing value - unexpected end of input; expected '[', "
                      "'{', or a literal at line 1 column 1"},
        SyntaxRefusal{"OnlySpace", "   \n",
                      "syntax error while parsing value - unexpected end of input; expected '[', "
                      "'{', or a literal at line 2 column 1"},
        SyntaxRefusal{"ObjectAfterManifest", manifest_with_launcher("null") + " {}",
                      "syntax error while parsing value - unexpected '{'; expected end of input at "
                      "line 1 column 87"},
        SyntaxRefusal{"LetterAfterManifest", manifest_with_launcher("null") + "x",
                      "syntax error while parsing value - invalid literal; last read: "
                      "'\"launcher\":null}x'; expected end of input at line 1 column 86"},
        SyntaxRefusal{"TrailingCommaInBuildArray", manifest_with_build(R"(["u","s",3,"e",])"),
                      "syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
                      "literal at line 1 column 61"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadManifest, RangeLimitsAccepted) {
  // 18446744073709551615 is the u64 maximum and is kept exactly; one above it is SizeAboveU64
  // among the refusals.
  auto big = read_manifest(manifest_with_build(R"(["u","s",18446744073709551615,"e"])"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->client.builds.at("windows").size, UINT64_MAX);
  auto zero =
      read_manifest(R"({"client":{"version":"","builds":{}},"server":{"port":0,"host":""}})");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->server.port, 0);
  EXPECT_EQ(zero->client.version, "");
}

TEST(ReadManifest, PositionCountsLines) {
  auto m = read_manifest("{\n  \"server\": {\"host\": \"h\", \"port\": 1}\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing field `client` at line 3 column 1");
}

// A refusal quotes only the end of a long token (its last 32 written bytes,
// the cut marked with "…" and never inside a UTF-8 sequence), so refusing a
// hostile document costs no more than reading it.
const std::string k_ellipsis = "\xE2\x80\xA6";
// A run of a million units makes each long token far longer than the 32-byte quote, so only its
// end can appear in the expected text.
constexpr std::size_t k_run = 1'000'000;

// Builds count copies of unit, reserving the whole size first; it serves multi-byte units that
// std::string's count constructor cannot repeat.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// InsideString quotes 24 a's plus the 8-byte <U+0001>, 32 bytes in all. Number keeps 30 ones plus
// .}, and DeepNesting 31 brackets plus x. Whitespace keeps three written <U+000A> and the x, 25
// bytes, because a fourth would pass 32 and a written escape is not split. In
// CutMovesPastPartSequence, 23 bytes remain before a<U+0001> and seven whole sequences take 21, so
// the cut moves 2 bytes on. QuoteAtBound quotes one quote, 23 a's and 8 bytes whole. BareWord is
// reported at column 7, its second letter.
INSTANTIATE_TEST_SUITE_P(
    LongTokens, ManifestSyntaxRefusal,
    testing::Values(
        SyntaxRefusal{"Whitespace", R"({"x":)" + std::string(k_run, '\n') + "x}",
                      "syntax error while parsing value - invalid literal; last read: '" +
                          k_ellipsis + "<U+000A><U+000A><U+000A>x' at line 1000001 column 1"},
        SyntaxRefusal{"InsideString", R"({"x":")" + std::string(k_run, 'a') + "\x01\"}",
                      "syntax error while parsing value - invalid string: control character "
                      "U+0001 (SOH) must be escaped to \\u0001; last read: '" +
                          k_ellipsis + std::string(24, 'a') + "<U+0001>' at line 1 column 1000007"},
        SyntaxRefusal{"Number", R"({"x":)" + std::string(k_run, '1') + ".}",
                      "syntax error while parsing value - invalid number; expected digit after "
                      "'.'; last read: '" +
                          k_ellipsis + std::string(30, '1') + ".}' at line 1 column 1000007"},
        SyntaxRefusal{"BareWord", R"({"x":)" + std::string(k_run, 't'),
                      "syntax error while parsing value - invalid literal; last read: '\"x\":tt' "
                      "at line 1 column 7"},
        SyntaxRefusal{"BareWordAfterLongKey", "{\"" + std::string(k_run, 'k') + "\":truex}",
                      "syntax error while parsing object - invalid literal; last read: '" +
                          k_ellipsis + std::string(25, 'k') +
                          "\":truex'; expected '}' at line 1 column 1000009"},
        SyntaxRefusal{"DeepNesting", R"({"x":)" + std::string(k_run, '[') + "x",
                      "syntax error while parsing value - invalid literal; last read: '" +
                          k_ellipsis + std::string(31, '[') + "x' at line 1 column 1000006"},
        // 23 bytes before "a\x01" end inside a three-byte sequence: the cut
        // moves on to the next whole one.
        SyntaxRefusal{
            "CutMovesPastPartSequence", R"({"x":")" + repeat("\xE2\x82\xAC", 100'000) + "a\x01\"}",
            "syntax error while parsing value - invalid string: control character "
            "U+0001 (SOH) must be escaped to \\u0001; last read: '" +
                k_ellipsis + repeat("\xE2\x82\xAC", 7) + "a<U+0001>' at line 1 column 300008"},
        // The broken sequence that ends the quote is quoted as it stands.
        SyntaxRefusal{
            "IllFormedAfterLongString", R"({"x":")" + std::string(k_run, 'a') + "\xE2\x82(\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
            "last read: '" +
                k_ellipsis + std::string(29, 'a') + "\xE2\x82(' at line 1 column 1000009"},
        // 32 written bytes are quoted whole; the 33rd cuts.
        SyntaxRefusal{"QuoteAtBound", R"({"x":")" + std::string(23, 'a') + "\x01\"}",
                      "syntax error while parsing value - invalid string: control character "
                      "U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
                          std::string(23, 'a') + "<U+0001>' at line 1 column 30"},
        SyntaxRefusal{"QuoteOneBeyondBound", R"({"x":")" + std::string(24, 'a') + "\x01\"}",
                      "syntax error while parsing value - invalid string: control character "
                      "U+0001 (SOH) must be escaped to \\u0001; last read: '" +
                          k_ellipsis + std::string(24, 'a') + "<U+0001>' at line 1 column 31"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
