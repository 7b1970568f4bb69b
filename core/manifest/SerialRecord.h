// The data folder's record of the highest manifest serial a keyed launcher
// has accepted ("manifest-serial": decimal digits and a line end), which
// keeps an authentic but older manifest from being served again. One
// record for every key the launcher trusts: a manifest signed with an old
// key cannot go below a serial that a newer key signed. Only
// acceptSignedManifest (ManifestAcceptance.h) writes it. Any thread.
#pragma once

#include "DataFolder.h"
#include "Status.h"

#include <cstdint>
#include <string>

// Reads `dataFolder`/manifest-serial (ACCEPTED_SERIAL_FILE, DataFolder.h) into `serial`. A missing file gives 0.
// A file whose content is not a serial (damaged: this launcher writes it
// atomically, so only a broken disk or a hand edit makes one) also gives 0,
// with `note` (when given) saying so for the log: refusing to start would
// protect nothing, since whoever can change the file can as well delete it,
// and would lock the player out until someone removes it by hand. A file
// that exists but cannot be read is a failure (the caller should refuse the
// manifest: a transient read error is no reason to forget the serial).
Status readAcceptedSerial(const std::string& dataFolder, std::uint64_t& serial, std::string* note = nullptr);

// Replaces `dataFolder`/manifest-serial with `serial`, atomically (a
// temporary file, fsync, rename): a kill leaves the old record or the new
// one. Call it once a manifest has passed every check, and only when its
// serial is above the recorded one (an unchanged serial needs no write).
Status recordAcceptedSerial(const std::string& dataFolder, std::uint64_t serial);
