#ifndef VARNELO_SURFACE_MARCHING_CUBES_TABLES_H
#define VARNELO_SURFACE_MARCHING_CUBES_TABLES_H

// The classic marching-cubes case tables (Lorensen and Cline's cases, in the corner and edge
// numbering popularised by Paul Bourke).
//
// Corners: 0 (0,0,0), 1 (1,0,0), 2 (1,1,0), 3 (0,1,0), 4 (0,0,1), 5 (1,0,1), 6 (1,1,1), 7 (0,1,1).
// Edges: 0 = 0-1, 1 = 1-2, 2 = 2-3, 3 = 3-0, 4 = 4-5, 5 = 5-6, 6 = 6-7, 7 = 7-4, 8 = 0-4,
// 9 = 1-5, 10 = 2-6, 11 = 3-7.
// The case index has bit c set when corner c lies below the iso-value.

namespace varnelo {

// Bit e is set when the surface crosses edge e.
extern const int kMarchingCubesEdgeTable[256];
// Up to five triangles as triples of edge numbers, ended by -1.
extern const int kMarchingCubesTriangleTable[256][16];

// Corner offsets (di, dj, dk) from the cube's lowest corner, and the two corners of every edge.
constexpr int kCubeCornerOffset[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
constexpr int kCubeEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                         {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

}  // namespace varnelo

#endif
