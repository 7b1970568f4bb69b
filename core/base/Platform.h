// What differs between the platforms the launcher runs on. One
// implementation file per operating system (Platform_linux.cpp,
// Platform_macos.cpp); the build picks the one for its target. Nothing else
// in the tree tests which system it is built for or makes a call that only
// one of them has: the portability check (tools/portability/) fails the
// tests when something does.
//
// The file calls below go through the C library's own functions (fsync,
// copy_file_range, open, read), never a raw system call, so that the fault
// sweep's preloaded library (testsupport/FaultShim.cpp) still reaches them.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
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
// class cache's job runs in a copy of the launcher). Linux: the proc file
// system's link to the running program; macOS: dyld's executable path.
std::string ThisExecutable();

// Whether the regular file at `path` is mapped into this process's memory
// (a Java VM maps its class cache). nullopt when the system cannot tell
// (the system shows no map of the process, or the file is gone). Linux reads
// the process's map from the proc file system.
std::optional<bool> IsMappedIntoThisProcess(const std::string& path);

// Lowers the calling process's priority so that it runs only on time no
// other process wants (background work that must not slow a start).
void RunOnIdleTimeOnly();

// Starts the child that `attributes` will spawn outside the launcher's
// terminal session, so that closing the terminal the game was started from
// does not end it (the class cache's job after a game). The error number of
// posix_spawnattr_setflags, 0 on success.
int DetachFromTerminal(posix_spawnattr_t& attributes);

// The process's file-creation mask (umask), read without changing it for
// other threads' files where the system allows that. 022 when it cannot be
// read.
mode_t ProcessCreationMask();

// The modification and status-change times of a file's status, to the
// nanosecond (the members have other names on each system).
timespec ModificationTime(const struct stat& info);
timespec StatusChangeTime(const struct stat& info);

// ---- files ---------------------------------------------------------------

// Tells the system that the file open at `fd` will be read from start to
// end, so that it reads ahead. Advice only: nothing fails.
void AdviseSequentialRead(int fd);

// Copies up to `length` bytes from `from` at `fromOffset` to `to` at
// `toOffset` inside the system, without passing them through the process;
// neither descriptor's file offset moves. The count copied (0: `from` ends
// at `fromOffset`), or -1 with errno set. errno ENOSYS, EXDEV, EINVAL,
// EOPNOTSUPP or EPERM: no such copy between these files here (always so on
// macOS); the caller reads and writes instead.
ssize_t CopyFileRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::size_t length);

// A pipe whose two ends are closed in any program the process executes:
// 0 with `ends` set (read end first), or -1 with errno set.
int MakeCloseOnExecPipe(int ends[2]);

// Flushes the data and metadata of the file (or folder) open at `fd` to
// stable storage, so that they survive a power cut, not only a crash of the
// process. Made once: 0, or -1 with errno set (EINTR included; the caller
// retries).
int FlushToStableStorage(int fd);

// Lets the resident pages of the read-only file mapping at `address`
// (`length` bytes, page-aligned start) go, so that they stop counting
// toward the process's memory; a later read brings them back from the file.
// The bound on the patch decoder's memory rests on it.
void DropMappedPages(void* address, std::size_t length);

// ---- the keyboard at start -----------------------------------------------

// Whether the key that asks for the client chooser at start is held now,
// read before the toolkit starts: Control on Linux, read the way GTK reads
// it on X11 (the pointer's modifier mask on the default display's root
// window, through a connection of its own, closed before returning);
// Command on macOS (the key the toolkit's WXK_CONTROL stands for there),
// from the window server's combined key state. nullopt when it cannot be
// read before the toolkit (a Wayland session, no display that answers): the
// toolkit then reads the key itself. Any thread.
std::optional<bool> ChooserKeyHeldBeforeToolkit();

}  // namespace platform
