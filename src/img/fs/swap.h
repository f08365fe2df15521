// quorletfs-img sparsify: the pages of a Linux swap area that hold nothing
// worth keeping.
#pragma once

#include "region.h"

namespace img::fs {

// The swap area's pages after its header page, up to its last page, are
// unused: what they held belonged to processes that are gone. A hibernated
// system's image (libblkid's "swsuspend") is kept whole, said in
// not_inspected. Throws Refused for a header that does not hold together.
// Nothing else in a swap area says which pages hold anything, so there is no
// second reading to check the header against: a last_page widened over
// other bytes cannot be told from a true one.
Usage swap_usage(const Bytes &bytes);

}  // namespace img::fs
