#include "mesh/mesh_surface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "grid/console.h"
#include "grid/memory.h"
#include "grid/output_file.h"
#include "mesh/text_lines.h"
#include "surface/workers.h"

namespace varnelo {

namespace {

// Room reserved up front for a body whose announced size may be wrong: the containers grow with
// what the file really holds.
constexpr std::size_t kInitialReserve = 1u << 20;

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool indexInRange(int index, int count) { return index >= 0 && index < count; }

void warnTruncated(const std::string& fileName, const char* what, long long read, long long expected) {
  std::cout << WARNING << "Unexpected end of file " << fileName << ": read " << read << " of " << expected
            << " " << what;
}

// The count of records of an MSMS file: the first integer of its first line not starting with '#'.
bool readMSMSCount(TextLines& file, const std::string& fileName, int& count) {
  std::string line;
  while (file.next(line)) {
    if (!line.empty() && line[0] == '#') continue;
    if (isBlank(line)) continue;
    if (!parseInts(line.c_str(), 1, &count) || count < 0) {
      std::cout << WARNING << "Cannot read the number of records in MSMS file " << fileName;
      return false;
    }
    return true;
  }
  std::cout << WARNING << "Missing number of records in MSMS file " << fileName;
  return false;
}

std::string msmsFileName(const std::string& baseName, int k, const char* extension) {
  if (k == 0) return baseName + extension;
  return baseName + "_" + std::to_string(k) + extension;
}

// Edges not shared by an even number of triangles. The inside test counts crossings along a ray,
// which is sound exactly when every edge is shared by an even number of triangles (the mesh bounds
// a region); each edge used an odd number of times, usually once, opens the surface.
// Each vertex settles the edges it is the lower end of, so fixed vertex ranges are counted by
// `workers` threads apart and summed.
std::size_t countOpenEdges(const std::vector<int>& triangles, const std::vector<std::size_t>& offsets,
                           const std::vector<int>& incident, int workers) {
  const std::size_t vertices = offsets.empty() ? 0 : offsets.size() - 1;
  workers = static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(std::max(1, workers), vertices)));
  std::vector<std::size_t> openIn(static_cast<std::size_t>(workers), 0);
  runDynamic(workers, workers, 1, [&](int, int first, int end) {
    std::vector<int> far;
    for (int range = first; range < end; ++range) {
      std::size_t open = 0;
      for (std::size_t v = vertices * range / workers, last = vertices * (range + 1) / workers; v < last; ++v) {
        far.clear();
        for (std::size_t k = offsets[v]; k < offsets[v + 1]; ++k) {
          if (k > offsets[v] && incident[k] == incident[k - 1]) continue;  // v twice in one triangle
          const int* t = &triangles[3 * static_cast<std::size_t>(incident[k])];
          for (int e = 0; e < 3; ++e) {
            const int p = t[e], q = t[(e + 1) % 3];
            if (p != q && std::min(p, q) == static_cast<int>(v)) far.push_back(std::max(p, q));
          }
        }
        std::sort(far.begin(), far.end());
        for (std::size_t a = 0; a < far.size();) {
          std::size_t b = a;
          while (b < far.size() && far[b] == far[a]) ++b;
          open += (b - a) % 2;
          a = b;
        }
      }
      openIn[static_cast<std::size_t>(range)] = open;
    }
  });
  std::size_t open = 0;
  for (std::size_t n : openIn) open += n;
  return open;
}

}  // namespace

MeshSurface::MeshSurface(KorvaneShared* gridObject) : Surface(gridObject) {}

MeshSurface::~MeshSurface() = default;

void MeshSurface::adoptMesh(std::vector<double>&& vertices, std::vector<int>&& triangleIndices) {
  meshVertices = std::move(vertices);
  meshTriangles = std::move(triangleIndices);
  meshVertices.shrink_to_fit();
  meshTriangles.shrink_to_fit();
  numVertices = static_cast<int>(meshVertices.size() / 3);
  numTriangles = static_cast<int>(meshTriangles.size() / 3);
  rebuildVertexTriangles();
  const std::size_t open = countOpenEdges(meshTriangles, vertexTriangleOffsets, vertexTriangleIndices, buildThreads);
  if (open > 0)
    std::cout << WARNING << "The mesh has " << open << " open edges: the inside test assumes a closed surface";
  // Planes, normals and grids of a previous mesh no longer describe this one.
  std::vector<double>().swap(trianglePlanes);
  std::vector<double>().swap(vertexNormals);
  auxGrid3D.clear();
  rayBuckets.clear();
}

