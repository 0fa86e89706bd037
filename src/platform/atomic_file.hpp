// Writing a file so that readers and crashes only ever see the old content or
// the new one: a temporary file beside it, written, flushed to disk, then
// renamed over the path.
#pragma once

#include "platform/error.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel {

// Replaces `path` with `content`, the file ending up with `mode` (0600 for
// secrets). On failure the previous file is untouched and the temporary file
// is removed; the error is the OS error of the step that failed.
Result<void> write_file_atomic(const std::string& path, std::string_view content, mode_t mode);

// Creates `dir` and its missing ancestors (0777 less the umask). An existing
// directory is fine. An empty path is the current directory.
Result<void> create_directories(const std::string& dir);

// Reads a whole file. The error is the OS error.
Result<std::string> read_file(const std::string& path);

}  // namespace quorvel
