// Reading a runtime patch's head: what a server sends is hostile, so every
// way a head or table can be wrong is one row, made from one valid patch
// with one thing broken, and each must be refused with its reason. (Making
// and applying patches end to end: tools/RuntimePatchTest.cpp.)
#include "RuntimePatch.h"

#include "JarPatch.h"
#include "Posix.h"
#include "Progress.h"
#include "Sha256.h"
#include "TempDir.h"
#include "ZstdDelta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include <cctype>
#include <functional>
#include <limits>
#include <string>

namespace {

using fixture::TempDir;
using nlohmann::json;

// Written out again, as the reader's constant is private to its own file. If the format's first
// line changes, the rows built from this one fail.
const std::string kMagic = "MORV-RUNTIME-PATCH 1\n";

std::string frameOf(const std::string& reference, const std::string& content) {
  std::string frame;
  // Not ASSERT_TRUE, which returns without a value and so does not compile in a function that
  // returns one. If encoding fails, the test is marked as failed but goes on.
  EXPECT_TRUE(encodeZstdFrame(reference, content, 3, frame));
  return frame;
}

// One valid patch of every kind of entry: a folder, a file made anew, one
// made by a delta (and placed in the "to" archive), one kept, a link.
struct ValidPatch {
  RuntimePatch patch;
  std::string data;  // the data section

  // Several malformed rows count on these values: the "to" size of 5000, the order of the entries,
  // and the delta's frame being the last bytes of the data section. Changing one can turn a broken
  // row into a valid one or give it another reason.
  ValidPatch() {
    const std::string base = fixture::randomBytes(3000, 1);
    std::string changed = base;
    // Replaces five bytes by five, so the changed file keeps the 3000 bytes of its base.
    changed.replace(1000, 5, "edits");
    const std::string fresh = "a file the old runtime did not have\n";
    const std::string freshFrame = frameOf("", fresh), deltaFrame = frameOf(base, changed);
    // The offsets below follow this order: 0 for the new file's frame, freshFrame.size() for the
    // delta's. The second frame ends exactly where the data does, so a length one byte greater is
    // enough to cross the end.
    data = freshFrame + deltaFrame;

    // The reader checks the form of a SHA-256 text, not what it is the digest of, so hashes of
    // short words will do and no archive has to exist.
    patch.from = {"1a2b3c4d", sha256Hex("from"), 4000};
    patch.to = {"5e6f7a8b", sha256Hex("to"), 5000};
    RuntimePatchEntry folder;
    folder.name = "runtime/";
    folder.kind = RuntimePatchEntry::Kind::Folder;
    folder.mode = 0755;
    RuntimePatchEntry made;
    made.name = "runtime/new";
    made.mode = 0644;
    made.how = RuntimePatchEntry::How::New;
    made.size = fresh.size();
    made.sha256 = sha256Hex(fresh);
    made.dataOffset = 0;
    made.dataLength = freshFrame.size();
    RuntimePatchEntry delta;
    delta.name = "runtime/changed";
    delta.mode = 0755;
    delta.how = RuntimePatchEntry::How::Delta;
    delta.size = changed.size();
    delta.sha256 = sha256Hex(changed);
    delta.baseSha256 = sha256Hex(base);
    delta.dataOffset = freshFrame.size();
    delta.dataLength = deltaFrame.size();
    // 100 + 2900 = 3000 lies within the 5000 bytes of the "to" archive. No other entry here has an
    // "archive" member, so the rows on archive ranges change this one.
    delta.archiveOffset = 100;
    delta.archiveLength = 2900;
    delta.archiveMethod = 8;
    RuntimePatchEntry kept;
    kept.name = "runtime/same";
    kept.mode = 0444;
    // The length of the text hashed below, though reading the head compares neither with a file.
    kept.size = 10;
    kept.sha256 = sha256Hex("same bytes");
    RuntimePatchEntry link;
    link.name = "runtime/link";
    link.kind = RuntimePatchEntry::Kind::Link;
    link.linkTarget = "same";
    patch.entries = {folder, made, delta, kept, link};
  }

  // The table as the writer makes it.
  json table() const {
    const std::string head = runtimePatchHead(patch);
    // Skips the first line and then the length line. runtimePatchHead ends with the table, so what
    // remains is JSON alone.
    return json::parse(head.substr(head.find('\n', kMagic.size()) + 1));
  }

