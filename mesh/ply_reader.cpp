/*
 * Loads a triangle mesh from a PLY file by taking the whole file into memory and moving a single
 * read position through it, first by lines for the header, then by bytes or tokens for the body.
 * The header pass checks the declarations in a fixed order and reduces them to a format, two
 * counts and the amounts of unused data around the wanted properties. The body pass relies on that
 * layout to step from record to record, so it can start only where the header stopped and must
 * take the vertices before the faces. Results gather in local vectors and reach the caller's mesh
 * only after the last check has passed; failures are printed where they are found and travel up as
 * false.
 */
#include "mesh/ply_reader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "grid/console.h"
#include "mesh/mesh_surface.h"

namespace varnelo {

namespace {

constexpr std::size_t kMaxLineLength = 1023;
// Upper limit, in elements, on the room made from a header count alone. A header announcing
// 2,000,000,000 vertices reserves 3 * 1,048,576 doubles, about 25 MB; beyond that the vector grows
// only as records really arrive.
constexpr std::size_t kInitialReserve = 1u << 20;

enum class PlyFormat { Ascii, BinaryLittleEndian, BinaryBigEndian };

using Tokens = std::vector<std::string>;

// Splits on runs of white space, so repeated blanks or tabs give no empty tokens and a blank line
// gives an empty list.
Tokens tokenize(const std::string& line) {
  std::istringstream stream(line);
  return Tokens(std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>());
}

bool isCommentLine(const Tokens& tokens) {
  return !tokens.empty() && (tokens[0] == "comment" || tokens[0] == "obj_info");
}

// Accepts the text only if the number fills it: "12" passes, while "12x", "1.5" and the empty
// string fail and leave value unchanged.
bool parseWholeInt(const std::string& text, int& value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // ERANGE catches overflow where long is as narrow as int; the INT_MIN and INT_MAX tests catch it
  // where long is wider.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool parseWholeFloat(const std::string& text, float& value) {
  char* end = nullptr;
  const float parsed = std::strtof(text.c_str(), &end);
  // strtof also accepts "nan" and "inf" and turns an overflow such as "1e50" into infinity; the
  // finite test refuses these as well.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// Bytes of a scalar property type in a binary body, 0 for an unknown type word. Both the
// classic names and the sized ones (int8 .. float64) are in common use.
int scalarSize(const std::string& type) {
  if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
  if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
  if (type == "int" || type == "uint" || type == "int32" || type == "uint32" || type == "float" ||
      type == "float32")
    return 4;
  if (type == "double" || type == "float64") return 8;
  return 0;
}

// Adds no line end, so each message has to carry its own.
void error(const char* message) { std::cout << ERR << message; }

// The whole file in memory, read by lines for the header and by bytes or tokens for the body.
class PlyInput {
 public:
  explicit PlyInput(std::string data) : data_(std::move(data)) {}

  // Next header line without its line end; carriage returns are dropped and a line longer than
  // 1023 characters is cut (the rest is the next line, and `truncated` is set). At the end of the
  // file reports it and returns false.
  bool readLine(std::string& line, bool* truncated = nullptr) {
    line.clear();
    if (truncated) *truncated = false;
    if (pos_ >= data_.size()) {
      std::cout << ERR << "\nUnexpected end of file!\n";
      return false;
    }
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c == '\n') {
        ++pos_;
        return true;
      }
      // Tested after the newline and before the character is consumed: a line of exactly 1023
      // characters is not cut, and in a longer one the pending character opens the next piece. A
      // line of 1500 characters comes back as 1023 and then 477.
      if (line.size() == kMaxLineLength) {
        std::cout << WARNING << "readLineFromFile: Line is too long. Truncated !\n";
        if (truncated) *truncated = true;
        return true;
      }
      ++pos_;
      // A dropped carriage return does not count towards the length limit, and files with CRLF
      // line ends compare equal to those with plain newlines.
      if (c != '\r') line.push_back(c);
    }
    // The data ended without a newline; what was gathered still counts as a line, and the next
    // call reports the end of the file.
    return true;
  }

