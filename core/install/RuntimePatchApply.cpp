#include "RuntimePatchApply.h"

#include "Posix.h"
#include "Sha256.h"
#include "UnpackTree.h"
#include "ZipExtract.h"
#include "ZstdDelta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

namespace {

using posix::UniqueFd;
using Entry = RuntimePatchEntry;
using Write = std::function<Status(const char*, std::size_t)>;

constexpr char kTitle[] = "Unpacking Java runtime";

// The file an entry is made in before it is renamed into place: a new
// temporary file beside the staging name (posix::createTemporary) given the
// mode unpacking gives the entry's file, its bytes hashed as they are
// written, removed unless it was renamed.
class StagedFile {
 public:
  explicit StagedFile(const std::string& staging) : staging_(staging) {}
  ~StagedFile() {
    if (!path_.empty()) {
      fd_.reset();
      (void)posix::removeFile(path_);
    }
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Status open(mode_t recordedMode) {
    posix::TemporaryFile made = posix::createTemporary(staging_);
    if (!made.fd) return posix::failure(errno, "creating a temporary file beside " + staging_);
    fd_ = std::move(made.fd);
    path_ = std::move(made.name);
    // Made for its owner alone; renamed into place, it keeps this mode.
    if (::fchmod(fd_.get(), UnpackTree::createdMode(recordedMode)) != 0)
      return posix::failure(errno, "setting the mode of " + path_);
    return Status::Ok();
  }

  // Appends `size` bytes; a failure here is the disk's.
  Status write(const char* data, std::size_t size) {
    digest_.update(data, size);
    if (!posix::writeAll(fd_.get(), data, size)) return posix::failure(errno, "writing " + path_);
    return Status::Ok();
  }

  // Closes the file: whether it holds what was written.
  Status close() {
    if (!fd_.close()) return posix::failure(errno, "writing " + path_);
    return Status::Ok();
  }

  std::string digest() const { return digest_.hexDigest(); }

  // Renames it into the place of `name`: it is no longer this one's.
  Status commit(UnpackTree& tree, const std::string& name) {
    if (Status placed = tree.replaceWith(name, path_); !placed) return placed;
    path_.clear();
    return Status::Ok();
  }

 private:
  const std::string& staging_;
  std::string path_;  // the temporary file, once made and until renamed
  UniqueFd fd_;
  Sha256 digest_;
};

// The compressed data of one zip entry turned into its content as it
// arrives: stored (method 0) or deflated (method 8, raw deflate).
class EntryInflater {
 public:
  static bool supports(int method) { return method == 0 || method == 8; }

  explicit EntryInflater(int method) : deflated_(method == 8) {
    if (deflated_) ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~EntryInflater() {
    if (deflated_ && ready_) inflateEnd(&stream_);
  }
  EntryInflater(const EntryInflater&) = delete;
  EntryInflater& operator=(const EntryInflater&) = delete;

  Status feed(const char* data, std::size_t size, const Write& write) {
    if (!deflated_) return write(data, size);
    if (!ready_) return Status::Failure("zlib could not start inflating", ENOMEM);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
      if (ended_) return Status::Failure("data follows the end of its deflated stream");
      char out[64 * 1024];
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = sizeof out;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return Status::Failure("its deflated data is damaged");
      ended_ = status == Z_STREAM_END;
      if (const std::size_t made = sizeof out - stream_.avail_out; made > 0) {
        if (Status written = write(out, made); !written) return written;
      }
    }
    return Status::Ok();
  }

  Status finish() const {
    if (deflated_ && !ended_) return Status::Failure("its deflated data is cut short");
    return Status::Ok();
  }

 private:
  bool deflated_;
  bool ready_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

class Application {
 public:
  Application(const RuntimePatch& patch, int patchFd, const std::string& patchPath, const std::string& unpackFolder,
              const std::string& staging, RangeSource& archive, ProgressSink& progress, RuntimePatchReport& report)
      : patch_(patch),
        patchFd_(patchFd),
        patchPath_(patchPath),
        tree_(unpackFolder),
        staging_(staging),
        archive_(archive),
        progress_(progress),
        report_(report) {}

  Status run();

 private:
  class RepairSink;
  Status applyFile(const Entry& entry);
  Status applyLink(const Entry& entry);
  Status makeFromPatch(const Entry& entry, const posix::MappedFile* base, bool& made);
  Status fetchTheRest();
  Status makeEmpty(const Entry& entry);