void MeshSurface::ensureTrianglePlanes() {
  if (trianglePlanes.size() != 4 * static_cast<std::size_t>(numTriangles)) computeTrianglePlanes();
}

void MeshSurface::rebuildVertexTriangles() {
  std::vector<std::size_t> offsets(static_cast<std::size_t>(numVertices) + 1, 0);
  for (int index : meshTriangles) ++offsets[static_cast<std::size_t>(index) + 1];
  for (std::size_t v = 0; v + 1 < offsets.size(); ++v) offsets[v + 1] += offsets[v];
  std::vector<int> indices(meshTriangles.size());
  std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
  for (int t = 0; t < numTriangles; ++t) {
    for (int c = 0; c < 3; ++c) indices[fill[meshTriangles[3 * static_cast<std::size_t>(t) + c]]++] = t;
  }
  vertexTriangleOffsets = std::move(offsets);
  vertexTriangleIndices = std::move(indices);
}

bool MeshSurface::loadSurface(const std::string& fileName) {
  if (fileName.empty()) {
    std::cout << WARNING << "Cannot load with empty file name!";
    return false;
  }
  const std::string lower = lowerCase(fileName);
  std::cout << INFO << "Loading mesh in file " << fileName << "...";
  const bool isOFF = lower.find(".off") != std::string::npos;
  const bool isPLY = lower.find(".ply") != std::string::npos;
  if (!isOFF && !isPLY) {
    // Reporting success here would leave the run without a mesh; say why instead.
    std::cout << WARNING << "Unknown mesh file format (expected .off or .ply): " << fileName;
    return false;
  }
  bool result = true;
  if (isOFF) result = loadOFF(fileName);
  if (isPLY) result = loadPLY(fileName);
  if (!result) return false;
  computeTrianglePlanes();
  return true;
}

