// Routing of the launcher's commands and the Launcher state's lock, on a
// headless host with the real dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/test_server.hpp"
#include "launcher/headless.hpp"
#include "launcher/launcher.hpp"
#include "shell/command.hpp"
#include "shell/headless.hpp"

namespace kestrow::launcher {
namespace {

using shell::Answer;

// A fixed manifest whose version is the only part that varies.
std::string manifest_json(const std::string& version) {
  return R"({"client":{"version":")" + version +
         R"(","builds":{"windows":{"url":"b.zip","sha256":"00","size":1,"exe":"game.exe"}}},)"
         R"("server":{"host":"127.0.0.1","port":9}})";
}

using kestrow::test::EnvVar;

// Holds requests inside the server until the test lets them go.
class Gate {
 public:
  // The waiter is counted and wait_for_waiting is woken before this call blocks. After open()
  // every waiter, present or later, passes at once.
  void wait_open() {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open; });
  }
  // Gives up after 60 seconds and returns false, so a stuck check fails the test instead of
  // hanging it.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_waiting >= n; });
  }
  void open() {
    std::scoped_lock lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_waiting = 0;
  bool m_open = false;
};

// Members are built in declaration order: m_server and m_tmp come before the EnvVars that use
// them. m_state comes before m_host, and that same pointer is managed, so tests can read the state
// directly.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch()
      : m_xdg("XDG_DATA_HOME", m_tmp.path().string()),
        m_url("KESTROW_MANIFEST_URL", m_server.url("/manifest.json")) {
    EXPECT_TRUE(m_host.app()->state().manage(m_state));
    m_server.route("/manifest.json", test::Response::text(manifest_json("1.0.0")));
  }

  // A call whose answer lands in `slot`, for driving dispatch_command itself.
  shell::CommandCall call(const std::string& name, std::shared_ptr<std::optional<Answer>> slot) {
    return shell::CommandCall{name, "{}", "main", m_host.app(),
                              shell::Responder([slot](Answer a) { *slot = std::move(a); })};
  }

  test::TestServer m_server;
  test::TempDir m_tmp;
  EnvVar m_xdg;
  EnvVar m_url;
  std::shared_ptr<Launcher> m_state = std::make_shared<Launcher>();
  shell::HeadlessHost m_host{dispatch_command, headless_setup()};
};

// dispatch_command returns false for any name other than exactly check, install or play, and it
// never answers through the responder. The host then rejects with "Command <name> not found", and
// no fetch is made.
TEST_F(Dispatch, OnlyTheExactNamesAreCommands) {
  for (const std::string name :
       {"Check", "check ", " check", "CHECK", "Install", "play\n", "plays", "", "progress"}) {
    auto slot = std::make_shared<std::optional<Answer>>();
    auto c = call(name, slot);
    EXPECT_FALSE(dispatch_command(std::move(c))) << name;
    EXPECT_EQ(c.name, name);  // NOLINT(bugprone-use-after-move): left untouched
    EXPECT_FALSE(*slot);
    EXPECT_EQ(m_host.invoke(name),
              (Answer{Answer::Kind::reject, "Command " + name + " not found"}));
  }
  EXPECT_EQ(m_server.request_count(), 0u);
}

