/*
 * Serves a folder of web files under /ui/ and fills that folder from a zip archive fetched over
 * HTTPS. ServeUIFile turns the request path into a path below the root, resolves links, and
 * answers with a redirect, a listing or ServeFile, which handles conditional and range requests.
 * DownloadExternalUI follows redirects itself and passes the body to UnpackExternalUI. That
 * function checks every entry name before it writes anything, unpacks into a staging folder beside
 * the target, and lets MoveInto rename the files into place. An archive that fails to unpack thus
 * leaves the served folder as it was.
 */
#include "engine/experimental/clashapi/ui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "engine/common/httpclient/client.h"
#include "engine/route/conn.h"

namespace corvane::clashapi {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every way out of a scope. A negative value means the open failed and
// nothing is closed. It should not be copied, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Compares text, so both paths must already be canonical. The separator check stops a sibling with
// the same prefix: for the root /srv/ui, /srv/ui/a.js is inside but /srv/ui-old/a.js is not. A
// root of "/" already ends in the separator, hence the test on r.back().
bool Inside(const fs::path& path, const fs::path& root) {
  const std::string p = path.string(), r = root.string();
  return p == r || (p.size() > r.size() && p.starts_with(r) && (r.back() == '/' || p[r.size()] == '/'));
}

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the one format that HTTPDate writes, and the text must end where the format ends. A
// missing header arrives as an empty string and gives no value, so callers need no separate check.
// timegm reads the fields as UTC; mktime would apply the local zone.
std::optional<std::time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string ContentType(const fs::path& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last extension counts and case does not: "App.JS" is a script, and "app.js.map" is
  // JSON. An extension outside the table is sent as plain bytes.
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Leaves "/" alone, so the slash that marks a folder in a listing survives. Other bytes outside
// the unreserved set become %XX, so "a b" turns into "a%20b". A colon is escaped as well, which
// keeps a name such as "a:b" from being read as a URL scheme in a relative link.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Response Plain(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

Response NotFound(const Request& req) { return Plain(req, http::status::not_found, "404 page not found\n"); }

// Builds links relative to the requested folder, so they resolve correctly only when its URL ends
// in a slash; ServeUIFile redirects to make sure of that. A folder that cannot be read gives an
// empty list and not an error.
Response Listing(const Request& req, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec)) name += "/";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    // The link target is escaped twice, first as a URL path and then as HTML, while the visible
    // name needs only the second.
    body += "<a href=\"" + HTMLEscape(PathEscape(name)) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.keep_alive(req.keep_alive());
  return res;
}

