// morv-manifest: writes, signs and checks the update manifest of a release.
#include "KeysCommands.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "PatchCost.h"
#include "Posix.h"
#include "Publishing.h"
#include "Site.h"
#include "SiteBases.h"
#include "SiteServed.h"
#include "SiteLayout.h"
#include "ToolArguments.h"
#include "UtcTime.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

// main prints this to stdout for --help, -h and help; a mistake in the command line gets a short
// pointer on stderr instead. Nothing ties the text to the code: the option names, ranges and exit
// statuses are repeated by hand, so a change in the option callbacks below has to be made here as
// well. The raw string ends at the first closing parenthesis followed directly by a double quote,
// so the text itself must not contain that pair.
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
  morv-manifest check --site SITE --base-url URL [--served [--mirror URL ...]]
                      [--public-key FILE-OR-KEY]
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
  morv-manifest runtime-delta OLD.zip NEW.zip
  morv-manifest --help

publish   (the recommended way) copies the release into SITE, the folder the
          update server serves at URL, so that any cache in front of it
          serves whole releases: each file under a name made of its SHA-256
          (files/<sha256>/<its name>, never changed once written), the
          manifest's signature under the manifest's SHA-256
          (signatures/<sha256>.minisig), and last URL/manifest.php (and
          manifest.php.minisig). Every file appears whole; a publish that is
          stopped leaves the previous release served, and running it again
          completes it. Files already in SITE are not copied again. When
          a runtime archive changes, publish also makes a runtime patch
          from each other kept release's runtime archive (as runtime-delta
          does; a minute or more each), which players holding that runtime
          download instead of the archive.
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
  --mirror URL              the base URL of another server of the same site
                            (a second CDN), written to the manifest's
                            "mirrors": launchers fetch the release's files
                            there when the base URL fails; repeat for more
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
          check it. With --served it also asks every server of the site
          over HTTP (the base URL, the manifest's mirrors and each --mirror
          URL) for manifest.php, its signature, keys.json and every file the
          manifest names, and reports each that differs from SITE's (every
          file is downloaded whole from each server).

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

runtime-delta
          shows what a player holding the runtime of OLD.zip downloads to
          update to NEW.zip, the patch publish would make: its bytes (and
          their share of NEW.zip) and the files changed, added and
          unchanged. It applies the patch to OLD.zip unpacked the way the
          launcher does and checks that the result is what unpacking
          NEW.zip over it gives.

