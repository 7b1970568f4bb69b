/*
 * Turns one manifest entry into a FileEntry; the full reader builds on the one without digest, so
 * the members they share are read by the same code.
 */
#include "FileEntry.h"

#include "Manifest.h"

FileEntry readFileEntryWithoutDigest(const nlohmann::json& item) {
  FileEntry entry;
  entry.name = memberString(item, manifest_key::kName);
  entry.url = memberString(item, manifest_key::kUrl);
  entry.crc32 = memberString(item, manifest_key::kCrc32);
  entry.size = optionalMemberSize(item, manifest_key::kSize);
  return entry;
}

FileEntry readFileEntry(const nlohmann::json& item) {
  FileEntry entry = readFileEntryWithoutDigest(item);
  entry.sha256 = optionalMemberString(item, manifest_key::kSha256);
  return entry;
}
