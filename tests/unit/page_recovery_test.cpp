/*
 * Tests PageRecovery, which decides after each end of the web view's process whether to reload the
 * page or fail, and what line to give. Ends before page_loaded always fail. After it, an end
 * reloads unless it is the third within a minute, while a failed start always fails. page() counts
 * every end reported. is_web_process_start_failure picks out the engine's log messages that mean a
 * process failed to start.
 */
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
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

// Ends are spaced from one fixed start, so the minute window is tested with exact offsets rather
// than real time.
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

// In {0, 10, 59} the third end falls within 60 s of the first and fails. In {0, 30, 60} the end at
// 0 is exactly 60 s old and no longer counts, so it reloads. In {0, 30, 60, 61} the ends at 30, 60
// and 61 share one minute and fail. Ends 40 s apart never put three in a window.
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

// Before loading, the line names the failure and its cause; a reload carries an empty line; the
// third end at the same instant gives the count and the last cause.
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

// The engine cannot carry on past a process that ended while it started:
// such an end always fails, counted like any other for its line.
TEST(PageRecovery, AnEndWhileStartingAlwaysFails) {
  const auto now = PageRecovery::Clock::now();
  PageRecovery early;
  EXPECT_EQ(early.web_process_failed_to_start(now),
            (PageRecovery::Decision{Action::fail,
                                    "Failed to setup app: the web view's process ended before the "
                                    "page loaded (it ended while it started)"}));
  // After loading, a failed start still fails at once, with its own wording, and counts as one
  // end.
  PageRecovery late;
  late.page_loaded();
  EXPECT_EQ(late.web_process_failed_to_start(now),
            (PageRecovery::Decision{Action::fail,
                                    "The page's web process ended while it started, which the web "
                                    "engine does not survive; giving up."}));
  EXPECT_EQ(late.page(), 1u);
  // Two crashes first make the failed start the third end, so the count wording replaces the
  // engine wording.
  PageRecovery third;
  third.page_loaded();
  (void)third.web_process_ended(WebProcessEnd::crashed, now);
  (void)third.web_process_ended(WebProcessEnd::crashed, now);
  EXPECT_EQ(third.web_process_failed_to_start(now).line,
            "The page's web process ended 3 times within a minute, last because it ended while it "
            "started; giving up.");
}

// Only messages with an empty domain qualify, written exactly as the engine writes them. A leading
// space, a bare function name, an extra suffix on the child-process message or a named domain are
// refused.
TEST(PageRecovery, OnlyTheEnginesStartFailuresAreTaken) {
  struct Case {
    std::string_view domain;
    std::string_view message;
    bool taken;
  };
  const Case cases[] = {
      {"",
       "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary "
       "process crashed immediately. Investigate that instead!)",
       true},
      {"", "readPIDFromPeer: No pid returned on PID socket", true},
      {"", "readPIDFromPeer: Failed to read pid from PID socket: Connection reset by peer", true},
      {"", "Failed to read pid from child process", true},
      // Every other fatal message keeps its own end.
      {"", "Unable to spawn a new child process: Resource temporarily unavailable", false},
      {"", "Failed to read pid from child process: again", false},
      {"", "readPIDFromPeer", false},
      {"", " readPIDFromPeer: Unexpected short read from PID socket.", false},
      {"GLib", "readPIDFromPeer: Unexpected short read from PID socket.", false},
      {"Gtk", "cannot open display", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_web_process_start_failure(c.domain, c.message), c.taken) << c.message;
}

}  // namespace
}  // namespace kestrow::shell
