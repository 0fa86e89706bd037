// Changing this test process's environment for the length of a scope, and
// search paths that put the project's tool fakes or stand-ins first.
#pragma once

#include <optional>
#include <string>

namespace quorvel::test {

// Sets (or, with nullopt, removes) one variable; the old state comes back
// when the object goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// `dir` + ":" + the current PATH.
std::string path_with(const std::string& dir);
// The folders come from the build (compile definitions of the test programs).
#ifdef QUORVEL_FAKES_DIR
// The scriptable fakes of awg and awg-quick first on PATH (tests/fakes).
inline std::string path_with_fakes() { return path_with(QUORVEL_FAKES_DIR); }
// The working stand-ins of the AmneziaWG tools first on PATH (tools/awg).
inline std::string path_with_standins() { return path_with(QUORVEL_STANDINS_DIR); }
#endif

}  // namespace quorvel::test
