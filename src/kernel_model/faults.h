// The fault words of the tests: which step of a trust domain's kernel side
// fails and with which error number, written "STEP:ERRNO" ("outblob:EIO",
// "generation2:EACCES"). The emulated trust domain takes them as
// --fail=WORD, FakeKernel as fail(parseFault(WORD)), so that one table of
// failures runs against both.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_FAULTS_H_
#define TDX_EVIDENCE_KERNEL_MODEL_FAULTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/error.h>

namespace tdx::emulator {

// The steps, by their word.
enum class FaultStep {
  kMkdir,           // "mkdir": every mkdir of a report entry
  kGenerationRead,  // "generationN": the N-th read of a "generation", from 1
  kInblobOpen,      // "inblob-open"
  kInblobWrite,     // "inblob-write": the write; the close still commits
  kInblobClose,     // "inblob-close": the close, which then commits nothing
  kOutblob,         // "outblob": the read of outblob
  kProvider,        // "provider": the read of provider
  kRmdir,           // "rmdir": the removal of a report entry
  // The guest driver's model fails every request of the type, whatever
  // requests came before it, in the emulator and the fake kernel alike.
  kReportIoctl,   // "report-ioctl": the TD report request of /dev/tdx_guest
  kQuoteIoctl,    // "quote-ioctl": its quote request
  kOutputCreate,  // "output-create": the creation of an output file
  kOutputWrite,   // "output-write": a write to it
  kOutputClose,   // "output-close": its close
};

struct Fault {
  FaultStep step;
  unsigned nth = 0;  // kGenerationRead: which read, from 1; else 0
  int errnum = 0;
};

// The step of `word` ("STEP:ERRNO"), or an error naming the word.
Result<Fault> parseFault(std::string_view word);

// The word of `fault`: parseFault(faultWord(f)) gives f back.
std::string faultWord(const Fault& fault);

// Whether the Linux kernel can fail the step: its close of inblob reports
// nothing (configfs ignores what a commit returns), so a fault there is a
// form no kernel produces.
bool kernelCanFail(FaultStep step);

// The errno of the first fault of `faults` for `step` (and, for generation
// reads, read number `nth`), or 0 when none is.
int faultErrno(const std::vector<Fault>& faults, FaultStep step, unsigned nth = 0);

// The symbolic name of an error number ("EIO"), or its decimal form; and
// the number of a name, or nothing when it is not one a test may inject.
std::string errnoName(int errnum);
std::optional<int> errnoOfName(std::string_view name);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_FAULTS_H_
