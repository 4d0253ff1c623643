// What the emulated trust domain shows and which of its steps fail, as set on
// the command line of tdx-emulated-td.
#ifndef TDX_EVIDENCE_TESTING_EMULATOR_EMULATOR_OPTIONS_H_
#define TDX_EVIDENCE_TESTING_EMULATOR_EMULATOR_OPTIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tdx::emulator {

// What stands at /sys/kernel/config/tsm/report.
enum class RootKind { kDirectory, kRegularFile, kAbsent };

// How the "generation" attribute spells its number.
enum class GenerationForm {
  kPlain,              // "7\n", as the kernel writes it
  kTrailingLineFeeds,  // "7\n\n\n"
  kLeadingBlank,       // " 7\n"
};

struct EmulatorOptions {
  std::string logPath;  // activity log; empty: none
  RootKind root = RootKind::kDirectory;
  bool device = false;  // a /dev/tdx_guest that answers the TDX guest ioctls
  bool probe = false;   // lay out the trust domain, then exit without a command

  // Configfs TSM report tree. An errno of 0 lets the step succeed.
  std::uint64_t initialGeneration = 0;
  GenerationForm generationForm = GenerationForm::kPlain;
  unsigned eexistAttempts = 0;  // the first K mkdir calls fail with EEXIST
  int mkdirErrno = 0;
  std::map<unsigned, int> generationReadErrno;  // by the read's number, from 1
  int inblobOpenErrno = 0;
  int inblobWriteErrno = 0;
  int inblobCloseErrno = 0;
  int outblobErrno = 0;
  int providerErrno = 0;
  int rmdirErrno = 0;
  std::string otherWriterAt;  // attribute whose read lets another writer commit
  bool emptyQuote = false;    // outblob (or the device's quote) is empty

  // TDX guest device.
  int reportErrno = 0;
  int reportResult = 0;  // return value of a successful report request
  int quoteErrno = 0;
  int quoteResult = 0;
  std::uint64_t quoteStatus = 0;
  std::optional<std::uint32_t> quoteLength;  // output length; default: the quote's

  // An output directory, a FUSE file system mounted over an existing
  // directory, whose files the command creates can be made to fail. An
  // errno of 0 lets the step succeed.
  std::string outputDir;                 // empty: none
  std::vector<std::string> outputSeeds;  // host files copied in first, by base name
  int outputCreateErrno = 0;
  int outputWriteErrno = 0;
  bool outputWriteAcceptsNothing = false;  // a write is answered with 0 bytes
  int outputCloseErrno = 0;

  std::vector<std::string> command;  // what runs inside, after "--"
};

// The options of `args` (argv without the program name), or an error naming
// the argument that is not understood.
Result<EmulatorOptions> parseEmulatorOptions(const std::vector<std::string>& args);

// The usage text, one option a line.
std::string_view emulatorUsage();

// The symbolic name of an error number ("EIO"), or its decimal form.
std::string errnoName(int errnum);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_TESTING_EMULATOR_EMULATOR_OPTIONS_H_
