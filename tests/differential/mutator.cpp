/*
 * Turns one seed input into a mutant by one to three rounds of random edits, all drawn from a
 * single splitMix passed by reference, so the same generator state and the same order of calls
 * give the same bytes and the same Ops text. mutate() runs the rounds and each round,
 * mutateOnce(), picks one of ten edits. Two of the edits tweak or cut at number fields whose
 * places the caller supplies, and they check each place against the current, already edited,
 * bytes. tally keeps one count per outcome in a std::map, so its summary lists outcomes in string
 * order.
 */
#include "mutator.h"

#include <algorithm>

namespace tdx::differential {

// Each call adds the fixed increment to the state and scrambles the sum with two multiply-xorshift
// steps; all of this arithmetic wraps modulo 2^64.
std::uint64_t splitMix::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

namespace {

// A new value for a number field of `width` bytes that held `old`.
std::uint64_t tweak(std::uint64_t old, std::size_t width, std::size_t inputSize, splitMix& rng) {
  // ones masks the field's width: width 2 gives 0xFFFF, and width 8 or more gives all bits, since
  // shifting a uint64_t by 64 is undefined. The final mask keeps every case inside the field, so
  // old - 1 on 0 at width 2 becomes 0xFFFF and an input size of 70000 becomes 70000 & 0xFFFF =
  // 4464.
  const std::uint64_t ones = width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  std::uint64_t value = 0;
  switch (rng.below(10)) {
    case 0: value = 0; break;
    case 1: value = old + 1; break;
    case 2: value = old - 1; break;
    case 3: value = ones; break;
    // The field's top bit alone: 0x80 at width 1, 0x80000000 at width 4.
    case 4: value = std::uint64_t{1} << (8 * width - 1); break;
    case 5: value = old + 1 + rng.below(16); break;
    case 6: value = old - 1 - rng.below(16); break;
    case 7: value = inputSize; break;
    case 8: value = old ^ (std::uint64_t{1} << rng.below(8 * width)); break;
    default: value = rng.next(); break;
  }
  return value & ones;
}

void mutateOnce(std::vector<std::uint8_t>& b, const std::vector<fieldPlace>& numbers, splitMix& rng, std::string& ops) {
  const std::size_t size = b.size();
  const std::size_t op = rng.below(10);
  // On an empty buffer the flip, cut, delete and field edits have no byte to pick, and below(0)
  // would divide by zero. Ops 0 to 7 therefore all become a one-byte append, while ops 8 and 9
  // still run: case 8 does nothing and the default appends.
  if (size == 0 && op < 8) {
    ops += "append 1;";
    b.push_back(static_cast<std::uint8_t>(rng.next()));
    return;
  }
  switch (op) {
    case 0: {
      const std::size_t at = rng.below(size);
      // XOR with a value from 1 to 255 always changes the byte, just as the single-bit XOR below
      // always changes one bit.
      b[at] = static_cast<std::uint8_t>(b[at] ^ (1 + rng.below(255)));
      ops += "flip byte " + std::to_string(at) + ";";
      break;
    }
    case 1: {
      const std::size_t at = rng.below(size);
      b[at] = static_cast<std::uint8_t>(b[at] ^ (1u << rng.below(8)));
      ops += "flip bit at " + std::to_string(at) + ";";
      break;
    }
    case 2: {
      const std::size_t to = rng.below(size);
      // to is below size, so every such cut removes at least one byte.
      b.resize(to);
      ops += "cut to " + std::to_string(to) + ";";
      break;
    }
    case 3:
    case 4: {
      if (numbers.empty()) break;
      const fieldPlace f = numbers[rng.below(numbers.size())];
      // Earlier rounds may have cut the input, so a recorded place can lie past the end; then this
      // round changes nothing and leaves no Ops entry. After an insertion or deletion the tweak
      // lands on whatever bytes now sit at that offset.
      if (!present(b, f.Offset, f.Width)) break;
      const std::uint64_t value = tweak(readLE(b, f.Offset, f.Width), f.Width, size, rng);
      const std::vector<std::uint8_t> le = littleEndian(value, f.Width);
      std::copy(le.begin(), le.end(), b.begin() + static_cast<std::ptrdiff_t>(f.Offset));
      ops += "set " + std::to_string(f.Width) + " bytes at " + std::to_string(f.Offset) + " to " +
             std::to_string(value) + ";";
      break;
    }
    case 5: {
      if (numbers.empty()) break;
      const fieldPlace f = numbers[rng.below(numbers.size())];
      // The cut falls from the field's start up to Width + 7 bytes past it, so it often splits the
      // number or the bytes just after it. min() keeps resize from growing the buffer when the
      // place lies beyond the current end.
      const std::size_t to = std::min(size, f.Offset + rng.below(f.Width + 8));
      b.resize(to);
      ops += "cut to " + std::to_string(to) + " near a field;";
      break;
    }
    case 6: {
      // at may equal size, so noise can also go at the very end.
      const std::size_t at = rng.below(size + 1);
      const std::size_t n = 1 + rng.below(16);
      std::vector<std::uint8_t> noise(n);
      for (std::uint8_t& x : noise) x = static_cast<std::uint8_t>(rng.next());
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
      ops += "insert " + std::to_string(n) + " at " + std::to_string(at) + ";";
      break;
    }
    case 7: {
      const std::size_t at = rng.below(size);
      // n never runs past the end, so erase stays in range, and at least one byte is removed.
      const std::size_t n = std::min(size - at, 1 + rng.below(64));
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      ops += "delete " + std::to_string(n) + " at " + std::to_string(at) + ";";
      break;
    }
    case 8: {
      if (size == 0) break;
      const std::size_t at = rng.below(size);
      const std::size_t n = std::min(size - at, 1 + rng.below(256));
      // The run is copied out first because inserting into b may reallocate and invalidate
      // iterators into b.
      const std::vector<std::uint8_t> run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                          b.begin() + static_cast<std::ptrdiff_t>(at + n));
      const std::size_t to = rng.below(size + 1);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), run.begin(), run.end());
      ops += "copy " + std::to_string(n) + " from " + std::to_string(at) + " to " + std::to_string(to) + ";";
      break;
    }
    default: {
      const std::size_t n = 1 + rng.below(24);
      const std::size_t kind = rng.below(3);
      for (std::size_t i = 0; i < n; ++i) {
        b.push_back(kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<std::uint8_t>(rng.next()));
      }
      ops += "append " + std::to_string(n) + (kind == 0 ? " zeros;" : kind == 1 ? " 0xff;" : " noise;");
      break;
    }
  }
}

}  // namespace

// Each round works on the previous round's output. Ops gets one entry per round, except rounds
// that skip before writing one: a field edit with no usable place, or case 8 on an empty buffer.
mutant mutate(const std::vector<std::uint8_t>& seed, const std::vector<fieldPlace>& numbers, splitMix& rng) {
  mutant m{seed, ""};
  const std::size_t rounds = 1 + rng.below(3);
  for (std::size_t i = 0; i < rounds; ++i) mutateOnce(m.Bytes, numbers, rng, m.Ops);
  return m;
}

std::size_t tally::count(const std::string& outcome) const {
  const auto it = counts_.find(outcome);
  return it == counts_.end() ? 0 : it->second;
}

// Sums over all outcomes, so it equals the number of add() calls.
std::size_t tally::total() const {
  std::size_t n = 0;
  for (const auto& [outcome, count] : counts_) n += count;
  return n;
}

// For example, counts {accepted: 3, version: 1} give "4 inputs: accepted 3, version 1".
std::string tally::summary() const {
  std::string s = std::to_string(total()) + " inputs:";
  const char* sep = " ";
  for (const auto& [outcome, count] : counts_) {
    s += sep + outcome + " " + std::to_string(count);
    sep = ", ";
  }
  return s;
}

}  // namespace tdx::differential
