#ifndef VARNELO_GRID_MEMORY_H
#define VARNELO_GRID_MEMORY_H

// Allocation helpers and the memory this process can still obtain.
//
// The helpers throw varnelo::Error carrying the program's allocation message when memory runs out,
// so a failed allocation anywhere ends the run through the one error path (message, cleanup,
// exit 255) instead of an abort. They still return true, so older call sites that test the
// result keep working.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "grid/error.h"

namespace varnelo {

constexpr const char* VECTOR_ALLOCATION_MESSAGE = "Not enough memory to allocate vector ";
constexpr const char* MATRIX2D_ALLOCATION_MESSAGE = "Not enough memory to allocate 2D matrix ";
constexpr const char* MATRIX3D_ALLOCATION_MESSAGE = "Not enough memory to allocate 3D matrix ";

// The allocation message with the size that could not be had, e.g.
// "Not enough memory to allocate vector (512.0 MB)".
[[noreturn]] void throwAllocationError(const char* message, double bytes);

// Blocks of at least this size come straight from the kernel (see allocateLargeBlock).
constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{2} << 20;

// True when blocks of `bytes` come from allocateLargeBlock, and so arrive zeroed. Under
// AddressSanitizer every block goes through the ordinary heap, which ASan guards.
inline bool isLargeBlock(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  (void)bytes;
  return false;
#else
  return bytes >= LARGE_BLOCK_BYTES;
#endif
#else
  return bytes >= LARGE_BLOCK_BYTES;
#endif
}

// A block mapped from the kernel. Its pages arrive zeroed, so a zero fill costs nothing, and a
// page is backed by memory only once it is written: an epsilon map whose outside stays zero takes
// only the pages the surface reaches. Huge pages are declined: they would back every 2 MB that is
// touched at all, and measured runs were no faster with them while their peak grew by 70%.
// Throws std::bad_alloc when the kernel refuses (an address-space limit, say).
void* allocateLargeBlock(std::size_t bytes);
void releaseLargeBlock(void* block, std::size_t bytes) noexcept;

// An allocator whose value-less construct() leaves trivial elements uninitialized: resize(n)
// reserves address space without touching it, so the pages can be touched by several threads.
// Large blocks come from allocateLargeBlock.
template <class T>
class UninitializedAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    if (isLargeBlock(n * sizeof(T))) return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (isLargeBlock(n * sizeof(T)))
      releaseLargeBlock(p, n * sizeof(T));
    else
      std::allocator<T>::deallocate(p, n);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The storage of the grid maps.
template <class T>
using MapVector = std::vector<T, UninitializedAllocator<T>>;

// Sets data[0, n) to value, splitting the range over `threads` workers (-1 = one per hardware
// thread) when it is large enough for the page faults of a fresh allocation to matter.
void parallelFill(void* data, std::size_t n, std::size_t elementSize, const void* value, int threads);

template <class T>
void parallelFill(T* data, std::size_t n, const T& value, int threads = -1) {
  static_assert(std::is_trivially_copyable<T>::value, "parallelFill copies bytes");
  parallelFill(static_cast<void*>(data), n, sizeof(T), static_cast<const void*>(&value), threads);
}

template <class T>
bool allBytesZero(const T& value) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
  for (std::size_t b = 0; b < sizeof(T); ++b)
    if (bytes[b] != 0) return false;
  return true;
}

// Replaces `out` by n copies of value; the old contents are released first, so the peak is the
// new size only.
template <class T, class A>
void allocateAndFill(std::vector<T, A>& out, std::size_t n, const T& value, int threads = -1) {
  std::vector<T, A>().swap(out);
  if constexpr (std::is_trivially_copyable<T>::value && std::is_same<A, UninitializedAllocator<T>>::value) {
    out.resize(n);
    // A fresh large block is zero already; its pages are then first touched by the workers that
    // write the map, not all here.
    if (isLargeBlock(n * sizeof(T)) && allBytesZero(value)) return;
    parallelFill(out.data(), n, value, threads);
  } else {
    std::vector<T, A> fresh(n, value);
    out.swap(fresh);
  }
}

template <class T, class A>
bool allocateVector(std::vector<T, A>& out, std::size_t n, const T& value = T(), int threads = -1) {
  try {
    allocateAndFill(out, n, value, threads);
    return true;
  } catch (const std::bad_alloc&) {
    std::vector<T, A>().swap(out);
  } catch (const std::length_error&) {
    std::vector<T, A>().swap(out);
  }
  throwAllocationError(VECTOR_ALLOCATION_MESSAGE, static_cast<double>(n) * sizeof(T));
}

// A dense 3D array addressed [i][j][k] with k fastest in memory.
template <class T>
class Array3D {
 public:
  Array3D() = default;

  // Throws Error (MATRIX3D_ALLOCATION_MESSAGE) when the memory cannot be had.
  bool allocate(int nx, int ny, int nz, const T& value = T(), int threads = -1) {
    const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
    try {
      allocateAndFill(data_, n, value, threads);
      nx_ = nx;
      ny_ = ny;
      nz_ = nz;
      return true;
    } catch (const std::bad_alloc&) {
      release();
    } catch (const std::length_error&) {
      release();
    }
    throwAllocationError(MATRIX3D_ALLOCATION_MESSAGE, static_cast<double>(n) * sizeof(T));
  }
  void release() {
    MapVector<T>().swap(data_);
    nx_ = ny_ = nz_ = 0;
  }
  void fill(const T& value) { std::fill(data_.begin(), data_.end(), value); }

  bool empty() const { return data_.empty(); }
  explicit operator bool() const { return !data_.empty(); }
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  int nz() const { return nz_; }

  std::size_t index(int i, int j, int k) const {
    return (static_cast<std::size_t>(i) * ny_ + j) * nz_ + k;
  }
  T& operator()(int i, int j, int k) { return data_[index(i, j, k)]; }
  const T& operator()(int i, int j, int k) const { return data_[index(i, j, k)]; }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }

 private:
  MapVector<T> data_;
  int nx_ = 0, ny_ = 0, nz_ = 0;
};

// Physical memory of the machine in bytes (0 when unknown).
std::size_t physicalMemoryBytes();

// What this process can still allocate, as the tightest of the limits that apply; a limit that
// does not apply (or cannot be read) is not counted.
struct AvailableMemory {
  double bytes = std::numeric_limits<double>::infinity();
  std::string limit;  // which limit is the tightest: "MemAvailable", "cgroup", "RLIMIT_AS"; empty if none
};
AvailableMemory availableMemory();

// The readers behind availableMemory(), apart for the tests. Each returns infinity when its
// limit does not apply.
// "MemAvailable:" of a /proc/meminfo text, in bytes.
double memAvailableFromMeminfo(const std::string& meminfo);
// The free room under the memory cgroups of this process (v2 memory.max - memory.current, v1
// memory.limit_in_bytes - memory.usage_in_bytes), taking the tightest along the hierarchy;
// `cgroupRoot` is normally "/sys/fs/cgroup" and `selfCgroup` the text of /proc/self/cgroup.
double cgroupRoomBytes(const std::string& cgroupRoot, const std::string& selfCgroup);
// RLIMIT_AS minus the current virtual size of the process.
double addressSpaceRoomBytes();
// Address space the stacks of `threads` workers reserve (-1 = one per hardware thread): the
// stack limit (8 MB when unlimited) per worker, plus one for the remainder block.
double workerStackBytes(int threads);

}  // namespace varnelo

#endif