Exit status: 0 when all is well, 1 when check found problems (or delta
assembled another jar than NEW.jar, or runtime-delta another runtime than
NEW.zip's), 2 for bad input or a publish that stopped.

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

// The options of a release that take no value.
const std::vector<std::string> kReleaseFlags = {"--class-cache"};

// Takes one option of a release as generate reads it (publish reads the
// same); false when `option` is none of them.
bool takeReleaseOption(Release& release, const std::string& option, const std::string& value) {
  // Options that may be repeated (--runtime, --client, --jvm-args, --mirror) append in the order
  // given; for the others the last one wins. --expires and --valid-for write the same field, so
  // the later of the two counts. --valid-for 90 stores the UTC text of now plus 86400 * 90 =
  // 7776000 seconds; daysOf returns a time_t, so the product is computed in that type, and its cap
  // of 36500 days keeps it at 3153600000 seconds at most.
  if (option == "--base-url") release.baseUrl = withSlash(value);
  else if (option == "--root") release.rootFolder = value;
  else if (option == "--runtime") release.runtimes.push_back(splitPair(value, option));
  else if (option == "--client") release.clients.push_back(splitPair(value, option));
  else if (option == "--jvm-args") release.jvmArgs.push_back(splitPair(value, option));
  else if (option == "--launch-hash") release.launchHash = value;
  else if (option == "--serial") {
    release.serial = wholeNumber(value, option);
    // requireRelease reads serial 0 as "no serial given", so an explicit 0 is refused here;
    // otherwise it would pass for an unsigned release.
    if (release.serial == 0) throw UsageError("--serial must be at least 1");
  }
  else if (option == "--expires") release.expires = value;
  else if (option == "--valid-for") release.expires = utcTimeText(std::time(nullptr) + 86400 * daysOf(value, option));
  else if (option == "--class-cache") release.classCache = true;
  else if (option == "--mirror") release.mirrors.push_back(withSlash(value));
  else return false;
  return true;
}

// What `command` needs of a release's options, all given.
void requireRelease(const Release& release, const std::string& command) {
  // These checks compare options with one another, so they run after readOptions has seen the
  // whole line; inside the callback the outcome would depend on the order of the options. An
  // explicit empty --base-url is caught too, because withSlash leaves it empty.
  if (release.baseUrl.empty()) throw UsageError(command + " needs --base-url");
  // Serial and expiry come as a pair: both for a release that is to be signed, or neither. This
  // line and the next refuse the two halves, e.g. --valid-for 90 without --serial, or --serial 8
  // without a time.
  if (release.serial == 0 && !release.expires.empty()) throw UsageError("--expires and --valid-for need --serial");
  if (release.serial > 0 && release.expires.empty()) throw UsageError("--serial needs --expires or --valid-for");
  if (release.runtimes.empty()) throw UsageError(command + " needs at least one --runtime");
  if (release.clients.empty()) throw UsageError(command + " needs at least one --client");
}

// Collects the options into a Release, has buildManifest turn it into JSON and writes the text to
// one place, the file or stdout. Relative paths start at the current folder unless --root replaces
// the "." set here.
int generate(const std::vector<std::string>& args) {
  Release release;
  release.rootFolder = ".";
  std::string output;
  readOptions(
      args, nullptr,
      [&](const std::string& option, const std::string& value) {
        // The command's own options are tried first and the shared release options after them; a
        // name that neither knows becomes a usage error, so a misspelt option stops the command
        // before anything is built.
        if (option == "--output" || option == "-o") output = value;
        else if (!takeReleaseOption(release, option, value)) throw UsageError("unknown option " + option);
      },
      kReleaseFlags);
  requireRelease(release, "generate");

  // The whole text is built before the output is opened. Opening truncates the file, so a release
  // that buildManifest rejects by throwing leaves an earlier manifest at that path as it was.
  const std::string text = buildManifest(release).dump(2) + "\n";
  if (output.empty()) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, and a full disk may show up only then. The test below
  // therefore has to come after close(); left to the destructor, such a failure would go unnoticed
  // and the command would return 0.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + output);
  // Status text goes to stderr, as stdout is where the manifest itself goes when no --output is
  // given.
  std::cerr << "wrote " << output << "\n";
  return 0;
}

// Works in one of two modes that fill the same list of findings: a published site (--site), or a
// single manifest compared with a folder. Mismatches become findings and lead to exit status 1,
// whereas bad options and unreadable files throw and end as status 2 in main. The findings are
// printed after all checks have run, so a throw on the way prints none of them.
int check(const std::vector<std::string>& args) {
  std::string manifestFile, baseUrl, root, publicKey, signatureFile, siteFolder;
  std::vector<std::string> mirrors;
  bool served = false;
  RootOptions roots;
  readOptions(
      args, &manifestFile,
      [&](const std::string& option, const std::string& value) {
        if (option == "--served") served = true;
        else if (option == "--mirror") mirrors.push_back(withSlash(value));
        else if (option == "--base-url") baseUrl = withSlash(value);
        else if (option == "--root") root = value;
        else if (option == "--public-key") publicKey = value;
        else if (option == "--signature") signatureFile = value;
        else if (option == "--site") siteFolder = value;
        else if (!roots.take(option, value)) throw UsageError("unknown option " + option);
      },
      {"--served"});
  std::vector<Finding> findings;
  // The mode is known only once all options are read, so combinations are refused here rather than
  // in the callback. The checks in each branch run before that branch reads its manifest, so a
  // mistake in the options is reported ahead of a missing file.
  if ((served || !mirrors.empty()) && siteFolder.empty()) throw UsageError("--served and --mirror go with --site");
  if (!mirrors.empty() && !served) throw UsageError("--mirror needs --served");
  if (!siteFolder.empty()) {
    // `root` is still empty when --root was not given, because its default "." is set in the other
    // branch alone. Setting the default at the declaration would make this test refuse every
    // --site check.
    if (!manifestFile.empty() || !root.empty() || !signatureFile.empty())
      throw UsageError("check --site takes no MANIFEST, --root or --signature: the site's manifest.php names its files");
    if (baseUrl.empty()) throw UsageError("check needs --base-url");
    // checkSite gets a pointer to this set, so it has to be a named object that lives through the
    // call. Without --root-key the set stays default-made and a null pointer is passed in its
    // place, which keeps "no root keys given" apart from a set that was read.
    const RootSet rootSet = roots.keys.empty() ? RootSet{} : roots.roots();
    findings = checkSite(siteFolder, baseUrl, publicKey.empty() ? "" : publicKeyText(publicKey), std::time(nullptr),
                         roots.keys.empty() ? nullptr : &rootSet);
    if (served) {
      // Every server of the site: the base URL, the manifest's mirrors and
      // those named here.
      const std::string text = readFile(siteFolder + "/" + site::kManifest, "the manifest");
      // Both forms are handed on: `manifest` for the names in it, `text` for the exact bytes,
      // which cannot be recovered from the parsed JSON.
      const nlohmann::json manifest = readManifest(text, siteFolder + "/" + site::kManifest);
      std::vector<std::string> bases{baseUrl};
      for (const std::string& mirror : readManifestMirrors(manifest)) mirrors.push_back(mirror);
      for (const std::string& mirror : mirrors) {
        // siteBaseOf has to give the URL back unchanged. That matters for the next line too, which
        // compares plain strings: two spellings of one server would count as two.
        if (siteBaseOf(mirror) != mirror) throw UsageError("--mirror expects an http or https URL, got '" + mirror + "'");
        if (std::find(bases.begin(), bases.end(), mirror) == bases.end()) bases.push_back(mirror);
      }
      // The loop keeps the returned vector alive until it ends, so its elements can be moved out
      // instead of copied.
      for (Finding& finding : checkServedSite(siteFolder, text, manifest, baseUrl, bases))
        findings.push_back(std::move(finding));
    }
  } else {
    // Root keys vouch for a keys document, and this mode looks at one manifest and its signature,
    // so they are refused rather than silently ignored.
    if (!roots.keys.empty()) throw UsageError("--root-key goes with --site, or with keys check");
    if (manifestFile.empty() || baseUrl.empty()) throw UsageError("check needs MANIFEST (or --site) and --base-url");
    // A signature can be checked only against a key; without this test a given --signature would
    // have no effect and the result would look as if it had been checked.
    if (!signatureFile.empty() && publicKey.empty()) throw UsageError("--signature needs --public-key");
    if (root.empty()) root = ".";

    // The signature covers the file's bytes, so the text is kept next to the parsed form: dumping
    // the JSON again could change blanks or the order of keys, and the signature would no longer
    // match.
    const std::string text = readFile(manifestFile, "the manifest");
    const nlohmann::json manifest = readManifest(text, manifestFile);
    if (!publicKey.empty()) {
      // The same default that sign uses for its output: manifest.php goes with
      // manifest.php.minisig, in the same folder.
      if (signatureFile.empty()) signatureFile = manifestFile + ".minisig";
      // A missing signature file is an unsigned manifest, as for a launcher.
      const std::string signature = exists(signatureFile) ? readFile(signatureFile, "the signature") : "";
      // An absent signature reaches the check as an empty string and does not stop the command, so
      // the entries below are compared with their files all the same.
      findings = checkSignedRelease(text, manifest, signature, publicKeyText(publicKey), std::time(nullptr));
    }
    // Appends to the signature's findings instead of replacing them: one run reports both kinds,
    // the signature's first.
    for (const Finding& finding : checkManifest(manifest, baseUrl, root)) findings.push_back(finding);
  }

  int problems = 0;
  printFindings(findings, problems);
  std::cout << (problems ? std::to_string(problems) + " problem(s) found" : "all entries match") << "\n";
  // The count itself is not returned: an exit status keeps only its low 8 bits on POSIX, so 256
  // problems would read as success, and 2 problems would look like bad input.
  return problems ? 1 : 0;
}

int delta(const std::vector<std::string>& args) {
  // The two arguments are taken by position and no options are read, so a word such as "--help"
  // here counts as a file name.
  if (args.size() != 2) throw UsageError("delta needs OLD.jar and NEW.jar");
  PatchCost cost;
  // A failed status means the measurement could not be made and ends as exit status 2 through
  // main; a measurement that was made but shows a wrong jar is the status 1 further down.
  if (Status status = measurePatchCost(args[0], args[1], cost); !status.ok()) {
    throw std::runtime_error(status.reason());
  }
  std::cout << describePatchCost(cost) << "\n";
  // A pair that is not patchable is a result, not an error: the description is printed and the
  // status is 0. assembledMatches is consulted just for patchable pairs, since otherwise there is
  // no assembled jar to speak of.
  if (cost.patchable && !cost.assembledMatches) {
    std::cout << "the jar assembled from " << args[0] << " differs from " << args[1]
              << ": players would download the whole jar after the patch\n";
    return 1;
  }
  return 0;
}

int runtimeDelta(const std::vector<std::string>& args) {
  if (args.size() != 2) throw UsageError("runtime-delta needs OLD.zip and NEW.zip");
  RuntimePatchCost cost;
  if (Status status = measureRuntimePatchCost(args[0], args[1], cost); !status) throw std::runtime_error(status.reason());
  std::cout << describeRuntimePatchCost(cost) << "\n";
  // An empty `difference` stands for a patched runtime equal to the unpacked one; otherwise it
  // holds the text to show. The cost is printed before this test, so the numbers appear in both
  // cases.
  if (!cost.difference.empty()) {
    std::cout << "the runtime patched from " << args[0] << " differs from " << args[1] << " unpacked over it:\n"
              << cost.difference << "\n";
    return 1;
  }
  return 0;
}

// Checks both paths, makes the pair in memory and then writes two files. Neither file is touched
// until both names have passed, so an ordinary refusal leaves no half of a pair behind.
int keygen(const std::vector<std::string>& args) {
  std::string publicKeyFile, secretKeyFile;
  bool force = false;
  readOptions(
      args, nullptr,
      [&](const std::string& option, const std::string& value) {
        // --force is listed among the flags, so readOptions passes it without consuming the next
        // word; the early return keeps it out of the chain for options with values.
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
  // With one name for both, the second write would replace the secret key with the public one. The
  // names are compared as text, so two spellings of one path count as different.
  if (publicKeyFile == secretKeyFile) throw UsageError("the public and the secret key need two different files");
  // Both files are looked at before either is written. Checking each just before its own write
  // could replace one half of an existing pair and then stop at the other, leaving two halves that
  // do not belong together.
  for (const std::string& file : {publicKeyFile, secretKeyFile})
    if (!force && exists(file)) throw std::runtime_error(file + " exists already (--force replaces it)");

  const KeyPairTexts keys = generateKeyPair();
  // The secret key goes first, so that a failure here leaves no new public key whose secret half
  // is lost. If the public key's write fails instead, the secret file stays, and the next run with
  // the same names needs --force.
  if (Status written = posix::writeFileAtomically(secretKeyFile, keys.secretKeyFile, 0600); !written)
    throw std::runtime_error(written.reason());
  if (Status written = posix::writeFileAtomically(publicKeyFile, keys.publicKeyFile, 0644); !written)
    throw std::runtime_error(written.reason());
  // Takes all that follows the first line, including a line end after the key, which is why the
  // message below adds none of its own. The name hides the function keyLine of ToolArguments.h
  // within this function.
  const std::string keyLine = keys.publicKeyFile.substr(keys.publicKeyFile.find('\n') + 1);
  std::cerr << "wrote the public key " << publicKeyFile << " (key id " << keys.keyId << ") and the secret key "
            << secretKeyFile << "\n"
            << "WARNING: the secret key is not encrypted: whoever has " << secretKeyFile
            << " can sign releases that every launcher runs. Keep it offline, never on the update server.\n"
            << "Build the launcher with:\n  -DMANIFEST_PUBLIC_KEY=" << keyLine;
  return 0;
}

// Reads the manifest, checks that it is worth signing, and only then turns to the key and writes
// the signature. This order means that a manifest that is refused costs the user no password
// prompt and leaves an existing signature file unchanged.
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
  // Depends on the manifest's name, so it is settled after the options: "sign out/manifest.php"
  // writes out/manifest.php.minisig, beside the manifest and not in the current folder.
  if (output.empty()) output = manifestFile + ".minisig";

  const std::string manifestText = readFile(manifestFile, "the manifest");
  const nlohmann::json manifest = readManifest(manifestText, manifestFile);
  // Read once, so the expiry is judged at the same moment that is passed on for the signature.
  const std::time_t now = std::time(nullptr);
  // Refuse to sign what every launcher would refuse anyway.
  ManifestFreshness freshness;
  // `freshness` is filled by this call; its serial and expiry text are used in the closing
  // message.
  if (Status content = checkSignedContent(manifest, 0, now, freshness); !content)
    throw std::runtime_error("will not sign " + manifestFile + ": " + content.reason());

  // askPassword is passed as a function and not called here, which leaves it to readSecretKey to
  // ask when the key calls for it.
  const SecretKey key = readSecretKey(readFile(secretKeyFile, "the secret key"), askPassword);
  // For "out/manifest.php" this gives "manifest.php". Without a slash find_last_of returns npos,
  // and npos + 1 wraps round to 0, so the whole name is kept.
  const std::string baseName = manifestFile.substr(manifestFile.find_last_of('/') + 1);
  // Signs `manifestText`, the bytes as read from the file; the parsed manifest goes along beside
  // it.
  const std::string signature = signManifest(key, manifestText, manifest, baseName, now);
  if (Status written = posix::writeFileAtomically(output, signature, 0644); !written)
    throw std::runtime_error(written.reason());
  std::cerr << "wrote " << output << " (key id " << keyIdText(key.keyId) << ", serial " << freshness.serial
            << ", expires " << freshness.expiresText << ")\n";
  return 0;
}

// Fills a Release as generate does, plus the settings for the site, and leaves the work to
// publishRelease, which reports its progress through a callback. No signature is asked for when
// --secret-key is absent.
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
          // The range is checked on the 64-bit number before the cast, so a huge value is refused
          // instead of being cut down to some small one, and 0 cannot ask for no releases at all
          // to be kept. The value is quoted as it was typed.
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
  // A plain pointer into the local `key`, null when no key was given. `key` therefore has to
  // outlive the publishRelease call and must not be reset or assigned before it returns.
  settings.key = key ? &*key : nullptr;
  // Taken after the password prompt, so the time spent typing does not make it stale.
  settings.now = std::time(nullptr);
  const Status published =
      publishRelease(release, settings, [](const std::string& line) { std::cout << line << std::endl; });
  if (!published) throw std::runtime_error("publish stopped: " + published.reason());
  // The base URL ends in "/" thanks to withSlash, so the manifest's name can follow it directly.
  std::cout << "published " << release.baseUrl << site::kManifest
            << (key ? " (signed with key id " + keyIdText(key->keyId) + ")" : "") << "\n";
  return 0;
}

}  // namespace

