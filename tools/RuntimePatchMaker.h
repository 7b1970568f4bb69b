// Making a runtime patch (RuntimePatch.h) from two runtime archives, for
// `publish` and `runtime-delta`: what a player holding the runtime of the
// old archive downloads instead of the new archive.
#pragma once

#include "RuntimePatch.h"
#include "Status.h"

#include <cstdint>
#include <string>

// What a patch holds, for the publisher.
struct RuntimePatchSummary {
  RuntimeArchiveId from, to;
  std::uint64_t patchBytes = 0;
  std::size_t same = 0, changed = 0, added = 0;  // files: kept as they are, made by delta, made from the patch alone
  std::size_t folders = 0, links = 0;
  std::size_t dropped = 0;  // files of the old archive the new one does not name (they stay on players' disks)
};

// Makes the patch from the runtime archive `oldZip` to `newZip` and writes it
// to `outputPath` (whole, through a temporary file beside it). Both archives
// are read as unpacking reads them (ZipReader.h), in the new one's order: a
// file of the same name and SHA-256 in the old archive is kept, one of the
// same name with other bytes gets a delta against the old bytes
// (ZstdDelta.h, kRuntimeDeltaLevel), any other is compressed alone. Every
// file entry also says where the new archive holds its data (for fetching
// it by range). Fails, leaving nothing at outputPath, when an archive
// cannot be read whole (a damaged one, an entry without a name, a link
// without a target) or the patch cannot be written. Blocks while it works,
// encoding on up to four threads: minutes for a Java runtime (the level is
// high, and a publish pays for it once), with up to some hundreds of MB per
// thread for a file like lib/modules.
Status makeRuntimePatch(const std::string& oldZip, const std::string& newZip, const std::string& outputPath,
                        RuntimePatchSummary* summary = nullptr);

// One line for the publisher: "patch 6012345 of 67145049 bytes (9.0 %);
// files: 12 changed, 1 added, 71 unchanged; 70 links, 12 folders".
std::string describeRuntimePatch(const RuntimePatchSummary& summary);
