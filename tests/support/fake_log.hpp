// Reading the record that the tool fakes in tests/fakes keep of their runs
// (the format is described in tests/fakes/README.md).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// The private key that the fake "awg genkey" prints by default, and the
// public key that the fake "awg pubkey" derives from it.
inline constexpr const char* kFakePrivateKey = "qI9KczZGf+5OVbFExBR1YlhwsExoXMT6ZHXzimAbfkQ=";
inline constexpr const char* kFakePublicKey = "gYePFYeqJMkPCnBZHTu2bpPRwgLuZSfppGPbLcnS8ZM=";

struct FakeRun {
  std::vector<std::string> argv;           // program name first
  std::optional<std::string> input;        // what it read on standard input, if it read it
  std::optional<std::string> userspace;    // WG_QUICK_USERSPACE_IMPLEMENTATION, if set
  // The program name and arguments joined by blanks: "awg-quick up /etc/x.conf".
  std::string command() const;
};

// Every run recorded in `log_path`, oldest first; an absent file is no runs.
std::vector<FakeRun> read_fake_log(const std::string& log_path);

}  // namespace quorvel::test
