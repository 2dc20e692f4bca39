/*
 * Checks how a version string becomes a folder under data/client and its staging sibling, which
 * versions name no folder, how prune_client_dirs clears every other folder under client, and how
 * remove_tree and remove_tree_in_parallel take a tree down. Each filesystem test builds a tree in
 * a TempDir with touch, makes one call and then inspects what is left on disk. The removal tests
 * run each scenario at 1, 2 and 8 threads through remove_on, and several compare the count of open
 * descriptors before and after to catch leaks.
 */
#include "update/folders.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/param_name.hpp"
#include "fixtures/paths.hpp"
#include "platform/remove_tree.hpp"
#include "platform/unique_fd.hpp"

namespace fs = std::filesystem;
using kestrow::platform::remove_tree;
using kestrow::platform::remove_tree_in_parallel;
using kestrow::test::touch;
using kestrow::update::client_dir;
using kestrow::update::names_no_folder;
using kestrow::update::prune_client_dirs;
using kestrow::update::staging_dir;

namespace {

struct NameCase {
  std::string version;
  std::string folder;
  std::string staging;
};

// Prints only the version, so a failing row is named by its input rather than by all three
// strings.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << "version " << testing::PrintToString(c.version);
}

class FolderNames : public testing::TestWithParam<NameCase> {};

TEST_P(FolderNames, VersionAndStagingFolders) {
  const fs::path data = "/data/com.kestrow.launcher";
  const auto& c = GetParam();
  // The staging path is derived from the version folder's path, not from the version string, and
  // lands beside that folder under client.
  const auto version_dir = client_dir(data, c.version);
  EXPECT_EQ(version_dir, data / "client" / c.folder);
  EXPECT_EQ(staging_dir(version_dir), data / "client" / c.staging);
}

// The last argument names each instance after its version through param_name, since raw versions
// hold characters a test name cannot.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderNames,
    testing::Values(NameCase{"1.2.3", "1.2.3", "1.2.partial"}, NameCase{"7", "7", "7.partial"},
                    NameCase{"1.0-beta 2", "1.0-beta_2", "1.partial"},
                    NameCase{".5", ".5", ".5.partial"},
                    NameCase{"2.0-\xC3\xA9", "2.0-_", "2.partial"},
                    // Replaced characters collide; case and length are kept.
                    NameCase{"1+2", "1_2", "1_2.partial"}, NameCase{"1 2", "1_2", "1_2.partial"},
                    NameCase{"1_2", "1_2", "1_2.partial"}, NameCase{"Beta", "Beta", "Beta.partial"},
                    // One '_' per scalar value, whatever its length in bytes.
                    NameCase{"a\xE2\x82\xAC"
                             "b",
                             "a_b", "a_b.partial"},
                    NameCase{"a\xF0\x9F\x8E\xAE"
                             "b",
                             "a_b", "a_b.partial"},
                    NameCase{"x/y\\z:\t", "x_y_z__", "x_y_z__.partial"},
                    NameCase{"1.2.4", "1.2.4", "1.2.partial"},
                    NameCase{"2.partial", "2.partial", "2.partial"},
                    NameCase{"a.", "a.", "a.partial"}),
    [](const auto& info) { return kestrow::test::param_name(info.param.version); });

// The lone continuation byte gives one underscore and each of the two bytes of the cut-off
// sequence gives its own, so the result is a_b__ rather than a_b_.
TEST(FolderNames, InvalidUtf8BytesEachBecomeOneUnderscore) {
  // A lone continuation byte and a truncated lead byte.
  EXPECT_EQ(client_dir("/d",
                       "a\x80"
                       "b\xE2\x82")
                .filename(),
            "a_b__");
}

