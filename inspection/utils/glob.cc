// collect_files: the glob matcher and the walk below a root.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "utils/files.h"
#include "utils/strings.h"

namespace inspection {

namespace {

// The three refusals of compile: "a***" ends in the first, "a**" and "**a" in the second, an
// unclosed "[ab" in the third.
constexpr const char* kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kRecursiveWildcards = "recursive wildcards must form a single path component";
constexpr const char* kInvalidRange = "invalid range pattern";

// Both ends belong to the range: a single character c is stored as {c, c}, and a reversed range
// such as "z-a" contains nothing.
struct CharRange {
  char32_t low;
  char32_t high;
};

// One step of a compiled pattern. `c` has a meaning only for Char, `set` only for AnyWithin and
// AnyExcept.
struct Token {
  enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept } kind;
  char32_t c = 0;
  std::vector<CharRange> set;

  bool is_sequence() const { return kind == Kind::AnySequence || kind == Kind::AnyRecursiveSequence; }

  bool matches_one(char32_t x) const {
    const auto in_set = [&] {
      return std::any_of(set.begin(), set.end(), [&](const CharRange& r) { return r.low <= x && x <= r.high; });
    };
    switch (kind) {
      case Kind::Char: return x == c;
      case Kind::AnyChar: return true;
      case Kind::AnyWithin: return in_set();
      case Kind::AnyExcept: return !in_set();
      // Sequences take a run of characters, not one; Pattern::matches handles them before it asks
      // here.
      default: return false;
    }
  }
};

// `recursive` is set once compile has met a "**". In a single path component, which holds no "/",
// that means the component is "**" and nothing else.
struct Pattern {
  std::vector<Token> tokens;
  bool recursive = false;

  // The text of a pattern without any wildcard.
  std::optional<std::string> literal() const {
    // Any token but Char ends the attempt, even a set of one character: "[a]" is found by listing
    // the directory, not by lookup. An empty pattern gives an empty string, not nullopt.
    std::u32string text;
    for (const Token& token : tokens) {
      if (token.kind != Token::Kind::Char) return std::nullopt;
      text += token.c;
    }
    std::string out;
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
  }

  // Whether a whole name matches; "*" may match names beginning with ".".
  bool matches(const std::u32string& name) const {
    // Greedy matching with one point of return. A sequence first takes nothing; on a later
    // mismatch it takes one character more and the tokens after it are tried again. "*ab" on
    // "aab": "a" fits at 0, "b" fails at 1, so the star takes the first "a" and "ab" fits from 1.
    size_t t = 0, n = 0;
    size_t star = std::u32string::npos, star_n = 0;
    while (n < name.size()) {
      if (t < tokens.size() && tokens[t].is_sequence()) {
        star = t++;
        star_n = n;
      } else if (t < tokens.size() && tokens[t].matches_one(name[n])) {
        ++t;
        ++n;
      } else if (star != std::u32string::npos) {
        // Going back to the latest sequence is enough: the tokens before it already matched as
        // early as they could, so a longer run for an earlier sequence would gain nothing.
        t = star + 1;
        n = ++star_n;
      } else {
        return false;
      }
    }
    while (t < tokens.size() && tokens[t].is_sequence()) ++t;
    // Sequences left at the end may stand for nothing, so "a*" matches "a"; any other token left
    // over means that the name is too short.
    return t == tokens.size();
  }
};

std::vector<CharRange> parse_set(std::u32string_view s) {
  std::vector<CharRange> set;
  for (size_t i = 0; i < s.size();) {
    // A "-" makes a range only with a character on both sides: "a-z" is one range, "a-" is the two
    // characters "a" and "-", and "a-c-e" is the range a to c, then "-" and "e".
    if (i + 3 <= s.size() && s[i + 1] == U'-') {
      set.push_back({s[i], s[i + 2]});
      i += 3;
    } else {
      set.push_back({s[i], s[i]});
      i += 1;
    }
  }
  return set;
}

// Compiles a glob; on a syntax error returns the error message with the position in characters.
Result<Pattern> compile(const std::u32string& chars) {
  const auto syntax_error = [](size_t position, const char* reason) {
    return Error("Pattern syntax error near position " + std::to_string(position) + ": " + reason);
  };
  Pattern pattern;
  size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'?') {
      pattern.tokens.push_back({Token::Kind::AnyChar, 0, {}});
      ++i;
    } else if (c == U'*') {
      // The whole run of stars is counted before it is judged: one is a plain sequence, two are
      // recursive, three or more are refused at the third star.
      const size_t old = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const size_t count = i - old;
      if (count > 2) return syntax_error(old + 2, kWildcards);
      if (count == 1) {
        pattern.tokens.push_back({Token::Kind::AnySequence, 0, {}});
        continue;
      }
      // "**" only as a whole path component.
      if (!(i == 2 || chars[i - count - 1] == U'/')) return syntax_error(old - 1, kRecursiveWildcards);
      if (i < chars.size() && chars[i] == U'/')
        ++i;
      else if (i != chars.size())
        return syntax_error(i, kRecursiveWildcards);
      const size_t n = pattern.tokens.size();
      if (!(n > 1 && pattern.tokens[n - 1].kind == Token::Kind::AnyRecursiveSequence)) {
        pattern.recursive = true;
        pattern.tokens.push_back({Token::Kind::AnyRecursiveSequence, 0, {}});
      }
    } else if (c == U'[') {
      const std::u32string_view view(chars);
      // The search for "]" starts after the first character of the set, so a "]" in that place is
      // a member: "[]]" and "[!]]" are complete sets, while "[]" and "[!]" are refused.
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        const size_t close = view.find(U']', i + 3);
        if (close != std::u32string_view::npos) {
          pattern.tokens.push_back({Token::Kind::AnyExcept, 0, parse_set(view.substr(i + 2, close - (i + 2)))});
          i = close + 1;
          continue;
        }
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        const size_t close = view.find(U']', i + 2);
        if (close != std::u32string_view::npos) {
          pattern.tokens.push_back({Token::Kind::AnyWithin, 0, parse_set(view.substr(i + 1, close - (i + 1)))});
          i = close + 1;
          continue;
        }
      }
      return syntax_error(i, kInvalidRange);
    } else {
      pattern.tokens.push_back({Token::Kind::Char, c, {}});
      ++i;
    }
  }
  return pattern;
}

