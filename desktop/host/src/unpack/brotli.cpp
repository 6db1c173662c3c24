// The embedded files as brotli streams (the embedder's default).
#include <brotli/decode.h>

#include <array>

#include "tessaline/desktop/host/embedded_files.hpp"

namespace tessaline::desktop::host {

// Decodes in 64 KiB slices. Each pass appends what the decoder wrote, and the loop continues while
// the decoder asks for more output room.
Result<std::string> decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder unavailable");
  std::string out;
  std::size_t available_in = asset.packed.size();
  const std::uint8_t* next_in = asset.packed.data();
  std::array<std::uint8_t, 65536> buffer{};
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream stops with NEEDS_MORE_INPUT, and bytes after the end of the stream leave
  // available_in above zero. Both count as damage, so no partial body is returned. The decoder is
  // already destroyed on both paths.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace tessaline::desktop::host
