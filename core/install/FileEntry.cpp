#include "FileEntry.h"

#include "Manifest.h"

FileEntry readFileEntry(const nlohmann::json& item) {
  return {memberString(item, "name"), memberString(item, "url"), memberString(item, "crc32"),
          optionalMemberString(item, "sha256"), optionalMemberSize(item, "size")};
}
