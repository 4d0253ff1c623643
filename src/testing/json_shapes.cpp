/*
 * Builds JSON documents of a requested size from six fixed shapes, for memory tests of a reader.
 * Each document is the shape's head, as many copies of its piece as fit, then its last piece and
 * its tail.
 */
#include "testing/json_shapes.h"

#include <algorithm>
#include <array>

namespace tdx::testing {
namespace {

// 62 arrays inside the member's array inside the document's object: 64
// levels, the most the reader takes.
constexpr std::string_view kDeep =
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
    "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],";

constexpr std::array<jsonShape, 6> kShapes{{
    {"deep nesting", "{\"d\":[", kDeep, "0", "]}"},
    {"small arrays", "{\"a\":[", "[],", "[]", "]}"},
    {"small numbers", "{\"a\":[", "0,", "0", "]}"},
    {"small objects", "{\"a\":[", "{\"k\":0},", "{}", "]}"},
    {"short strings", "{\"a\":[", "\"\",", "\"\"", "]}"},
    {"long string", "{\"a\":\"", "x", "", "\"}"},
}};

}  // namespace

std::span<const jsonShape> worstJsonShapes() { return kShapes; }

std::string jsonOfShape(const jsonShape& shape, std::size_t size) {
  std::string out(shape.Head);
  const std::size_t fixed = shape.Head.size() + shape.Last.size() + shape.Tail.size();
  // max covers a size smaller than the fixed parts; the result is then just Head, Last and Tail.
  out.reserve(std::max(size, fixed));
  while (out.size() + shape.Piece.size() + shape.Last.size() + shape.Tail.size() <= size) out += shape.Piece;
  out += shape.Last;
  out += shape.Tail;
  return out;
}

}  // namespace tdx::testing