// Picks the command by the first argument and turns its outcome into the exit status: a command
// returns 0 or 1 itself, and anything it throws as a std::exception becomes a message on stderr
// and status 2.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      std::cout << kUsage;
      return 0;
    }
    // The command's name is dropped, so each command sees its own arguments from index 0; the
    // count of two in delta and runtimeDelta relies on that.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "generate") return generate(rest);
    if (args[0] == "check") return check(rest);
    if (args[0] == "delta") return delta(rest);
    if (args[0] == "runtime-delta") return runtimeDelta(rest);
    if (args[0] == "keygen") return keygen(rest);
    if (args[0] == "sign") return sign(rest);
    if (args[0] == "publish") return publish(rest);
    if (args[0] == "keys") return keysCommand(rest);
    throw UsageError("unknown command " + args[0]);
  } catch (const UsageError& error) {
    // UsageError derives from std::runtime_error, so its handler has to stand before the general
    // one; the other way round, the general handler would take it and the hint about --help would
    // be lost.
    std::cerr << "morv-manifest: " << error.what() << "\n(morv-manifest --help tells how to use it)\n";
  } catch (const std::exception& error) {
    std::cerr << "morv-manifest: " << error.what() << "\n";
  }
  // Reached from the two handlers alone, as each path through the try block returns or throws.
  return 2;
}
