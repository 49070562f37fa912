#include "grid/dx_maps.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "grid/console.h"
#include "grid/error.h"
#include "grid/korvane_shared.h"
#include "grid/ordered_blocks.h"
#include "grid/output_paths.h"
#include "grid/text_writer.h"

namespace varnelo {

namespace {

// Shortest decimal text that reads back as exactly `value`.
std::string shortest(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void putHeader(TextWriter& out, const KorvaneShared& g, const double origin[3], const std::string& what) {
  const std::string h = shortest(g.side);
  const std::string counts = std::to_string(g.nx) + " " + std::to_string(g.ny) + " " + std::to_string(g.nz);
  out.put("# ");
  out.put(what);
  out.put("\n# File created by ");
  out.put(PROGRAM_NAME);
  out.put(" version ");
  out.put(PROGRAM_VERSION);
  out.put("\nobject 1 class gridpositions counts " + counts + "\n");
  out.put("origin " + shortest(origin[0]) + " " + shortest(origin[1]) + " " + shortest(origin[2]) + "\n");
  out.put("delta " + h + " 0 0\ndelta 0 " + h + " 0\ndelta 0 0 " + h + "\n");
  out.put("object 2 class gridconnections counts " + counts + "\n");
  const std::size_t items = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
  out.put("object 3 class array type double rank 0 items " + std::to_string(items) + " data follows\n");
}

void putFooter(TextWriter& out, const std::string& fieldName) {
  out.put("attribute \"dep\" string \"positions\"\n");
  out.put("object \"" + fieldName + "\" class field\n");
  out.put("component \"positions\" value 1\ncomponent \"connections\" value 2\ncomponent \"data\" value 3\n");
}

void commitOrThrow(TextWriter& out) {
  out.commit();
}

// Values go three to a line, in the order they are handed over; `first` is the index in the
// file of the first value (a block of values starts mid-line unless it is a multiple of 3).
class ValueLines {
 public:
  ValueLines(TextBuffer& out, std::size_t first) : out_(out), column_(static_cast<int>(first % 3)) {}
  void add(const char* text, std::size_t length) {
    char* cursor = out_.claim(length + 1);
    std::copy(text, text + length, cursor);
    cursor += length;
    *cursor++ = ++column_ == 3 ? '\n' : ' ';
    if (column_ == 3) column_ = 0;
    out_.release(cursor);
  }
  // `count` values, each `one` where its flag is set and `zero` elsewhere, a block of buffer
  // claimed at a time. Texts of up to 16 characters are copied as one fixed 16-byte block (the
  // claim leaves room for the overhang), which compiles to a store instead of a call.
  void addChoices(const std::uint8_t* flags, std::size_t count, const std::string& one, const std::string& zero) {
    const std::size_t widest = std::max(one.size(), zero.size()) + 1;
    constexpr std::size_t kBlock = 4096, kWord = 16;
    char padded[2][kWord] = {};
    const bool shortTexts = one.size() <= kWord && zero.size() <= kWord;
    if (shortTexts) {
      std::memcpy(padded[0], zero.data(), zero.size());
      std::memcpy(padded[1], one.data(), one.size());
    }
    const std::size_t lengths[2] = {zero.size(), one.size()};
    for (std::size_t start = 0; start < count; start += kBlock) {
      const std::size_t n = std::min(kBlock, count - start);
      char* cursor = out_.claim(n * widest + kWord);
      for (std::size_t m = 0; m < n; ++m) {
        const int which = flags[start + m] ? 1 : 0;
        if (shortTexts) {
          std::memcpy(cursor, padded[which], kWord);
        } else {
          const std::string& text = which ? one : zero;
          std::memcpy(cursor, text.data(), text.size());
        }
        cursor += lengths[which];
        if (++column_ == 3) {
          *cursor++ = '\n';
          column_ = 0;
        } else {
          *cursor++ = ' ';
        }
      }
      out_.release(cursor);
    }
  }

 private:
  TextBuffer& out_;
  int column_ = 0;
};

// The line left open by the last value, if any, is closed.
void finishValues(TextBuffer& out, std::size_t values) {
  if (values % 3 != 0) out.put('\n');
}

}  // namespace

void saveEpsMapsDx(const KorvaneShared& g, const std::string& prefix, double epsilonInside, double epsilonOutside) {
  if (!g.hasEpsilonMaps()) {
    std::cout << WARNING << "Cannot save null epsmap!";
    return;
  }
  static const char* const suffixes[3] = {".epsmapx.dx", ".epsmapy.dx", ".epsmapz.dx"};
  static const char* const axes[3] = {"x", "y", "z"};
  const std::string inside = shortest(epsilonInside), outside = shortest(epsilonOutside);
  // The file runs over k fastest while the maps run over i fastest: a block gathers a tile of
  // consecutive i planes, reading memory in order, then formats the tile plane by plane. Tiles
  // hold up to 16 planes and about 1 MB of text.
  const std::size_t plane = static_cast<std::size_t>(g.ny) * g.nz;
  const std::size_t widest = std::max(inside.size(), outside.size()) + 1;
  const int tilePlanes = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 20) / (widest * plane), 1, 16));
  const std::size_t tiles = (static_cast<std::size_t>(g.nx) + tilePlanes - 1) / tilePlanes;
  writeFilesConcurrently(3, g.threads, [&](int d, int workers) {
    TextWriter out(outputPath(prefix + suffixes[d]));
    double origin[3] = {g.xmin, g.ymin, g.zmin};
    origin[d] += 0.5 * g.side;
    putHeader(out, g, origin,
              std::string("Dielectric map along ") + axes[d] + ": " + inside + " inside, " + outside +
                  " outside, at the grid points moved by half a step along " + axes[d]);
    writeBlocksInOrder({&out}, tiles, workers, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
      const int i0 = static_cast<int>(block) * tilePlanes;
      const int count = std::min(tilePlanes, g.nx - i0);
      thread_local std::vector<std::uint8_t> scratch;
      if (scratch.size() < count * plane) scratch.resize(count * plane);
      std::uint8_t* tile = scratch.data();
      for (int k = 0; k < g.nz; ++k)
        for (int j = 0; j < g.ny; ++j)
          for (int t = 0; t < count; ++t)
            tile[t * plane + static_cast<std::size_t>(j) * g.nz + k] = g.eps(i0 + t, j, k, d) != EPS_OUTSIDE;
      ValueLines(*texts[0], static_cast<std::size_t>(i0) * plane).addChoices(tile, count * plane, inside, outside);
    });
    finishValues(out, static_cast<std::size_t>(g.nx) * plane);
    putFooter(out, std::string("dielectric ") + axes[d]);
    commitOrThrow(out);
  });
}

