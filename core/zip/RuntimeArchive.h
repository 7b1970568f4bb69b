// Whether a Java runtime archive is one that launchers can use, judged
// before it is published: a launcher unpacks the archive of its platform's
// runtime entry into its platform folder and loads the JVM library from the
// folder "runtime" there (runtimeLayout, jvmLibraryName in DataFolder.h),
// so an archive laid out otherwise fails every player's start.
#pragma once

#include "Status.h"

#include <string>

// Checks the runtime archive at `zipPath`, published for the platform named
// `platformName`, by the entries' names and kinds, read the way the
// extraction reads them (ZipReader.h: listZipEntries; the files' data is
// not read), by the extraction's rules (UnpackTree.h):
//  - every entry lies below the one top folder "runtime/";
//  - no entry is one the extraction refuses to unpack: a name that could
//    leave the folder, a link whose target leaves "runtime/", an entry
//    below a link of the archive;
//  - a file or link named jvmLibraryName(platformName) lies below
//    "runtime/" (for a platform no launcher is built for, nothing is
//    required: no launcher takes its entry).
// Ok, or a failure whose reason says what is wrong with the first entry
// that is (or that the JVM library is missing, naming the platform), or why
// the archive cannot be read at all. Writes nothing.
Status checkRuntimeArchive(const std::string& zipPath, const std::string& platformName);
