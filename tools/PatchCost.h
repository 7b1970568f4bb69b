// What an update costs a player, worked out by doing it, for `morv-manifest
// delta` and `runtime-delta`: a client jar patched from the old one over
// byte ranges (JarPatch.h), and a runtime patched in place
// (RuntimePatchMaker.h, RuntimePatchApply.h), each compared with what a
// whole download gives.
#pragma once

#include "JarPatch.h"
#include "RuntimePatchApply.h"
#include "RuntimePatchMaker.h"
#include "Status.h"

#include <cstdint>
#include <string>

// What a player holding one jar fetches to update to another, worked out by
// doing it: the new jar is assembled from the old one and the new one's
// bytes (read from the file, as the launcher reads them from the server)
// into a temporary file and compared with the new jar.
struct PatchCost {
  std::uint64_t newSize = 0;
  bool patchable = false;     // false: the old jar is no source; players download the whole jar
  std::string whyNot;         // when not patchable
  PatchReport report;         // when patchable
  bool assembledMatches = false;  // the assembled jar is the new jar, byte for byte
};

// Fails when the new jar cannot be read as a zip or the temporary file
// cannot be written.
Status measurePatchCost(const std::string& oldJar, const std::string& newJar, PatchCost& cost);

// One line for the publisher, e.g. "fetch 123456 of 20971520 bytes (0.6 %)
// in 2 requests (5 without multi-range); entries: 3 changed, 1 added, 0
// removed, 997 unchanged".
std::string describePatchCost(const PatchCost& cost);

// What a player holding the runtime of one archive fetches to update to
// another, worked out by doing it: the patch is made (RuntimePatchMaker.h),
// applied to the old archive unpacked into a temporary folder the way the
// launcher applies it (what it cannot make is fetched from the new
// archive's file), and the result compared with the old archive unpacked
// and the new one unpacked over it.
struct RuntimePatchCost {
  RuntimePatchSummary summary;
  RuntimePatchReport applied;  // a right patch fetches nothing
  double makeSeconds = 0;      // making the patch
  double applySeconds = 0;     // applying it
  std::string difference;      // "" when the patched runtime is the unpacked one
};

// Fails when an archive cannot be read or unpacked, or a temporary file or
// folder cannot be made.
Status measureRuntimePatchCost(const std::string& oldZip, const std::string& newZip, RuntimePatchCost& cost);

// "" when the folders `a` and `b` hold the same entries (by path: type,
// mode, a file's bytes, a link's target); else the first ten differences,
// one per line ("<path>: patched ..., unpacked ...").
std::string runtimeTreeDifference(const std::string& a, const std::string& b);

// The patch's line (describeRuntimePatch) and, on a second line, the time
// it took to make and to apply and what was fetched besides.
std::string describeRuntimePatchCost(const RuntimePatchCost& cost);
