#include "platform/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quorvel {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// Keeps a descriptor clear of 0, 1 and 2. When the daemon runs with a
// standard stream closed, a new pipe can land there, and dup2 onto the same
// number would then leave it close-on-exec, closing it in the child.
Result<FileDescriptor> above_standard_streams(FileDescriptor fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::last_os();
  return FileDescriptor(moved);
}

// `parent_reads`: which end the parent keeps; that end is made non-blocking.
Result<Pipe> make_pipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  FileDescriptor& child_end = parent_reads ? pipe.write_end : pipe.read_end;
  FileDescriptor& parent_end = parent_reads ? pipe.read_end : pipe.write_end;
  auto moved = above_standard_streams(std::move(child_end));
  if (!moved) return std::move(moved).error();
  child_end = std::move(*moved);
  int flags = ::fcntl(parent_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent_end.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error::last_os();
  return pipe;
}

// The caller's environment, with the command's variables added or replacing
// those of the same name.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : command.env) {
      if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's attribute objects, and the child's ends of the pipes, which
// the parent holds only until the child has been started.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  std::vector<FileDescriptor> child_ends;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets up the child's standard output or error. Returns the parent's end of
// a pipe, or an invalid descriptor when the stream is inherited or discarded.
Result<FileDescriptor> plan_output(SpawnSetup& setup, Output mode, int target) {
  if (mode == Output::inherit) return FileDescriptor();
  if (mode == Output::discard) {
    if (int e = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0)) {
      return Error::os(e);
    }
    return FileDescriptor();
  }
  auto pipe = make_pipe(/*parent_reads=*/true);
  if (!pipe) return std::move(pipe).error();
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, pipe->write_end.get(), target)) {
    return Error::os(e);
  }
  setup.child_ends.push_back(std::move(pipe->write_end));
  return std::move(pipe->read_end);
}

Result<FileDescriptor> plan_input(SpawnSetup& setup, const std::optional<std::string>& input) {
  if (!input) return FileDescriptor();
  auto pipe = make_pipe(/*parent_reads=*/false);
  if (!pipe) return std::move(pipe).error();
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, pipe->read_end.get(), STDIN_FILENO)) {
    return Error::os(e);
  }
  setup.child_ends.push_back(std::move(pipe->read_end));
  return std::move(pipe->write_end);
}

// The daemon ignores SIGPIPE, and an ignored signal stays ignored across
// exec; the tools expect the default. The signal mask is cleared as well,
// whatever the spawning thread had blocked.
Result<void> plan_signals(SpawnSetup& setup) {
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  int e = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (!e) e = posix_spawnattr_setsigmask(&setup.attributes, &empty);
  if (!e) e = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (e) return Error::os(e);
  return ok();
}

}  // namespace

Result<Spawned> spawn(const Command& command) {
  SpawnSetup setup;
  Spawned child;

  auto input = plan_input(setup, command.input);
  if (!input) return std::move(input).error();
  child.input = std::move(*input);
  auto out = plan_output(setup, command.out, STDOUT_FILENO);
  if (!out) return std::move(out).error();
  child.out = std::move(*out);
  auto err = plan_output(setup, command.err, STDERR_FILENO);
  if (!err) return std::move(err).error();
  child.err = std::move(*err);
  if (auto signals = plan_signals(setup); !signals) return signals.error();

  std::vector<std::string> argument_texts;
  argument_texts.push_back(command.program);
  argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> environment_texts = child_environment(command);
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);

  // posix_spawnp reports a failed exec (no such program, not executable) as
  // its return value.
  int e = ::posix_spawnp(&child.pid, command.program.c_str(), &setup.actions, &setup.attributes,
                         argv.data(), envp.data());
  if (e != 0) return Error::os(e);
  return child;
}

}  // namespace quorvel
