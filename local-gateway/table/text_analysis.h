// TextAnalyzer: the one text analysis behind both indexes of a table, so that
// a query meets the terms its rows were indexed under. A text becomes terms:
// words folded to lower case without accents (Latin, Greek, Cyrillic,
// Armenian, fullwidth forms), English stop words dropped, Latin words stemmed
// (Snowball English), and runs of Han, kana and Hangul cut into overlapping
// character bigrams, so that a word inside a longer run is found.
//
// Not thread-safe: the stemmer keeps state. Use one analyzer per thread or per
// SQLite connection; AnalyzeToTerms keeps one per thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sb_stemmer;

namespace tarnwick::local_gateway {

// Recorded with each index; a stored index of another version is rebuilt,
// since its terms (or its dense vectors: version 3 has 1024 buckets at a byte
// each, version 4 weighs trigrams at a quarter of their term) would not match
// those of today's queries.
inline constexpr int kAnalysisVersion = 4;

// One term and the bytes of the input it came from.
struct AnalyzedTerm {
  std::string term;
  int start = 0;  // byte offset of the first byte of the surface text
  int end = 0;    // byte offset just past it
};

class TextAnalyzer {
 public:
  TextAnalyzer();
  ~TextAnalyzer();
  TextAnalyzer(const TextAnalyzer&) = delete;
  TextAnalyzer& operator=(const TextAnalyzer&) = delete;

  // Appends the terms of the text in order. Invalid UTF-8 bytes separate words.
  void Analyze(std::string_view text, std::vector<AnalyzedTerm>* terms);

 private:
  void Emit(std::string_view text, const std::string& folded, int start, int end,
            std::vector<AnalyzedTerm>* terms);

  struct StemmerDeleter {
    void operator()(sb_stemmer* stemmer) const;
  };
  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
  // The term of each folded word seen lately (none for a stop word): stemming
  // is most of the cost of analysis, and a text's words are mostly repeats of
  // words already seen. Emptied when full.
  struct Known {
    bool stop = false;
    std::string term;
  };
  std::unordered_map<std::string, Known> known_;
};

// The terms of the text, with a thread's own analyzer.
std::vector<std::string> AnalyzeToTerms(std::string_view text);

// A row's text is embedded and then, on the same thread and in the same
// write, handed to the full-text tokenizer: analysing it twice was a sixth of
// the cost of an insert. AnalyzeRowText analyses the text and keeps the result
// for this thread; TakeRowAnalysis gives it back once (moved out) when asked
// for the same text. What is never taken is dropped once a thread keeps more
// than a few thousand texts.
std::vector<std::string> AnalyzeRowText(std::string_view text);
bool TakeRowAnalysis(std::string_view text, std::vector<AnalyzedTerm>* terms);
// The terms of a row's text for the in-memory full-text index, analysed once
// with the tokenizer's: a kept analysis is copied and left for the tokenizer;
// otherwise the text is analysed and kept for it (AnalyzeRowText).
std::vector<std::string> RowTerms(std::string_view text);

// True when the folded word is an English stop word.
bool IsStopWord(std::string_view folded_word);

}  // namespace tarnwick::local_gateway
