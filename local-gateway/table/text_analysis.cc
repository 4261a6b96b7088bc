/*
 * Splits UTF-8 text into index terms with byte offsets, and keeps analyses of row texts per thread
 * for reuse. Analyze decodes one character at a time, classes it, and either extends an open word,
 * pairs it with the previous CJK character, or closes what is open. Finished words pass through
 * Emit, which drops stop words, stems ASCII ones and remembers the outcome. The free functions at
 * the end share one analyzer per thread, and AnalyzeRowText, RowTerms and TakeRowAnalysis also
 * share a bounded thread-local map keyed by the exact text, so a kept analysis is found only from
 * the thread that made it.
 */
#include "text_analysis.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace tarnwick::local_gateway {
namespace {

// Words longer than this are cut: they are identifiers or noise, and an
// unbounded term would let one row inflate the index.
constexpr std::size_t kMaxTermBytes = 64;
// Words whose terms an analyzer remembers: a few megabytes at most.
constexpr std::size_t kMaxKnownWords = 1 << 15;

// Base letters of U+0100..U+017F (Latin Extended-A); '*' marks the ligatures
// folded to two letters in FoldLetter.
constexpr std::string_view kLatinExtendedA =
    "aaaaaa"
    "cccccccc"
    "dddd"
    "eeeeeeeeee"
    "gggggggg"
    "hhhh"
    "iiiiiiiiii"
    "**"
    "jj"
    "kkk"
    "llllllllll"
    "nnnnnnnnn"
    "oooooo"
    "**"
    "rrrrrr"
    "ssssssss"
    "tttttt"
    "uuuuuuuuuuuu"
    "ww"
    "yyy"
    "zzzzzz"
    "s";
// FoldLetter indexes the table with c - 0x100, so it needs exactly 128 entries, one for each code
// point of the block.
static_assert(kLatinExtendedA.size() == 0x80);

// Base letters of U+00C0..U+00FF; '*' two letters, ' ' not a letter.
constexpr std::string_view kLatin1 =
    "aaaaaa*ceeeeiiiidnooooo ouuuuy**aaaaaa*ceeeeiiiidnooooo ouuuuy*y";
static_assert(kLatin1.size() == 0x40);

// Decides what Analyze does with a character: kWord extends a word, kCjk extends a bigram run,
// kSeparator closes both, and kMark lengthens an open word's byte range without adding to its
// text.
enum class CharClass { kSeparator, kWord, kCjk, kMark };

// Works by exclusion: what no range claims counts as a word character, so letters of scripts not
// listed here still form words. Fullwidth digits and letters get there through the gaps between
// the fullwidth punctuation ranges.
CharClass Classify(char32_t c) {
  if (c < 0x80) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return word ? CharClass::kWord : CharClass::kSeparator;
  }
  // 0xD7 and 0xF7 are the multiplication and division signs that sit among the Latin-1 letters.
  // Stopping them here means FoldLetter never reads the blank entries of kLatin1.
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return CharClass::kSeparator;
  if (c >= 0x300 && c <= 0x36F) return CharClass::kMark;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) ||
      (c >= 0x3130 && c <= 0x318F) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF)) {
    return CharClass::kCjk;
  }
  // Punctuation, symbols, arrows, box drawing, CJK punctuation, fullwidth
  // punctuation, emoji: separators, as spaces are.
  if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF0F) ||
      (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFEFF) {
    return CharClass::kSeparator;
  }
  return CharClass::kWord;
}

