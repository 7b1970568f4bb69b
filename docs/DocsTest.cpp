// The documentation holds together: every relative link of README.md and
// docs/*.md reaches a file of the repository (and, with a #fragment, a
// heading of that page, by GitHub's anchors), and every repository path a
// page names in backticks exists. A page that moves or a heading that is
// renamed otherwise leaves readers at a dead end without anyone noticing.
//
// The pages are read from MORV_SOURCE_DIR, the source tree. What is checked
// is the pages' prose: fenced and indented code blocks are commands and
// sample output, not references, and are left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One block of prose (a paragraph, a list item with its continuation lines,
// a table row group): its text with the line breaks kept, and the line
// number of its first line. Links and code spans may run across lines.
struct Block {
  std::string text;
  int firstLine = 0;
};

struct Page {
  fs::path file;
  std::vector<Block> blocks;
  std::vector<std::string> headings;  // the ATX headings' text, in order
};

bool isFence(const std::string& line) {
  const auto start = line.find_first_not_of(' ');
  return start != std::string::npos && start < 4 &&
         (line.compare(start, 3, "```") == 0 || line.compare(start, 3, "~~~") == 0);
}

std::size_t indentOf(const std::string& line) {
  const auto start = line.find_first_not_of(' ');
  return start == std::string::npos ? line.size() : start;
}

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Splits a page into its headings and prose blocks. A block whose lines are
// all indented by four or more spaces is a code block (inside a list too:
// list text is indented by two or three).
Page readPage(const fs::path& file) {
  Page page{file, {}, {}};
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  bool fenced = false;
  std::vector<std::pair<int, std::string>> pending;  // (line number, line) of the block being read
  auto flush = [&] {
    bool code = !pending.empty();
    for (const auto& [number, line] : pending) code = code && indentOf(line) >= 4;
    if (!pending.empty() && !code) {
      Block block{"", pending.front().first};
      for (const auto& [number, line] : pending) block.text += line + "\n";
      page.blocks.push_back(block);
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (isFence(line)) {
      flush();
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (isBlank(line)) {
      flush();
      continue;
    }
    const std::size_t hashes = line.find_first_not_of('#');
    if (hashes > 0 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ')) {
      flush();
      const std::size_t text = line.find_first_not_of(' ', hashes);
      page.headings.push_back(text == std::string::npos ? "" : line.substr(text));
      pending.emplace_back(static_cast<int>(i + 1), line);  // its links and paths count too
      flush();
      continue;
    }
    pending.emplace_back(static_cast<int>(i + 1), line);
  }
  flush();
  return page;
}

// The anchor GitHub gives a heading: its text as rendered (links as their
// text, code and emphasis marks dropped), lowercased, every character but
// letters, digits, blanks, "-" and "_" removed, blanks as "-".
std::string anchorOf(const std::string& heading) {
  std::string text;
  for (std::size_t i = 0; i < heading.size(); ++i) {
    if (heading[i] == ']' && i + 1 < heading.size() && heading[i + 1] == '(') {
      i = heading.find(')', i);  // a link's target is not part of its text
      if (i == std::string::npos) break;
      continue;
    }
    text += heading[i];
  }
  std::string anchor;
  for (const unsigned char c : text) {
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '_')
      anchor += static_cast<char>(std::tolower(c));
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

// Every anchor of a page; a repeated heading's gets "-1", "-2", ...
std::set<std::string> anchorsOf(const Page& page) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& heading : page.headings) {
    const std::string anchor = anchorOf(heading);
    const int count = seen[anchor]++;
    anchors.insert(count == 0 ? anchor : anchor + "-" + std::to_string(count));
  }
  return anchors;
}

// The line of `block` that holds its character at `offset`.
int lineAt(const Block& block, std::size_t offset) {
  int line = block.firstLine;
  for (std::size_t i = 0; i < offset && i < block.text.size(); ++i)
    if (block.text[i] == '\n') ++line;
  return line;
}

struct Span {
  std::size_t begin, end;  // the content, without the backticks
};

// The code spans of a block: a run of backticks up to the next run of the
// same length. A run that nothing closes is text.
std::vector<Span> codeSpans(const std::string& text) {
  auto runEnd = [&text](std::size_t at) {
    const std::size_t end = text.find_first_not_of('`', at);
    return end == std::string::npos ? text.size() : end;
  };
  std::vector<Span> spans;
  std::size_t open = 0;
  while ((open = text.find('`', open)) != std::string::npos) {
    const std::size_t contentBegin = runEnd(open);
    std::size_t close = contentBegin;
    while ((close = text.find('`', close)) != std::string::npos && runEnd(close) - close != contentBegin - open)
      close = runEnd(close);
    if (close == std::string::npos) {
      open = contentBegin;
      continue;
    }
    spans.push_back({contentBegin, close});
    open = runEnd(close);
  }
  return spans;
}

bool insideSpan(const std::vector<Span>& spans, std::size_t offset) {
  for (const Span& span : spans)
    if (offset >= span.begin && offset < span.end) return true;
  return false;
}

class DocsChecker {
 public:
  explicit DocsChecker(fs::path root) : root_(std::move(root)) {
    for (const auto& entry : fs::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      // The build folders (ignored by git) and git's own are not the
      // repository's paths.
      if (entry.is_directory() && name != ".git" && name != "build" && name.rfind("build-", 0) != 0 &&
          name != "Testing")
        topFolders_.insert(name);
    }
  }

  // README.md and every page of docs/.
  std::vector<fs::path> pages() const {
    std::vector<fs::path> pages{root_ / "README.md"};
    for (const auto& entry : fs::directory_iterator(root_ / "docs"))
      if (entry.path().extension() == ".md") pages.push_back(entry.path());
    return pages;
  }

  // One line per link of `file` that leads nowhere: "<page>:<line>: <why>".
  std::vector<std::string> brokenLinks(const fs::path& file) {
    std::vector<std::string> problems;
    const Page& page = load(file);
    for (const Block& block : page.blocks) {
      const std::vector<Span> spans = codeSpans(block.text);
      for (std::size_t at = block.text.find("]("); at != std::string::npos; at = block.text.find("](", at + 2)) {
        if (insideSpan(spans, at)) continue;
        const std::size_t start = at + 2;
        const std::size_t end = block.text.find_first_of(") \n", start);
        if (end == std::string::npos) continue;
        const std::string target = block.text.substr(start, end - start);
        const std::string why = whyBroken(page, target);
        if (!why.empty()) problems.push_back(where(page, block, at) + ": " + target + ": " + why);
      }
    }
    return problems;
  }

  // One line per repository path in backticks in `file` that does not exist.
  std::vector<std::string> missingPaths(const fs::path& file) {
    std::vector<std::string> problems;
    const Page& page = load(file);
    for (const Block& block : page.blocks) {
      for (const Span& span : codeSpans(block.text)) {
        const std::string code = block.text.substr(span.begin, span.end - span.begin);
        const std::string path = repositoryPath(code);
        if (!path.empty() && !fs::exists(root_ / path))
          problems.push_back(where(page, block, span.begin) + ": `" + code + "` names " + path +
                             ", which the repository does not have");
      }
    }
    return problems;
  }

 private:
  const Page& load(const fs::path& file) {
    const std::string key = fs::weakly_canonical(file).string();
    auto found = pages_.find(key);
    if (found == pages_.end()) found = pages_.emplace(key, readPage(file)).first;
    return found->second;
  }

  std::string where(const Page& page, const Block& block, std::size_t offset) const {
    return fs::relative(page.file, root_).string() + ":" + std::to_string(lineAt(block, offset));
  }

  // Why the link `target` of `page` leads nowhere; "" when it is fine or
  // not relative.
  std::string whyBroken(const Page& page, const std::string& target) {
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0 || target.rfind("mailto:", 0) == 0)
      return "";
    const std::size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : target.substr(hash + 1);
    const fs::path file = path.empty() ? page.file : page.file.parent_path() / path;
    if (!fs::exists(file)) return "no such file";
    const fs::path resolved = fs::weakly_canonical(file);
    const fs::path root = fs::weakly_canonical(root_);
    if (std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first != root.end())
      return "outside the repository";
    if (fragment.empty()) return "";
    if (file.extension() != ".md") return "a #fragment of a file that is no page";
    if (!anchorsOf(load(file)).count(fragment)) return "the page has no heading #" + fragment;
    return "";
  }

  // The repository path that a code span names, or "" when it names none:
  // its first word, when that has a "/" and begins with a top-level folder
  // of the repository. A placeholder ("<name>", "*", "...", "…") ends the
  // path at the folder before it.
  std::string repositoryPath(const std::string& code) const {
    std::string word = code.substr(0, code.find_first_of(" \t\n"));
    const std::size_t slash = word.find('/');
    if (slash == std::string::npos || !topFolders_.count(word.substr(0, slash))) return "";
    std::size_t placeholder = std::string::npos;
    for (const char* mark : {"<", "*", "...", "\xE2\x80\xA6", "$", "{"})
      placeholder = std::min(placeholder, word.find(mark));
    if (placeholder != std::string::npos) word = word.substr(0, word.rfind('/', placeholder) + 1);
    return word;
  }

  fs::path root_;
  std::set<std::string> topFolders_;
  std::map<std::string, Page> pages_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

TEST(Docs, EveryRelativeLinkReachesAFileAndItsHeading) {
  DocsChecker checker(MORV_SOURCE_DIR);
  std::vector<std::string> problems;
  for (const fs::path& page : checker.pages())
    for (const std::string& problem : checker.brokenLinks(page)) problems.push_back(problem);
  EXPECT_TRUE(problems.empty()) << "links that lead nowhere:\n" << joined(problems);
}

TEST(Docs, EveryRepositoryPathInBackticksExists) {
  DocsChecker checker(MORV_SOURCE_DIR);
  std::vector<std::string> problems;
  for (const fs::path& page : checker.pages())
    for (const std::string& problem : checker.missingPaths(page)) problems.push_back(problem);
  EXPECT_TRUE(problems.empty()) << "paths that do not exist:\n" << joined(problems);
}

// The checks themselves, on a small repository of their own: each row a
// page's text and the problems it must (or must not) give.
class DocsCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/morv-docs-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "core" / "base");
    fs::create_directories(root_ / "build" / "tools");
    write("core/base/Real.h", "");
    write("docs/other.md",
          "# Other\n\n## 4. The apt repository\n\n## `morv-manifest`'s commands\n\n## Twice\n\n## Twice\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& path, const std::string& text) { std::ofstream(root_ / path) << text; }

  fs::path root_;
};