bool MeshSurface::loadOFF(const std::string& fileName) {
  TextLines file(fileName);
  if (!file.isOpen()) {
    std::cout << WARNING << "Cannot read file " << fileName;
    return false;
  }

  // Header: the tag line, comment lines, then the counts line.
  bool tagSeen = false;
  bool countsFound = false;
  std::string line;
  while (file.next(line)) {
    if (isBlank(line)) continue;
    if (!tagSeen && line[0] == 'O') {
      tagSeen = true;
    } else if (line[0] == '#') {
      std::cout << INFO << "Mesh comment line: " << line;
    } else if (tagSeen) {
      countsFound = true;
      break;
    }
  }
  if (!countsFound) {
    std::cout << WARNING << "Cannot read OFF header or number of vertices/triangles, stop reading";
    std::cout << WARNING << "Tag " << (tagSeen ? 1 : 0) << " Header " << 0;
    return false;
  }
  int counts[2] = {0, 0};
  if (!parseInts(line.c_str(), 2, counts)) {
    std::cout << WARNING << "Cannot read the number of vertices/triangles in line: " << line;
    return false;
  }
  const int vertexCount = counts[0];
  const int triangleCount = counts[1];
  if (vertexCount < 1 || triangleCount < 1) {
    std::cout << WARNING << "Number of triangles or vertices <=0 !";
    return false;
  }

  // The body is read in parallel blocks: line v < vertexCount is vertex v, the next
  // triangleCount lines are the faces. The arrays grow with what the file really holds.
  const std::size_t vertexLines = static_cast<std::size_t>(vertexCount);
  std::vector<double> vertices;
  std::vector<int> triangleIndices;
  // Room for the announced counts, as far as the file can hold them (a vertex line takes at
  // least 6 bytes, a face line 8): reserved, not touched, so a count that lies costs no memory,
  // and the mesh is not copied once more to fit.
  std::error_code sizeError;
  const std::uintmax_t fileBytes = std::filesystem::file_size(fileName, sizeError);
  if (!sizeError) {
    vertices.reserve(3 * std::min<std::uintmax_t>(vertexLines, fileBytes / 6));
    triangleIndices.reserve(3 * std::min<std::uintmax_t>(static_cast<std::uintmax_t>(triangleCount), fileBytes / 8));
  }
  const auto grow = [&](std::size_t end) {
    vertices.resize(3 * std::min(end, vertexLines));
    triangleIndices.resize(3 * (end > vertexLines ? end - vertexLines : 0));
  };
  // A face as the loader accepts it; 0 when it does, else the number of the first check it fails.
  const auto readFace = [vertexCount](const char* text, int face[4]) {
    if (!parseInts(text, 4, face)) return 1;
    for (int c = 1; c < 4; ++c)
      if (!indexInRange(face[c], vertexCount)) return 1 + c;
    return face[0] != 3 ? 5 : 0;
  };
  const TextLines::Scan scan = file.visitNonBlank(
      vertexLines + static_cast<std::size_t>(triangleCount), buildThreads, grow,
      [&](std::size_t index, const char* text) {
        if (index < vertexLines) {
          float xyz[3];
          if (!parseFloats(text, 3, xyz)) return false;
          std::copy(xyz, xyz + 3, vertices.begin() + static_cast<std::ptrdiff_t>(3 * index));
          return true;
        }
        int face[4];
        if (readFace(text, face) != 0) return false;
        std::copy(face + 1, face + 4, triangleIndices.begin() + static_cast<std::ptrdiff_t>(3 * (index - vertexLines)));
        return true;
      });
  if (scan.refused && scan.visited < vertexLines) {
    std::cout << WARNING << "Cannot read vertex " << scan.visited << " in " << fileName << ": " << scan.refusedLine;
    return false;
  }
  if (scan.refused) {
    const long long i = static_cast<long long>(scan.visited - vertexLines);
    int face[4];
    const int fault = readFace(scan.refusedLine.c_str(), face);
    if (fault == 1) {
      std::cout << WARNING << "Cannot read face " << i << " in " << fileName << ": " << scan.refusedLine;
    } else if (fault <= 4) {
      std::cout << WARNING << "Face " << i << " refers to vertex " << face[fault - 1] << ", outside [0, "
                << vertexCount << "), stop reading";
    } else {
      std::cout << WARNING << "Non triangular mesh, stop reading";
    }
    return false;
  }
  if (scan.visited < vertexLines) {
    warnTruncated(fileName, "vertices", static_cast<long long>(scan.visited), vertexCount);
    return false;
  }
  if (scan.visited < vertexLines + static_cast<std::size_t>(triangleCount)) {
    warnTruncated(fileName, "faces", static_cast<long long>(scan.visited - vertexLines), triangleCount);
    return false;
  }

  adoptMesh(std::move(vertices), std::move(triangleIndices));
  if (checkDuplicatedVertices) checkDuplicates();
  reportSummary();
  computeVertexNormals = true;
  return true;
}