// The directories whose entries a recursive component has listed on the way to a path, so that a
// symbolic link back to one of them is not walked again and again.
struct Listed {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const Listed> up;
};
using ListedChain = std::shared_ptr<const Listed>;

// Marks an entry that has passed every component. No component can have this index, the largest
// size_t.
constexpr size_t kMatched = static_cast<size_t>(-1);

// A path still to be judged: `index` is the component its last name is tested against, `listed`
// the directories recursive components have listed above it.
struct Todo {
  std::string path;
  size_t index;  // the component to match next, or kMatched
  ListedChain listed;
};

// Uses stat, so a symbolic link to a directory counts as one. `st` also gives fill the device and
// inode it needs to recognise loops.
bool stat_dir(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode); }

bool is_dir(const std::string& path) {
  struct stat st;
  return stat_dir(path, &st);
}

std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches the components against the file system with an explicit stack instead of recursion. fill
// pushes candidates, run pops one, tests it, and either records it or calls fill for the next
// component.
class Walk {
 public:
  Walk(std::vector<Pattern> components, bool require_dir)
      : components_(std::move(components)), require_dir_(require_dir) {}

  std::vector<std::string> run(const std::string& scope) {
    std::vector<std::string> matches;
    if (components_.empty()) return matches;
    fill(0, scope, nullptr);
    while (!todo_.empty()) {
      Todo entry = std::move(todo_.back());
      todo_.pop_back();
      if (entry.index == kMatched) {
        if (!require_dir_ || is_dir(entry.path)) matches.push_back(entry.path);
        continue;
      }
      size_t index = entry.index;
      if (components_[index].recursive) {
        // Neighbouring "**" components mean the same as one, so the walk goes on from the last of
        // them.
        size_t next = index;
        while (next + 1 < components_.size() && components_[next + 1].recursive) ++next;
        const bool last = next == components_.size() - 1;
        if (is_dir(entry.path)) {
          fill(next, entry.path, entry.listed);
          // A final "**" yields directories only; files reaching it are dropped.
          if (last) {
            matches.push_back(entry.path);
            continue;
          }
        } else if (last) {
          continue;
        }
        index = next + 1;
      }
      if (!components_[index].matches(to_code_points(file_name(entry.path)))) continue;
      if (index == components_.size() - 1) {
        if (!require_dir_ || is_dir(entry.path)) matches.push_back(entry.path);
      } else {
        fill(index + 1, entry.path, entry.listed);
      }
    }
    return matches;
  }

 private:
  static std::string join(const std::string& path, const std::string& name) {
    // Keeps the start directory out of the results: "." and "src" give "src", while "/" and "usr"
    // give "/usr".
    if (path == ".") return name;
    if (name.empty()) return path;
    return path.back() == '/' ? path + name : path + "/" + name;
  }

