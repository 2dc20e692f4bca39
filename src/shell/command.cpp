#include "shell/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace kestrow::shell {

Responder::Responder(AnswerSink sink) : m_sink(std::move(sink)) {}

// A moved-from responder counts as used, so settling it is caught like a
// second answer.
Responder::Responder(Responder&& other) noexcept
    : m_sink(std::move(other.m_sink)), m_used(std::exchange(other.m_used, true)) {
  other.m_sink = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    m_sink = std::move(other.m_sink);
    other.m_sink = nullptr;
    m_used = std::exchange(other.m_used, true);
  }
  return *this;
}

Responder::~Responder() = default;

void Responder::resolve(std::string json) {
  settle({Answer::Kind::resolve, std::move(json)});
}

void Responder::reject(std::string message) {
  settle({Answer::Kind::reject, std::move(message)});
}

void Responder::settle(Answer answer) {
  if (m_used) {
    std::fputs("resolver consumed\n", stderr);
    std::abort();
  }
  m_used = true;
  // Drop the sink right after use: front ends may tie the promise's
  // lifetime to it.
  AnswerSink sink = std::exchange(m_sink, nullptr);
  if (sink) sink(std::move(answer));
}

void route_to_handler(const CommandHandler& handler, CommandCall&& call) {
  if (handler && handler(std::move(call))) return;
  // The handler leaves the call untouched when it does not take the name.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  call.responder.reject("Command " + call.name + " not found");
}

}  // namespace kestrow::shell
