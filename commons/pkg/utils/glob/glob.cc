/*
 * Compiles a glob into a graph of states and matches text by walking sets of those states. Parser
 * turns the pattern into a tree of nodes and appends character classes to a vector owned by Impl.
 * Build links the nodes into states that all lead to one match state, and ChooseFastForm spots
 * patterns that a plain comparison can answer. Match then either compares directly or calls Run,
 * which moves the live states on by one character at a time. Pattern and text must be decoded
 * alike, so both the parser and the bytes flag follow the same syntax argument.
 */
#include "commons/pkg/utils/glob/glob.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/utf8.h"

namespace vantora::glob {
namespace {

// Bytes that are not valid UTF-8 stand for themselves, mapped into the
// surrogate range that valid text never decodes to.
constexpr char32_t kLoneByteBase = 0xDC00;
// Braces nest at most this deep; deeper ones are refused at compile time.
constexpr int kMaxNesting = 32;

// One character or byte, with the number of input bytes it took; callers add len to their position
// to move on.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One byte as a code point: bytes past ASCII take the lone-byte form, so
// that they encode back to themselves and order as bytes do.
Decoded DecodeByte(std::string_view s, std::size_t i) {
  // Where char is signed, a byte past 0x7F would be negative without this cast. With it, 0xE9 is
  // 233 and becomes 0xDCE9, above every ASCII value.
  const auto b = static_cast<unsigned char>(s[i]);
  return {b < 0x80 ? char32_t{b} : kLoneByteBase + b, 1};
}

// A code point of the text; bytes that are not valid UTF-8 take the
// lone-byte form one by one.
Decoded DecodeUtf8(std::string_view s, std::size_t i) {
  const Utf8Char c = vantora::DecodeUtf8(s, i);
  return c.valid ? Decoded{c.cp, c.len} : DecodeByte(s, i);
}

// Undoes the decoding: 0xDC00 to 0xDCFF give back their single byte, so 0xDCE9 is written as 0xE9.
// The fast forms depend on this, because they compare the literal with the raw text.
void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp >= kLoneByteBase && cp < kLoneByteBase + 0x100) {
    out += static_cast<char>(cp - kLoneByteBase);
  } else {
    AppendUtf8(out, cp);
  }
}

Decoded Decode(std::string_view s, std::size_t i, bool bytes) {
  return bytes ? DecodeByte(s, i) : DecodeUtf8(s, i);
}

