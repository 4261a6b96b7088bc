/*
 * Adds up each row's shares in a hash map keyed by row, then copies them into score-first pairs
 * and sorts only as many as are returned.
 */
#include "rank_fusion.h"

#include <algorithm>
#include <unordered_map>

namespace tarnwick::local_gateway {

ScoredRows FuseReciprocalRanks(const std::vector<WeightedRanking>& rankings, double k,
                               std::size_t top_k) {
  std::unordered_map<std::int64_t, double> fused;
  for (const WeightedRanking& ranking : rankings) {
    if (ranking.rows == nullptr) continue;
    for (std::size_t i = 0; i < ranking.rows->size(); ++i) {
      // Only the position counts; the score in `first` is not read, so rankings on different
      // scales can be mixed.
      fused[(*ranking.rows)[i].second] += ranking.weight / (k + static_cast<double>(i + 1));
    }
  }
  ScoredRows out;
  out.reserve(fused.size());
  for (const auto& [row, score] : fused) out.emplace_back(score, row);
  // Without the row key, ties would follow the map's unspecified order.
  const auto better = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  };
  const std::size_t shown = std::min(top_k, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(shown), out.end(),
                    better);
  out.resize(shown);
  return out;
}

}  // namespace tarnwick::local_gateway
