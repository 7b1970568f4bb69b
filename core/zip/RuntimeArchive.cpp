#include "RuntimeArchive.h"

#include "DataFolder.h"
#include "UnpackTree.h"
#include "ZipReader.h"

#include <set>
#include <vector>

namespace {

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i > 0 ? "/" : "") + parts[i];
  return path;
}

}  // namespace

Status checkRuntimeArchive(const std::string& zipPath, const std::string& platformName) {
  std::vector<ZipItemHeader> entries;
  if (Status listed = listZipEntries(zipPath, entries); !listed) return listed;
  const std::string top = std::string(RUNTIME_FOLDER) + "/";
  const char* jvmLibrary = jvmLibraryName(platformName);
  bool jvmLibraryFound = false;
  // What the extraction would have made so far, by path: folders (a folder
  // entry makes every missing parent too), into which alone files and
  // links go, and links, below which nothing is unpacked (a file of the
  // same name replaces one).
  std::set<std::string> folders, links;
  std::vector<std::string> parts;
  for (const ZipItemHeader& entry : entries) {
    const std::string quoted = "its entry '" + entry.name + "'";
    if (!zipEntryParts(entry.name, parts)) return Status::Failure(quoted + " would be unpacked outside its folder");
    const bool isFolder = entry.kind == ZipItemHeader::Kind::Folder;
    // "runtime/" itself, or an entry below it.
    if (parts.empty() || parts[0] != RUNTIME_FOLDER || (parts.size() == 1 && !isFolder))
      return Status::Failure(quoted + " is not below the archive's one top folder " + top +
                             ", where launchers look for the runtime");
    // A folder entry walks through all its parts, any other entry through
    // its folders only.
    const std::size_t walked = isFolder ? parts.size() : parts.size() - 1;
    for (std::size_t count = 1; count <= walked; ++count) {
      if (links.count(joined(parts, count)))
        return Status::Failure(quoted + " lies below the symbolic link '" + joined(parts, count) +
                               "', through which nothing is unpacked");
    }
    const std::string path = joined(parts, parts.size());
    if (isFolder) {
      for (std::size_t count = 1; count <= parts.size(); ++count) folders.insert(joined(parts, count));
      continue;
    }
    const std::string folder = joined(parts, parts.size() - 1);
    if (!folders.count(folder))
      return Status::Failure(quoted + " comes before any entry of its folder '" + folder +
                             "/': launchers unpack into folders the archive has made already (zip makes them "
                             "unless told -D)");
    if (folders.count(path)) return Status::Failure(quoted + " has the name of a folder the archive made before");
    if (entry.kind == ZipItemHeader::Kind::Link) {
      // Inside runtime/: below it, the archive brings nothing else to point at.
      if (!linkTargetStaysInside(parts.size() - 2, entry.linkTarget))
        return Status::Failure(quoted + " is a symbolic link to '" + entry.linkTarget + "', outside " + top);
      links.insert(path);
    } else {
      links.erase(path);
    }
    if (jvmLibrary && parts.back() == jvmLibrary) jvmLibraryFound = true;
  }
  if (jvmLibrary && !jvmLibraryFound)
    return Status::Failure("it holds no " + std::string(jvmLibrary) + " below " + top + ": a " + platformName +
                           " launcher finds no Java VM to load");
  return Status::Ok();
}
