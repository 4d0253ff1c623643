// JSON documents of the shapes that cost a reader the most memory for
// their size, for the strict reader's memory test and benchmark.
#ifndef TDX_EVIDENCE_TESTING_JSON_SHAPES_H_
#define TDX_EVIDENCE_TESTING_JSON_SHAPES_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tdx::testing {

struct jsonShape {
  std::string_view Name;
  // The document's object: its head, the piece repeated, the piece that
  // ends the repetition, and its tail.
  std::string_view Head;
  std::string_view Piece;
  std::string_view Last;
  std::string_view Tail;
};

// Arrays nested 64 deep, many small arrays, many small numbers, many small
// objects, many short strings, one long string.
std::span<const jsonShape> worstJsonShapes();

// A document of `shape` of about `size` bytes (at least its fixed parts).
std::string jsonOfShape(const jsonShape& shape, std::size_t size);

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_JSON_SHAPES_H_