// The C locale's named classes, as ranges.
const std::vector<std::pair<char32_t, char32_t>>* NamedClass(std::string_view name) {
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;
  // Built on first use and never freed, so the pointers returned from here stay valid for the rest
  // of the program.
  static const auto* const kClasses = new std::vector<std::pair<std::string_view, Ranges>>{
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"blank", {{' ', ' '}, {'\t', '\t'}}},
      {"cntrl", {{0, 31}, {127, 127}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{33, 126}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{32, 126}}},
      {"punct", {{33, 47}, {58, 64}, {91, 96}, {123, 126}}},
      {"space", {{9, 13}, {32, 32}}},
      {"upper", {{'A', 'Z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& [n, ranges] : *kClasses) {
    if (n == name) return &ranges;
  }
  return nullptr;
}

// kSplit and kMatch read no character. The parser makes no kMatch node; that kind exists only
// among the states.
enum class Kind : std::uint8_t { kChar, kClass, kSingle, kStar, kSplit, kMatch };

// Both ends of a range belong to it. A backwards range contains nothing, so negating it accepts
// everything: for "m" in "[!z-a]" the range test is false and the result true.
struct CharClass {
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool Contains(char32_t c) const {
    const bool in = std::any_of(ranges.begin(), ranges.end(),
                                [c](const auto& r) { return r.first <= c && c <= r.second; });
    return in != negate;
  }
};

struct Node;
using Seq = std::vector<Node>;
// Which fields count depends on kind: c for kChar, klass (an index into the class vector) for
// kClass, cross for kStar and alts for kSplit.
struct Node {
  Kind kind = Kind::kChar;
  bool cross = false;  // a star that crosses separators
  char32_t c = 0;
  int klass = -1;
  std::vector<Seq> alts;
};

// Recursive descent with a single cursor, pos_, which each successful read leaves just after what
// it consumed. The cursor is not reset, so one Parser serves one Parse call. The pattern's text
// and the class vector are borrowed and must outlive it.
class Parser {
 public:
  Parser(std::string_view pattern, std::vector<CharClass>& classes, bool has_separators,
         Syntax syntax)
      : p_(pattern),
        classes_(classes),
        has_separators_(has_separators),
        file_name_(syntax == Syntax::kFileName),
        posix_(syntax == Syntax::kPosix) {}

  Result<Seq> Parse() { return ParseSeq(0, /*in_alt=*/false); }

 private:
  // Reads to the end of the pattern or, inside braces, to a "," or "}" that it leaves for the
  // caller to consume. At the top level these two are ordinary characters, so "a,b}" is four
  // literals.
  Result<Seq> ParseSeq(int depth, bool in_alt) {
    Seq seq;
    while (pos_ < p_.size()) {
      const char ch = p_[pos_];
      if (in_alt && (ch == ',' || ch == '}')) return seq;
      const bool alternatives = !file_name_ && !posix_;
      Node node;
      if (ch == '\\') {
        ++pos_;
        if (pos_ >= p_.size()) return std::unexpected(Errorf("pattern ends with an escape"));
        const Decoded d = Decode(p_, pos_, posix_);
        pos_ += d.len;
        node.c = d.cp;
      } else if (ch == '*') {
        ++pos_;
        node.kind = Kind::kStar;
        node.cross = !has_separators_;
        // A second star makes the run cross separators in the extended syntax only; elsewhere the
        // pair acts as one star. Two stars at most are taken here, so "***" becomes "**" followed
        // by "*".
        if (pos_ < p_.size() && p_[pos_] == '*') {
          ++pos_;
          node.cross = !(file_name_ || posix_) || !has_separators_;
        }
      } else if (ch == '?') {
        ++pos_;
        node.kind = Kind::kSingle;
      } else if (ch == '[' && posix_) {
        ++pos_;
        auto klass = ParsePosixClass();
        if (!klass) return std::unexpected(klass.error());
        if (*klass < 0) {
          node.c = '[';  // unclosed: the "[" is itself, and what follows is read again
        } else {
          node.kind = Kind::kClass;
          node.klass = *klass;
        }
      } else if (ch == '[') {
        ++pos_;
        auto klass = ParseClass();
        if (!klass) return std::unexpected(klass.error());
        node.kind = Kind::kClass;
        node.klass = *klass;
      } else if (ch == '{' && alternatives) {
        // Depth starts at 0, so 32 nested braces pass and the 33rd is refused. This also bounds
        // the recursion here and in Build.
        if (depth + 1 > kMaxNesting) {
          return std::unexpected(Errorf("alternatives nest deeper than %d", kMaxNesting));
        }
        ++pos_;
        node.kind = Kind::kSplit;
        // Each pass reads one alternative and then consumes the "," or "}" that ended it. "{,x}"
        // therefore gives an empty sequence and "x", and "{}" gives a single empty one.
        while (true) {
          auto alt = ParseSeq(depth + 1, /*in_alt=*/true);
          if (!alt) return alt;
          node.alts.push_back(std::move(*alt));
          if (pos_ >= p_.size()) return std::unexpected(Errorf("unclosed '{'"));
          if (p_[pos_++] == '}') break;
        }
      } else {
        const Decoded d = Decode(p_, pos_, posix_);
        pos_ += d.len;
        node.c = d.cp;
      }
      seq.push_back(std::move(node));
    }
    if (in_alt) return std::unexpected(Errorf("unclosed '{'"));
    return seq;
  }

  // The caller must have checked that pos_ is inside the pattern. After a backslash the next
  // character is taken as it is, which is how "-" and "]" get into a file-name class.
  Result<char32_t> ClassChar() {
    if (p_[pos_] == '\\') {
      ++pos_;
      if (pos_ >= p_.size()) return std::unexpected(Errorf("unclosed '['"));
    } else if (file_name_ && (p_[pos_] == '-' || p_[pos_] == ']')) {
      return std::unexpected(Errorf("unescaped %q in character class", std::string(1, p_[pos_])));
    }
    const Decoded d = DecodeUtf8(p_, pos_);
    pos_ += d.len;
    return d.cp;
  }

  // Starts just after the "[". The negation mark is "^" for file names and "!" for the extended
  // syntax, where "[^a]" is a class holding "^" and "a".
  Result<int> ParseClass() {
    CharClass klass;
    if (pos_ < p_.size() && p_[pos_] == (file_name_ ? '^' : '!')) {
      klass.negate = true;
      ++pos_;
    }
    while (true) {
      if (pos_ >= p_.size()) return std::unexpected(Errorf("unclosed '['"));
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      auto lo = ClassChar();
      if (!lo) return std::unexpected(lo.error());
      char32_t hi = *lo;
      // In the extended syntax a "-" right before "]" is a member, so "[a-]" holds "a" and "-". In
      // a file-name pattern it starts a range, and ClassChar then refuses the "]".
      const bool range = file_name_
                             ? pos_ < p_.size() && p_[pos_] == '-'
                             : pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']';
      if (range) {
        ++pos_;
        if (pos_ >= p_.size()) return std::unexpected(Errorf("unclosed '['"));
        auto end = ClassChar();
        if (!end) return std::unexpected(end.error());
        hi = *end;
        // A backwards file-name range is kept: it matches nothing.
        if (hi < *lo && !file_name_) {
          return std::unexpected(Errorf("invalid range in character class"));
        }
      }
      klass.ranges.emplace_back(*lo, hi);
    }
    // A "]" closes the class even in first place, so "[]" and a negated class without members end
    // here.
    if (klass.ranges.empty()) return std::unexpected(Errorf("empty character class"));
    classes_.push_back(std::move(klass));
    return static_cast<int>(classes_.size() - 1);
  }

  // One member of a POSIX class at pos_, "\" escapes and one-character
  // collating elements included.
  Result<char32_t> PosixMember() {
    if (p_[pos_] == '\\') {
      ++pos_;
      // An error and not an unclosed "[": "[a\" is refused, while "[a" is read as two literals.
      if (pos_ >= p_.size()) return std::unexpected(Errorf("pattern ends with an escape"));
    } else if (p_[pos_] == '[' && pos_ + 1 < p_.size() &&
               (p_[pos_ + 1] == '.' || p_[pos_ + 1] == '=')) {
      // "[.c.]" and "[=c=]": in the C locale only one character is known.
      const char delim = p_[pos_ + 1];
      // The element is five bytes long: "[", the delimiter, the character, the delimiter again and
      // "]". The length is tested first, so the later indexes stay inside the pattern.
      if (pos_ + 4 >= p_.size() || p_[pos_ + 3] != delim || p_[pos_ + 4] != ']') {
        return std::unexpected(Errorf("unknown collating element"));
      }
      const char32_t c = DecodeByte(p_, pos_ + 2).cp;
      pos_ += 5;
      return c;
    }
    const Decoded d = DecodeByte(p_, pos_);
    pos_ += d.len;
    return d.cp;
  }

  // A POSIX bracket expression after its "[": the class's index, -1 when the
  // pattern ends before the class closes (the "[" is then an ordinary
  // character and pos_ is back after it).
  Result<int> ParsePosixClass() {
    const std::size_t open = pos_;
    // Going back to just after the "[" lets the would-be members be parsed again as ordinary
    // pattern: "[a" becomes the literals "[" and "a". The half-read class was not yet added to
    // classes_, so nothing has to be undone.
    const auto unclosed = [&]() -> Result<int> {
      pos_ = open;
      return -1;
    };
    CharClass klass;
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      klass.negate = true;
      ++pos_;
    }
    for (bool first = true;; first = false) {
      if (pos_ >= p_.size()) return unclosed();
      // The first member may be "]", also after a negation mark: "[]a]" holds "]" and "a", and
      // "[!]]" is everything but "]".
      if (p_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      if (p_[pos_] == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        // A name of lower-case letters up to ":]"; anything else makes the
        // "[" an ordinary member.
        constexpr std::size_t kMaxClassName = 256;
        std::size_t end = pos_ + 2;
        while (end < p_.size() && end - pos_ - 2 < kMaxClassName && p_[end] >= 'a' &&
               p_[end] < 'z') {
          ++end;
        }
        if (end + 1 < p_.size() && p_[end] == ':' && p_[end + 1] == ']') {
          const auto* ranges = NamedClass(p_.substr(pos_ + 2, end - pos_ - 2));
          if (ranges == nullptr) return std::unexpected(Errorf("unknown character class"));
          klass.ranges.insert(klass.ranges.end(), ranges->begin(), ranges->end());
          pos_ = end + 2;
          continue;
        }
        if (end - pos_ - 2 >= kMaxClassName) {
          return std::unexpected(Errorf("unknown character class"));
        }
        // Only the "[" is consumed, and the ":" is read as a member on the next pass. "[[:alpha]]"
        // is thus a class of "[", ":" and the letters of "alpha", followed by a literal "]", and
        // matches "a]".
        klass.ranges.emplace_back('[', '[');
        ++pos_;
        continue;
      }
      auto lo = PosixMember();
      if (!lo) return std::unexpected(lo.error());
      char32_t hi = *lo;
      // A "-" before "]" is a member, but one that ends the pattern counts as an unfinished range
      // and is refused. In "[a-c-e]" the second "-" is read as a new member after the range "a-c",
      // so "-" and "e" match and "d" does not.
      if (pos_ < p_.size() && p_[pos_] == '-' && (pos_ + 1 == p_.size() || p_[pos_ + 1] != ']')) {
        ++pos_;
        if (pos_ >= p_.size()) return std::unexpected(Errorf("pattern ends in a range"));
        auto end = PosixMember();
        if (!end) return std::unexpected(end.error());
        hi = *end;  // a backwards range is kept: it matches nothing
      }
      klass.ranges.emplace_back(*lo, hi);
    }
    classes_.push_back(std::move(klass));
    return static_cast<int>(classes_.size() - 1);
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  std::vector<CharClass>& classes_;
  bool has_separators_;
  bool file_name_;
  bool posix_;
};

// One step of the graph. The links next and alts are indexes into Impl::states; a kSplit state
// goes on through alts alone, and the match state goes nowhere, so both leave next at -1.
struct State {
  Kind kind = Kind::kMatch;
  bool cross = false;
  char32_t c = 0;
  int klass = -1;
  int next = -1;
  std::vector<int> alts;
};

}  // namespace

// Filled in by Compile and afterwards held through a pointer to const. States and classes are
// referred to by index, because their vectors may move the elements while they grow.
struct Glob::Impl {
  enum class Fast { kNone, kLiteral, kPrefix };

  std::string pattern;
  std::vector<char32_t> separators;
  std::vector<CharClass> classes;
  std::vector<State> states;
  int start = 0;
  int match = 0;
  Fast fast = Fast::kNone;
  std::string literal;  // the whole pattern or its prefix, for the fast forms
  bool bytes = false;   // POSIX patterns read bytes, not characters

  // Without separators this is false for every character, so "?" then accepts any one.
  bool IsSeparator(char32_t c) const {
    return std::find(separators.begin(), separators.end(), c) != separators.end();
  }

  int Add(State s) {
    states.push_back(std::move(s));
    return static_cast<int>(states.size() - 1);
  }

  // Returns the entry state of `seq`, where `cont` is the state that follows it. Working from the
  // last node to the first means each state's successor already exists: for "a?" the match state
  // is 0, "?" becomes 1 with next 0, and "a" becomes 2 with next 1. An empty sequence returns
  // `cont` itself, so an empty alternative leads straight past the braces.
  int Build(const Seq& seq, int cont) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
      if (it->kind == Kind::kSplit) {
        State split;
        split.kind = Kind::kSplit;
        // Every alternative is built towards the same `cont`, which is how they meet again after
        // the "}"; it is replaced only when all are built.
        for (const Seq& alt : it->alts) split.alts.push_back(Build(alt, cont));
        cont = Add(std::move(split));
      } else {
        State s;
        s.kind = it->kind;
        s.cross = it->cross;
        s.c = it->c;
        s.klass = it->klass;
        s.next = cont;
        cont = Add(std::move(s));
      }
    }
    return cont;
  }

  // Recognizes literals alone, or literals and one final star that crosses separators. "libs-*"
  // without separators becomes the prefix "libs-"; with "/" as separator it needs the full walk,
  // since the rest of the text must be searched for slashes. A lone "*" that crosses gives an
  // empty prefix, which every text has.
  void ChooseFastForm(const Seq& seq) {
    std::size_t chars = 0;
    while (chars < seq.size() && seq[chars].kind == Kind::kChar) ++chars;
    std::string text;
    for (std::size_t i = 0; i < chars; ++i) EncodeUtf8(seq[i].c, text);
    if (chars == seq.size()) {
      fast = Fast::kLiteral;
      literal = std::move(text);
    } else if (chars + 1 == seq.size() && seq[chars].kind == Kind::kStar && seq[chars].cross) {
      fast = Fast::kPrefix;
      literal = std::move(text);
    }
  }

  // Adds `s` and every state reachable from it without reading a character.
  // A state is marked when it is pushed, so the stack never holds more than
  // the number of states.
  void Close(int s, std::uint64_t* set, int* stack) const {
    auto mark = [set](int x) {
      // State x lives in bit x % 64 of word x / 64: state 70 is bit 6 of word 1.
      std::uint64_t& word = set[x >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (x & 63);
      if (word & bit) return false;
      word |= bit;
      return true;
    };
    int top = 0;
    if (mark(s)) stack[top++] = s;
    while (top > 0) {
      const State& st = states[static_cast<std::size_t>(stack[--top])];
      if (st.kind == Kind::kSplit) {
        for (int a : st.alts) {
          if (mark(a)) stack[top++] = a;
        }
      } else if (st.kind == Kind::kStar) {
        // A star may match nothing, so what follows it is live as soon as the star is.
        if (mark(st.next)) stack[top++] = st.next;
      }
    }
  }

  // `cur` holds the states live before a character and `nxt` those live after it. Each state is
  // visited at most once per character, however many ways lead to it, so there is no backtracking.
  bool Run(std::string_view text) const {
    const std::size_t n = states.size();
    const std::size_t words = (n + 63) / 64;
    // Eight words hold 512 states, so patterns up to that size match without heap allocation.
    constexpr std::size_t kInlineWords = 8;
    std::uint64_t inline_sets[2 * kInlineWords];
    int inline_stack[64 * kInlineWords + 1];
    std::vector<std::uint64_t> heap_sets;
    std::vector<int> heap_stack;
    std::uint64_t* cur = inline_sets;
    std::uint64_t* nxt = inline_sets + kInlineWords;
    int* stack = inline_stack;
    if (words > kInlineWords) {
      heap_sets.assign(2 * words, 0);
      heap_stack.assign(n + 1, 0);
      cur = heap_sets.data();
      nxt = heap_sets.data() + words;
      stack = heap_stack.data();
    }
    // The inline arrays start uninitialized, so the words in use must be cleared before Close
    // tests their bits.
    std::fill(cur, cur + words, 0);
    Close(start, cur, stack);
    for (std::size_t i = 0; i < text.size();) {
      const Decoded d = bytes ? DecodeByte(text, i) : DecodeUtf8(text, i);
      i += d.len;
      // After a swap this still holds the set from an earlier character, and its old bits would
      // revive dead states.
      std::fill(nxt, nxt + words, 0);
      bool any = false;
      for (std::size_t w = 0; w < words; ++w) {
        // `bits & (bits - 1)` drops the lowest set bit, as 1100 becomes 1000, so the loop visits
        // only live states. It stops at zero, for which __builtin_ctzll is undefined.
        for (std::uint64_t bits = cur[w]; bits != 0; bits &= bits - 1) {
          const int s = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
          const State& st = states[static_cast<std::size_t>(s)];
          switch (st.kind) {
            case Kind::kChar:
              if (st.c == d.cp) Close(st.next, nxt, stack), any = true;
              break;
            case Kind::kClass:
              if (classes[static_cast<std::size_t>(st.klass)].Contains(d.cp)) {
                Close(st.next, nxt, stack);
                any = true;
              }
              break;
            case Kind::kSingle:
              if (!IsSeparator(d.cp)) Close(st.next, nxt, stack), any = true;
              break;
            case Kind::kStar:
              // The star goes on to itself, and Close adds its successor too, so the next
              // character can extend the run or end it.
              if (st.cross || !IsSeparator(d.cp)) Close(s, nxt, stack), any = true;
              break;
            // Close puts these in the set as well, but they take no character. A match state
            // reached too early is dropped here when more text follows, which is why only whole
            // texts match.
            case Kind::kSplit:
            case Kind::kMatch:
              break;
          }
        }
      }
      // An empty set cannot come back to life, so the rest of the text need not be read.
      if (!any) return false;
      std::swap(cur, nxt);
    }
    return (cur[match >> 6] >> (match & 63)) & 1;
  }
};

Result<Glob> Glob::Compile(std::string_view pattern, std::string_view separators, Syntax syntax) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->bytes = syntax == Syntax::kPosix;
  for (std::size_t i = 0; i < separators.size();) {
    const Decoded d = DecodeUtf8(separators, i);
    impl->separators.push_back(d.cp);
    i += d.len;
  }
  // The parser views the copy in `impl`, and the pattern must be parsed before any state is built,
  // since Build works from the finished tree.
  Parser parser(impl->pattern, impl->classes, !impl->separators.empty(), syntax);
  auto seq = parser.Parse();
  if (!seq) return std::unexpected(seq.error());
  // Comes first because Build needs a state to lead to; this makes the match state number 0, also
  // for an empty pattern.
  impl->match = impl->Add(State{});
  impl->start = impl->Build(*seq, impl->match);
  impl->ChooseFastForm(*seq);
  return Glob(std::move(impl));
}

// The fast forms compare bytes without decoding. Run keeps its sets in local variables, so
// matching leaves the Glob unchanged.
bool Glob::Match(std::string_view text) const {
  switch (impl_->fast) {
    case Impl::Fast::kLiteral:
      return text == impl_->literal;
    case Impl::Fast::kPrefix:
      return text.starts_with(impl_->literal);
    case Impl::Fast::kNone:
      break;
  }
  return impl_->Run(text);
}

const std::string& Glob::Pattern() const { return impl_->pattern; }

}  // namespace vantora::glob
