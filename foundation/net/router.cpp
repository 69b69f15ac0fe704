/*
 * Routes requests to handlers by patterns such as "GET host/a/{id}". Registration parses a pattern
 * into segments and refuses it when it shares requests with an existing one of the same host and
 * neither is the more specific. That refusal lets a lookup find the one best match in a single
 * scan, whatever the order of registration. Serving then redirects, runs the handler with the
 * wildcard values set on the request, or answers 404 or 405. One mutex guards the pattern list and
 * is released before a handler runs.
 */
#include "foundation/net/router.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "foundation/base/strings.h"

namespace corvalt::net {

namespace {

// One piece of a pattern's path. "/a/{id}/{rest...}" parses to the literal "a", the wildcard "id"
// and the multi wildcard "rest"; a trailing "/" becomes a multi wildcard without a name.
struct Segment {
  std::string s;  // literal text (decoded), or the wildcard's name; "/" for a trailing "{$}"
  bool wild = false;
  // Takes the whole rest of the path. The parser sets it only together with wild and only on the
  // last segment.
  bool multi = false;
};

// Read from the first pattern to the second: kMoreGeneral means the first matches all that the
// second does, and more. kOverlaps means they share requests while each also has some of its own.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// The same relation with the two patterns swapped; the other three values are symmetric.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// How the sets of requests of two patterns relate, given the relation found so far along one
// dimension (method, a path segment) and the relation along the next.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      // "/{x}/b" against "/a/{y}" is more general in the first segment and more specific in the
      // second: both match "/a/b", yet neither contains the other.
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

// The value 0 to 15, or -1 for a character that is no hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment; a malformed escape stays as it is.
std::string PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: "%41" becomes "A", while "%4" and "%zz" are copied through
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Lexical clean-up of a slash-separated path: no empty, "." or ".." segments, leading "/".
std::string CleanSegments(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // At the root there is nothing to remove, so ".." is dropped and the result cannot climb
      // above "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

// The canonical form of a request path; a trailing slash is kept.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withslash;
  withslash.reserve(p.size() + 1);
  if (p.front() != '/') withslash += '/';
  withslash += p;
  std::string np = CleanSegments(withslash);
  // CleanSegments loses the final slash, which matters to matching: "a//b/../c/" comes back as
  // "/a/c" and leaves here as "/a/c/".
  if (withslash.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// Checks method names. Bytes outside ASCII fail the range test whether char is signed or not.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // std::isalpha is undefined for negative values, which a plain char may hold.
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// "h:80" gives "h" and "[::1]:80" gives "[::1]"; a bare "::1" has more than one colon and is kept
// whole.
std::string StripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace

// A parsed pattern. Handle sets the handler before the pattern enters the list, where it is const,
// so a lookup's result can be used after the mutex is released.
struct ServeMux::Pattern {
  std::string text;
  std::string method;  // "" for any
  std::string host;    // "" for any
  std::vector<Segment> segments;
  std::shared_ptr<Handler> handler;

  bool LastMulti() const { return !segments.empty() && segments.back().multi; }

  // A GET pattern also serves HEAD; CompareMethods has to follow the same rule, or conflicts would
  // be judged wrongly.
  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches an escaped, clean path; collects wildcard values (decoded).
  bool MatchPath(std::string_view rest,
                 std::vector<std::pair<std::string, std::string>>* values) const {
    // At the start of each round the rest is empty or begins with "/". Segments are cut before
    // they are decoded, so "%2F" inside one does not split it.
    for (const Segment& seg : segments) {
      if (seg.multi) {
        // "/a/" does not match "/a": a multi wildcard needs at least the slash, though what
        // follows it may be empty.
        if (rest.empty()) return false;
        // With "/f/{p...}" and the path "/f/x/y", the rest is "/x/y" here and p becomes "x/y".
        if (!seg.s.empty() && values) values->emplace_back(seg.s, PathUnescape(rest.substr(1)));
        return true;
      }
      if (rest.empty()) return false;
      if (!seg.wild && seg.s == "/") return rest == "/";
      rest.remove_prefix(1);
      size_t j = rest.find('/');
      std::string_view s = rest.substr(0, j);
      rest = j == std::string_view::npos ? std::string_view{} : rest.substr(j);
      if (seg.wild) {
        // A single wildcard never matches the empty segment after a trailing slash.
        if (s.empty()) return false;
        if (values) values->emplace_back(seg.s, PathUnescape(s));
      } else if (PathUnescape(s) != seg.s) {
        return false;
      }
    }
    // Anything left over means the path is longer than the pattern: "/a" does not match "/a/".
    return rest.empty();
  }

  // A match that consumed no part of the path with an anonymous trailing slash: "/a/" matches
  // "/a/" exactly but "/a/b" only as a subtree.
  bool ExactMatch(std::string_view path) const {
    if (!LastMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // "/a/" has two segments and the path "/a/" two slashes, so they match exactly; "/a/b/" has
    // three slashes.
    return segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

using Pattern = ServeMux::Pattern;

// Splits the text into method, host and segments, and leaves the handler unset. The method ends at
// the first blank, the host at the first slash, and both may be absent.
Result<std::shared_ptr<Pattern>> ParsePattern(std::string_view text) {
  auto fail = [&](std::string_view why) { return Failf("parsing {}: {}", Quote(text), why); };
  auto pat = std::make_shared<Pattern>();
  pat->text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    pat->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Text that starts with a blank has an empty method and is refused here too.
    if (!IsToken(pat->method)) return fail(fmt::format("invalid method {}", Quote(pat->method)));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  pat->host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  if (pat->method != "CONNECT" && CleanPath(path) != path) {
    return fail("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string> names;
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    if (path.empty()) {
      pat->segments.push_back({"", true, true});
      break;
    }
    size_t j = path.find('/');
    std::string_view seg = path.substr(0, j);
    path = j == std::string_view::npos ? std::string_view{} : path.substr(j);
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      pat->segments.push_back({PathUnescape(seg), false, false});
      continue;
    }
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') {
      return fail("bad wildcard segment (must be whole segment)");
    }
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      // The loop stops at the first form that must come last, so a "{$}" or multi wildcard with
      // more path after it is an error.
      if (!path.empty()) return fail("{$} not at end");
      pat->segments.push_back({"/", false, false});
      break;
    }
    bool multi = false;
    if (name.size() >= 3 && name.substr(name.size() - 3) == "...") {
      multi = true;
      name.remove_suffix(3);
      if (!path.empty()) return fail("{...} wildcard not at end");
    }
    // An empty name is no identifier, so "{}" and "{...}" are refused as well.
    if (!IsIdentifier(name)) {
      return fail(fmt::format("bad wildcard name {}", Quote(name)));
    }
    if (!names.insert(std::string(name)).second) {
      return fail(fmt::format("duplicate wildcard name {}", Quote(name)));
    }
    pat->segments.push_back({std::string(name), true, multi});
  }
  return pat;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  // A single wildcard needs some text, so it shares no path with "{$}", which matches only the
  // bare final slash.
  if (s1.wild) return s2.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.wild) return s1.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a multi wildcard a pattern matches one fixed number of segments, so different counts
  // cannot meet.
  if (p1.segments.size() != p2.segments.size() && !p1.LastMulti() && !p2.LastMulti()) {
    return Rel::kDisjoint;
  }
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.segments.size() == p2.segments.size()) return rel;
  // Only a shorter pattern that ends in a multi wildcard can still cover the longer one.
  if (p1.segments.size() < p2.segments.size() && p1.LastMulti()) {
    // "/a/" against "/a/b/c": the first segments are equal, the multi wildcard covers "b", and it
    // covers the remaining "c" too.
    return Combine(rel, Rel::kMoreGeneral);
  }
  if (p2.segments.size() < p1.segments.size() && p2.LastMulti()) {
    return Combine(rel, Rel::kMoreSpecific);
  }
  // The shorter pattern has a fixed length that the longer one cannot match: "/a" and "/a/" share
  // no path.
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareMethodsAndPaths(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

// Patterns with different hosts may coexist because Best tries the request's own host first. "GET
// /{x}" and "/a" do conflict: the first has the narrower method, the second the narrower path, and
// GET "/a" fits both.
bool ConflictsWith(const Pattern& p1, const Pattern& p2) {
  if (p1.host != p2.host) return false;
  Rel r = CompareMethodsAndPaths(p1, p2);
  return r == Rel::kEquivalent || r == Rel::kOverlaps;
}

// Headers are set before WriteHeader, which fixes them. HEAD gets the same headers as GET but no
// body, and other methods get only the status and Location.
void Redirect(ResponseWriter& w, const Request& req, const std::string& location) {
  w.Header().Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (req.method == "GET") {
      (void)w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HTMLEscape(location)));
    }
    return;
  }
  w.WriteHeader(301);
}

}  // namespace

// A lookup's result. A redirect takes precedence: pattern may still be set beside it, but values
// are then left empty.
struct ServeMux::Match {
  std::shared_ptr<const Pattern> pattern;
  std::vector<std::pair<std::string, std::string>> values;
  std::string redirect;  // set when the request should be redirected there instead
};

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

// Parses before locking, then compares the new pattern with every registered one. On an error the
// list stays as it was.
Status ServeMux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (!handler) return Failf("parsing {}: nil handler", Quote(pattern));
  auto parsed = ParsePattern(pattern);
  if (!parsed) return Fail(parsed.error());
  (*parsed)->handler = std::move(handler);
  std::lock_guard lock(mu_);
  for (const auto& existing : patterns_) {
    if (ConflictsWith(**parsed, *existing)) {
      return Failf("pattern {} conflicts with pattern {}", Quote(pattern), Quote(existing->text));
    }
  }
  patterns_.push_back(std::move(*parsed));
  return Ok();
}

