// The data folder's record of the keys document a launcher built with root
// keys accepted last ("keys-document", DataFolder.h): the document's exact
// bytes, the roots that sign the next one (after a rotation, no longer the
// built-in ones) and the roots the launcher was built with, as one JSON
// object:
//   {"document": "<bytes>", "roots": {"keys": [...], "threshold": k},
//    "built-in": {"keys": [...], "threshold": k}}
// Kept so that a start whose keys document cannot be fetched goes on with
// the one it had, so that an older document (a lower serial) is refused,
// and so that a start checks the document only when its bytes changed.
// Only the start's manifest fetch (StartManifest.h) writes it. Any thread.
#pragma once

#include "KeysDocument.h"
#include "Status.h"

#include <string>

// Reads `dataFolder`/keys-document into `trust`, for a launcher built with
// the roots `builtIn`:
//  - a missing file gives no document and the built-in roots;
//  - so does a damaged one (not of the form above; this launcher writes it
//    atomically, so only a broken disk or a hand edit makes one), with
//    `note` (when given) saying so for the log: whoever can change the file
//    can as well delete it;
//  - a record written by a launcher built with other roots keeps its
//    document (whose serial still counts) but gives the built-in roots,
//    with a note: a build with new roots starts from them;
//  - a file that exists but cannot be read is a failure (a transient read
//    error is no reason to forget the document).
Status readKeysRecord(const std::string& dataFolder, const RootSet& builtIn, KeysTrust& trust,
                      std::string* note = nullptr);

// Replaces `dataFolder`/keys-document with `trust` (and `builtIn`),
// atomically (a temporary file, fsync, rename): a kill leaves the old
// record or the new one. The data folder is made when missing.
Status writeKeysRecord(const std::string& dataFolder, const KeysTrust& trust, const RootSet& builtIn);
