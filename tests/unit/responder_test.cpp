/*
 * These tests cover Responder, a one-shot handle that delivers exactly one Answer (resolve or
 * reject, with its text) to the AnswerSink it was built with, and route_to_handler, which passes a
 * CommandCall to a CommandHandler. A responder that is never settled sends nothing when destroyed.
 * Moving a responder carries its sink, and settling a responder twice or after it was moved from
 * aborts with "resolver consumed". When the handler returns false, route_to_handler rejects the
 * call itself; when it returns true, answering is left to whoever holds the call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/command.hpp"

namespace kestrow::shell {
namespace {

// Collects answers in delivery order; the sink captures this, so the Recorder must outlive every
// Responder holding its sink.
struct Recorder {
  std::vector<Answer> answers;
  AnswerSink sink() {
    return [this](Answer a) { answers.push_back(std::move(a)); };
  }
};

TEST(Responder, SettlesOnceWithTheGivenAnswer) {
  Recorder r;
  {
    Responder ok(r.sink());
    ok.resolve(R"({"a":1})");
    Responder no(r.sink());
    no.reject("Check for updates first.");
    // Never settled: it is destroyed at the end of the block, and the count of two below shows it
    // sent nothing.
    Responder unused(r.sink());
  }
  ASSERT_EQ(r.answers.size(), 2u);
  EXPECT_EQ(r.answers[0], (Answer{Answer::Kind::resolve, R"({"a":1})"}));
  EXPECT_EQ(r.answers[1], (Answer{Answer::Kind::reject, "Check for updates first."}));
}

TEST(Responder, MovedResponderCarriesTheSink) {
  Recorder r;
  Responder first(r.sink());
  Responder second(std::move(first));
  Responder third(r.sink());
  // Overwriting third, which was never settled, sends nothing for it; only the moved-in sink's
  // answer is recorded.
  third = std::move(second);
  third.resolve("null");
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_EQ(r.answers[0].text, "null");
}

TEST(ResponderDeathTest, SecondUseAborts) {
  // In the threadsafe style each death statement runs in a child that re-executes the test binary
  // from the start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Responder once([](Answer) {});
        once.resolve("null");
        once.reject("again");
      },
      "resolver consumed");
  // A moved-from responder counts as consumed, so using it aborts with the same message.
  EXPECT_DEATH(
      {
        Responder from([](Answer) {});
        Responder to(std::move(from));
        // Using the moved-from responder is what this case checks.
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        from.resolve("null");
      },
      "resolver consumed");
}

TEST(RouteToHandler, UnknownNameIsRejectedWithTheNameAsSent) {
  // Different case, a trailing space, the empty name and separator characters must all reach the
  // handler and the reject text unchanged.
  for (const std::string name : {"Check", "check ", "", "plugin:x|y"}) {
    Recorder r;
    std::optional<std::string> seen;
    CommandHandler refuse = [&](CommandCall&& call) {
      seen = call.name;
      return false;
    };
    route_to_handler(refuse, CommandCall{name, "{}", "main", nullptr, Responder(r.sink())});
    EXPECT_EQ(seen, name);
    ASSERT_EQ(r.answers.size(), 1u) << name;
    // The name goes in verbatim, so the empty name yields "Command  not found" with two spaces.
    EXPECT_EQ(r.answers[0], (Answer{Answer::Kind::reject, "Command " + name + " not found"}));
  }
}

TEST(RouteToHandler, TakenCallIsLeftToTheHandler) {
  Recorder r;
  std::optional<CommandCall> kept;
  CommandHandler take = [&](CommandCall&& call) {
    // The handler takes ownership of the whole call, responder included, beyond route_to_handler's
    // return.
    kept.emplace(std::move(call));
    return true;
  };
  route_to_handler(take, CommandCall{"check", "{}", "main", nullptr, Responder(r.sink())});
  EXPECT_TRUE(r.answers.empty());
  ASSERT_TRUE(kept);
  // Only this later settlement through the kept responder delivers an answer.
  kept->responder.resolve("1");
  EXPECT_EQ(r.answers.size(), 1u);
}

}  // namespace
}  // namespace kestrow::shell
