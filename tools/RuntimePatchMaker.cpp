/*
 * Compares two zip archives and writes one file holding what is needed to turn the unpacked old
 * archive into the new one. A first pass over the old archive records kind, hash and position by
 * name. A pass over the new archive then builds the entry list in archive order, while Encoder
 * compresses the changed and added files in parallel. Frames are joined only once encoding is
 * over, because the head goes in front of them and needs their offsets and lengths. The old
 * archive's reader is shared with OldContents, so the first pass must be finished before a delta
 * base is read.
 */
#include "RuntimePatchMaker.h"

#include "Crc.h"
#include "Posix.h"
#include "Sha256.h"
#include "ZipDirectory.h"
#include "ZipReader.h"
#include "ZstdDelta.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Kind = ZipItemHeader::Kind;

// An error number from the reader takes precedence over its text. The text is added only when
// there is one, so the message does not end in a bare colon.
Status cannotRead(const ZipReader& reader, const std::string& what) {
  if (reader.readError()) return posix::failure(reader.readError(), "reading " + reader.path());
  const std::string why = reader.failureText();
  return Status::Failure("cannot read " + what + " of " + reader.path() + (why.empty() ? "" : ": " + why));
}

// The current entry's data, whole.
Status readContent(ZipReader& reader, const std::string& name, std::string& content) {
  content.clear();
  const void* block = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;
  int status;
  while ((status = reader.readBlock(block, size, offset)) > 0) {
    // Blocks must join without a gap or overlap: after 65536 bytes the next offset has to be
    // 65536. Otherwise the bytes would be appended at the wrong place and hashed as if they were
    // the file.
    if (offset != static_cast<std::int64_t>(content.size())) return cannotRead(reader, "the data of " + name);
    content.append(static_cast<const char*>(block), size);
  }
  // Zero is the normal end, so an empty file gives an empty string and success.
  if (status < 0) return cannotRead(reader, "the data of " + name);
  return Status::Ok();
}

// The next entry's header: 1, 0 at the end, or a failure.
Status nextHeader(ZipReader& reader, ZipItemHeader& header, bool& more) {
  const int status = reader.next(header);
  // Set before the checks, so it is false after a failure as well as at the end; the header is
  // looked at only when there is an entry.
  more = status > 0;
  if (status < 0) return cannotRead(reader, "an entry");
  if (more && !header.named) return Status::Failure(reader.path() + " has an entry whose name cannot be read");
  if (more && header.kind == Kind::Link && !header.linked)
    return Status::Failure(reader.path() + ": the link " + header.name + " has no target");
  return Status::Ok();
}

// What the old archive unpacks to, by name: the last entry of a name is
// what a player has on disk.
struct OldEntry {
  Kind kind = Kind::File;
  std::string sha256;
  // Counts folders and links too, because OldContents finds the entry by counting headers.
  std::size_t index = 0;  // its place in the archive
};

// The old archive's files' bytes, read again when a delta needs them. The
// new archive names its files mostly in the old one's order, so the reader
// goes forward and starts over only when asked for one it passed.
class OldContents {
 public:
  explicit OldContents(ZipReader& reader) : reader_(reader) {}

  // Skips headers until the one at `index`. With position_ at 5, asking for 8 passes 5, 6 and 7,
  // reads 8 and leaves position_ at 9; asking for 8 again then starts over.
  Status contentOf(const std::string& name, std::size_t index, std::string& content) {
    // The first request restarts even for index 0, since the pass that listed the entries left
    // this reader at the end.
    if (index < position_ || !started_) {
      if (!reader_.start()) return cannotRead(reader_, "the entries");
      started_ = true;
      position_ = 0;
    }
    ZipItemHeader header;
    for (;;) {
      bool more = false;
      if (Status read = nextHeader(reader_, header, more); !read) return read;
      if (!more) return Status::Failure(reader_.path() + " changed while the patch was made");
      if (position_++ == index) break;
    }
    // The position alone would accept a different entry if the archive was altered between the two
    // passes.
    if (header.name != name) return Status::Failure(reader_.path() + " changed while the patch was made");
    return readContent(reader_, name, content);
  }

 private:
  ZipReader& reader_;
  std::size_t position_ = 0;  // the index of the entry the next header belongs to
  bool started_ = false;
};

Status identify(const std::string& path, RuntimeArchiveId& id) {
  id.crc32 = fileCRC(path);
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(path, fd, &id.size); !opened) return opened;
  // Tested after the opening, so that a file that cannot be opened is reported with that more
  // exact failure.
  if (id.crc32.empty()) return Status::Failure("cannot read " + path);
  return descriptorSHA256(fd.get(), path, id.sha256);
}