// Does not validate the code point. Example: 0x3B1 gives 0xC0 | 0xE and 0x80 | 0x31, the bytes CE
// B1.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Appends the case-folded, accent-free form of one letter of a word.
void FoldLetter(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  if (c >= 0xC0 && c <= 0xFF) {
    const char base = kLatin1[c - 0xC0];
    if (base != '*') {
      out->push_back(base);
    } else if (c == 0xC6 || c == 0xE6) {
      out->append("ae");
    } else if (c == 0xDF) {
      out->append("ss");
    } else {
      // Only 0xDE and 0xFE are left here, and both become the lower-case form.
      AppendUtf8(0xFE, out);  // thorn
    }
    return;
  }
  if (c >= 0x100 && c <= 0x17F) {
    const char base = kLatinExtendedA[c - 0x100];
    if (base != '*') {
      out->push_back(base);
    } else {
      // The table has '*' only at 0x132, 0x133, 0x152 and 0x153, so one comparison tells the two
      // pairs apart.
      out->append(c <= 0x133 ? "ij" : "oe");
    }
    return;
  }
  switch (c) {  // Greek letters with tonos or dialytika, and final sigma
    case 0x386:
    case 0x3AC:
      c = 0x3B1;
      break;
    case 0x388:
    case 0x3AD:
      c = 0x3B5;
      break;
    case 0x389:
    case 0x3AE:
      c = 0x3B7;
      break;
    case 0x38A:
    case 0x3AF:
    case 0x390:
    case 0x3AA:
    case 0x3CA:
      c = 0x3B9;
      break;
    case 0x38C:
    case 0x3CC:
      c = 0x3BF;
      break;
    case 0x38E:
    case 0x3CD:
    case 0x3B0:
    case 0x3AB:
    case 0x3CB:
      c = 0x3C5;
      break;
    case 0x38F:
    case 0x3CE:
      c = 0x3C9;
      break;
    // Capital sigma, 0x3A3, becomes 0x3C3 through the +0x20 branch below. Mapping the final form
    // there too makes a word match whether it was written in capitals or in small letters.
    case 0x3C2:
      c = 0x3C3;
      break;
    case 0x401:
    case 0x451:
      c = 0x435;
      break;  // Cyrillic yo
    default:
      if ((c >= 0x391 && c <= 0x3A9) || (c >= 0x410 && c <= 0x42F)) {
        c += 0x20;  // Greek and basic Cyrillic capitals
      } else if (c >= 0x400 && c <= 0x40F) {
        c += 0x50;
      } else if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) ||
                 (c >= 0x4D0 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1EFF)) {
        // 0x460 becomes 0x461, while the odd 0x461 stays as it is.
        c |= 1;  // upper and lower case alternate, upper on the even code point
      } else if (c >= 0x4C1 && c <= 0x4CE && (c & 1) != 0) {
        c += 1;
      } else if (c >= 0x531 && c <= 0x556) {
        c += 0x30;
      } else if (c >= 0xFF21 && c <= 0xFF3A) {
        c = c - 0xFF21 + 'a';
      } else if (c >= 0xFF41 && c <= 0xFF5A) {
        c = c - 0xFF41 + 'a';
      } else if (c >= 0xFF10 && c <= 0xFF19) {
        c = c - 0xFF10 + '0';
      }
  }
  AppendUtf8(c, out);
}

// Decodes one UTF-8 character at `at`; a malformed byte gives U+FFFD and length 1.
char32_t Decode(std::string_view text, std::size_t at, std::size_t* length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *length = 1;
  if (lead < 0x80) return lead;
  std::size_t need = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    need = 1, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 2, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 3, c = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  // The last byte needed is at index at + need. A three-byte character at offset 5 needs index 7,
  // so a text of 7 bytes is cut short. Since the length stays 1, the caller resumes at the very
  // next byte.
  if (at + need >= text.size()) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Smallest code point allowed for each count of continuation bytes. It rejects overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  static constexpr std::array<char32_t, 4> kSmallest = {0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  *length = need + 1;
  return c;
}

// The separator class of U+FFFD from a bad byte: words end there.
bool IsReplacement(char32_t c) { return c == 0xFFFD; }

// Fragments such as "ll", "t" and "ve" are listed because an apostrophe is a separator: "we'll"
// arrives as "we" and "ll". "no" and "not" are absent, so they are indexed.
constexpr std::string_view kStopWords[] = {
    "a",       "about",      "above",     "after", "again",   "against", "all",       "am",
    "an",      "and",        "any",       "are",   "as",      "at",      "be",        "because",
    "been",    "before",     "being",     "below", "between", "both",    "but",       "by",
    "can",     "could",      "d",         "did",   "do",      "does",    "doing",     "down",
    "during",  "each",       "few",       "for",   "from",    "further", "had",       "has",
    "have",    "having",     "he",        "her",   "here",    "hers",    "herself",   "him",
    "himself", "his",        "how",       "i",     "if",      "in",      "into",      "is",
    "it",      "its",        "itself",    "just",  "ll",      "m",       "me",        "more",
    "most",    "my",         "myself",    "nor",   "now",     "of",      "off",       "on",
    "once",    "only",       "or",        "other", "our",     "ours",    "ourselves", "out",
    "over",    "own",        "re",        "s",     "same",    "she",     "should",    "so",
    "some",    "such",       "t",         "than",  "that",    "the",     "their",     "theirs",
    "them",    "themselves", "then",      "there", "these",   "they",    "this",      "those",
    "through", "to",         "too",       "under", "until",   "up",      "ve",        "very",
    "was",     "we",         "were",      "what",  "when",    "where",   "which",     "while",
    "who",     "whom",       "why",       "will",  "with",    "would",   "you",       "your",
    "yours",   "yourself",   "yourselves"};
// The binary search in IsStopWord depends on this order; a word added out of place stops the
// build.
static_assert(std::is_sorted(std::begin(kStopWords), std::end(kStopWords)));

}  // namespace

