#include "surface/degenerate_triangles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace varnelo {

namespace {

using Vec = std::array<double, 3>;

Vec minus(const Vec& u, const Vec& v) { return {u[0] - v[0], u[1] - v[1], u[2] - v[2]}; }
Vec cross(const Vec& u, const Vec& v) {
  return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
}
double dot(const Vec& u, const Vec& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; }
double length(const Vec& u) { return std::sqrt(dot(u, u)); }
// Twice the area times the unit normal.
Vec normal(const Vec& a, const Vec& b, const Vec& c) { return cross(minus(b, a), minus(c, a)); }

enum class Defect { None, ShortEdge, Flat };

// The defect of a triangle and the edge it concerns: edge e runs from corner e to corner e + 1.
Defect classify(const MeshVertices& v, const std::array<int, 3>& t, double tolerance, int& edge) {
  double lengths[3];
  for (int e = 0; e < 3; ++e) lengths[e] = length(minus(v[t[(e + 1) % 3]], v[t[e]]));
  const int shortest = static_cast<int>(std::min_element(lengths, lengths + 3) - lengths);
  if (!(lengths[shortest] >= tolerance)) {  // also catches non-finite coordinates
    edge = shortest;
    return Defect::ShortEdge;
  }
  const int longest = static_cast<int>(std::max_element(lengths, lengths + 3) - lengths);
  const double height = length(normal(v[t[0]], v[t[1]], v[t[2]])) / lengths[longest];
  if (height < tolerance) {
    edge = longest;
    return Defect::Flat;
  }
  return Defect::None;
}

bool validTriangle(const std::array<int, 3>& t, int vertexCount) {
  for (int c = 0; c < 3; ++c)
    if (t[c] < 0 || t[c] >= vertexCount) return false;
  return t[0] != t[1] && t[1] != t[2] && t[2] != t[0];
}

int thirdCorner(const std::array<int, 3>& t, int a, int b) {
  for (int c : t)
    if (c != a && c != b) return c;
  return -1;
}

bool hasDirectedEdge(const std::array<int, 3>& t, int from, int to) {
  for (int e = 0; e < 3; ++e)
    if (t[e] == from && t[(e + 1) % 3] == to) return true;
  return false;
}

bool contains(const std::array<int, 3>& t, int v) { return t[0] == v || t[1] == v || t[2] == v; }

// One pass of operations on the degenerate triangles of the mesh. An operation reads the triangle
// lists of the corners of its degenerate triangle only, which are gathered at the start of the
// pass; each operation involves only vertices no earlier operation of the pass touched, so the
// lists it reads are still exact.
class CleanupPass {
 public:
  // `local` (one entry per vertex, all -1) and `touched` (all 0) are scratch arrays kept between
  // passes; the pass leaves `local` as it found it and lists in `touchedList` what it touched.
  CleanupPass(MeshVertices& vertices, MeshTriangles& triangles, std::vector<char>& deadTriangle,
              std::vector<char>& deadVertex, double tolerance, const std::vector<int>& candidates,
              std::vector<int>& local, std::vector<char>& touched, std::vector<int>& touchedList)
      : v_(vertices), t_(triangles), deadTriangle_(deadTriangle), deadVertex_(deadVertex), tolerance_(tolerance),
        local_(local), touched_(touched), touchedList_(touchedList) {
    const int nv = static_cast<int>(v_.size());
    for (int t : candidates)
      for (int c : t_[t])
        if (local_[c] < 0) {
          local_[c] = static_cast<int>(listed_.size());
          listed_.push_back(c);
        }
    // One scan of the mesh for the triangles around the listed vertices, then a counting sort.
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t t = 0; t < t_.size(); ++t) {
      if (deadTriangle_[t] || !validTriangle(t_[t], nv)) continue;
      for (int c : t_[t])
        if (local_[c] >= 0) pairs.emplace_back(local_[c], static_cast<int>(t));
    }
    offsets_.assign(listed_.size() + 1, 0);
    for (const auto& p : pairs) ++offsets_[p.first + 1];
    for (std::size_t x = 0; x < listed_.size(); ++x) offsets_[x + 1] += offsets_[x];
    incident_.resize(pairs.size());
    std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (const auto& p : pairs) incident_[fill[p.first]++] = p.second;
  }
  ~CleanupPass() {
    for (int x : listed_) local_[x] = -1;
  }
  CleanupPass(const CleanupPass&) = delete;
  CleanupPass& operator=(const CleanupPass&) = delete;

