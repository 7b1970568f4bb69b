// Decoding a runtime patch's frames: each frame a server could send in place
// of the right one is a row, refused with its reason, and the memory the
// decoder takes stays bounded whatever window a frame's header asks for.
#include "ZstdDelta.h"

#include "Posix.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <string>

namespace {

using fixture::TempDir;

std::string frameOf(const std::string& reference, const std::string& content) {
  std::string frame;
  EXPECT_TRUE(encodeZstdFrame(reference, content, 3, frame));
  return frame;
}

// A frame libzstd makes without its content size in the header.
std::string frameWithoutItsSize(const std::string& content) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t made = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(made));
  frame.resize(ZSTD_isError(made) ? 0 : made);
  return frame;
}

std::string littleEndian(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xff);
  return text;
}

// A frame written by hand: its header asks for a window of 2^windowLog
// bytes and says `contentSize` (4 bytes), and one raw block holds
// `content`. libzstd never writes a window this much larger than the
// content, but a server may.
std::string frameWithWindow(int windowLog, std::uint32_t contentSize, const std::string& content) {
  std::string frame = littleEndian(ZSTD_MAGICNUMBER, 4);
  frame += static_cast<char>(0x80);                       // a 4-byte content size, a window descriptor
  frame += static_cast<char>((windowLog - 10) << 3);      // exponent, mantissa 0
  frame += littleEndian(contentSize, 4);
  frame += littleEndian(1 | (content.size() << 3), 3);    // the last block, raw
  return frame + content;
}

// A frame in one segment (its window is its content) that says
// `contentSize` in 8 bytes, with no block: what asks for a buffer of that
// size before a byte is decoded.
std::string singleSegmentFrameOf(std::uint64_t contentSize) {
  std::string frame = littleEndian(ZSTD_MAGICNUMBER, 4);
  frame += static_cast<char>(0xE0);  // an 8-byte content size, one segment
  return frame + littleEndian(contentSize, 8);
}

// `frame` with its one-byte content size (a small frame in one segment)
// set to `size`.
std::string withContentSizeByte(std::string frame, unsigned char size) {
  const unsigned char descriptor = static_cast<unsigned char>(frame.at(4));
  EXPECT_EQ(descriptor & 0xE3, 0x20) << "a single segment with a one-byte content size and no dictionary";
  frame.at(5) = static_cast<char>(size);
  return frame;
}

class ZstdDecode : public ::testing::Test {
 protected:
  // Decodes `frame` (found at offset 7 of a file, after other bytes) of
  // `length` bytes (the frame's own when npos) against `reference` (none
  // when empty), into `content`.
  Status decode(const std::string& frame, const std::string& reference, std::uint64_t expectedSize,
                std::string& content, std::uint64_t length = std::string::npos) {
    const std::string path = folder / "patch";
    fixture::writeFile(path, "leading" + frame);
    posix::UniqueFd fd;
    if (Status opened = posix::openRegularFile(path, fd); !opened) return opened;
    posix::MappedFile base;
    posix::UniqueFd baseFd;
    if (!reference.empty()) {
      fixture::writeFile(folder / "base", reference);
      if (Status opened = posix::openRegularFile(folder / "base", baseFd); !opened) return opened;
      if (Status mapped = posix::MappedFile::map(baseFd.get(), reference.size(), folder / "base", base); !mapped)
        return mapped;
    }
    content.clear();
    return decodeZstdFrame(fd.get(), "the patch", 7, length == std::string::npos ? frame.size() : length,
                           reference.empty() ? nullptr : &base, expectedSize,
                           [&](const char* data, std::size_t size) {
                             content.append(data, size);
                             return Status::Ok();
                           });
  }

  TempDir folder;
  // A previous version and the next, whose delta is a few bytes.
  const std::string base = fixture::randomBytes(300000, 7);
  const std::string next = [this] {
    std::string changed = base;
    changed.replace(150000, 13, "a security fix");
    return changed + "and a tail";
  }();
};

