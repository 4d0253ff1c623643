/* The floor for parse-quote as a whole process: a C program, so that it
 * loads no C++ runtime, that does only the unavoidable work. It reads the
 * whole quote file and writes the same JSON document as parse-quote, taking
 * the seven fields from their fixed offsets in the TD quote body without any
 * check, with the same system calls the tool makes: open, fstat, read to the
 * end, close; then the replacement of the output whole, as the tool does it
 * for a regular file it may write: lstat, access, getrandom, a new file
 * beside it (O_CREAT | O_EXCL), one write, fchown, fchmod, close, rename.
 * With --in-place it writes the output in place instead (open with O_CREAT
 * | O_TRUNC, one write, close), as a tool that may leave a half-written
 * output behind would.
 *
 *   bench_floor [--in-place] QUOTE OUTPUT
 *
 * Offsets are those of the Intel TDX DCAP quote format, version 4: a 48-byte
 * header, then the TD quote body. */
/* A feature-test macro, which POSIX has the program define, not a reserved name taken:
 * NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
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

static int writeInPlace(const char* path, const char* text, size_t size) {
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  if (write(out, text, size) != (ssize_t)size) return 1;
  return close(out) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const int inPlace = argc == 4 && strcmp(argv[1], "--in-place") == 0;
  if (inPlace) ++argv;
  if (argc != 3 + inPlace) return 2;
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
      unsigned char* grown = realloc(data, capacity);
      if (grown == NULL) return 1;
      data = grown;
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

  const size_t size = (size_t)(p - text);
  if (inPlace) return writeInPlace(argv[2], text, size);

  /* The output is a regular file or does not exist yet: the new file goes
   * beside it and is renamed over it. */
  struct stat old;
  const int exists = lstat(argv[2], &old) == 0;
  if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, argv[2], W_OK, AT_EACCESS) != 0)) return 1;
  unsigned number = 0;
  if (getrandom(&number, sizeof number, 0) != (ssize_t)sizeof number) return 1;
  const char* slash = strrchr(argv[2], '/');
  const int dirSize = slash == NULL ? 0 : (int)(slash - argv[2] + 1);
  char sibling[4096];
  const int siblingSize = snprintf(sibling, sizeof sibling, "%.*s.tdx-evidence-%u.tmp", dirSize, argv[2], number);
  if (siblingSize < 0 || siblingSize >= (int)sizeof sibling) return 1;
  const int out = open(sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  if (write(out, text, size) != (ssize_t)size) return 1;
  if (exists ? fchown(out, old.st_uid, old.st_gid) != 0 || fchmod(out, old.st_mode & 07777) != 0
             : fchmod(out, 0644) != 0)
    return 1;
  if (close(out) != 0) return 1;
  return rename(sibling, argv[2]) == 0 ? 0 : 1;
}