  // Tries to remove degenerate triangle t; true when the mesh changed.
  bool repair(int t, DegenerateTriangleReport& report) {
    if (deadTriangle_[t] || !validTriangle(t_[t], static_cast<int>(v_.size()))) return false;
    for (int c : t_[t])
      if (touched_[c]) return false;
    int edge = 0;
    const Defect defect = classify(v_, t_[t], tolerance_, edge);
    if (defect == Defect::None) return false;
    if (defect == Defect::Flat && flip(t, edge)) {
      ++report.flippedEdges;
      return true;
    }
    // A short edge, or a flat triangle that no flip can mend (its third vertex near one end of
    // the long edge, or the neighbour flat too): collapse the shortest edge.
    if (defect == Defect::Flat) {
      double shortest = 0;
      for (int e = 0; e < 3; ++e) {
        const double l = length(minus(v_[t_[t][(e + 1) % 3]], v_[t_[t][e]]));
        if (e == 0 || l < shortest) {
          shortest = l;
          edge = e;
        }
      }
    }
    if (!collapse(t, edge)) return false;
    ++report.collapsedEdges;
    report.trianglesRemoved += 2;
    return true;
  }

 private:
  // The triangles around listed vertex x: incident_[first(x) .. last(x)).
  std::size_t first(int x) const { return offsets_[local_[x]]; }
  std::size_t last(int x) const { return offsets_[local_[x] + 1]; }
  void touch(int x) {
    if (!touched_[x]) touchedList_.push_back(x);
    touched_[x] = 1;
  }

  void neighbours(int x, std::vector<int>& out) const {
    out.clear();
    for (std::size_t k = first(x); k < last(x); ++k)
      for (int y : t_[incident_[k]])
        if (y != x) out.push_back(y);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  // The corners of edge `edge` of t, a -> b, the third corner c, and the triangle `other` on the
  // other side with its third corner d. False unless the edge is shared by exactly these two
  // triangles, in opposite directions, and d is untouched.
  bool edgeNeighbour(int t, int edge, int& a, int& b, int& c, int& other, int& d) const {
    a = t_[t][edge];
    b = t_[t][(edge + 1) % 3];
    c = t_[t][(edge + 2) % 3];
    other = -1;
    for (std::size_t k = first(a); k < last(a); ++k) {
      const int u = incident_[k];
      if (u == t || deadTriangle_[u] || !contains(t_[u], b)) continue;
      if (other >= 0 || !hasDirectedEdge(t_[u], b, a)) return false;  // not a manifold edge
      other = u;
    }
    if (other < 0) return false;
    d = thirdCorner(t_[other], a, b);
    return d != c && !touched_[d];
  }

  // Merges the ends a, b of edge `edge` of t = (a, b, c) at their midpoint, removing t and the
  // triangle (b, a, d) on the other side.
  bool collapse(int t, int edge) {
    int a, b, c, other, d;
    if (!edgeNeighbour(t, edge, a, b, c, other, d)) return false;
    // Link condition: a and b may share no neighbour but c and d, or the merge would glue two
    // sheets of the surface together.
    std::vector<int> na, nb, common;
    neighbours(a, na);
    neighbours(b, nb);
    std::set_intersection(na.begin(), na.end(), nb.begin(), nb.end(), std::back_inserter(common));
    if (common.size() != 2 || !(contains({c, d, -1}, common[0]) && contains({c, d, -1}, common[1]))) return false;
    // Nor may both (a, c, d) and (b, c, d) exist: the merge would leave that triangle twice (a
    // tetrahedron flattened into a pillow).
    auto hasTriangleWith = [&](int x) {
      for (std::size_t k = first(x); k < last(x); ++k)
        if (!deadTriangle_[incident_[k]] && contains(t_[incident_[k]], c) && contains(t_[incident_[k]], d)) return true;
      return false;
    };
    if (hasTriangleWith(a) && hasTriangleWith(b)) return false;
    const Vec merged = {(v_[a][0] + v_[b][0]) / 2, (v_[a][1] + v_[b][1]) / 2, (v_[a][2] + v_[b][2]) / 2};
    // No triangle around the edge may turn over when its corner moves to the midpoint.
    for (int x : {a, b})
      for (std::size_t k = first(x); k < last(x); ++k) {
        const int u = incident_[k];
        if (u == t || u == other) continue;
        Vec corners[3];
        for (int m = 0; m < 3; ++m) corners[m] = (t_[u][m] == a || t_[u][m] == b) ? merged : v_[t_[u][m]];
        const Vec before = normal(v_[t_[u][0]], v_[t_[u][1]], v_[t_[u][2]]);
        const Vec after = normal(corners[0], corners[1], corners[2]);
        if (length(before) > tolerance_ * tolerance_ && !(dot(before, after) > 0)) return false;
      }
    v_[a] = merged;
    for (int x : {a, b})
      for (std::size_t k = first(x); k < last(x); ++k) {
        std::array<int, 3>& u = t_[incident_[k]];
        for (int& corner : u) {
          if (corner == b) corner = a;
          touch(corner);
        }
      }
    touch(b);
    deadTriangle_[t] = deadTriangle_[other] = 1;
    deadVertex_[b] = 1;
    return true;
  }

  // Flips edge `edge` = a -> b of t = (a, b, c) with its neighbour (b, a, d) into (c, a, d) and
  // (d, b, c), when both come out sound.
  bool flip(int t, int edge) {
    int a, b, c, other, d;
    if (!edgeNeighbour(t, edge, a, b, c, other, d)) return false;
    std::vector<int> nc;
    neighbours(c, nc);
    if (std::binary_search(nc.begin(), nc.end(), d)) return false;  // the new diagonal exists
    // c lies on a-b, so the new pair is the neighbour cut in two: both halves face its way, and
    // neither may be degenerate itself (c near a or b, or d near the line too), which would only
    // move the defect and could flip the pair back and forth.
    const Vec facing = normal(v_[b], v_[a], v_[d]);
    if (!(dot(normal(v_[c], v_[a], v_[d]), facing) > 0) || !(dot(normal(v_[d], v_[b], v_[c]), facing) > 0))
      return false;
    int unused = 0;
    if (classify(v_, {c, a, d}, tolerance_, unused) != Defect::None ||
        classify(v_, {d, b, c}, tolerance_, unused) != Defect::None)
      return false;
    t_[t] = {c, a, d};
    t_[other] = {d, b, c};
    for (int x : {a, b, c, d}) touch(x);
    return true;
  }

  MeshVertices& v_;
  MeshTriangles& t_;
  std::vector<char>& deadTriangle_;
  std::vector<char>& deadVertex_;
  double tolerance_;
  std::vector<int>& local_;
  std::vector<char>& touched_;
  std::vector<int>& touchedList_;
  std::vector<int> listed_;  // the vertices whose triangles are listed, by local index
  std::vector<std::size_t> offsets_;
  std::vector<int> incident_;
};

}  // namespace

