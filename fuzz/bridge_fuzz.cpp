// Any bytes posted by a page: the bridge answers once and never crashes; an
// application command gets arguments that read as one JSON value; every
// answer goes to the page as a JSON string without a zero byte that reads
// back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/context.hpp"
#include "shell/bridge.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "text/json_tokens.hpp"
#include "text/json_writer.hpp"

namespace {

using namespace kestrow::shell;
using kestrow::text::json::Reader;

bool reads_as_one_value(std::string_view json) {
  Reader reader(json, Reader::LoneSurrogates::keep);
  return reader.skip_value() && reader.finish().has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto capabilities = kestrow::launcher::capability_set();
  if (!capabilities) __builtin_trap();
  Bridge bridge(
      "0123456789abcdefghij", ShellInfo{"Fuzz", "1.0.0", "com.kestrow.fuzz"}, *capabilities,
      [](CommandCall&& call) {
        if (call.name != "echo") return false;
        if (!reads_as_one_value(call.arguments)) __builtin_trap();
        call.responder.resolve(call.arguments);
        return true;
      },
      [](std::string_view) -> std::optional<std::string> { return "title"; },
      [&](std::string_view name, std::string_view payload, std::string_view target) {
        if (!reads_as_one_value(payload)) __builtin_trap();
        (void)bridge.events().queue(name, payload, target);
      });
  bridge.events().add_window("main");
  bridge.events().add_listener("main", 1, "e");
  int answers = 0;
  std::string text;
  bridge.receive(std::string_view(reinterpret_cast<const char*>(data), size), "main",
                 ExecutionContext::local, nullptr, Responder([&](Answer a) {
                   ++answers;
                   text = std::move(a.text);
                 }));
  if (answers != 1) __builtin_trap();
  const std::string sent = kestrow::text::page_text_json(text);
  if (sent.find('\0') != std::string::npos || !reads_as_one_value(sent)) __builtin_trap();
  for (const auto& delivery : bridge.events().drain())
    if (delivery.script.find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