TEST_F(DocsCheckerTest, FindsWhatLeadsNowhereAndNothingElse) {
  const struct {
    const char* page;
    std::size_t links;  // broken links expected
    std::size_t paths;  // missing paths expected
  } rows[] = {
      {"See [other](other.md) and [its commands](other.md#morv-manifests-commands).\n", 0, 0},
      {"[a numbered heading](other.md#4-the-apt-repository), [the second](other.md#twice-1)\n", 0, 0},
      {"# Here\n\n[up](#here), [the root](../README.md), [a folder](.)\n", 0, 0},
      {"A link [across\nlines](other.md#4-the-apt-repository).\n", 0, 0},
      {"[gone](nowhere.md)\n", 1, 0},
      {"[no heading](other.md#no-such-heading), [a third Twice](other.md#twice-2)\n", 2, 0},
      {"[not a page](../core/base/Real.h#x)\n", 1, 0},
      {"[out](../../etc/passwd)\n", 1, 0},
      {"`core/base/Real.h`, `core/...`, `core/base/<name>.h`, `core/base/Real.h --flag`\n", 0, 0},
      {"`core/base/Gone.h` and `core/gone/`\n", 0, 2},
      {"`files/<sha256>/x`, `build/tools/nothing`, `/usr/share/x`, `client_<name>.jar`\n", 0, 0},
      {"`[code](nowhere.md)` is code\n", 0, 0},
      {"```\n[fenced](nowhere.md) `core/gone.h`\n```\n", 0, 0},
      {"Text.\n\n    [indented](nowhere.md) `core/gone.h`\n", 0, 0},
  };
  for (const auto& row : rows) {
    write("docs/page.md", row.page);
    write("README.md", "# Readme\n");
    DocsChecker checker(root_);
    const auto links = checker.brokenLinks(root_ / "docs" / "page.md");
    const auto paths = checker.missingPaths(root_ / "docs" / "page.md");
    EXPECT_EQ(links.size(), row.links) << row.page << joined(links);
    EXPECT_EQ(paths.size(), row.paths) << row.page << joined(paths);
  }
}

}  // namespace
