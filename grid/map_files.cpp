// Text files of the grid maps: epsilon maps, status map with the cavity files, and the boundary
// grid points with their projections.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>

#include "grid/console.h"
#include "grid/korvane_shared.h"
#include "grid/ordered_blocks.h"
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

// "%d " of a status value. The values from -16 to 111 (all but the labels of very many
// cavities) come from a table, each copied as one 8-byte word: a status value is an int16, whose
// text and space fit in 8 bytes, so the caller claims 8 bytes a value.
class StatusText {
 public:
  StatusText() {
    for (int v = kLow; v < kLow + kCount; ++v) {
      char* end = std::to_chars(text_[v - kLow], text_[v - kLow] + 7, v).ptr;
      *end++ = ' ';
      length_[v - kLow] = static_cast<unsigned char>(end - text_[v - kLow]);
    }
  }
  char* append(char* cursor, int value) const {
    const unsigned index = static_cast<unsigned>(value - kLow);
    if (index < kCount) {
      std::memcpy(cursor, text_[index], 8);
      return cursor + length_[index];
    }
    cursor = std::to_chars(cursor, cursor + 7, value).ptr;
    *cursor++ = ' ';
    return cursor;
  }

 private:
  static constexpr int kLow = -16, kCount = 128;
  char text_[kCount][8] = {};
  unsigned char length_[kCount] = {};
};

}  // namespace

void KorvaneShared::saveEpsMaps(const std::string& prefix) const {
  if (epsmap.empty()) {
    std::cout << WARNING << "Cannot save null epsmap!";
    return;
  }
  static const char* const suffixes[3] = {".epsmapx.txt", ".epsmapy.txt", ".epsmapz.txt"};
  std::unique_ptr<TextWriter> writers[3];
  for (int d = 0; d < 3; ++d) writers[d] = std::make_unique<TextWriter>(prefix + suffixes[d]);
  // The file runs over i, then j, then k, while memory runs over i fastest: a block gathers a tile
  // of consecutive i planes, so that memory is read in runs of bytes rather than one byte a cache
  // line. Tiles hold up to 16 planes and about 1 MB of text (two characters per entry), which
  // bounds the text formatted ahead of the writer.
  const std::size_t plane = static_cast<std::size_t>(ny) * nz;
  const int tilePlanes = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 20) / (2 * plane), 1, 16));
  const std::size_t tiles = (static_cast<std::size_t>(nx) + tilePlanes - 1) / tilePlanes;
  const auto format = [&](int d, std::size_t block, const std::vector<TextBuffer*>& texts) {
    const int i0 = static_cast<int>(block) * tilePlanes;
    const int count = std::min(tilePlanes, nx - i0);
    TextBuffer& out = *texts[0];
    thread_local std::vector<EpsCode> scratch;
    if (scratch.size() < count * plane) scratch.resize(count * plane);
    EpsCode* tile = scratch.data();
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
  };
  writeFilesConcurrently(3, threads, [&](int d, int workers) {
    writeBlocksInOrder({writers[d].get()}, tiles, workers,
                       [&](std::size_t block, const std::vector<TextBuffer*>& texts) { format(d, block, texts); });
  });
  for (int d = 0; d < 3; ++d) writers[d]->commit();
}

void KorvaneShared::saveStatus(const std::string& prefix) const {
  if (status.empty()) {
    std::cout << WARNING << "Cannot save null status!";
    return;
  }
  TextWriter out(prefix + ".status.txt");
  TextWriter cavities(outputPath("cavities.txt"));
  // A block is a run of x planes (about 1 MB of text); the cavity points it meets go to the
  // cavity file's text of the same block.
  const std::size_t plane = static_cast<std::size_t>(ny) * nz;
  const int blockPlanes = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 19) / plane, 1, 64));
  const std::size_t blocks = (static_cast<std::size_t>(nx) + blockPlanes - 1) / blockPlanes;
  const StatusText statusText;
  writeBlocksInOrder({&out, &cavities}, blocks, threads, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
    TextBuffer& text = *texts[0];
    TextBuffer& points = *texts[1];
    const int first = static_cast<int>(block) * blockPlanes, end = std::min(nx, first + blockPlanes);
    for (int i = first; i < end; ++i) {
      for (int j = 0; j < ny; ++j) {
        const std::int16_t* row = &status(i, j, 0);
        char* cursor = text.claim(static_cast<std::size_t>(nz) * 8 + 1);
        for (int k = 0; k < nz; ++k) cursor = statusText.append(cursor, row[k]);
        *cursor++ = '\n';
        text.release(cursor);
        for (int k = 0; k < nz; ++k) {
          const int value = row[k];
          if (value > STATUS_BULK) {
            points.put("\n ");
            points.putFixed(gridX[i]);
            points.put(' ');
            points.putFixed(gridY[j]);
            points.put(' ');
            points.putFixed(gridZ[k]);
          }
        }
      }
      text.put('\n');
    }
  });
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
  constexpr int kBlockPoints = 8192;  // about 1 MB of text
  const std::size_t blocks = (static_cast<std::size_t>(nbgp) + kBlockPoints - 1) / kBlockPoints;
  writeBlocksInOrder({&out, &surf}, blocks, threads, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
    TextBuffer& projections = *texts[0];
    TextBuffer& points = *texts[1];
    const int first = static_cast<int>(block) * kBlockPoints, end = std::min(nbgp, first + kBlockPoints);
    TextBuffer numbers(4096);
    for (int n = first; n < end; ++n) {
      for (int c = 0; c < 3; ++c) {
        projections.putInt(ibgp[3 * n + c] + 1);
        projections.put(' ');
      }
      // The six numbers are the same text in both files: formatted once, copied twice.
      numbers.clear();
      for (int c = 0; c < 6; ++c) {
        numbers.putFixed(c < 3 ? scspos[3 * n + c] : scsnor[3 * n + c - 3]);
        if (c < 5) numbers.put(' ');
      }
      projections.append(numbers.data(), numbers.size());
      points.append(numbers.data(), numbers.size());
      if (n + 1 < nbgp) {
        projections.put('\n');
        points.put('\n');
      }
    }
  });
  out.commit();
  surf.commit();
}

}  // namespace varnelo
