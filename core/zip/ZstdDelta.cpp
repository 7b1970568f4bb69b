/*
 * Turns a buffer in memory into one zstd frame, and streams such a frame from an open file back to
 * a callback. Encoding is a single call over the whole content. Decoding first compares the
 * header's size with the caller's, then loops over reading, decompressing and writing through two
 * fixed buffers. Each call makes its own libzstd context, so no state passes from one to the next.
 * The reference goes in before the first byte, because libzstd accepts a prefix only between
 * frames.
 */
#include "ZstdDelta.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace {

// Written between two drops of the reference's resident pages.
constexpr std::uint64_t kDropInterval = 32ull << 20;
// libzstd's bounds that its stable interface does not name: the smallest
// window, and the longest frame header.
constexpr int kMinWindowLog = 10;
constexpr std::size_t kMaxFrameHeader = 18;

// As the deleter of a unique_ptr, this frees the context on every return path, the failures
// included.
struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Position of the highest set bit, counted from 0: 300000 gives 18, as 2^18 is 262144. Both 0 and
// 1 give 0.
int highestBit(std::uint64_t value) {
  int bit = 0;
  while (value >>= 1) ++bit;
  return bit;
}

Status zstdFailure(const std::string& what, std::size_t code) {
  return Status::Failure(what + ": " + ZSTD_getErrorName(code));
}

}  // namespace

Status encodeZstdFrame(std::string_view reference, std::string_view content, int level, std::string& frame) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) return Status::Failure("libzstd could not make a compression context", ENOMEM);
  ZSTD_CCtx* c = context.get();
  // `set` keeps the first error: each later setting is skipped once one has failed, so the single
  // check below reports the one that did.
  std::size_t set = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(set)) set = ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(set)) set = ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  if (!reference.empty()) {
    // As `zstd --patch-from`: a window that spans the larger of the two, so
    // that a part of the new file finds its old place, and long-distance
    // matching, which finds matches that far back.
    const std::uint64_t larger = std::max<std::uint64_t>(reference.size(), content.size());
    // The + 1 makes the window larger than the size: 300000 bytes give 18 + 1 = 19, a window of
    // 524288. A size of 100 gives 7, raised to 10; sizes from 2^31 up stay at 31.
    const int windowLog = std::clamp(highestBit(larger) + 1, kMinWindowLog, kMaxDeltaWindowLog);
    if (!ZSTD_isError(set)) set = ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
    if (!ZSTD_isError(set)) set = ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    // libzstd keeps a pointer to the prefix, not a copy, so `reference` must stay valid until the
    // compression below is done.
    if (!ZSTD_isError(set)) set = ZSTD_CCtx_refPrefix(c, reference.data(), reference.size());
  }
  if (ZSTD_isError(set)) return zstdFailure("libzstd refused its settings", set);
  // Room for the worst case, so that one call finishes the frame; the string is cut to the real
  // size afterwards.
  frame.resize(ZSTD_compressBound(content.size()));
  const std::size_t made = ZSTD_compress2(c, frame.data(), frame.size(), content.data(), content.size());
  if (ZSTD_isError(made)) return zstdFailure("libzstd could not compress", made);
  frame.resize(made);
  return Status::Ok();
}

Status decodeZstdFrame(int input, const std::string& inputName, std::uint64_t offset, std::uint64_t length,
                       const posix::MappedFile* reference, std::uint64_t expectedSize,
                       const std::function<Status(const char* data, std::size_t size)>& write) {
  const auto damaged = [&](const std::string& why) {
    return Status::Failure("the data at " + std::to_string(offset) + " of " + inputName + " " + why);
  };
  // The frame's header says its content size: checked before the decoder
  // sizes its buffer from it.
  char header[kMaxFrameHeader];
  // A frame shorter than the longest header is read only up to its own `length`, never into what
  // follows it.
  const std::size_t headerSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof header));
  const ssize_t got = posix::readFullyAt(input, offset, header, headerSize);
  if (got < 0) return posix::failure(errno, "reading " + inputName);
  const unsigned long long contentSize = ZSTD_getFrameContentSize(header, static_cast<std::size_t>(got));
  if (contentSize == ZSTD_CONTENTSIZE_ERROR || contentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    return damaged("is no zstd frame that says its size");
  if (contentSize != expectedSize)
    return damaged("makes " + std::to_string(contentSize) + " bytes, not " + std::to_string(expectedSize));

  std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) return Status::Failure("libzstd could not make a decompression context", ENOMEM);
  // Only a delta needs a window that spans its reference.
  const bool delta = reference && reference->size() > 0;
  std::size_t set =
      ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, delta ? kMaxDeltaWindowLog : kMaxFrameWindowLog);
  if (!ZSTD_isError(set) && delta)
    set = ZSTD_DCtx_refPrefix(context.get(), reference->data(), static_cast<std::size_t>(reference->size()));
  if (ZSTD_isError(set)) return zstdFailure("libzstd refused its settings", set);

  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> out(ZSTD_DStreamOutSize());
  std::uint64_t consumed = 0, produced = 0, sinceDrop = 0;
  // Starts above 0 so that the first round decodes, even for a frame with empty content.
  std::size_t pending = 1;  // ZSTD_decompressStream's hint: 0 once the frame is whole and flushed
  ZSTD_inBuffer source{in.data(), 0, 0};
  for (;;) {
    // Refills only once the decoder has used up the buffer, as a read overwrites it from the
    // start.
    if (source.pos == source.size && consumed < length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), length - consumed));
      const ssize_t read = posix::readFullyAt(input, offset + consumed, in.data(), want);
      if (read < 0) return posix::failure(errno, "reading " + inputName);
      if (read == 0) return damaged("is cut short: " + inputName + " ends");
      consumed += static_cast<std::uint64_t>(read);
      source = ZSTD_inBuffer{in.data(), static_cast<std::size_t>(read), 0};
    }
    // Taken after the refill, so bytes past the frame are noticed even when the frame ended
    // exactly at the end of a buffer.
    const bool inputLeft = source.pos < source.size;
    if (pending == 0) {
      if (inputLeft) return damaged("has bytes after its frame");
      break;
    }
    // With no input left the decoder may still hold output to flush.
    ZSTD_outBuffer target{out.data(), out.size(), 0};
    pending = ZSTD_decompressStream(context.get(), &target, &source);
    if (ZSTD_isError(pending)) return damaged("cannot be decoded: " + std::string(ZSTD_getErrorName(pending)));
    // This round had no input to give and got no output, so no later round could complete the
    // frame.
    if (target.pos == 0 && !inputLeft && pending != 0) return damaged("is cut short");
    produced += target.pos;
    // Checked before the write, so `write` never receives more than `expectedSize` bytes in total.
    if (produced > expectedSize) return damaged("makes more than " + std::to_string(expectedSize) + " bytes");
    if (target.pos > 0) {
      if (Status written = write(out.data(), target.pos); !written) return written;
      sinceDrop += target.pos;
      // With full blocks of 128 KiB this comes after every 256th block.
      if (reference && sinceDrop >= kDropInterval) {
        reference->dropResidentPages();
        sinceDrop = 0;
      }
    }
  }
  if (produced != expectedSize)
    return damaged("makes " + std::to_string(produced) + " bytes, not " + std::to_string(expectedSize));
  return Status::Ok();
}
