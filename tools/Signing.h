// The publisher's half of signed releases, in the minisign tool's file
// formats so that keys and signatures go both ways between this tool and
// minisign: making a key pair, reading a secret key file, signing a
// manifest. The launcher's half (checking) is core/crypto/Signature.h.
//
// Secret keys that this tool writes are not encrypted (as `minisign -G -W`
// writes them): the file itself is the secret, kept with mode 0600 on the
// publisher's offline signing machine. Secret key files encrypted with a
// password (plain `minisign -G`) are read too, given the password.
#pragma once

#include "Signature.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct SecretKey {
  KeyId keyId{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's form: seed, then public key
  ~SecretKey();                           // wipes the secret
};

struct KeyPairTexts {
  std::string publicKeyFile;  // "untrusted comment: minisign public key <ID>\n<key line>\n"
  std::string secretKeyFile;  // "untrusted comment: ...\n<base64 of the 158-byte key>\n"
  std::string keyId;          // as keyIdText prints it
};

// A new key pair with a random key id. Throws std::runtime_error when
// libsodium cannot be used.
KeyPairTexts generateKeyPair();

// Reads a minisign secret key file. `askPassword` is called only for an
// encrypted key and returns its password. Throws std::invalid_argument
// naming what is wrong: not a minisign secret key, an unknown algorithm, a
// wrong password (the key's checksum does not match).
SecretKey readSecretKey(const std::string& fileText, const std::function<std::string()>& askPassword);

// The public key line of `key` (what MANIFEST_PUBLIC_KEY is set to).
std::string publicKeyLine(const SecretKey& key);

// A minisign signature file for `message` (algorithm "ED": Ed25519 over
// its BLAKE2b-512), with `trustedComment` (one line) under the global
// signature. Throws std::invalid_argument for a comment with a line break.
std::string signMessage(const SecretKey& key, const std::string& message, const std::string& trustedComment);
