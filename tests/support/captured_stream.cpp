/*
 * Points one of this process's descriptors at an anonymous memory file while the object lives,
 * keeping a duplicate of the original to put back afterwards. Every step first flushes all stdio
 * buffers, so text written before the switch reaches the old target and text written during it
 * reaches the memory file.
 */
#include "captured_stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace quorvel::test {

CapturedStream::CapturedStream(int fd) : fd_(fd) {
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  memory_ = ::memfd_create("captured-stream", MFD_CLOEXEC);
  if (saved_ < 0 || memory_ < 0 || ::dup2(memory_, fd_) < 0) ADD_FAILURE() << "cannot capture fd " << fd_;
}

CapturedStream::~CapturedStream() {
  std::fflush(nullptr);
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  if (memory_ >= 0) ::close(memory_);
}

std::string CapturedStream::text() const {
  std::fflush(nullptr);
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so the redirected descriptor keeps appending
    // where it was, and repeated calls return everything written so far.
    ssize_t n = ::pread(memory_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return content;
}

}  // namespace quorvel::test
