/*
 * Turns text into relative paths, checks paths that arrive from outside, edits final names and
 * decides which links are followed. User text goes through fromString, which rebuilds it name by
 * name, while fromWire and localFromWire either refuse a received string or keep it byte for byte.
 * The edits splice a new string out of the old path and wrap it through Access with no second
 * check, so the caller answers for the text it adds. init has to run before follow is called.
 */
#include "path.h"

#include "case.h"
#include "fileutil.h"
#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/failure.h"

namespace Path {

namespace {

// Windows: an optional drive letter and ':', then a separator. A leading
// separator alone counts too: it names the root of the current drive.
bool isAbsolute(std::string_view s) {
  if (Util::osType() == Util::OsType::Win32) {
    std::size_t i = 0;
    if (s.size() >= 2 && s[1] == ':' &&
        ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
      i = 2;
    // The length test comes first: for "c:" i is 2, equal to the size, and s[i] must not be read.
    return s.size() > i && (s[i] == '/' || s[i] == '\\');
  }
  return !s.empty() && s[0] == '/';
}

}  // namespace

t fromString(std::string_view given) {
  std::string s(given);
  if (Util::osType() == Util::OsType::Win32) s = Fileutil::backslashes2forwardslashes(std::move(s));
  if (isAbsolute(s))
    throw Util::Transient(Pprintf::sprintf("The path '%s' is not a relative path", s));
  s = Fileutil::removeTrailingSlashes(s);
  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  try {
    while (true) {
      std::size_t i = rest.find('/');
      std::string_view c = rest.substr(0, i);
      if (c == "..")
        throw Util::Transient(Pprintf::sprintf(
            "Reference to parent directory '..' not allowed in path '%s'", std::string(given)));
      // Skipped components leave no separator behind, because '/' is added only ahead of a name
      // that follows another: "a//./b/" becomes "a/b", and "." becomes the empty root path.
      if (!c.empty() && c != ".") {
        Name::t n = Name::fromString(c);
        if (!out.empty()) out += '/';
        out += n.str();
      }
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
  } catch (const Failure::InvalidArgument&) {
    throw Failure::InvalidArgument("Path.fromString");
  }
  return Access::make<GlobalView>(std::move(out));
}

std::optional<std::string> foreignProblem(std::string_view s) {
  // The root is accepted here, before s[0] is read.
  if (s.empty()) return std::nullopt;
  if (s[0] == '/') return "absolute path";
  while (true) {
    std::size_t i = s.find('/');
    // The remainder after a '/' is checked even when it is empty, so "a/" is tested as "a" and
    // then as an empty component.
    if (auto p = Name::foreignProblem(s.substr(0, i))) return p;
    if (i == std::string_view::npos) return std::nullopt;
    s.remove_prefix(i + 1);
  }
}

t fromWire(std::string s) {
  if (foreignProblem(s)) throw Marshal::Error("input_value: bad path");
  return Access::make<GlobalView>(std::move(s));
}

local localFromWire(std::string s) {
  if (foreignProblem(s)) throw Marshal::Error("input_value: bad path");
  return Access::make<LocalView>(std::move(s));
}

std::string toDebugString(const local& p) {
  std::string r;
  r.reserve(p.str().size());
  for (char c : p.str()) {
    if (c == '/')
      r += " / ";
    else
      r += c;
  }
  return r;
}

local addSuffixToFinalName(const local& p, std::string_view s) {
  std::string r = p.str();
  r += s;
  return Access::make<LocalView>(std::move(r));
}

local addPrefixToFinalName(const local& p, std::string_view s) {
  PV_ASSERT(!isEmpty(p));
  const std::string& q = p.str();
  std::size_t slash = q.rfind('/');
  // Index where the final name starts: for "a/b" the slash is at 1 and i is 2, so s lands between
  // "a/" and "b"; with no slash it goes to the front.
  std::size_t i = slash == std::string::npos ? 0 : slash + 1;
  std::string r;
  r.reserve(q.size() + s.size());
  r.append(q, 0, i);
  r += s;
  r.append(q, i);
  return Access::make<LocalView>(std::move(r));
}

local addToFinalName(const local& p, std::string_view s) {
  PV_ASSERT(!isEmpty(p));
  const std::string& q = p.str();
  std::size_t slash = q.rfind('/');
  std::size_t dot = q.rfind('.');
  // A '.' in a directory's name is not the final name's extension.
  bool dotInFinal = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  // In "a.d/README" the dot at 1 lies before the slash at 3, so s goes to the end, at 10.
  std::size_t at = dotInFinal ? dot : q.size();
  std::string r;
  r.reserve(q.size() + s.size());
  r.append(q, 0, at);
  r += s;
  r.append(q, at);
  return Access::make<LocalView>(std::move(r));
}

int compare(const t& a, const t& b) {
  return Case::ops().compare(a.str(), b.str());
}

namespace {
// Null until init has run.
Pred::t* followPred = nullptr;
}

const Pred::t& follow() {
  PV_ASSERT(followPred != nullptr);
  return *followPred;
}

bool followLink(const local& p) {
  // The host test comes first, so on other hosts the preference is not consulted at all.
  return (Util::osType() == Util::OsType::Unix || Util::isCygwin()) &&
         Pred::test(follow(), p.str());
}

void init() {
  // A repeated call keeps the existing predicate, so references handed out by follow stay valid.
  if (followPred != nullptr) return;
  followPred = new Pred::t(Pred::create(
      {.name = "follow",
       .advanced = true,
       .fulldoc = "Including the preference {\\tt -follow pathspec} makes symbolic links "
                  "matching {\\tt pathspec} invisible: Parivo behaves as if the object the "
                  "link points to were at the link's position in the replica.  See the "
                  "manual's sections on symbolic links and on path specifications."}));
}

}  // namespace Path
