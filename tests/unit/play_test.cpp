/*
 * Drives the launcher's "play" command through a headless shell host and checks what it refuses
 * and what it starts. The Play fixture points XDG_DATA_HOME at a temporary folder, so the
 * launcher's data lands in com.kestrow.launcher inside it, and gives the host a shared Launcher. A
 * test writes an installed.json record, puts a game script under client/<folder>, stores an
 * announced manifest and invokes play. It then reads back the cwd, arguments and pid that the
 * script writes to a marker file. Play refuses until a manifest has been stored, so most tests
 * store one first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/answers.hpp"
#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/game_script.hpp"
#include "fixtures/param_name.hpp"
#include "fixtures/paths.hpp"
#include "launcher/headless.hpp"
#include "launcher/launcher.hpp"
#include "shell/command.hpp"
#include "shell/headless.hpp"
#include "update/installed.hpp"
#include "update/records.hpp"

namespace fs = std::filesystem;
using kestrow::shell::Answer;
using kestrow::test::rejected;
using kestrow::test::touch;
using kestrow::test::write_file;

namespace {

class Play : public testing::Test {
 protected:
  // XDG_DATA_HOME is set before any command runs, so every data path lands in m_tmp. manage hands
  // the same Launcher to the host's app state, where dispatch_command finds it.
  void SetUp() override {
    m_xdg.set(m_tmp.path().c_str());
    ASSERT_TRUE(m_host.app()->state().manage(m_state));
  }

  fs::path data() const { return m_tmp.path() / "com.kestrow.launcher"; }
  fs::path marker(const std::string& name = "marker") const { return m_tmp.path() / name; }

  // Only the client version and the server address are filled in. store_manifest stands for a
  // finished check, and a test that skips it gets "Check for updates first."
  void store(std::string host, std::uint16_t port, std::string version = "9.0") {
    kestrow::update::Manifest manifest;
    manifest.client.version = std::move(version);
    manifest.server = {std::move(host), port};
    ASSERT_TRUE(kestrow::launcher::store_manifest(*m_state, std::move(manifest)));
  }

  // Overwrites installed.json with the version and exe. A relative exe is taken inside the version
  // folder and an absolute one as it stands, as ExeSuffixRuleAndAbsoluteExe shows.
  void record(const std::string& version, const std::string& exe) {
    touch(data() / "installed.json", kestrow::update::installed_to_pretty_json({version, exe}));
  }

  // Installs a game script for `version` at `exe` inside its folder.
  fs::path install_game(const std::string& version, const std::string& folder,
                        const std::string& exe = "bin/game.sh") {
    record(version, exe);
    // The folder is passed apart from the version because the two need not match: the table below
    // runs version "1.2 beta" from 1.2_beta.
    const auto path = data() / "client" / folder / exe;
    kestrow::test::write_game_script(path, marker());
    return path;
  }

  std::optional<Answer> play() { return m_host.invoke("play"); }

  kestrow::test::TempDir m_tmp;
  kestrow::test::EnvVar m_xdg{"XDG_DATA_HOME"};
  // Kept as a shared_ptr so store reaches the same Launcher that SetUp gives to the host.
  std::shared_ptr<kestrow::launcher::Launcher> m_state =
      std::make_shared<kestrow::launcher::Launcher>();
  kestrow::shell::HeadlessHost m_host{kestrow::launcher::dispatch_command,
                                      kestrow::launcher::headless_setup()};
};

TEST_F(Play, RefusesBeforeACheckEvenWhenInstalled) {
  install_game("1.0", "1.0");
  EXPECT_EQ(play(), rejected("Check for updates first."));
  // A zero wait only looks for a marker that is already there; the refusal must come without
  // starting anything.
  EXPECT_FALSE(kestrow::test::wait_for_game(marker(), std::chrono::milliseconds(0)));
}

struct StartCase {
  std::string host;
  std::uint16_t port;
  std::string version;
  std::string folder;
  std::string port_text;
  const char* name = "";  // the test's name; the version spelled out when empty
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.host) << " port " << c.port << " version "
      << testing::PrintToString(c.version);
}

class PlayStarts : public Play, public testing::WithParamInterface<StartCase> {};

TEST_P(PlayStarts, TheInstalledVersionWithExactlyThreeArguments) {
  const auto& c = GetParam();
  install_game(c.version, c.folder);
  store(c.host, c.port, "99.0");  // a newer client is announced; the installed one runs

  // A resolve answer carrying "null" is how play reports a successful start.
  EXPECT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));

  const auto run = kestrow::test::wait_for_game(marker());
  ASSERT_TRUE(run);
  // canonical resolves any link in the temporary path, matching the real folder that the script
  // reports as its cwd.
  EXPECT_EQ(run->cwd, fs::canonical(data() / "client" / c.folder).string());
  // The arguments are exactly "--", the host and the port as decimal text. An empty host still
  // takes its place as an empty argument.
  EXPECT_EQ(run->args, (std::vector<std::string>{"--", c.host, c.port_text}));
  EXPECT_TRUE(kestrow::test::wait_until_reaped(run->pid)) << "the game was left a zombie";
}

// The folder column shows how a version maps to a folder. In "1.2 beta" the blank becomes an
// underscore, and the two non-ASCII bytes that end the last version become a single underscore.
INSTANTIATE_TEST_SUITE_P(
    Table, PlayStarts,
    testing::Values(StartCase{"play.kestrow.test", 7777, "1.0", "1.0", "7777", "Usual"},
                    StartCase{"", 0, "1.0", "1.0", "0", "EmptyHostAndPortZero"},
                    StartCase{"a host with blanks", 65535, "1.2 beta", "1.2_beta", "65535",
                              "BlanksInHostAndVersion"},
                    StartCase{"10.0.0.1", 80, "2.0-\xC3\xA9", "2.0-_", "80", "NonAsciiVersion"}),
    [](const auto& info) {
      return *info.param.name ? std::string(info.param.name)
                              : kestrow::test::param_name(info.param.version);
    });

// A missing file, text that is not JSON, a record without exe and an empty file all give the same
// refusal.
TEST_F(Play, NotInstalledWhenTheRecordIsMissingOrUnusable) {
  store("h", 1);
  EXPECT_EQ(play(), rejected("The game isn't installed yet."));
  for (const char* text : {"{not json", "{\"version\":\"1.0\"}", ""}) {
    touch(data() / "installed.json", text);
    EXPECT_EQ(play(), rejected("The game isn't installed yet.")) << text;
  }
}

TEST_F(Play, DataFolderFailureIsPassedThroughUnchanged) {
  store("h", 1);
  m_xdg.unset();
  const kestrow::test::EnvVar no_home("HOME", nullptr);
  // With neither XDG_DATA_HOME nor HOME set, the data folder cannot be found. That lower error
  // text reaches the shell as it is, without the "Could not start the game" prefix.
  EXPECT_EQ(play(), rejected("unknown path"));
}

TEST_F(Play, StartFailuresCarryTheSystemText) {
  // The manifest is stored only once. Every case still gets past the check refusal after data() is
  // wiped, so the stored manifest survives that wipe.
  store("h", 1);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases{
      {"deleted version folder",
       [&] {
         install_game("1.0", "1.0");
         fs::remove_all(data() / "client");
       },
       "No such file or directory (os error 2)"},
      // Only a folder set aside by a stopped swap is put back.
      {"deleted version folder, a file where one is set aside",
       [&] {
         install_game("1.0", "1.0");
         fs::remove_all(data() / "client" / "1.0");
         // A plain file under the set-aside name is not moved back, so the start still finds no
         // folder.
         write_file(data() / "client" / "1.0~old", "junk");
       },
       "No such file or directory (os error 2)"},
      {"deleted version folder, a link to a build where one is set aside",
       [&] {
         // Here 1.0 never exists and 1.0~old is a link to the build in elsewhere; a link is not
         // put back either.
         install_game("1.0", "elsewhere");
         fs::create_directory_symlink(data() / "client" / "elsewhere",
                                      data() / "client" / "1.0~old");
       },
       "No such file or directory (os error 2)"},
      {"not executable",
       [&] {
         fs::permissions(install_game("1.0", "1.0"),
                         fs::perms::owner_read | fs::perms::owner_write);
       },
       "Permission denied (os error 13)"},
      {"not a program",
       [&] {
         write_file(install_game("1.0", "1.0"),
                    "\x7f"
                    "ELF junk");
       },
       "Exec format error (os error 8)"},
      {"empty exe", [&] { install_game("1.0", "1.0", "x"), record("1.0", ""); },
       "program path has no file name"},
      {"NUL in the exe",
       [&] { install_game("1.0", "1.0"), record("1.0", std::string("bin/game.sh\0x", 13)); },
       "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    // Wiping data() keeps one case's record and files from reaching the next case.
    fs::remove_all(data());
    c.arrange();
    EXPECT_EQ(play(), rejected("Could not start the game: " + c.message)) << c.what;
  }
}

// A swap stopped between its two renames leaves the recorded build under
// its set-aside name; the start puts it back first.
TEST_F(Play, SetAsideBuildIsPutBackBeforeTheStart) {
  store("h", 1);
  // The build exists only under 1.0~old. Play renames it to 1.0 before starting, so the script's
  // cwd is 1.0 and the set-aside name is gone.
  install_game("1.0", "1.0~old");
  EXPECT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  const auto run = kestrow::test::wait_for_game(marker());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cwd, fs::canonical(data() / "client" / "1.0").string());
  EXPECT_FALSE(fs::exists(data() / "client" / "1.0~old"));
}

TEST_F(Play, HostHoldingNulStartsNothing) {
  install_game("1.0", "1.0");
  // The length 8 keeps the NUL inside the host, where a plain literal would end the string. The
  // refusal comes before any start, and the 200 ms wait checks that no game appears late.
  store(std::string("bad\0host", 8), 1);
  EXPECT_EQ(play(), rejected("Could not start the game: nul byte found in provided data"));
  EXPECT_FALSE(kestrow::test::wait_for_game(marker(), std::chrono::milliseconds(200)));
}

TEST_F(Play, ExeSuffixRuleAndAbsoluteExe) {
  store("h", 1);
  // "game" runs "game.exe" when that file exists.
  install_game("1.0", "1.0", "game.exe");
  record("1.0", "game");
  ASSERT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  ASSERT_TRUE(kestrow::test::wait_for_game(marker()));
  // Removing the marker makes the next wait see only the next run.
  fs::remove(marker());

  // A path already ending in ".exe" in any case is used as it is.
  fs::rename(data() / "client" / "1.0" / "game.exe", data() / "client" / "1.0" / "GAME.EXE");
  record("1.0", "GAME.EXE");
  ASSERT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  ASSERT_TRUE(kestrow::test::wait_for_game(marker()));
  fs::remove(marker());

  // An absolute exe replaces the version folder; the folder stays the cwd.
  const auto elsewhere = m_tmp.path() / "elsewhere" / "run.sh";
  kestrow::test::write_game_script(elsewhere, marker());
  record("1.0", elsewhere.string());
  ASSERT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  const auto run = kestrow::test::wait_for_game(marker());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cwd, fs::canonical(data() / "client" / "1.0").string());
}

TEST_F(Play, BackslashInExeSeparatesFolders) {
  // A Windows-made build extracts bin\game.sh as bin/game.sh; its recorded
  // exe keeps the backslash.
  install_game("1.0", "1.0", "bin/game.sh");
  record("1.0", "bin\\game.sh");
  store("h", 1);
  ASSERT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  const auto run = kestrow::test::wait_for_game(marker());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cwd, fs::canonical(data() / "client" / "1.0").string());
}

TEST_F(Play, TwoPlaysStartTwoGamesAndInheritNoOtherDescriptor) {
  install_game("1.0", "1.0", "a.sh");
  kestrow::test::write_game_script(data() / "client" / "1.0" / "b.sh", marker("second"));
  store("h", 1);
  // A descriptor some library left without close-on-exec.
  const int probe = ::dup2(STDERR_FILENO, kestrow::test::k_probe_fd);
  ASSERT_EQ(probe, kestrow::test::k_probe_fd);

  EXPECT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  // Changing the record between the two plays makes the second one run b.sh, which writes its own
  // marker.
  record("1.0", "b.sh");
  EXPECT_EQ(play(), (Answer{Answer::Kind::resolve, "null"}));
  const auto first = kestrow::test::wait_for_game(marker());
  const auto second = kestrow::test::wait_for_game(marker("second"));
  ::close(probe);

  ASSERT_TRUE(first && second);
  // Distinct pids show that two processes ran, and each must then be reaped.
  EXPECT_NE(first->pid, second->pid);
  EXPECT_FALSE(first->inherited_probe);
  EXPECT_FALSE(second->inherited_probe);
  EXPECT_TRUE(kestrow::test::wait_until_reaped(first->pid));
  EXPECT_TRUE(kestrow::test::wait_until_reaped(second->pid));
}

}  // namespace
