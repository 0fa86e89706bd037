// quorveld: the daemon's entry. Start-up runs strictly in this order, so that
// no command can arrive before the key pair exists and the Engine is built:
// SIGPIPE ignored; the runtime; the logger; the configuration; the key pair;
// the control-server client, the tunnel backend and the Engine; the one
// listening line; the socket server, which runs until it fails.
//
// The daemon handles no signal and has no orderly shutdown: it runs until it
// is killed, or until its main task fails, which ends it with "Error: " and
// exit status 1.

#include "client/control_client.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "keys/keys.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "rpc/server.hpp"
#include "tunnel/awg/awg_tunnel.hpp"

#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace {

using namespace quorvel;

// The exit status of a configuration that cannot be used (sysexits'
// EX_CONFIG), so that a service manager can tell it from a run-time failure
// and not restart in a loop.
constexpr int exit_bad_config = 78;
constexpr int exit_failure = 1;

// How the main task ended: it only ever ends by failing.
struct Ending {
  int status = exit_failure;
  std::string message;
};

// Every connection holds a descriptor: allow as many as the hard limit does.
void raise_open_file_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

asio::awaitable<Ending> main_task(Runtime& runtime) {
  log::install();

  Result<Config> config = Config::from_env();
  if (!config) co_return Ending{exit_bad_config, config.error().render()};

  Result<KeyPair> keys = co_await load_or_create(config->state_dir);
  if (!keys) co_return Ending{exit_failure, keys.error().render()};

  ControlClient client(HttpClient::create(), config->control_url);
  std::unique_ptr<TunnelBackend> tunnel = std::make_unique<AwgTunnel>(config->iface);
  auto engine = std::make_shared<Engine>(std::move(client), std::move(tunnel), config->state_dir,
                                         std::move(keys).value());

  log::write(log::Level::info, "quorveld", fmt::format("quorveld listening on {}", config->socket_path));

  Result<void> served =
      co_await rpc::serve(config->socket_path, std::move(engine), [&runtime] { return runtime.next_worker(); });
  co_return Ending{exit_failure, served ? std::string("the socket server stopped") : served.error().render()};
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return exit_failure;
  }

  Ending ending;
  try {
    // block_on shuts the runtime down before it returns, so no connection
    // task writes anything after the line below.
    ending = runtime->block_on(main_task(*runtime));
  } catch (const std::exception& e) {
    runtime->shutdown();
    ending = Ending{exit_failure, e.what()};
  }
  std::fprintf(stderr, "Error: %s\n", ending.message.c_str());
  return ending.status;
}
