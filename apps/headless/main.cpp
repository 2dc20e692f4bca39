// kestrow-headless: runs the launcher's real commands without a display and
// prints one JSON line per answer and per event.
//
//   kestrow-headless [--extra-root FILE] COMMAND...
//
// Exit status: 0 when every call was settled, 3 when one stayed unsettled,
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/context.hpp"
#include "launcher/launcher.hpp"
#include "platform/environment.hpp"
#include "shell/asset_table.hpp"
#include "shell/headless.hpp"
#include "text/json_writer.hpp"
#include "update/http_client.hpp"

namespace {

using namespace kestrow;

constexpr char k_usage[] = "usage: kestrow-headless [--extra-root FILE] COMMAND...\n";

// How long one call may stay unsettled; KESTROW_HEADLESS_WAIT_SECONDS
// overrides it.
std::chrono::milliseconds answer_wait() {
  // The override is taken only when the variable is set and not empty; otherwise the ten-minute
  // default below applies.
  if (const auto text = platform::environment_variable("KESTROW_HEADLESS_WAIT_SECONDS");
      text && !text->empty()) {
    // strtod needs a terminated string, so the value is copied into a std::string first.
    const std::string value(*text);
    char* end = nullptr;
    double seconds = std::strtod(value.c_str(), &end);
    // The whole text must be a number and not negative. "1.5" gives 1500 ms, but "2s" (end stops
    // at 's') and "-1" both fall back to ten minutes.
    if (*end == '\0' && seconds >= 0) {
      // The cast truncates fractions of a millisecond, so "0.0005" gives a wait of 0 ms.
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return std::chrono::minutes(10);
}

// Held for the whole write and flush, so each JSON line goes out whole before another caller's
// line begins.
std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::scoped_lock lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing after every line lets a reader on a pipe see each answer and event as soon as it is
  // printed.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  std::string extra_root;  // added to the built-in roots
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--extra-root") {
      if (i + 1 >= argc) {
        std::fputs(k_usage, stderr);
        return 2;
      }
      // The pre-increment consumes the file name, so it is not also taken as a command.
      std::ifstream file(argv[++i], std::ios::binary);
      std::string pem;
      if (file) pem.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      // Only a file that could not be opened is refused; an empty file is accepted and gives an
      // empty extra root.
      if (!file && !file.eof()) {
        std::fprintf(stderr, "kestrow-headless: cannot read %s\n", argv[i]);
        return 2;
      }
      // A repeated --extra-root replaces the earlier one.
      extra_root = std::move(pem);
    } else if (arg.starts_with("--")) {
      std::fputs(k_usage, stderr);
      return 2;
    } else {
      commands.push_back(std::move(arg));
    }
  }
  if (commands.empty()) {
    std::fputs(k_usage, stderr);
    return 2;
  }

  // The launcher's own context, so the shell's commands answer as in its window.
  auto context = launcher::generate_context(shell::AssetTable::embedded());
  if (!context) {
    std::fprintf(stderr, "kestrow-headless: %s\n", context.error().c_str());
    return 2;
  }
  // Each event prints as {"event":NAME,"payload":PAYLOAD}. The payload is appended unquoted, so it
  // must already be JSON text.
  shell::HeadlessHost host(launcher::dispatch_command, *context,
                           [](const shell::RecordedEvent& event) {
                             std::string line = "{\"event\":";
                             text::append_json_string(line, event.name);
                             line += ",\"payload\":";
                             line += event.payload;
                             line += '}';
                             print_line(line);
                           });
  auto http = std::make_shared<update::HttpOptions>();
  http->extra_root_pem = std::move(extra_root);
  // manage reports false when that state is already held. Either refusal ends the run with status
  // 2 before any command runs.
  if (!host.app()->state().manage(std::make_shared<launcher::Launcher>()) ||
      !host.app()->state().manage(std::move(http))) {
    std::fputs("kestrow-headless: state managed twice\n", stderr);
    return 2;
  }

  // The wait is read once and applies to each call on its own, so the whole run can take several
  // times this long.
  const auto wait = answer_wait();
  for (const std::string& name : commands) {
    auto answer = host.invoke(name, wait);
    // An unanswered call stops the run with status 3. Later commands are never invoked, and lines
    // already printed stay printed.
    if (!answer) {
      std::fprintf(stderr, "kestrow-headless: command `%s` was never answered\n", name.c_str());
      return 3;
    }
    std::string line = "{\"command\":";
    text::append_json_string(line, name);
    // A resolved answer's text is inserted raw as JSON, while a rejection is quoted as a string.
    // For example, "check" resolving to {"ok":true} prints
    // {"command":"check","answer":{"ok":true}}.
    if (answer->kind == shell::Answer::Kind::resolve) {
      line += ",\"answer\":";
      line += answer->text;
    } else {
      line += ",\"error\":";
      text::append_json_string(line, answer->text);
    }
    line += '}';
    print_line(line);
  }
  // Reached only when every call was answered; resolved and rejected answers both count as
  // settled.
  return 0;
}
