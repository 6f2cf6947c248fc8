#pragma once
// PEM material given inline (lines) or by a file path, as the "tls" blocks
// allow for every certificate and key.

#include <string>
#include <vector>

#include "engine/common/error.h"

namespace corvane::tls {

// The file's content; failures read "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// The lines joined with line feeds, else the file's content wrapped with
// `what` on failure; empty when neither is given.
Result<std::string> LinesOrFile(const std::vector<std::string>& lines, const std::string& path,
                                const char* what);
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace corvane::tls