// Where the new archive holds each entry's data, by name, in the order the
// entries of a name come: [data offset, compressed length, method].
Status archivePlaces(const std::string& zip, std::map<std::string, std::vector<RuntimePatchEntry>>& places) {
  ZipDirectory directory;
  if (Status read = readZipDirectory(zip, directory); !read) return read;
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(zip, fd); !opened) return opened;
  for (const ZipEntry& entry : directory.entries) {
    RuntimePatchEntry place;
    LocalEntry local;
    // The data offset needs the local header, whose name and extra field can differ in length from
    // the central directory's. An entry where this fails still gets a place with default values,
    // which keeps the later places of the same name in step.
    if (readLocalEntry(fd.get(), entry, local)) {
      place.archiveOffset = local.dataOffset;
      place.archiveLength = entry.compressedSize;
      place.archiveMethod = entry.method;
    }
    places[entry.name].push_back(place);
  }
  return Status::Ok();
}

// Encodes the entries' frames on as many threads as the machine has cores
// (up to four: each holds both versions of a file and libzstd's tables,
// some hundreds of MB for a large file), each frame in its entry's slot.
class Encoder {
 public:
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1, and
  // 16 cores into 4.
  Encoder() : workers_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4)) {}

  // Starts encoding `content` against `base` for the entry at `index`;
  // waits first while every worker is busy.
  Status add(std::size_t index, std::string base, std::string content) {
    // Waits for the oldest job, even if a later one is done, so no more than workers_ jobs hold
    // their files in memory.
    if (running_.size() >= workers_)
      if (Status done = collect(); !done) return done;
    // The task owns both strings, as the caller's copies are gone before it ends. The async policy
    // matters: a deferred task would run only inside get(), one after the other.
    running_.push_back({index, std::async(std::launch::async, [base = std::move(base), content = std::move(content)] {
                          Job::Result result;
                          result.status = encodeZstdFrame(base, content, kRuntimeDeltaLevel, result.frame);
                          return result;
                        })});
    return Status::Ok();
  }

  // Waits for every frame; `frames` gets each in its entry's slot.
  Status finish(std::vector<std::string>& frames) {
    while (!running_.empty())
      if (Status done = collect(); !done) return done;
    // `frames` must already have a slot for each index given to add(); slots of entries without a
    // frame stay empty.
    for (auto& [index, frame] : done_) frames[index] = std::move(frame);
    done_.clear();
    return Status::Ok();
  }

 private:
  struct Job {
    struct Result {
      Status status;
      std::string frame;
    };
    std::size_t index;
    std::future<Result> result;
  };

  Status collect() {
    Job job = std::move(running_.front());
    running_.pop_front();
    Job::Result result = job.result.get();
    if (!result.status) return result.status;
    done_.emplace_back(job.index, std::move(result.frame));
    return Status::Ok();
  }

  unsigned workers_;
  // The future of a std::async task waits for it when destroyed, so leaving early on a failure
  // still blocks until the running jobs end.
  std::deque<Job> running_;
  // Held as pairs because the number of entries is unknown until the new archive has been read.
  std::vector<std::pair<std::size_t, std::string>> done_;
};

}  // namespace

