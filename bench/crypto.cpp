// The crypto wrappers of common/crypto beside the libraries called directly:
// AEAD seal and open of 1400-byte and 16 KiB records (wrapper against
// EVP_AEAD), BLAKE3 (wrapper against the C API), Camellia-128-CFB128
// (our stream against nettle's cfb_encrypt), and one ML-KEM-768 set (key
// generation, encapsulation, decapsulation) beside one X25519 agreement.
// Each pair runs in the same process; allocations per operation are
// reported as a counter.
#include <array>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <openssl/aead.h>

#include "common/crypto/aead.hpp"
#include "common/crypto/blake3.hpp"
#include "common/crypto/mlkem768.hpp"
#include "common/crypto/random.hpp"
#include "common/crypto/stream_cipher.hpp"
#include "common/crypto/x25519.hpp"
#include "crypto/nettle_direct.hpp"
#include "support/alloc_counter.hpp"

namespace {

using namespace vesk::common::crypto;

// Benchmarks pick a kind by its index here, so the k < 4 bound in AeadArgs must follow the length
// of this array.
constexpr AeadKind kKinds[] = {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::ChaCha20Poly1305,
                               AeadKind::XChaCha20Poly1305};

const EVP_AEAD* evp_of(AeadKind k) {
  switch (k) {
    case AeadKind::Aes128Gcm: return EVP_aead_aes_128_gcm();
    case AeadKind::Aes256Gcm: return EVP_aead_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305: return EVP_aead_chacha20_poly1305();
    case AeadKind::XChaCha20Poly1305: return EVP_aead_xchacha20_poly1305();
  }
  return nullptr;
}

// Takes the total over the whole loop; kAvgIterations makes the library divide it by the iteration
// count, so 2000 allocations in 1000 iterations show as 2.
void report_allocations(benchmark::State& state, std::size_t allocations) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations),
                                                   benchmark::Counter::kAvgIterations);
}

void AeadWrapper(benchmark::State& state) {
  const AeadKind kind = kKinds[state.range(0)];
  const std::vector<std::uint8_t> key(aead_key_size(kind), 1), nonce(aead_nonce_size(kind), 2);
  const Aead aead = *Aead::create(kind, key);
  // Room for the body plus the tag, because the record is sealed in place with the tag behind the
  // body.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(state.range(1)) + kAeadTagSize, 3);
  // Starts after the key, nonce, cipher and record are set up, so only allocations made during the
  // loop are reported.
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead.seal(nonce, {}, record));
    // Opens what seal just produced, which puts the plaintext back for the next iteration. The two
    // calls must stay in this order and use the same nonce.
    benchmark::DoNotOptimize(aead.open(nonce, {}, record));
  }
  report_allocations(state, vesk::test::stop_counting_allocations());
  // Each iteration passes over the body twice, once to seal and once to open: a 1400-byte record
  // counts as 2800 bytes. The tag is left out.
  state.SetBytesProcessed(state.iterations() * state.range(1) * 2);
  state.SetLabel(std::string(aead_name(kind)));
}

void AeadDirect(benchmark::State& state) {
  const AeadKind kind = kKinds[state.range(0)];
  const std::vector<std::uint8_t> key(aead_key_size(kind), 1), nonce(aead_nonce_size(kind), 2);
  // The context is made once outside the loop, as the wrapper's is, so neither side times key
  // setup.
  EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(evp_of(kind), key.data(), key.size(), kAeadTagSize);
  const std::size_t n = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> record(n + kAeadTagSize, 3);
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    std::size_t tag_len = 0;
    // Input and output are the same pointer, and the tag goes to record.data() + n, giving the
    // body-then-tag layout of a sealed record. The null and zero arguments mean no extra input and
    // no associated data.
    benchmark::DoNotOptimize(EVP_AEAD_CTX_seal_scatter(ctx, record.data(), record.data() + n, &tag_len,
                                                       kAeadTagSize, nonce.data(), nonce.size(), record.data(), n,
                                                       nullptr, 0, nullptr, 0));
    // Takes the tag from behind the body and decrypts over the ciphertext, so the next seal again
    // starts from plaintext.
    benchmark::DoNotOptimize(EVP_AEAD_CTX_open_gather(ctx, record.data(), nonce.data(), nonce.size(), record.data(),
                                                      n, record.data() + n, kAeadTagSize, nullptr, 0));
  }
  report_allocations(state, vesk::test::stop_counting_allocations());
  EVP_AEAD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(1) * 2);
  state.SetLabel(std::string(aead_name(kind)));
}

