/*
 * Loads text such as certificates and keys from inline lines or from a file, with the inline lines
 * winning when both are given.
 */
#include "engine/common/tls/files.h"

#include <cerrno>
#include <cstdio>

#include "base/sys_error.h"

namespace corvane::tls {

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Wrap(tarvo::SysError(errno), "open " + path);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on failure, so ferror tells them apart. errno is saved
  // first because fclose may overwrite it.
  bool failed = std::ferror(f) != 0;
  int saved = errno;
  std::fclose(f);
  if (failed) return Wrap(tarvo::SysError(saved), "read " + path);
  return out;
}

Result<std::string> LinesOrFile(const std::vector<std::string>& lines, const std::string& path,
                                const char* what) {
  if (!lines.empty()) return JoinLines(lines);
  if (path.empty()) return std::string();
  auto r = ReadFile(path);
  if (!r) return Wrap(r.error(), what);
  return r;
}

}  // namespace corvane::tls
