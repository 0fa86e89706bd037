/*
 * Writes a file through a randomly named sibling that is filled, synced, closed and renamed over
 * the target, then syncs the parent directory; also creates directory chains and reads whole
 * files. Each failure returns the OS error, closing or unlinking what the failed step left.
 */
#include "platform/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace quorvel {
namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temporary_name(const std::string& path) {
  // Seeded once per thread; the suffix is 16 hex digits, and O_EXCL below rejects a name that
  // already exists.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random()));
  return path + suffix;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    // A write of zero bytes would otherwise loop forever, so it ends as an error.
    if (n == 0) return Error("write zero");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<void> write_file_atomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string temp = temporary_name(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::last_os();
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // open() applies the umask; the mode must hold exactly.
  if (::fchmod(fd, mode) != 0) return fail(Error::last_os());
  if (auto w = write_all(fd, content); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(Error::last_os());
  // Close can report a delayed write error; the descriptor is gone either way, hence no fail().
  if (::close(fd) != 0) {
    Error e = Error::last_os();
    ::unlink(temp.c_str());
    return e;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Error::last_os();
    ::unlink(temp.c_str());
    return e;
  }
  // Make the rename itself durable.
  int dir = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory is ignored, as the new content is already in place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

Result<void> create_directories(const std::string& dir) {
  if (dir.empty()) return ok();
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: for "/a/b" the prefixes are "/a", then "/a/b"
    // once npos takes the whole path.
    pos = dir.find('/', pos + 1);
    prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return Error::last_os();
  }
  struct stat st;
  // mkdir gives EEXIST for a non-directory too, so the final path is checked to be a directory.
  if (::stat(dir.c_str(), &st) != 0) return Error::last_os();
  if (!S_ISDIR(st.st_mode)) return Error::os(ENOTDIR);
  return ok();
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os();
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorvel
