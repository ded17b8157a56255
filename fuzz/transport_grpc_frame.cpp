// Feeds decode_grpc_frame one received message: a payload it finds lies
// within the message, and encodes back to a message that decodes to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/grpc_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const auto payload = vesk::transport::decode_grpc_frame(frame);
  if (!payload) return 0;
  if (payload->data() < data || payload->data() + payload->size() > data + size) std::abort();
  const auto again = vesk::transport::encode_grpc_frame(*payload);
  const auto back = vesk::transport::decode_grpc_frame(again);
  if (!back || back->size() != payload->size() ||
      !std::equal(back->begin(), back->end(), payload->begin()))
    std::abort();
  return 0;
}