  // Queues what component `index` can match below `path`. Components without a wildcard are followed
  // in this loop, one name each, so that a long pattern never deepens the stack.
  void fill(size_t index, std::string path, const ListedChain& listed) {
    struct stat st;
    bool dir = stat_dir(path, &st);
    while (const auto literal = components_[index].literal()) {
      // No wildcard: only this one name can match, so it is looked up directly.
      const bool special = *literal == "." || *literal == ".." || literal->empty();
      std::string next = join(path, *literal);
      struct stat next_st;
      // "." , ".." and an empty name exist wherever the path is a directory. Other names need a
      // successful stat, so a dangling symbolic link is not found by its literal name, though a
      // wildcard lists it.
      if (!(special ? dir : stat(next.c_str(), &next_st) == 0)) return;
      if (index + 1 == components_.size()) {
        // Queued rather than recorded at once, so that run applies the directory requirement in
        // one place.
        todo_.push_back({std::move(next), kMatched, listed});
        return;
      }
      ++index;
      path = std::move(next);
      dir = stat_dir(path, &st);
    }
    const Pattern& pattern = components_[index];
    if (!dir) return;
    if (pattern.recursive) {
      // A directory already listed above this path is a loop, for example "a/loop" linking back to
      // "a". The check covers ancestors only, so one directory reached through two separate
      // branches is walked in both.
      for (const Listed* l = listed.get(); l != nullptr; l = l->up.get())
        if (l->dev == st.st_dev && l->ino == st.st_ino) return;
    }
    DIR* handle = opendir(path.c_str());
    if (handle == nullptr) return;
    std::vector<std::string> names;
    bool failed = false;
    while (true) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart. After an error the names read so far are dropped too.
      errno = 0;
      const dirent* entry = readdir(handle);
      if (entry == nullptr) {
        failed = errno != 0;
        break;
      }
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    if (failed) return;
    // Descending, because run pops from the back: the smallest name comes out first, and its own
    // entries go on top of its siblings.
    std::sort(names.begin(), names.end(), std::greater<>());
    const ListedChain chain =
        pattern.recursive ? std::make_shared<const Listed>(Listed{st.st_dev, st.st_ino, listed}) : listed;
    for (const std::string& name : names) todo_.push_back({join(path, name), index, chain});
  }

  std::vector<Pattern> components_;
  bool require_dir_;
  std::vector<Todo> todo_;
};

// The components of a path, without empty and "." ones.
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : split(path, '/')) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> collect_files(const std::string& root, const std::string& pattern,
                                               bool skip_directories) {
  // The pattern goes below the root with one "/" between them; an absolute pattern stands alone.
  std::string joined;
  if (root.empty() || (!pattern.empty() && pattern.front() == '/'))
    joined = pattern;
  else
    joined = root + (root.back() == '/' ? "" : "/") + pattern;
  // Tested on the joined text, so a root containing "../" is refused as well.
  if (joined.find("../") != std::string::npos) return Error("Do not use `../` in glob string.");

  // Compiled only for its errors, whose positions then count from the start of the joined text:
  // root "src" with "a**" reports position 4. The walk uses the separately compiled components
  // below.
  auto whole = compile(to_code_points(joined));
  if (!whole) return std::move(whole).error();

  const bool absolute = !joined.empty() && joined.front() == '/';
  std::string_view rest(joined);
  if (absolute) rest.remove_prefix(1);
  std::vector<std::string_view> parts;
  if (!rest.empty()) {
    parts = split(rest, '/');
    // Consecutive "/" mean one: empty components are dropped before the walk (one is kept where the
    // pattern holds nothing else, so that it still names the scope).
    const bool only_empty = std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); });
    std::erase_if(parts, [](std::string_view p) { return p.empty(); });
    if (only_empty && rest.size() > 1) parts.emplace_back();
  }
  std::vector<Pattern> components;
  for (std::string_view part : parts) {
    // Can still fail after the whole pattern passed: "[a/b]" is a valid set, but its component
    // "[a" is not closed.
    auto component = compile(to_code_points(part));
    if (!component) return std::move(component).error();
    components.push_back(std::move(*component));
  }

  const bool require_dir = !joined.empty() && joined.back() == '/';
  const std::vector<std::string> matches = Walk(std::move(components), require_dir).run(absolute ? "/" : ".");

  const std::vector<std::string_view> root_parts = normal_components(root);
  std::vector<std::string> relative;
  for (const std::string& match : matches) {
    if (skip_directories && is_dir(match)) continue;
    const std::vector<std::string_view> match_parts = normal_components(match);
    // Absoluteness must agree because normal_components drops the leading "/": "/srv/a" would
    // otherwise seem to lie below a relative root "srv".
    const bool below_root = (root.empty() || absolute == (root.front() == '/')) &&
                            match_parts.size() >= root_parts.size() &&
                            std::equal(root_parts.begin(), root_parts.end(), match_parts.begin());
    if (!below_root) {
      // Only an absolute pattern leaves the root: its matches keep their whole path.
      relative.push_back(match);
      continue;
    }
    std::string path;
    // Root "./src/" has the one component "src", so the match "src/lib/a.c" becomes "lib/a.c". A
    // match that is the root itself becomes an empty string.
    for (size_t k = root_parts.size(); k < match_parts.size(); ++k) {
      if (!path.empty()) path += '/';
      path += match_parts[k];
    }
    relative.push_back(std::move(path));
  }
  return relative;
}

}  // namespace inspection
