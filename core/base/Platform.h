// What differs between the platforms the launcher runs on. One
// implementation file per operating system (Platform_linux.cpp,
// Platform_macos.cpp); the build picks the one for its target.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The current user's folder for application data, without a trailing "/".
// Created when it is missing. macOS: ~/Library/Application Support.
// Linux: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
std::string ApplicationSupportFolder();

// The platform name: the manifest's runtime entry for this platform bears
// it, and it names the runtime's folder inside the data folder.
const char* Name();

// File name of the Java runtime's library that exports the JNI invocation
// API; it is searched for below the unpacked runtime folder.
const char* JvmLibraryName();

// Whether the launcher ends its process once the game phase has returned and
// the game has no thread left, as the `java` command does (Linux). On macOS
// the toolkit's main-thread event loop keeps the process, and the game ends it.
bool EndsProcessWithTheGame();

// The path by which this process's own program can be started again (the
// class cache's job runs in a copy of the launcher). Linux: /proc/self/exe.
std::string ThisExecutable();

// Whether the regular file at `path` is mapped into this process's memory
// (a Java VM maps its class cache). nullopt when the system cannot tell
// (no /proc here, or the file is gone). Reads /proc/self/maps on Linux.
std::optional<bool> IsMappedIntoThisProcess(const std::string& path);

// Lowers the calling process's priority so that it runs only on time no
// other process wants (background work that must not slow a start).
void RunOnIdleTimeOnly();

}  // namespace platform
