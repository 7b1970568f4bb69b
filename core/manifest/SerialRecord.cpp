#include "SerialRecord.h"

#include "Posix.h"

#include <cerrno>
#include <unistd.h>

namespace {

// A decimal serial of at most 19 digits (fits in 63 bits), nothing else.
bool parseSerialText(const std::string& text, std::uint64_t& serial) {
  if (text.empty() || text.size() > 19) return false;
  serial = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    serial = serial * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

Status readAcceptedSerial(const std::string& dataFolder, std::uint64_t& serial, std::string* note) {
  serial = 0;
  const std::string path = dataFolder + "/" + ACCEPTED_SERIAL_FILE;
  if (::access(path.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return posix::failure(errno, "looking for " + path);
  }
  std::string content;
  // Larger than any serial: a damaged file, read no further.
  const Status read = posix::readSmallFile(path, 64, content);
  if (!read && ::access(path.c_str(), R_OK) != 0) return read;
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!read || !parseSerialText(content, serial)) {
    serial = 0;
    if (note) *note = path + " does not hold a serial; counting it as 0";
  }
  return Status::Ok();
}

Status recordAcceptedSerial(const std::string& dataFolder, std::uint64_t serial) {
  return posix::writeFileAtomically(dataFolder + "/" + ACCEPTED_SERIAL_FILE, std::to_string(serial) + "\n");
}
