#include "Sha256.h"

#include "Platform.h"
#include "Posix.h"
#include "Text.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <vector>

namespace {

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The algorithm object, fetched once: an implicit fetch by EVP_sha256() at
// every init costs a lock and a lookup.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm ? algorithm : EVP_sha256();
}

}  // namespace

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> md{EVP_MD_CTX_new()};
  // OpenSSL failed a call (only when memory is exhausted): no digest.
  bool failed = false;

  void require(int result) { failed = failed || result != 1; }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { reset(); }

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  context_->failed = !context_->md;
  if (context_->md) context_->require(EVP_DigestInit_ex(context_->md.get(), sha256Algorithm(), nullptr));
}

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && !context_->failed) context_->require(EVP_DigestUpdate(context_->md.get(), data, size));
}

std::string Sha256::hexDigest() const {
  if (context_->failed) return "";
  // Finalising consumes a context: work on a copy so that the stream can go on.
  std::unique_ptr<EVP_MD_CTX, MdContextFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->md.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &size) != 1)
    return "";
  return hexText(digest, size);
}

std::string sha256Hex(const std::string& bytes) {
  Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.hexDigest();
}

Status fileSHA256(const std::string& path, std::string& hex) {
  hex.clear();
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(path, fd); !opened) return opened;
  return descriptorSHA256(fd.get(), path, hex);
}

Status descriptorSHA256(int fd, const std::string& path, std::string& hex) {
  hex.clear();
  platform::AdviseSequentialRead(fd);
  // Large reads keep the system-call count low; hashing, not copying, is
  // the cost (about 1.4 GB/s here with SHA instructions).
  std::vector<unsigned char> buffer(1 << 20);
  Sha256 hasher;
  for (;;) {
    const ssize_t got = posix::readFully(fd, buffer.data(), buffer.size());
    if (got < 0) return posix::failure(errno, "reading " + path);
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < buffer.size()) break;
  }
  hex = hasher.hexDigest();
  if (hex.empty()) return Status::Failure("OpenSSL could not compute the SHA-256 of " + path);
  return Status::Ok();
}

bool isSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
