#pragma once
// The shell's core, headless: how a page's command call reaches the
// application's handler and how its promise is settled.
//
// Ownership: a CommandCall is moved whole into whatever runs the command.
// The Responder settles the promise once; released unused, the promise is
// never settled (a command's fatal failure).
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace kestrow::shell {

// A settled promise: compact JSON text on success, one message text on
// rejection.
struct Answer {
  enum class Kind { resolve, reject };
  Kind kind;
  std::string text;
  bool operator==(const Answer&) const = default;
};

// Carries an answer back to the page. The front end makes it; it may be
// called from any thread and takes the answer to the UI thread itself.
using AnswerSink = std::function<void(Answer)>;

class Responder {
 public:
  explicit Responder(AnswerSink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Exactly one of these, once. A second use is a fatal error of the shell:
  // it prints "resolver consumed" and aborts.
  void resolve(std::string json);
  void reject(std::string message);

 private:
  void settle(Answer answer);
  AnswerSink m_sink;
  bool m_used = false;
};

struct CommandCall {
  std::string name;
  std::string arguments;     // the page's argument object, JSON text
  std::string window_label;  // the sending window
  AppHandle app;
  Responder responder;
};

// The application's command handler: gets every call whose name is not one
// of the shell's own. Returns false, leaving `call` untouched, when the name
// is not one of its commands; the shell then rejects the call with
// "Command NAME not found".
using CommandHandler = std::function<bool(CommandCall&& call)>;

// What every front end does with a call that reached no shell command.
void route_to_handler(const CommandHandler& handler, CommandCall&& call);

}  // namespace kestrow::shell
