/*
 * Turns the words after "keys" into one of four jobs on a keys document: composing it, adding a
 * signature, publishing it into a site, or checking it. keysCommand picks the job by the first
 * word; each job gathers its options through readOptions, refuses bad combinations with
 * UsageError, and then reads its input files. The jobs share no state in memory: the document and
 * its signatures pass from one to the next as files, so make comes before sign, and sign before
 * publish. Failures of the work itself leave as std::runtime_error.
 */
#include "KeysCommands.h"

#include "KeysDocument.h"
#include "Minisign.h"
#include "Posix.h"
#include "SiteKeys.h"
#include "ToolArguments.h"
#include "UtcTime.h"

#include <ctime>
#include <iostream>

namespace {

// keys make: a keys document after the site's (or the --previous one).
int keysMake(const std::vector<std::string>& args) {
  KeysDocument document;
  std::string output, siteFolder, previousFile;
  std::vector<std::string> nextRoots;
  std::uint64_t nextThreshold = 0;
  // --expires and --valid-for fill the same field, so the one handled later wins. A --valid-for of
  // 30 days adds 86400 * 30 = 2592000 seconds to the current time.
  readOptions(args, nullptr, [&](const std::string& option, const std::string& value) {
    if (option == "--release-key") document.releaseKeys.push_back(keyLine(value, option));
    else if (option == "--serial") document.serial = wholeNumber(value, option);
    else if (option == "--expires") document.expiresText = value;
    else if (option == "--valid-for") document.expiresText = utcTimeText(std::time(nullptr) + 86400 * daysOf(value, option));
    else if (option == "--next-root") nextRoots.push_back(keyLine(value, option));
    else if (option == "--next-threshold") nextThreshold = wholeNumber(value, option);
    else if (option == "--site") siteFolder = value;
    else if (option == "--previous") previousFile = value;
    else if (option == "--output" || option == "-o") output = value;
    else throw UsageError("unknown option " + option);
  });
  if (document.releaseKeys.empty()) throw UsageError("keys make needs at least one --release-key");
  if (document.serial == 0) throw UsageError("keys make needs --serial (1 or higher)");
  if (document.expiresText.empty()) throw UsageError("keys make needs --expires or --valid-for");
  if (nextRoots.empty() && nextThreshold) throw UsageError("--next-threshold needs --next-root");
  // A nextThreshold of 0 means none was given, and becomes 1: two --next-root keys without
  // --next-threshold give a set with threshold 1.
  if (!nextRoots.empty()) document.nextRoots = RootSet{nextRoots, static_cast<unsigned>(nextThreshold ? nextThreshold : 1)};
  if (!siteFolder.empty() && !previousFile.empty()) throw UsageError("give --site or --previous, not both");

  // Stays empty when neither --site nor --previous is given; rootsFromAfter then gets an empty
  // text and the serial comparison below is skipped.
  std::string previous;
  if (!previousFile.empty()) previous = readFile(previousFile, "the previous keys document");
  if (!siteFolder.empty())
    if (Status read = readSiteKeysDocument(siteFolder, previous); !read) throw std::runtime_error(read.reason());
  document.rootsFrom = rootsFromAfter(previous);
  KeysDocument before;
  // Serials must rise from one document to the next: after serial 7, both 6 and 7 are refused and
  // 8 is taken.
  if (!previous.empty() && readKeysDocument(previous, before) && before.serial >= document.serial)
    throw std::runtime_error("the keys document before has the serial " + std::to_string(before.serial) +
                             ": launchers that saw it refuse " + std::to_string(document.serial));

  const std::string text = keysDocumentText(document);
  // The finished text is read back and its expiry checked before anything is written, so a bad
  // --expires value stops here and leaves no file behind.
  KeysDocument check;
  if (Status form = readKeysDocument(text, check); !form) throw std::runtime_error(form.reason());
  if (Status fresh = checkKeysExpiry(check, std::time(nullptr)); !fresh) throw std::runtime_error(fresh.reason());
  if (output.empty()) {
    // Only the document goes to standard output, so it can be piped or redirected as it is.
    std::cout << text;
  } else if (Status written = posix::writeFileAtomically(output, text, 0644); !written) {
    throw std::runtime_error(written.reason());
  } else {
    std::cerr << "wrote " << output << " (serial " << check.serial << ", expires " << check.expiresText
              << (check.rootsFrom.empty() ? "" : ", roots-from " + check.rootsFrom) << ")\n";
  }
  return 0;
}

// keys sign: one root holder's signature added.
int keysSign(const std::vector<std::string>& args) {
  std::string documentFile, secretKeyFile, signaturesFile;
  readOptions(args, &documentFile, [&](const std::string& option, const std::string& value) {
    if (option == "--secret-key") secretKeyFile = value;
    else if (option == "--signatures") signaturesFile = value;
    else throw UsageError("unknown option " + option);
  });
  if (documentFile.empty() || secretKeyFile.empty()) throw UsageError("keys sign needs DOCUMENT and --secret-key");
  // A document "keys.txt" gets its signatures in "keys.txt.minisig" unless told otherwise; publish
  // and check use the same default, so the option can be left out throughout.
  if (signaturesFile.empty()) signaturesFile = documentFile + ".minisig";
  const std::string document = readFile(documentFile, "the keys document");
  // Form and expiry are judged before the secret key is read, so nobody is asked for a password
  // for a document that would be refused.
  KeysDocument read;
  if (Status form = readKeysDocument(document, read); !form) throw std::runtime_error(form.reason());
  if (Status fresh = checkKeysExpiry(read, std::time(nullptr)); !fresh)
    throw std::runtime_error("will not sign: " + fresh.reason());
  // Signatures already there are handed to addRootSignature, and its result replaces the whole
  // file; the first root holder starts from an empty text.
  const std::string present = exists(signaturesFile) ? readFile(signaturesFile, "the signatures") : "";
  const SecretKey key = readSecretKey(readFile(secretKeyFile, "the secret key"), askPassword);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "out/keys.txt" gives "keys.txt".
  const std::string baseName = documentFile.substr(documentFile.find_last_of('/') + 1);
  const std::string signatures = addRootSignature(present, key, document, baseName, std::time(nullptr));
  if (Status written = posix::writeFileAtomically(signaturesFile, signatures, 0644); !written)
    throw std::runtime_error(written.reason());
  // Parsed again only to count the signatures for the message; the file is already written, so the
  // status has no say here.
  std::vector<SignatureFile> all;
  (void)parseSignatureSet(signatures, all);
  std::cerr << "wrote " << signaturesFile << " (signed by key id " << keyIdText(key.keyId) << "; " << all.size()
            << " signature(s) of serial " << read.serial << ")\n";
  return 0;
}

// keys publish and keys check: a document and its signatures.
int keysPublishOrCheck(const std::vector<std::string>& args, bool publishIt) {
  std::string documentFile, signaturesFile;
  KeysPublishSettings settings;
  RootOptions roots;
  readOptions(args, &documentFile, [&](const std::string& option, const std::string& value) {
    if (option == "--signatures") signaturesFile = value;
    else if (option == "--site") settings.siteFolder = value;
    else if (option == "--keep" && publishIt) {
      // The range is checked on the 64-bit value, before the cast to unsigned could cut off high
      // bits.
      const std::uint64_t keep = wholeNumber(value, option);
      if (keep < 1 || keep > 1000) throw UsageError("--keep expects 1 to 1000 documents, got '" + value + "'");
      settings.keep = static_cast<unsigned>(keep);
    }
    else if (!roots.take(option, value)) throw UsageError("unknown option " + option);
  });
  const std::string command = publishIt ? "keys publish" : "keys check";
  if (documentFile.empty()) throw UsageError(command + " needs DOCUMENT");
  if (roots.keys.empty()) throw UsageError(command + " needs --root-key: the root keys the launchers are built with");
  if (publishIt && settings.siteFolder.empty()) throw UsageError("keys publish needs --site");
  if (signaturesFile.empty()) signaturesFile = documentFile + ".minisig";
  const std::string document = readFile(documentFile, "the keys document");
  // A missing signatures file becomes an empty text, which leaves the verdict to the publishing or
  // checking code instead of ending in a read error.
  const std::string signatures = exists(signaturesFile) ? readFile(signaturesFile, "the signatures") : "";
  settings.roots = roots.roots();
  settings.now = std::time(nullptr);
  if (publishIt) {
    const Status published =
        publishKeysDocument(document, signatures, settings, [](const std::string& line) { std::cout << line << std::endl; });
    if (!published) throw std::runtime_error("publish stopped: " + published.reason());
    return 0;
  }
  // printFindings adds up the problems here; the count decides both the closing line and the exit
  // status.
  int problems = 0;
  printFindings(checkKeysDocument(document, signatures, settings.siteFolder, settings.roots, settings.now), problems);
  std::cout << (problems ? std::to_string(problems) + " problem(s) found" : "launchers take it") << "\n";
  return problems ? 1 : 0;
}

}  // namespace

int keysCommand(const std::vector<std::string>& args) {
  // Must come before the copy below: args.begin() + 1 is not valid on an empty list.
  if (args.empty()) throw UsageError("keys needs make, sign, publish or check");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "make") return keysMake(rest);
  if (args[0] == "sign") return keysSign(rest);
  if (args[0] == "publish") return keysPublishOrCheck(rest, true);
  if (args[0] == "check") return keysPublishOrCheck(rest, false);
  throw UsageError("unknown keys command " + args[0]);
}
