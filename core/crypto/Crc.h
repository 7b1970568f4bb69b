// The CRC-32 text form: how the launcher writes a file's checksum and
// compares it with a manifest entry's "crc32". The checksum is zlib's
// crc32 (IEEE 802.3, reflected, initial value and final xor 0xFFFFFFFF) over
// every byte; the text is lowercase hexadecimal without prefix or leading
// zeros, so an empty file gives "0". Texts are compared byte for byte:
// uppercase or zero-padded manifest values never match.
#pragma once

#include "Status.h"

#include <cstdint>
#include <string>

// `crc` in the text form: crcText(0xcbf43926) == "cbf43926", crcText(0x06b9df6f)
// == "6b9df6f", crcText(0) == "0".
std::string crcText(std::uint32_t crc);

// The text form of the CRC-32 of the file at `path`, or the empty text when
// the file cannot be opened or read to its end (a folder, a read error), so
// that it matches no manifest value. Blocks the calling thread while it
// reads; a large file is read by several threads at once, all joined before
// it returns.
std::string fileCRC(std::string path);

// The same, with the reason when the file cannot be read: `text` receives
// the CRC-32 text on success and is emptied otherwise.
Status readFileCRC(const std::string& path, std::string& text);

// Ok when the file at `path` has the CRC-32 text `expected`. Otherwise why
// not: it cannot be read, `expected` is empty (an empty text never matches,
// so a missing file can never pass for a current one), or "CRC-32 of <path>
// is <actual>, the manifest says <expected>".
Status verifyFileCRC(const std::string& path, const std::string& expected);
