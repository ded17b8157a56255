// ML-KEM-768 after FIPS 203. Polynomials are kept as 16-bit integers with
// Montgomery multiplication and Barrett reduction, so that no step needs a
// division or a data-dependent branch; the NTT's twiddle factors are
// computed at compile time from the primitive root 17.
#include "common/crypto/mlkem768.hpp"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/keccak.hpp"

namespace vesk::common::crypto::mlkem768 {

namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kK * kN * kDu / 8;
constexpr std::size_t kVBytes = kN * kDv / 8;
static_assert(kPolyVecBytes + 32 == kEncapsulationKeySize);
static_assert(kPolyVecBytes + kEncapsulationKeySize + 64 == kDecapsulationKeySize);
static_assert(kUBytes + kVBytes == kCiphertextSize);

using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// q^-1 mod 2^16, as a signed 16-bit value.
constexpr std::int16_t kQInv = -3327;

// montgomery_reduce: a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// barrett_reduce: the representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// canonical maps a value in (-q, q) to [0, q).
constexpr std::uint16_t canonical(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

constexpr std::int64_t pow_mod(std::int64_t b, int e) {
  std::int64_t r = 1;
  for (int i = 0; i < e; ++i) r = r * b % kQ;
  return r;
}

// zetas[i] = 17^bitrev7(i) in Montgomery form (times 2^16 mod q), centred.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int br = 0;
    for (int b = 0; b < 7; ++b)
      if ((i >> b) & 1) br |= 1 << (6 - b);
    std::int64_t v = pow_mod(17, br) * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = make_zetas();
// 2^32 mod q, so that a Montgomery multiplication by it converts to Montgomery form.
constexpr std::int16_t kMontSquared = static_cast<std::int16_t>(pow_mod(65536, 2));
// 2^32 / 128 mod q: undoes the inverse NTT's factor 128 and the base
// multiplication's 2^-16 in one multiplication.
constexpr std::int16_t kInvNttFactor = static_cast<std::int16_t>(kMontSquared * pow_mod(128, kQ - 2) % kQ);
static_assert(kZetas[0] == -1044 && kMontSquared == 1353 && kInvNttFactor == 1441);

// floor(x / q) for x < 2^23 by a multiplication; exact for every numerator
// compress() forms (checked below).
constexpr std::uint32_t div_q(std::uint32_t x) {
  constexpr std::uint64_t kMul = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  return static_cast<std::uint32_t>((x * kMul) >> 40);
}

// Compress_d: round(2^d / q * x) mod 2^d for x in [0, q).
template <int D>
constexpr std::uint16_t compress(std::uint16_t x) {
  return static_cast<std::uint16_t>(div_q((static_cast<std::uint32_t>(x) << D) + kQ / 2) & ((1u << D) - 1));
}
// Decompress_d: round(q / 2^d * y).
template <int D>
constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool compress_is_exact() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    const std::uint32_t num = (x << D) + kQ / 2;
    if (div_q(num) != num / kQ) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<10>());

void ntt(Poly& r) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// inverse_ntt also leaves the result in normal form (see kInvNttFactor).
void inverse_ntt(Poly& r) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kInvNttFactor);
}

// acc += a * b in the NTT domain (pairs of degree-1 products), times 2^-16.
void multiply_add(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    for (int h = 0; h < 2; ++h) {
      const int o = 4 * i + 2 * h;
      const std::int16_t zeta = h == 0 ? kZetas[64 + i] : static_cast<std::int16_t>(-kZetas[64 + i]);
      const std::int16_t r0 = static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), zeta) + fqmul(a[o], b[o]));
      const std::int16_t r1 = static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      acc[o] = static_cast<std::int16_t>(acc[o] + r0);
      acc[o + 1] = static_cast<std::int16_t>(acc[o + 1] + r1);
    }
  }
}

// inner: sum over j of a[j] * b[j], reduced; the factor 2^-16 remains.
Poly inner(const PolyVec& a, const PolyVec& b) {
  Poly r{};
  for (int j = 0; j < kK; ++j) multiply_add(r, a[j], b[j]);
  for (auto& c : r) c = barrett_reduce(c);
  return r;
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r[i] = static_cast<std::int16_t>(r[i] + a[i]);
}

