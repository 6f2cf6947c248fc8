#include "engine/common/tls/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::tls {
namespace {

// The system's reason in the lower case the engine's messages use.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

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
  if (!f) return Errorf("open {}: {}", path, Reason(errno));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int saved = errno;
  std::fclose(f);
  if (failed) return Errorf("read {}: {}", path, Reason(saved));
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
