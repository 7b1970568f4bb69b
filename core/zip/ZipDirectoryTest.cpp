/*
 * Tests the directory reader from three sides: archives written by zip and jar, with unzip's
 * listing as second opinion; end records and central entries put together by hand with impossible
 * numbers; and a real tail with random bytes overwritten. Real archives are made by shell commands
 * in a freshly filled folder, then read by path or as a tail in memory. When a tail is too short,
 * the reader answers with a byte count, which the tests feed back until the directory is read.
 */
#include "ZipDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "Posix.h"
#include "Process.h"
#include "Shell.h"
#include "TempDir.h"

namespace {

using fixture::TempDir;
using fixture::randomBytes;
using fixture::sh;
using namespace std::chrono_literals;

// A folder of files to archive: incompressible data, text, a subfolder.
void fillTree(const std::string& tree, int files) {
  fixture::makeFolders(tree + "/data");
  fixture::makeFolders(tree + "/text");
  for (int i = 0; i < files; ++i) {
    // Sizes differ from file to file (f0 to f3 have 1000, 1977, 2954 and 3931 bytes, the texts
    // 3000, 3001 and so on), so sizes listed under the wrong name show up in a comparison.
    fixture::writeFile(tree + "/data/f" + std::to_string(i) + ".bin", randomBytes(1000 + 977 * i, i));
    fixture::writeFile(tree + "/text/t" + std::to_string(i) + ".txt", std::string(3000 + i, 'a' + i % 26));
  }
}

struct Listed {
  std::uint64_t size, compressed;
  std::uint32_t crc;
};

// What Info-ZIP's unzip says the archive holds: name -> sizes and CRC-32.
std::map<std::string, Listed> unzipListing(const std::string& archive, const std::string& folder) {
  fixture::Process unzip({"unzip", "-v", archive}, {}, folder);
  EXPECT_EQ(unzip.wait(60s), 0) << unzip.err();
  std::map<std::string, Listed> listing;
  std::istringstream lines(unzip.out());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string method, ratio, date, time, crc, name;
    Listed entry{};
    // The heading and ruler lines fail at the first number and the totals line runs out of fields,
    // so none of them becomes an entry. A name is read up to the first blank, so the archives
    // listed here need names without spaces.
    if (fields >> entry.size >> method >> entry.compressed >> ratio >> date >> time >> crc >> name &&
        crc.size() == 8) {
      entry.crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
      listing[name] = entry;
    }
  }
  return listing;
}

TEST(ZipDirectory, ReadsWhatZipToolsWrite) {
  struct Row {
    const char* name;
    const char* command;  // run in the tree, writes ../out.zip
    bool zip64;
    const char* comment;
  };
  // Writing to a pipe, zip cannot go back to fill in a local header, so CRC and sizes follow the
  // data. The last row's comment has 9 + 2 + 4 = 15 bytes and ends in the end record's own
  // signature: the archive's last 4 bytes look like an end record, while the real one starts 37
  // bytes from the end.
  const Row rows[] = {
      {"zip", "zip -q -r ../out.zip .", false, ""},
      {"zip stored", "zip -q -0 -r ../out.zip .", false, ""},
      {"zip64 records", "zip -q -r -fz ../out.zip .", true, ""},
      {"jar, data descriptors", "jar cf ../out.zip .", false, ""},
      {"zip to a pipe, data descriptors", "zip -q -r - . | cat > ../out.zip", false, ""},
      {"archive comment", "zip -q -r ../out.zip . && printf 'release 7\\nPK\\005\\006' | zip -q -z ../out.zip", false,
       "release 7\r\nPK\x05\x06"},  // zip writes line ends as CR LF
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir folder;
    fillTree(folder / "tree", 12);
    ASSERT_EQ(sh(row.command, folder / "tree"), 0);
    const std::string archive = folder / "out.zip";

    ZipDirectory directory;
    ASSERT_TRUE(readZipDirectory(archive, directory).ok());
    EXPECT_EQ(directory.zip64, row.zip64);
    EXPECT_EQ(directory.comment, row.comment);
    EXPECT_EQ(directory.archiveSize, fixture::readFile(archive).size());

    const auto listing = unzipListing(archive, folder.path());
    ASSERT_EQ(directory.entries.size(), listing.size());
    posix::UniqueFd fd(::open(archive.c_str(), O_RDONLY));
    std::uint64_t spanned = 0;
    for (const ZipEntry& entry : directory.entries) {
      SCOPED_TRACE(entry.name);
      ASSERT_EQ(listing.count(entry.name), 1u);
      EXPECT_EQ(entry.uncompressedSize, listing.at(entry.name).size);
      EXPECT_EQ(entry.compressedSize, listing.at(entry.name).compressed);
      EXPECT_EQ(entry.crc32, listing.at(entry.name).crc);
      // The tools leave no gaps: each span is exactly the entry's bytes.
      LocalEntry local;
      ASSERT_TRUE(readLocalEntry(fd.get(), entry, local).ok());
      EXPECT_EQ(local.end, entry.spanEnd);
      EXPECT_EQ(local.dataDescriptorSize != 0, entry.hasDataDescriptor());
      spanned += entry.spanEnd - entry.localHeaderOffset;
    }
    // Spans without overlaps or gaps add up to the whole stretch before the central directory.
    EXPECT_EQ(spanned, directory.centralDirectoryOffset);
    // The row's name turns this check on, so these words have to stay in it. The descriptor
    // comparison above would also hold if no entry had one.
    if (std::string(row.name).find("data descriptors") != std::string::npos) {
      EXPECT_TRUE(std::any_of(directory.entries.begin(), directory.entries.end(),
                              [](const ZipEntry& entry) { return entry.hasDataDescriptor(); }));
    }
  }
}