void saveStatusDx(const KorvaneShared& g, const std::string& prefix) {
  if (!g.hasStatusMap()) {
    std::cout << WARNING << "Cannot save null status!";
    return;
  }
  TextWriter out(outputPath(prefix + ".status.dx"));
  if (!out.isOpen()) commitOrThrow(out);
  const double origin[3] = {g.xmin, g.ymin, g.zmin};
  putHeader(out, g, origin, "Status map at the grid points: -1 inside, 2 outside (unclassified), 3 bulk solvent, 4 and up cavities");
  // A block is a run of x planes, about 1 MB of text.
  const std::size_t plane = static_cast<std::size_t>(g.ny) * g.nz;
  const int blockPlanes = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 18) / plane, 1, 64));
  const std::size_t blocks = (static_cast<std::size_t>(g.nx) + blockPlanes - 1) / blockPlanes;
  writeBlocksInOrder({&out}, blocks, g.threads, [&](std::size_t block, const std::vector<TextBuffer*>& texts) {
    const int first = static_cast<int>(block) * blockPlanes, end = std::min(g.nx, first + blockPlanes);
    ValueLines lines(*texts[0], static_cast<std::size_t>(first) * plane);
    char text[16];
    for (int i = first; i < end; ++i)
      for (int j = 0; j < g.ny; ++j)
        for (int k = 0; k < g.nz; ++k) {
          const auto result = std::to_chars(text, text + sizeof text, static_cast<int>(g.status(i, j, k)));
          lines.add(text, static_cast<std::size_t>(result.ptr - text));
        }
  });
  finishValues(out, static_cast<std::size_t>(g.nx) * plane);
  putFooter(out, "status");
  commitOrThrow(out);
}

}  // namespace varnelo