// dispatch_command returns true while the server still blocks the request at the gate, so the
// check runs as a separate task. The later host check resolves once the gate is open.
TEST_F(Dispatch, CheckReturnsBeforeItsTaskFinishes) {
  auto gate = std::make_shared<Gate>();
  m_server.route("/manifest.json", [gate](const test::Request&) {
    gate->wait_open();
    return test::Response::text(manifest_json("1.0.0"));
  });
  auto slot = std::make_shared<std::optional<Answer>>();
  EXPECT_TRUE(dispatch_command(call("check", slot)));
  // The call came back while the server still holds the request.
  ASSERT_TRUE(gate->wait_for_waiting(1));
  gate->open();
  // The real answer comes through the host afterwards.
  auto answer = m_host.invoke("check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::resolve) << answer->text;
}

// play is settled synchronously: the slot is already filled when dispatch_command returns, and
// with no stored manifest it is a rejection.
TEST_F(Dispatch, PlayIsAnsweredInsideTheCall) {
  auto slot = std::make_shared<std::optional<Answer>>();
  EXPECT_TRUE(dispatch_command(call("play", slot)));
  ASSERT_TRUE(*slot);
  EXPECT_EQ(**slot, (Answer{Answer::Kind::reject, "Check for updates first."}));
}

// A stored manifest, not installed.json, is what install and play require; neither of them
// contacts the server.
TEST_F(Dispatch, InstallAndPlayNeedAManifestFirst) {
  // Even with a game installed.
  test::touch(m_tmp.path() / "com.kestrow.launcher" / "installed.json",
              R"({"version":"1.0.0","exe":"game.exe"})");
  for (const char* name : {"install", "play"}) {
    EXPECT_EQ(m_host.invoke(name), (Answer{Answer::Kind::reject, "Check for updates first."}))
        << name;
  }
  EXPECT_EQ(m_server.request_count(), 0u);
}

// The first request served gets version "A" and the second "B", and both wait at the gate until
// both have arrived, which proves the checks overlap. Either one may store last, so either version
// is accepted.
TEST_F(Dispatch, TwoChecksRunSideBySide) {
  auto gate = std::make_shared<Gate>();
  int served = 0;
  std::mutex served_mutex;
  m_server.route("/manifest.json", [&, gate](const test::Request&) {
    std::string version;
    {
      std::scoped_lock lock(served_mutex);
      // Server handlers run at the same time, so the counter needs its mutex.
      version = ++served == 1 ? "A" : "B";
    }
    gate->wait_open();
    return test::Response::text(manifest_json(version));
  });
  std::optional<Answer> first, second;
  std::thread a([&] { first = m_host.invoke("check"); });
  std::thread b([&] { second = m_host.invoke("check"); });
  // Both requests are in the server at once: neither check waits for the other.
  EXPECT_TRUE(gate->wait_for_waiting(2));
  gate->open();
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, Answer::Kind::resolve) << first->text;
  EXPECT_EQ(second->kind, Answer::Kind::resolve) << second->text;
  auto stored = copy_stored_manifest(*m_state);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->client.version == "A" || stored->client.version == "B");
}

// Changing the returned copy leaves the stored manifest untouched, so every copy_stored_manifest
// call gives its caller its own manifest.
TEST_F(Dispatch, StoredManifestIsCopiedNotShared) {
  ASSERT_EQ(m_host.invoke("check")->kind, Answer::Kind::resolve);
  auto copy = copy_stored_manifest(*m_state);
  ASSERT_TRUE(copy);
  copy->client.builds.clear();
  copy->client.version = "changed";
  auto again = copy_stored_manifest(*m_state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client.version, "1.0.0");
  EXPECT_TRUE(again->client.builds.contains("windows"));
}

// An exception while the guard is held leaves the lock broken. After that lock() returns nothing,
// copy_stored_manifest reports a fatal failure, and check and play end unanswered, each named on
// stderr. The host still answers unknown names, and a second host with its own Launcher still
// resolves.
TEST_F(Dispatch, BrokenLockEndsOnlyItsOwnCommandUnanswered) {
  ASSERT_EQ(m_host.invoke("check")->kind, Answer::Kind::resolve);
  // A holder that fails while holding the lock breaks it.
  try {
    auto guard = m_state->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): the failure is the point
  }
  EXPECT_FALSE(m_state->lock());
  EXPECT_EQ(copy_stored_manifest(*m_state).error().kind, Failure::Kind::fatal);

  testing::internal::CaptureStderr();
  // Unsettled: the host sees the responder released unused.
  EXPECT_EQ(m_host.invoke("check"), std::nullopt);
  EXPECT_EQ(m_host.invoke("play"), std::nullopt);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("check"), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("play"), std::string::npos) << diagnostics;

  // The runtime and other calls carry on.
  EXPECT_EQ(m_host.invoke("Play"), (Answer{Answer::Kind::reject, "Command Play not found"}));
  shell::HeadlessHost other(dispatch_command, headless_setup());
  ASSERT_TRUE(other.app()->state().manage(std::make_shared<Launcher>()));
  auto answer = other.invoke("check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::resolve) << answer->text;
}

// Without a managed Launcher, the shell rejects every command with its own text naming the `state`
// field and the command, and no fetch is made.
TEST_F(Dispatch, MissingStateIsTheShellsText) {
  shell::HeadlessHost bare(dispatch_command, headless_setup());
  for (const std::string name : {"check", "install", "play"}) {
    auto answer = bare.invoke(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->kind, Answer::Kind::reject);
    EXPECT_TRUE(
        answer->text.starts_with("state not managed for field `state` on command `" + name + "`"))
        << answer->text;
  }
  EXPECT_EQ(m_server.request_count(), 0u);
}

}  // namespace
}  // namespace kestrow::launcher
