// The desktop front with a page of its own that drives the script bridge and
// reports what it saw as one JSON line on stdout (then the process ends).
#include <brotli/encode.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "shell/asset_table.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/gtk/application.hpp"

namespace {

using namespace kestrow::shell;

// The page only loads probe.js. The policy set in main allows scripts from 'self' only, so the
// probe's code has to be served as an asset and cannot sit inline here.
constexpr std::string_view k_page = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="probe.js"></script></head><body>probe</body></html>)";

// Runs before the shell's script, as hostile code would if it could: every
// function the shell's script might hand the key to records what it sees.
constexpr std::string_view k_hostile_first = R"JS(
(() => {
  const realStringify = JSON.stringify;
  const realDefine = Object.defineProperty;
  window.__probe_seen = { before: [], after: [] };
  window.__probe_hook = (seen) => {
    JSON.stringify = function (...args) {
      const text = realStringify.apply(JSON, args);
      seen.push(args[0], text);
      return text;
    };
    for (const proto of [Object.prototype, Array.prototype, String.prototype])
      realDefine(proto, "toJSON", {
        configurable: true, writable: true, value: function () { seen.push(this); return this; } });
    Object.defineProperty = function (o, name, d) {
      seen.push(o, name, d);
      return realDefine(o, name, d);
    };
  };
  window.__probe_hook(window.__probe_seen.before);
})();
)JS";

// Only for this probe: its page gets the key to post raw messages with it,
// out of the hooks' sight (not enumerable, not through a hooked function).
constexpr std::string_view k_expose_key =
    R"JS(Reflect.defineProperty(window, "__probe_key", { value: __KESTROW_INVOKE_KEY__ });)JS";

// Each call is settled into {ok} or {err}, so a rejection is recorded rather than stopping the
// run. The event wait loop expects exactly the 20000 ticks that "burst" emits and one "other"
// event. The final "report" call prints the whole result object and ends the process.
constexpr std::string_view k_script = R"JS(
const k = window.kestrow;
const key = window.__probe_key;
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
const sent = (text) => { try { return JSON.parse(text); } catch (e) { return text; } };
const raw = (text) => window.webkit.messageHandlers.kestrow.postMessage(text)
    .then((ok) => ({ ok }), (e) => ({ err: sent(e.message) }));
// The key written in by hand: the hooks must not see it from the probe either.
const call = (cmd, args) => '{"key":"' + key + '","cmd":' + JSON.stringify(cmd) + ',"args":' + args + "}";
const contains = (v) => typeof v === "string" ? v.includes(key)
    : v !== null && typeof v === "object" && Object.values(v).some((x) => typeof x === "string" && x.includes(key));
(async () => {
  const r = {};
  const seen = window.__probe_seen;
  // And again after the shell's script, as any page script can.
  window.__probe_hook(seen.after);
  r.version = await settle(k.commands.invoke("shell.app:read-version"));
  r.name = await settle(k.commands.invoke("shell.app:read-name"));
  r.title = await settle(k.commands.invoke("shell.window:read-title"));
  r.close = await settle(k.commands.invoke("shell.window:close"));
  r.set_title = await settle(k.commands.invoke("shell.window:set-title", { title: "x" }));
  r.menu = await settle(k.commands.invoke("shell.menu:create"));
  r.unknown = await settle(k.commands.invoke("nope"));
  r.worker = await settle(k.commands.invoke("slow", { n: 7 }));
  r.bad_key = await raw(JSON.stringify({ key: "00000000000000000000", cmd: "slow", args: {} }));
  const deep = "[".repeat(100000) + "]".repeat(100000);
  r.deep_args = await raw(call("slow", deep));
  r.deep_payload = await raw(call("shell.event:emit", '{"event":"other","payload":' + deep + "}"));
  r.large = await raw(call("slow", '"' + "a".repeat(1 << 20) + '"'));
  r.after_hostile = await settle(k.commands.invoke("slow", [1]));
  r.nul = await settle(k.commands.invoke("nope\u0000tail"));
  r.surrogate = await settle(k.commands.invoke("nope\ud800"));
  // The hooks ran: the shell's script took the first ones, the page's
  // arguments met the second.
  r.before_hooked = seen.before.includes("shell.app:read-version");
  r.hooked = seen.after.some((v) => v !== null && typeof v === "object" && v.n === 7);
  r.key_seen = [...seen.before, ...seen.after].some(contains) ||
      String(k.commands.invoke).includes(key);
  const first = [], second = [], other = [];
  await k.events.listen("tick", (e) => first.push(e.payload.n));
  const stop = await k.events.listen("tick", (e) => second.push(e.payload.n));
  await k.events.listen("other", (e) => other.push(e.payload));
  await stop();
  await settle(k.commands.invoke("burst", { count: 20000 }));
  await k.commands.invoke("shell.event:emit", { event: "other", payload: { from: "page" } });
  while (first.length < 20000 || other.length < 1) await new Promise((res) => setTimeout(res, 5));
  r.events = first.length;
  r.in_order = first.every((n, i) => n === i);
  r.after_unlisten = second.length;
  r.other = other;
  await k.commands.invoke("report", r);
})();
)JS";

