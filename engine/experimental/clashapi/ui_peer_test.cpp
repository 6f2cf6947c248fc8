// The external UI: archives made by python's zipfile unpacked into a folder
// (or refused, leaving it as it was), the folder served below "/ui/", and the
// archive fetched from an HTTPS file server of python's signed by a test
// authority.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/certs.h"
#include "engine/experimental/clashapi/ui.h"
#include "engine/instance/testing/running_engine.h"
#include "engine/testing/base.h"

namespace corvane::clashapi {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;

// Writes the archive `kind` to argv[2].
constexpr const char* kMakeZip = R"py(
import sys, zipfile, stat
kind, out = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
if kind == "dist":
    z.writestr("dist/", "")
    z.writestr("dist/index.html", "<p>dist</p>")
    z.writestr("dist/assets/app.js", "app()")
elif kind == "mixed":
    z.writestr("index.html", "<p>mixed</p>")
    z.writestr("assets/app.js", "app2()")
elif kind == "lone":
    z.writestr("index.html", "<p>lone</p>")
elif kind == "climb":
    z.writestr("index.html", "x")
    z.writestr("../x", "escaped")
elif kind == "absolute":
    z.writestr("index.html", "x")
    z.writestr("/tmp/abs-x", "escaped")
elif kind == "link":
    z.writestr("index.html", "x")
    info = zipfile.ZipInfo("evil")
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(info, "/etc/passwd")
elif kind == "many":
    for i in range(20):
        z.writestr("f%d" % i, "x")
elif kind == "big":
    z.writestr("index.html", "a" * 5000)
elif kind == "badcrc":
    info = zipfile.ZipInfo("index.html")
    z.writestr(info, "hello crc")
z.close()
if kind == "badcrc":
    data = bytearray(open(out, "rb").read())
    i = data.index(b"hello crc")
    data[i] ^= 1
    open(out, "wb").write(bytes(data))
)py";

std::string MakeZip(const TempDir& dir, const std::string& kind) {
  std::string script = dir.File("make_zip.py", kMakeZip);
  std::string out = (dir.path / (kind + ".zip")).string();
  auto [status, text] = Run("python3 '" + script + "' " + kind + " '" + out + "'");
  EXPECT_EQ(status, 0) << text;
  return ReadFile(out);
}

// Every file below `dir` with its contents, by relative path.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Only regular files are recorded, so a stray empty directory would not show in a comparison.
    // Keys are relative paths such as "assets/app.js".
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = ReadFile(e.path());
  }
  return out;
}

bool HavePython() { return Run("command -v python3").first == 0; }

TEST(ExternalUIUnpackTest, ArchivesLandInsideTheFolderOrChangeNothing) {
  if (!HavePython()) GTEST_SKIP() << "needs python3";
  using Tree_ = std::map<std::string, std::string>;
  const Tree_ before = {{"keep.txt", "kept"}, {"index.html", "old"}};
  struct Case {
    const char* kind;
    UnpackLimits limits;
    std::string failure;  // empty: unpacked
    Tree_ after;
  };
  UnpackLimits few;
  // Below the 20 files that "many" holds.
  few.max_entries = 10;
  UnpackLimits small;
  // Below the 5000 bytes that "big" unpacks to. The repeated letter deflates to far less, so only
  // a limit on the unpacked size can catch it.
  small.max_unpacked = 4096;
  // In "dist" every entry sits below dist/, so dist/assets/app.js lands as assets/app.js; "mixed"
  // has a file at the top, so its assets/ folder is kept. "badcrc" passes its own ZipInfo, which
  // stores the text uncompressed; that is how the script can find "hello crc" in the archive and
  // flip one bit of it while the recorded checksum stays.
  const Case cases[] = {
      {"dist", {}, "", {{"keep.txt", "kept"}, {"index.html", "<p>dist</p>"}, {"assets/app.js", "app()"}}},
      {"mixed", {}, "", {{"keep.txt", "kept"}, {"index.html", "<p>mixed</p>"}, {"assets/app.js", "app2()"}}},
      // A single file at the top keeps its name.
      {"lone", {}, "", {{"keep.txt", "kept"}, {"index.html", "<p>lone</p>"}}},
      {"climb", {}, "zip: ../x is outside the directory", before},
      {"absolute", {}, "zip: /tmp/abs-x is outside the directory", before},
      {"link", {}, "zip: evil is a link or a special file", before},
      {"many", few, "zip: more than 10 entries", before},
      {"big", small, "zip: unpacks to more than 4096 bytes", before},
      {"badcrc", {}, "zip: read index.html: CRC error", before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh folder for each case, so nothing unpacked by one can hide or cause a failure in the
    // next.
    TempDir dir;
    fs::path ui = dir.path / "ui";
    fs::create_directories(ui);
    for (const auto& [name, content] : before) WriteFile(ui / name, content);
    Error err = UnpackExternalUI(MakeZip(dir, c.kind), ui, c.limits);
    // Success has an empty text, so one comparison covers both the unpacked and the refused cases.
    EXPECT_EQ(err.Text(), c.failure);
    EXPECT_EQ(Tree(ui), c.after);
    EXPECT_FALSE(fs::exists("/tmp/abs-x"));
    // Where "../x" would land if it were joined to the ui folder as it stands.
    EXPECT_FALSE(fs::exists(dir.path / "x"));
    // Only the folder and the archives remain beside it: no staging left.
    for (const auto& e : fs::directory_iterator(dir.path)) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "ui" || name.ends_with(".zip") || name.ends_with(".py")) << name;
    }
  }
  TempDir dir;
  EXPECT_EQ(UnpackExternalUI("not a zip", dir.path).Text(), "zip: Not a zip archive");
}

