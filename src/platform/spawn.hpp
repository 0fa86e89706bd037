// Starting a child process: the synchronous half of the process runner
// (process.hpp). Internal to the platform module.
#pragma once

#include "platform/error.hpp"
#include "platform/process.hpp"

#include <sys/types.h>

namespace quorvel {

// Owns one file descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A started child and the parent's ends of its pipes (invalid where the
// stream is inherited or discarded). The parent's ends are non-blocking.
struct Spawned {
  pid_t pid = -1;
  FileDescriptor input;
  FileDescriptor out;
  FileDescriptor err;
};

// Starts `command.program`, found on PATH, with the caller's environment plus
// `command.env`. SIGPIPE is reset to its default in the child. Every
// descriptor made here is close-on-exec, so concurrent starts never leak
// each other's pipes. A program that cannot be started gives the OS error.
Result<Spawned> spawn(const Command& command);

}  // namespace quorvel