  // The file with the table changed by `change` (its length line right).
  std::string withTable(const std::function<void(json&)>& change) const {
    json changed = table();
    change(changed);
    // The change travels through text. An int literal such as 010000 is a signed number in memory
    // but comes back from the parser as unsigned, so it reaches the reader's range check instead
    // of failing as no whole number. Frame offsets count from the start of the data section and
    // stay right when the text grows or shrinks.
    const std::string text = changed.dump();
    return kMagic + std::to_string(text.size()) + "\n" + text + data;
  }

  // The file with `line` (and its "\n", when it has one) for the length
  // line, the table's text `text` after it.
  std::string withLengthLine(const std::string& line, const std::string& text) const {
    // The reader takes as many bytes as `line` says and counts the rest as data: "9\n" covers just
    // the nine bytes of "not json!", and "2\n" the two of "[]".
    return kMagic + line + text + data;
  }

  std::string file() const { return runtimePatchHead(patch) + data; }
};

// Goes through a real file because the reader takes a descriptor. What the reader fills in are
// copies, so `patch` stays usable after the file is closed.
Status readPatchBytes(const std::string& bytes, RuntimePatch& patch) {
  TempDir folder;
  const std::string path = folder / "runtime.patch";
  fixture::writeFile(path, bytes);
  posix::UniqueFd fd;
  std::uint64_t size = 0;
  if (Status opened = posix::openRegularFile(path, fd, &size); !opened) return opened;
  // A fixed name instead of the temporary path, so that a reason can be compared from its first
  // character.
  return readRuntimePatch(fd.get(), size, "runtime.patch", patch);
}

// On a table that is not const, operator[] adds what is missing instead of failing. An index past
// the last entry would append to the list rather than break an entry that is there.
json& entry(json& table, std::size_t index) { return table["entries"][index]; }
// The entries of ValidPatch, by their place in the table.
constexpr std::size_t kFolder = 0, kNew = 1, kDelta = 2, kSame = 3, kLink = 4;

// Writer and reader are held against each other, so a member name changed in both alike would
// still pass here. The rows of the next test spell the names out.
TEST(RuntimePatchRead, AValidPatchReadsBackAsItWasWritten) {
  const ValidPatch valid;
  RuntimePatch read;
  const Status status = readPatchBytes(valid.file(), read);
  ASSERT_TRUE(status) << status.reason();
  // The reader adds up first line, length line and table. If its sum differed from the head's real
  // length, every frame would be looked for at a shifted place.
  EXPECT_EQ(read.dataStart, runtimePatchHead(valid.patch).size());
  EXPECT_EQ(read.to.sha256, valid.patch.to.sha256);
  EXPECT_EQ(read.from.size, valid.patch.from.size);
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(read.entries.size(), valid.patch.entries.size());
  for (std::size_t i = 0; i < read.entries.size(); ++i) {
    const RuntimePatchEntry &got = read.entries[i], &want = valid.patch.entries[i];
    SCOPED_TRACE(want.name);
    // Fields that a kind does not use are compared too. For those the reader has to leave the
    // defaults that ValidPatch also has, such as an archiveMethod of -1 in every entry but the
    // delta.
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.linkTarget, want.linkTarget);
    EXPECT_EQ(got.how, want.how);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.sha256, want.sha256);
    EXPECT_EQ(got.baseSha256, want.baseSha256);
    EXPECT_EQ(got.dataOffset, want.dataOffset);
    EXPECT_EQ(got.dataLength, want.dataLength);
    EXPECT_EQ(got.archiveOffset, want.archiveOffset);
    EXPECT_EQ(got.archiveLength, want.archiveLength);
    EXPECT_EQ(got.archiveMethod, want.archiveMethod);
  }
}

