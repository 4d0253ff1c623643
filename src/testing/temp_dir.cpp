/*
 * Test helpers for the file system. TempDir makes a unique directory and removes its whole tree
 * when destroyed. The free functions write, read, list and inspect files, and most of them throw
 * std::runtime_error when they fail.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tdx::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tdx-evidence-test.XXXXXX").string();
  // mkdtemp fills in the six X's in place, so it needs the string's writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // Removing first replaces a read-only file or a symlink instead of writing into it. A missing
  // file is not an error here.
  std::filesystem::remove(path);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The block closes the file before chmod.
    if (!f) throw std::runtime_error("write " + path);
  }
  chmod(path.c_str(), mode);
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& content, mode_t mode) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), mode);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  const std::optional<std::string> s = readFile(path);
  if (!s) throw std::runtime_error("read " + path);
  return {s->begin(), s->end()};
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // On any error the loop stops quietly, leaving whatever names it already has.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The directory's own order is unspecified, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  // 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type.
  return st.st_mode & 07777;
}

std::string sharedTestData() { return std::string(TDX_EVIDENCE_SOURCE_DIR) + "/tests/data"; }

}  // namespace tdx::testing