Status ServeMux::HandleFunc(std::string_view pattern, HandlerFunc fn) {
  return Handle(pattern, MakeHandler(std::move(fn)));
}

namespace {

// The most specific pattern of `patterns` for this host (or host-less), method and path.
std::shared_ptr<const Pattern> Best(const std::vector<std::shared_ptr<const Pattern>>& patterns,
                                    const std::string& host, std::string_view method,
                                    std::string_view path) {
  // Patterns for the request's host come first; those without a host are tried only if none of
  // them matches, however specific they are.
  for (bool with_host : {true, false}) {
    if (with_host && host.empty()) continue;
    std::shared_ptr<const Pattern> best;
    for (const auto& p : patterns) {
      if (with_host ? p->host != host : !p->host.empty()) continue;
      if (!p->MethodMatches(method) || !p->MatchPath(path, nullptr)) continue;
      // Handle has refused equivalent and overlapping pairs, so of two patterns that match here
      // one is always the more specific, and the scan order does not matter.
      if (!best || CompareMethodsAndPaths(*p, *best) == Rel::kMoreSpecific) best = p;
    }
    if (best) return best;
  }
  return nullptr;
}

}  // namespace

ServeMux::Match ServeMux::Find(const Request& req) const {
  Match m;
  std::string escaped = req.raw_path.empty() ? req.path : req.raw_path;
  std::string path = escaped;
  std::string host = StripPort(req.host);
  std::lock_guard lock(mu_);
  // CONNECT is matched on the path as sent, never redirected, and with the port still in the host.
  if (req.method == "CONNECT") {
    m.pattern = Best(patterns_, req.host, req.method, path);
  } else {
    path = CleanPath(escaped);
    m.pattern = Best(patterns_, host, req.method, path);
    // With only "/" and "/a/" registered, "/a" matches "/" merely as part of its subtree. "/a/"
    // then matches its pattern exactly, so the client is sent there.
    if ((!m.pattern || !m.pattern->ExactMatch(path)) && path.back() != '/') {
      std::string with_slash = path + "/";
      auto p2 = Best(patterns_, host, req.method, with_slash);
      if (p2 && p2->ExactMatch(with_slash)) {
        m.pattern = nullptr;
        m.redirect = with_slash;
      }
    }
    // An unclean path is redirected even when no pattern matches it: "/a//b" with the query "x=1"
    // goes to "/a/b?x=1".
    if (m.redirect.empty() && path != escaped) m.redirect = path;
    if (!m.redirect.empty() && !req.raw_query.empty()) m.redirect += "?" + req.raw_query;
  }
  // Best matched without collecting values, so the winner is matched once more to fill them. Doing
  // this only for the winner matters, as a failed match may leave some values behind.
  if (m.pattern && m.redirect.empty()) m.pattern->MatchPath(path, &m.values);
  return m;
}

