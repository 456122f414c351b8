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

// Three times the (upper) median step between the first z of neighbouring lines, at least 1.
double merge_step(std::vector<double> dz) {
  if (dz.empty()) return 1.0;
  const std::size_t mid = dz.size() / 2;
  std::nth_element(dz.begin(), dz.begin() + static_cast<std::ptrdiff_t>(mid), dz.end());
  return std::max(3.0 * dz[mid], 1.0);
}

// Marks in `sparse` every member (x, cloud position) with no other member inside [x - r, x + r] and
// returns how many it marked. Only the x values decide, so the order of the members does not matter.
int mark_lonely_members(std::vector<std::pair<double, std::size_t>>& members, double r,
                        std::uint8_t* sparse) {
  const std::size_t m = members.size();
  if (m == 1) {
    sparse[members[0].second] = 1;
    return 1;
  }
  std::sort(members.begin(), members.end());
  int lonely = 0;
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const double xk = members[k].first;
    while (lo < m && members[lo].first < xk - r) ++lo;
    if (hi < lo) hi = lo;
    while (hi + 1 < m && members[hi + 1].first <= xk + r) ++hi;
    if (hi - lo + 1 <= 1) {
      sparse[members[k].second] = 1;
      ++lonely;
    }
  }
  return lonely;
}