TEST(ZipDirectory, ShortTailSaysHowManyBytesItNeeds) {
  TempDir folder;
  fixture::makeFolders(folder / "tree");
  // 3000 entries: a central directory far longer than the first probe.
  ASSERT_EQ(sh("i=0; while [ $i -lt 3000 ]; do echo $i > entry-with-a-long-name-$i.txt; i=$((i+1)); done && "
               "zip -q -r -fz ../out.zip .",
               folder / "tree"),
            0);
  const std::string bytes = fixture::readFile(folder / "out.zip");
  ZipDirectory whole;
  ASSERT_TRUE(parseZipTail(bytes, bytes.size(), whole).status.ok());
  // Each entry takes 46 bytes plus a name of at least 28, so 3000 of them come to 222,000 bytes or
  // more, past the probe's 131,072.
  ASSERT_GT(bytes.size() - whole.centralDirectoryOffset, kZipTailProbeBytes);

  // In turn: nothing, less than the 22-byte end record, little more than the end records (22 + 20
  // + 56 = 98 bytes with the zip64 ones), a piece of the directory, and the usual first probe.
  for (const std::size_t first : {std::size_t{0}, std::size_t{10}, std::size_t{100}, std::size_t{4096},
                                  static_cast<std::size_t>(kZipTailProbeBytes)}) {
    SCOPED_TRACE(first);
    ZipDirectory directory;
    ZipTailParse parse = parseZipTail(std::string_view(bytes).substr(bytes.size() - first), bytes.size(), directory);
    int rounds = 0;
    // The count ends the loop if the parser keeps asking. One round may go to reaching the end
    // records and a second to reaching the directory's start, hence the limit of 2 below.
    while (!parse.status.ok() && parse.tailBytesNeeded > 0 && ++rounds < 4) {
      ASSERT_LE(parse.tailBytesNeeded, bytes.size());
      parse = parseZipTail(std::string_view(bytes).substr(bytes.size() - parse.tailBytesNeeded), bytes.size(),
                           directory);
    }
    ASSERT_TRUE(parse.status.ok()) << parse.status.reason();
    EXPECT_LE(rounds, 2);
    ASSERT_EQ(directory.entries.size(), whole.entries.size());
    EXPECT_EQ(directory.entries.back().name, whole.entries.back().name);
    EXPECT_EQ(directory.entries.back().spanEnd, whole.entries.back().spanEnd);
  }
  // Exactly the central directory and the end records is enough; a byte
  // less is not.
  const std::uint64_t needed = bytes.size() - whole.centralDirectoryOffset;
  ZipDirectory directory;
  EXPECT_TRUE(parseZipTail(std::string_view(bytes).substr(bytes.size() - needed), bytes.size(), directory).status.ok());
  const ZipTailParse shortBy1 =
      parseZipTail(std::string_view(bytes).substr(bytes.size() - needed + 1), bytes.size(), directory);
  EXPECT_FALSE(shortBy1.status.ok());
  // The answer is the full length to take from the archive's end, not the one missing byte.
  EXPECT_EQ(shortBy1.tailBytesNeeded, needed);
}

