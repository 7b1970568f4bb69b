// File-system helpers of the launch library. Static functions only.
#pragma once

#include <string>
#include <vector>

class Utility {
 public:
  Utility() = default;
  ~Utility() = default;

  // The launcher's data folder: the user's application-support folder
  // followed by "/Morv Radiza", without a trailing separator. The
  // application-support folder is created when missing; "Morv Radiza" itself
  // is not created here.
  static std::string ExePath();

  // Appends to `results` the paths directory + "/" + name of the entries
  // whose names match `pattern`. Folders never match; with `recursive` each
  // subfolder is searched first where it comes in the listing (depth first,
  // listing order, unsorted). Matching, byte for byte:
  //   exact:        name == pattern;
  //   "*.*":        every entry;
  //   "*text*":     name contains text;
  //   otherwise:    name contains pattern minus its first character
  //                 (so "*.jar" also matches "client.jar.old").
  // A pattern starting with "/" is appended itself after each folder listed.
  // A folder that cannot be opened prints "Error(<errno>) opening <dir>" on
  // standard output and adds nothing. `results` is never cleared.
  static void FindFiles(std::string directory, std::string pattern,
                        std::vector<std::string>& results, bool exact, bool recursive);

  // A runtime location given in the settings is never accepted here: prints
  // why on standard output and returns the empty text.
  static std::string GetJVMDllPath(std::string path);

  // A new NUL-terminated copy of `text`, owned by the caller (delete[]).
  static char* ConvertToCharPtr(std::string& text);

  // Does nothing; kept for the library's interface.
  static void RemoveFile(std::string& path);
};
