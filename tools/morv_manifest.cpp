// morv-manifest: writes, signs and checks the update manifest of a release.
#include "KeysDocument.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Posix.h"
#include "Publishing.h"
#include "Site.h"
#include "SiteKeys.h"
#include "SiteLayout.h"
#include "Text.h"
#include "UtcTime.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

const char kUsage[] = R"(morv-manifest - publishes, writes, signs and checks the update manifest of a Morv Radiza release

Usage:
  morv-manifest publish --site SITE --base-url URL [--root RELEASE]
                        --runtime PLATFORM=FILE ... --client NAME=FILE ...
                        [--jvm-args NAME=OPTIONS ...] [--launch-hash TEXT]
                        [--serial N (--expires TIME | --valid-for DAYS)]
                        [--class-cache] [--secret-key FILE] [--keep N]
  morv-manifest generate --base-url URL [--root FOLDER] [--output FILE]
                         --runtime PLATFORM=FILE ... --client NAME=FILE ...
                         [--jvm-args NAME=OPTIONS ...] [--launch-hash TEXT]
                         [--serial N (--expires TIME | --valid-for DAYS)]
                         [--class-cache]
  morv-manifest keygen --public-key FILE --secret-key FILE [--force]
  morv-manifest sign MANIFEST --secret-key FILE [--output FILE]
  morv-manifest check MANIFEST --base-url URL [--root FOLDER]
                      [--public-key FILE-OR-KEY [--signature FILE]]
  morv-manifest check --site SITE --base-url URL [--public-key FILE-OR-KEY]
                      [--root-key FILE-OR-KEY ... [--root-threshold K]]
  morv-manifest keys make --release-key FILE-OR-KEY ... --serial N
                          (--expires TIME | --valid-for DAYS)
                          [--next-root FILE-OR-KEY ... [--next-threshold K]]
                          [--site SITE | --previous FILE] [--output FILE]
  morv-manifest keys sign DOCUMENT --secret-key FILE [--signatures FILE]
  morv-manifest keys publish DOCUMENT --site SITE --root-key FILE-OR-KEY ...
                             [--root-threshold K] [--signatures FILE] [--keep N]
  morv-manifest keys check DOCUMENT --root-key FILE-OR-KEY ... [--root-threshold K]
                           [--signatures FILE] [--site SITE]
  morv-manifest delta OLD.jar NEW.jar
  morv-manifest --help

publish   (the recommended way) copies the release into SITE, the folder the
          update server serves at URL, so that any cache in front of it
          serves whole releases: each file under a name made of its SHA-256
          (files/<sha256>/<its name>, never changed once written), the
          manifest's signature under the manifest's SHA-256
          (signatures/<sha256>.minisig), and last URL/manifest.php (and
          manifest.php.minisig). Every file appears whole; a publish that is
          stopped leaves the previous release served, and running it again
          completes it. Files already in SITE are not copied again.
  --site SITE               the site's folder (made when missing)
  --root RELEASE            where relative FILE paths start (default: the
                            current folder); FILE may lie anywhere
  --secret-key FILE         sign the manifest as sign does (needs --serial);
                            a site with a keys document must name its key
  --keep N                  the files of the N newest published releases
                            stay, for caches that still serve their
                            manifests (default 3); older ones are removed
                            after the new manifest is in place
  The other options are generate's. SITE/published/ is publish's record of
  the releases it published: keep it with the site.

The release folder (--root, default: the current folder) holds the files that
the update server publishes at the base URL: FILE is a path inside it, and its
URL is the base URL followed by that path.

