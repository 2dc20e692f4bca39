/*
 * StateRegistry holds one shared value per type: manage refuses a second value of a type already
 * held, and get<T>(field, command) returns the stored pointer or an error text naming both the
 * field and the command.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/state.hpp"

namespace kestrow::shell {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(StateRegistry, OneValuePerTypeFoundByType) {
  StateRegistry registry;
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(registry.manage(counter));
  // Refused as a duplicate; the first value stays, as the pointer comparison below confirms.
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>()));

  auto found = registry.get<Counter>("state", "check");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), counter.get());
}

TEST(StateRegistry, MissingStateNamesFieldAndCommand) {
  StateRegistry registry;
  registry.manage(std::make_shared<Counter>());
  auto missing = registry.get<Other>("state", "install");
  ASSERT_FALSE(missing);
  const std::string head = "state not managed for field `state` on command `install`";
  // Only the head is fixed; the text after it is checked just for length and the word "register".
  EXPECT_EQ(missing.error().substr(0, head.size()), head);
  // A sentence for the developer follows.
  EXPECT_GT(missing.error().size(), head.size() + 10);
  EXPECT_NE(missing.error().find("register"), std::string::npos);
}

}  // namespace
}  // namespace kestrow::shell
