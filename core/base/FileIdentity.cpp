/*
 * Takes a file's identity from its status and decides whether a result computed from its bytes may
 * be kept. identityOf and identityAt both go through identityFrom, so the same rule on regular
 * files holds for a descriptor and a path. A caller takes one identity before reading and one
 * after, then passes both to keepable.
 */
#include "FileIdentity.h"

#include "Platform.h"

#include <sstream>

namespace {

// File times come from a clock coarser than this.
constexpr long long kSettleNanoseconds = 100'000'000;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

// The nanoseconds are a plain count, not a decimal fraction: 5 s and 42 ns gives "5.42".
std::string FileIdentity::text(char separator) const {
  std::ostringstream text;
  text << device << separator << inode << separator << size << separator << modified.tv_sec << '.'
       << modified.tv_nsec << separator << changed.tv_sec << '.' << changed.tv_nsec;
  return text.str();
}

std::optional<FileIdentity> identityFrom(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modified = platform::ModificationTime(info);
  identity.changed = platform::StatusChangeTime(info);
  return identity;
}

std::optional<FileIdentity> identityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identityFrom(info);
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identityFrom(info);
}

bool hasSettled(const FileIdentity& identity) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond difference may be negative and is made good by the seconds: from 9 s
  // 950,000,000 ns to 10 s 20,000,000 ns is 1,000,000,000 - 930,000,000 = 70,000,000 ns, not yet
  // settled. A change time ahead of the clock gives a negative age, which also fails.
  const long long age = (static_cast<long long>(now.tv_sec) - identity.changed.tv_sec) * 1'000'000'000LL +
                        (now.tv_nsec - identity.changed.tv_nsec);
  return age >= kSettleNanoseconds;
}

// The clock is read during this call, so call it right after the read; a later call would count
// the wait as age.
bool keepable(const FileIdentity& before, const FileIdentity& after) { return before == after && hasSettled(after); }
