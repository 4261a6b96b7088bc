// An Embedder that asks an embedding model served over HTTP with the
// OpenAI-compatible embeddings API: POST {"model": M, "input": [texts]} and
// read {"data": [{"embedding": [...], "index": i}, ...]}. Texts go in batches
// of `batch_size`, each request within `timeout`; the vectors are checked (one
// per text, numbers, one length for all) and L2-normalised.
//
// Threading: safe from any number of threads; each call takes a connection of
// its own from a small pool, so calls after the first reuse kept-alive
// connections. The key is sent as a bearer token and appears in no message.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "embedder.h"

namespace tarnwick::local_gateway {

struct EmbeddingEndpointConfig {
  // The server's base URL, with or without the "/v1" of the API
  // ("http://127.0.0.1:8080" or "http://127.0.0.1:8080/v1"); a URL that
  // already ends in "/embeddings" is used as it is.
  std::string url;
  std::string model;
  std::string api_key;                        // none when empty
  std::chrono::milliseconds timeout{120000};  // one request, from connecting to the whole answer
  int batch_size = 64;                        // texts per request
};

// The URL the requests go to, or why `url` cannot be used (not http or https,
// no host).
tl::expected<std::string, std::string> EmbeddingsRequestUrl(const std::string& url);

tl::expected<std::shared_ptr<const Embedder>, std::string> MakeEndpointEmbedder(
    const EmbeddingEndpointConfig& config);

}  // namespace tarnwick::local_gateway
