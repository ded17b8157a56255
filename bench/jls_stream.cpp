// Bulk transfer through JlsStream, for each TLS 1.3 suite, beside two
// references measured in the same run:
// - BoringSSL's own TLS 1.3 record layer: SSL_write on a client, SSL_read on
//   a server, over a memory BIO pair, with the suite two BoringSSL ends
//   negotiate (TLS_AES_128_GCM_SHA256);
// - a bare EVP_AEAD loop that seals and opens the same records.
// JlsStream runs writer and reader on one thread over the tests' in-memory
// pipe, so it pays for the pipe's copy in and out as the BIO pair does.
// Every iteration moves one 16 KiB record from writer to reader, which reads
// into a 32 KiB buffer, as the relay does; "allocs_per_record" counts heap
// allocations in the timed loop (both ends).
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/aead.h>
#include <openssl/ssl.h>

#include "self_signed.hpp"
#include "support/alloc_counter.hpp"
#include "support/stream_pipe.hpp"
#include "transport/jls_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace vesk;
using transport::Tls13Suite;

constexpr std::size_t kRecord = 16384;
constexpr std::size_t kReadBuffer = 32768;
// Records sent before counting starts, so that every buffer has its size.
constexpr int kWarmup = 8;

void report(benchmark::State& state, std::size_t allocs) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRecord));
  state.counters["allocs_per_record"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

std::vector<std::uint8_t> secret(Tls13Suite suite, std::uint8_t fill) {
  return std::vector<std::uint8_t>(transport::tls13_hash_len(suite), fill);
}

// One coroutine writes a record on one end and reads it on the other, as the
// BoringSSL reference does: the pipe always has room, so neither end parks.
void BM_JlsStream(benchmark::State& state, Tls13Suite suite) {
  asio::io_context io;
  auto pipe = test::make_pipe();
  transport::JlsStream writer(std::move(pipe.a), transport::tls13_traffic_keys(suite, secret(suite, 1)),
                              transport::tls13_traffic_keys(suite, secret(suite, 2)));
  transport::JlsStream reader(std::move(pipe.b), transport::tls13_traffic_keys(suite, secret(suite, 2)),
                              transport::tls13_traffic_keys(suite, secret(suite, 1)));
  const std::vector<std::uint8_t> chunk(kRecord, 0xa5);
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::size_t allocs = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto one_record = [&]() -> asio::awaitable<void> {
          co_await writer.write(asio::buffer(chunk));
          for (std::size_t got = 0; got < kRecord;)
            got += co_await reader.read(asio::buffer(buf.data(), buf.size()));
        };
        for (int i = 0; i < kWarmup; ++i) co_await one_record();
        test::start_counting_allocations();
        for (auto _ : state) co_await one_record();
        allocs = test::stop_counting_allocations();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  report(state, allocs);
}
BENCHMARK_CAPTURE(BM_JlsStream, aes128gcm, Tls13Suite::Aes128GcmSha256)->UseRealTime();
BENCHMARK_CAPTURE(BM_JlsStream, aes256gcm, Tls13Suite::Aes256GcmSha384)->UseRealTime();
BENCHMARK_CAPTURE(BM_JlsStream, chacha20poly1305, Tls13Suite::Chacha20Poly1305Sha256)->UseRealTime();

// Two BoringSSL ends over a BIO pair with room for a few records.
void BM_BoringSslRecords(benchmark::State& state) {
  constexpr std::size_t kPairBuffer = 4 * (kRecord + 256);
  static const bench::ServerIdentity id;
  bssl::UniquePtr<SSL_CTX> server_ctx(SSL_CTX_new(TLS_method()));
  bssl::UniquePtr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_use_certificate(server_ctx.get(), id.cert);
  SSL_CTX_use_PrivateKey(server_ctx.get(), id.key);
  for (SSL_CTX* c : {server_ctx.get(), client_ctx.get()}) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  }
  bssl::UniquePtr<SSL> client(SSL_new(client_ctx.get()));
  bssl::UniquePtr<SSL> server(SSL_new(server_ctx.get()));
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, kPairBuffer, &server_bio, kPairBuffer);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int done = 0; done != 2;) {
    done = (SSL_do_handshake(client.get()) == 1) + (SSL_do_handshake(server.get()) == 1);
  }
  if (SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.get())) != 0x1301)
    state.SkipWithError("BoringSSL negotiated a suite other than TLS_AES_128_GCM_SHA256");

  const std::vector<std::uint8_t> chunk(kRecord, 0xa5);
  std::vector<std::uint8_t> buf(kReadBuffer);
  auto one_record = [&] {
    if (SSL_write(client.get(), chunk.data(), static_cast<int>(chunk.size())) != static_cast<int>(kRecord))
      throw std::runtime_error("SSL_write");
    for (std::size_t got = 0; got < kRecord;) {
      const int n = SSL_read(server.get(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) throw std::runtime_error("SSL_read");
      got += static_cast<std::size_t>(n);
    }
  };
  for (int i = 0; i < kWarmup; ++i) one_record();
  test::start_counting_allocations();
  for (auto _ : state) one_record();
  report(state, test::stop_counting_allocations());
}
BENCHMARK(BM_BoringSslRecords)->UseRealTime();

// Seals each record (data and content type) into a buffer and opens it in
// place, with a fresh nonce per record, as the record layers do.
void BM_BareAead(benchmark::State& state, const EVP_AEAD* aead, std::size_t key_len) {
  const std::vector<std::uint8_t> key(key_len, 0x42);
  bssl::ScopedEVP_AEAD_CTX seal_ctx;
  bssl::ScopedEVP_AEAD_CTX open_ctx;
  EVP_AEAD_CTX_init(seal_ctx.get(), aead, key.data(), key.size(), 16, nullptr);
  EVP_AEAD_CTX_init(open_ctx.get(), aead, key.data(), key.size(), 16, nullptr);
  std::vector<std::uint8_t> inner(kRecord + 1, 0xa5);
  inner.back() = transport::kTlsApplicationData;
  std::vector<std::uint8_t> record(5 + inner.size() + 16);
  const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>((inner.size() + 16) >> 8),
                                  static_cast<std::uint8_t>(inner.size() + 16)};
  std::memcpy(record.data(), header, sizeof header);
  std::uint8_t nonce[12] = {};
  std::uint64_t seq = 0;
  auto one_record = [&] {
    std::memcpy(nonce + 4, &seq, sizeof seq);
    ++seq;
    std::size_t len = 0;
    if (!EVP_AEAD_CTX_seal(seal_ctx.get(), record.data() + 5, &len, record.size() - 5, nonce, sizeof nonce,
                           inner.data(), inner.size(), header, sizeof header) ||
        !EVP_AEAD_CTX_open(open_ctx.get(), record.data() + 5, &len, record.size() - 5, nonce, sizeof nonce,
                           record.data() + 5, record.size() - 5, header, sizeof header))
      throw std::runtime_error("EVP_AEAD");
    benchmark::DoNotOptimize(record.data());
  };
  for (int i = 0; i < kWarmup; ++i) one_record();
  test::start_counting_allocations();
  for (auto _ : state) one_record();
  report(state, test::stop_counting_allocations());
}
BENCHMARK_CAPTURE(BM_BareAead, aes128gcm, EVP_aead_aes_128_gcm(), 16)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareAead, aes256gcm, EVP_aead_aes_256_gcm(), 32)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareAead, chacha20poly1305, EVP_aead_chacha20_poly1305(), 32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
