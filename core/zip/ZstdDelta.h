// One file's bytes as a zstd frame (libzstd): a delta against the file's
// previous version, which libzstd takes as a reference prefix (the old
// bytes count as the content just before the new ones, as `zstd
// --patch-from` does), or the file alone when it has no previous version.
// The codec only moves bytes; which entries get a delta, and whether the
// result is right, is for the caller to say (RuntimePatch.h).
//
// A frame records its content size and a checksum of its content, so a
// damaged frame, or one decoded against another reference than it was made
// from, fails here rather than later.
//
// Memory while decoding: the reference (a read-only mapping, whose pages
// are let go every few tens of MB written, so only those it was read from
// lately stay resident) and one buffer as large as the content or the
// frame's window, whichever is smaller: a 129 MB file costs about 129 MB
// plus what of the reference is resident. A frame's header names both, and
// the bytes come from a server: a frame that asks for a window past the
// bound below (past kMaxFrameWindowLog without a reference) is refused
// before anything is allocated.
#pragma once

#include "Posix.h"
#include "Status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The level runtime patches are made at: libzstd's strongest but one
// ultra level, with the window and long-distance matching the reference
// needs. A publish pays for it once; every player downloads the result.
constexpr int kRuntimeDeltaLevel = 19;

// The largest window a delta may ask for (2 GiB): what libzstd's 64-bit
// decoder accepts at most.
constexpr int kMaxDeltaWindowLog = 31;
// The largest window a frame without a reference may ask for (128 MiB):
// libzstd's own default bound, far above the 8 MiB that
// kRuntimeDeltaLevel gives such a frame.
constexpr int kMaxFrameWindowLog = 27;

// Encodes `content` as one frame at `level` into `frame`, against
// `reference` when it is not empty. Fails only when libzstd does (memory).
Status encodeZstdFrame(std::string_view reference, std::string_view content, int level, std::string& frame);

// Decodes the frame of `length` bytes at `offset` of the file open at
// `input` (named `inputName` in failures), against `reference` (nullptr:
// none), and hands its content to `write` in order, in blocks of up to
// 128 KiB. Fails when the frame does not say its content size or says
// another than `expectedSize`, when it is damaged or cut short, when
// bytes follow it within `length`, when its checksum does not match (a
// wrong reference), when a read of `input` fails, or with `write`'s
// failure, which ends it at once. What was written before a failure is the
// caller's to discard.
Status decodeZstdFrame(int input, const std::string& inputName, std::uint64_t offset, std::uint64_t length,
                       const posix::MappedFile* reference, std::uint64_t expectedSize,
                       const std::function<Status(const char* data, std::size_t size)>& write);
