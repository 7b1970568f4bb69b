// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
#pragma once

#include <cstddef>
#include <string>

namespace fixture {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Small file helpers for tests.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);           // lstat succeeds
void makeFolders(const std::string& path);       // mkdir -p
// `size` bytes that look random and are the same for the same seed:
// contents that compress badly.
std::string randomBytes(std::size_t size, unsigned seed);

}  // namespace fixture
