// Fusion of a dense and a sparse ranking into one (hybrid search). Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>

#include "dense_vector_index.h"

namespace tarnwick::local_gateway {

// One ranking to fuse, best first, and how much its ranks count.
struct WeightedRanking {
  const ScoredRows* rows = nullptr;
  double weight = 1.0;
};

// Weighted Reciprocal Rank Fusion: a row scores sum of weight / (k + rank)
// over the rankings that hold it, ranks from 1. Best first; at most top_k rows.
// Ranks alone tie often (first in one list and second in the other, or the
// reverse): a tie goes to the row whose scores come closer to each list's best
// (each score over its list's first, weighted and summed), then to the smaller
// row key. Rankings whose scores are not positive add nothing to that margin.
// The rankings need only reach the depth that can still change the top_k: a
// row past it adds at most weight / (k + depth).
ScoredRows FuseReciprocalRanks(const std::vector<WeightedRanking>& rankings, double k,
                               std::size_t top_k);

}  // namespace tarnwick::local_gateway
