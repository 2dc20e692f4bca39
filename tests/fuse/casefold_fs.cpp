// A FUSE passthrough that ignores letter case as a case-folding disk does:
// a name finds the entry whose name folds to the same text (Unicode case
// folding and canonical decomposition for UTF-8 names, bytes otherwise),
// creating reuses that entry, and replacing or exchanging keeps the name the
// entry was stored under. Tests mount it over a temporary folder.
//
//   casefold_fs BACKING MOUNTPOINT [--no-exchange] [--log=FILE]
//
// --no-exchange refuses RENAME_EXCHANGE with EINVAL, as file systems that
// cannot exchange do. --log appends one line per fsync, fsyncdir, rename
// and exchange ("fsync /a/b"), paths as the kernel names them, so a test can
// read what was made durable before what. Runs in the foreground, one
// request at a time, until unmounted or its parent ends.
#include <stdio.h>
#include <sys/types.h>
#include <cstdint>
#include <ctime>
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_root = -1;  // the backing folder
int g_log = -1;
bool g_exchange = true;

void log_line(std::string_view call, const char* a, const char* b = nullptr) {
  if (g_log < 0) return;
  std::string line(call);
  line += ' ';
  line += a;
  if (b != nullptr) {
    line += ' ';
    line += b;
  }
  line += '\n';
  (void)::write(g_log, line.data(), line.size());
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The text two names share when the disk takes them for one.
std::string folded(std::string_view name) {
  std::string out;
  if (is_ascii(name)) {
    out.reserve(name.size());
    for (const char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Ill-formed UTF-8 turns into U+FFFD: such a name matches only itself.
  std::string back;
  text.toUTF8String(back);
  if (U_FAILURE(status) || back != name) return std::string(name);
  const icu::UnicodeString normal = nfd->normalize(text.foldCase(), status);
  if (U_FAILURE(status)) return std::string(name);
  normal.toUTF8String(out);
  return out;
}

// The stored name in the open folder `dir` that `name` folds to, or `name`
// itself where none does.
std::string stored_name(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (stream == nullptr) {
    if (listed >= 0) ::close(listed);
    return name;
  }
  std::string found = name;
  const std::string key = folded(name);
  while (const dirent* e = ::readdir(stream)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        folded(e->d_name) == key) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(stream);
  return found;
}

// The backing path, relative to g_root, of the mount's `path`: each
// component the stored name it folds to, or as given where none does. One
// folder open at a time, so that a deep path costs its depth.
std::string resolve(const char* path) {
  std::string out = ".";
  int dir = ::dup(g_root);
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find('/');
    const std::string name(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    const std::string found = dir < 0 ? name : stored_name(dir, name);
    out += '/';
    out += found;
    if (!rest.empty() && dir >= 0) {
      const int next = ::openat(dir, found.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
    }
  }
  if (dir >= 0) ::close(dir);
  return out;
}

int result(int rc) {
  return rc < 0 ? -errno : rc;
}

void* fs_init(fuse_conn_info* /*conn*/, fuse_config* cfg) {
  // Every lookup and attribute asked anew: names that fold together stay one
  // entry however the kernel cached them, and st_ino is the backing one.
  cfg->use_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->hard_remove = 1;
  return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::fstatat(g_root, resolve(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fs_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlinkat(g_root, resolve(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
  return result(::mkdirat(g_root, resolve(path).c_str(), mode));
}

int fs_unlink(const char* path) {
  return result(::unlinkat(g_root, resolve(path).c_str(), 0));
}

int fs_rmdir(const char* path) {
  return result(::unlinkat(g_root, resolve(path).c_str(), AT_REMOVEDIR));
}

int fs_symlink(const char* target, const char* path) {
  return result(::symlinkat(target, g_root, resolve(path).c_str()));
}

int fs_link(const char* from, const char* to) {
  return result(::linkat(g_root, resolve(from).c_str(), g_root, resolve(to).c_str(), 0));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  const bool exchange = (flags & RENAME_EXCHANGE) != 0;
  log_line(exchange ? "exchange" : "rename", from, to);
  if (exchange && !g_exchange) return -EINVAL;
  // A target that folds to an existing entry keeps that entry's name.
  return result(::renameat2(g_root, resolve(from).c_str(), g_root, resolve(to).c_str(), flags));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return result(::fchmod(static_cast<int>(fi->fh), mode));
  return result(::fchmodat(g_root, resolve(path).c_str(), mode, 0));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* /*fi*/) {
  return result(::fchownat(g_root, resolve(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  const int fd = ::openat(g_root, resolve(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::ftruncate(fd, size));
  ::close(fd);
  return rc;
}

int fs_utimens(const char* path, const timespec ts[2], fuse_file_info* fi) {
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), ts));
  return result(::utimensat(g_root, resolve(path).c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

int fs_open(const char* path, fuse_file_info* fi) {
  const int fd = ::openat(g_root, resolve(path).c_str(), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::openat(g_root, resolve(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int fs_read(const char* /*path*/, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_write(const char* /*path*/, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int fs_statfs(const char* /*path*/, struct statvfs* st) {
  return result(::fstatvfs(g_root, st));
}

int fs_release(const char* /*path*/, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int fs_fsync(const char* path, int datasync, fuse_file_info* fi) {
  log_line(datasync != 0 ? "fdatasync" : "fsync", path);
  const int fd = static_cast<int>(fi->fh);
  return result(datasync != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int fs_fsyncdir(const char* path, int /*datasync*/, fuse_file_info* /*fi*/) {
  log_line("fsyncdir", path);
  const int fd = ::openat(g_root, resolve(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = result(::fsync(fd));
  ::close(fd);
  return rc;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*offset*/,
               fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
  const int fd = ::openat(g_root, resolve(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  while (const dirent* e = ::readdir(dir)) {
    struct stat st{};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  ::closedir(dir);
  return 0;
}

int fs_access(const char* path, int mask) {
  return result(::faccessat(g_root, resolve(path).c_str(), mask, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

int main(int argc, char** argv) {
  // Ends, unmounting, with whatever started it: a test killed midway leaves
  // no mount behind.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;
  std::vector<char*> args{argv[0]};
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-exchange") {
      g_exchange = false;
    } else if (arg.starts_with("--log=")) {
      g_log = ::open(argv[i] + 6, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (g_log < 0) {
        std::perror("casefold_fs: log");
        return 1;
      }
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: casefold_fs BACKING MOUNTPOINT [--no-exchange] [--log=FILE]\n");
    return 2;
  }
  g_root = ::open(positional[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    std::perror("casefold_fs: backing folder");
    return 1;
  }
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readlink = fs_readlink;
  ops.mkdir = fs_mkdir;
  ops.unlink = fs_unlink;
  ops.rmdir = fs_rmdir;
  ops.symlink = fs_symlink;
  ops.link = fs_link;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.truncate = fs_truncate;
  ops.utimens = fs_utimens;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.statfs = fs_statfs;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.fsyncdir = fs_fsyncdir;
  ops.readdir = fs_readdir;
  ops.access = fs_access;
  static char foreground[] = "-f";
  static char one_thread[] = "-s";
  static char option[] = "-o";
  static char name[] = "fsname=casefold";
  args.insert(args.end(), {const_cast<char*>(positional[1]), foreground, one_thread, option, name});
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
