// The row offset of a page for LIMIT/OFFSET listings, shared by every paged query so that all of
// them treat a page far out the same way.
#pragma once

#include <cstdint>
#include <optional>

namespace vantrel::database {

// The number of rows before `page` (counted from 1) at `pageSize` rows each; 0 when either is
// below 1. Nothing when the offset does not fit a 64-bit integer: such a page lies beyond any row
// a table can hold, and the listing answers it as an empty page (the total still counted) instead
// of sending a wrapped offset.
inline std::optional<int64_t> PageOffset(int64_t page, int64_t pageSize) {
  if (page < 1 || pageSize < 1) return 0;
  int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, pageSize, &offset)) return std::nullopt;
  return offset;
}

}  // namespace vantrel::database