Status makeRuntimePatch(const std::string& oldZip, const std::string& newZip, const std::string& outputPath,
                        RuntimePatchSummary* summary) {
  RuntimePatchSummary own;
  // Lets the code below count without testing for null. The caller's old figures are cleared at
  // once, and a failure can leave partial counts.
  RuntimePatchSummary& made = summary ? *summary : own;
  made = RuntimePatchSummary();
  RuntimePatch patch;
  if (Status identified = identify(oldZip, patch.from); !identified) return identified;
  if (Status identified = identify(newZip, patch.to); !identified) return identified;

  ZipReader old;
  if (Status opened = old.open(oldZip); !opened) return opened;
  if (!old.start()) return cannotRead(old, "the entries");
  std::map<std::string, OldEntry> oldEntries;
  for (std::size_t index = 0;; ++index) {
    ZipItemHeader header;
    bool more = false;
    if (Status read = nextHeader(old, header, more); !read) return read;
    if (!more) break;
    OldEntry& entry = oldEntries[header.name];
    // Sets every field, so a link that follows a file of the same name does not keep that file's
    // hash.
    entry = {header.kind, "", index};
    if (header.kind != Kind::File) continue;
    std::string content;
    if (Status read = readContent(old, header.name, content); !read) return read;
    // Only the hash is kept; holding the contents of a whole runtime would cost far more memory
    // than rereading the changed files.
    entry.sha256 = sha256Hex(content);
  }

  std::map<std::string, std::vector<RuntimePatchEntry>> places;
  if (Status read = archivePlaces(newZip, places); !read) return read;
  ZipReader fresh;
  if (Status opened = fresh.open(newZip); !opened) return opened;
  if (!fresh.start()) return cannotRead(fresh, "the entries");
  OldContents oldContents(old);
  Encoder encoder;
  std::set<std::string> named;
  for (;;) {
    ZipItemHeader header;
    bool more = false;
    if (Status read = nextHeader(fresh, header, more); !read) return read;
    if (!more) break;
    named.insert(header.name);
    RuntimePatchEntry entry;
    entry.name = header.name;
    entry.mode = header.mode;
    if (header.kind == Kind::Folder) {
      entry.kind = RuntimePatchEntry::Kind::Folder;
      ++made.folders;
    } else if (header.kind == Kind::Link) {
      entry.kind = RuntimePatchEntry::Kind::Link;
      entry.linkTarget = header.linkTarget;
      ++made.links;
    } else {
      std::string content;
      if (Status read = readContent(fresh, header.name, content); !read) return read;
      entry.size = content.size();
      entry.sha256 = sha256Hex(content);
      auto& sameName = places[header.name];
      if (!sameName.empty()) {
        // The nth file of a name takes the nth place recorded for it. The fields are copied before
        // the erase, which invalidates this reference.
        const RuntimePatchEntry& place = sameName.front();
        entry.archiveOffset = place.archiveOffset;
        entry.archiveLength = place.archiveLength;
        entry.archiveMethod = place.archiveMethod;
        sameName.erase(sameName.begin());
      }
      const auto previous = oldEntries.find(header.name);
      // A name that was a folder or link has no bytes to serve as a base, so a file there counts
      // as added.
      const bool oldFile = previous != oldEntries.end() && previous->second.kind == Kind::File;
      // The mode plays no part here: a file with only its mode changed is Same, and the entry
      // carries the new mode.
      if (oldFile && previous->second.sha256 == entry.sha256) {
        entry.how = RuntimePatchEntry::How::Same;
        ++made.same;
      } else {
        std::string base;
        if (oldFile) {
          if (Status read = oldContents.contentOf(header.name, previous->second.index, base); !read) return read;
          entry.how = RuntimePatchEntry::How::Delta;
          entry.baseSha256 = previous->second.sha256;
          ++made.changed;
        } else {
          entry.how = RuntimePatchEntry::How::New;
          ++made.added;
        }
        // The current size is the index this entry gets from the push_back below, so nothing may
        // be pushed in between. For an added file the base is empty.
        if (Status queued = encoder.add(patch.entries.size(), std::move(base), std::move(content)); !queued)
          return queued;
      }
    }
    patch.entries.push_back(std::move(entry));
  }
  std::vector<std::string> frames(patch.entries.size());
  if (Status encoded = encoder.finish(frames); !encoded) return encoded;
  std::string data;
  for (std::size_t i = 0; i < patch.entries.size(); ++i) {
    RuntimePatchEntry& entry = patch.entries[i];
    if (entry.kind != RuntimePatchEntry::Kind::File || entry.how == RuntimePatchEntry::How::Same) continue;
    // Counted from the start of the data, not of the patch file: frames of 100 and 40 bytes get
    // offsets 0 and 100.
    entry.dataOffset = data.size();
    entry.dataLength = frames[i].size();
    data += frames[i];
    // Swapping frees the memory, which clear() need not do, so the frames do not all exist twice.
    std::string().swap(frames[i]);
  }
  // A file whose name is now a folder or link is still named, and so is not counted.
  for (const auto& [name, entry] : oldEntries)
    if (entry.kind == Kind::File && !named.count(name)) ++made.dropped;

  const std::string bytes = runtimePatchHead(patch) + data;
  if (Status written = posix::writeFileAtomically(outputPath, bytes, 0644); !written) return written;
  made.from = patch.from;
  made.to = patch.to;
  made.patchBytes = bytes.size();
  return Status::Ok();
}

std::string describeRuntimePatch(const RuntimePatchSummary& summary) {
  char share[32];
  // 500 of 4000 bytes gives "12.5"; a size of zero gives "0.0" instead of a division by zero.
  std::snprintf(share, sizeof share, "%.1f",
                summary.to.size ? 100.0 * static_cast<double>(summary.patchBytes) / static_cast<double>(summary.to.size)
                                : 0.0);
  std::ostringstream line;
  line << "patch " << summary.patchBytes << " of " << summary.to.size << " bytes (" << share << " %); files: "
       << summary.changed << " changed, " << summary.added << " added, " << summary.same << " unchanged, "
       << summary.dropped << " no longer named (they stay); " << summary.links << " links, " << summary.folders
       << " folders";
  return line.str();
}