std::string ServeMux::MatchedPattern(const Request& req) const {
  Match m = Find(req);
  return m.pattern && m.redirect.empty() ? m.pattern->text : std::string();
}

void ServeMux::Serve(Request& req, ResponseWriter& w) {
  // "OPTIONS *" asks about the server as a whole, not about a path: it is no path to clean and
  // redirect, and no pattern serves it.
  if (req.method == "OPTIONS" && (req.raw_path.empty() ? req.path : req.raw_path) == "*") {
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    return;
  }
  // Find takes mu_ and releases it on return, so the handler below runs unlocked and the later
  // lock cannot deadlock with it.
  Match m = Find(req);
  if (!m.redirect.empty()) {
    Redirect(w, req, m.redirect);
    return;
  }
  if (m.pattern) {
    // The values must be on the request before the handler starts, since it reads them from there.
    for (auto& [name, value] : m.values) req.SetPathValue(name, std::move(value));
    m.pattern->handler->Serve(req, w);
    return;
  }
  // Nothing serves this method; tell the client which methods would.
  std::string path = req.raw_path.empty() ? req.path : req.raw_path;
  if (req.method != "CONNECT") path = CleanPath(path);
  std::string host = StripPort(req.host);
  std::set<std::string> allowed;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : patterns_) {
      if (!p->host.empty() && p->host != host) continue;
      // Patterns without a method name nothing for the Allow header, so they are passed over.
      if (!p->method.empty() && p->MatchPath(path, nullptr)) allowed.insert(p->method);
    }
  }
  // GET patterns answer HEAD as well. With "GET /a" and "POST /a" registered, DELETE "/a" gets
  // "GET, HEAD, POST", in the set's sorted order.
  if (allowed.count("GET")) allowed.insert("HEAD");
  // No method would serve this path, so the answer is 404 rather than 405.
  if (allowed.empty()) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  w.Header().Set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
  WriteError(w, "Method Not Allowed", 405);
}

}  // namespace corvalt::net