bool MeshSurface::loadMSMS(const std::string& baseName, int numberOfFiles) {
  // The counts are summed apart and the mesh replaced only once every file has been read.
  long long totalVertices = 0;
  long long totalTriangles = 0;
  for (int k = 0; k < numberOfFiles; ++k) {
    const std::string vertName = msmsFileName(baseName, k, ".vert");
    const std::string faceName = msmsFileName(baseName, k, ".face");
    TextLines vert(vertName);
    TextLines face(faceName);
    std::cout << INFO << "Getting num vertices and triangles in MSMS mesh files " << faceName << ","
              << vertName << "...";
    if (!vert.isOpen() || !face.isOpen()) {
      std::cout << WARNING_TAG << "One or both MSMS files don't exist";
      return false;
    }
    int m = 0, f = 0;
    if (!readMSMSCount(vert, vertName, m) || !readMSMSCount(face, faceName, f)) return false;
    totalVertices += m;
    totalTriangles += f;
  }
  std::cout << INFO << "Total number of triangles " << totalTriangles;
  std::cout << INFO << "Total number of vertices " << totalVertices;
  if (totalVertices < 1 || totalTriangles < 1 || totalVertices > INT32_MAX || totalTriangles > INT32_MAX) {
    std::cout << WARNING << "Number of triangles or vertices <=0 !";
    return false;
  }

  // The counts only bound what is read: the arrays grow with the records really present, so a
  // count far beyond the file's contents cannot claim memory the mesh never uses.
  std::vector<double> vertices;
  std::vector<double> normals;
  std::vector<int> triangleIndices;
  vertices.reserve(3 * std::min<std::size_t>(totalVertices, kInitialReserve));
  normals.reserve(3 * std::min<std::size_t>(totalVertices, kInitialReserve));
  triangleIndices.reserve(3 * std::min<std::size_t>(totalTriangles, kInitialReserve));

  std::size_t vertexOffset = 0;
  std::size_t triangleOffset = 0;
  std::string line;
  for (int k = 0; k < numberOfFiles; ++k) {
    const std::string vertName = msmsFileName(baseName, k, ".vert");
    const std::string faceName = msmsFileName(baseName, k, ".face");
    TextLines vert(vertName);
    TextLines face(faceName);
    std::cout << INFO << "Loading MSMS mesh files " << faceName << "," << vertName << "...";
    if (!vert.isOpen() || !face.isOpen()) {
      std::cout << WARNING_TAG << "One or both MSMS files don't exist";
      return false;
    }
    int m = 0, f = 0;
    if (!readMSMSCount(vert, vertName, m)) return false;
    // The files may have changed since the counting pass; never write past what was sized.
    if (vertexOffset + m > static_cast<std::size_t>(totalVertices)) {
      std::cout << WARNING << "MSMS file " << vertName << " changed while reading";
      return false;
    }
    for (int i = 0; i < m; ++i) {
      if (!vert.nextNonBlank(line)) {
        warnTruncated(vertName, "vertices", i, m);
        return false;
      }
      float values[6];
      if (!parseFloats(line.c_str(), 6, values)) {
        std::cout << WARNING << "Cannot read vertex " << i << " in " << vertName << ": " << line;
        return false;
      }
      vertices.insert(vertices.end(), {values[0], values[1], values[2]});
      normals.insert(normals.end(), {values[3], values[4], values[5]});
    }
    if (!readMSMSCount(face, faceName, f)) return false;
    if (triangleOffset + f > static_cast<std::size_t>(totalTriangles)) {
      std::cout << WARNING << "MSMS file " << faceName << " changed while reading";
      return false;
    }
    for (int i = 0; i < f; ++i) {
      if (!face.nextNonBlank(line)) {
        warnTruncated(faceName, "faces", i, f);
        return false;
      }
      int corners[3];
      if (!parseInts(line.c_str(), 3, corners)) {
        std::cout << WARNING << "Cannot read face " << i << " in " << faceName << ": " << line;
        return false;
      }
      for (int c = 0; c < 3; ++c) {
        // Indices are 1-based and refer to the vertex file of the same pair.
        if (corners[c] < 1 || corners[c] > m) {
          std::cout << WARNING << "Face " << i << " in " << faceName << " refers to vertex " << corners[c]
                    << ", outside [1, " << m << "], stop reading";
          return false;
        }
        triangleIndices.push_back(corners[c] - 1 + static_cast<int>(vertexOffset));
      }
    }
    triangleOffset += f;
    vertexOffset += m;
  }

  adoptMesh(std::move(vertices), std::move(triangleIndices));
  vertexNormals = std::move(normals);
  if (checkDuplicatedVertices) checkDuplicates();
  reportSummary();
  computeVertexNormals = false;
  computeTrianglePlanes();
  return true;
}

bool MeshSurface::checkDuplicates() {
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot check mesh without a loaded mesh!";
    return false;
  }
  bool unique = true;
  std::set<std::array<double, 3>> points;
  for (int i = 0; i < numVertices; ++i) {
    const double* p = vertex(i);
    if (!points.insert({p[0], p[1], p[2]}).second) {
      std::cout << WARNING << "Duplicated vertex detected! " << p[0] << " " << p[1] << " " << p[2];
      unique = false;
    }
  }
  std::set<std::array<int, 3>> faces;
  for (int t = 0; t < numTriangles; ++t) {
    const int* f = triangle(t);
    if (!faces.insert({f[0], f[1], f[2]}).second) {
      std::cout << WARNING << "Duplicated triangle detected! " << f[0] << " " << f[1] << " " << f[2];
      unique = false;
    }
  }
  return unique;
}

