// Accepting a manifest in a deployment built with a public key: the one
// call the start-up makes once it has fetched the manifest's body and its
// signature file (the manifest's URL + ".minisig"). It checks, in order:
// the signature over the exact bytes (Signature.h), that the bytes are one
// JSON value, the serial against the data folder's record and the expiry
// (ManifestTrust.h), a sha256 in every runtime and client entry; then it
// raises the recorded serial when this manifest's is higher.
#pragma once

#include "Status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <string>

struct AcceptedManifest {
  nlohmann::json manifest;
  std::uint64_t serial = 0;
  std::string trustedComment;
  // Set when the data folder's manifest-serial was damaged and counted as 0
  // (a line for the log); empty otherwise.
  std::string serialNote;
};

// On success `accepted` holds the parsed manifest, and manifest-serial in
// `dataFolder` (made when missing) holds the highest serial accepted. On
// failure `accepted` and the data folder are as they were, and the reason
// is one line naming what did not check out ("the manifest is signed with
// key id ..., the launcher trusts ...", "the manifest expired at ...", "client
// 'Standard' has no sha256", "the signed manifest is not JSON: ..."). A
// serial that cannot be recorded (the data folder not writable) is a
// failure too: a manifest accepted without its record would reopen the
// door to older ones. Any thread; blocks while it writes the record.
Status acceptSignedManifest(const std::string& publicKey, const std::string& manifestBytes,
                            const std::string& signatureBytes, const std::string& dataFolder, std::time_t now,
                            AcceptedManifest& accepted);
