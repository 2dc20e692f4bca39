/*
 * Drives the bridge that takes messages posted by pages and answers them with a resolve or a
 * reject. Each message is a JSON object that must carry the invoke key and a text `cmd`. A shell
 * command is first checked against the capability set for the sender's window and execution
 * context, then run by the bridge. Any other command goes to the application's handler. The tests
 * pin the exact answer texts, the nesting and size limits on hostile input, and how listener
 * registrations filter the events queued in the bridge's hub until a drain turns them into one
 * delivery script per window.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/answers.hpp"
#include "shell/app.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/headless.hpp"

namespace kestrow::shell {
namespace {

using test::rejected;
using test::resolved;

// The invoke key is 20 characters. The WrongKey cases differ from it only in the case of the last
// letter.
constexpr std::string_view k_key = "0123456789abcdefghij";

// A bridge as a front makes it: two windows, "main" and "side", page emits
// queued into the bridge's own hub.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // Only windows added to the hub can receive events. "main" and "side" are the two labels the
    // title callback also knows.
    m_bridge.events().add_window("main");
    m_bridge.events().add_window("side");
  }

  // Posts `message` from window `label` and returns the settled answer.
  std::optional<Answer> post(std::optional<std::string_view> message,
                             std::string_view label = "main",
                             ExecutionContext from = ExecutionContext::local) {
    std::optional<Answer> answer;
    // The responder records the answer, so a call that never settles comes back as an empty
    // optional.
    m_bridge.receive(message, label, from, m_app,
                     Responder([&](Answer a) { answer = std::move(a); }));
    return answer;
  }

  std::optional<Answer> invoke(std::string_view cmd, std::string_view args = "{}",
                               std::string_view label = "main") {
    // The command name is spliced in raw inside quotes, and `args` as raw JSON text.
    std::string message = R"({"key":")" + std::string(k_key) + R"(","cmd":")" + std::string(cmd) +
                          R"(","args":)" + std::string(args) + "}";
    return post(message, label);
  }

  // Records "<window label> <arguments>" for each echo call, so tests can show whether the
  // application handler ran at all.
  std::vector<std::string> handled;
  AppHandle m_app = std::make_shared<App>("com.kestrow.test", nullptr);
  // Constructed with the key, the shell's name, version and identifier, the capability set built
  // for window "main", the application command handler, a title lookup and an emit sink that
  // queues into this bridge's own hub.
  Bridge m_bridge{std::string(k_key),
                  ShellInfo{"Kestrow Test", "1.2.3-rc.1", "com.kestrow.test"},
                  *build_capability_set("main"),
                  [this](CommandCall&& call) {
                    // Returning false leaves the command unhandled, and the bridge then answers
                    // "Command <name> not found".
                    if (call.name != "echo") return false;
                    handled.push_back(call.window_label + " " + call.arguments);
                    call.responder.resolve(call.arguments);
                    return true;
                  },
                  [](std::string_view label) -> std::optional<std::string> {
                    // "side" has an empty title, which reads back as "". Only an unknown label
                    // gives nullopt, answered as "window not found".
                    if (label == "main") return "Main Title";
                    if (label == "side") return "";
                    return std::nullopt;
                  },
                  [this](std::string_view name, std::string_view payload, std::string_view target) {
                    (void)m_bridge.events().queue(name, payload, target);
                  }};
};

struct CallCase {
  const char* name;
  const char* cmd;
  const char* args;
  Answer answer;
};

// Each case runs on a fresh BridgeTest fixture.
class BridgeCall : public BridgeTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(BridgeCall, AnswersAsTheShell) {
  EXPECT_EQ(invoke(GetParam().cmd, GetParam().args), GetParam().answer);
}

const Answer::Kind k_yes = Answer::Kind::resolve;
const Answer::Kind k_no = Answer::Kind::reject;

// "shell.menu:create" passes the ACL but the bridge does not provide it, while
// "shell.window:close" is refused by the ACL. The listener commands are also accepted under
// shell.app, as the AddListenerNegativeId case shows.
INSTANTIATE_TEST_SUITE_P(
    Commands, BridgeCall,
    ::testing::Values(
        CallCase{"ReadName", "shell.app:read-name", "{}", {k_yes, R"("Kestrow Test")"}},
        CallCase{"ReadVersion", "shell.app:read-version", "{}", {k_yes, R"("1.2.3-rc.1")"}},
        CallCase{
            "ReadIdentifier", "shell.app:read-identifier", "{}", {k_yes, R"("com.kestrow.test")"}},
        CallCase{"ReadOwnTitle", "shell.window:read-title", "{}", {k_yes, R"("Main Title")"}},
        CallCase{
            "ReadOtherTitle", "shell.window:read-title", R"({"label":"side"})", {k_yes, R"("")"}},
        CallCase{"ReadTitleOfNoWindow",
                 "shell.window:read-title",
                 R"({"label":"gone"})",
                 {k_no, "window not found"}},
        CallCase{
            "AddListener", "shell.event:add-listener", R"({"event":"tick","id":4})", {k_yes, "4"}},
        CallCase{"AddListenerWithoutId",
                 "shell.event:add-listener",
                 R"({"event":"tick"})",
                 {k_no,
                  "invalid args for command shell.event:add-listener: expected a non-empty "
                  "text `event` and an unsigned `id`"}},
        CallCase{"AddListenerNegativeId",
                 "shell.app:add-listener",
                 R"({"event":"tick","id":-1})",
                 {k_no,
                  "invalid args for command shell.app:add-listener: expected a non-empty "
                  "text `event` and an unsigned `id`"}},
        CallCase{"AddListenerEmptyEvent",
                 "shell.event:add-listener",
                 R"({"event":"","id":1})",
                 {k_no,
                  "invalid args for command shell.event:add-listener: expected a non-empty "
                  "text `event` and an unsigned `id`"}},
        CallCase{
            "DropUnknownListener", "shell.event:drop-listener", R"({"id":99})", {k_yes, "null"}},
        CallCase{"DropListenerWithoutId",
                 "shell.event:drop-listener",
                 R"({})",
                 {k_no,
                  "invalid args for command shell.event:drop-listener: expected an "
                  "unsigned `id`"}},
        CallCase{"EmitWithoutEvent",
                 "shell.event:emit",
                 R"({"payload":1})",
                 {k_no,
                  "invalid args for command shell.event:emit: expected a non-empty text "
                  "`event`"}},
        CallCase{"EmitToWithoutTarget",
                 "shell.event:emit-to",
                 R"({"event":"tick"})",
                 {k_no, "invalid args for command shell.event:emit-to: expected a text `target`"}},
        CallCase{"AllowedButNotProvided",
                 "shell.menu:create",
                 "{}",
                 {k_no, "Command shell.menu:create is not available in this shell"}},
        CallCase{"NotAllowed",
                 "shell.window:close",
                 "{}",
                 {k_no, "Command shell.window:close not allowed by ACL"}},
        CallCase{"ApplicationCommand", "echo", R"({"n":7})", {k_yes, R"({"n":7})"}},
        CallCase{"UnknownApplicationCommand", "nope", "{}", {k_no, "Command nope not found"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
  const char* name;
  std::optional<std::string_view> message;
  const char* error;
};

class BridgeMessage : public BridgeTest, public ::testing::WithParamInterface<MessageCase> {};

// Any unreadable envelope answers "invalid invoke key", so no message about the call is given
// before the key is verified. Only after a correct key does a missing or non-text `cmd` get its
// own error.
TEST_P(BridgeMessage, RefusesBeforeAnyCommandRuns) {
  EXPECT_EQ(post(GetParam().message), rejected(GetParam().error));
  EXPECT_TRUE(handled.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeMessage,
    ::testing::Values(MessageCase{"NotText", std::nullopt, "invalid invoke key"},
                      MessageCase{"NotJson", "{key", "invalid invoke key"},
                      MessageCase{"NoKey", R"({"cmd":"echo"})", "invalid invoke key"},
                      MessageCase{"WrongKey", R"({"key":"0123456789abcdefghiJ","cmd":"echo"})",
                                  "invalid invoke key"},
                      MessageCase{"KeyNotText", R"({"key":1,"cmd":"echo"})", "invalid invoke key"},
                      MessageCase{"NoCommand", R"({"key":"0123456789abcdefghij"})",
                                  "invalid command call: missing `cmd`"},
                      MessageCase{"CommandNotText", R"({"key":"0123456789abcdefghij","cmd":5})",
                                  "invalid command call: missing `cmd`"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call with the right key around `args` (JSON text as written).
std::string keyed(std::string_view cmd_json, std::string_view args) {
  return R"({"key":")" + std::string(k_key) + R"(","cmd":)" + std::string(cmd_json) +
         R"(,"args":)" + std::string(args) + "}";
}

// `depth` arrays, each inside the one before.
std::string nested(std::size_t depth) {
  // For example, nested(3) is "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// The expected errors are built from the limits themselves, so the tests follow any change to
// them.
const std::string k_too_deep =
    "invalid command call: nested deeper than " + std::to_string(k_max_call_nesting) + " levels";
const std::string k_too_large =
    "invalid command call: larger than " + std::to_string(k_max_call_bytes) + " bytes";

// For depth, nested(k_max_call_nesting - 1) as args plus the message object is exactly the limit
// and is echoed back. One more level is refused. So is a payload of that depth, because it also
// sits inside the args object.
struct HostileCase {
  const char* name;
  std::string message;
  Answer answer;
};

class BridgeHostile : public BridgeTest, public ::testing::WithParamInterface<HostileCase> {};

// Refused or answered, and the bridge still answers the next call.
TEST_P(BridgeHostile, AnswersAndKeepsRunning) {
  // The size limit is checked before the key, so LargeWithoutKey is told "too large". The depth
  // limit answers only once the key is right, so DeepBeforeTheKey gets "invalid invoke key". In
  // LargestAnswered the wrapper around the string adds 53 bytes (8 + 20-char key + 8 + 6 + 8 + 2
  // quotes + 1), which makes k_max_call_bytes - 11 in all.
  EXPECT_EQ(post(GetParam().message), GetParam().answer);
  EXPECT_EQ(invoke("shell.app:read-name"), resolved(R"("Kestrow Test")"));
}

// The message object is one level; its `args` another.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeHostile,
    ::testing::Values(
        HostileCase{"DeepArgs", keyed(R"("echo")", nested(100000)), {k_no, k_too_deep}},
        HostileCase{
            "DeepPayload",
            keyed(R"("shell.event:emit")", R"({"event":"e","payload":)" + nested(100000) + "}"),
            {k_no, k_too_deep}},
        HostileCase{
            "DeepUnknownMember",
            R"({"key":")" + std::string(k_key) + R"(","cmd":"echo","x":)" + nested(100000) + "}",
            {k_no, k_too_deep}},
        HostileCase{"ArgsAtTheLimit",
                    keyed(R"("echo")", nested(k_max_call_nesting - 1)),
                    {k_yes, nested(k_max_call_nesting - 1)}},
        HostileCase{"ArgsAboveTheLimit",
                    keyed(R"("echo")", nested(k_max_call_nesting)),
                    {k_no, k_too_deep}},
        HostileCase{"PayloadAboveTheLimit",
                    keyed(R"("shell.event:emit")",
                          R"({"event":"e","payload":)" + nested(k_max_call_nesting - 1) + "}"),
                    {k_no, k_too_deep}},
        // Deep before the key: nothing is told before the key is checked.
        HostileCase{"DeepBeforeTheKey",
                    R"({"args":)" + nested(100000) + R"(,"key":")" + std::string(k_key) +
                        R"(","cmd":"echo"})",
                    {k_no, "invalid invoke key"}},
        HostileCase{"LargeWithoutKey",
                    R"({"cmd":"echo","args":")" + std::string(k_max_call_bytes, 'a') + R"("})",
                    {k_no, k_too_large}},
        HostileCase{"LargeWithKey",
                    keyed(R"("echo")", R"(")" + std::string(k_max_call_bytes, 'a') + R"(")"),
                    {k_no, k_too_large}},
        HostileCase{"LargestAnswered",
                    keyed(R"("echo")", R"(")" + std::string(k_max_call_bytes - 64, 'a') + R"(")"),
                    {k_yes, R"(")" + std::string(k_max_call_bytes - 64, 'a') + R"(")"}},
        HostileCase{
            "WrongKeyAfterTheRight",
            R"({"key":")" + std::string(k_key) + R"(","key":"0123456789abcdefghiJ","cmd":"echo"})",
            {k_no, "invalid invoke key"}},
        HostileCase{"CutAfterTheKey",
                    R"({"key":")" + std::string(k_key) + R"(","cmd":"echo","args":[)",
                    {k_no, "invalid invoke key"}},
        HostileCase{"TrailingText", keyed(R"("echo")", "{}") + "{}", {k_no, "invalid invoke key"}},
        HostileCase{"NulInCommand",
                    keyed(R"("nope\u0000tail")", "{}"),
                    {k_no, std::string("Command nope\0tail not found", 27)}},
        HostileCase{"LoneSurrogateInCommand",
                    keyed(R"("nope\ud800")", "{}"),
                    {k_no, "Command nope\xED\xA0\x80 not found"}},
        HostileCase{"SurrogatesPairedAndNot",
                    keyed(R"("\ud800\ud800\udc00\udc00x")", "{}"),
                    {k_no, "Command \xED\xA0\x80\xF0\x90\x80\x80\xED\xB0\x80x not found"}},
        HostileCase{"LoneLowSurrogateInShellCommand",
                    keyed(R"("shell.app:\udc00")", "{}"),
                    {k_no, "Command shell.app:\xED\xB0\x80 not allowed by ACL"}},
        // The arguments go on as written, escapes and all.
        HostileCase{"ArgumentsAsWritten",
                    keyed(R"("echo")", R"({ "s" : "\ud800\u0000" , "n" : 1e400 })"),
                    {k_yes, R"({ "s" : "\ud800\u0000" , "n" : 1e400 })"}},
        HostileCase{"NumberArguments", keyed(R"("echo")", "-0.5e+3"), {k_yes, "-0.5e+3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, ManyHostileCallsInARow) {
  const std::string deep = keyed(R"("echo")", nested(5000));
  // Two thousand over-deep calls are all refused without reaching the handler.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(post(deep), rejected(k_too_deep));
  EXPECT_TRUE(handled.empty());
  // The bridge still serves a normal call after those refusals.
  EXPECT_EQ(invoke("echo", "[1]"), resolved("[1]"));
}

TEST_F(BridgeTest, EventAndTargetNamesKeepNulAndLoneSurrogates) {
  // Window "side" listens to "e", yet none of the emit-to targets below names "side" exactly.
  m_bridge.events().add_listener("side", 1, "e");
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"a\u0000b","id":1})"), resolved("1"));
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"\ud800","id":2})"), resolved("2"));
  // An embedded NUL and a lone surrogate survive in event names, so listeners for them match.
  ASSERT_EQ(invoke("shell.event:emit", R"({"event":"a\u0000b","payload":1})"), resolved("null"));
  ASSERT_EQ(invoke("shell.event:emit", R"({"event":"\ud800","payload":[ 2 ]})"), resolved("null"));
  // Targets that name no window reach none, the empty label among them.
  for (const char* target : {R"("")", R"("side\u0000")", R"("\udbff")", R"("nowhere")"})
    ASSERT_EQ(invoke("shell.event:emit-to",
                     std::string(R"({"event":"e","target":)") + target + R"(,"payload":3})"),
              resolved("null"));
  // Each name comes back to the page as the text it sent.
  EXPECT_EQ(m_bridge.events().drain(),
            (std::vector<Delivery>{
                {"main", R"(window.__kestrow_deliver([["a\u0000b",1],["\ud800",[ 2 ]]]);)"}}));
}

TEST_F(BridgeTest, ApplicationCommandGetsTheSenderAndDefaultArguments) {
  // With no `args` member the handler receives "{}", and it sees the posting window's label.
  EXPECT_EQ(post(R"({"key":"0123456789abcdefghij","cmd":"echo"})", "side"), resolved("{}"));
  EXPECT_EQ(handled, (std::vector<std::string>{"side {}"}));
}

TEST_F(BridgeTest, ShellCommandsOnlyForTheMainWindowsOwnPages) {
  const std::string message = R"({"key":"0123456789abcdefghij","cmd":"shell.app:read-name"})";
  // The set grants shell commands only to window "main" on local pages, so "side" and a remote
  // page in "main" are both refused with the ACL message.
  EXPECT_EQ(post(message, "side"), rejected("Command shell.app:read-name not allowed by ACL"));
  EXPECT_EQ(post(message, "main", ExecutionContext::remote),
            rejected("Command shell.app:read-name not allowed by ACL"));
  // The application's commands are not governed by the capability set.
  EXPECT_EQ(post(R"({"key":"0123456789abcdefghij","cmd":"echo","args":1})", "main",
                 ExecutionContext::remote),
            resolved("1"));
}

TEST_F(BridgeTest, ListenersChooseWhatIsDelivered) {
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"tick","id":1})"), resolved("1"));
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"tock","id":2})"), resolved("2"));
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"tick","id":3})"), resolved("3"));
  // Lists one name per listener in registration order, duplicates included.
  EXPECT_EQ(m_bridge.events().listened_events("main"),
            (std::vector<std::string>{"tick", "tock", "tick"}));

  // In this test queue returns true only for the first event into an empty hub, and false while
  // others are pending. This holds whether or not any window listens, so events are filtered when
  // drained, not when queued.
  EXPECT_TRUE(m_bridge.events().queue("tick", R"({"n":1})"));
  EXPECT_FALSE(m_bridge.events().queue("unheard", "null"));
  EXPECT_FALSE(m_bridge.events().queue("tock", "2"));
  EXPECT_FALSE(m_bridge.events().queue("tick", R"({"n":3})"));
  // One delivery per window, in emission order; one entry per event however
  // many of its listeners there are (the page fans out).
  EXPECT_EQ(
      m_bridge.events().drain(),
      (std::vector<Delivery>{{"main", R"(window.__kestrow_deliver([["tick",{"n":1}],["tock",2],)"
                                      R"(["tick",{"n":3}]]);)"}}));
  // A drain empties the hub, so a second drain yields nothing.
  EXPECT_TRUE(m_bridge.events().drain().empty());

  ASSERT_EQ(invoke("shell.event:drop-listener", R"({"id":2})"), resolved("null"));
  // Dropping an unknown id still resolves with null.
  ASSERT_EQ(invoke("shell.app:drop-listener", R"({"id":42})"), resolved("null"));
  EXPECT_EQ(m_bridge.events().listened_events("main"), (std::vector<std::string>{"tick", "tick"}));
  EXPECT_TRUE(m_bridge.events().queue("tock", "2"));
  // "tock" lost its only listener, so nothing is delivered.
  EXPECT_TRUE(m_bridge.events().drain().empty());

  // A new document starts without listeners; events queued for the old one
  // are not handed to it.
  EXPECT_TRUE(m_bridge.events().queue("tick", "1"));
  m_bridge.events().clear_listeners("main");
  EXPECT_TRUE(m_bridge.events().drain().empty());
}

TEST_F(BridgeTest, EmitsReachEveryWindowOrTheTargetOnly) {
  ASSERT_EQ(invoke("shell.event:add-listener", R"({"event":"e","id":1})"), resolved("1"));
  // "main" registers through a command, "side" straight on the hub. Both listen to "e".
  m_bridge.events().add_listener("side", 1, "e");

  ASSERT_EQ(invoke("shell.event:emit", R"({"event":"e","payload":"all"})"), resolved("null"));
  ASSERT_EQ(invoke("shell.event:emit-to", R"({"event":"e","target":"side","payload":[1]})"),
            resolved("null"));
  // A target naming no window is still resolved with null and delivers nothing.
  ASSERT_EQ(invoke("shell.event:emit-to", R"({"event":"e","target":"gone"})"), resolved("null"));
  // An emit without a payload delivers null as its payload.
  ASSERT_EQ(invoke("shell.event:emit", R"({"event":"e"})"), resolved("null"));
  EXPECT_EQ(m_bridge.events().drain(),
            (std::vector<Delivery>{
                {"main", R"(window.__kestrow_deliver([["e","all"],["e",null]]);)"},
                {"side", R"(window.__kestrow_deliver([["e","all"],["e",[1]],["e",null]]);)"}}));
}

TEST_F(BridgeTest, PageScriptCarriesTheKeyAsJsonText) {
  // Every placeholder is replaced, each by the key as a quoted JSON string.
  EXPECT_EQ(m_bridge.page_script("a=__KESTROW_INVOKE_KEY__;b=__KESTROW_INVOKE_KEY__"),
            R"(a="0123456789abcdefghij";b="0123456789abcdefghij")");
  std::string script = m_bridge.page_script(global_script_interface());
  EXPECT_EQ(script.find(k_invoke_key_placeholder), std::string::npos);
  // The built-in interface script forms the message head by joining the quoted key into the
  // envelope text.
  EXPECT_NE(script.find(R"(const head = '{"key":"' + "0123456789abcdefghij" + '","cmd":';)"),
            std::string::npos);
}

TEST(HeadlessBridge, HasTheShellsCommands) {
  auto capabilities = build_capability_set("main");
  auto version = parse_semver("0.1.0");
  ASSERT_TRUE(capabilities && version);
  // Built with an empty asset table. The identifier, the window list, the package info and the
  // capabilities are filled in below.
  Context context{{}, AssetTable({}, {}, {}), std::nullopt, {}, {}, {}, {}};
  context.config.identifier = "com.kestrow.headless";
  WindowConfig main;
  main.label = "main";
  main.title = "Headless Title";
  context.config.windows.push_back(main);
  context.package = PackageInfo{"Headless", *version, "", "", "headless"};
  context.capabilities = *capabilities;
  HeadlessHost host(nullptr, context);

  // The name and version come from the package info. The title comes from the window config.
  EXPECT_EQ(host.invoke("shell.app:read-name"), (Answer{Answer::Kind::resolve, R"("Headless")"}));
  EXPECT_EQ(host.invoke("shell.app:read-version"), (Answer{Answer::Kind::resolve, R"("0.1.0")"}));
  EXPECT_EQ(host.invoke("shell.window:read-title"),
            (Answer{Answer::Kind::resolve, R"("Headless Title")"}));
  EXPECT_EQ(host.invoke("shell.window:close"),
            (Answer{Answer::Kind::reject, "Command shell.window:close not allowed by ACL"}));
  // This overload takes a timeout and the argument text. Page emits are recorded by the host and
  // read back through events().
  EXPECT_EQ(host.invoke("shell.event:emit", std::chrono::seconds(5),
                        R"({"event":"from-page","payload":{"a":1}})"),
            (Answer{Answer::Kind::resolve, "null"}));
  EXPECT_EQ(host.invoke("check"), (Answer{Answer::Kind::reject, "Command check not found"}));
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].name, "from-page");
  EXPECT_EQ(host.events()[0].payload, R"({"a":1})");

  WindowConfig plain_window;
  plain_window.label = "main";
  // Setup from the identifier, the windows and the capabilities alone, without a full context.
  HeadlessHost plain(nullptr,
                     HeadlessSetup{{"", "", "com.kestrow.plain"}, {plain_window}, *capabilities});
  EXPECT_EQ(plain.invoke("shell.app:read-identifier"),
            (Answer{Answer::Kind::resolve, R"("com.kestrow.plain")"}));

  // The host calls from its first window, whatever the caller names it.
  WindowConfig side;
  side.label = "side";
  side.title = "Side Title";
  auto side_grants = build_capability_set("side");
  ASSERT_TRUE(side_grants);
  // Only grants built for "side" let these calls pass the ACL, because they come from that window.
  HeadlessHost sided(nullptr, HeadlessSetup{{"", "", "com.kestrow.side"}, {side}, *side_grants});
  EXPECT_EQ(sided.invoke("shell.window:read-title"),
            (Answer{Answer::Kind::resolve, R"("Side Title")"}));
}

}  // namespace
}  // namespace kestrow::shell
