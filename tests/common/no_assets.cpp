// The unit tests are built without the web build: an empty front-end in place of the embedded one.
#include "shell/assets.hpp"

namespace varnel::shell::assets_data {
const Asset kAssets[1] = {};
const std::size_t kAssetCount = 0;
}  // namespace varnel::shell::assets_data
