// Embedder: turns texts into the dense vectors of a table's dense columns.
// The table store holds one and does not care which: the built-in local
// embedding (text_embedding.h) or a model behind an embedding endpoint
// (embedding_endpoint.h). Every vector it gives is L2-normalised (or zero), so
// that the dense search's dot product is the cosine.
//
// Threading: implementations are safe to call from any number of threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick::local_gateway {

// How much a term counts in a query, e.g. an inverse document frequency read
// from the table's full-text index. Returns a weight >= 0.
using TermWeight = std::function<double(std::string_view term)>;

// Asked while a call waits on the network; true gives up (the client has gone,
// or the gateway is stopping). Empty: never.
using StopCheck = std::function<bool()>;

// Why texts could not be embedded, and what the gateway's client is told.
struct EmbeddingFailure {
  enum class Kind {
    kUnreachable,  // refused, unknown host, connection broken
    kTimeout,      // no whole answer within the time limit
    kHttpStatus,   // the endpoint answered outside 2xx
    kMalformed,    // the answer is not an embeddings list
    kCount,        // not one vector per text
    kDimension,    // vectors of different lengths, or not the table's length
    kStopped,      // the StopCheck said so
  };
  Kind kind = Kind::kMalformed;
  int status = 502;  // HTTP status for the gateway's client
  std::string message;
};

using Vectors = std::vector<std::vector<float>>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The model a table's vectors came from; recorded with the table.
  virtual std::string ModelName() const = 0;
  // The length of every vector, or 0 when the model says it with its first answer.
  virtual int Dimensions() const = 0;
  // A description for messages: "the model 'x'" or "the built-in local embedding".
  virtual std::string Describe() const = 0;
  // True when the vectors follow this program's text analysis, so that a new
  // analysis version must compute them again.
  virtual bool FollowsTextAnalysis() const { return false; }

  // One vector per text, in order.
  virtual tl::expected<Vectors, EmbeddingFailure> Embed(const std::vector<std::string>& texts,
                                                        const StopCheck& stop = {}) const = 0;

  // Embed for rows whose texts this thread writes to a full-text index next
  // (`full_text_next`): an embedder that shares the text analysis may keep it
  // for the full-text tokenizer.
  virtual tl::expected<Vectors, EmbeddingFailure> EmbedRows(const std::vector<std::string>& texts,
                                                            bool full_text_next,
                                                            const StopCheck& stop = {}) const {
    (void)full_text_next;
    return Embed(texts, stop);
  }

  // The vector of a search query. `weight` (may be empty) tells how rare each
  // term is in the table; an embedder that cannot use it ignores it.
  virtual tl::expected<std::vector<float>, EmbeddingFailure> EmbedQuery(
      const std::string& text, const TermWeight& weight, const StopCheck& stop = {}) const {
    (void)weight;
    auto vectors = Embed({text}, stop);
    if (!vectors) return tl::unexpected(vectors.error());
    return std::move(vectors->front());
  }
};

// Scales `vector` to unit length; a zero vector stays zero.
void NormaliseVector(std::vector<float>* vector);

}  // namespace tarnwick::local_gateway