TEST(RuntimePatchRead, EveryMalformedHeadOrTableIsRefusedWithItsReason) {
  const ValidPatch valid;
  // The unchanged text, for rows that break the length line alone. A length one less than its size
  // drops the closing brace, which leaves the parser with an unfinished object.
  const std::string tableText = valid.table().dump();
  const auto table = [&](const std::function<void(json&)>& change) { return valid.withTable(change); };
  // Twenty digits. The reader sees the first 13 of them and no line break, so it refuses the line
  // for its digit count before the value could overflow.
  const std::string huge = "18446744073709551615";  // 2^64 - 1
  const struct {
    const char* row;
    std::string bytes;
    // Compared as well as the failure itself, so that a row refused by some check other than the
    // one it is about does not pass unnoticed.
    const char* reason;  // a key phrase of the failure
  } rows[] = {
      // The head.
      {"an empty file", "", "does not start like one"},
      {"another magic line", "MORV-RUNTIME-PATCH 2\n" + valid.file().substr(kMagic.size()), "does not start like one"},
      {"the magic line without its line break", "MORV-RUNTIME-PATCH 1", "does not start like one"},
      {"no length line", kMagic, "length is missing"},
      {"an empty length line", valid.withLengthLine("\n", tableText), "length is missing"},
      {"a length line that never ends", kMagic + "123", "length is missing"},
      {"a negative length", valid.withLengthLine("-5\n", tableText), "length is no number"},
      {"a hexadecimal length", valid.withLengthLine("0x10\n", tableText), "length is no number"},
      {"a length with a space", valid.withLengthLine(" 12\n", tableText), "length is no number"},
      {"a length of 13 digits", valid.withLengthLine("1000000000000\n", tableText), "more than 12 digits"},
      {"a length of 20 digits that would wrap around", valid.withLengthLine(huge + "\n", tableText),
       "more than 12 digits"},
      {"a length past the file's end", valid.withLengthLine("999999\n", tableText), "longer than the file"},
      {"a length past the largest table", valid.withLengthLine(std::to_string(17u << 20) + "\n", tableText),
       "longer than the file"},
      {"a length that cuts the table short",
       valid.withLengthLine(std::to_string(tableText.size() - 1) + "\n", tableText), "no JSON"},
      // The table.
      {"a table that is no JSON", valid.withLengthLine("9\n", "not json!"), "no JSON"},
      {"a table that is a list", valid.withLengthLine("2\n", "[]"), "no JSON object"},
      {"a table that is a text", valid.withLengthLine("3\n", "\"a\""), "no JSON object"},
      {"a table nested past any patch's depth",
       valid.withLengthLine("200\n", std::string(100, '[') + std::string(100, ']')), "nests deeper"},
      {"no \"from\"", table([](json& t) { t.erase("from"); }), "the table has no \"from\""},
      {"no \"to\"", table([](json& t) { t.erase("to"); }), "the table has no \"to\""},
      {"no \"entries\"", table([](json& t) { t.erase("entries"); }), "has no \"entries\""},
      {"\"from\" a text", table([](json& t) { t["from"] = "a.zip"; }), "\"from\" has no \"crc32\""},
      {"a crc32 that is a number", table([](json& t) { t["from"]["crc32"] = 12345; }), "\"crc32\" is no text"},
      {"an archive's sha256 in capitals",
       table([](json& t) {
         std::string text = t["to"]["sha256"];
         // toupper leaves digits as they are, so the row needs a digest with at least one letter.
         // The cast to unsigned char is there because toupper does not accept a negative char.
         for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t["to"]["sha256"] = text;
       }),
       "\"sha256\" is no SHA-256 text"},
      {"an archive's sha256 one digit short",
       table([](json& t) { t["from"]["sha256"] = std::string(63, 'a'); }), "no SHA-256 text"},
      {"an archive's size that is negative", table([](json& t) { t["to"]["size"] = -1; }), "is no whole number"},
      {"an archive's size that is a fraction", table([](json& t) { t["to"]["size"] = 1.5; }), "is no whole number"},
      {"an archive's size past 2^64", table([](json& t) { t["to"]["size"] = 1e20; }), "is no whole number"},
      {"\"entries\" an object", table([](json& t) { t["entries"] = json::object(); }), "\"entries\" is no list"},
      // The entries.
      {"a list of empty entries", table([](json& t) { t["entries"] = json::array({json::object(), json::object()}); }),
       "entry 1 has no \"name\""},
      {"an entry that is a number", table([](json& t) { entry(t, kFolder) = 7; }), "entry 1 has no \"name\""},
      {"an entry without a name", table([](json& t) { entry(t, kNew).erase("name"); }), "entry 2 has no \"name\""},
      {"a name that is a list", table([](json& t) { entry(t, kNew)["name"] = json::array(); }),
       "entry 2: \"name\" is no text"},
      {"an entry without a kind", table([](json& t) { entry(t, kSame).erase("kind"); }), "has no \"kind\""},
      {"an unknown kind", table([](json& t) { entry(t, kSame)["kind"] = "device"; }), "the kind 'device' is unknown"},
      {"a folder without a mode", table([](json& t) { entry(t, kFolder).erase("mode"); }), "has no \"mode\""},
      {"a mode past 07777", table([](json& t) { entry(t, kFolder)["mode"] = 010000; }), "\"mode\" is no mode"},
      {"a mode that is a text", table([](json& t) { entry(t, kSame)["mode"] = "0644"; }), "is no whole number"},
      {"a link without a target", table([](json& t) { entry(t, kLink).erase("target"); }), "has no \"target\""},
      {"a link target that is a number", table([](json& t) { entry(t, kLink)["target"] = 1; }),
       "\"target\" is no text"},
      {"a file without a size", table([](json& t) { entry(t, kSame).erase("size"); }), "has no \"size\""},
      {"a negative size", table([](json& t) { entry(t, kNew)["size"] = -10; }), "\"size\" is no whole number"},
      {"a size past 2^64", table([](json& t) { entry(t, kNew)["size"] = 3e19; }), "\"size\" is no whole number"},
      {"a file without a sha256", table([](json& t) { entry(t, kSame).erase("sha256"); }), "has no \"sha256\""},
      {"a file's sha256 that is no hex", table([](json& t) { entry(t, kSame)["sha256"] = std::string(64, 'g'); }),
       "entry 4: \"sha256\" is no SHA-256 text"},
      {"a file without \"how\"", table([](json& t) { entry(t, kSame).erase("how"); }), "has no \"how\""},
      {"an unknown \"how\"", table([](json& t) { entry(t, kSame)["how"] = "copy"; }), "\"how\" is 'copy'"},
      {"a delta without its base", table([](json& t) { entry(t, kDelta).erase("base"); }), "has no \"base\""},
      {"a delta whose base is no SHA-256", table([](json& t) { entry(t, kDelta)["base"] = "base"; }),
       "\"base\" is no SHA-256 text"},
      {"a new file without data", table([](json& t) { entry(t, kNew).erase("data"); }), "has no \"data\""},
      {"data of one number", table([](json& t) { entry(t, kNew)["data"] = json::array({0}); }),
       "\"data\" is no [offset, length]"},
      {"data that is an object", table([](json& t) { entry(t, kNew)["data"] = json::object(); }),
       "\"data\" is no [offset, length]"},
      {"a data offset that is a text", table([](json& t) { entry(t, kNew)["data"][0] = "0"; }),
       "the data's offset is no whole number"},
      {"a negative data length", table([](json& t) { entry(t, kNew)["data"][1] = -1; }),
       "the data's length is no whole number"},
      {"data past the data section's end",
       table([&](json& t) { entry(t, kDelta)["data"][1] = entry(t, kDelta)["data"][1].get<std::uint64_t>() + 1; }),
       "its data lies beyond the file's end"},
      {"data starting past the file's end",
       table([&](json& t) { entry(t, kNew)["data"] = json::array({valid.data.size() + 1, 0}); }),
       "its data lies beyond the file's end"},
      {"data whose end wraps past 2^64",
       table([](json& t) { entry(t, kNew)["data"] = json::array({16, std::numeric_limits<std::uint64_t>::max()}); }),
       "its data lies beyond the file's end"},
      {"\"archive\" of two numbers", table([](json& t) { entry(t, kDelta)["archive"] = json::array({1, 2}); }),
       "\"archive\" is no [offset, length, method]"},
      {"an archive method past any zip's", table([](json& t) { entry(t, kDelta)["archive"][2] = 65536; }),
       "the archive method is no method"},
      {"a negative archive method", table([](json& t) { entry(t, kDelta)["archive"][2] = -1; }),
       "the archive method is no whole number"},
      {"archive data past the \"to\" archive's end",
       table([](json& t) { entry(t, kDelta)["archive"] = json::array({4000, 1001, 8}); }),
       "its archive data lies beyond the archive's end"},
      {"archive data whose end wraps past 2^64",
       table([](json& t) {
         // The length is 2^64 - 51, so adding the offset of 100 would wrap to 49 and look like an
         // end inside the 5000 bytes. The reader compares the length with the remaining 4900
         // instead and refuses it.
         entry(t, kDelta)["archive"] = json::array({100, std::numeric_limits<std::uint64_t>::max() - 50, 8});
       }),
       "its archive data lies beyond the archive's end"},
  };
  for (const auto& row : rows) {
    // All rows run through the same lines, so without the trace a failure would not tell which row
    // it belongs to.
    SCOPED_TRACE(row.row);
    RuntimePatch patch;
    const Status status = readPatchBytes(row.bytes, patch);
    // Fatal, as a success has no reason to compare. It ends the whole test, so later rows are not
    // run, while the two checks below let the loop go on.
    ASSERT_FALSE(status) << "read as a patch";
    // rfind from position 0 can match at the start alone, which makes this a test for the prefix.
    // It shows that the reader judged the bytes, rather than failing to read the file.
    EXPECT_EQ(status.reason().rfind("runtime.patch is no runtime patch: ", 0), 0u) << status.reason();
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
  }
}

}  // namespace
