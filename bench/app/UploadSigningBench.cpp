// Signing a bug-report archive for its upload (payload hash, canonical request, string to sign,
// signing key and signature) beside OpenSSL's EVP SHA-256 of the same bytes.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "app/VXS3.h"

namespace {

const std::string& archiveBytes() {
  static const std::string bytes = [] {
    std::string data(64u << 20, '\0');
    uint32_t state = 7;
    for (char& c : data) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    return data;
  }();
  return bytes;
}

void BM_EvpSha256Of64MiB(benchmark::State& state) {
  const std::string& bytes = archiveBytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_EvpSha256Of64MiB)->Unit(benchmark::kMillisecond);

void BM_SignArchiveOf64MiB(benchmark::State& state) {
  const std::string& bytes = archiveBytes();
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  for (auto _ : state) {
    const std::string payloadHash = sha256Hex(bytes);
    const std::string canonical = VXS3::canonicalRequest(VXS3::encodeKey(VXS3::objectKey("report", "title")),
                                                         static_cast<int64_t>(bytes.size()), "bucket.example.org",
                                                         payloadHash, "20260101T000000Z");
    const std::string toSign = VXS3::stringToSign("20260101T000000Z", "20260101", canonical);
    benchmark::DoNotOptimize(VXS3::signature(secret, "20260101", toSign));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SignArchiveOf64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