bool isDegenerateTriangle(const Vec& a, const Vec& b, const Vec& c, double tolerance) {
  const MeshVertices v = {a, b, c};
  int edge = 0;
  return classify(v, {0, 1, 2}, tolerance, edge) != Defect::None;
}

DegenerateTriangleReport removeDegenerateTriangles(MeshVertices& vertices, MeshTriangles& triangles,
                                                   double tolerance) {
  DegenerateTriangleReport report;
  const int nv = static_cast<int>(vertices.size());
  auto degenerate = [&](std::size_t t) {
    int edge = 0;
    return validTriangle(triangles[t], nv) && classify(vertices, triangles[t], tolerance, edge) != Defect::None;
  };
  std::vector<int> candidates;
  for (std::size_t t = 0; t < triangles.size(); ++t)
    if (degenerate(t)) candidates.push_back(static_cast<int>(t));
  if (candidates.empty()) return report;

  std::vector<char> deadTriangle(triangles.size(), 0), deadVertex(vertices.size(), 0), touched(vertices.size(), 0);
  std::vector<int> local(vertices.size(), -1), touchedList;
  // Each pass removes what it can; what an operation made degenerate is taken up by the next.
  // Only triangles around a touched vertex can have changed, so only they are looked at again.
  constexpr int kMaxPasses = 64;
  for (int pass = 0; pass < kMaxPasses && !candidates.empty(); ++pass) {
    bool changed = false;
    {
      CleanupPass cleanup(vertices, triangles, deadTriangle, deadVertex, tolerance, candidates, local, touched,
                          touchedList);
      for (int t : candidates) changed = cleanup.repair(t, report) || changed;
    }
    if (!changed) break;
    std::vector<int> next;
    for (int t : candidates)
      if (!deadTriangle[t] && !touched[triangles[t][0]] && !touched[triangles[t][1]] && !touched[triangles[t][2]])
        next.push_back(t);  // left alone this pass: still degenerate
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      if (deadTriangle[t] || !validTriangle(triangles[t], nv)) continue;
      const auto& u = triangles[t];
      if ((touched[u[0]] || touched[u[1]] || touched[u[2]]) && degenerate(t)) next.push_back(static_cast<int>(t));
    }
    std::sort(next.begin(), next.end());
    candidates.swap(next);
    for (int x : touchedList) touched[x] = 0;
    touchedList.clear();
  }
  report.remaining = static_cast<int>(candidates.size());

  // Drop the removed triangles and vertices, keeping the order of the others.
  std::vector<int> renumber(vertices.size(), -1);
  std::size_t kept = 0;
  for (std::size_t x = 0; x < vertices.size(); ++x)
    if (!deadVertex[x]) {
      renumber[x] = static_cast<int>(kept);
      vertices[kept++] = vertices[x];
    }
  vertices.resize(kept);
  std::size_t keptTriangles = 0;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    if (deadTriangle[t]) continue;
    std::array<int, 3> u = triangles[t];
    for (int& corner : u)
      if (corner >= 0 && corner < nv) corner = renumber[corner];
    triangles[keptTriangles++] = u;
  }
  triangles.resize(keptTriangles);
  return report;
}

}  // namespace varnelo