void reduce(Poly& r) {
  for (auto& c : r) c = barrett_reduce(c);
}

// ByteEncode_d / ByteDecode_d: D-bit values packed least significant bit first.
template <int D>
void pack(const std::array<std::uint16_t, kN>& in, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint16_t v : in) {
    acc |= static_cast<std::uint32_t>(v) << bits;
    for (bits += D; bits >= 8; bits -= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
    }
  }
}

template <int D>
std::array<std::uint16_t, kN> unpack(const std::uint8_t* in) {
  std::array<std::uint16_t, kN> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto& v : out) {
    for (; bits < D; bits += 8) acc |= static_cast<std::uint32_t>(*in++) << bits;
    v = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
  return out;
}

// encode12: a polynomial with coefficients in (-q, q), canonically.
void encode12(const Poly& p, std::uint8_t* out) {
  std::array<std::uint16_t, kN> v;
  for (int i = 0; i < kN; ++i) v[i] = canonical(p[i]);
  pack<12>(v, out);
}

// decode12: ByteDecode_12, each value taken mod q.
Poly decode12(const std::uint8_t* in) {
  const auto v = unpack<12>(in);
  Poly p;
  for (int i = 0; i < kN; ++i) {
    const auto t = static_cast<std::int16_t>(v[i] - kQ);
    p[i] = static_cast<std::int16_t>(t + ((t >> 15) & kQ));
  }
  return p;
}

template <int D>
void compress_pack(const Poly& p, std::uint8_t* out) {
  std::array<std::uint16_t, kN> v;
  for (int i = 0; i < kN; ++i) v[i] = compress<D>(canonical(p[i]));
  pack<D>(v, out);
}

template <int D>
Poly unpack_decompress(const std::uint8_t* in) {
  const auto v = unpack<D>(in);
  Poly p;
  for (int i = 0; i < kN; ++i) p[i] = decompress<D>(v[i]);
  return p;
}

// SampleNTT: a uniform polynomial in the NTT domain from SHAKE128(rho || a || b),
// by rejection of 12-bit values of q or more (the seed is public).
Poly sample_ntt(const std::uint8_t* rho, std::uint8_t a, std::uint8_t b) {
  Keccak xof = Keccak::shake128();
  xof.absorb({rho, 32});
  const std::uint8_t index[2] = {a, b};
  xof.absorb(index);
  Poly p;
  int n = 0;
  std::uint8_t buf[168];
  while (n < kN) {
    xof.squeeze(buf);
    for (std::size_t i = 0; i + 3 <= sizeof buf && n < kN; i += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[i] | (buf[i + 1] & 0x0f) << 8);
      const std::uint16_t d2 = static_cast<std::uint16_t>(buf[i + 1] >> 4 | buf[i + 2] << 4);
      if (d1 < kQ) p[n++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) p[n++] = static_cast<std::int16_t>(d2);
    }
  }
  return p;
}

// SamplePolyCBD_2 over PRF_2(seed, nonce) = SHAKE256(seed || nonce), 128 bytes.
Poly sample_cbd2(const std::uint8_t* seed, std::uint8_t nonce) {
  Keccak prf = Keccak::shake256();
  prf.absorb({seed, 32});
  prf.absorb({&nonce, 1});
  std::uint8_t buf[128];
  prf.squeeze(buf);
  Poly p;
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t = 0;
    for (int b = 0; b < 4; ++b) t |= static_cast<std::uint32_t>(buf[4 * i + b]) << (8 * b);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
  explicit_bzero(buf, sizeof buf);
  return p;
}

void sha3_256(std::span<const std::uint8_t> in, std::uint8_t* out) {
  Keccak h = Keccak::sha3_256();
  h.absorb(in);
  h.squeeze({out, 32});
}

// G: SHA3-512 of a || b, split into two 32-byte halves.
void hash_g(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t* out64) {
  Keccak h = Keccak::sha3_512();
  h.absorb(a);
  h.absorb(b);
  h.squeeze({out64, 64});
}