TEST(FolderNames, EmptyAndDotOnlyVersionsNameNoFolder) {
  // Empty and all-dot versions name no folder; a dot with anything else beside it, a lone space or
  // a lone underscore still does.
  for (const char* v : {"", ".", "..", "..."}) EXPECT_TRUE(names_no_folder(v)) << v;
  for (const char* v : {".5", "1.", " ", "_"}) EXPECT_FALSE(names_no_folder(v)) << v;
  // What those versions would otherwise touch.
  EXPECT_EQ(staging_dir(client_dir("/d", "")), fs::path("/d/client.partial"));
  // Both land on client.partial beside the client folder itself, so without the names_no_folder
  // check a staging step for these versions would work next to every installed version.
  EXPECT_EQ(staging_dir(client_dir("/d", ".")), fs::path("/d/client.partial"));
}

TEST(Prune, RemovesOtherFoldersKeepsFilesAndTheKeptFolder) {
  kestrow::test::TempDir tmp;
  const auto data = tmp.path();
  const auto client = data / "client";
  touch(client / "1.0" / "game" / "deep" / "file.bin");
  touch(client / "2.0" / "game");
  touch(client / "2.partial" / "half");
  touch(client / "notes.txt");
  touch(data / "installed.json");

  // A false result means nothing was reported; the staging folder 2.partial goes like any other
  // folder that is not the kept one, while plain files in client and files beside client stay.
  EXPECT_FALSE(prune_client_dirs(data, client_dir(data, "2.0")));

  EXPECT_FALSE(fs::exists(client / "1.0"));
  EXPECT_FALSE(fs::exists(client / "2.partial"));
  EXPECT_TRUE(fs::exists(client / "2.0" / "game"));
  EXPECT_TRUE(fs::exists(client / "notes.txt"));
  EXPECT_TRUE(fs::exists(data / "installed.json"));
}

TEST(Prune, MissingClientFolderReportsOnlyToTheCaller) {
  kestrow::test::TempDir tmp;
  // With no client folder at all the call reports a failure to its caller and creates nothing; the
  // kept path need not exist.
  EXPECT_TRUE(prune_client_dirs(tmp.path(), tmp.path() / "client" / "1"));
  EXPECT_FALSE(fs::exists(tmp.path() / "client"));
}

