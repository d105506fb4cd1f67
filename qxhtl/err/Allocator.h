#pragma once

#include "qxhtl/err/Status.h"

#include <cstddef>

namespace qxerr {

/// Error code of a failed allocation ("qxapalerr_memoryFull").
inline constexpr std::int32_t kMemoryFull = -52000;

/// Allocates `bytes` bytes without throwing for the status-aware containers; does nothing
/// (null) when `status` holds an error; on failure sets -52000 "qxapalerr_memoryFull" and
/// returns null. Free the block with deallocate().
void* allocate(std::size_t bytes, Status& status) noexcept;

/// Frees a block from allocate(); null is ignored.
void deallocate(void* block) noexcept;

} // namespace qxerr
