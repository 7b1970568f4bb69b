#include "SerialRecord.h"

#include "Posix.h"
#include "Text.h"

#include <cerrno>

Status readAcceptedSerial(const std::string& dataFolder, std::uint64_t& serial, std::string* note) {
  serial = 0;
  const std::string path = dataFolder + "/" + ACCEPTED_SERIAL_FILE;
  std::string content;
  // Larger than any serial: a damaged file, read no further.
  const Status read = posix::readSmallFile(path, 64, content);
  if (!read && read.error() == ENOENT) return Status::Ok();
  // A file the system cannot open or read (not one that is damaged).
  if (!read && read.error() != 0) return read;
  if (!content.empty() && content.back() == '\n') content.pop_back();
  // A decimal serial of at most 19 digits (fits in 63 bits), nothing else.
  const auto parsed = read ? parseDecimal(content) : std::nullopt;
  if (!parsed) {
    if (note) *note = path + " does not hold a serial; counting it as 0";
    return Status::Ok();
  }
  serial = *parsed;
  return Status::Ok();
}

Status recordAcceptedSerial(const std::string& dataFolder, std::uint64_t serial) {
  return posix::writeFileAtomically(dataFolder + "/" + ACCEPTED_SERIAL_FILE, std::to_string(serial) + "\n");
}