  const RuntimePatch& patch_;
  int patchFd_;
  const std::string& patchPath_;
  UnpackTree tree_;
  const std::string& staging_;
  RangeSource& archive_;
  ProgressSink& progress_;
  RuntimePatchReport& report_;
  std::vector<const Entry*> toFetch_;
};

Status Application::run() {
  const int total = static_cast<int>(patch_.entries.size());
  int done = 0;
  for (const Entry& entry : patch_.entries) {
    Status applied;
    switch (entry.kind) {
      case Entry::Kind::Folder:
        applied = tree_.makeFolder(entry.name, entry.mode);
        break;
      case Entry::Kind::Link:
        applied = applyLink(entry);
        break;
      case Entry::Kind::File:
        applied = applyFile(entry);
        break;
    }
    if (!applied) return applied;
    const int percent = unpackPercent(++done, total);
    if (!progress_.Update(percent, std::string(kTitle) + "... (" + std::to_string(percent) + "%)"))
      return Status::Cancelled();
  }
  return fetchTheRest();
}

Status Application::applyLink(const Entry& entry) {
  // A link that points where it should is what unpacking would make again.
  if (Status inside = tree_.checkName(entry.name); !inside) return inside;
  std::string present;
  if (tree_.readLink(entry.name, present) && present == entry.linkTarget) return Status::Ok();
  return tree_.makeLink(entry.name, entry.linkTarget);
}

Status Application::applyFile(const Entry& entry) {
  if (Status inside = tree_.checkName(entry.name); !inside) return inside;
  UniqueFd installed;
  std::string digest;
  struct stat info {};
  // What is there counts by its bytes alone: anything that cannot be
  // opened or read as a regular file is as good as missing.
  const bool readable = tree_.openExisting(entry.name, installed) && ::fstat(installed.get(), &info) == 0 &&
                        descriptorSHA256(installed.get(), tree_.target(entry.name), digest);
  if (readable && digest == entry.sha256) {
    if (Status given = tree_.giveMode(entry.name, installed.get(), entry.mode); !given) return given;
    ++report_.kept;
    return Status::Ok();
  }
  bool made = false;
  if (entry.how == Entry::How::New) {
    if (Status status = makeFromPatch(entry, nullptr, made); !status) return status;
  } else if (entry.how == Entry::How::Delta && readable && digest == entry.baseSha256) {
    posix::MappedFile base;
    if (posix::MappedFile::map(installed.get(), static_cast<std::uint64_t>(info.st_size), tree_.target(entry.name),
                               base)) {
      if (Status status = makeFromPatch(entry, &base, made); !status) return status;
    }
  }
  if (made) {
    ++report_.made;
  } else if (entry.size == 0) {
    return makeEmpty(entry);
  } else {
    toFetch_.push_back(&entry);
  }
  return Status::Ok();
}

// Decodes the entry's frame into the staging file and puts it in place when
// it has the entry's SHA-256. `made` false (and Ok) when the patch could not
// make it: its data does not decode, or not to that file. A failure is the
// disk's, or the tree's.
Status Application::makeFromPatch(const Entry& entry, const posix::MappedFile* base, bool& made) {
  made = false;
  StagedFile staged(staging_);
  if (Status opened = staged.open(entry.mode); !opened) return opened;
  Status writeFailure;
  const Status decoded = decodeZstdFrame(
      patchFd_, patchPath_, patch_.dataStart + entry.dataOffset, entry.dataLength, base, entry.size,
      [&](const char* data, std::size_t size) {
        writeFailure = staged.write(data, size);
        return writeFailure;
      });
  if (!writeFailure) return writeFailure;
  if (!decoded) return Status::Ok();
  if (Status closed = staged.close(); !closed) return closed;
  if (staged.digest() != entry.sha256) return Status::Ok();
  if (Status placed = staged.commit(tree_, entry.name); !placed) return placed;
  made = true;
  return Status::Ok();
}

Status Application::makeEmpty(const Entry& entry) {
  StagedFile staged(staging_);
  if (Status opened = staged.open(entry.mode); !opened) return opened;
  if (Status closed = staged.close(); !closed) return closed;
  if (staged.digest() != entry.sha256)
    return Status::Failure("the patch says the empty file " + entry.name + " has the SHA-256 " + entry.sha256);
  if (Status placed = staged.commit(tree_, entry.name); !placed) return placed;
  ++report_.made;
  return Status::Ok();
}

// Takes the fetched bytes of the "to" archive: each entry's compressed data
// from its first byte to its last, inflated into a staging file of its own,
// checked and renamed into place once its last byte arrived. Entries come
// in any order and side by side (their ranges are fetched together); the
// bytes of one entry in order.
class Application::RepairSink : public RangeSink {
 public:
  RepairSink(Application& application, std::vector<const Entry*> entries)
      : application_(application), entries_(std::move(entries)), making_(entries_.size()) {}

