#include "Sha256.h"

#include "Posix.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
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

// Failing to allocate or initialise a digest context leaves nothing sensible
// to do; it only happens when memory is exhausted.
void require(int result, const char* what) {
  if (result != 1) throw std::runtime_error(std::string("OpenSSL failed to ") + what + " a SHA-256 context");
}

std::string hexOf(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, MdContextFree> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md) throw std::bad_alloc();
  reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() { require(EVP_DigestInit_ex(context_->md.get(), sha256Algorithm(), nullptr), "start"); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) require(EVP_DigestUpdate(context_->md.get(), data, size), "update");
}

std::string Sha256::hexDigest() const {
  // Finalising consumes a context: work on a copy so that the stream can go on.
  std::unique_ptr<EVP_MD_CTX, MdContextFree> copy(EVP_MD_CTX_new());
  if (!copy) throw std::bad_alloc();
  require(EVP_MD_CTX_copy_ex(copy.get(), context_->md.get()), "copy");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  require(EVP_DigestFinal_ex(copy.get(), digest, &size), "finish");
  return hexOf(digest, size);
}

std::string sha256Hex(const std::string& bytes) {
  Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.hexDigest();
}

Status fileSHA256(const std::string& path, std::string& hex) {
  hex.clear();
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posix::failure(errno, "opening " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return posix::failure(errno, "reading " + path);
  if (!S_ISREG(info.st_mode)) return Status::Failure(path + " is not a regular file");
  return descriptorSHA256(fd.get(), path, hex);
}

Status descriptorSHA256(int fd, const std::string& path, std::string& hex) {
  hex.clear();
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Large reads keep the system-call count low; hashing, not copying, is
  // the cost (about 1.4 GB/s here with SHA instructions).
  std::vector<unsigned char> buffer(1 << 20);
  Sha256 hasher;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return posix::failure(errno, "reading " + path);
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
  hex = hasher.hexDigest();
  return Status::Ok();
}

bool isSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
