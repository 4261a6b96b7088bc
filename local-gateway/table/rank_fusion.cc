/*
 * Sums each row's share from every ranking in a hash map keyed by row, then copies the sums to a
 * vector and sorts only as far as the rows returned.
 */
#include "rank_fusion.h"

#include <algorithm>
#include <unordered_map>

namespace tarnwick::local_gateway {

namespace {

struct Fused {
  double score = 0;    // the fused reciprocal ranks
  double margins = 0;  // each ranking's score over its best one, summed
};

}  // namespace

ScoredRows FuseReciprocalRanks(const std::vector<WeightedRanking>& rankings, double k,
                               std::size_t top_k) {
  std::unordered_map<std::int64_t, Fused> fused;
  for (const WeightedRanking& ranking : rankings) {
    if (ranking.rows == nullptr || ranking.rows->empty()) continue;
    // Relies on the ranking being best first. With weight 1, a row scoring 9.5 under a best of 10
    // gains a margin of 0.95.
    const double best = ranking.rows->front().first;
    for (std::size_t i = 0; i < ranking.rows->size(); ++i) {
      const auto& [score, row] = (*ranking.rows)[i];
      Fused& entry = fused[row];
      entry.score += ranking.weight / (k + static_cast<double>(i + 1));
      // A best of zero would divide by zero, and a negative one would give worse rows larger
      // quotients.
      if (best > 0) entry.margins += ranking.weight * score / best;
    }
  }
  std::vector<std::pair<Fused, std::int64_t>> out;
  out.reserve(fused.size());
  for (const auto& [row, entry] : fused) out.emplace_back(entry, row);
  // Ending on the unique row key makes the order total, so the map's unspecified iteration order
  // never shows in the result.
  const auto better = [](const auto& a, const auto& b) {
    if (a.first.score != b.first.score) return a.first.score > b.first.score;
    if (a.first.margins != b.first.margins) return a.first.margins > b.first.margins;
    return a.second < b.second;
  };
  // Keeps the sort's middle iterator within the vector when fewer than top_k rows were fused.
  const std::size_t shown = std::min(top_k, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(shown), out.end(),
                    better);
  ScoredRows ranked;
  ranked.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) ranked.emplace_back(out[i].first.score, out[i].second);
  return ranked;
}

}  // namespace tarnwick::local_gateway