generate  writes the manifest (to --output, or to standard output):
  --base-url URL            where the release folder is published (http or
                            https; https is recommended), e.g.
                            https://updates.example.com/release/
  --runtime PLATFORM=FILE   a Java runtime archive: a zip whose one top folder
                            is "runtime", holding the JVM library (libjvm.so
                            for linux64, libjli.dylib for osx64) and no link
                            that leaves it; PLATFORM is linux64 or osx64. An
                            archive laid out otherwise is refused
  --client NAME=FILE        a client jar and the name players see; listed in
                            the order given, the first is the default
  --jvm-args NAME=OPTIONS   blank-separated Java VM options for the client
                            NAME, or for every client without its own when
                            NAME is Default
  --launch-hash TEXT        handed to the client as "hash=TEXT" (default: empty)
  --serial N                for a signed release: the release's serial, a
                            whole number >= 1, higher than every earlier
                            release's (launchers refuse a lower one)
  --expires TIME            for a signed release: when launchers stop
                            accepting this manifest, a UTC time written like
                            2027-01-31T00:00:00Z
  --valid-for DAYS          the same, as a number of days from now
  --class-cache             launchers keep a cache of the client's classes
                            per runtime and jar (made from the game's own
                            runs), so that the game's window comes sooner;
                            writes "class-cache": true in meta
  Every "crc32" and "sha256" is computed from the file, so that launchers
  fetch exactly the files that changed.

keygen    makes the key pair of signed releases, in the minisign tool's
          formats (minisign can sign with it and check what it signs):
  --public-key FILE         the public key file; its second line is what the
                            launcher is built with (-DMANIFEST_PUBLIC_KEY=...)
  --secret-key FILE         the secret key file, written with mode 0600
  --force                   replace existing files
  The secret key is NOT encrypted with a password (like `minisign -G -W`):
  whoever has the file can sign releases that every launcher runs. Keep it
  on an offline machine or an encrypted removable disk, never on the update
  server. A key that minisign made with a password works as well: sign asks
  for the password.

sign      signs MANIFEST (exactly its bytes) and writes MANIFEST.minisig (or
          --output), with a trusted comment naming the time and the serial.
          It refuses a manifest that launchers would refuse: no serial, an
          expiry in the past, an entry without sha256. For a password-
          protected key the password is read from the terminal, or from the
          first line of standard input when that is no terminal.

check     compares every runtime and client entry of MANIFEST with its file
          below the release folder and reports each mismatch (crc32, sha256),
          missing file, malformed entry and runtime archive that launchers
          cannot use (its layout, as generate checks it). With --public-key (a .pub file or
          its key line) it also checks what a launcher built with that key
          checks: the signature (MANIFEST.minisig, or --signature), the
          serial, the expiry and that every entry has a sha256.
          With --site it checks a published site: SITE/manifest.php as
          above, each file under its immutable name, the files of the other
          releases it keeps, and with --public-key the signature named by
          the manifest's SHA-256 and manifest.php.minisig. A site with a
          keys document (keys.json) is checked with its release keys when
          --public-key is not given, and with --root-key (the launchers'
          root keys) and --root-threshold the keys document as launchers
          check it.

keys      the keys document of launchers built with root keys
          (-DMANIFEST_ROOT_KEYS=... -DMANIFEST_ROOT_THRESHOLD=K): it names
          the release keys that sign manifests, and K root keys, kept
          offline, sign it. Publish a new one to revoke a release key or to
          rotate the roots; launchers need no update for either.
  make    writes a keys document (to --output, or to standard output):
    --release-key FILE-OR-KEY  a key that signs manifests (a .pub file or its
                               key line); at least one
    --serial N                 higher than every earlier keys document's
    --expires TIME, --valid-for DAYS
                               when launchers stop taking it; publish the
                               next one before
    --next-root FILE-OR-KEY, --next-threshold K
                               a root rotation: the root keys (and how many
                               of them) that sign the documents after this
                               one; this one is still signed by the current
                               roots
    --site SITE, --previous FILE
                               the document published before (the site's
                               keys.json): its rotation is carried on
                               ("roots-from"), and a serial not above its
                               own is refused
  sign    adds the signature of one root key to DOCUMENT's signatures
          (--signatures, default DOCUMENT.minisig), run by each root holder
          on the offline machine that keeps the key. minisign does the
          same: minisign -Sm DOCUMENT -s ROOT.key -x ROOT.minisig, then
          cat the holders' .minisig files into one.
  publish puts DOCUMENT and its signatures into SITE (keys/<sha256>.json,
          keys/<sha256>.minisig, then keys.json), keeping the --keep newest
          documents (default 3) and every root rotation. It refuses what
          launchers built with the root keys (--root-key, --root-threshold,
          default 1) would refuse, and a serial not above the site's.
  check   checks DOCUMENT and its signatures as such a launcher does; with
          --site, the rotations it follows are read from SITE.