void MeshSurface::computeTrianglePlanes() {
  trianglePlanes.assign(4 * static_cast<std::size_t>(numTriangles), 0.0);
  // Each triangle's plane and each vertex's normal depend on nothing else computed here, so
  // fixed ranges of them go to the build threads.
  const int workers = std::max(1, buildThreads);
  runDynamic(workers, workers, 1, [&](int, int first, int end) {
    const int from = static_cast<int>(static_cast<long long>(numTriangles) * first / workers);
    const int to = static_cast<int>(static_cast<long long>(numTriangles) * end / workers);
    for (int t = from; t < to; ++t) {
      const int* f = triangle(t);
      const double* a = vertex(f[0]);
      const double* b = vertex(f[1]);
      const double* c = vertex(f[2]);
      const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
      const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      double* plane = &trianglePlanes[4 * static_cast<std::size_t>(t)];
      // A degenerate triangle has no plane: it keeps a zero normal, which no ray can hit and
      // which adds nothing to the vertex normals.
      if (!(length > 0)) continue;
      for (double& component : n) component /= length;
      plane[0] = n[0];
      plane[1] = n[1];
      plane[2] = n[2];
      plane[3] = -(n[0] * a[0] + n[1] * a[1] + n[2] * a[2]);
    }
  });
  // The triangles of each vertex serve the normals and the open-edge count only; they go once
  // the normals are made (rebuilt if the planes are ever made again), which keeps them out of
  // the memory the ray casting and the projection need.
  if (!computeVertexNormals) {
    releaseVertexTriangles();
    return;
  }
  if (vertexTriangleOffsets.size() != static_cast<std::size_t>(numVertices) + 1) rebuildVertexTriangles();

  vertexNormals.assign(3 * static_cast<std::size_t>(numVertices), 0.0);
  runDynamic(workers, workers, 1, [&](int, int first, int end) {
    const int from = static_cast<int>(static_cast<long long>(numVertices) * first / workers);
    const int to = static_cast<int>(static_cast<long long>(numVertices) * end / workers);
    for (int v = from; v < to; ++v) {
      double sum[3] = {0, 0, 0};
      for (std::size_t k = vertexTriangleOffsets[v]; k < vertexTriangleOffsets[v + 1]; ++k) {
        const double* plane = trianglePlane(vertexTriangleIndices[k]);
        for (int c = 0; c < 3; ++c) sum[c] += plane[c];
      }
      // Dividing by the number of triangles would not change the direction; only normalise.
      const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
      double* normal = &vertexNormals[3 * static_cast<std::size_t>(v)];
      if (length > 0) {
        for (int c = 0; c < 3; ++c) normal[c] = sum[c] / length;
      } else {
        // A vertex in no (non-degenerate) triangle still needs a unit normal.
        normal[0] = 0;
        normal[1] = 0;
        normal[2] = 1;
      }
    }
  });
  releaseVertexTriangles();
}

void MeshSurface::releaseVertexTriangles() {
  std::vector<std::size_t>().swap(vertexTriangleOffsets);
  std::vector<int>().swap(vertexTriangleIndices);
}

bool MeshSurface::saveSurface(const std::string& fileName) {
  std::cout << INFO << "Writing mesh in OFF file format in " << fileName << "...";
  if (!hasMesh()) {
    std::cout << WARNING << "Cannot write null mesh!";
    return false;
  }
  OutputFile out(fileName);  // throws Error naming the file when it cannot be written
  out << "OFF\n";
  out << "# File created by Surface module of Korvane\n";
  out << "\n";
  out << numVertices << " " << numTriangles << " 0\n";
  for (int i = 0; i < numVertices; ++i) {
    const double* p = vertex(i);
    out << p[0] << " " << p[1] << " " << p[2] << "\n";
  }
  for (int t = 0; t < numTriangles; ++t) {
    const int* f = triangle(t);
    out << "3 " << f[0] << " " << f[1] << " " << f[2] << "\n";
  }
  out.commit();
  return true;
}

void MeshSurface::reportSummary() {
  if (!hasMesh()) {
    std::cout << WARNING << "Mesh not loaded!";
    return;
  }
  std::cout << INFO << "Number of loaded vertices -> " << numVertices;
  std::cout << INFO << "Number of loaded triangles -> " << numTriangles;
}

}  // namespace varnelo
