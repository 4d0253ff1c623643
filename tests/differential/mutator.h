// Deterministic mutations of seed inputs for the differential tests, and a
// tally of the outcomes they reach.
#ifndef TDX_EVIDENCE_TESTS_DIFFERENTIAL_MUTATOR_H_
#define TDX_EVIDENCE_TESTS_DIFFERENTIAL_MUTATOR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oracle_common.h"

namespace tdx::differential {

// SplitMix64: a small generator whose sequence is fixed by its seed on
// every platform (the standard distributions are not), so a run can be
// repeated from the seed and mutation number that a failure names.
class splitMix {
 public:
  explicit splitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // A number in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

struct mutant {
  std::vector<std::uint8_t> Bytes;
  std::string Ops;  // what was done, for the failure report
};

// One to three mutations of `seed`, chosen by `rng`: byte and bit flips,
// truncations (anywhere and next to a number field), tweaks of the number
// fields in `numbers` (lengths, counts and type codes of the seed; zero,
// one more or less, all ones, the top bit, a random value), insertions,
// deletions, duplicated runs and appended tails of zeros, 0xFF or noise.
mutant mutate(const std::vector<std::uint8_t>& seed, const std::vector<fieldPlace>& numbers, splitMix& rng);

// How many inputs ended in each outcome.
class tally {
 public:
  void add(const std::string& outcome) { ++counts_[outcome]; }
  [[nodiscard]] std::size_t count(const std::string& outcome) const;
  [[nodiscard]] std::size_t total() const;
  // "N inputs: outcome a, outcome b, ..." in outcome order.
  [[nodiscard]] std::string summary() const;

 private:
  std::map<std::string, std::size_t> counts_;
};

}  // namespace tdx::differential

#endif  // TDX_EVIDENCE_TESTS_DIFFERENTIAL_MUTATOR_H_