delta     shows what a player holding OLD.jar fetches to update to NEW.jar
          when the server answers range requests: the bytes (and their share
          of NEW.jar), the requests (with several ranges per request, and
          with one), and the entries changed, added, removed and unchanged.
          It assembles NEW.jar from OLD.jar the way the launcher does and
          checks the result.

Exit status: 0 when all is well, 1 when check found problems (or delta
assembled another jar than NEW.jar), 2 for bad input or a publish that
stopped.

Example:
  morv-manifest keygen --public-key morv.pub --secret-key /media/offline/morv.key
  morv-manifest publish --site /srv/morv-update-site --base-url https://updates.example.com/ \
      --runtime linux64=runtimes/linux64.zip --client Standard=clients/standard.jar \
      --serial 8 --valid-for 90 --secret-key /media/offline/morv.key
  morv-manifest check --site /srv/morv-update-site --base-url https://updates.example.com/ \
      --public-key morv.pub

Writing a manifest for a folder served as it is, by hand:
  morv-manifest generate --base-url https://updates.example.com/ \
      --runtime linux64=runtimes/linux64.zip --runtime osx64=runtimes/osx64.zip \
      --client Standard=clients/standard.jar \
      --client "Low Memory=clients/low-memory.jar" \
      --jvm-args "Default=-Xmx2g" --jvm-args "Low Memory=-Xmx768m" \
      --launch-hash 5f2c --serial 7 --valid-for 90 --output manifest.php
  morv-manifest sign manifest.php --secret-key /media/offline/morv.key
  morv-manifest check manifest.php --base-url https://updates.example.com/ \
      --public-key morv.pub
  morv-manifest delta previous/standard.jar clients/standard.jar
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments of a command in order: each "--option value" pair goes
// to `take` (which throws UsageError for an option it does not know), each
// of `flags` alone goes to `take` with an empty value, and the first other
// argument lands in `*positional` when the command has one.
void readOptions(const std::vector<std::string>& args, std::string* positional,
                 const std::function<void(const std::string& option, const std::string& value)>& take,
                 const std::vector<std::string>& flags = {}) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (positional && option.rfind("--", 0) != 0 && positional->empty()) {
      *positional = option;
      continue;
    }
    if (std::find(flags.begin(), flags.end(), option) != flags.end()) {
      take(option, "");
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
    take(option, args[++i]);
  }
}

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + " expects NAME=VALUE, got '" + text + "'");
  return {text.substr(0, equals), text.substr(equals + 1)};
}

std::uint64_t wholeNumber(const std::string& text, const std::string& option) {
  const auto number = parseDecimal(text, 18);
  if (!number) throw UsageError(option + " expects a whole number, got '" + text + "'");
  return *number;
}

std::time_t daysOf(const std::string& text, const std::string& option) {
  const std::uint64_t days = wholeNumber(text, option);
  if (days < 1 || days > 36500) throw UsageError(option + " expects 1 to 36500 days, got '" + text + "'");
  return static_cast<std::time_t>(days);
}

std::string readFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + what + " " + path);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + what + " " + path);
  return text.str();
}

