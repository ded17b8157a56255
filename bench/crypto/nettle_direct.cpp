/*
 * Sets up a nettle Camellia-128 key once at construction, then enciphers in place, with iv_
 * carrying the chaining from one call to the next.
 */
#include "crypto/nettle_direct.hpp"

#include <nettle/camellia.h>
#include <nettle/cfb.h>

namespace vesk::bench {

struct CamelliaCfbDirect::Ctx {
  camellia128_ctx camellia;
};

CamelliaCfbDirect::CamelliaCfbDirect(const std::uint8_t* key16) : ctx_(std::make_unique<Ctx>()) {
  camellia128_set_encrypt_key(&ctx_->camellia, key16);
}

// Defined here because unique_ptr needs Ctx complete to delete it.
CamelliaCfbDirect::~CamelliaCfbDirect() = default;

void CamelliaCfbDirect::encrypt(std::uint8_t* data, std::size_t n) {
  cfb_encrypt(&ctx_->camellia, reinterpret_cast<nettle_cipher_func*>(camellia128_crypt), CAMELLIA_BLOCK_SIZE, iv_,
              n, data, data);
}

}  // namespace vesk::bench
