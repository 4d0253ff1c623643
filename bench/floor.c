/* The floor for parse-quote as a whole process: a C program, so that it
 * loads no C++ runtime, that does only the unavoidable work. It reads the
 * whole quote file and writes the same JSON document as parse-quote, taking
 * the seven fields from their fixed offsets in the TD quote body without any
 * check, with the same system calls the tool makes (open, fstat, read to the
 * end, close; open with O_CREAT | O_TRUNC, one write, close).
 *
 *   bench_floor QUOTE OUTPUT
 *
 * Offsets are those of the Intel TDX DCAP quote format, version 4: a 48-byte
 * header, then the TD quote body. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct field {
  const char* key;
  size_t offset;
  size_t size;
};

static const struct field kFields[] = {
    {"reportData", 568, 64}, {"tdattributes", 168, 8}, {"mrtd", 184, 48},  {"rtmr0", 376, 48},
    {"rtmr1", 424, 48},      {"rtmr2", 472, 48},       {"rtmr3", 520, 48},
};
enum { kFieldCount = sizeof kFields / sizeof kFields[0], kQuoteMinimum = 632 };

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  struct stat st;
  if (fstat(in, &st) != 0) return 1;
  size_t capacity = (size_t)st.st_size + 1;
  size_t used = 0;
  unsigned char* data = malloc(capacity);
  if (data == NULL) return 1;
  for (;;) {
    const ssize_t n = read(in, data + used, capacity - used);
    if (n < 0) return 1;
    if (n == 0) break;
    used += (size_t)n;
    if (used == capacity) {
      capacity *= 2;
      data = realloc(data, capacity);
      if (data == NULL) return 1;
    }
  }
  close(in);
  if (used < kQuoteMinimum) return 1;

  static const char kHex[] = "0123456789abcdef";
  char text[1024];
  char* p = text;
  *p++ = '{';
  for (int i = 0; i < kFieldCount; ++i) {
    const struct field* f = &kFields[i];
    memcpy(p, "\n  \"", 4);
    p += 4;
    const size_t keySize = strlen(f->key);
    memcpy(p, f->key, keySize);
    p += keySize;
    memcpy(p, "\": \"", 4);
    p += 4;
    for (size_t j = 0; j < f->size; ++j) {
      *p++ = kHex[data[f->offset + j] >> 4];
      *p++ = kHex[data[f->offset + j] & 15];
    }
    *p++ = '"';
    if (i + 1 < kFieldCount) *p++ = ',';
  }
  memcpy(p, "\n}\n", 3);
  p += 3;
  free(data);

  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  const size_t size = (size_t)(p - text);
  if (write(out, text, size) != (ssize_t)size) return 1;
  return close(out) == 0 ? 0 : 1;
}
