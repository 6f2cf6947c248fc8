#pragma once
// The external UI: static files served from one folder, and ZIP archives
// unpacked into it. No request path and no archive entry reaches anything
// outside that folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/adapter/adapter.h"
#include "engine/experimental/clashapi/http.h"

namespace corvane::clashapi {

// The answer to a request for `rest` (the path below "/ui/", as sent) from
// the folder `root`: files with ranges and conditional requests, a folder by
// its index.html or a listing; 404 for anything that does not resolve to a
// place inside the folder.
Response ServeUIFile(const Request& req, const std::filesystem::path& root, std::string_view rest);

struct UnpackLimits {
  uint64_t max_unpacked = uint64_t{256} << 20;
  size_t max_entries = 10000;
};

// Unpacks a ZIP archive into `dir`: files below one common top folder lose
// that folder; files of the same name are replaced, others stay. The archive
// is first unpacked into a staging folder beside `dir` and its files moved in
// only once all of it checked out (names inside the folder, no links or
// special files, sizes and checksums), so a bad archive changes nothing.
Error UnpackExternalUI(std::string_view archive, const std::filesystem::path& dir,
                       const UnpackLimits& limits = {});

struct DownloadOptions {
  std::string url;  // https only
  adapter::OutboundPtr detour;
  std::filesystem::path dir;
  uint64_t max_archive = uint64_t{64} << 20;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  UnpackLimits limits;
  // Held while the archive is unpacked: one download writes into the folder
  // at a time.
  std::mutex* unpack_lock = nullptr;
};

// Fetches the archive through the detour with the engine's HTTP client
// (following up to ten https redirects) and unpacks it.
boost::asio::awaitable<Error> DownloadExternalUI(ContextPtr ctx, DownloadOptions options);

}  // namespace corvane::clashapi
