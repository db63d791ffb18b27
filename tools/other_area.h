// The area of a main + backup image file that is not the current one. The
// driver reads only the current area, yet the other one often still holds a
// whole store: the generation a rebuild replaced (superseded), a rebuild cut
// short, or a store another agent wrote. StoreView reads the current area of
// a file, so the other area is read from a temporary file holding its bytes
// alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/image_file.h"
#include "tools/store_view.h"

namespace varstore::tool {

// StoreView::Dump(store) of the other area, or none when the file has one
// area only, or the other area holds no store that can be read (an erased
// area, a damaged header, a header for another area size, no such default
// store). Opens a StoreView of its own: the caller must not hold one.
std::optional<StoreDump> DumpOtherArea(const NvramImageFile &file, const std::string &store, uint8_t storeConfig);

}  // namespace varstore::tool
