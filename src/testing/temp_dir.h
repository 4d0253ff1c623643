// Scratch directories and file helpers for tests.
#ifndef TDX_EVIDENCE_TESTING_TEMP_DIR_H_
#define TDX_EVIDENCE_TESTING_TEMP_DIR_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tdx::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name
  [[nodiscard]] std::string file(std::string_view name) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& content, mode_t mode = 0644);
// The file's content, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
std::vector<std::uint8_t> readBytes(const std::string& path);
bool exists(const std::string& path);
// The names in the directory `dir`, sorted, "." and ".." left out; nothing
// is followed. Empty when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir);
// The permission bits of `path`.
mode_t permissions(const std::string& path);

// The folder of real-world test data in the source tree, tests/data (see its
// README.md). It is always there, so a test that reads it fails, rather than
// skips, when a file is missing.
std::string sharedTestData();

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_TEMP_DIR_H_