// The first range of "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`;
// none for a list of ranges, which is answered whole.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };
// Sets `start` and `end`, both inclusive, only for kPart; otherwise they keep the caller's values.
// For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=500-" gives 500 to 999, and
// "bytes=900-4999" is cut to 900 to 999. A start at or past the size is unsatisfiable, so an empty
// file can satisfy no single range.
RangeKind ParseRange(std::string_view header, uint64_t size, uint64_t& start, uint64_t& end) {
  if (!header.starts_with("bytes=")) return RangeKind::kUnsatisfiable;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kUnsatisfiable;
  auto number = [](std::string_view s, uint64_t& v) {
    if (s.empty()) return false;
    v = 0;
    for (char c : s) {
      // The limit is tested before the multiplication: a value at most (UINT64_MAX - 9) / 10 still
      // fits after another digit of up to 9. Longer numbers are refused and do not wrap round.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  uint64_t a = 0, b = 0;
  if (first.empty()) {
    if (!number(last, b) || b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // A suffix longer than the file means the whole file, and the test keeps the subtraction from
    // going below zero.
    start = b >= size ? 0 : size - b;
    end = size - 1;
    return RangeKind::kPart;
  }
  if (!number(first, a) || a >= size) return RangeKind::kUnsatisfiable;
  if (last.empty()) {
    b = size - 1;
  } else if (!number(last, b) || b < a) {
    return RangeKind::kUnsatisfiable;
  }
  start = a;
  end = std::min(b, size - 1);
  return RangeKind::kPart;
}

// File contents go through read(): no zero-copy transmission from a folder
// that an upgrade may be rewriting.
Response ServeFile(const Request& req, const fs::path& path) {
  // O_NOFOLLOW refuses a link that takes the file's place after the path was resolved. O_NONBLOCK
  // keeps the open from hanging on a FIFO, which the S_ISREG test then turns away. Type, size and
  // time come from the open descriptor, so they describe the file that is read below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound(req);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string modified = HTTPDate(st.st_mtime);
  // HEAD counts as a read here, so it gets the same status and headers as GET. Other methods
  // ignore If-Modified-Since and Range.
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (auto since = ParseHTTPDate(std::string(req[http::field::if_unmodified_since]))) {
    if (st.st_mtime > *since) return Plain(req, http::status::precondition_failed, "");
  }
  if (auto since = ParseHTTPDate(std::string(req[http::field::if_modified_since])); since && get) {
    // HTTP dates and st_mtime are both in whole seconds, so equal times mean the client's copy is
    // current.
    if (st.st_mtime <= *since) {
      Response res(http::status::not_modified, req.version());
      res.set(http::field::last_modified, modified);
      res.keep_alive(req.keep_alive());
      return res;
    }
  }
  uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  RangeKind kind = RangeKind::kWhole;
  std::string range(req[http::field::range]);
  std::string if_range(req[http::field::if_range]);
  // If-Range must equal the Last-Modified text exactly. When it does not, or when it holds an
  // entity tag, the range is ignored and the whole file is sent, so a client does not join parts
  // of two different files.
  if (!range.empty() && get && (if_range.empty() || if_range == modified)) {
    kind = ParseRange(range, size, start, end);
  }
  if (kind == RangeKind::kUnsatisfiable) {
    Response res = Plain(req, http::status::range_not_satisfiable, "invalid range\n");
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return res;
  }
  // An empty file needs its own case: `start` and `end` are both 0, which would otherwise count as
  // one byte.
  const uint64_t length = size == 0 ? 0 : end - start + 1;
  Response res(kind == RangeKind::kPart ? http::status::partial_content : http::status::ok, req.version());
  res.set(http::field::content_type, ContentType(path));
  res.set(http::field::last_modified, modified);
  res.set(http::field::accept_ranges, "bytes");
  if (kind == RangeKind::kPart) {
    res.set(http::field::content_range,
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  }
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // Announces the length that a GET would send, without reading the file.
    res.content_length(length);
    return res;
  }
  std::string body(length, '\0');
  size_t done = 0;
  while (done < length) {
    // One call may return less than was asked, so the loop goes on from the bytes already read. A
    // file that shrank after fstat() gives 0 before the end, which is answered with an error and
    // not with padding.
    ssize_t n = ::pread(f.fd, body.data() + done, length - done, static_cast<off_t>(start + done));
    if (n <= 0) return Plain(req, http::status::internal_server_error, "read failed\n");
    done += static_cast<size_t>(n);
  }
  res.body() = std::move(body);
  return res;
}

std::string ZipError(zip_error_t* err) { return zip_error_strerror(err); }

// `dir` without a trailing separator, absolute.
fs::path Normal(const fs::path& dir) {
  // The slash has to go because UnpackExternalUI splits the result: for "/srv/ui/" filename() is
  // empty, while for "/srv/ui" it is "ui" and the parent is "/srv". The root "/" keeps its only
  // character.
  std::string s = fs::absolute(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Merges the tree under `from` into `to` by renaming file by file. Files already in `to` that have
// no counterpart stay. Each rename replaces its target in one step, but the whole move is not
// atomic: after an error the files moved so far remain in place.
Error MoveInto(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(from);
    const fs::path target = to / rel;
    if (it->is_directory(ec)) {
      // A file standing where the archive has a folder is removed first. An existing folder, or a
      // link to one, is kept and filled.
      if (!fs::is_directory(target, ec)) {
        fs::remove(target, ec);
        fs::create_directories(target, ec);
        if (ec) return Error::New("create " + target.string() + ": " + ec.message());
      }
      continue;
    }
    // A file cannot be renamed over a folder, so the folder is removed with its contents.
    // symlink_status looks at the link itself, so a link to a folder is simply replaced by the
    // rename and the folder it points to is untouched.
    if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
    fs::rename(it->path(), target, ec);
    if (ec) return Error::New("move " + target.string() + ": " + ec.message());
  }
  if (ec) return Error::New("list " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace

// `rest` is the still-escaped part of the URL path after "/ui/". Unescaping comes before
// splitting, so "%2e%2e" and "%2F" are treated like ".." and "/". An invalid escape gives 400; a
// path that is missing or leads outside the root gives 404.
Response ServeUIFile(const Request& req, const fs::path& root, std::string_view rest) {
  auto decoded = PathUnescape(rest);
  if (!decoded) return Plain(req, http::status::bad_request, "invalid URL escape\n");
  if (decoded->find('\0') != std::string::npos) return NotFound(req);
  // As a cleaned absolute path: ".." never climbs above the folder.
  std::vector<std::string_view> parts;
  std::string_view view = *decoded;
  while (!view.empty()) {
    auto slash = view.find('/');
    std::string_view part = view.substr(0, slash);
    // Drops the previous part, or nothing at the top: "a/../../b" becomes "b".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    view.remove_prefix(slash + 1);
  }
  fs::path target = root;
  for (auto part : parts) target /= std::string(part);
  // Links inside the folder are followed only while they stay inside it.
  std::error_code ec;
  // The root is resolved too, because it may itself be a link or lie below one. Comparing a
  // resolved target with an unresolved root would then refuse every file.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return NotFound(req);
  const fs::path real = fs::canonical(target, ec);
  if (ec || !Inside(real, real_root)) return NotFound(req);
  const auto status = fs::status(real, ec);
  if (ec) return NotFound(req);
  if (fs::is_directory(status)) {
    // Without the final slash a browser would resolve relative links beside the folder and not in
    // it. The location uses `rest` as received, still escaped. An empty `rest` is the root itself
    // and needs no redirect.
    if (!rest.empty() && rest.back() != '/') {
      Response res(http::status::moved_permanently, req.version());
      res.set(http::field::location, "/ui/" + std::string(rest) + "/");
      res.keep_alive(req.keep_alive());
      return res;
    }
    // The index may be a link, so it is resolved and checked against the root like any other
    // target. If it is missing or leads outside, the folder is listed.
    const fs::path index = fs::canonical(real / "index.html", ec);
    if (!ec && Inside(index, real_root) && fs::is_regular_file(index, ec)) return ServeFile(req, index);
    return Listing(req, real);
  }
  if (!fs::is_regular_file(status)) return NotFound(req);
  return ServeFile(req, real);
}

// Works in two passes: the first checks every entry and writes nothing, the second unpacks into
// the staging folder. `archive` is read in place and not copied, so its bytes must stay valid
// until the function returns. An archive without files succeeds and changes nothing.
Error UnpackExternalUI(std::string_view archive, const fs::path& dir_in, const UnpackLimits& limits) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!source) {
    Error e = Error::New("zip: " + ZipError(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!za) {
    // After a failed open the source still belongs to the caller and must be freed here. After a
    // successful one it belongs to the archive and goes with it.
    zip_source_free(source);
    Error e = Error::New("zip: " + ZipError(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_error_fini(&zerr);
  // The archive is only read, so it is discarded and not closed, as closing is what would write
  // changes back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> holder(za, [](zip_t* z) { zip_discard(z); });

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return Error::New("zip: more than " + std::to_string(limits.max_entries) + " entries");
  }
  struct Entry {
    zip_uint64_t index;
    std::string name;
    std::vector<std::string> parts;
  };
  std::vector<Entry> files;
  for (zip_int64_t i = 0; i < count; i++) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) return Error::New("zip: " + std::string(zip_strerror(za)));
    std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits of the attributes. A mode
      // without type bits is accepted; a type other than regular file or folder is refused. The
      // test comes before folder names are skipped, so they are checked as well.
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      if ((mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
        return Error::New("zip: " + name + " is a link or a special file");
      }
    }
    // Folder entries are not created for themselves. Parents are made when a file needs them, so
    // empty folders in the archive do not appear.
    if (name.ends_with("/")) continue;
    if (name.starts_with("/") || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return Error::New("zip: " + name + " is outside the directory");
    }
    Entry e{static_cast<zip_uint64_t>(i), name, {}};
    std::string_view view = name;
    for (;;) {
      auto slash = view.find('/');
      std::string part(view.substr(0, slash));
      // Any ".." refuses the archive, even where it would stay inside, as in "a/../b". Empty parts
      // and "." are dropped, so "./a//b" becomes a, b.
      if (part == "..") return Error::New("zip: " + name + " is outside the directory");
      if (!part.empty() && part != ".") e.parts.push_back(std::move(part));
      if (slash == std::string_view::npos) break;
      view.remove_prefix(slash + 1);
    }
    if (e.parts.empty()) return Error::New("zip: " + name + " has no file name");
    files.push_back(std::move(e));
  }
  // One folder holding every file is dropped; a file at the top level keeps
  // the archive's paths as they are, so no file is left without a name.
  bool single = !files.empty();
  for (const auto& f : files) {
    // With "site/index.html" and "site/js/app.js" the folder "site" is dropped, leaving
    // "index.html" and "js/app.js". A "README" at the top has only one part and turns this off for
    // all files.
    if (f.parts.size() < 2 || f.parts[0] != files[0].parts[0]) single = false;
  }

  const fs::path dir = Normal(dir_in);
  // For /srv/ui this gives /srv/.ui.staging-XXXXXX, and mkdtemp overwrites the X's in place. A
  // sibling folder normally shares the target's file system, which rename() in MoveInto requires.
  std::string pattern = (dir.parent_path() / ("." + dir.filename().string() + ".staging-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return Error::New("create staging directory: " + std::string(strerror(errno)));
  const fs::path staging = pattern;
  // Removes the staging folder on every return, including the successful one, where MoveInto
  // leaves the emptied folders behind.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{staging};

  uint64_t total = 0;
  std::vector<char> buffer(64 * 1024);
  for (const auto& f : files) {
    fs::path target = staging;
    for (size_t i = single ? 1 : 0; i < f.parts.size(); i++) target /= f.parts[i];
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error::New("create " + target.parent_path().string() + ": " + ec.message());
    // O_TRUNC lets a later entry with the same path replace an earlier one.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) return Error::New("create " + target.string() + ": " + strerror(errno));
    zip_file_t* zf = zip_fopen_index(za, f.index, 0);
    if (!zf) return Error::New("zip: open " + f.name + ": " + zip_strerror(za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zf, zip_fclose);
    for (;;) {
      // The checksum is checked as the entry's last bytes are read.
      zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
      if (n < 0) return Error::New("zip: read " + f.name + ": " + zip_file_strerror(zf));
      if (n == 0) break;
      // Counts the bytes that really come out, over all entries together, and does not rely on the
      // sizes the archive declares. The limit is tested before the write, so the chunk that
      // crosses it never reaches the disk.
      total += static_cast<uint64_t>(n);
      if (total > limits.max_unpacked) {
        return Error::New("zip: unpacks to more than " + std::to_string(limits.max_unpacked) + " bytes");
      }
      // write() may take only part of the chunk, so the rest is offered again.
      for (zip_int64_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0) return Error::New("write " + target.string() + ": " + strerror(errno));
        done += w;
      }
    }
  }
  return MoveInto(staging, dir);
}

// `options` is taken by value so that it lives in the coroutine frame across suspensions. Each way
// out of the loop calls cancel() to release the timeout.
boost::asio::awaitable<Error> DownloadExternalUI(ContextPtr ctx, DownloadOptions options) {
  // One timeout covers all the requests together and does not start again on a redirect.
  auto [download_ctx, cancel] = WithTimeout(ctx, options.timeout);
  auto client = httpclient::NewEngineClient(download_ctx, route::AsDialer(options.detour));
  std::string url = options.url;
  for (int redirects = 0;;) {
    // Tested on every pass, so a redirect to a plain http address is refused just like a first URL
    // of that kind.
    if (!url.starts_with("https://")) {
      cancel({});
      co_return Error::New("external ui must be fetched over https: " + url);
    }
    httpclient::Request request;
    request.url = url;
    request.max_body_bytes = options.max_archive;
    auto response = co_await client->Do(download_ctx, std::move(request));
    if (!response) {
      cancel({});
      co_return response.error();
    }
    const int status = response->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string location = response->Get("Location");
      // Ten redirects are followed; the eleventh ends the download.
      if (location.empty() || ++redirects > 10) {
        cancel({});
        co_return Error::New(location.empty() ? "redirect without a location" : "stopped after 10 redirects");
      }
      if (location.starts_with("//")) {
        location = "https:" + location;
      } else if (location.starts_with("/")) {
        location = url.substr(0, url.find('/', 8)) + location;
      } else if (location.find("://") == std::string::npos) {
        location = url.substr(0, url.rfind('/') + 1) + location;
      }
      url = std::move(location);
      continue;
    }
    // The body is complete by now, so the timeout ends here and does not limit the unpacking.
    cancel({});
    if (status != 200) {
      std::string reason = response->reason;
      // HTTP/2 responses carry no reason phrase, so the standard text for the status is used.
      if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(status)));
      co_return Error::New("download external ui failed: " + std::to_string(status) + " " + reason);
    }
    // Taken only after the download, so a slow transfer does not hold up others that share the
    // mutex. No co_await may come between here and the return: the coroutine could resume on
    // another thread, and a mutex must be unlocked by the thread that locked it.
    std::unique_lock<std::mutex> lock;
    if (options.unpack_lock) lock = std::unique_lock(*options.unpack_lock);
    co_return UnpackExternalUI(response->body, options.dir, options.limits);
  }
}

}  // namespace corvane::clashapi
