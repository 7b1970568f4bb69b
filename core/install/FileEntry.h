// A file the manifest lists for players to install: a Java runtime archive
// (an entry of "runtimes") or a client jar (an entry of "clients"). Both
// kinds are one type, read one way (its members: Manifest.h).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

struct FileEntry {
  std::string name;    // the platform ("linux64") or the client's name ("Standard")
  std::string url;
  std::string crc32;
  std::string sha256;  // "" when the entry gives none
};

// Reads one entry: "name", "url" and "crc32" as strings, "sha256" when it
// is present and not null. Raises nlohmann::json::type_error, as every
// manifest reader does (Manifest.h), for an entry that lacks one of the
// three or holds a non-string in any of the four.
FileEntry readFileEntry(const nlohmann::json& item);
// The same but "sha256", left "": the publisher's check judges that member
// itself, after the file's CRC-32.
FileEntry readFileEntryWithoutDigest(const nlohmann::json& item);
