// Catching what this test process writes to one of its own descriptors
// (standard output or error) for a while: the descriptor points at a memory
// file until the object goes out of scope.
#pragma once

#include <string>

namespace quorvel::test {

class CapturedStream {
 public:
  explicit CapturedStream(int fd);
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Everything written to the descriptor since the capture began.
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  int memory_ = -1;
};

}  // namespace quorvel::test
