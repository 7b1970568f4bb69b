#include "Crc.h"

#include "Posix.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Each reader copies the file through one buffer of its own. It is page
// aligned because copies out of the page cache into a buffer that is not
// 32-byte aligned ran several times slower, and small enough to stay in the
// core's cache between read and checksum.
constexpr std::size_t BUFFER_SIZE = 256 * 1024;
// From this size on the file is split into consecutive parts that threads
// read and checksum at once (a single core checksums slower than the page
// cache delivers); the parts' CRCs are combined in file order.
constexpr std::uint64_t SPLIT_FROM = 16 * 1024 * 1024;
constexpr unsigned MAX_PARTS = 4;

struct AlignedFree {
  void operator()(void* memory) const { std::free(memory); }
};

// The CRC of one stretch of the file, and how many bytes it covers.
struct Piece {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  bool ok = false;
  int error = 0;  // errno of a read that failed; 0 when the file shrank
};

// Reads `length` bytes from `offset` on, or up to the end of the file when
// `toEnd`. A read error, or an end of file before `length` bytes (the file
// shrank while it was read), is a failure.
Piece crcOfRange(int fd, std::uint64_t offset, std::uint64_t length, bool toEnd) {
  Piece piece;
  const long pageSize = sysconf(_SC_PAGESIZE);
  void* memory = nullptr;
  if (posix_memalign(&memory, pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096, BUFFER_SIZE) != 0)
    return piece;
  std::unique_ptr<void, AlignedFree> buffer(memory);
  while (toEnd || piece.size < length) {
    const std::size_t wanted =
        toEnd ? BUFFER_SIZE : static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER_SIZE, length - piece.size));
    const ssize_t got = posix::readFullyAt(fd, offset + piece.size, buffer.get(), wanted);
    if (got < 0) {
      piece.error = errno;
      return piece;
    }
    piece.crc = libdeflate_crc32(piece.crc, buffer.get(), static_cast<std::size_t>(got));
    piece.size += static_cast<std::uint64_t>(got);
    if (static_cast<std::size_t>(got) < wanted) {
      if (!toEnd) return piece;  // the file shrank
      break;
    }
  }
  piece.ok = true;
  return piece;
}

}  // namespace

std::string crcText(std::uint32_t crc) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(crc));
  return text;
}

Status readFileCRC(const std::string& path, std::string& text) {
  text.clear();
  posix::UniqueFd file;
  std::uint64_t size = 0;
  if (Status opened = posix::openRegularFile(path, file, &size); !opened) return opened;

  unsigned parts = 1;
  if (size >= SPLIT_FROM) parts = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_PARTS);
  // Part boundaries fall on whole buffers; the last part reads on to the end
  // of the file, whatever its size is by then.
  const std::uint64_t partSize = (size / parts) / BUFFER_SIZE * BUFFER_SIZE;
  std::vector<Piece> pieces(parts);
  std::vector<std::thread> readers;
  for (unsigned i = 1; i < parts; ++i) {
    auto read = [&pieces, &file, partSize, i, parts] {
      pieces[i] = crcOfRange(file.get(), partSize * i, partSize, i + 1 == parts);
    };
    try {
      readers.emplace_back(read);
    } catch (const std::system_error&) {
      read();  // no thread to be had: read this part here
    }
  }
  pieces[0] = crcOfRange(file.get(), 0, partSize, parts == 1);
  for (auto& reader : readers) reader.join();

  std::uint32_t crc = 0;
  for (const Piece& piece : pieces) {
    if (!piece.ok) return posix::failure(piece.error ? piece.error : EIO, "reading " + path);
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size)));
  }
  text = crcText(crc);
  return Status::Ok();
}

std::string fileCRC(std::string path) {
  std::string text;
  return readFileCRC(path, text) ? text : std::string();
}

Status verifyFileCRC(const std::string& path, const std::string& expected) {
  std::string actual;
  if (Status read = readFileCRC(path, actual); !read) return read;
  if (expected.empty()) return Status::Failure("the manifest gives no CRC-32 for " + path);
  if (actual != expected)
    return Status::Failure("CRC-32 of " + path + " is " + actual + ", the manifest says " + expected);
  return Status::Ok();
}
