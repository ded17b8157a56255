// nettle called directly, for bench/crypto.cpp's side-by-side runs; in a
// file of its own because nettle's and BoringSSL's headers may not meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vesk::bench {

// CamelliaCfbDirect: Camellia-128 under nettle's own cfb_encrypt.
class CamelliaCfbDirect {
 public:
  explicit CamelliaCfbDirect(const std::uint8_t* key16);
  ~CamelliaCfbDirect();
  // encrypt enciphers `n` bytes (whole blocks) in place, continuing the IV.
  void encrypt(std::uint8_t* data, std::size_t n);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint8_t iv_[16] = {};
};

}  // namespace vesk::bench
