/*
 * Gathers points per worker, then makes them searchable: beginPass sizes the buffers that store()
 * fills, finalize merges them into one key-sorted array, and find binary-searches it. A repeated
 * finalize replaces that array instead of adding to it.
 */
#include "surface/edge_crossings.h"

#include <algorithm>

namespace varnelo {

void EdgeCrossings::beginPass(int workerCount, int nx, int ny, int nz) {
  nx_ = nx;
  ny_ = ny;
  nz_ = nz;
  allocated_ = true;
  buffers_.assign(static_cast<std::size_t>(workerCount), {});
  std::vector<Record>().swap(merged_);
}

void EdgeCrossings::finalize() {
  std::size_t total = 0;
  for (const auto& buffer : buffers_) total += buffer.size();
  std::vector<Record> all;
  all.reserve(total);
  for (auto& buffer : buffers_) {
    all.insert(all.end(), buffer.begin(), buffer.end());
    std::vector<Record>().swap(buffer);
  }
  // The stable sort keeps each entry's points in the order their line stored them.
  std::stable_sort(all.begin(), all.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  // Keep the last record of each key, compacting in place.
  std::size_t kept = 0;
  for (std::size_t n = 0; n < all.size(); ++n) {
    // Sorted keys 5, 5, 7 keep the second 5 and the 7; kept never passes n, so no unread record is
    // overwritten.
    if (n + 1 < all.size() && all[n + 1].key == all[n].key) continue;
    all[kept++] = all[n];
  }
  all.resize(kept);
  merged_.swap(all);
}

const EdgeCrossings::Point* EdgeCrossings::find(int i, int j, int k) const {
  // Without this check (0, 0, nz_) would share its key with (0, 1, 0) and return that entry's
  // point.
  if (i < 0 || j < 0 || k < 0 || i >= nx_ || j >= ny_ || k >= nz_) return nullptr;
  const std::uint64_t wanted = key(i, j, k);
  const auto it = std::lower_bound(merged_.begin(), merged_.end(), wanted,
                                   [](const Record& r, std::uint64_t value) { return r.key < value; });
  if (it == merged_.end() || it->key != wanted) return nullptr;
  return &it->point;
}

// Afterwards find returns nullptr, and beginPass must run before the next store() because no
// buffers remain.
void EdgeCrossings::release() {
  std::vector<std::vector<Record>>().swap(buffers_);
  std::vector<Record>().swap(merged_);
  allocated_ = false;
}

}  // namespace varnelo