TEST(Prune, RemovesLinksButNeverWhatTheyPointAt) {
  kestrow::test::TempDir tmp;
  const auto data = tmp.path() / "data";
  const auto outside = tmp.path() / "outside";
  touch(outside / "precious.txt");
  touch(data / "client" / "1.0" / "x");
  fs::create_directory_symlink(outside, data / "client" / "link");
  // A link inside an old version folder must not lead the removal out either.
  fs::create_directory_symlink(outside, data / "client" / "1.0" / "inner");

  // The kept folder keep does not exist, so every folder under client, and every link to one, is
  // removed.
  EXPECT_FALSE(prune_client_dirs(data, data / "client" / "keep"));

  // symlink_status looks at the link itself; exists alone would follow it to outside, which is
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "client" / "link")));
  EXPECT_FALSE(fs::exists(data / "client" / "1.0"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

// Only folders go: a link to anything else is not a folder and stays.
TEST(Prune, KeepsLinksToFiles) {
  kestrow::test::TempDir tmp;
  const auto client = tmp.path() / "client";
  touch(tmp.path() / "outside.txt", "precious");
  touch(client / "1.0" / "x");
  fs::create_symlink(tmp.path() / "outside.txt", client / "to-file");
  fs::create_symlink(client / "1.0" / "x", client / "to-inner-file");

  // to-file leads outside and to-inner-file into the kept 1.0; neither link is a folder, so both
  // stay.
  EXPECT_FALSE(prune_client_dirs(tmp.path(), client / "1.0"));

  EXPECT_TRUE(fs::is_symlink(client / "to-file"));
  EXPECT_TRUE(fs::is_symlink(client / "to-inner-file"));
  EXPECT_EQ(kestrow::test::read_file(tmp.path() / "outside.txt"), "precious");
}

TEST(Prune, AFolderThatCannotBeRemovedIsPassedOver) {
  kestrow::test::TempDir tmp;
  const auto client = tmp.path() / "client";
  touch(client / "a" / "locked" / "f");
  touch(client / "a" / "loose");
  touch(client / "b" / "f");
  // pin_folder makes the folder unremovable where the platform allows it; without that no failure
  // can be produced, so the test skips.
  if (!kestrow::test::pin_folder(client / "a" / "locked", true))
    GTEST_SKIP() << "cannot pin a folder here";
  // The pinned folder is passed over without prune reporting a failure, while its sibling file and
  // the whole folder b still go.
  EXPECT_FALSE(prune_client_dirs(tmp.path(), client / "keep"));
  EXPECT_TRUE(fs::exists(client / "a" / "locked" / "f"));
  EXPECT_FALSE(fs::exists(client / "a" / "loose"));
  EXPECT_FALSE(fs::exists(client / "b"));
  // Unpinned so the leftover tree can be removed when the test ends.
  kestrow::test::pin_folder(client / "a" / "locked", false);
}

// The thread counts a removal runs with: 1 is remove_tree itself.
std::error_code remove_on(unsigned threads, const fs::path& folder) {
  // One thread runs remove_tree directly; any other count goes through remove_tree_in_parallel.
  return threads == 1 ? remove_tree(folder) : remove_tree_in_parallel(folder, threads);
}
// 1 covers the plain removal, 2 and 8 the parallel one with few and with many helpers.
constexpr unsigned k_thread_counts[] = {1, 2, 8};

std::size_t open_descriptors() {
  // Counts entries in /proc/self/fd, which exists on Linux; the iterator's own descriptor is among
  // them on every call, so two counts still match when nothing leaked.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Links anywhere in the tree go as links, whatever they lead to, and so do
// special files; whatever cannot go is passed over and reported, the rest
// goes.
TEST(RemoveTree, OnAnyThreadCountLinksGoAsLinksAndFailuresArePassedOver) {
  for (const unsigned threads : k_thread_counts) {
    SCOPED_TRACE(threads);
    kestrow::test::TempDir tmp;
    const auto top = tmp.path() / "top";
    const auto outside = tmp.path() / "outside";
    touch(outside / "precious.txt", "precious");
    // Twelve folders with 25 files each, 300 files in all, each under its own sub folder.
    for (int folder = 0; folder < 12; ++folder) {
      for (int file = 0; file < 25; ++file) {
        touch(top / ("d" + std::to_string(folder)) / "sub" / ("f" + std::to_string(file)));
      }
    }
    fs::create_directories(top / "empty" / "empty");
    fs::create_directory_symlink(outside, top / "to-folder");
    fs::create_directory_symlink(outside, top / "d3" / "sub" / "to-folder");
    fs::create_symlink(outside / "precious.txt", top / "d4" / "to-file");
    fs::create_symlink(tmp.path() / "none", top / "dangling");
    // A FIFO stands for the special files, which must go like any other entry.
    ASSERT_EQ(::mkfifo((top / "d5" / "fifo").c_str(), 0600), 0);
    // Counted once the tree is built, so only descriptors the removals leave open change the count
    // checked at the end of the round.
    const std::size_t descriptors = open_descriptors();

    EXPECT_FALSE(remove_on(threads, top));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_EQ(kestrow::test::read_file(outside / "precious.txt"), "precious");
    // Exactly one entry left in outside shows that neither link led the removal into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);

    // A link at the top goes, not its target.
    fs::create_directory_symlink(outside, top);
    EXPECT_FALSE(remove_on(threads, top));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));

    touch(top / "locked" / "f");
    for (int file = 0; file < 40; ++file) touch(top / "loose" / std::to_string(file));
    if (kestrow::test::pin_folder(top / "locked", true)) {
      // Unlike prune_client_dirs, the removal reports the folder it could not take down, yet still
      // removes the 40 loose files next to it.
      EXPECT_TRUE(remove_on(threads, top));
      EXPECT_TRUE(fs::exists(top / "locked" / "f"));
      EXPECT_FALSE(fs::exists(top / "loose"));
      kestrow::test::pin_folder(top / "locked", false);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Removal must not hold a descriptor per level: a deep tree under an
// ordinary descriptor limit goes whole.
TEST(RemoveTree, DeepTreeUnderADescriptorLimit) {
  kestrow::test::TempDir tmp;
  std::string path = (tmp.path() / "top").string();
  ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
  // 601 nested folders (top plus 600 levels of d) exceed the limit of 256 set below, so a removal
  // holding one descriptor per level would run out partway down.
  for (int level = 0; level < 600; ++level) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    if (level % 100 == 0) touch(path + "/f");
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  // Only the plain remove_tree is run under this limit.
  const auto ec = remove_tree(tmp.path() / "top");
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The limit has already been restored, so a failing expectation cannot leave it lowered for
  // later tests.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tmp.path() / "top"));
}

// Levels deeper than any path the system takes and a wide part with files
// everywhere, with only a few descriptors to spare: the helpers' batches
// must give theirs back rather than leave anything behind.
TEST(RemoveTree, DeepAndWideTreeWithFewDescriptorsToSpare) {
  for (const unsigned threads : k_thread_counts) {
    SCOPED_TRACE(threads);
    kestrow::test::TempDir tmp;
    const auto top = tmp.path() / "top";
    for (int folder = 0; folder < 50; ++folder) {
      for (int file = 0; file < 6; ++file) {
        touch(top / "wide" / std::to_string(folder) / std::to_string(file));
      }
    }
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 1200 levels of dddd make a path of about 6000 bytes, so each level is created and opened
    // relative to its parent's descriptor, and the parent is closed before going on.
    for (int level = 0; level < 1'200; ++level) {
      ASSERT_EQ(::mkdirat(fd, "dddd", 0777), 0);
      const int child = ::openat(fd, "dddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(child, 0);
      fd = child;
      // A file every 200 levels, closed at once so it holds no descriptor.
      if (level % 200 == 0) ::close(::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    ::close(fd);

    // A removal before the limit: the sanitizers check a type the first
    // time they meet it through a pipe of their own, which the limit would
    // deny them.
    touch(tmp.path() / "warm" / "a" / "file");
    ASSERT_FALSE(remove_on(threads, tmp.path() / "warm"));

    // Counted after the warm-up removal and before the limit, to be compared once the held
    // descriptors are released.
    const std::size_t descriptors = open_descriptors();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    // All but four of the descriptors the limit leaves are taken.
    std::vector<kestrow::platform::UniqueFd> taken;
    // Opening / until it fails takes every slot the lowered limit allows.
    for (kestrow::platform::UniqueFd fd(::open("/", O_RDONLY | O_CLOEXEC)); fd;
         fd = kestrow::platform::UniqueFd(::open("/", O_RDONLY | O_CLOEXEC))) {
      taken.push_back(std::move(fd));
    }
    // Releasing the last four, or all of them if fewer were taken, leaves the removal at most four
    // free descriptors.
    taken.resize(taken.size() - std::min<std::size_t>(taken.size(), 4));
    const auto ec = remove_on(threads, top);
    // The held descriptors are released and the limit restored before any expectation runs.
    taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

TEST(RemoveTree, RefusesPlainFilesAndMissingFolders) {
  kestrow::test::TempDir tmp;
  touch(tmp.path() / "file");
  for (const unsigned threads : k_thread_counts) {
    // A plain file is refused with ENOTDIR and left in place, and a missing path is refused with
    // ENOENT, on every thread count.
    EXPECT_EQ(remove_on(threads, tmp.path() / "file").value(), ENOTDIR);
    EXPECT_TRUE(fs::exists(tmp.path() / "file"));
    EXPECT_EQ(remove_on(threads, tmp.path() / "none").value(), ENOENT);
  }
}

}  // namespace