// Little-endian fields for hand-made archives.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}
// 22 bytes, with no comment. The count is written twice, for this disk and in total; 0xFFFF or
// 0xFFFFFFFF in a field refers the reader to the zip64 records.
std::string endRecord(std::uint64_t entries, std::uint64_t cdSize, std::uint64_t cdOffset) {
  return "PK\x05\x06" + le(0, 4) + le(entries, 2) + le(entries, 2) + le(cdSize, 4) + le(cdOffset, 4) + le(0, 2);
}
// Takes 46 bytes plus the name, so 47 for a one-letter name. The entry counts as stored, hence one
// value for both sizes.
std::string centralEntry(const std::string& name, std::uint64_t compressed, std::uint64_t offset) {
  return "PK\x01\x02" + le(20, 2) + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(0, 4) + le(compressed, 4) +
         le(compressed, 4) + le(name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
         le(offset, 4) + name;
}

TEST(ZipDirectory, RefusesGarbageWithAReason) {
  const std::string twoEntries = std::string(200, 'x') + centralEntry("a", 10, 0) + centralEntry("b", 10, 20);
  struct Row {
    const char* name;
    std::string bytes;
  };
  // The numbers behind the last rows: entry a needs at least 30 + 1 + 10 = 41 bytes from 0, but b
  // starts at 20; an entry of 30 + 1 + 40 = 71 bytes does not fit before a directory at 50; a
  // directory of 47 bytes at 100 ends at 147, but the end record starts at 152.
  const Row rows[] = {
      {"empty file", ""},
      {"text", "this is not a zip archive at all, just some text that goes on"},
      {"random bytes", randomBytes(300000, 7)},
      {"end record, central directory larger than the file", endRecord(1, 0xFFFFFF00, 0)},
      {"end record, more entries than the directory holds", std::string(46, 'x') + endRecord(65000, 46, 0)},
      {"zip64 marker without a locator", endRecord(0xFFFF, 0, 0)},
      {"zip64 locator pointing past the end",
       "PK\x06\x07" + le(0, 4) + le(0xFFFFFFFFFFull, 8) + le(1, 4) + endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)},
      {"zip64 locator pointing at itself",
       "PK\x06\x07" + le(0, 4) + le(0, 8) + le(1, 4) + endRecord(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)},
      {"entry without a signature", std::string(46, '\0') + endRecord(1, 46, 0)},
      {"entries overlapping", twoEntries + endRecord(2, 94, 200)},
      {"entry running into the central directory",
       std::string(50, 'x') + centralEntry("a", 40, 0) + endRecord(1, 47, 50)},
      {"central directory not ending at the end record",
       std::string(100, 'x') + centralEntry("a", 10, 0) + std::string(5, 'y') + endRecord(1, 47, 100)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZipDirectory directory;
    const ZipTailParse parse = parseZipTail(row.bytes, row.bytes.size(), directory);
    EXPECT_FALSE(parse.status.ok());
    EXPECT_FALSE(parse.status.reason().empty());
    EXPECT_EQ(parse.tailBytesNeeded, 0u);
  }
  // An empty archive is a zip with nothing in it.
  ZipDirectory directory;
  EXPECT_TRUE(parseZipTail(endRecord(0, 0, 0), 22, directory).status.ok());
  EXPECT_TRUE(directory.entries.empty());
}

// Damage a real archive's tail byte by byte: every answer is a failure or a
// directory whose spans stay inside the archive, never a crash.
TEST(ZipDirectory, SurvivesDamagedTails) {
  TempDir folder;
  fillTree(folder / "tree", 6);
  ASSERT_EQ(sh("zip -q -r -fz ../out.zip . && echo note | zip -q -z ../out.zip", folder / "tree"), 0);
  const std::string original = fixture::readFile(folder / "out.zip");
  ZipDirectory clean;
  ASSERT_TRUE(parseZipTail(original, original.size(), clean).status.ok());
  const std::size_t tailStart = clean.centralDirectoryOffset;
  std::mt19937 generator(42);
  for (int round = 0; round < 5000; ++round) {
    std::string damaged = original;
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) {
      const std::size_t at = tailStart + generator() % (original.size() - tailStart);
      // 0xFF in every third round drives counts, lengths and offsets to their limits and to the
      // zip64 markers. Other rounds may write the byte that was there already, so a successful
      // read is a valid answer too.
      damaged[at] = static_cast<char>(round % 3 == 0 ? 0xFF : generator());
    }
    const std::size_t keep = round % 5 == 0 ? generator() % damaged.size() : damaged.size();
    ZipDirectory directory;
    const ZipTailParse parse =
        parseZipTail(std::string_view(damaged).substr(damaged.size() - keep), damaged.size(), directory);
    if (!parse.status.ok()) {
      EXPECT_LE(parse.tailBytesNeeded, damaged.size());
      continue;
    }
    for (const ZipEntry& entry : directory.entries) {
      ASSERT_LE(entry.localHeaderOffset, entry.spanEnd);
      ASSERT_LE(entry.spanEnd, directory.centralDirectoryOffset);
    }
  }
}

}  // namespace
