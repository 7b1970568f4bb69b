/*
 * Walks a folder tree with readdir and collects the files whose names pass a pattern test, beside
 * small string and path helpers. FindFiles calls itself for subfolders, and every level appends to
 * the caller's one vector. The pattern test sees only the bare name; the path is joined
 * afterwards.
 */
#include "Utility.h"

#include "DataFolder.h"
#include "Posix.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

bool nameMatches(const std::string& name, const std::string& pattern, bool exact) {
  if (exact) return name == pattern;
  if (pattern == "*.*") return true;
  if (pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*')
    return name.find(pattern.substr(1, pattern.size() - 2)) != std::string::npos;
  // Must come before the substr(1) below, which throws std::out_of_range on empty text. A lone "*"
  // leaves "" there, which every name contains.
  if (pattern.empty()) return false;
  return name.find(pattern.substr(1)) != std::string::npos;
}

}  // namespace

std::string Utility::ExePath() { return userDataFolder(); }

void Utility::FindFiles(std::string directory, std::string pattern,
                        std::vector<std::string>& results, bool exact, bool recursive) {
  const posix::UniqueDir dir = posix::openFolder(directory);
  if (!dir) {
    // Taken at once: the stream calls below may change errno.
    const int error = errno;
    std::cout << "Error(" << error << ") opening " << directory << std::endl;
    return;
  }
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The type is the entry's own: a link to a folder reports DT_LNK, so it is matched like a file
    // and not entered.
    const bool isFolder = entry->d_type == DT_DIR;
    if (isFolder && recursive) FindFiles(directory + "/" + name, pattern, results, exact, true);
    if (!isFolder && nameMatches(name, pattern, exact)) results.push_back(directory + "/" + name);
  }
  if (!pattern.empty() && pattern.front() == '/') results.push_back(pattern);
}

std::string Utility::GetJVMDllPath(std::string path) {
  if (!path.empty())
    std::cout << "Unable to find jvm.dll at specified location." << std::endl;
  else
    std::cout << "A path must be specified to override the default java path" << std::endl;
  return "";
}

char* Utility::ConvertToCharPtr(std::string& text) {
  char* copy = new char[text.size() + 1];
  // Copies by size, so text after an embedded NUL is kept.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void Utility::RemoveFile(std::string&) {}
