/*
 * Joins path parts under Windows or POSIX rules. The non-empty parts are first concatenated with
 * the separator and then cleaned segment by segment. On Windows a leading drive or share name is
 * split off first, its slashes turned to backslashes, and only the rest is cleaned, so ".." cannot
 * climb above the volume.
 */
#include "platform/paths.hpp"

#include <vector>

namespace qv::platform {

namespace {

// Cleans `rest` (no volume) with separator `sep`; `rooted` keeps a leading separator.
std::string clean(std::string_view rest, char sep, bool isSep(char)) {
  bool rooted = !rest.empty() && isSep(rest.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A rooted path drops a ".." that would rise above the root ("/../a" gives "/a"); a relative
      // one keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  // "a/.." cleans to nothing and so gives ".".
  if (out.empty()) out = ".";
  return out;
}

bool winSep(char c) { return c == '\\' || c == '/'; }
bool posixSep(char c) { return c == '/'; }

std::string joined(std::initializer_list<std::string_view> parts, char sep) {
  std::string all;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!all.empty()) all += sep;
    all += p;
  }
  return all;
}

// Length of a leading drive ("C:") or share ("\\server\share") name.
std::size_t volumeLength(std::string_view p) {
  // A drive is one ASCII letter and a colon. A share is two separators, then the server and share
  // names: for \\srv\sh\x the length is 8.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return 2;
  if (p.size() >= 2 && winSep(p[0]) && winSep(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !winSep(p[i])) ++i;  // server
    if (i < p.size()) {
      ++i;
      while (i < p.size() && !winSep(p[i])) ++i;  // share
    }
    return i;
  }
  return 0;
}

}  // namespace

std::string joinWindows(std::initializer_list<std::string_view> parts) {
  std::string all = joined(parts, '\\');
  if (all.empty()) return "";
  std::size_t vol = volumeLength(all);
  std::string volume = all.substr(0, vol);
  for (char& c : volume)
    if (c == '/') c = '\\';
  std::string rest = clean(std::string_view(all).substr(vol), '\\', winSep);
  if (vol > 0 && rest == ".") return volume;  // "C:" stays "C:"
  return volume + rest;
}

std::string joinPosix(std::initializer_list<std::string_view> parts) {
  std::string all = joined(parts, '/');
  if (all.empty()) return "";
  return clean(all, '/', posixSep);
}

}  // namespace qv::platform
