#include "keys/keys.hpp"

#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace quorvel {
namespace {

// Tool output as text: valid UTF-8, white space at both ends removed.
Result<std::string> output_text(const std::string& bytes) {
  if (auto bad = utf8_error(bytes)) return std::move(*bad);
  return std::string(trim_unicode_whitespace(bytes));
}

}  // namespace

asio::awaitable<Result<std::string>> awg_genkey() {
  Command command;
  command.program = "awg";
  command.args = {"genkey"};
  command.out = Output::capture;
  // Captured only to keep the tool's complaints off the daemon's output.
  command.err = Output::capture;
  auto done = co_await run(std::move(command));
  if (!done) co_return std::move(done).error();
  if (!done->success()) co_return Error("awg genkey failed");
  co_return output_text(done->out);
}

asio::awaitable<Result<std::string>> awg_pubkey(const std::string& private_key) {
  // The private key travels only on the tool's standard input, exactly as
  // stored, without a line feed. The exit status is not examined: whatever
  // the tool printed is the public key, empty included.
  Command command;
  command.program = "awg";
  command.args = {"pubkey"};
  command.input = private_key;
  command.out = Output::capture;
  auto done = co_await run(std::move(command));
  if (!done) co_return std::move(done).error();
  co_return output_text(done->out);
}

asio::awaitable<Result<KeyPair>> load_or_create(const std::string& state_dir) {
  const std::string key_path = state_dir + "/wg_private.key";

  // Any failure to read the key file as text (missing, unreadable, a
  // directory, not UTF-8) means: make a new key.
  auto stored = read_file(key_path);
  if (stored && is_utf8(*stored)) {
    std::string private_key(trim_unicode_whitespace(*stored));
    auto public_key = co_await awg_pubkey(private_key);
    if (!public_key) co_return std::move(public_key).error();
    co_return KeyPair{std::move(private_key), std::move(*public_key)};
  }

  auto private_key = co_await awg_genkey();
  if (!private_key) co_return std::move(private_key).error();
  auto public_key = co_await awg_pubkey(*private_key);
  if (!public_key) co_return std::move(public_key).error();

  // The state directory itself is the key file's parent; an empty one
  // stands for the root directory, which exists.
  if (auto made = create_directories(state_dir); !made) co_return made.error();
  // Written atomically: a crash or a full disk leaves the old file or the
  // whole new key, never a truncated one.
  if (auto written = write_file_atomic(key_path, *private_key, 0600); !written) co_return written.error();
  co_return KeyPair{std::move(*private_key), std::move(*public_key)};
}

}  // namespace quorvel
