// Signing a bug-report archive for its upload (payload hash, canonical request, string to sign,
// signing key and signature) beside OpenSSL's EVP SHA-256 of the same bytes.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "app/VXS3.h"

namespace {

// The 64 MiB (67,108,864 bytes) is built once and shared by every benchmark here, so the hashed,
// signed, uploaded and raw-written bytes are identical.
const std::string& archiveBytes() {
  static const std::string bytes = [] {
    std::string data(64u << 20, '\0');
    uint32_t state = 7;
    // This is a linear congruential step modulo 2^32, kept by uint32_t wraparound, and each byte
    // is the top 8 bits of the state. From seed 7 the first state is 1,025,555,898, so the first
    // byte is 61.
    for (char& c : data) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    return data;
  }();
  return bytes;
}

// This is the baseline: one EVP_Digest over the whole buffer per iteration.
void BM_EvpSha256Of64MiB(benchmark::State& state) {
  const std::string& bytes = archiveBytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  // Reporting bytes makes both benchmarks print throughput over the same 64 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_EvpSha256Of64MiB)->Unit(benchmark::kMillisecond);

// The payload hash is recomputed in every iteration, so the measured time covers hashing all 64
// MiB, as the EVP baseline does.
void BM_SignArchiveOf64MiB(benchmark::State& state) {
  const std::string& bytes = archiveBytes();
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  for (auto _ : state) {
    const std::string payloadHash = sha256Hex(bytes);
    // The key, size, host, payload hash and timestamp are fixed, so every iteration builds and
    // signs the same request.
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

// ---- A 64 MiB upload to the loopback store, beside a raw OpenSSL write loop of the same bytes ----

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/S3TestStore.h"
#include "foundation/ThreadSafeQueue.h"

namespace {

// The fixture holds a loopback test store, a fresh folder, the archive file and a settings file
// whose text comes from the store. The function-local static builds it on first use and keeps it
// for both upload benchmarks.
struct UploadFixture {
  s3_test::TestStore store{"ok"};
  std::string folder = s3_test::makeFolder("upload-bench");
  std::string archive = folder + "/report.zip";
  std::string settings = folder + "/settings.json";
  UploadFixture() {
    std::ofstream(archive, std::ios::binary) << archiveBytes();
    std::ofstream(settings) << store.settingsText();
  }
};

UploadFixture& uploadFixture() {
  static UploadFixture fixture;
  return fixture;
}

void BM_UploadOf64MiB(benchmark::State& state) {
  UploadFixture& fixture = uploadFixture();
  VXS3 uploader;
  uploader.settingsPath = fixture.settings;
  // One response buffer of VXS3::kResponseBufferBytes is reused across iterations.
  std::vector<char> buffer(VXS3::kResponseBufferBytes);
  for (auto _ : state) {
    // Fresh queues are made for each upload. Nothing is ever pushed to the cancel queue, so each
    // upload runs to its end.
    ThreadSafeQueue<uint8_t> cancel;
    ThreadSafeQueue<BugReportStatus> statuses;
    const BugReportStatus result = uploader.uploadBugReportFile(buffer, fixture.archive, "bench", "t", cancel, statuses);
    if (result.status != "uploadComplete") state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(archiveBytes().size()));
}
// Wall time is measured because the work includes network round trips to the store.
BENCHMARK(BM_UploadOf64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as one PUT through a bare verified TLS connection, 256 KiB per SSL_write, then the
// answer's first bytes (the store refuses the unsigned request after reading all of it).
void BM_RawTlsWriteOf64MiB(benchmark::State& state) {
  // The raw side pays for a new TLS context, socket and handshake in every iteration, as each
  // upload does.
  UploadFixture& fixture = uploadFixture();
  const std::string& body = archiveBytes();
  for (auto _ : state) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // The peer is verified against the test store's CA file, and SSL_set1_host below requires the
    // certificate to match "localhost".
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context, s3_test::certificates().caFile.c_str(), nullptr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* address = nullptr;
    getaddrinfo("127.0.0.1", std::to_string(fixture.store.port).c_str(), &hints, &address);
    const int fd = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    connect(fd, address->ai_addr, address->ai_addrlen);
    freeaddrinfo(address);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) state.SkipWithError("no TLS connection");
    const std::string head = "PUT /raw HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl, head.data(), static_cast<int>(head.size()));
    // The body is written in kPieceBytes pieces, with the last piece cut to what remains. With 256
    // KiB pieces the 64 MiB body takes exactly 256 writes.
    for (size_t sent = 0; sent < body.size(); sent += VXS3::kPieceBytes) {
      SSL_write(ssl, body.data() + sent, static_cast<int>(std::min(VXS3::kPieceBytes, body.size() - sent)));
    }
    char answer[4096];
    // One read of up to 4096 bytes takes the start of the store's answer before the connection is
    // shut down.
    SSL_read(ssl, answer, sizeof(answer));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_RawTlsWriteOf64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
