#include "ZipExtract.h"

#include "Posix.h"
#include "UnpackTree.h"
#include "ZipReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

using posix::UniqueFd;

class Extraction {
 public:
  Extraction(const std::string& zipPath, const std::string& destDir, const std::string& title, ProgressSink& progress,
             std::string& error)
      : zipPath_(zipPath), destDir_(destDir), title_(title), progress_(progress), error_(error), tree_(destDir) {}

  bool run();

 private:
  bool countEntries();
  bool unpackFile(const ZipItemHeader& entry);
  bool unpackLink(const ZipItemHeader& entry);
  bool reportProgress();
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool fail(const Status& status) { return fail(status.reason()); }
  // A failed read of the archive file is the cause of whatever failed after it.
  bool cannotRead(const std::string& name) {
    if (reader_.readError()) return cannotReadArchive(nullptr);
    return fail("Can not read zip entry '" + name + "'.");
  }
  bool cannotReadArchive(const char* reason) { return fail(reader_.cannotReadArchive(reason)); }
  std::string target(const std::string& name) const { return destDir_ + "/" + name; }

  const std::string& zipPath_;
  const std::string& destDir_;
  const std::string& title_;
  ProgressSink& progress_;
  std::string& error_;

  ZipReader reader_;
  UnpackTree tree_;
  int total_ = 0;         // entries in the archive, folders included
  int filesDone_ = 0;     // file and link entries made so far
};

bool Extraction::run() {
  error_.clear();
  if (Status opened = reader_.open(zipPath_); !opened) return fail(opened);

  // No archive to unpack: nothing, which is no failure, unless the file
  // could not be read or was a damaged archive.
  if (!reader_.start()) return reader_.nothingToRead(error_);
  if (!countEntries()) return false;
  if (!reader_.start()) return cannotReadArchive(nullptr);

  for (int index = 0;; ++index) {
    ZipItemHeader entry;
    const int status = reader_.next(entry);
    if (status == 0) return true;
    if (!entry.named) entry.name = "#" + std::to_string(index + 1);
    if (status < 0 || !entry.named) return cannotRead(entry.name);

    if (Status inside = tree_.checkName(entry.name); !inside) return fail(inside);
    bool unpacked;
    if (entry.kind == ZipItemHeader::Kind::Folder) {
      unpacked = true;
      if (Status made = tree_.makeFolder(entry.name, entry.mode); !made) unpacked = fail(made);
    } else if (entry.kind == ZipItemHeader::Kind::Link) {
      unpacked = unpackLink(entry);
    } else {
      unpacked = unpackFile(entry);
    }
    if (!unpacked) return false;
  }
}

// The progress counts against all entries, which libarchive tells only by
// reading them: one pass over the headers, which seeks past the data. An
// archive whose headers are damaged thus fails before anything is made.
bool Extraction::countEntries() {
  ZipItemHeader entry;
  int status;
  while ((status = reader_.next(entry)) > 0) ++total_;
  if (status < 0) {
    const std::string why = reader_.failureText();
    return cannotReadArchive(why.empty() ? nullptr : why.c_str());
  }
  return true;
}

bool Extraction::unpackFile(const ZipItemHeader& entry) {
  // The first block is read before anything is made, so that data that
  // cannot be read at all (an unknown method, encryption) leaves no file.
  const void* block = nullptr;
  std::size_t size = 0;
  std::int64_t offset = 0;
  int status = reader_.readBlock(block, size, offset);
  if (status < 0) return cannotRead(entry.name);

  UniqueFd out;
  if (Status created = tree_.createFile(entry.name, entry.mode, out); !created) return fail(created);
  if (!reportProgress()) return false;

  std::int64_t written = 0;
  while (status > 0) {
    if (offset != written) return cannotRead(entry.name);  // zip data has no holes
    if (!posix::writeAll(out.get(), block, size))
      return fail("Can not write file '" + target(entry.name) + "': " + posix::errorName(errno) + ".");
    written += static_cast<std::int64_t>(size);
    status = reader_.readBlock(block, size, offset);
  }
  if (status < 0) return cannotRead(entry.name);
  if (!out.close()) return fail("Can not write file '" + target(entry.name) + "': " + posix::errorName(errno) + ".");
  return true;
}

bool Extraction::unpackLink(const ZipItemHeader& entry) {
  if (!entry.linked) return cannotRead(entry.name);
  if (Status made = tree_.makeLink(entry.name, entry.linkTarget); !made) return fail(made);
  return reportProgress();
}

bool Extraction::reportProgress() {
  ++filesDone_;
  const int percent = unpackPercent(filesDone_, std::max(total_, filesDone_));
  return progress_.Update(percent, title_ + "... (" + std::to_string(percent) + "%)");
}

}  // namespace

Status extractZipFile(const std::string& zipPath, const std::string& destDir, const std::string& title,
                      ProgressSink& progress) {
  std::string line;
  const bool unpacked = Extraction(zipPath, destDir, title, progress, line).run();
  if (!line.empty()) progress.LogError(line);
  if (unpacked) return Status::Ok();
  return line.empty() ? Status::Cancelled() : Status::Failure(line);
}

int unpackPercent(int done, int total) {
  const float share = static_cast<float>(done) / static_cast<float>(total);
  return static_cast<int>(static_cast<double>(share) * 100.0);
}
