/*
 * Checks a challenge's fields, then hashes its fixed head followed by each counter from 0 until
 * the SHA-256 digest has enough leading zeros. The search runs on the calling thread and keeps no
 * state between calls. Failures come back as AuthApiException errors.
 */
#include "desktop/app/data/services/proof_of_work.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "desktop/app/data/services/json_text.h"

namespace tarvo::app {

namespace {

constexpr const char* kBadChallengeText = "Сервер вернул некорректную проверку безопасности.";
constexpr const char* kNoCounterText = "Не удалось пройти проверку безопасности. Повторите попытку.";
constexpr const char* kWorkerFailedText = "Не удалось выполнить локальную проверку безопасности.";

// A number truncated; else the decimal text form; else the fallback.
int64_t IntOr(const JsonValue* v, bool parse_text, int64_t fallback) {
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Casting NaN, infinity or a value beyond int64 (about 9.22e18) would be undefined, so these
    // take the fallback.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!parse_text) return fallback;
  return ParseIntText(TextForm(*v)).value_or(fallback);
}

// The pointer looks into o, so it holds only while o lives unchanged.
const JsonValue* Member(const JsonValue& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace

Error MakeAuthApiError(std::string message, std::optional<int> status) {
  return Error(std::make_shared<AuthApiException>(std::move(message), status));
}

Result<JsonValue> _solveProofOfWork(const JsonValue& challenge, int64_t nowSeconds,
                                    const std::atomic<bool>* stop) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const JsonValue* v = Member(challenge, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return TextForm(*v);
  };
  std::optional<std::string> algorithm = text("algorithm");
  std::string purpose = text("purpose").value_or("");
  std::string nonce = text("nonce").value_or("");
  // Only expires may come as text. The fallbacks, 0 and -1, are values the range checks below
  // refuse.
  int64_t expires = IntOr(Member(challenge, "expires"), true, 0);
  int64_t difficulty = IntOr(Member(challenge, "difficulty"), false, -1);
  int64_t maxnumber = IntOr(Member(challenge, "maxnumber"), false, -1);

  if (algorithm != "SHA-256" || nonce.empty() ||
      (purpose != "login" && purpose != "register" && purpose != "transfer"))
    return MakeAuthApiError(kBadChallengeText);
  // The limits also bound the work and the digest index: at most 1000001 hashes, and no byte past
  // digest[3].
  if (expires <= nowSeconds || difficulty < 1 || difficulty > 6 || maxnumber < 1 || maxnumber > 1000000)
    return MakeAuthApiError(kBadChallengeText);

  // The fixed head of every text is digested once; each counter continues a copy.
  std::string head = nonce + "." + std::to_string(expires) + "." + purpose + ".";
  EVP_MD_CTX* base = EVP_MD_CTX_new();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!base || !ctx || EVP_DigestInit_ex(base, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(base, head.data(), head.size()) != 1) {
    // EVP_MD_CTX_free accepts null, so this also serves when just one context was made.
    EVP_MD_CTX_free(base);
    EVP_MD_CTX_free(ctx);
    return MakeAuthApiError(kWorkerFailedText);
  }
  std::optional<int64_t> found;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (int64_t counter = 0; counter <= maxnumber; ++counter) {
    // The flag is read once per 4096 counters, beginning with 0, so a stop set beforehand ends the
    // search before any hash.
    if (stop && (counter & 0xFFF) == 0 && stop->load(std::memory_order_relaxed)) break;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, counter);
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(ctx, base) != 1 ||
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(end - buf)) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &len) != 1)
      break;
    // difficulty leading hex zeros: whole zero bytes, then a zero high nibble.
    int64_t full = difficulty / 2;
    // For difficulty 5, full is 2: bytes 0 and 1 must be zero, then the high nibble of byte 2,
    // giving "00000" in hex.
    bool ok = true;
    for (int64_t i = 0; i < full && ok; ++i) ok = digest[i] == 0;
    if (ok && (difficulty & 1)) ok = (digest[full] >> 4) == 0;
    if (ok) {
      found = counter;
      break;
    }
  }
  EVP_MD_CTX_free(base);
  EVP_MD_CTX_free(ctx);
  // An exhausted range, a stop and a failed digest step all end here.
  if (!found) return MakeAuthApiError(kNoCounterText);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The loop broke at the match, so digest still holds the hash of that counter.
  for (int i = 0; i < 32; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  JsonValue captcha = challenge;
  captcha["counter"] = *found;
  captcha["hash"] = hex;
  return captcha;
}

}  // namespace tarvo::app
