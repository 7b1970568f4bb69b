// A note beside a file whose SHA-256 was computed: the file's identity as
// the system sees it (device, inode, size, modification and status-change
// times to the nanosecond) and the digest. While the identity is unchanged
// the digest still holds, so an unchanged client jar need not be hashed again
// at every start; any write, truncation, replacement, rename or mode change
// changes the status-change time, which no program can set back, and the
// file is hashed afresh.
//
// The record of FILE is FILE + ".sha256-record" (one line of text). It only
// spares time: a missing, damaged or stale record means "hash the file".
#pragma once

#include "Status.h"

#include <string>

// The path of the record of `file`.
std::string digestRecordPath(const std::string& file);

// The SHA-256 text of `file` into `hex`: the recorded one when the record
// still describes the file, otherwise computed from its bytes, and then
// recorded (best effort: a record that cannot be written only costs time
// later; a file that changed while it was read, or less than 0.1 s before
// it was read, is not recorded, since file times come from a clock
// coarser than that). A file
// that cannot be read is a failure naming it, with `hex` empty.
// `fromRecord` (when given) tells which way it went. Any thread; blocks
// while it reads.
Status recordedFileSHA256(const std::string& file, std::string& hex, bool* fromRecord = nullptr);
