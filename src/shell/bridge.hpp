#pragma once
// The page bridge without a display: a call posted by a page as JSON text
// {key, cmd, args} is checked against the run's key; a shell command is then
// checked against the capability set and answered here (listeners, emit,
// emit-to, the application's name, version and identifier, a window's
// title); every other name goes to the application's handler. A front only
// carries the text in and the answer and the delivery scripts out.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/events.hpp"

namespace kestrow::shell {

// What the shell's application commands report.
// Bounds on one posted call, far above what the shell's pages send (a few
// hundred bytes, three levels of arrays and objects): a larger call is
// refused before it is read, a deeper one while it is read. The nesting
// counts the message's own object.
inline constexpr std::size_t k_max_call_bytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t k_max_call_nesting = 128;

struct ShellInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

class Bridge {
 public:
  // A window's current title, nothing when no window has that label.
  using TitleReader = std::function<std::optional<std::string>(std::string_view label)>;
  // Takes an event a page emitted (target empty: every window).
  using Emitter =
      std::function<void(std::string_view name, std::string_view payload, std::string_view target)>;

  Bridge(std::string invoke_key, ShellInfo info, CapabilitySet capabilities, CommandHandler handler,
         TitleReader titles, Emitter emit);

  [[nodiscard]] EventHub& events() { return m_events; }
  [[nodiscard]] const std::string& invoke_key() const { return m_key; }

  // One message from the page of window `label`. `message` is nothing when
  // the page posted something other than text. Its arguments go on as the
  // page wrote them.
  void receive(std::optional<std::string_view> message, std::string_view label,
               ExecutionContext from, const AppHandle& app, Responder responder);

  // What receive() answers to a message longer than k_max_call_bytes, for a
  // front that knows the length before it has the text.
  static void refuse_oversized(Responder responder);

  // A call that already passed the key check.
  void call(std::string name, std::string arguments_json, std::string_view label,
            ExecutionContext from, const AppHandle& app, Responder responder);

  // An injected script with the run's key in place of the placeholder.
  [[nodiscard]] std::string page_script(std::string_view source) const;

 private:
  [[nodiscard]] Answer run_shell_command(const std::string& name, std::string_view arguments_json,
                                         std::string_view label);

  std::string m_key;
  ShellInfo m_info;
  CapabilitySet m_capabilities;
  CommandHandler m_handler;
  TitleReader m_titles;
  Emitter m_emit;
  EventHub m_events;
};

}  // namespace kestrow::shell
