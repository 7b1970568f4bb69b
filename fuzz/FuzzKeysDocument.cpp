// Arbitrary bytes as the keys document a server sends and, after the first
// NUL byte, as the signatures it serves for it (and for any document of a
// rotation it names): read and accepted as the launcher does
// (core/manifest/KeysDocument.h), against root keys whose secret halves
// nobody has. Nothing may throw or crash, and nothing may be accepted: a
// document that no root signed counts for no launcher.
#include "KeysDocument.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string document = input.substr(0, split);
  const std::string signatures = split == std::string::npos ? std::string() : input.substr(split + 1);

  KeysDocument read;
  (void)readKeysDocument(document, read);

  static const RootSet roots{{"RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVXLPb2eF",
                              "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"},
                             1};
  const SiteReader reader = [&](const std::string& path, std::size_t maxBytes, std::string& bytes) {
    bytes = path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0 ? document : signatures;
    if (bytes.size() > maxBytes) return Status::Failure("too large");
    return Status::Ok();
  };
  KeysAcceptance accepted;
  if (acceptKeysDocument(KeysTrust{"", roots}, document, reader, 1800000000, accepted)) std::abort();
  return 0;
}
