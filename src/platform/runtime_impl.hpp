/*
 * Runs one coroutine on the main loop until its completion handler stores the value or exception
 * and stops the loop, then shuts the workers down.
 */
#pragma once

#include <asio/co_spawn.hpp>

#include <exception>
#include <optional>

namespace quorvel {

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    main_.stop();
  });
  main_.run();
  // Without restart, a later run of main_ after the stop would return at once.
  main_.restart();
  shutdown();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace quorvel
