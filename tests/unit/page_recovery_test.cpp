#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrow::shell {
namespace {

using Action = PageRecovery::Decision::Action;
using std::chrono::seconds;

struct EndsCase {
  const char* name;
  bool loaded;
  std::vector<int> at;          // seconds after start of each end
  std::vector<Action> actions;  // what each end leads to
};

class PageRecoveryEnds : public ::testing::TestWithParam<EndsCase> {};

TEST_P(PageRecoveryEnds, ReloadsUntilTheProcessKeepsDying) {
  PageRecovery recovery;
  if (GetParam().loaded) recovery.page_loaded();
  const auto start = PageRecovery::Clock::time_point{} + std::chrono::hours(1);
  std::vector<Action> actions;
  for (int at : GetParam().at)
    actions.push_back(
        recovery.web_process_ended(WebProcessEnd::crashed, start + seconds(at)).action);
  EXPECT_EQ(actions, GetParam().actions);
  EXPECT_EQ(recovery.page(), GetParam().at.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageRecoveryEnds,
    ::testing::Values(EndsCase{"BeforeTheFirstLoad", false, {0}, {Action::fail}},
                      EndsCase{"OnceAfterLoading", true, {0}, {Action::reload}},
                      EndsCase{"ThirdWithinAMinute",
                               true,
                               {0, 10, 59},
                               {Action::reload, Action::reload, Action::fail}},
                      EndsCase{"ThirdAfterTheFirstAgedOut",
                               true,
                               {0, 30, 60},
                               {Action::reload, Action::reload, Action::reload}},
                      EndsCase{"ThreeInAnyMinute",
                               true,
                               {0, 30, 60, 61},
                               {Action::reload, Action::reload, Action::reload, Action::fail}},
                      EndsCase{"SparseEndsForever",
                               true,
                               {0, 40, 80, 120, 160},
                               {Action::reload, Action::reload, Action::reload, Action::reload,
                                Action::reload}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageRecovery, LinesSayWhy) {
  const auto now = PageRecovery::Clock::now();
  PageRecovery early;
  EXPECT_EQ(early.web_process_ended(WebProcessEnd::out_of_memory, now).line,
            "Failed to setup app: the web view's process ended before the page loaded (it ran "
            "out of memory)");

  PageRecovery late;
  late.page_loaded();
  EXPECT_EQ(late.web_process_ended(WebProcessEnd::crashed, now).line, "");
  (void)late.web_process_ended(WebProcessEnd::crashed, now);
  EXPECT_EQ(late.web_process_ended(WebProcessEnd::ended_on_request, now).line,
            "The page's web process ended 3 times within a minute, last because it was ended on "
            "request; giving up.");
}

}  // namespace
}  // namespace kestrow::shell