TEST_F(ZstdDecode, FramesMadeHereDecodeToTheirContent) {
  const struct {
    const char* row;
    std::string reference, content;
  } rows[] = {
      {"a delta against its base", base, next},
      {"a file alone", "", next},
      {"an empty file", "", ""},
      {"a file that a delta empties", base, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string content;
    const Status status = decode(frameOf(row.reference, row.content), row.reference, row.content.size(), content);
    ASSERT_TRUE(status) << status.reason();
    EXPECT_TRUE(content == row.content);
  }
}

TEST_F(ZstdDecode, EveryWrongFrameIsRefusedWithItsReason) {
  const std::string delta = frameOf(base, next), alone = frameOf("", next);
  const std::string small = frameOf("", "hello, runtime");
  const std::string otherBase = fixture::randomBytes(300000, 8);
  const std::uint64_t kUnset = std::string::npos;
  const struct {
    const char* row;
    std::string frame;
    std::string reference;
    std::uint64_t expectedSize;
    const char* reason;  // a key phrase of the failure
    std::uint64_t length = kUnset;
  } rows[] = {
      {"bytes that are no zstd frame", std::string(200, 'x'), "", 200, "is no zstd frame that says its size"},
      {"no bytes at all", "", "", 0, "is no zstd frame that says its size"},
      {"a frame cut inside its header", alone.substr(0, 5), "", next.size(), "is no zstd frame that says its size"},
      {"a frame that does not say its size", frameWithoutItsSize(next), "", next.size(),
       "is no zstd frame that says its size"},
      {"a frame cut short", alone.substr(0, alone.size() - 10), "", next.size(), "is cut short"},
      {"a frame longer than the file holds", alone, "", next.size(), "is cut short: the patch ends",
       alone.size() + 100},
      {"a frame that makes more than the entry's size", alone, "", next.size() - 1, "bytes, not"},
      {"a frame that makes fewer than the entry's size", alone, "", next.size() + 1, "bytes, not"},
      {"a header that promises more than its blocks make", withContentSizeByte(small, 15), "", 15,
       "cannot be decoded"},
      {"a header that promises fewer than its blocks make", withContentSizeByte(small, 13), "", 13,
       "cannot be decoded"},
      {"bytes after the frame", small + "tail", "", 14, "has bytes after its frame"},
      {"two frames", small + small, "", 14, "has bytes after its frame"},
      {"a delta against the wrong base", delta, otherBase, next.size(), "cannot be decoded"},
      {"a delta without its base", delta, "", next.size(), "cannot be decoded"},
      {"a damaged frame", [&] {
         std::string damaged = alone;
         for (std::size_t at = 20; at < damaged.size(); at += 50) damaged[at] = static_cast<char>(~damaged[at]);
         return damaged;
       }(),
       "", next.size(), "cannot be decoded"},
      // The decoder's memory: one buffer of the content's size or the
      // window's, whichever is smaller, and no window past 2^31 (libzstd
      // reads no content size from a header that asks for more).
      {"a window of 2^32 bytes", frameWithWindow(32, 5, "hello"), "", 5, "is no zstd frame"},
      {"a window of 2^41 bytes, the largest a header can ask", frameWithWindow(41, 5, "hello"), "", 5,
       "is no zstd frame"},
      {"one segment of 2^32 bytes", singleSegmentFrameOf(1ull << 32), "", 1ull << 32, "too much memory"},
      {"one segment of 2^63 bytes", singleSegmentFrameOf(1ull << 63), "", 1ull << 63, "too much memory"},
      {"a file alone in one segment of 2^28 bytes", singleSegmentFrameOf(1ull << 28), "", 1ull << 28,
       "too much memory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string content;
    const Status status = decode(row.frame, row.reference, row.expectedSize, content, row.length);
    ASSERT_FALSE(status) << "decoded " << content.size() << " bytes";
    EXPECT_EQ(status.reason().rfind("the data at 7 of the patch ", 0), 0u) << status.reason();
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
  }
}

// The bounds are no lower than the windows the encoder may use: a header
// may ask for them, also for a file of a few bytes (the decoder's buffer is
// then the content's size, not the window's).
TEST_F(ZstdDecode, AHeaderMayAskForTheLargestWindowTheEncoderUses) {
  const struct {
    const char* row;
    int windowLog;
    std::string reference;
  } rows[] = {
      {"a delta", kMaxDeltaWindowLog, base},
      {"a file alone", kMaxFrameWindowLog, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string content;
    const Status status = decode(frameWithWindow(row.windowLog, 5, "hello"), row.reference, 5, content);
    ASSERT_TRUE(status) << status.reason();
    EXPECT_EQ(content, "hello");
  }
}

TEST_F(ZstdDecode, AFailedWriteEndsTheDecodingWithItsFailure) {
  const std::string path = folder / "patch";
  fixture::writeFile(path, frameOf("", next));
  posix::UniqueFd fd;
  ASSERT_TRUE(posix::openRegularFile(path, fd));
  int writes = 0;
  const Status status = decodeZstdFrame(fd.get(), "the patch", 0, frameOf("", next).size(), nullptr, next.size(),
                                        [&](const char*, std::size_t) {
                                          ++writes;
                                          return Status::Failure("No space left on device while writing x");
                                        });
  EXPECT_EQ(status.reason(), "No space left on device while writing x");
  EXPECT_EQ(writes, 1);
}

}  // namespace
