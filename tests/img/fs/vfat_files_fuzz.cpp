// The tree that quorletfs-img ls, cat and copy-out read of FAT12/16/32, on hostile
// metadata: see tree_walk.h.
#include <cstdint>

#include "sparse_bytes.h"
#include "tree_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        test::walk_tree(*img::fs::vfat_tree(bytes));
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
