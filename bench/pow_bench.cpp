// The sign-in proof of work at its worst: a difficulty-6 challenge that no
// counter up to 1,000,000 solves, so all 1,000,001 digests are made. The
// limit it is held to is OpenSSL's own SHA-256 rate on 64-byte blocks on the
// same machine (`openssl speed -bytes 64 sha256`), run beside it.
//
// Usage: pow_bench [--runs=N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/data/services/proof_of_work.h"

using tarvo::app::JsonValue;

namespace {

// SHA-256 digests per second of 64-byte blocks by `openssl speed`, or 0.
double OpenSslRate() {
  FILE* p = popen("openssl speed -seconds 3 -bytes 64 sha256 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p)) {
    // The table row: "sha256   12345.67k" (thousands of bytes per second).
    if (strncmp(line, "sha256", 6) != 0) continue;
    char* k = nullptr;
    double v = strtod(line + 6, &k);
    if (k && *k == 'k') rate = v * 1000.0 / 64.0;
  }
  pclose(p);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, atoi(argv[i] + 7));
  }
  const int64_t now = 1'800'000'000;
  JsonValue challenge = {{"algorithm", "SHA-256"}, {"nonce", ""},     {"purpose", "login"},
                         {"expires", now + 300},   {"difficulty", 6}, {"maxnumber", 1000000}};
  // A nonce that no counter solves: each unsolved try is itself a full run.
  double best = 1e9;
  for (int i = 0;; ++i) {
    challenge["nonce"] = "bench-" + std::to_string(i);
    auto t0 = std::chrono::steady_clock::now();
    auto r = tarvo::app::_solveProofOfWork(challenge, now);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      best = s;
      break;
    }
  }
  for (int i = 1; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    (void)tarvo::app::_solveProofOfWork(challenge, now);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double rate = OpenSslRate();
  double limit = rate > 0 ? 1000001.0 / rate : 0;
  printf("challenge %s, 1000001 digests\n", challenge["nonce"].get<std::string>().c_str());
  printf("ours (best of %d): %.3f s (%.0f digests/s)\n", runs, best, 1000001.0 / best);
  printf("openssl speed -bytes 64 sha256: %.0f digests/s, %.3f s for as many\n", rate, limit);
  if (limit > 0)
    printf("ratio to the limit: %.2f (target <= 2.00), under 1.5 s: %s\n", best / limit,
           best < 1.5 ? "yes" : "no");
  return 0;
}