// Brotli-compresses `text` at quality 5. The buffer is sized by BrotliEncoderMaxCompressedSize,
// the worst case for this input length. It is then shrunk to the length the encoder wrote back
// through `size`.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Returns true for the four names it takes. Any other name, such as "nope" or the shell's own
// commands, gets false and no answer from here.
bool handle(CommandCall&& call) {
  if (call.name == "slow") {
    // Answered from another thread, as the launcher's tasks do.
    std::thread([r = std::move(call.responder), args = call.arguments]() mutable {
      r.resolve(R"({"from":"worker","args":)" + args + "}");
    }).detach();
    return true;
  }
  if (call.name == "burst") {
    // Emits ticks numbered 0 to 19999 from a worker thread, then resolves null. The page checks
    // that all of them arrive in this order. The emit results are discarded.
    std::thread([r = std::move(call.responder), app = call.app]() mutable {
      for (int i = 0; i < 20000; ++i) (void)app->emit("tick", R"({"n":)" + std::to_string(i) + "}");
      r.resolve("null");
    }).detach();
    return true;
  }
  // The page's results become one stdout line. It flushes first because _exit skips stdio buffers.
  // The call itself is never answered.
  if (call.name == "report") {
    std::printf("%s\n", call.arguments.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  return false;
}

}  // namespace

int main() {
  // The strings are static so they outlive k_files, whose entries hold only pointers into them and
  // their sizes.
  static const std::string k_page_br = brotli(k_page);
  static const std::string k_script_br = brotli(k_script);
  static const AssetEntry k_files[] = {
      {"/index.html", {reinterpret_cast<const unsigned char*>(k_page_br.data()), k_page_br.size()}},
      {"/probe.js",
       {reinterpret_cast<const unsigned char*>(k_script_br.data()), k_script_br.size()}},
  };
  // Any setup failure exits with 1 before a window is built.
  auto builder = gtk::Builder::create_default();
  auto capabilities = build_capability_set("main");
  auto version = parse_semver("0.1.0");
  if (!builder || !capabilities || !version) return 1;
  Config config;
  config.product_name = "Bridge Probe";
  config.version = "0.1.0";
  config.identifier = "com.kestrow.probe";
  config.csp = "default-src 'self'; script-src 'self'";
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Bridge Probe";
  config.windows.push_back(window);
  // The global scripts are given in order: the hostile hooks, then the shell's interface script,
  // then the key exposure. The hooks must be in place before the shell's script runs.
  Context context{std::move(config),
                  AssetTable(k_files, {}, {}),
                  std::nullopt,
                  PackageInfo{"Bridge Probe", *version, "", "", "bridge-probe"},
                  *std::move(capabilities),
                  {std::string(k_hostile_first), std::string(global_script_interface()),
                   std::string(k_expose_key)},
                  {}};
  // The handler is registered before build() consumes the builder.
  builder->invoke_handler(handle);
  auto app = std::move(*builder).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // Normally the process ends inside the "report" handler through _exit, not by returning from
  // run().
  app->run();
}
