// The settings record of the Java launch: heap sizes, extra VM options, where
// the Java runtime comes from, and a few debug flags. It can be loaded from
// and saved to an INI settings file.
//
// The launcher holds one record for the whole run. It is written on the GUI
// thread only, before the VM thread is started; afterwards the JavaLauncher
// reads it from both threads without locks, so it must not change any more.
#pragma once

#include <string>
#include <vector>

class LauncherSettings {
 public:
  // The defaults: every flag 0 but cleanLogsOnStart, heaps "512m" / "2048m",
  // no Java path, no VM options.
  LauncherSettings();
  ~LauncherSettings();

  // No effect; part of the library's interface. The launcher calls
  // Initialize once before AddJVMArgs.
  void Initialize();
  void RedirectCommandLine();
  void FreeCommandLine();

  // Splits `args` at every blank (" " only) and appends the pieces to
  // jvmParams in order. Pieces are not trimmed: two blanks in a row or a
  // leading blank give an empty piece; a trailing blank gives none. Tabs and
  // line breaks stay inside the pieces. Never removes anything.
  void AddJVMArgs(std::string args);

  // Loads the settings file. On a file that cannot be read or parsed prints
  // "Error: <parser's text>" on standard output and returns false with the
  // record unchanged. Otherwise every key is read again: a key that is
  // missing or unreadable gives the field its load default (0 for flags,
  // even cleanLogsOnStart; the constructor's texts for the heaps; empty
  // javaPath), and the values of section VMParams are appended to jvmParams
  // in file order.
  bool LoadIni(const std::string& fileName);

  // Appends "-XX:+AggressiveOpts" to jvmParams (the entry stays), then
  // replaces `fileName` with the sections Runtime, Memory, Utility (only
  // when saveCleanLogsOnStart) and VMParams (JvmParam0, JvmParam1, ...).
  // The debug flags are never written. A write failure prints the parser's
  // text on standard error and returns false.
  bool SaveIni(const std::string& fileName);

  // Bit fields sharing one storage unit; stored integers keep their lowest
  // bit only.
  unsigned debugMode : 1;                // loaded, consulted by nothing
  unsigned verboseJni : 1;               // counted in the VM option count
  unsigned verboseGC : 1;                // counted in the VM option count
  unsigned verboseClass : 1;             // counted in the VM option count
  unsigned overrideDefaultJavaPath : 1;  // take the runtime from javaPath
  unsigned cleanLogsOnStart : 1;         // stored and persisted only

  std::string initialHeap;    // persisted only; no VM option is built from it
  std::string maxHeapSize;    // persisted only; no VM option is built from it
  std::string javaPath;       // runtime location when overrideDefaultJavaPath
  std::vector<std::string> jvmParams;  // passed to the VM after the launcher's own options
  bool saveCleanLogsOnStart;  // SaveIni writes cleanLogsOnStart only when true
};
