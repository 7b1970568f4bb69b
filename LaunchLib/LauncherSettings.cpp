#include "LauncherSettings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

namespace {

// Integer keys: "1" and "3" set the flag, "0" and "2" clear it; text that is
// no integer (also "true") takes the default 0.
unsigned lowestBit(const pt::ptree& tree, const char* path) {
  return static_cast<unsigned>(tree.get<long long>(path, 0)) & 1u;
}

// Boolean keys: "1"/"0" or "true"/"false"; anything else takes the default 0.
unsigned boolFlag(const pt::ptree& tree, const char* path) {
  return tree.get<bool>(path, false) ? 1u : 0u;
}

}  // namespace

LauncherSettings::LauncherSettings()
    : debugMode(0),
      verboseJni(0),
      verboseGC(0),
      verboseClass(0),
      overrideDefaultJavaPath(0),
      cleanLogsOnStart(1),
      initialHeap("512m"),
      maxHeapSize("2048m"),
      saveCleanLogsOnStart(false) {}

LauncherSettings::~LauncherSettings() = default;

void LauncherSettings::Initialize() {}

void LauncherSettings::RedirectCommandLine() {}

void LauncherSettings::FreeCommandLine() {}

void LauncherSettings::AddJVMArgs(std::string args) {
  std::istringstream stream(args);
  std::string piece;
  // getline fails only when it reaches the end without extracting anything,
  // so a trailing blank adds no empty piece while inner ones do.
  while (std::getline(stream, piece, ' ')) jvmParams.push_back(piece);
}

bool LauncherSettings::LoadIni(const std::string& fileName) {
  pt::ptree tree;
  try {
    pt::read_ini(fileName, tree);
  } catch (const pt::ptree_error& error) {
    std::cout << "Error: " << error.what() << std::endl;
    return false;
  }

  overrideDefaultJavaPath = boolFlag(tree, "Runtime.OverrideDefaultJavaPath");
  javaPath = tree.get<std::string>("Runtime.JavaPath", "");
  initialHeap = tree.get<std::string>("Memory.InitialHeap", "512m");
  maxHeapSize = tree.get<std::string>("Memory.MaxHeapSize", "2048m");
  cleanLogsOnStart = boolFlag(tree, "Utility.CleanLogsOnStart");

  try {
    if (const auto vmParams = tree.get_child_optional("VMParams")) {
      for (const auto& key : *vmParams) jvmParams.push_back(key.second.data());
    }
  } catch (const std::exception&) {
    // A missing or odd VMParams section leaves the VM options as they are.
  }

  debugMode = lowestBit(tree, "Debug.DebugMode");
  verboseJni = lowestBit(tree, "Debug.VerboseJni");
  verboseGC = lowestBit(tree, "Debug.VerboseGC");
  verboseClass = lowestBit(tree, "Debug.VerboseClass");
  return true;
}

bool LauncherSettings::SaveIni(const std::string& fileName) {
  try {
    pt::ptree tree;
    tree.put("Runtime.OverrideDefaultJavaPath", overrideDefaultJavaPath == 1);
    tree.put("Runtime.JavaPath", javaPath);
    tree.put("Memory.InitialHeap", initialHeap);
    tree.put("Memory.MaxHeapSize", maxHeapSize);
    if (saveCleanLogsOnStart) tree.put("Utility.CleanLogsOnStart", cleanLogsOnStart == 1);

    jvmParams.push_back("-XX:+AggressiveOpts");
    for (std::size_t index = 0; index < jvmParams.size(); ++index)
      tree.add("VMParams.JvmParam" + std::to_string(index), jvmParams[index]);

    pt::write_ini(fileName, tree);
  } catch (const pt::ptree_error& error) {
    std::cerr << error.what() << std::endl;
    return false;
  }
  return true;
}