// The manifest as the launcher reads it (Manifest.h).
nlohmann::json readManifest(const std::string& text, const std::string& file) {
  try {
    return parseManifest(text);
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(file + " is not a manifest: " + error.what());
  }
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string withSlash(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// The options of a release that take no value.
const std::vector<std::string> kReleaseFlags = {"--class-cache"};

// Takes one option of a release as generate reads it (publish reads the
// same); false when `option` is none of them.
bool takeReleaseOption(Release& release, const std::string& option, const std::string& value) {
  if (option == "--base-url") release.baseUrl = withSlash(value);
  else if (option == "--root") release.rootFolder = value;
  else if (option == "--runtime") release.runtimes.push_back(splitPair(value, option));
  else if (option == "--client") release.clients.push_back(splitPair(value, option));
  else if (option == "--jvm-args") release.jvmArgs.push_back(splitPair(value, option));
  else if (option == "--launch-hash") release.launchHash = value;
  else if (option == "--serial") {
    release.serial = wholeNumber(value, option);
    if (release.serial == 0) throw UsageError("--serial must be at least 1");
  }
  else if (option == "--expires") release.expires = value;
  else if (option == "--valid-for") release.expires = utcTimeText(std::time(nullptr) + 86400 * daysOf(value, option));
  else if (option == "--class-cache") release.classCache = true;
  else return false;
  return true;
}

// What `command` needs of a release's options, all given.
void requireRelease(const Release& release, const std::string& command) {
  if (release.baseUrl.empty()) throw UsageError(command + " needs --base-url");
  if (release.serial == 0 && !release.expires.empty()) throw UsageError("--expires and --valid-for need --serial");
  if (release.serial > 0 && release.expires.empty()) throw UsageError("--serial needs --expires or --valid-for");
  if (release.runtimes.empty()) throw UsageError(command + " needs at least one --runtime");
  if (release.clients.empty()) throw UsageError(command + " needs at least one --client");
}

int generate(const std::vector<std::string>& args) {
  Release release;
  release.rootFolder = ".";
  std::string output;
  readOptions(
      args, nullptr,
      [&](const std::string& option, const std::string& value) {
        if (option == "--output" || option == "-o") output = value;
        else if (!takeReleaseOption(release, option, value)) throw UsageError("unknown option " + option);
      },
      kReleaseFlags);
  requireRelease(release, "generate");

  const std::string text = buildManifest(release).dump(2) + "\n";
  if (output.empty()) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + output);
  std::cerr << "wrote " << output << "\n";
  return 0;
}

// A public key file's text, or the key itself (a key line holds no "/" at
// its start and names no file here).
std::string publicKeyText(const std::string& fileOrKey) {
  return exists(fileOrKey) ? readFile(fileOrKey, "the public key") : fileOrKey;
}

// The key line of a public key given as a .pub file or as the line itself.
std::string keyLine(const std::string& fileOrKey, const std::string& option) {
  const std::string text(trimmed(publicKeyText(fileOrKey)));
  PublicKey key;
  if (Status parsed = parsePublicKey(text, key); !parsed) throw UsageError(option + " " + fileOrKey + ": " + parsed.reason());
  // A .pub file: its second line.
  const auto lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return text;
  return std::string(trimmed(text.substr(lineEnd + 1, text.find('\n', lineEnd + 1) - lineEnd - 1)));
}

// Root keys as --root-key (repeated) and --root-threshold give them.
struct RootOptions {
  std::vector<std::string> keys;
  unsigned threshold = 1;

  bool take(const std::string& option, const std::string& value) {
    if (option == "--root-key") keys.push_back(keyLine(value, option));
    else if (option == "--root-threshold") threshold = static_cast<unsigned>(wholeNumber(value, option));
    else return false;
    return true;
  }
  RootSet roots() const {
    RootSet set;
    if (Status read = readRootSet(joinedKeys(keys), threshold, set); !read) throw UsageError("--root-key: " + read.reason());
    return set;
  }
};

void printFindings(const std::vector<Finding>& findings, int& problems) {
  for (const Finding& finding : findings) {
    std::cout << (finding.problem ? "PROBLEM " : "ok      ") << finding.message << "\n";
    problems += finding.problem;
  }
}

int check(const std::vector<std::string>& args) {
  std::string manifestFile, baseUrl, root, publicKey, signatureFile, siteFolder;
  RootOptions roots;
  readOptions(
      args, &manifestFile,
      [&](const std::string& option, const std::string& value) {
        if (option == "--base-url") baseUrl = withSlash(value);
        else if (option == "--root") root = value;
        else if (option == "--public-key") publicKey = value;
        else if (option == "--signature") signatureFile = value;
        else if (option == "--site") siteFolder = value;
        else if (!roots.take(option, value)) throw UsageError("unknown option " + option);
      });
  std::vector<Finding> findings;
  if (!siteFolder.empty()) {
    if (!manifestFile.empty() || !root.empty() || !signatureFile.empty())
      throw UsageError("check --site takes no MANIFEST, --root or --signature: the site's manifest.php names its files");
    if (baseUrl.empty()) throw UsageError("check needs --base-url");
    const RootSet rootSet = roots.keys.empty() ? RootSet{} : roots.roots();
    findings = checkSite(siteFolder, baseUrl, publicKey.empty() ? "" : publicKeyText(publicKey), std::time(nullptr),
                         roots.keys.empty() ? nullptr : &rootSet);
  } else {
    if (!roots.keys.empty()) throw UsageError("--root-key goes with --site, or with keys check");
    if (manifestFile.empty() || baseUrl.empty()) throw UsageError("check needs MANIFEST (or --site) and --base-url");
    if (!signatureFile.empty() && publicKey.empty()) throw UsageError("--signature needs --public-key");
    if (root.empty()) root = ".";

    const std::string text = readFile(manifestFile, "the manifest");
    const nlohmann::json manifest = readManifest(text, manifestFile);
    if (!publicKey.empty()) {
      if (signatureFile.empty()) signatureFile = manifestFile + ".minisig";
      // A missing signature file is an unsigned manifest, as for a launcher.
      const std::string signature = exists(signatureFile) ? readFile(signatureFile, "the signature") : "";
      findings = checkSignedRelease(text, manifest, signature, publicKeyText(publicKey), std::time(nullptr));
    }
    for (const Finding& finding : checkManifest(manifest, baseUrl, root)) findings.push_back(finding);
  }

  int problems = 0;
  printFindings(findings, problems);
  std::cout << (problems ? std::to_string(problems) + " problem(s) found" : "all entries match") << "\n";
  return problems ? 1 : 0;
}

int delta(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError("delta needs OLD.jar and NEW.jar");
  PatchCost cost;
  if (Status status = measurePatchCost(args[0], args[1], cost); !status.ok()) {
    throw std::runtime_error(status.reason());
  }
  std::cout << describePatchCost(cost) << "\n";
  if (cost.patchable && !cost.assembledMatches) {
    std::cout << "the jar assembled from " << args[0] << " differs from " << args[1]
              << ": players would download the whole jar after the patch\n";
    return 1;
  }
  return 0;
}

int keygen(const std::vector<std::string>& args) {
  std::string publicKeyFile, secretKeyFile;
  bool force = false;
  readOptions(
      args, nullptr,
      [&](const std::string& option, const std::string& value) {
        if (option == "--force") {
          force = true;
          return;
        }
        if (option == "--public-key") publicKeyFile = value;
        else if (option == "--secret-key") secretKeyFile = value;
        else throw UsageError("unknown option " + option);
      },
      {"--force"});
  if (publicKeyFile.empty() || secretKeyFile.empty()) throw UsageError("keygen needs --public-key and --secret-key");
  if (publicKeyFile == secretKeyFile) throw UsageError("the public and the secret key need two different files");
  for (const std::string& file : {publicKeyFile, secretKeyFile})
    if (!force && exists(file)) throw std::runtime_error(file + " exists already (--force replaces it)");

  const KeyPairTexts keys = generateKeyPair();
  if (Status written = posix::writeFileAtomically(secretKeyFile, keys.secretKeyFile, 0600); !written)
    throw std::runtime_error(written.reason());
  if (Status written = posix::writeFileAtomically(publicKeyFile, keys.publicKeyFile, 0644); !written)
    throw std::runtime_error(written.reason());
  const std::string keyLine = keys.publicKeyFile.substr(keys.publicKeyFile.find('\n') + 1);
  std::cerr << "wrote the public key " << publicKeyFile << " (key id " << keys.keyId << ") and the secret key "
            << secretKeyFile << "\n"
            << "WARNING: the secret key is not encrypted: whoever has " << secretKeyFile
            << " can sign releases that every launcher runs. Keep it offline, never on the update server.\n"
            << "Build the launcher with:\n  -DMANIFEST_PUBLIC_KEY=" << keyLine;
  return 0;
}

// The password of an encrypted secret key: from the terminal without echo,
// or the first line of standard input when that is no terminal.
std::string askPassword() {
  std::string password;
  if (::isatty(STDIN_FILENO)) {
    std::cerr << "Password for the secret key: " << std::flush;
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, password);
    if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  } else {
    std::getline(std::cin, password);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

int sign(const std::vector<std::string>& args) {
  std::string manifestFile, secretKeyFile, output;
  readOptions(
      args, &manifestFile,
      [&](const std::string& option, const std::string& value) {
        if (option == "--secret-key") secretKeyFile = value;
        else if (option == "--output" || option == "-o") output = value;
        else throw UsageError("unknown option " + option);
      });
  if (manifestFile.empty() || secretKeyFile.empty()) throw UsageError("sign needs MANIFEST and --secret-key");
  if (output.empty()) output = manifestFile + ".minisig";

  const std::string manifestText = readFile(manifestFile, "the manifest");
  const nlohmann::json manifest = readManifest(manifestText, manifestFile);
  const std::time_t now = std::time(nullptr);
  // Refuse to sign what every launcher would refuse anyway.
  ManifestFreshness freshness;
  if (Status content = checkSignedContent(manifest, 0, now, freshness); !content)
    throw std::runtime_error("will not sign " + manifestFile + ": " + content.reason());

  const SecretKey key = readSecretKey(readFile(secretKeyFile, "the secret key"), askPassword);
  const std::string baseName = manifestFile.substr(manifestFile.find_last_of('/') + 1);
  const std::string signature = signManifest(key, manifestText, manifest, baseName, now);
  if (Status written = posix::writeFileAtomically(output, signature, 0644); !written)
    throw std::runtime_error(written.reason());
  std::cerr << "wrote " << output << " (key id " << keyIdText(key.keyId) << ", serial " << freshness.serial
            << ", expires " << freshness.expiresText << ")\n";
  return 0;
}

int publish(const std::vector<std::string>& args) {
  Release release;
  release.rootFolder = ".";
  PublishSettings settings;
  std::string secretKeyFile;
  readOptions(
      args, nullptr,
      [&](const std::string& option, const std::string& value) {
        if (option == "--site") settings.siteFolder = value;
        else if (option == "--secret-key") secretKeyFile = value;
        else if (option == "--keep") {
          const std::uint64_t keep = wholeNumber(value, option);
          if (keep < 1 || keep > 1000) throw UsageError("--keep expects 1 to 1000 releases, got '" + value + "'");
          settings.keep = static_cast<unsigned>(keep);
        }
        else if (option == "--output" || option == "-o") throw UsageError("publish writes into --site, it has no " + option);
        else if (!takeReleaseOption(release, option, value)) throw UsageError("unknown option " + option);
      },
      kReleaseFlags);
  if (settings.siteFolder.empty()) throw UsageError("publish needs --site");
  requireRelease(release, "publish");

  // The password (of an encrypted key) is asked before the files are read.
  std::optional<SecretKey> key;
  if (!secretKeyFile.empty()) key.emplace(readSecretKey(readFile(secretKeyFile, "the secret key"), askPassword));
  settings.key = key ? &*key : nullptr;
  settings.now = std::time(nullptr);
  const Status published =
      publishRelease(release, settings, [](const std::string& line) { std::cout << line << std::endl; });
  if (!published) throw std::runtime_error("publish stopped: " + published.reason());
  std::cout << "published " << release.baseUrl << site::kManifest
            << (key ? " (signed with key id " + keyIdText(key->keyId) + ")" : "") << "\n";
  return 0;
}

// keys make: a keys document after the site's (or the --previous one).
int keysMake(const std::vector<std::string>& args) {
  KeysDocument document;
  std::string output, siteFolder, previousFile;
  std::vector<std::string> nextRoots;
  std::uint64_t nextThreshold = 0;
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
  if (!nextRoots.empty()) document.nextRoots = RootSet{nextRoots, static_cast<unsigned>(nextThreshold ? nextThreshold : 1)};
  if (!siteFolder.empty() && !previousFile.empty()) throw UsageError("give --site or --previous, not both");

  std::string previous;
  if (!previousFile.empty()) previous = readFile(previousFile, "the previous keys document");
  if (!siteFolder.empty())
    if (Status read = readSiteKeysDocument(siteFolder, previous); !read) throw std::runtime_error(read.reason());
  document.rootsFrom = rootsFromAfter(previous);
  KeysDocument before;
  if (!previous.empty() && readKeysDocument(previous, before) && before.serial >= document.serial)
    throw std::runtime_error("the keys document before has the serial " + std::to_string(before.serial) +
                             ": launchers that saw it refuse " + std::to_string(document.serial));

  const std::string text = keysDocumentText(document);
  KeysDocument check;
  if (Status form = readKeysDocument(text, check); !form) throw std::runtime_error(form.reason());
  if (Status fresh = checkKeysExpiry(check, std::time(nullptr)); !fresh) throw std::runtime_error(fresh.reason());
  if (output.empty()) {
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
  if (signaturesFile.empty()) signaturesFile = documentFile + ".minisig";
  const std::string document = readFile(documentFile, "the keys document");
  KeysDocument read;
  if (Status form = readKeysDocument(document, read); !form) throw std::runtime_error(form.reason());
  if (Status fresh = checkKeysExpiry(read, std::time(nullptr)); !fresh)
    throw std::runtime_error("will not sign: " + fresh.reason());
  const std::string present = exists(signaturesFile) ? readFile(signaturesFile, "the signatures") : "";
  const SecretKey key = readSecretKey(readFile(secretKeyFile, "the secret key"), askPassword);
  const std::string baseName = documentFile.substr(documentFile.find_last_of('/') + 1);
  const std::string signatures = addRootSignature(present, key, document, baseName, std::time(nullptr));
  if (Status written = posix::writeFileAtomically(signaturesFile, signatures, 0644); !written)
    throw std::runtime_error(written.reason());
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
  const std::string signatures = exists(signaturesFile) ? readFile(signaturesFile, "the signatures") : "";
  settings.roots = roots.roots();
  settings.now = std::time(nullptr);
  if (publishIt) {
    const Status published =
        publishKeysDocument(document, signatures, settings, [](const std::string& line) { std::cout << line << std::endl; });
    if (!published) throw std::runtime_error("publish stopped: " + published.reason());
    return 0;
  }
  int problems = 0;
  printFindings(checkKeysDocument(document, signatures, settings.siteFolder, settings.roots, settings.now), problems);
  std::cout << (problems ? std::to_string(problems) + " problem(s) found" : "launchers take it") << "\n";
  return problems ? 1 : 0;
}

int keys(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("keys needs make, sign, publish or check");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "make") return keysMake(rest);
  if (args[0] == "sign") return keysSign(rest);
  if (args[0] == "publish") return keysPublishOrCheck(rest, true);
  if (args[0] == "check") return keysPublishOrCheck(rest, false);
  throw UsageError("unknown keys command " + args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      std::cout << kUsage;
      return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "generate") return generate(rest);
    if (args[0] == "check") return check(rest);
    if (args[0] == "delta") return delta(rest);
    if (args[0] == "keygen") return keygen(rest);
    if (args[0] == "sign") return sign(rest);
    if (args[0] == "publish") return publish(rest);
    if (args[0] == "keys") return keys(rest);
    throw UsageError("unknown command " + args[0]);
  } catch (const UsageError& error) {
    std::cerr << "morv-manifest: " << error.what() << "\n(morv-manifest --help tells how to use it)\n";
  } catch (const std::exception& error) {
    std::cerr << "morv-manifest: " << error.what() << "\n";
  }
  return 2;
}
