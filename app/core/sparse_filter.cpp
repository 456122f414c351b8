// Sparse trailing-point filter: removes the smear of lonely returns that edges and thin objects leave
// along the travel axis. Works on index vectors and byte flags; points move once, in the compaction.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "count.h"

namespace {

// Points whose z_val lies within this of a line's first point belong to that line.
constexpr double LINE_Z_TOL = 1e-6;

// One scan line: positions [beg, end) in the z-sorted index order.
struct Circle {
  std::size_t beg;
  std::size_t end;
};

std::vector<std::size_t> sorted_by_z(const std::vector<CountPoint>& pts) {
  std::vector<std::size_t> order(pts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto by_z = [&pts](std::size_t a, std::size_t b) { return pts[a].z_val < pts[b].z_val; };
  // A collected cloud is already in line order; skip the sort then.
  if (!std::is_sorted(order.begin(), order.end(), by_z)) std::sort(order.begin(), order.end(), by_z);
  return order;
}

std::vector<Circle> split_circles(const std::vector<CountPoint>& pts, const std::vector<std::size_t>& order) {
  std::vector<Circle> circles;
  const std::size_t n = order.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && pts[order[j]].z_val - pts[order[i]].z_val < LINE_Z_TOL) ++j;
    circles.push_back({i, j});
    i = j;
  }
  return circles;
}

// Three times the (upper) median step between the first points of neighbouring lines, at least 1.
double merge_step(const std::vector<CountPoint>& pts, const std::vector<std::size_t>& order,
                  const std::vector<Circle>& circles) {
  double z_merge = 1.0;
  if (circles.size() > 1) {
    std::vector<double> dz;
    dz.reserve(circles.size() - 1);
    for (std::size_t k = 1; k < circles.size(); ++k)
      dz.push_back(pts[order[circles[k].beg]].z_val - pts[order[circles[k - 1].beg]].z_val);
    const std::size_t mid = dz.size() / 2;
    std::nth_element(dz.begin(), dz.begin() + static_cast<std::ptrdiff_t>(mid), dz.end());
    z_merge = 3.0 * dz[mid];
    if (z_merge < 1.0) z_merge = 1.0;
  }
  return z_merge;
}

// Marks in `sparse` every point with no other point of its line inside [x - r, x + r]; returns how
// many lonely points each circle holds.
std::vector<int> mark_lonely(const std::vector<CountPoint>& pts, const std::vector<std::size_t>& order,
                             const std::vector<Circle>& circles, double r,
                             std::vector<std::uint8_t>& sparse) {
  std::vector<int> lonely_per_circle(circles.size(), 0);
  std::vector<std::size_t> members;
  for (std::size_t ci = 0; ci < circles.size(); ++ci) {
    const Circle& circle = circles[ci];
    members.assign(order.begin() + static_cast<std::ptrdiff_t>(circle.beg),
                   order.begin() + static_cast<std::ptrdiff_t>(circle.end));
    const std::size_t m = members.size();
    if (m == 1) {
      sparse[members[0]] = 1;
      lonely_per_circle[ci] = 1;
      continue;
    }
    std::sort(members.begin(), members.end(),
              [&pts](std::size_t a, std::size_t b) { return pts[a].x_mm < pts[b].x_mm; });
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const double xk = pts[members[k]].x_mm;
      while (lo < m && pts[members[lo]].x_mm < xk - r) ++lo;
      if (hi < lo) hi = lo;
      while (hi + 1 < m && pts[members[hi + 1]].x_mm <= xk + r) ++hi;
      if (hi - lo + 1 <= 1) {
        sparse[members[k]] = 1;
        ++lonely_per_circle[ci];
      }
    }
  }
  return lonely_per_circle;
}

// Marks for removal the lonely points that line up across lines: x clusters of width 2R measured from
// their anchor, split into runs whose z steps stay within z_merge; runs of at least run_min points go.
void mark_runs(const std::vector<CountPoint>& pts, const std::vector<std::uint8_t>& sparse, double r,
               double z_merge, int run_min, std::vector<std::uint8_t>& del) {
  std::vector<std::size_t> lonely;
  for (std::size_t i = 0; i < pts.size(); ++i)
    if (sparse[i]) lonely.push_back(i);
  if (lonely.empty()) return;
  std::sort(lonely.begin(), lonely.end(),
            [&pts](std::size_t a, std::size_t b) { return pts[a].x_mm < pts[b].x_mm; });

  std::vector<std::size_t> cluster;
  cluster.reserve(64);
  std::size_t i = 0;
  while (i < lonely.size()) {
    const double anchor_x = pts[lonely[i]].x_mm;
    cluster.clear();
    while (i < lonely.size() && pts[lonely[i]].x_mm - anchor_x <= 2.0 * r) cluster.push_back(lonely[i++]);
    std::sort(cluster.begin(), cluster.end(),
              [&pts](std::size_t a, std::size_t b) { return pts[a].z_val < pts[b].z_val; });
    std::size_t run_beg = 0;
    for (std::size_t k = 1; k <= cluster.size(); ++k) {
      const bool run_ends =
          k == cluster.size() || pts[cluster[k]].z_val - pts[cluster[k - 1]].z_val > z_merge;
      if (!run_ends) continue;
      if (k - run_beg >= static_cast<std::size_t>(run_min))
        for (std::size_t q = run_beg; q < k; ++q) del[cluster[q]] = 1;
      run_beg = k;
    }
  }
}

}  // namespace

int sparse_density_filter(std::vector<CountPoint>& points, const AppConfig& c) {
  const AppConfig::Filter::SparseCut& sc = c.filter.sparse_cut;
  if (!sc.enable || points.empty()) return 0;
  const double r = std::max(sc.x_radius, 0.0);
  if (!(r > 0.0)) return 0;
  const int circle_min = std::max(sc.circle_min, 1);
  const int run_min = std::max(sc.run_min, 1);
  const std::size_t n = points.size();

  const std::vector<std::size_t> order = sorted_by_z(points);
  const std::vector<Circle> circles = split_circles(points, order);
  const double z_merge = merge_step(points, order, circles);

  std::vector<std::uint8_t> sparse(n, 0);
  std::vector<std::uint8_t> del(n, 0);
  const std::vector<int> lonely_per_circle = mark_lonely(points, order, circles, r, sparse);

  // Same-line rule: a line with many lonely points loses all of them.
  for (std::size_t ci = 0; ci < circles.size(); ++ci) {
    if (lonely_per_circle[ci] < circle_min) continue;
    for (std::size_t k = circles[ci].beg; k < circles[ci].end; ++k)
      if (sparse[order[k]]) del[order[k]] = 1;
  }
  mark_runs(points, sparse, r, z_merge, run_min, del);

  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (del[i]) continue;
    if (w != i) points[w] = points[i];
    ++w;
  }
  const std::size_t rm = n - w;
  points.resize(w);
  if (rm > 0) {
    console_line("[count] 稀疏拖影过滤: 删除 " + std::to_string(rm) + " 点 (剩 " + std::to_string(w) + ")" +
                 " [X±" + fmt_g(r) + "mm 无邻, 同圈>=" + std::to_string(circle_min) +
                 "点, 跨圈连续>=" + std::to_string(run_min) + "圈]");
  }
  return rm > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(rm);
}
