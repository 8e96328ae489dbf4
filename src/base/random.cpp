/*
 * RandomBytes fills a buffer from getrandom, falling back to /dev/urandom and then to a generator
 * seeded once from both clocks, the process id and a stack address. That generator advances a
 * shared atomic counter by a fixed step for each eight bytes and scrambles each step with Mix.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace camdrv::base {

namespace {

// Short reads and EINTR keep the loop going; any other error returns false with part of the buffer
// already written.
bool KernelRandom(unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool DevUrandom(unsigned char* p, size_t n) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // A zero-byte read counts as failure too, so the loop cannot spin at end of file.
    if (got <= 0) {
      close(fd);
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  close(fd);
  return true;
}

uint64_t Mix(uint64_t z) {  // splitmix64's finaliser
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t Seed() {
  timespec real{}, mono{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  int stack_marker = 0;
  return Mix(static_cast<uint64_t>(real.tv_sec) * 1000000000ULL +
             static_cast<uint64_t>(real.tv_nsec)) ^
         Mix(static_cast<uint64_t>(mono.tv_nsec) << 20 ^ static_cast<uint64_t>(getpid())) ^
         Mix(reinterpret_cast<uintptr_t>(&stack_marker));
}

}  // namespace

namespace detail {

void FallbackRandomBytes(void* out, size_t n) {
  static std::atomic<uint64_t> state{Seed()};
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Every call takes its own step of the sequence, so threads never share
    // an output.
    const uint64_t v = Mix(state.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed));
    // The last chunk may be partial: n = 10 copies 8 bytes, then the first 2 bytes of the next v.
    const size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(p, &v, k);
    p += k;
    n -= k;
  }
}

}  // namespace detail

void RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // Each source starts again at the start of the buffer, overwriting whatever a failed one wrote.
  if (KernelRandom(p, n) || DevUrandom(p, n)) return;
  detail::FallbackRandomBytes(out, n);
}

}  // namespace camdrv::base
