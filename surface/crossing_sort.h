#ifndef VARNELO_SURFACE_CROSSING_SORT_H
#define VARNELO_SURFACE_CROSSING_SORT_H

// The one ordering of a ray's crossings by their parameter t, shared by every surface kind.

#include <algorithm>
#include <cstddef>

namespace varnelo {

// Past this many crossings the quadratic insertion sort loses to the library's merge sort.
constexpr std::size_t kInsertionSortCrossings = 32;

// Sorts list[from, end) by t (the pairs' first member), keeping crossings of equal t in the order
// they were found, so that the result does not depend on which sort ran. A ray usually has a
// handful of crossings: those are sorted in place without scratch memory.
template <class List>
void sortByT(List& list, std::size_t from = 0) {
  if (list.size() <= from + 1) return;
  if (list.size() - from > kInsertionSortCrossings) {
    std::stable_sort(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  for (std::size_t i = from + 1; i < list.size(); ++i) {
    const auto entry = list[i];
    std::size_t j = i;
    for (; j > from && entry.first < list[j - 1].first; --j) list[j] = list[j - 1];
    list[j] = entry;
  }
}

}  // namespace varnelo

#endif