// Registers 4 kinds times 2 sizes, 8 runs for each function. The first argument is the index into
// kKinds, the second the body size without the tag.
void AeadArgs(benchmark::internal::Benchmark* b) {
  for (int k = 0; k < 4; ++k)
    for (int size : {1400, 16384}) b->Args({k, size});
}
BENCHMARK(AeadWrapper)->Apply(AeadArgs);
BENCHMARK(AeadDirect)->Apply(AeadArgs);

void Blake3Wrapper(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 7);
  std::array<std::uint8_t, 32> out;
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    // A new hasher each round, so initialization is part of the timed cost, as it is in
    // Blake3Direct. Reusing one would also hash all earlier rounds' data.
    Blake3 h;
    h.update(data);
    h.finalize(out);
    benchmark::DoNotOptimize(out);
  }
  report_allocations(state, vesk::test::stop_counting_allocations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Blake3Direct(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 7);
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out.data(), out.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Blake3Wrapper)->Arg(1400)->Arg(16384);
BENCHMARK(Blake3Direct)->Arg(1400)->Arg(16384);

constexpr std::size_t kCfbBytes = 16384;

void CamelliaCfbWrapper(benchmark::State& state) {
  const std::vector<std::uint8_t> key(16, 1), iv(16, 0);
  // Built once with the same key bytes and starting IV as the nettle run, so key setup is untimed
  // on both sides.
  auto stream = *make_block_stream(BlockCipherKind::Camellia128, CipherMode::Cfb, CipherDirection::Encrypt, key, iv);
  std::vector<std::uint8_t> data(kCfbBytes, 5);
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    // Works in place, so each round enciphers the previous round's output and the chaining state
    // carries on. 16384 bytes are 1024 whole 16-byte blocks, which the nettle side's encrypt
    // requires.
    stream->apply(data);
    benchmark::DoNotOptimize(data.data());
  }
  report_allocations(state, vesk::test::stop_counting_allocations());
  state.SetBytesProcessed(state.iterations() * kCfbBytes);
}

void CamelliaCfbNettle(benchmark::State& state) {
  const std::vector<std::uint8_t> key(16, 1);
  // Lives across iterations for the same reason as the wrapper's stream: its IV must continue from
  // round to round.
  vesk::bench::CamelliaCfbDirect cfb(key.data());
  std::vector<std::uint8_t> data(kCfbBytes, 5);
  for (auto _ : state) {
    cfb.encrypt(data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * kCfbBytes);
}
BENCHMARK(CamelliaCfbWrapper);
BENCHMARK(CamelliaCfbNettle);

// One VLESS 1-RTT handshake's ML-KEM work: key generation, encapsulation
// and decapsulation.
void MlKem768Set(benchmark::State& state) {
  // A fixed seed makes the generator's draws repeat from run to run. It keeps advancing inside the
  // loop, so the rounds don't all work on one key pair.
  SeededRandom rng(1);
  std::array<std::uint8_t, mlkem768::kEncapsulationKeySize> ek;
  std::array<std::uint8_t, mlkem768::kDecapsulationKeySize> dk;
  std::array<std::uint8_t, mlkem768::kCiphertextSize> ct;
  std::array<std::uint8_t, 32> ss, back;
  vesk::test::start_counting_allocations();
  for (auto _ : state) {
    // The order is fixed by the data: keygen fills ek and dk, encapsulate turns ek into ct and ss,
    // and decapsulate needs dk and that ct to fill back.
    mlkem768::keygen(rng, ek, dk);
    benchmark::DoNotOptimize(mlkem768::encapsulate(rng, ek, ct, ss));
    benchmark::DoNotOptimize(mlkem768::decapsulate(dk, ct, back));
  }
  report_allocations(state, vesk::test::stop_counting_allocations());
}
BENCHMARK(MlKem768Set)->Unit(benchmark::kMicrosecond);

void X25519Agreement(benchmark::State& state) {
  SeededRandom rng(2);
  // Both key pairs are made before the loop, so the figure is one agreement without key
  // generation, unlike the ML-KEM set.
  const auto a = x25519_keypair(rng);
  const auto b = x25519_keypair(rng);
  std::array<std::uint8_t, 32> shared;
  for (auto _ : state) benchmark::DoNotOptimize(x25519(shared, a.private_key, b.public_key));
}
// Same unit as MlKem768Set, so the two figures can be read side by side.
BENCHMARK(X25519Agreement)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