// value_barrier keeps the compiler from turning mask arithmetic on a secret
// back into a branch.
std::uint8_t value_barrier(std::uint8_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// K-PKE.Encrypt: the ciphertext of the 32-byte message `m` under the
// encapsulation key, with randomness `r`. The key must be canonical.
void pke_encrypt(const std::uint8_t* ek, const std::uint8_t* m, const std::uint8_t* r, std::uint8_t* ct) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) t[i] = decode12(ek + i * kPolyBytes);
  const std::uint8_t* rho = ek + kPolyVecBytes;

  std::uint8_t nonce = 0;
  PolyVec y;
  for (auto& p : y) p = sample_cbd2(r, nonce++);
  PolyVec e1;
  for (auto& p : e1) p = sample_cbd2(r, nonce++);
  Poly e2 = sample_cbd2(r, nonce++);
  for (auto& p : y) ntt(p);

  // u = NTT^-1(A^T y) + e1, where A[j][i] = SampleNTT(rho || i || j).
  for (int i = 0; i < kK; ++i) {
    PolyVec column;
    for (int j = 0; j < kK; ++j)
      column[j] = sample_ntt(rho, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j));
    Poly u = inner(column, y);
    inverse_ntt(u);
    add(u, e1[i]);
    reduce(u);
    compress_pack<kDu>(u, ct + i * (kN * kDu / 8));
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m).
  Poly v = inner(t, y);
  inverse_ntt(v);
  add(v, e2);
  for (int i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    v[i] = static_cast<std::int16_t>(v[i] + (-bit & ((kQ + 1) / 2)));
  }
  reduce(v);
  compress_pack<kDv>(v, ct + kUBytes);

  explicit_bzero(y.data(), sizeof y);
  explicit_bzero(e1.data(), sizeof e1);
  explicit_bzero(e2.data(), sizeof e2);
}

// K-PKE.Decrypt: the 32-byte message of `ct` under the secret vector's bytes.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* ct, std::uint8_t* m) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    u[i] = unpack_decompress<kDu>(ct + i * (kN * kDu / 8));
    ntt(u[i]);
  }
  const Poly v = unpack_decompress<kDv>(ct + kUBytes);
  PolyVec s;
  for (int i = 0; i < kK; ++i) s[i] = decode12(dk_pke + i * kPolyBytes);
  Poly w = inner(s, u);
  inverse_ntt(w);
  for (int i = 0; i < kN; ++i) w[i] = barrett_reduce(static_cast<std::int16_t>(v[i] - w[i]));
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) m[i / 8] = static_cast<std::uint8_t>(m[i / 8] | compress<1>(canonical(w[i])) << (i % 8));
  explicit_bzero(s.data(), sizeof s);
  explicit_bzero(w.data(), sizeof w);
}

}  // namespace

