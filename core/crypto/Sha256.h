// SHA-256 of files and streams, through OpenSSL's libcrypto (which uses the
// processor's SHA instructions where it has them). The text form is 64
// lowercase hexadecimal digits, the form of a manifest entry's "sha256".
#pragma once

#include "Status.h"

#include <cstddef>
#include <memory>
#include <string>

// A SHA-256 computed piece by piece, e.g. over a download as its bytes
// arrive. One object per stream; not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes to the hashed stream.
  void update(const void* data, std::size_t size);
  // The digest of every byte added so far, as 64 lowercase hex digits. The
  // object can go on taking bytes afterwards: the digest covers the stream
  // up to this call. The empty text when OpenSSL failed (only when memory is
  // exhausted): it matches no digest.
  std::string hexDigest() const;
  // Starts over with an empty stream.
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 text of `bytes` (empty as hexDigest's can be).
std::string sha256Hex(const std::string& bytes);

// Puts the SHA-256 text of the regular file at `path` into `hex`. A file
// that cannot be opened or read to its end (missing, a folder, a read
// error) is a failure naming the path, and `hex` is left empty. Blocks the
// calling thread while it reads.
Status fileSHA256(const std::string& path, std::string& hex);

// The same for the file open at `fd`, read from its current offset to its
// end; `path` only names it in a failure.
Status descriptorSHA256(int fd, const std::string& path, std::string& hex);

// True when `text` has the form of a SHA-256 text: exactly 64 characters,
// each 0-9 or a-f. Uppercase digits do not count (texts are compared byte
// for byte).
bool isSha256Text(const std::string& text);
