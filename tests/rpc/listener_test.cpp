// Preparing the socket path: only a stale socket is ever removed.
#include "rpc/server.hpp"

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace quorvel::rpc {
namespace {

using test::TempDir;

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied, so the zero from value-initialization always terminates
  // sun_path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket bound at `path`; listening unless `listen` is false. The
// descriptor is closed by the caller (or left open to keep it live).
int bind_socket(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  // A failed bind is reported but the descriptor is still returned.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  if (listen) EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// True only while something listens; a socket file whose listener was closed refuses the
// connection.
bool can_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class Listener : public ::testing::Test {
 protected:
  // Opens the listener and keeps its descriptor closed at the end.
  Result<int> open(const std::string& path) {
    // Successful descriptors are recorded so the destructor closes them even when an assertion
    // ends the test early.
    Result<int> fd = open_listener(path);
    if (fd) opened_.push_back(*fd);
    return fd;
  }
  ~Listener() override {
    for (int fd : opened_) ::close(fd);
  }

  TempDir dir_;
  std::vector<int> opened_;
};

TEST_F(Listener, CreatesMissingDirectoriesAndListens) {
  std::string path = dir_ / "a/b/quorveld.sock";
  Result<int> fd = open(path);
  ASSERT_TRUE(fd) << fd.error().render();
  EXPECT_TRUE(can_connect(path));
  // The listener carries FD_CLOEXEC.
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(Listener, ReplacesAStaleSocket) {
  std::string path = dir_ / "quorveld.sock";
  ::close(bind_socket(path, /*listen=*/true));  // a daemon that was killed
  ASSERT_FALSE(can_connect(path));
  Result<int> fd = open(path);
  ASSERT_TRUE(fd) << fd.error().render();
  EXPECT_TRUE(can_connect(path));
}

TEST_F(Listener, RefusesToTakeOverALiveDaemon) {
  std::string path = dir_ / "quorveld.sock";
  int live = bind_socket(path, /*listen=*/true);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Result<int> fd = open(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().render(), "another quorveld is listening on " + path);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode before and after shows the live socket file was not removed and recreated.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(can_connect(path));
  ::close(live);
}

TEST_F(Listener, LeavesAnythingThatIsNotASocketUntouched) {
  std::string file = dir_ / "notes.txt";
  ASSERT_TRUE(write_file_atomic(file, "keep me", 0600));
  std::string directory = dir_ / "dir";
  ASSERT_TRUE(create_directories(directory));
  std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  // A regular file, a directory and a symlink all get the same refusal, and the link is not
  // followed to its target.
  for (const std::string& path : {file, directory, link}) {
    Result<int> fd = open(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().render(), path + " exists and is not a socket");
  }
  EXPECT_EQ(*read_file(file), "keep me");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(Listener, PathLengthLimit) {
  // sun_path holds 108 bytes including the terminating zero.
  std::string base = dir_.path() + "/";
  // 107 bytes leave room for the terminating zero; one byte more is refused before anything is
  // created, so the path never exists.
  std::string longest = base + std::string(107 - base.size(), 's');
  ASSERT_EQ(longest.size(), 107u);
  Result<int> fd = open(longest);
  EXPECT_TRUE(fd) << fd.error().render();

  std::string too_long = longest + "s";
  Result<int> refused = open(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "path must be shorter than SUN_LEN");
  EXPECT_FALSE(std::filesystem::exists(too_long));
}

TEST_F(Listener, ParentThatCannotBeCreatedGivesTheSystemError) {
  // A regular file where a parent directory is needed makes creating the parents fail with the
  // system's error text.
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "", 0600));
  Result<int> fd = open(dir_ / "file/sub/quorveld.sock");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().render(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quorvel::rpc
