// The differential runs shared by the quote and event-log tests: every
// seed file, and a fixed number of deterministic mutations of each.
#ifndef TDX_EVIDENCE_TESTS_DIFFERENTIAL_DIFFERENTIAL_H_
#define TDX_EVIDENCE_TESTS_DIFFERENTIAL_DIFFERENTIAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mutator.h"

namespace tdx::differential {

struct seedFile {
  std::string Name;  // the folder it came from and its file name, "quotes/tdx_quote_a.bin"
  std::vector<std::uint8_t> Bytes;
};

// The regular files of the fuzz corpus folder of `target`, in name order;
// fails the test when there are none.
std::vector<seedFile> corpusFiles(const std::string& target);

// The ".bin" files of `folder` in the real-world test data, in name order;
// fails the test when there are none.
std::vector<seedFile> sharedBinFiles(const std::string& folder);

// The comparison of one input: the outcome's name for the tally, or a
// failure that says how the two sides differ.
struct comparison {
  std::string Outcome;
  std::string Disagreement;  // empty when the two sides agree
};
using comparer = std::function<comparison(const std::vector<std::uint8_t>&)>;
// The number fields of a seed, which the mutator tweaks.
using numberFinder = std::function<std::vector<fieldPlace>(const std::vector<std::uint8_t>&)>;

// Mutations made of each seed. With about twenty seeds of each kind this
// gives a few thousand inputs per parser, in a few seconds.
inline constexpr std::size_t kMutationsPerSeed = 200;

// Compares every file; each disagreement fails the test, naming the file.
tally compareFiles(const std::vector<seedFile>& files, const comparer& compare);

// Compares kMutationsPerSeed mutations of each distinct seed. The
// generator of a seed starts from a fixed number and the seed's name, so a
// failure ("NAME mutation K: OPS") can be repeated alone. Reports at most
// a few disagreements in full.
tally compareMutations(const std::vector<seedFile>& seeds, const numberFinder& numbers, const comparer& compare);

// Prints a tally line beside the test's output.
void report(const std::string& what, const tally& t);

}  // namespace tdx::differential

#endif  // TDX_EVIDENCE_TESTS_DIFFERENTIAL_DIFFERENTIAL_H_
