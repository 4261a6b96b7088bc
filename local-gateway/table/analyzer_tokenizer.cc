/*
 * Plugs TextAnalyzer into FTS5 and builds MATCH expressions with the same analyzer. FTS5 reaches
 * Create, Tokenize and Delete through the method table that RegisterAnalyzerTokenizer hands over.
 * On the query side the text is analysed once to pick distinct terms, and FTS5 then tokenizes the
 * chosen surfaces again.
 */
#include "analyzer_tokenizer.h"

#include <unordered_set>
#include <vector>

#include "sqlite_handle.h"
#include "text_analysis.h"

namespace tarnwick::local_gateway {
namespace {

struct Tokenizer {
  TextAnalyzer analyzer;
  std::vector<AnalyzedTerm> terms;  // reused between calls
};

int Create(void* /*context*/, const char** /*args*/, int /*arg_count*/, Fts5Tokenizer** out) {
  try {
    *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

void Delete(Fts5Tokenizer* tokenizer) { delete reinterpret_cast<Tokenizer*>(tokenizer); }

int Tokenize(Fts5Tokenizer* handle, void* context, int /*flags*/, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto* tokenizer = reinterpret_cast<Tokenizer*>(handle);
  // No exception may cross into SQLite's C code, so each one becomes SQLITE_NOMEM.
  try {
    tokenizer->terms.clear();
    const std::string_view input(text, static_cast<std::size_t>(size));
    if (!TakeRowAnalysis(input, &tokenizer->terms)) {
      tokenizer->analyzer.Analyze(input, &tokenizer->terms);
    }
  } catch (...) {
    return SQLITE_NOMEM;
  }
  for (const AnalyzedTerm& term : tokenizer->terms) {
    // Flags of 0 give every term a position of its own.
    const int rc = token(context, 0, term.term.data(), static_cast<int>(term.term.size()),
                         term.start, term.end);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

std::string RegisterAnalyzerTokenizer(sqlite3* db) {
  fts5_api* fts = Fts5Api(db);
  if (fts == nullptr) return "FTS5 is not available";
  // A local is enough here: FTS5 copies the method table.
  fts5_tokenizer methods{Create, Delete, Tokenize};
  if (fts->xCreateTokenizer(fts, kAnalyzerTokenizerName, nullptr, &methods, nullptr) != SQLITE_OK) {
    return "cannot register the analyzer tokenizer";
  }
  return {};
}

std::vector<QueryTerm> AnalyzedQueryTerms(std::string_view query, int max_terms) {
  thread_local TextAnalyzer analyzer;
  std::vector<AnalyzedTerm> terms;
  analyzer.Analyze(query, &terms);
  std::unordered_set<std::string> seen;
  std::vector<QueryTerm> out;
  for (AnalyzedTerm& term : terms) {
    // Counts distinct terms only, so repeats do not use up the limit.
    if (static_cast<int>(out.size()) >= max_terms) break;
    // The first occurrence of a term supplies its surface.
    if (!seen.insert(term.term).second) continue;
    out.push_back(
        QueryTerm{std::move(term.term),
                  std::string(query.substr(static_cast<std::size_t>(term.start),
                                           static_cast<std::size_t>(term.end - term.start)))});
  }
  return out;
}

std::string AnalyzedMatchExpression(std::string_view query, int max_terms) {
  std::string expression;
  for (const QueryTerm& term : AnalyzedQueryTerms(query, max_terms)) {
    if (!expression.empty()) expression += " OR ";
    // Surfaces fast and NOT give "fast" OR "NOT"; the quotes keep the second from being read as an
    // operator.
    expression += '"' + term.surface + '"';
  }
  return expression;
}

}  // namespace tarnwick::local_gateway
