#include "text/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using kestrow::text::append_json_string;
using kestrow::text::page_text_json;

std::string record_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// What the records and answers hold: the bytes as they are, but for the
// two that end or escape a string and the controls.
TEST(RecordText, EscapesOnlyWhatJsonMust) {
  EXPECT_EQ(record_string(std::string("a\0\"\\\b\t\n\f\r\x1f\x7f", 11)),
            R"("a\u0000\"\\\b\t\n\f\r\u001f)"
            "\x7f\"");
  // Not UTF-8, or a surrogate's three-byte form: passed on byte for byte.
  EXPECT_EQ(record_string("\xFF\xED\xA0\x80\xC3\xA9"), "\"\xFF\xED\xA0\x80\xC3\xA9\"");
}

TEST(PageText, IsJsonThePageReadsBackAsSent) {
  EXPECT_EQ(page_text_json(std::string("a\0\"\\\n\x1f", 6)), R"("a\u0000\"\\\n\u001f")");
  EXPECT_EQ(page_text_json("\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"),
            "\"\xC3\xA9\\u2028\xF0\x9F\x98\x80\"");
  // Lone surrogates in their three-byte form become escapes again; bytes
  // that are no UTF-8 at all become U+FFFD.
  EXPECT_EQ(page_text_json("\xED\xA0\x80\xED\xBF\xBF"), R"("\ud800\udfff")");
  EXPECT_EQ(page_text_json("\xFF\xC3"), R"("\ufffd\ufffd")");
}

// The page's texts spell every control but the line feed as \u00xx, DEL too.
TEST(PageText, EscapesControlsAndDel) {
  EXPECT_EQ(page_text_json("\b\t\f\r\x7f"), R"("\u0008\u0009\u000c\u000d\u007f")");
}

}  // namespace
