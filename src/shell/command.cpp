#include "shell/command.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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

std::string page_text_json(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  auto escape = [&](std::string& out, unsigned value) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(k_hex[(value >> shift) & 0xF]);
  };
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == 0x7F) {
        escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // RFC 3629 4, with the three-byte forms of surrogates (ED A0..BF) let
    // through: they stand for lone surrogates of a script string.
    std::size_t need = 0;
    unsigned value = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      value = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      value = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t n = 1;
    for (; need > 0 && n <= need && i + n < text.size(); ++n) {
      const auto b = static_cast<unsigned char>(text[i + n]);
      if (b < lo || b > hi) break;
      value = (value << 6) | (b & 0x3F);
      lo = 0x80;
      hi = 0xBF;
    }
    if (need == 0 || n != need + 1) {
      // Not UTF-8: one replacement character for the bytes read.
      escape(out, 0xFFFD);
      i += n;
      continue;
    }
    // Surrogates and the two separators JavaScript once forbade in strings
    // go as escapes.
    if ((value >= 0xD800 && value <= 0xDFFF) || value == 0x2028 || value == 0x2029)
      escape(out, value);
    else
      out.append(text.substr(i, n));
    i += n;
  }
  out.push_back('"');
  return out;
}

void route_to_handler(const CommandHandler& handler, CommandCall&& call) {
  if (handler && handler(std::move(call))) return;
  // The handler leaves the call untouched when it does not take the name.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  call.responder.reject("Command " + call.name + " not found");
}

}  // namespace kestrow::shell
