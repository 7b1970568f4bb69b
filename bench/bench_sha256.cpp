// bench_sha256 [--libsodium | --recorded] FILE: prints the SHA-256 text of
// FILE as the launcher computes it (libcrypto), or with --libsodium through
// libsodium's portable SHA-256, the engine the launcher does not use, for
// comparison, or with --recorded as an unchanged file's digest is found at a
// warm start (FileDigests.h: from the record beside it once it has one).
// Exit status 1 when the file cannot be read.
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "FileDigests.h"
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
  const bool recorded = argc == 3 && std::string(argv[1]) == "--recorded";
  if (argc != 2 && !recorded) {
    std::cerr << "usage: bench_sha256 [--libsodium | --recorded] FILE\n";
    return 2;
  }
  std::string hex;
  const Status status = recorded ? recordedFileSHA256(argv[2], hex) : fileSHA256(argv[1], hex);
  if (!status) {
    std::cerr << "bench_sha256: " << status.reason() << "\n";
    return 1;
  }
  std::cout << hex << "\n";
  return 0;
}
