// The FTS5 tokenizer that runs TextAnalyzer, so that a sparse index holds the
// same terms as the dense embedding and its queries are analysed the same way:
//   CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'tarnwick_analyzer')
// Registered per connection; each FTS5 table gets its own analyzer instance,
// used only by the thread that uses the connection.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::local_gateway {

inline constexpr char kAnalyzerTokenizerName[] = "tarnwick_analyzer";

// Registers the tokenizer on the connection; an error text on failure.
std::string RegisterAnalyzerTokenizer(sqlite3* db);

// A distinct term of a query and a piece of the query's own text that the
// tokenizer turns into exactly that term.
struct QueryTerm {
  std::string term;
  std::string surface;
};

// The distinct terms of a query, at most max_terms, in order. The surface, not
// the term, is what belongs in a MATCH expression: FTS5 runs the tokenizer
// over it again, and a stem is not always its own stem. Surface text is
// letters only, so it never holds a quote.
std::vector<QueryTerm> AnalyzedQueryTerms(std::string_view query, int max_terms);

// An FTS5 MATCH expression for a query against an analysed index: each
// distinct term, at most max_terms of them, as a quoted piece of the query's
// own text, any of which may match. Empty when the text holds no term (blank,
// punctuation or stop words only): such a query matches nothing.
std::string AnalyzedMatchExpression(std::string_view query, int max_terms);

}  // namespace tarnwick::local_gateway