// Expects lower-case folded input: "the" is found, "The" is not.
bool IsStopWord(std::string_view folded_word) {
  return std::binary_search(std::begin(kStopWords), std::end(kStopWords), folded_word);
}

// Defined here because the header only forward-declares sb_stemmer and does not include the
// library's header.
void TextAnalyzer::StemmerDeleter::operator()(sb_stemmer* stemmer) const {
  sb_stemmer_delete(stemmer);
}

// sb_stemmer_new returns null on failure; Emit checks for that and then leaves words unstemmed.
TextAnalyzer::TextAnalyzer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {}

TextAnalyzer::~TextAnalyzer() = default;

// Appends at most one term for a folded word. The offsets are those of the surface text, whose
// length can differ from that of the folded form.
void TextAnalyzer::Emit(std::string_view /*text*/, const std::string& folded, int start, int end,
                        std::vector<AnalyzedTerm>* terms) {
  if (folded.empty()) return;
  // The key is the whole folded word, before cutting and stemming, so a hit skips both as well as
  // the stop word search.
  if (const auto found = known_.find(folded); found != known_.end()) {
    if (!found->second.stop) terms->push_back(AnalyzedTerm{found->second.term, start, end});
    return;
  }
  if (known_.size() >= kMaxKnownWords) known_.clear();
  // The list holds whole words rather than stems, so the check comes before stemming.
  if (IsStopWord(folded)) {
    known_.emplace(folded, Known{true, {}});
    return;
  }
  // The cut affects only the term; start and end still span the whole word. Long ASCII words that
  // agree in their first 64 bytes get the same term.
  std::string term = folded.substr(0, kMaxTermBytes);
  // Stemming is for English words; words of other scripts keep their form.
  const bool ascii = std::all_of(term.begin(), term.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && stemmer_ != nullptr) {
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(term.data()),
                        static_cast<int>(term.size()));
    // The result points into a buffer owned by the stemmer and is overwritten by the next call, so
    // it is copied at once. On null the term stays unstemmed.
    if (stem != nullptr) {
      term.assign(reinterpret_cast<const char*>(stem),
                  static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
    }
  }
  // The map takes a copy first, because the next line moves the term away.
  known_.emplace(folded, Known{false, term});
  terms->push_back(AnalyzedTerm{std::move(term), start, end});
}

// At most one of the two states is open at a time: a word (word_start >= 0) or a CJK run
// (previous_start >= 0). Opening one closes the other first, which keeps the terms in text order.
void TextAnalyzer::Analyze(std::string_view text, std::vector<AnalyzedTerm>* terms) {
  std::string word;
  int word_start = -1;
  int word_end = 0;
  // The CJK run being cut into bigrams: the previous character and its start.
  std::string previous_cjk;
  int previous_start = -1;
  bool run_emitted = false;
  auto end_word = [&] {
    if (word_start >= 0) Emit(text, word, word_start, word_end, terms);
    word.clear();
    word_start = -1;
  };
  // run_emitted keeps the last character of a longer run from becoming an extra term. Three Han
  // characters of three bytes each give two bigrams, at bytes 0 to 6 and 3 to 9; one alone gives a
  // single term at 0 to 3.
  auto end_run = [&](int run_end) {
    // A run of one character is a term by itself.
    if (previous_start >= 0 && !run_emitted) {
      terms->push_back(AnalyzedTerm{previous_cjk, previous_start, run_end});
    }
    previous_cjk.clear();
    previous_start = -1;
    run_emitted = false;
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const char32_t c = Decode(text, at, &length);
    // Classify would call U+FFFD a word character, so it is caught before that.
    const CharClass kind = IsReplacement(c) ? CharClass::kSeparator : Classify(c);
    const int start = static_cast<int>(at);
    const int end = static_cast<int>(at + length);
    if (kind == CharClass::kCjk) {
      end_word();
      std::string current;
      AppendUtf8(c, &current);
      // The first character of a run is only remembered; each later one makes a bigram with the
      // character before it.
      if (previous_start >= 0) {
        terms->push_back(AnalyzedTerm{previous_cjk + current, previous_start, end});
        run_emitted = true;
      }
      previous_cjk = std::move(current);
      previous_start = start;
    } else if (kind == CharClass::kWord || (kind == CharClass::kMark && word_start >= 0)) {
      // Characters are contiguous, so the start of this one is also the end of the run being
      // closed.
      end_run(start);
      if (word_start < 0) word_start = start;
      if (kind == CharClass::kWord) FoldLetter(c, &word);
      word_end = end;
    } else {
      end_word();
      end_run(start);
    }
    at += length;
  }
  // Closes whatever the text ended in; at most one of these calls has something to emit.
  end_word();
  end_run(static_cast<int>(text.size()));
}

