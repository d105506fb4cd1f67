#include "qxhtl/err/Allocator.h"

#include <cstdint>
#include <new>

namespace qxerr {

namespace {

// No container may need more; larger requests come from overflowing size arithmetic.
constexpr std::size_t kLargestBlock = PTRDIFF_MAX / 2;

} // namespace

void* allocate(std::size_t bytes, Status& status) noexcept {
    if (status.isError()) {
        return nullptr;
    }
    void* block = bytes > kLargestBlock ? nullptr : ::operator new(bytes, std::nothrow);
    if (block == nullptr) {
        QXERR_SITE(site, "qxapalerr_memoryFull");
        (void)status.setError(kMemoryFull, site);
    }
    return block;
}

void deallocate(void* block) noexcept {
    ::operator delete(block);
}

} // namespace qxerr
