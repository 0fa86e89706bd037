#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace quorvel {

Error Error::os(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  Error error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
  error.os_code_ = errnum;
  return error;
}

Error Error::last_os() { return os(errno); }

std::string Error::render() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace quorvel