namespace {

// Analyses waiting to be taken, keyed by text. The byte count is the sum of the key sizes and
// leaves out the terms, so each insertion and removal must adjust it.
struct RowAnalyses {
  static constexpr std::size_t kMaxTexts = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  std::unordered_map<std::string, std::vector<AnalyzedTerm>> by_text;
  std::size_t bytes = 0;  // of the texts kept
};

RowAnalyses& ThreadRowAnalyses() {
  thread_local RowAnalyses analyses;
  return analyses;
}

// The analyzer lives as long as its thread, so words remembered from one text speed up the next.
std::vector<AnalyzedTerm> AnalyzeOnThisThread(std::string_view text) {
  thread_local TextAnalyzer analyzer;
  std::vector<AnalyzedTerm> analyzed;
  analyzer.Analyze(text, &analyzed);
  return analyzed;
}

}  // namespace

std::vector<std::string> AnalyzeRowText(std::string_view text) {
  std::vector<AnalyzedTerm> analyzed = AnalyzeOnThisThread(text);
  std::vector<std::string> terms;
  terms.reserve(analyzed.size());
  // Copied rather than moved, because the analysis itself is stored below.
  for (const AnalyzedTerm& term : analyzed) terms.push_back(term.term);
  RowAnalyses& kept = ThreadRowAnalyses();
  // Checked before the eviction below: a text that can never fit would otherwise empty the map for
  // nothing.
  if (text.size() > RowAnalyses::kMaxBytes) return terms;
  // At either limit the whole map is dropped, not just the oldest entries. With 4096 texts kept,
  // the next call leaves only its own.
  if (kept.by_text.size() >= RowAnalyses::kMaxTexts ||
      kept.bytes + text.size() > RowAnalyses::kMaxBytes) {
    kept.by_text.clear();
    kept.bytes = 0;
  }
  // insert_or_assign reports true only for a new key, so analysing a kept text again replaces its
  // terms without counting its bytes twice.
  if (kept.by_text.insert_or_assign(std::string(text), std::move(analyzed)).second) {
    kept.bytes += text.size();
  }
  return terms;
}

// On success the contents of *terms are replaced, not appended to; on false they are untouched and
// the caller has to analyse the text itself. Equal texts share one entry, so a second take fails
// unless the text was analysed again in between.
bool TakeRowAnalysis(std::string_view text, std::vector<AnalyzedTerm>* terms) {
  RowAnalyses& kept = ThreadRowAnalyses();
  // Saves building a key string when nothing is kept.
  if (kept.by_text.empty()) return false;
  const auto found = kept.by_text.find(std::string(text));
  if (found == kept.by_text.end()) return false;
  *terms = std::move(found->second);
  // The size is read from the stored key, so this has to come before the erase.
  kept.bytes -= found->first.size();
  kept.by_text.erase(found);
  return true;
}

// Leaves the entry in place, so a later TakeRowAnalysis on this thread can still find it. After a
// take, the text is analysed afresh and kept again.
std::vector<std::string> RowTerms(std::string_view text) {
  RowAnalyses& kept = ThreadRowAnalyses();
  if (!kept.by_text.empty()) {
    const auto found = kept.by_text.find(std::string(text));
    if (found != kept.by_text.end()) {
      std::vector<std::string> terms;
      terms.reserve(found->second.size());
      for (const AnalyzedTerm& term : found->second) terms.push_back(term.term);
      return terms;
    }
  }
  return AnalyzeRowText(text);
}

// Neither reads nor fills the kept row analyses, so texts analysed here cannot push out those
// waiting to be taken. The local result is not needed afterwards, so its terms are moved out.
std::vector<std::string> AnalyzeToTerms(std::string_view text) {
  std::vector<AnalyzedTerm> analyzed = AnalyzeOnThisThread(text);
  std::vector<std::string> terms;
  terms.reserve(analyzed.size());
  for (AnalyzedTerm& term : analyzed) terms.push_back(std::move(term.term));
  return terms;
}

}  // namespace tarnwick::local_gateway
