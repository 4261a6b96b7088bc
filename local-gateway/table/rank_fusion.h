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
// over the rankings that hold it, ranks from 1. Best first, ties to the
// smaller row key; at most top_k rows. The rankings need only reach the depth
// that can still change the top_k: a row past it adds at most weight / (k + depth).
ScoredRows FuseReciprocalRanks(const std::vector<WeightedRanking>& rankings, double k,
                               std::size_t top_k);

}  // namespace tarnwick::local_gateway