  Status write(std::uint64_t offset, const char* data, std::size_t size) override {
    const std::uint64_t end = offset + size;
    // The first entry that ends after `offset`; bytes of a coalesced range
    // between two entries are skipped.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), offset, [](std::uint64_t value, const Entry* entry) {
      return value < entry->archiveOffset + entry->archiveLength;
    });
    for (; at != entries_.end() && (*at)->archiveOffset < end; ++at) {
      const Entry& entry = **at;
      Making& making = making_[static_cast<std::size_t>(at - entries_.begin())];
      const std::uint64_t from = std::max(offset, entry.archiveOffset);
      const std::uint64_t to = std::min(end, entry.archiveOffset + entry.archiveLength);
      if (making.done) continue;
      if (!making.staged) {
        if (from != entry.archiveOffset)
          return Status::Failure("the server's ranges of " + entry.name + " do not start at its first byte");
        if (Status started = start(entry, making); !started) return started;
      }
      if (from != making.next)
        return Status::Failure("the server sent the bytes of " + entry.name + " out of order");
      if (Status fed = making.inflater->feed(data + (from - offset), static_cast<std::size_t>(to - from),
                                             [&](const char* bytes, std::size_t count) {
                                               return making.staged->write(bytes, count);
                                             });
          !fed)
        return Status::Failure(entry.name + " fetched from the archive: " + fed.reason(), fed.error());
      making.next = to;
      if (to == entry.archiveOffset + entry.archiveLength) {
        if (Status finished = finish(entry, making); !finished) return finished;
      }
    }
    return Status::Ok();
  }

  // Every entry was made.
  bool complete() const { return done_ == entries_.size(); }

 private:
  // An entry on its way: its staging file and inflater while bytes arrive.
  struct Making {
    std::unique_ptr<StagedFile> staged;
    std::unique_ptr<EntryInflater> inflater;
    std::uint64_t next = 0;  // the archive offset of its next byte
    bool done = false;
  };

  Status start(const Entry& entry, Making& making) {
    making.staged = std::make_unique<StagedFile>(application_.staging_);
    making.inflater = std::make_unique<EntryInflater>(entry.archiveMethod);
    making.next = entry.archiveOffset;
    return making.staged->open(entry.mode);
  }

  Status finish(const Entry& entry, Making& making) {
    making.done = true;
    if (Status ended = making.inflater->finish(); !ended)
      return Status::Failure(entry.name + " fetched from the archive: " + ended.reason());
    making.inflater.reset();
    if (Status closed = making.staged->close(); !closed) return closed;
    if (making.staged->digest() != entry.sha256)
      return Status::Failure(entry.name + " fetched from the archive has the SHA-256 " + making.staged->digest() +
                             ", the patch says " + entry.sha256);
    if (Status placed = making.staged->commit(application_.tree_, entry.name); !placed) return placed;
    making.staged.reset();
    ++done_;
    return Status::Ok();
  }

  Application& application_;
  std::vector<const Entry*> entries_;  // by their offset in the archive
  std::vector<Making> making_;         // one per entry
  std::size_t done_ = 0;
};

Status Application::fetchTheRest() {
  if (toFetch_.empty()) return Status::Ok();
  std::sort(toFetch_.begin(), toFetch_.end(),
            [](const Entry* a, const Entry* b) { return a->archiveOffset < b->archiveOffset; });
  std::uint64_t bytes = 0;
  std::vector<ByteRange> ranges;
  for (const Entry* entry : toFetch_) {
    if (!EntryInflater::supports(entry->archiveMethod) || entry->archiveLength == 0)
      return Status::Failure(entry->name + " is not what the patch expects, and the patch does not say where the "
                                           "archive holds it in a form that can be fetched");
    if (!ranges.empty() && entry->archiveOffset < ranges.back().end)
      return Status::Failure("the patch places two files at the same bytes of the archive");
    ranges.push_back({entry->archiveOffset, entry->archiveOffset + entry->archiveLength});
    bytes += entry->archiveLength;
  }
  if (static_cast<double>(bytes) > kMaxRuntimeRepairShare * static_cast<double>(patch_.to.size))
    return Status::Failure(std::to_string(toFetch_.size()) + " files are not what the patch expects: fetching them "
                           "would cost " + std::to_string(bytes) + " of the archive's " +
                           std::to_string(patch_.to.size) + " bytes");
  RepairSink sink(*this, toFetch_);
  archive_.willFetch(bytes);
  if (Status fetched = archive_.fetch(ranges, sink); !fetched) return fetched;
  if (!sink.complete()) return Status::Failure("the server left the archive's ranges short");
  report_.fetched += toFetch_.size();
  report_.fetchedBytes += bytes;
  return Status::Ok();
}

}  // namespace

Status applyRuntimePatch(const RuntimePatch& patch, int patchFd, const std::string& patchPath,
                         const std::string& unpackFolder, const std::string& staging, RangeSource& archive,
                         ProgressSink& progress, RuntimePatchReport* report) {
  RuntimePatchReport own;
  return Application(patch, patchFd, patchPath, unpackFolder, staging, archive, progress, report ? *report : own).run();
}
