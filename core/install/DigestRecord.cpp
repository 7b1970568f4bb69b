#include "DigestRecord.h"

#include "Posix.h"
#include "Sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <sstream>

namespace {

// What identifies one version of a file's content.
std::string identityOf(const struct stat& info) {
  std::ostringstream text;
  text << "v1 " << info.st_dev << ' ' << info.st_ino << ' ' << info.st_size << ' ' << info.st_mtim.tv_sec << '.'
       << info.st_mtim.tv_nsec << ' ' << info.st_ctim.tv_sec << '.' << info.st_ctim.tv_nsec;
  return text.str();
}

bool sameVersion(const struct stat& a, const struct stat& b) { return identityOf(a) == identityOf(b); }

// True when the file's last change lies well before the current time (and
// not after it, as after the clock was set back).
bool settled(const struct stat& info) {
  constexpr long long kSettleNanoseconds = 100'000'000;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long age = (static_cast<long long>(now.tv_sec) - info.st_ctim.tv_sec) * 1'000'000'000LL +
                        (now.tv_nsec - info.st_ctim.tv_nsec);
  return age >= kSettleNanoseconds;
}

// The digest recorded for `identity`, or "" when the record does not
// describe it.
std::string recordedDigest(const std::string& file, const std::string& identity) {
  std::string record;
  if (!posix::readSmallFile(digestRecordPath(file), 512, record).ok()) return "";
  // "<identity> <sha256>\n"
  if (record.size() != identity.size() + 1 + 64 + 1 || record.compare(0, identity.size(), identity) != 0 ||
      record[identity.size()] != ' ' || record.back() != '\n')
    return "";
  const std::string digest = record.substr(identity.size() + 1, 64);
  return isSha256Text(digest) ? digest : "";
}

}  // namespace

std::string digestRecordPath(const std::string& file) { return file + ".sha256-record"; }

Status recordedFileSHA256(const std::string& file, std::string& hex, bool* fromRecord) {
  hex.clear();
  if (fromRecord) *fromRecord = false;
  posix::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return posix::failure(errno, "opening " + file);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return posix::failure(errno, "reading " + file);
  if (!S_ISREG(before.st_mode)) return Status::Failure(file + " is not a regular file");

  const std::string identity = identityOf(before);
  if (std::string digest = recordedDigest(file, identity); !digest.empty()) {
    hex = digest;
    if (fromRecord) *fromRecord = true;
    return Status::Ok();
  }

  // Hashed through the descriptor already open, so that the identity read
  // above belongs to the bytes hashed.
  std::string digest;
  if (Status hashed = descriptorSHA256(fd.get(), file, digest); !hashed) return hashed;
  struct stat after {};
  // A file written to while it was read has no single digest to record, and
  // neither has one changed in the last moments: file times come from a
  // coarse clock (a few milliseconds), so a change in the same tick as the
  // last one could leave the identity as it is. Such a file is recorded at
  // a later start.
  if (::fstat(fd.get(), &after) == 0 && sameVersion(before, after) && settled(after))
    (void)posix::writeFileAtomically(digestRecordPath(file), identity + " " + digest + "\n");
  hex = digest;
  return Status::Ok();
}