// Marks in `sparse` every point with no other point of its line inside [x - r, x + r]; returns how
// many lonely points each circle holds.
std::vector<int> mark_lonely(const std::vector<CountPoint>& pts, const std::vector<std::size_t>& order,
                             const std::vector<Circle>& circles, double r,
                             std::vector<std::uint8_t>& sparse) {
  std::vector<int> lonely_per_circle(circles.size(), 0);
  std::vector<std::pair<double, std::size_t>> members;
  for (std::size_t ci = 0; ci < circles.size(); ++ci) {
    members.clear();
    for (std::size_t k = circles[ci].beg; k < circles[ci].end; ++k)
      members.emplace_back(pts[order[k]].x_mm, order[k]);
    lonely_per_circle[ci] = mark_lonely_members(members, r, sparse.data());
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

// ---- CountPrep ----

void CountPrep::mark_circle(const std::vector<CountPoint>& cloud, Circle& circle) {
  for (std::size_t i = circle.beg; i < circle.end; ++i) lonely_[i] = 0;
  circle.lonely = 0;
  // Each line that joins a group marks the whole group again: a bound keeps that linear.
  circle.marked = circle.end - circle.beg <= MAX_MARKED;
  if (!circle.marked) return;
  scratch_.clear();
  for (std::size_t i = circle.beg; i < circle.end; ++i) scratch_.emplace_back(cloud[i].x_mm, i);
  circle.lonely = mark_lonely_members(scratch_, radius_, lonely_.data());
}

void CountPrep::add_line(const std::vector<CountPoint>& cloud, std::size_t begin, const AppConfig& c) {
  if (!in_order_) return;
  if (begin != points_ || cloud.size() < begin) {  // not appended to the cloud it was built beside
    in_order_ = false;
    return;
  }
  const std::size_t end = cloud.size();
  if (end == begin) return;
  const double z = cloud[begin].z_val;
  const bool first = points_ == 0;
  if (first) {
    // The marks depend on the points and the radius only: made with the first line's radius, they
    // stay right through any reload, and the filter uses them when it runs with that radius.
    const AppConfig::Filter::SparseCut& sc = c.filter.sparse_cut;
    radius_ = std::max(sc.x_radius, 0.0);
    marks_ = sc.enable && radius_ > 0.0;
    polygon_ = c.filter.polygon;
    poly_n_ = c.filter.poly_n;
  }
  points_ = end;
  // A line that goes back along z (or a z that is not a number) means the filter sorts the cloud
  // first; nothing collected here fits it then.
  if (!first && !(z >= last_z_)) {
    in_order_ = false;
    return;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (!(cloud[i].z_val == z)) {
      in_order_ = false;
      return;
    }
  }
  last_z_ = z;
  if (polygon_ok_ && (c.filter.polygon != polygon_ || c.filter.poly_n != poly_n_)) polygon_ok_ = false;
  // The line joins the group of the lines before it when it lies within LINE_Z_TOL of the group's first.
  if (!first && z - cloud[circles_.back().beg].z_val < LINE_Z_TOL) {
    circles_.back().end = end;
  } else {
    circles_.push_back({begin, end, 0, false});
  }
  if (!marks_) return;
  // One byte beside each point the cloud has room for: the marks grow with the cloud's buffer and
  // stay within its bound.
  if (lonely_.capacity() < cloud.capacity()) lonely_.reserve(cloud.capacity());
  lonely_.resize(end, 0);
  mark_circle(cloud, circles_.back());
}

void CountPrep::clear() {
  *this = CountPrep();
}

bool CountPrep::fits(const std::vector<CountPoint>& cloud) const {
  return in_order_ && points_ == cloud.size();
}

bool CountPrep::lonely_for(double radius) const {
  return marks_ && points_ > 0 && lonely_.size() == points_ && radius == radius_;
}

bool CountPrep::polygon_is(const AppConfig& c) const {
  return polygon_ok_ && points_ > 0 && c.filter.polygon == polygon_ && c.filter.poly_n == poly_n_;
}

int sparse_density_filter(std::vector<CountPoint>& points, const AppConfig& c, CountPrep* prep) {
  const AppConfig::Filter::SparseCut& sc = c.filter.sparse_cut;
  if (!sc.enable || points.empty()) return 0;
  const double r = std::max(sc.x_radius, 0.0);
  if (!(r > 0.0)) return 0;
  const int circle_min = std::max(sc.circle_min, 1);
  const int run_min = std::max(sc.run_min, 1);
  const std::size_t n = points.size();

  std::vector<std::uint8_t> sparse;
  std::vector<std::uint8_t> del(n, 0);
  std::vector<double> steps;  // between the first z of neighbouring circles
  if (prep && prep->fits(points) && prep->lonely_for(r)) {
    // Collected in z order with the marks made line by line: what is left is the groups marked here.
    sparse = prep->take_lonely();
    const std::vector<CountPrep::Circle>& circles = prep->circles();
    std::vector<std::pair<double, std::size_t>> members;
    steps.reserve(circles.size());
    for (std::size_t ci = 0; ci < circles.size(); ++ci) {
      const CountPrep::Circle& circle = circles[ci];
      if (ci > 0) steps.push_back(points[circle.beg].z_val - points[circles[ci - 1].beg].z_val);
      int lonely = circle.lonely;
      if (!circle.marked) {
        members.clear();
        for (std::size_t i = circle.beg; i < circle.end; ++i) members.emplace_back(points[i].x_mm, i);
        lonely = mark_lonely_members(members, r, sparse.data());
      }
      // Same-line rule: a line with many lonely points loses all of them.
      if (lonely < circle_min) continue;
      for (std::size_t i = circle.beg; i < circle.end; ++i)
        if (sparse[i]) del[i] = 1;
    }
  } else {
    const std::vector<std::size_t> order = sorted_by_z(points);
    const std::vector<Circle> circles = split_circles(points, order);
    steps.reserve(circles.size());
    for (std::size_t k = 1; k < circles.size(); ++k)
      steps.push_back(points[order[circles[k].beg]].z_val - points[order[circles[k - 1].beg]].z_val);
    sparse.assign(n, 0);
    const std::vector<int> lonely_per_circle = mark_lonely(points, order, circles, r, sparse);
    for (std::size_t ci = 0; ci < circles.size(); ++ci) {
      if (lonely_per_circle[ci] < circle_min) continue;
      for (std::size_t k = circles[ci].beg; k < circles[ci].end; ++k)
        if (sparse[order[k]]) del[order[k]] = 1;
    }
  }
  mark_runs(points, sparse, r, merge_step(std::move(steps)), run_min, del);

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
