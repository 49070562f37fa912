#ifndef VARNELO_GRID_MEMORY_H
#define VARNELO_GRID_MEMORY_H

// Allocation helpers. On failure they print the program's allocation message and leave the
// container absent (empty); the caller decides what to do.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <new>
#include <vector>

#include "grid/console.h"

namespace varnelo {

constexpr const char* VECTOR_ALLOCATION_MESSAGE = "Not enough memory to allocate vector ";
constexpr const char* MATRIX2D_ALLOCATION_MESSAGE = "Not enough memory to allocate 2D matrix ";
constexpr const char* MATRIX3D_ALLOCATION_MESSAGE = "Not enough memory to allocate 3D matrix ";

template <class T>
void allocateAndFill(std::vector<T>& out, std::size_t n, const T& value) {
  std::vector<T> fresh(n, value);
  out.swap(fresh);
}

template <class T>
bool allocateVector(std::vector<T>& out, std::size_t n, const T& value = T()) {
  try {
    allocateAndFill(out, n, value);
    return true;
  } catch (const std::bad_alloc&) {
    std::vector<T>().swap(out);
    std::cout << ERR << VECTOR_ALLOCATION_MESSAGE;
    return false;
  }
}

// A dense 3D array addressed [i][j][k] with k fastest in memory.
template <class T>
class Array3D {
 public:
  Array3D() = default;

  bool allocate(int nx, int ny, int nz, const T& value = T()) {
    try {
      allocateAndFill(data_, static_cast<std::size_t>(nx) * ny * nz, value);
      nx_ = nx;
      ny_ = ny;
      nz_ = nz;
      return true;
    } catch (const std::bad_alloc&) {
      release();
      std::cout << ERR << MATRIX3D_ALLOCATION_MESSAGE;
      return false;
    }
  }
  void release() {
    std::vector<T>().swap(data_);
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
  std::vector<T> data_;
  int nx_ = 0, ny_ = 0, nz_ = 0;
};

// Physical memory of the machine in bytes (0 when unknown).
std::size_t physicalMemoryBytes();

}  // namespace varnelo

#endif
