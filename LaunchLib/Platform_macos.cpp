// macOS: the File Manager's application-support folder of the current user.
// Not built on the Linux machines the project is tested on.
#include "Platform.h"

#include <CoreServices/CoreServices.h>

namespace platform {

std::string ApplicationSupportFolder() {
  FSRef folder;
  char path[1024] = "";
  // kCreateFolder makes the application-support folder when it is missing.
  if (FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &folder) == noErr)
    FSRefMakePath(&folder, reinterpret_cast<UInt8*>(path), sizeof path);
  return path;
}

const char* Name() { return "osx64"; }

const char* JvmLibraryName() { return "libjli.dylib"; }

bool EndsProcessWithTheGame() { return false; }

}  // namespace platform
