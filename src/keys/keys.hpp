// The device's key pair. The private key lives in "{state_dir}/wg_private.key";
// the public key is derived from it by the key tool at every start.
#pragma once

#include "platform/error.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace quorvel {

struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// Reads the key file, or makes and stores a new key when it cannot be read.
asio::awaitable<Result<KeyPair>> load_or_create(const std::string& state_dir);
// "awg" "genkey".
asio::awaitable<Result<std::string>> awg_genkey();
// "awg" "pubkey", the private key on its standard input.
asio::awaitable<Result<std::string>> awg_pubkey(const std::string& private_key);

}  // namespace quorvel
