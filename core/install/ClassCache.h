// The class cache: the client's classes, parsed and verified once, kept in
// the data folder for the installed runtime and client jar, so that the
// game's VM maps them at start instead of loading them again. An
// ahead-of-time cache on Java 24 and later (-XX:AOTCache), a dynamic CDS
// archive on Java 13 to 23 (-XX:SharedArchiveFile); nothing on older
// runtimes. Switched on by the manifest's meta member "class-cache": true
// (readMetaFlag); without it nothing here runs and the VM options stay as
// they are.
//
// A cache comes to be over three starts of the same client, and each step's
// background work runs after the game has ended, in a child process that
// no start waits for (ClassCacheJob.h):
//   1. No record: the start runs as without the cache. After the game, the
//      probe: the runtime's own java, with the game's VM options and the
//      recording options, runs -version. A VM that the recording options
//      would stop is found there, never in the game's process, where
//      nothing could take its place: some clashes end the process from
//      inside JNI_CreateJavaVM (-Xshare:off or --patch-module with
//      -XX:ArchiveClassesAtExit), and after a refusal while the options are
//      read a second JNI_CreateJavaVM does return a VM, but one with the
//      first attempt's system properties and an empty class path, in which
//      the client's class cannot be found.
//   2. Record "probed": the start records. Its VM writes the training
//      record at its end (-XX:ArchiveClassesAtExit, or -XX:AOTMode=record
//      with -XX:AOTConfiguration); after the game the job makes the cache
//      from it (AOT: java -XX:AOTMode=create), has the runtime's own java
//      map it with the game's options (-Xshare:on or -XX:AOTMode=on, with
//      -XX:+VerifySharedSpaces), renames it into place and writes the record
//      "ready" with the cache file's identity.
//   3. Record "ready": every start's VM maps the cache, when the file is
//      still the one the record names and the jar still the one it was made
//      for. A VM that does not map it (it refused the file) has it removed
//      and the record set to "failed".
//   Record "failed": given up for this runtime, jar and VM options; the
//   reason stays in the record and in launcher.log.
// A damaged, half-written or foreign file never reaches a VM: the VM is
// given a cache only when the record, written after the check, names the
// file's device, inode, size and times (any write changes the change time).
//
// Files in the data folder, for the client jar J, the runtime whose hash
// file holds R and the jar's CRC-32 text C (the group "J.class-cache-R-C"):
//   J.class-cache-R-C.state             the record (one line, ClassCacheRecord)
//   J.class-cache-R-C.jsa / .aot        the cache, once made and checked
//   J.class-cache-R-C.recording.XXXXXX  a training record, written by a
//                                       recording start's VM at its end
//   J.class-cache-R-C.building.XXXXXX   an AOT cache being made
//   J.class-cache-R-C.state.XXXXXX      the record being replaced
// Which of them an old runtime, jar or interrupted job leaves behind is
// decided by Leftovers (isClassCacheLeftover below gives the rule).
//
// Its parts: ClassCacheOptions.h (which Java a runtime is, which cache it
// gets, the VM options of each use), ClassCacheFiles.h (the files' names
// and the leftover rule), ClassCacheRecord.h (the record), ClassCacheJob.h
// (the job after a game, and its command line).
#pragma once

#include "ClassCacheFiles.h"
#include "ClassCacheOptions.h"
#include "ClassCacheRecord.h"
