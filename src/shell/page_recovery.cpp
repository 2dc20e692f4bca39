/*
 * Turns each end of a page's web process into a reload or a failure. web_process_ended bumps the
 * page number, fails if the page never loaded, and otherwise keeps the end times from the last 60
 * seconds, failing on the third. web_process_failed_to_start does the same bookkeeping and turns a
 * reload into a failure.
 */
#include "shell/page_recovery.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow::shell {

namespace {

std::string_view reason_text(WebProcessEnd why) {
  switch (why) {
    case WebProcessEnd::crashed:
      return "it crashed";
    case WebProcessEnd::out_of_memory:
      return "it ran out of memory";
    case WebProcessEnd::ended_on_request:
      return "it was ended on request";
    case WebProcessEnd::ended_while_starting:
      return "it ended while it started";
  }
  // Reached only for a value outside the enumerators.
  return "it ended";
}

}  // namespace

bool is_web_process_start_failure(std::string_view domain, std::string_view message) {
  // The engine's texts for a process gone before it sent its id: the read of
  // that id finding the socket closed or empty, or failing.
  return domain.empty() && (message.starts_with("readPIDFromPeer: ") ||
                            message == "Failed to read pid from child process");
}

PageRecovery::Decision PageRecovery::web_process_ended(WebProcessEnd why, Clock::time_point now) {
  // Bumped before any decision, so answers to earlier calls are dropped even when this end fails.
  ++m_page;
  std::string reason(reason_text(why));
  if (!m_loaded)
    return {Decision::Action::fail,
            "Failed to setup app: the web view's process ended before the page loaded (" + reason +
                ")"};
  while (!m_ends.empty() && now - m_ends.front() >= k_window) m_ends.pop_front();
  m_ends.push_back(now);
  if (m_ends.size() >= static_cast<std::size_t>(k_ends_allowed))
    return {Decision::Action::fail,
            "The page's web process ended " + std::to_string(m_ends.size()) +
                " times within a minute, last because " + reason + "; giving up."};
  return {Decision::Action::reload, {}};
}

PageRecovery::Decision PageRecovery::web_process_failed_to_start(Clock::time_point now) {
  // Counts in the window like any other end.
  Decision decision = web_process_ended(WebProcessEnd::ended_while_starting, now);
  if (decision.action == Decision::Action::reload)
    decision = {Decision::Action::fail,
                "The page's web process ended while it started, which the web engine does not "
                "survive; giving up."};
  return decision;
}

}  // namespace kestrow::shell
