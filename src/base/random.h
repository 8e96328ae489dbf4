#pragma once
// Random bytes for identifiers. Never fails: the kernel's generator first,
// then /dev/urandom, and as a last resort a generator seeded from the clocks
// and the process id, which still gives distinct values but is not secret.
#include <cstddef>

namespace camdrv::base {

void RandomBytes(void* out, size_t n);

namespace detail {
// The last-resort generator alone, for tests and for callers whose own
// source has failed.
void FallbackRandomBytes(void* out, size_t n);
}  // namespace detail

}  // namespace camdrv::base