// curl's status, headers and body.
struct Got {
  // When curl itself fails, `status` holds "curl failed" instead of a number, so a status
  // comparison fails with a readable text.
  std::string status, headers, body;
};
// `args` goes into a shell command unchanged, so callers quote their own values. --path-as-is
// stops curl from collapsing "..", without which the climbing paths would never reach the server.
Got Fetch(uint16_t port, const std::string& path, const std::string& args = "") {
  TempDir tmp;
  std::string head = (tmp.path / "head").string();
  auto [rc, out] = Run("curl -s --path-as-is --max-time 20 -D '" + head + "' -w '\n%{http_code}' " + args +
                       " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
  // The -w option prints a newline and the status after the body, so the last newline is the
  // border: "a\nb\n200" gives the body "a\nb" and the status "200".
  auto cut = out.rfind('\n');
  if (rc != 0 || cut == std::string::npos) return {"curl failed", "", out};
  return {out.substr(cut + 1), ReadFile(head), out.substr(0, cut)};
}

std::string UIProfile(uint16_t api, const std::string& ui, const std::string& extra) {
  nlohmann::json clash = {
      {"external_controller", "127.0.0.1:" + std::to_string(api)}, {"external_ui", ui}, {"secret", "s3cret"}};
  nlohmann::json p = {{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                      {"experimental", {{"clash_api", clash}}}};
  // A JSON merge patch: nested objects are merged key by key, and a null removes its key. The
  // download test uses a null to drop external_ui altogether.
  if (!extra.empty()) p.merge_patch(nlohmann::json::parse(extra));
  return p.dump();
}

TEST(ExternalUIServeTest, FilesBelowTheFolderOnly) {
  if (corvane::testing::Run("command -v curl").first != 0) GTEST_SKIP() << "needs curl";
  TempDir dir;
  fs::path ui = dir.path / "ui";
  fs::create_directories(ui / "assets");
  fs::create_directories(ui / "empty");
  WriteFile(ui / "index.html", "<p>home</p>");
  WriteFile(ui / "assets" / "app.js", "0123456789");
  // Lies beside the ui folder. The word "outside" in any answer below would mean that the file
  // leaked.
  WriteFile(dir.path / "secret.txt", "outside");
  // Two links that differ only in where they lead: the one leaving the folder must give 404, the
  // one pointing back inside must be served.
  fs::create_symlink(dir.path / "secret.txt", ui / "out-link");
  fs::create_symlink(ui / "assets" / "app.js", ui / "in-link");
  uint16_t api = FreePort();
  // The variable is expanded in the configured folder.
  setenv("TARVO_UI_TEST_DIR", dir.path.c_str(), 1);
  RunningEngine engine(UIProfile(api, "${TARVO_UI_TEST_DIR}/ui", ""));
  ASSERT_EQ(engine.failure(), "");

  // No secret needed below /ui/; the API itself still asks for it.
  EXPECT_EQ(Fetch(api, "/").status, "401");
  Got moved = Fetch(api, "/ui");
  EXPECT_EQ(moved.status, "301");
  EXPECT_NE(moved.headers.find("Location: /ui/"), std::string::npos) << moved.headers;
  EXPECT_EQ(Fetch(api, "/ui/").body, "<p>home</p>");
  Got js = Fetch(api, "/ui/assets/app.js");
  EXPECT_EQ(js.body, "0123456789");
  EXPECT_NE(js.headers.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(Fetch(api, "/ui/in-link").body, "0123456789");

  struct Case {
    const char* path;
    const char* status;
  };
  // Plain and percent-encoded climbs must fail alike, and %zz is no valid escape, hence 400 and
  // not 404. The last path also climbs through an encoded slash but ends inside the folder, so
  // ".." alone is no reason to refuse.
  for (const Case& c :
       {Case{"/ui/../secret.txt", "404"}, Case{"/ui/%2e%2e/secret.txt", "404"},
        Case{"/ui/assets/%2E%2E/%2e%2e/secret.txt", "404"}, Case{"/ui/..%2fsecret.txt", "404"},
        Case{"/ui/out-link", "404"}, Case{"/ui/missing", "404"}, Case{"/ui/%zz", "400"},
        Case{"/ui/assets/..%2Fassets/app.js", "200"}}) {
    SCOPED_TRACE(c.path);
    Got got = Fetch(api, c.path);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.find("outside"), std::string::npos);
  }

  // Both ends of a range count: bytes 2 to 4 of "0123456789" are "234". Further down, "-3" asks
  // for the last three bytes, and a start of 20 lies past the 10 bytes and gives 416.
  Got part = Fetch(api, "/ui/assets/app.js", "-H 'Range: bytes=2-4'");
  EXPECT_EQ(part.status, "206");
  EXPECT_EQ(part.body, "234");
  EXPECT_NE(part.headers.find("Content-Range: bytes 2-4/10"), std::string::npos);
  EXPECT_EQ(Fetch(api, "/ui/assets/app.js", "-H 'Range: bytes=-3'").body, "789");
  EXPECT_EQ(Fetch(api, "/ui/assets/app.js", "-H 'Range: bytes=20-'").status, "416");
  // 15 is the length of "Last-Modified: ". The date is sent back exactly as received, so the file
  // counts as unchanged and the answer is 304.
  std::string modified = js.headers.substr(js.headers.find("Last-Modified: ") + 15);
  modified = modified.substr(0, modified.find('\r'));
  EXPECT_EQ(Fetch(api, "/ui/assets/app.js", "-H 'If-Modified-Since: " + modified + "'").status, "304");
  // -I sends a HEAD request: the length of the file is still announced.
  Got head = Fetch(api, "/ui/assets/app.js", "-I");
  EXPECT_EQ(head.status, "200");
  EXPECT_NE(head.headers.find("Content-Length: 10"), std::string::npos) << head.headers;

  // This folder has no index.html and nothing in it, and still answers with a listing instead of
  // 404.
  Got listing = Fetch(api, "/ui/empty/");
  EXPECT_EQ(listing.status, "200");
  EXPECT_EQ(Fetch(api, "/ui/assets").status, "301");
  EXPECT_NE(Fetch(api, "/ui/assets/").body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
}

// The engines below run one after another on the same ui folder, and the order matters: the second
// expects the files the first downloaded, the third those the second unpacked.
TEST(ExternalUIDownloadTest, FetchedAtStartAndOnRequest) {
  if (corvane::testing::Run("command -v curl && command -v python3").first != 0) {
    GTEST_SKIP() << "needs curl and python3";
  }
  TempDir dir;
  tarvo::testing::Authority authority;
  auto leaf = authority.Leaf("127.0.0.1");
  std::string cert = dir.File("cert.pem", leaf.cert), key = dir.File("key.pem", leaf.key);
  fs::path www = dir.path / "www";
  fs::create_directories(www);
  WriteFile(www / "dist.zip", MakeZip(dir, "dist"));
  WriteFile(www / "mixed.zip", MakeZip(dir, "mixed"));
  uint16_t https = FreePort();
  // openssl s_server -WWW answers a missing file with 200: python's file
  // server says 404.
  std::string script = dir.File("https_files.py", R"py(
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)py");
  // The arguments follow the script's sys.argv: port, folder, certificate, key.
  PeerProcess server({"python3", script, std::to_string(https), www.string(), cert, key});
  // The first engine downloads while it starts, so the server must be accepting connections before
  // then.
  ASSERT_TRUE(server.WaitListening(https));
  const std::string base = "https://127.0.0.1:" + std::to_string(https) + "/";
  // Adds the test authority's certificate to the profile, so that the python server's leaf can be
  // verified.
  auto profile = [&](uint16_t api, const fs::path& ui, const std::string& url) {
    nlohmann::json extra = {
        {"certificate", {{"store", "none"}, {"certificate", {authority.ca().cert}}}},
        {"experimental", {{"clash_api", {{"external_ui_download_url", url}}}}},
    };
    return UIProfile(api, ui.string(), extra.dump());
  };
  const std::string bearer = "-H 'Authorization: Bearer s3cret'";

  // Not created here: the first engine starts without the folder.
  fs::path ui = dir.path / "ui";
  {
    uint16_t api = FreePort();
    RunningEngine engine(profile(api, ui, base + "dist.zip"));
    ASSERT_EQ(engine.failure(), "");
    // Read straight after the start, so the download has to be complete by the time the engine is
    // up.
    EXPECT_EQ(Tree(ui), (std::map<std::string, std::string>{{"index.html", "<p>dist</p>"},
                                                            {"assets/app.js", "app()"}}));
    EXPECT_EQ(Fetch(api, "/ui/").body, "<p>dist</p>");
  }
  {
    // A folder with a dashboard is left alone at start; an upgrade unpacks
    // over it.
    uint16_t api = FreePort();
    RunningEngine engine(profile(api, ui, base + "mixed.zip"));
    ASSERT_EQ(engine.failure(), "");
    // Still the first archive although the URL now names mixed.zip: nothing was unpacked at start.
    EXPECT_EQ(Fetch(api, "/ui/").body, "<p>dist</p>");
    Got up = Fetch(api, "/upgrade/ui", "-X POST " + bearer);
    EXPECT_EQ(up.status, "200");
    EXPECT_EQ(up.body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(Fetch(api, "/ui/").body, "<p>mixed</p>");
  }
  {
    uint16_t api = FreePort();
    // The folder already has files, so the bad URL does not matter until the upgrade asks for it.
    RunningEngine engine(profile(api, ui, base + "missing.zip"));
    ASSERT_EQ(engine.failure(), "");
    Got up = Fetch(api, "/upgrade/ui", "-X POST " + bearer);
    EXPECT_EQ(up.status, "500");
    EXPECT_TRUE(up.body.starts_with("{\"message\":\"download external ui failed: 404")) << up.body;
    // The failed upgrade left the earlier files in place.
    EXPECT_EQ(Tree(ui).at("index.html"), "<p>mixed</p>");
  }
  {
    uint16_t api = FreePort();
    // Refused for its scheme while the server is being created, so the engine does not start.
    RunningEngine engine(profile(api, ui, "http://127.0.0.1:1/x.zip"));
    EXPECT_EQ(engine.failure(),
              "create clash-server: external_ui_download_url: an https address is required");
  }
  {
    uint16_t api = FreePort();
    // The null removes external_ui from the merged profile, which leaves an API without a folder
    // to upgrade.
    nlohmann::json no_ui = {{"experimental", {{"clash_api", {{"external_ui", nullptr}}}}}};
    RunningEngine engine(UIProfile(api, "", no_ui.dump()));
    ASSERT_EQ(engine.failure(), "");
    EXPECT_EQ(Fetch(api, "/upgrade/ui", "-X POST " + bearer).body,
              "{\"message\":\"external UI not enabled\"}\n");
  }
}

}  // namespace
}  // namespace corvane::clashapi
