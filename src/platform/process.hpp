// Child processes: a program found on the search path, started with
// arguments and added environment variables, each standard stream inherited,
// captured or fed; its exit awaited on the event loop (pidfd), never by
// blocking a thread.
#pragma once

#include "platform/error.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

enum class Output { inherit, capture, discard };

struct Command {
  std::string program;                                      // looked up on PATH
  std::vector<std::string> args;                            // without the program name
  std::vector<std::pair<std::string, std::string>> env;     // added to or replacing the daemon's
  std::optional<std::string> input;                         // fed, then closed; nullopt: inherited
  Output out = Output::inherit;
  Output err = Output::inherit;
};

struct Completed {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // captured standard output, if asked for
  std::string err;      // captured standard error, if asked for
  // A normal exit with status 0.
  bool success() const;
};

// Starts the command and waits for it to exit and for its captured streams to
// reach their end. A program that cannot be started gives the OS error
// ("No such file or directory (os error 2)"). A failed write of `input` gives
// that write's OS error, or "write zero" when no progress can be made.
asio::awaitable<Result<Completed>> run(Command command);

}  // namespace quorvel
