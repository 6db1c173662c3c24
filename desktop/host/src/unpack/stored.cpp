// The embedded files stored as they are (the embedder's --stored, the Windows build's form: no
// brotli decoder is packaged for MinGW here).
#include "tessaline/desktop/host/embedded_files.hpp"

namespace tessaline::desktop::host {

Result<std::string> decompress(const EmbeddedAsset& asset) {
  return std::string(reinterpret_cast<const char*>(asset.packed.data()), asset.packed.size());
}

}  // namespace tessaline::desktop::host
