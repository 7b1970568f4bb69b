// The launch parameters of a JavaLauncher: where it works, what it runs and
// with which arguments. A plain record; everything is empty after
// construction.
#pragma once

#include <string>
#include <vector>

struct LauncherParams {
  // The launcher's data folder (Utility::ExePath()), set by Initialize: the
  // "-Dworkdir=" and "-Djava.library.path=" options, the folder searched for
  // jars, the prefix of additionalPaths entries.
  std::string workingDirectory;
  // File name of the client jar, looked for directly in workingDirectory;
  // an absolute path is taken as it is.
  std::string mainJar;
  // The class whose static main(String[]) runs, with "/" between package
  // parts (the JNI form).
  std::string mainClass;
  // The runtime library that exports JNI_CreateJavaVM, found by
  // FindRuntimePath.
  std::string runtimeLibrary;
  std::string runtimeBinDirectory;  // the runtime folder + "/bin"; not read
  std::string libraryPath;          // not read
  // Appended directly to workingDirectory in "-Djava.library.path=".
  std::string nativeLibraryPath;
  // Class path entries after the jars, each written as workingDirectory +
  // entry (so entries start with "/").
  std::vector<std::string> additionalPaths;
  // The arguments of main; the launcher phase adds "-launcher" to its copy.
  std::vector<std::string> cmdLineArgs;
};
