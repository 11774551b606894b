// CGAL's AABB tree over the triangles of a shape mesh: the reference the
// contact tests hold the engine's distance probes to. CGAL is a heavy header:
// only the tests that compare with it include this.
#pragma once

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>

#include <vector>

#include "geometry/shape_triangle_mesh.h"

struct CgalMeshReference {
    using Kernel = CGAL::Simple_cartesian<double>;
    using Triangle = Kernel::Triangle_3;
    using Iterator = std::vector<Triangle>::iterator;
    using Tree =
        CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Iterator>>>;

    explicit CgalMeshReference(const ShapeTriangleMesh& mesh) {
        for (int t = 0; t < mesh.TriangleCount(); ++t) {
            Kernel::Point_3 p[3];
            for (int k = 0; k < 3; ++k) {
                const Vector3f& v = mesh.Corner(t, k);
                p[k] = Kernel::Point_3(v.x, v.y, v.z);
            }
            triangles.emplace_back(p[0], p[1], p[2]);
        }
        tree.rebuild(triangles.begin(), triangles.end());
        tree.accelerate_distance_queries();
    }

    std::vector<Triangle> triangles;
    Tree tree;
};
