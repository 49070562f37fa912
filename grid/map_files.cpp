// Text files of the grid maps: epsilon maps, status map with the cavity files, and the boundary
// grid points with their projections.

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "grid/console.h"
#include "grid/korvane_shared.h"
#include "grid/output_paths.h"
#include "grid/text_writer.h"

namespace varnelo {

namespace {

// "%d " into the buffer.
char* appendInt(char* cursor, int value) {
  if (value >= 0 && value < 10) {
    *cursor++ = static_cast<char>('0' + value);
  } else {
    cursor = std::to_chars(cursor, cursor + 11, value).ptr;
  }
  *cursor++ = ' ';
  return cursor;
}

}  // namespace

void KorvaneShared::saveEpsMaps(const std::string& prefix) const {
  if (epsmap.empty()) {
    std::cout << WARNING << "Cannot save null epsmap!";
    return;
  }
  static const char* const suffixes[3] = {".epsmapx.txt", ".epsmapy.txt", ".epsmapz.txt"};
  // The file runs over i, then j, then k, while memory runs over i fastest: gather a tile of
  // consecutive i planes at a time, so that memory is read in cache-line order.
  constexpr int kTile = 16;
  const std::size_t plane = static_cast<std::size_t>(ny) * nz;
  // One writer per axis, each on its own thread with its own tile and file (up to the thread
  // setting); the buffers are made here, so that a shortage is an error on this thread.
  std::vector<EpsCode> tiles[3];
  std::unique_ptr<TextWriter> writers[3];
  for (int d = 0; d < 3; ++d) {
    allocateVector(tiles[d], kTile * plane, EpsCode{0});
    writers[d] = std::make_unique<TextWriter>(prefix + suffixes[d]);
  }
  const auto write = [&](int d) {
    TextWriter& out = *writers[d];
    EpsCode* tile = tiles[d].data();
    for (int i0 = 0; i0 < nx; i0 += kTile) {
      const int count = std::min(kTile, nx - i0);
      // Memory order (k, then j) for the reads; the tile's planes absorb the scattered writes.
      for (int k = 0; k < nz; ++k) {
        const EpsCode* row = &epsmap[epsIndex(i0, 0, k, d)];
        EpsCode* destination = tile + k;
        for (int j = 0; j < ny; ++j, row += nx, destination += nz)
          for (int t = 0; t < count; ++t) destination[t * plane] = row[t];
      }
      for (int t = 0; t < count; ++t) {
        for (int j = 0; j < ny; ++j) {
          const EpsCode* values = tile + t * plane + static_cast<std::size_t>(j) * nz;
          char* cursor = out.claim(static_cast<std::size_t>(nz) * 4 + 2);  // "255 " at most
          for (int k = 0; k < nz; ++k) cursor = appendInt(cursor, values[k]);
          *cursor++ = '\n';
          out.release(cursor);
        }
        out.put('\n');
      }
    }
  };
  std::exception_ptr failure[3];
  const auto guarded = [&](int d) {
    try {
      write(d);
    } catch (...) {
      failure[d] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  if (threads != 1) {
    try {
      for (int d = 1; d < 3; ++d) pool.emplace_back(guarded, d);
    } catch (const std::system_error&) {
      // No thread to be had: this one writes what was not started.
    }
  }
  guarded(0);
  for (int d = static_cast<int>(pool.size()) + 1; d < 3; ++d) guarded(d);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& f : failure)
    if (f) std::rethrow_exception(f);
  for (int d = 0; d < 3; ++d) writers[d]->commit();
}

void KorvaneShared::saveStatus(const std::string& prefix) const {
  if (status.empty()) {
    std::cout << WARNING << "Cannot save null status!";
    return;
  }
  TextWriter out(prefix + ".status.txt");
  TextWriter cavities(outputPath("cavities.txt"));
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      for (int k = 0; k < nz; ++k) {
        const int value = status(i, j, k);
        out.putInt(value);
        out.put(' ');
        if (value > STATUS_BULK) {
          cavities.put("\n ");
          cavities.putFixed(gridX[i]);
          cavities.put(' ');
          cavities.putFixed(gridY[j]);
          cavities.put(' ');
          cavities.putFixed(gridZ[k]);
        }
      }
      out.put('\n');
    }
    out.put('\n');
  }
  out.commit();
  cavities.commit();

  TextWriter sizes(outputPath("cavitiesSize.txt"));
  sizes.putFixed(static_cast<double>(cavityVolumes.size()));
  sizes.put('\n');
  for (std::size_t c = 0; c < cavityVolumes.size(); ++c) {
    double mean[3] = {0, 0, 0};
    const std::vector<GridIndex>& points =
        c < cavityPoints.size() ? cavityPoints[c] : std::vector<GridIndex>();
    for (const GridIndex& p : points) {
      mean[0] += gridX[p[0]];
      mean[1] += gridY[p[1]];
      mean[2] += gridZ[p[2]];
    }
    for (double& m : mean) m /= static_cast<double>(points.size());
    for (double m : mean) {
      sizes.putFixed(m);
      sizes.put(' ');
    }
    sizes.putFixed(cavityVolumes[c]);
    sizes.put(' ');
    sizes.putInt(c < cavityFilled.size() && cavityFilled[c] ? 1 : 0);
    sizes.put('\n');
  }
  sizes.commit();
}

void KorvaneShared::saveBGP(const std::string& prefix) const {
  if (!boundaryPointsAllocated) {
    std::cout << WARNING << "Cannot save null scspos or scsnor!";
    return;
  }
  TextWriter out(prefix + ".projections.txt");
  TextWriter surf(outputPath("surf.txt"));
  out.putInt(nbgp);
  out.put('\n');
  for (int n = 0; n < nbgp; ++n) {
    for (int c = 0; c < 3; ++c) {
      out.putInt(ibgp[3 * n + c] + 1);
      out.put(' ');
    }
    for (int c = 0; c < 6; ++c) {
      const double value = c < 3 ? scspos[3 * n + c] : scsnor[3 * n + c - 3];
      out.putFixed(value);
      surf.putFixed(value);
      if (c < 5) {
        out.put(' ');
        surf.put(' ');
      }
    }
    if (n + 1 < nbgp) {
      out.put('\n');
      surf.put('\n');
    }
  }
  out.commit();
  surf.commit();
}

}  // namespace varnelo
