// The floor for parse-quote as a whole process: a program that does only
// the unavoidable work, reading the whole input file and writing an output
// file of a given size, with the same system calls the tool makes.
//
//   bench_floor INPUT OUTPUT OUTPUT_SIZE
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  std::vector<char> data(1 << 16);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = read(in, data.data() + used, data.size() - used);
    if (n < 0) return 1;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(in);
  const std::string text(std::strtoul(argv[3], nullptr, 10), 'x');
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  if (write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  return close(out) == 0 ? 0 : 1;
}
