#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "fixtures/param_name.hpp"

namespace {

using kestrow::text::utf8::decode;
using kestrow::text::utf8::sequence_length;

struct SequenceCase {
  std::string bytes;  // the sequence begins at the first byte
  std::size_t length;
  bool well_formed;
};

class SequenceLength : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceLength, AtTheFirstByte) {
  const auto& c = GetParam();
  const auto sequence = sequence_length(c.bytes, 0);
  EXPECT_EQ(sequence.length, c.length);
  EXPECT_EQ(sequence.well_formed, c.well_formed);
}

// RFC 3629 4's table: each lead byte's range for the byte after it, at both
// edges, then the ways a sequence ends early.
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceLength,
    testing::Values(SequenceCase{"A", 1, true}, SequenceCase{std::string(1, '\0'), 1, true},
                    SequenceCase{"\x7F", 1, true}, SequenceCase{"\xC2\x80", 2, true},
                    SequenceCase{"\xDF\xBF", 2, true}, SequenceCase{"\xC0\x80", 0, false},
                    SequenceCase{"\xC1\xBF", 0, false}, SequenceCase{"\xE0\xA0\x80", 3, true},
                    SequenceCase{"\xE0\x9F\xBF", 1, false}, SequenceCase{"\xED\x9F\xBF", 3, true},
                    SequenceCase{"\xED\xA0\x80", 1, false}, SequenceCase{"\xEF\xBF\xBF", 3, true},
                    SequenceCase{"\xF0\x90\x80\x80", 4, true},
                    SequenceCase{"\xF0\x8F\xBF\xBF", 1, false},
                    SequenceCase{"\xF4\x8F\xBF\xBF", 4, true},
                    SequenceCase{"\xF4\x90\x80\x80", 1, false},
                    SequenceCase{"\xF5\x80\x80\x80", 0, false}, SequenceCase{"\xFF", 0, false},
                    SequenceCase{"\x80", 0, false}, SequenceCase{"\xBF", 0, false},
                    // Cut short by the end of the text, by a byte that does not
                    // continue, by a zero byte.
                    SequenceCase{"\xE2\x82", 2, false}, SequenceCase{"\xF0\x9F\x8E", 3, false},
                    SequenceCase{"\xE2\x82"
                                 "A",
                                 2, false},
                    SequenceCase{std::string("\xF0\x9F\0\xAE", 4), 2, false},
                    SequenceCase{"\xC3\xC3\xA9", 1, false}),
    [](const auto& info) { return kestrow::test::param_name(info.param.bytes); });

TEST(Utf8, SequenceLengthReadsFromTheGivenByte) {
  const std::string text = "a\xE2\x82\xAC";
  EXPECT_EQ(sequence_length(text, 1).length, 3u);
  EXPECT_TRUE(sequence_length(text, 1).well_formed);
  // A continuation byte cannot begin one.
  EXPECT_FALSE(sequence_length(text, 2).well_formed);
}

// A script string's lone surrogates arrive in their three-byte form: allowed,
// they are one sequence with their own value; the rest of the rules hold.
TEST(Utf8, SurrogatesAllowedAreSequencesOfTheirOwn) {
  using kestrow::text::utf8::Surrogates;
  struct Case {
    std::string bytes;
    std::size_t length;
    bool well_formed;
    char32_t value;
  };
  for (const Case& c :
       {Case{"\xED\xA0\x80", 3, true, 0xD800}, Case{"\xED\xBF\xBF", 3, true, 0xDFFF},
        Case{"\xED\x9F\xBF", 3, true, 0xD7FF}, Case{"\xED\xC0\x80", 1, false, 0},
        Case{"\xE0\x9F\xBF", 1, false, 0}, Case{"\xF4\x90\x80\x80", 1, false, 0},
        Case{"\xF0\x9F\x98\x80", 4, true, 0x1F600}, Case{"A", 1, true, 'A'}}) {
    const auto sequence = sequence_length(c.bytes, 0, Surrogates::allow);
    EXPECT_EQ(sequence.length, c.length) << kestrow::test::param_name(c.bytes);
    EXPECT_EQ(sequence.well_formed, c.well_formed) << kestrow::test::param_name(c.bytes);
    if (c.well_formed) {
      EXPECT_EQ(sequence.value, c.value) << kestrow::test::param_name(c.bytes);
    }
  }
  EXPECT_FALSE(sequence_length("\xED\xA0\x80", 0).well_formed);
}

TEST(Utf8, DecodeReplacesEachMaximalSubpartOnce) {
  bool valid = true;
  EXPECT_EQ(decode("\xE0\xA0"
                   "A\xF0\x80\x80\xC3\xA9\xF4\x8F\xBF\xBF",
                   &valid),
            U"\uFFFDA\uFFFD\uFFFD\uFFFD\u00E9\U0010FFFF");
  EXPECT_FALSE(valid);
  EXPECT_EQ(decode("\xE2\x82\xAC", &valid), U"\u20AC");
  EXPECT_TRUE(valid);
}

}  // namespace
