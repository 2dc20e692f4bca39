#include "shell/page_recovery.hpp"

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
  }
  return "it ended";
}

}  // namespace

PageRecovery::Decision PageRecovery::web_process_ended(WebProcessEnd why, Clock::time_point now) {
  ++m_page;
  std::string reason(reason_text(why));
  if (!m_loaded)
    return {Decision::Action::fail,
            "Failed to setup app: the web view's process ended before the page loaded (" + reason +
                ")"};
  while (!m_ends.empty() && now - m_ends.front() >= window) m_ends.pop_front();
  m_ends.push_back(now);
  if (m_ends.size() >= static_cast<std::size_t>(ends_allowed))
    return {Decision::Action::fail,
            "The page's web process ended " + std::to_string(m_ends.size()) +
                " times within a minute, last because " + reason + "; giving up."};
  return {Decision::Action::reload, {}};
}

}  // namespace kestrow::shell