void keygen(SeedView d, SeedView z, std::span<std::uint8_t, kEncapsulationKeySize> ek,
            std::span<std::uint8_t, kDecapsulationKeySize> dk) noexcept {
  // (rho, sigma) = G(d || k): FIPS 203 binds the seed to the parameter set.
  const std::uint8_t k = kK;
  std::uint8_t g[64];
  hash_g(d, {&k, 1}, g);
  const std::uint8_t* rho = g;
  const std::uint8_t* sigma = g + 32;

  std::uint8_t nonce = 0;
  PolyVec s;
  for (auto& p : s) p = sample_cbd2(sigma, nonce++);
  PolyVec e;
  for (auto& p : e) p = sample_cbd2(sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  // t = A s + e, where A[i][j] = SampleNTT(rho || j || i).
  for (int i = 0; i < kK; ++i) {
    PolyVec row;
    for (int j = 0; j < kK; ++j) row[j] = sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
    Poly t = inner(row, s);
    for (auto& c : t) c = fqmul(c, kMontSquared);  // undo the 2^-16 of the products
    add(t, e[i]);
    reduce(t);
    encode12(t, ek.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kPolyVecBytes, rho, 32);

  // dk = dk_pke || ek || H(ek) || z
  for (int i = 0; i < kK; ++i) encode12(s[i], dk.data() + i * kPolyBytes);
  std::memcpy(dk.data() + kPolyVecBytes, ek.data(), kEncapsulationKeySize);
  sha3_256(ek, dk.data() + kPolyVecBytes + kEncapsulationKeySize);
  std::memcpy(dk.data() + kPolyVecBytes + kEncapsulationKeySize + 32, z.data(), 32);

  explicit_bzero(g, sizeof g);
  explicit_bzero(s.data(), sizeof s);
  explicit_bzero(e.data(), sizeof e);
}

void keygen(RandomSource& random, std::span<std::uint8_t, kEncapsulationKeySize> ek,
            std::span<std::uint8_t, kDecapsulationKeySize> dk) {
  std::uint8_t seeds[2 * kSeedSize];
  random.fill(seeds);
  keygen(SeedView(seeds, kSeedSize), SeedView(seeds + kSeedSize, kSeedSize), ek, dk);
  explicit_bzero(seeds, sizeof seeds);
}

bool check_encapsulation_key(EncapsulationKeyView ek) noexcept {
  std::uint8_t again[kPolyBytes];
  for (int i = 0; i < kK; ++i) {
    encode12(decode12(ek.data() + i * kPolyBytes), again);
    if (std::memcmp(again, ek.data() + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

bool encapsulate(EncapsulationKeyView ek, SeedView m, std::span<std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> shared) noexcept {
  if (!check_encapsulation_key(ek)) return false;
  // (K, r) = G(m || H(ek))
  std::uint8_t h[32];
  sha3_256(ek, h);
  std::uint8_t kr[64];
  hash_g(m, h, kr);
  pke_encrypt(ek.data(), m.data(), kr + 32, ct.data());
  std::memcpy(shared.data(), kr, kSharedSecretSize);
  explicit_bzero(kr, sizeof kr);
  return true;
}

bool encapsulate(RandomSource& random, EncapsulationKeyView ek, std::span<std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> shared) {
  if (!check_encapsulation_key(ek)) return false;
  std::uint8_t m[kSeedSize];
  random.fill(m);
  const bool ok = encapsulate(ek, m, ct, shared);
  explicit_bzero(m, sizeof m);
  return ok;
}

bool decapsulate(DecapsulationKeyView dk, CiphertextView ct,
                 std::span<std::uint8_t, kSharedSecretSize> shared) noexcept {
  const std::uint8_t* dk_pke = dk.data();
  const std::uint8_t* ek = dk.data() + kPolyVecBytes;
  const std::uint8_t* h = ek + kEncapsulationKeySize;
  const std::uint8_t* z = h + 32;

  // The hash check of FIPS 203 section 7.3.
  std::uint8_t h_again[32];
  sha3_256({ek, kEncapsulationKeySize}, h_again);
  if (std::memcmp(h_again, h, 32) != 0) return false;

  std::uint8_t m[32];
  pke_decrypt(dk_pke, ct.data(), m);
  // (K', r') = G(m' || h)
  std::uint8_t kr[64];
  hash_g(m, {h, 32}, kr);
  // K-bar = J(z || c) = SHAKE256(z || c, 32)
  std::uint8_t rejected[32];
  Keccak j = Keccak::shake256();
  j.absorb({z, 32});
  j.absorb(ct);
  j.squeeze(rejected);

  std::uint8_t again[kCiphertextSize];
  pke_encrypt(ek, m, kr + 32, again);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff = static_cast<std::uint8_t>(diff | (again[i] ^ ct[i]));
  // 0xff when the ciphertexts differ, else 0.
  const std::uint8_t mask = value_barrier(
      static_cast<std::uint8_t>(-static_cast<std::int32_t>((0u - static_cast<std::uint32_t>(diff)) >> 31)));
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    shared[i] = static_cast<std::uint8_t>(kr[i] ^ ((kr[i] ^ rejected[i]) & mask));

  explicit_bzero(m, sizeof m);
  explicit_bzero(kr, sizeof kr);
  explicit_bzero(rejected, sizeof rejected);
  return true;
}

}  // namespace vesk::common::crypto::mlkem768
