#include "mesh/text_lines.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "surface/workers.h"

namespace varnelo {

TextLines::TextLines(const std::string& fileName) : file_(std::fopen(fileName.c_str(), "r")) {}

bool TextLines::next(std::string& line) {
  line.clear();
  if (!file_) return false;
  char buffer[1024];
  if (!std::fgets(buffer, sizeof buffer, file_.get())) return false;
  line.assign(buffer);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

bool TextLines::nextNonBlank(std::string& line) {
  while (next(line)) {
    if (!isBlank(line)) return true;
  }
  return false;
}

namespace {

// next() reads with fgets into 1024 bytes: a physical line of L characters comes back as pieces of
// at most 1023 characters, the last one holding the '\n' (a line of exactly 1023 characters is
// followed by an empty piece). A NUL byte ends what a piece shows; the line end is stripped.
constexpr std::size_t kPiece = 1023;

inline bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls piece(begin, end) for the pieces of [from, to), which starts at the beginning of a
// physical line, in order; stops early when piece returns false.
template <class Piece>
bool forEachPiece(const char* from, const char* to, Piece&& piece) {
  const char* p = from;
  while (p < to) {
    const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(to - p));
    const char* lineEnd = newline ? static_cast<const char*>(newline) + 1 : to;
    while (p < lineEnd) {
      const char* q = lineEnd - p > static_cast<std::ptrdiff_t>(kPiece) ? p + kPiece : lineEnd;
      if (!piece(p, q)) return false;
      p = q;
    }
  }
  return true;
}

// The piece's text as next() returns it, in `out` (at least kPiece + 1 bytes); its length.
std::size_t pieceText(const char* begin, const char* end, char* out) {
  std::size_t n = 0;
  while (begin + n < end && begin[n] != '\0') ++n;
  std::memcpy(out, begin, n);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
  out[n] = '\0';
  return n;
}

bool blankPiece(const char* begin, const char* end) {
  for (const char* p = begin; p < end && *p != '\0'; ++p)
    if (!isCSpace(*p)) return false;
  return true;
}

constexpr std::size_t kBlockBytes = std::size_t(8) << 20;
constexpr std::size_t kSliceBytes = std::size_t(256) << 10;

}  // namespace

TextLines::Scan TextLines::visitNonBlank(std::size_t count, int workers,
                                         const std::function<void(std::size_t end)>& grow,
                                         const std::function<bool(std::size_t index, const char* line)>& visit,
                                         std::size_t blockBytes) {
  Scan scan;
  if (!file_ || count == 0) return scan;
  workers = std::max(1, workers);
  if (blockBytes == 0) blockBytes = kBlockBytes;
  const std::size_t sliceBytes = std::min(kSliceBytes, std::max<std::size_t>(1, blockBytes / 8));
  std::vector<char> buffer;
  std::size_t kept = 0;  // bytes at the front of buffer carried over from the previous block
  bool atEnd = false;
  while (scan.visited < count && !(atEnd && kept == 0)) {
    buffer.resize(kept + blockBytes);
    const std::size_t got = std::fread(buffer.data() + kept, 1, blockBytes, file_.get());
    buffer.resize(kept + got);
    atEnd = got < blockBytes;
    // Whole physical lines only, unless the file ends here.
    std::size_t usable = buffer.size();
    if (!atEnd) {
      while (usable > 0 && buffer[usable - 1] != '\n') --usable;
      if (usable == 0) {  // one line longer than a block: read on
        kept = buffer.size();
        continue;
      }
    }
    // Slices of the block, each starting at a physical line.
    const char* data = buffer.data();
    std::vector<std::size_t> cut{0};
    while (cut.back() < usable) {
      std::size_t next = std::min(usable, cut.back() + sliceBytes);
      while (next < usable && data[next - 1] != '\n') ++next;
      cut.push_back(next);
    }
    const int slices = static_cast<int>(cut.size()) - 1;
    // Pass 1: non-blank pieces per slice, then each slice's first index.
    std::vector<std::size_t> first(static_cast<std::size_t>(slices) + 1, 0);
    runDynamic(workers, slices, 1, [&](int, int begin, int end) {
      for (int s = begin; s < end; ++s) {
        std::size_t n = 0;
        forEachPiece(data + cut[s], data + cut[s + 1], [&](const char* a, const char* b) {
          n += blankPiece(a, b) ? 0 : 1;
          return true;
        });
        first[static_cast<std::size_t>(s) + 1] = n;
      }
    });
    first[0] = scan.visited;
    for (int s = 0; s < slices; ++s) first[s + 1] += first[s];
    const std::size_t blockEnd = std::min(count, first[static_cast<std::size_t>(slices)]);
    if (blockEnd > scan.visited) grow(blockEnd);
    // Pass 2: visit; each slice keeps its first refused index.
    std::vector<std::size_t> refusedAt(static_cast<std::size_t>(slices), count);
    runDynamic(workers, slices, 1, [&](int, int begin, int end) {
      char text[kPiece + 1];
      for (int s = begin; s < end; ++s) {
        std::size_t index = first[s];
        if (index >= blockEnd) continue;
        forEachPiece(data + cut[s], data + cut[s + 1], [&](const char* a, const char* b) {
          if (blankPiece(a, b)) return true;
          pieceText(a, b, text);
          if (!visit(index, text)) {
            refusedAt[s] = index;
            return false;
          }
          return ++index < blockEnd;
        });
      }
    });
    for (int s = 0; s < slices; ++s) {
      if (refusedAt[s] >= count) continue;
      // The refused line's text, found again in its slice.
      std::size_t index = first[s];
      char text[kPiece + 1];
      forEachPiece(data + cut[s], data + cut[s + 1], [&](const char* a, const char* b) {
        if (blankPiece(a, b)) return true;
        if (index++ < refusedAt[s]) return true;
        scan.refusedLine.assign(text, pieceText(a, b, text));
        return false;
      });
      scan.visited = refusedAt[s];
      scan.refused = true;
      return scan;
    }
    scan.visited = blockEnd;
    kept = buffer.size() - usable;
    std::memmove(buffer.data(), buffer.data() + usable, kept);
  }
  return scan;
}

bool isBlank(const std::string& line) {
  for (char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// The white space strtof and strtol skip before a number (isspace in the C locale).
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end of the text's first word: a number never spans white space, so from_chars needs to
// see no further, and a long line is not measured once per number.
inline const char* tokenEnd(const char* p) {
  while (*p != '\0' && !isSpace(*p)) ++p;
  return p;
}

// One float read as std::strtof would read it, on the quicker std::from_chars where the two agree
// (plain decimal text, correctly rounded by both); hexadecimal text, a leading '+', a value out
// of range and anything from_chars refuses go to strtof itself. Returns the end of the number, or
// nullptr when there is none.
const char* readFloat(const char* cursor, float& value) {
  const char* p = cursor;
  while (isSpace(*p)) ++p;
  if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
    const std::from_chars_result result = std::from_chars(p, tokenEnd(p), value);
    if (result.ec == std::errc() && *result.ptr != 'x' && *result.ptr != 'X') return result.ptr;
  }
  char* stop = nullptr;
  value = std::strtof(cursor, &stop);
  return stop == cursor ? nullptr : stop;
}

}  // namespace

bool parseFloats(const char* text, int count, float* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    float value = 0;
    const char* end = readFloat(cursor, value);
    if (!end || !std::isfinite(value)) return false;
    values[n] = value;
    cursor = end;
  }
  return true;
}

bool parseInts(const char* text, int count, int* values) {
  const char* cursor = text;
  for (int n = 0; n < count; ++n) {
    // strtol's reading: white space, an optional sign, decimal digits; out of the int range fails.
    const char* p = cursor;
    while (isSpace(*p)) ++p;
    if (*p == '+' && p[1] >= '0' && p[1] <= '9') ++p;
    int value = 0;
    const std::from_chars_result result = std::from_chars(p, tokenEnd(p), value);
    if (result.ec != std::errc()) return false;
    values[n] = value;
    cursor = result.ptr;
  }
  return true;
}

}  // namespace varnelo