  // Next white-space separated token of an ascii body; false at the end of the file.
  bool readToken(std::string& token) {
    while (pos_ < data_.size() && std::isspace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    if (pos_ >= data_.size()) return false;
    // Line ends are ordinary white space here, so an ascii record may be spread over several lines
    // or share one with others.
    const std::size_t begin = pos_;
    while (pos_ < data_.size() && !std::isspace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
    token.assign(data_, begin, pos_ - begin);
    return true;
  }

  bool skipBytes(std::size_t count) {
    // Compares against what is left instead of adding count to pos_, which could overflow. pos_
    // never passes the end, so the subtraction cannot wrap.
    if (data_.size() - pos_ < count) {
      pos_ = data_.size();
      return false;
    }
    pos_ += count;
    return true;
  }

  // A 4-byte value in the file's byte order.
  bool readWord(bool bigEndian, std::uint32_t& word) {
    if (data_.size() - pos_ < 4) {
      pos_ = data_.size();
      return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 4;
    // Built by shifts from unsigned bytes, so the result does not depend on the byte order of the
    // machine. The little-endian bytes 00 00 80 3F and the big-endian bytes 3F 80 00 00 both give
    // 0x3F800000, the float 1.0.
    word = bigEndian ? (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                           (std::uint32_t{bytes[2]} << 8) | bytes[3]
                     : (std::uint32_t{bytes[3]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                           (std::uint32_t{bytes[1]} << 8) | bytes[0];
    return true;
  }

  bool readByte(unsigned char& byte) {
    if (pos_ >= data_.size()) return false;
    byte = static_cast<unsigned char>(data_[pos_++]);
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Element and property layout read from the header.
struct PlyLayout {
  PlyFormat format = PlyFormat::Ascii;
  int vertexCount = 0;
  int faceCount = 0;
  // Bytes (binary) or values (ascii) around the used properties.
  std::size_t vertexBefore = 0, vertexAfter = 0, faceBefore = 0, faceAfter = 0;
};

// Header lines (comments removed) from after the format line up to "end_header".
class HeaderLines {
 public:
  explicit HeaderLines(std::vector<Tokens> lines) : lines_(std::move(lines)) {}
  bool atEnd() const { return next_ >= lines_.size(); }
  const Tokens& peek() const { return lines_[next_]; }
  void advance() { ++next_; }

 private:
  // No entry is empty, because readHeader drops blank lines before building this list; peek()[0]
  // therefore needs only an atEnd() test first.
  std::vector<Tokens> lines_;
  std::size_t next_ = 0;
};

// Moves past the line only on success. Words after the count are ignored, and a count of zero or
// less is refused, so later code can rely on both counts being at least 1.
bool expectElement(HeaderLines& header, const char* name, int& count) {
  if (header.atEnd()) {
    error("Unexpected token or end of file!\n");
    return false;
  }
  const Tokens& tokens = header.peek();
  if (tokens[0] != "element") {
    error("element definition expected!\n");
    return false;
  }
  if (tokens.size() < 3) {
    error("Unexpected token or end of file!\n");
    return false;
  }
  if (tokens[1] != name) {
    std::cout << ERR << tokens[1];
    return false;
  }
  if (!parseWholeInt(tokens[2], count)) {
    error("Unexpected token or end of file!\n");
    return false;
  }
  if (count <= 0) {
    error("Unexpected empty element list!\n");
    return false;
  }
  header.advance();
  return true;
}

// Sums the scalar properties that follow, up to the vertex's "x" or the face's list property.
bool countPropertyOverhead(HeaderLines& header, PlyFormat format, bool vertexElement, std::size_t& overhead) {
  overhead = 0;
  while (!header.atEnd() && header.peek()[0] == "property") {
    const Tokens& tokens = header.peek();
    if (tokens.size() < 3) {
      error("Unexpected token or end of file!\n");
      return false;
    }
    // Stops without consuming the line, which is left for the expect function called next. Other
    // lines that are not properties end the loop the same way, and the next expectation judges
    // them.
    if ((vertexElement && tokens[2] == "x") || (!vertexElement && tokens[1] == "list")) return true;
    if (tokens[1] == "list") {
      error("list properties other than face indices are not supported!\n");
      return false;
    }
    const int size = scalarSize(tokens[1]);
    if (size == 0) {
      error("Unrecognized property type!\n");
      return false;
    }
    // The unit must match the way BodyReader::skip moves: values in ascii, bytes in binary. Three
    // float normals after z add 3 to an ascii overhead and 12 to a binary one.
    overhead += format == PlyFormat::Ascii ? 1 : static_cast<std::size_t>(size);
    header.advance();
  }
  return true;
}

// The three coordinates must follow one another directly and be 4-byte floats, since readVertex
// takes them as three consecutive words with no gap. A double x or a property between x and y is
// refused.
bool expectVertexCoordinateProperties(HeaderLines& header) {
  static const char* const kNames[3] = {"x", "y", "z"};
  static const char* const kMessages[3] = {"'x' float property expected!\n", "'y' float property expected!\n",
                                           "'z' float property expected!\n"};
  for (int c = 0; c < 3; ++c) {
    if (header.atEnd() || header.peek().size() < 3) {
      error("Unexpected token or end of file!\n");
      return false;
    }
    const Tokens& tokens = header.peek();
    if (tokens[0] != "property") {
      error("property definition expected!\n");
      return false;
    }
    if (tokens[1] != "float" && tokens[1] != "float32") {
      error("float property expected!\n");
      return false;
    }
    if (tokens[2] != kNames[c]) {
      error(kMessages[c]);
      return false;
    }
    header.advance();
  }
  return true;
}

// Pins the record to one count byte followed by 4-byte signed indices, the shape that readFace
// decodes in a binary body. The first word that differs chooses the message.
bool expectFaceIndexProperty(HeaderLines& header) {
  if (header.atEnd() || header.peek().size() < 5) {
    error("Unexpected token or end of file!\n");
    return false;
  }
  const Tokens& tokens = header.peek();
  const char* message = nullptr;
  if (tokens[0] != "property") {
    message = "property definition expected!\n";
  } else if (tokens[1] != "list") {
    message = "list property expected!\n";
  } else if (tokens[2] != "uchar" && tokens[2] != "uint8") {
    message = "uchar property expected!\n";
  } else if (tokens[3] != "int" && tokens[3] != "int32") {
    message = "int property expected!\n";
  } else if (tokens[4] != "vertex_indices") {
    message = "vertex_indices property expected!\n";
  }
  if (message) {
    error(message);
    return false;
  }
  header.advance();
  return true;
}

bool readHeader(PlyInput& input, PlyLayout& layout) {
  std::string line;
  if (!input.readLine(line)) return false;
  if (line != "ply") {
    error("Input doesn't seem a valid ply file.\n");
    return false;
  }
  // The format has to be on the second line; a comment standing before it is taken for the format
  // line and refused.
  if (!input.readLine(line)) return false;
  const Tokens formatLine = tokenize(line);
  if (formatLine.size() < 3) {
    error("Unexpected token or end of file!\n");
    return false;
  }
  if (formatLine[0] != "format") {
    error("format definition expected!\n");
    return false;
  }
  if (formatLine[1] == "ascii") {
    layout.format = PlyFormat::Ascii;
  } else if (formatLine[1] == "binary_little_endian") {
    layout.format = PlyFormat::BinaryLittleEndian;
  } else if (formatLine[1] == "binary_big_endian") {
    layout.format = PlyFormat::BinaryBigEndian;
  } else {
    std::cout << ERR << formatLine[1];
    return false;
  }

  // The rest of the header up to end_header; comment and obj_info lines may stand anywhere.
  std::vector<Tokens> lines;
  for (;;) {
    bool truncated = false;
    if (!input.readLine(line, &truncated)) return false;
    Tokens tokens = tokenize(line);
    if (isCommentLine(tokens)) {
      // The rest of a long comment is still comment.
      while (truncated) {
        if (!input.readLine(line, &truncated)) return false;
      }
      continue;
    }
    if (tokens.empty()) continue;
    // readLine has already consumed the newline of this line, so the read position is now on the
    // first byte of the body, where BodyReader begins.
    if (tokens[0] == "end_header") break;
    lines.push_back(std::move(tokens));
  }
  // From here each call consumes the lines it recognises and leaves the next one in place, so the
  // order of the calls is the element and property order the file must have.
  HeaderLines header(std::move(lines));
  if (!expectElement(header, "vertex", layout.vertexCount)) return false;
  if (!countPropertyOverhead(header, layout.format, true, layout.vertexBefore)) return false;
  if (!expectVertexCoordinateProperties(header)) return false;
  if (!countPropertyOverhead(header, layout.format, true, layout.vertexAfter)) return false;
  if (!expectElement(header, "face", layout.faceCount)) return false;
  if (!countPropertyOverhead(header, layout.format, false, layout.faceBefore)) return false;
  if (!expectFaceIndexProperty(header)) return false;
  if (!countPropertyOverhead(header, layout.format, false, layout.faceAfter)) return false;
  // A second list property of the face would shift every record after it.
  if (!header.atEnd() && header.peek()[0] == "property") {
    error("list properties other than face indices are not supported!\n");
    return false;
  }
  // Elements after the faces are not read.
  return true;
}

// Decodes records strictly in sequence, with no way back. It keeps references to the input and the
// layout, which must both outlive it.
class BodyReader {
 public:
  BodyReader(PlyInput& input, const PlyLayout& layout) : input_(input), layout_(layout) {}

  bool readVertex(float xyz[3]) {
    if (!skip(layout_.vertexBefore)) return false;
    if (ascii()) {
      for (int c = 0; c < 3; ++c) {
        if (!input_.readToken(token_) || !parseWholeFloat(token_, xyz[c])) return asciiFailure();
      }
    } else {
      for (int c = 0; c < 3; ++c) {
        std::uint32_t word = 0;
        if (!input_.readWord(bigEndian(), word)) return binaryFailure();
        // The word already has its value in host order, so copying its bits yields the float; a
        // numeric conversion would turn 0x3F800000 into about 1.07e9 instead of 1.0.
        std::memcpy(&xyz[c], &word, sizeof word);
        if (!std::isfinite(xyz[c])) {
          error("Non-finite vertex coordinate!\n");
          return false;
        }
      }
    }
    return skip(layout_.vertexAfter);
  }

  // Takes three indices whatever the count says and leaves the count to the caller. With a count
  // other than 3 the position no longer matches the record, so the caller must stop there, as
  // readPly does.
  bool readFace(int& count, int indices[3]) {
    if (!skip(layout_.faceBefore)) return false;
    if (ascii()) {
      if (!input_.readToken(token_) || !parseWholeInt(token_, count)) return asciiFailure();
      for (int c = 0; c < 3; ++c) {
        if (!input_.readToken(token_) || !parseWholeInt(token_, indices[c])) return asciiFailure();
      }
    } else {
      unsigned char byte = 0;
      if (!input_.readByte(byte)) return binaryFailure();
      count = byte;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t word = 0;
        if (!input_.readWord(bigEndian(), word)) return binaryFailure();
        std::int32_t value = 0;
        // Keeps the sign bit: a stored FF FF FF FF becomes -1, which the range test in readPly
        // refuses.
        std::memcpy(&value, &word, sizeof word);
        indices[c] = value;
      }
    }
    return skip(layout_.faceAfter);
  }

 private:
  bool ascii() const { return layout_.format == PlyFormat::Ascii; }
  bool bigEndian() const { return layout_.format == PlyFormat::BinaryBigEndian; }
  bool asciiFailure() {
    error("Unexpected token or end of file!\n");
    return false;
  }
  bool binaryFailure() {
    error("Unexpected end of file!\n");
    return false;
  }
  // Amount is in the unit countPropertyOverhead used. In ascii it overwrites token_, so a token
  // must be parsed before the next skip. A failure is printed here, and callers only pass false
  // on.
  bool skip(std::size_t amount) {
    if (ascii()) {
      for (std::size_t n = 0; n < amount; ++n) {
        if (!input_.readToken(token_)) return asciiFailure();
      }
      return true;
    }
    return input_.skipBytes(amount) || binaryFailure();
  }

  PlyInput& input_;
  const PlyLayout& layout_;
  std::string token_;
};

}  // namespace

bool readPly(const std::string& fileName, PlyMesh& mesh) {
  // Binary mode prevents newline translation on platforms that do it, which would alter bytes of a
  // binary body and shift the records.
  std::ifstream file(fileName, std::ios::binary);
  if (!file.is_open()) {
    error("Can't open input ply file\n");
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error("Can't open input ply file\n");
    return false;
  }
  PlyInput input(std::move(data));
  PlyLayout layout;
  if (!readHeader(input, layout)) return false;

  BodyReader body(input, layout);
  std::vector<double> vertices;
  vertices.reserve(3 * std::min<std::size_t>(layout.vertexCount, kInitialReserve));
  for (int i = 0; i < layout.vertexCount; ++i) {
    float xyz[3];
    if (!body.readVertex(xyz)) return false;
    // Coordinates are read in single precision and widened to double, which is exact but adds no
    // digits.
    vertices.insert(vertices.end(), {xyz[0], xyz[1], xyz[2]});
  }
  std::vector<int> triangles;
  triangles.reserve(3 * std::min<std::size_t>(layout.faceCount, kInitialReserve));
  for (int i = 0; i < layout.faceCount; ++i) {
    int count = 0;
    int f[3] = {0, 0, 0};
    if (!body.readFace(count, f)) return false;
    bool valid = count == 3;
    // Indices count from 0, so with 8 vertices the range is 0 to 7. One bad face ends the whole
    // load, and its number, also from 0, is printed.
    for (int c = 0; c < 3; ++c) valid = valid && f[c] >= 0 && f[c] <= layout.vertexCount - 1;
    if (!valid) {
      std::cout << ERR << i;
      return false;
    }
    // A face such as 5 5 7 is skipped and the load goes on. Later triangles then move up, so a
    // triangle's position in the mesh can differ from its face number in the file.
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) {
      // A face with a repeated corner has no area; it is left out of the mesh.
      std::cout << WARNING << i;
      continue;
    }
    triangles.insert(triangles.end(), {f[0], f[1], f[2]});
  }
  // The header guarantees at least one face, so this is reached only when every face had a
  // repeated corner.
  if (triangles.empty()) {
    std::cout << WARNING << "Number of triangles or vertices <=0 !";
    return false;
  }
  // First write to the caller's mesh; every earlier return leaves it as it was.
  mesh.vertices = std::move(vertices);
  mesh.triangles = std::move(triangles);
  return true;
}

bool MeshSurface::loadPLY(const std::string& fileName) {
  PlyMesh mesh;
  // A failed read returns before adoptMesh is called, so the surface is never handed a partial
  // mesh.
  if (!readPly(fileName, mesh)) return false;
  adoptMesh(std::move(mesh.vertices), std::move(mesh.triangles));
  if (checkDuplicatedVertices) checkDuplicates();
  reportSummary();
  computeVertexNormals = true;
  return true;
}

}  // namespace varnelo
