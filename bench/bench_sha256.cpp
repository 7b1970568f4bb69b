// bench_sha256 [--libsodium] FILE: prints the SHA-256 text of FILE as the
// launcher computes it (libcrypto), or with --libsodium through libsodium's
// portable SHA-256, the engine the launcher does not use, for comparison.
// Exit status 1 when the file cannot be read.
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Sha256.h"

namespace {

int libsodiumDigest(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file || sodium_init() < 0) return 1;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(1 << 20);
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file))
    crypto_hash_sha256_update(&state, buffer.data(), got);
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) return 1;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  std::cout << hex << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--libsodium") return libsodiumDigest(argv[2]);
  if (argc != 2) {
    std::cerr << "usage: bench_sha256 [--libsodium] FILE\n";
    return 2;
  }
  std::string hex;
  if (const Status status = fileSHA256(argv[1], hex); !status) {
    std::cerr << "bench_sha256: " << status.reason() << "\n";
    return 1;
  }
  std::cout << hex << "\n";
  return 0;
}
