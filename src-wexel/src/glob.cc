#include "glob.h"

namespace appctx {
namespace {

// Matches one class starting at pattern[i] == '['; returns the index after ']' and whether `c`
// is in the class. The pattern was validated by Glob::parse.
std::size_t match_class(std::string_view p, std::size_t i, char c, bool& hit) {
  ++i;  // '['
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\' && i + 3 < p.size()) {
        hi = p[i + 3];
        ++i;
      }
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
    ++i;
  }
  hit = found != negate;
  return i + 1;  // past ']'
}

// Index after a class that starts at p[i] == '[', or npos when it is not closed.
std::size_t class_end(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  bool first = true;
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    if (p[i] == '\\') ++i;
    ++i;
  }
  return i < p.size() ? i + 1 : std::string_view::npos;
}

}  // namespace

std::optional<Glob> Glob::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return std::nullopt;
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t end = class_end(pattern, i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end - 1;
    }
  }
  return Glob(std::string(pattern));
}

bool Glob::matches(std::string_view text) const {
  std::string_view p = pattern_;
  // Iterative matching with one backtrack point for the last '*': linear in practice and
  // never recursive, so hostile labels cannot blow the stack.
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      bool ok = false;
      std::size_t next = pi + 1;
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        next = match_class(p, pi, text[ti], ok);
      } else if (p[pi] == '\\') {
        ok = p[pi + 1] == text[ti];
        next = pi + 2;
      } else {
        ok = p[pi] == text[ti];
      }
      if (ok) {
        pi = next;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace appctx
