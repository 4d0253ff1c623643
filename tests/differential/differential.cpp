/*
 * Gathers seed files from the fuzz corpus and the shared test data, passes each one, or mutants
 * derived from it, to a comparer that sets the parser against an oracle, and counts the comparer's
 * outcome names in a tally. Each seed's mutations come from a splitMix generator seeded with a
 * fixed constant XOR the hash of the seed's name, so a run repeats exactly. Disagreements become
 * test failures, and report prints the tally.
 */
#include "differential.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "testing/temp_dir.h"

namespace tdx::differential {
namespace {

// XORed with each seed name's hash, so every seed gets its own reproducible stream.
constexpr std::uint64_t kGeneratorSeed = 0x7464782d65766964;  // "tdx-evid"
// Only the messages are capped; every disagreement is still counted and checked at the end.
constexpr std::size_t kDisagreementsShown = 10;

// FNV-1a of `name`, to give each seed its own generator.
std::uint64_t nameHash(const std::string& name) {
  // 64-bit FNV-1a: XOR in each byte, then multiply. Casting to uint8_t makes bytes above 0x7F hash
  // the same whether char is signed or not.
  std::uint64_t h = 0xcbf29ce484222325;
  for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3;
  return h;
}

// The regular files directly in `dir`, in name order, each named with the
// folder it is in; none when `dir` does not exist.
std::vector<seedFile> filesIn(const std::string& dir) {
  std::vector<seedFile> out;
  std::error_code ec;
  // The error_code overload keeps a missing directory from throwing; the empty result is flagged
  // by the callers' EXPECT_FALSE.
  if (!std::filesystem::is_directory(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path& path = entry.path();
    // The name is the parent folder plus the file name, e.g. ".../eventlogs/x.bin" becomes
    // "eventlogs/x.bin".
    out.push_back(
        {path.parent_path().filename().string() + "/" + path.filename().string(), testing::readBytes(path.string())});
  }
  // directory_iterator's order is unspecified; sorting keeps tallies and failure messages the same
  // on every run.
  std::sort(out.begin(), out.end(), [](const seedFile& a, const seedFile& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

std::vector<seedFile> corpusFiles(const std::string& target) {
  std::vector<seedFile> files = filesIn(std::string(TDX_EVIDENCE_SOURCE_DIR) + "/fuzz/corpus/" + target);
  EXPECT_FALSE(files.empty()) << "no fuzz corpus for " << target;
  return files;
}

std::vector<seedFile> sharedBinFiles(const std::string& folder) {
  std::vector<seedFile> files = filesIn(testing::sharedTestData() + "/" + folder);
  // Filtering happens after listing, so a folder holding only other files still counts as empty.
  std::erase_if(files, [](const seedFile& f) { return !f.Name.ends_with(".bin"); });
  EXPECT_FALSE(files.empty()) << "no real test data in " << folder;
  return files;
}

tally compareFiles(const std::vector<seedFile>& files, const comparer& compare) {
  tally t;
  for (const seedFile& f : files) {
    // The outcome is tallied even when the sides disagree.
    const comparison c = compare(f.Bytes);
    t.add(c.Outcome);
    EXPECT_EQ(c.Disagreement, "") << f.Name;
  }
  return t;
}

tally compareMutations(const std::vector<seedFile>& seeds, const numberFinder& numbers, const comparer& compare) {
  tally t;
  std::set<std::vector<std::uint8_t>> seen;
  std::size_t disagreements = 0;
  for (const seedFile& seed : seeds) {
    // Seeds with identical bytes are mutated only once, under the first name seen.
    if (!seen.insert(seed.Bytes).second) continue;
    const std::vector<fieldPlace> places = numbers(seed.Bytes);
    // A fresh generator per seed keeps a seed's mutants independent of the seeds before it.
    splitMix rng(kGeneratorSeed ^ nameHash(seed.Name));
    for (std::size_t i = 0; i < kMutationsPerSeed; ++i) {
      const mutant m = mutate(seed.Bytes, places, rng);
      const comparison c = compare(m.Bytes);
      t.add(c.Outcome);
      if (c.Disagreement.empty()) continue;
      if (++disagreements <= kDisagreementsShown) {
        ADD_FAILURE() << seed.Name << " mutation " << i << ": " << m.Ops << "\n" << c.Disagreement;
      }
    }
  }
  EXPECT_EQ(disagreements, 0u) << "mutations on which the two sides disagree";
  return t;
}

void report(const std::string& what, const tally& t) {
  std::cout << "[ tally    ] " << what << ": " << t.summary() << "\n";
}

}  // namespace tdx::differential
