#include "rpc/server.hpp"

#include "platform/atomic_file.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvel::rpc {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Closes a descriptor on every path out of a function unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return Error("path must be shorter than SUN_LEN");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether something accepts connections on the socket at `address`. A full
// backlog also means a live listener.
Result<bool> someone_listens(const sockaddr_un& address) {
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return Error::last_os();
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno == EAGAIN) return true;
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return Error::last_os();
}

// Clears the way for bind: removes a socket nobody listens on, refuses to
// take over a live one or to delete anything that is not a socket.
Result<void> remove_stale_socket(const std::string& path, const sockaddr_un& address) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    // Nothing there, or a path bind will report better.
    return ok();
  }
  if (!S_ISSOCK(status.st_mode)) return Error(fmt::format("{} exists and is not a socket", path));
  Result<bool> live = someone_listens(address);
  if (!live) return live.error();
  if (*live) return Error(fmt::format("another quorveld is listening on {}", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os();
  return ok();
}

bool is_temporary_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

Result<int> open_listener(const std::string& path) {
  Result<sockaddr_un> address = socket_address(path);
  if (!address) return address.error();
  Result<void> cleared = remove_stale_socket(path, *address);
  if (!cleared) return cleared.error();
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    Result<void> created = create_directories(parent);
    if (!created) return created.error();
  }
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return Error::last_os();
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return Error::last_os();
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) return Error::last_os();
  return listener.release();
}

asio::awaitable<Result<void>> accept_connections(Acceptor& acceptor, ExecutorPicker pick,
                                                 ConnectionStarter start) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      // Neither is a failure of the server: a signal, or a client that gave
      // up while waiting in the backlog.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, use_tuple);
        if (ec) co_return Error::os(ec.value());
        continue;
      }
      if (!is_temporary_accept_error(error)) co_return Error::os(error);
      // Out of descriptors or memory: connections that end will free some.
      // The pending clients wait in the backlog meanwhile.
      pause.expires_after(accept_retry_delay);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    Stream stream(pick());
    asio::error_code ec;
    stream.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    start(std::move(stream));
  }
}

asio::awaitable<Result<void>> serve(const std::string& socket_path, std::shared_ptr<Engine> engine,
                                    ExecutorPicker pick) {
  Result<int> listener = open_listener(socket_path);
  if (!listener) co_return listener.error();
  Acceptor acceptor(co_await asio::this_coro::executor);
  asio::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), *listener, ec);
  if (ec) {
    ::close(*listener);
    co_return Error::os(ec.value());
  }
  ConnectionStarter start = [engine](Stream stream) {
    auto executor = stream.get_executor();
    // Nobody waits for a connection task or looks at how it ended.
    asio::co_spawn(executor, handle(std::move(stream), engine), [](std::exception_ptr, Result<void>) {});
  };
  co_return co_await accept_connections(acceptor, std::move(pick), std::move(start));
}

}  // namespace quorvel::rpc
