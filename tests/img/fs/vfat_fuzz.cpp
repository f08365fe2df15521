// The FAT reader on hostile boot sectors, FATs and directories: it refuses
// or finds unused ranges that are sorted, apart, inside the region and past
// the boot sector, never anything else; and the reader of files walks the
// tree from the root, every extent inside the region and every file's
// extents as long as its size.
#include <cstdint>
#include <cstdlib>

#include "range_checks.h"
#include "sparse_bytes.h"
#include "vfat.h"
#include "vfat_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    test::SparseBytes bytes(input, size);
    try {
        test::check_unused(img::fs::vfat_usage(bytes).unused, bytes.length(), 512);
    } catch (const img::fs::Refused &) {
    }
    try {
        const img::fs::VfatLayout layout = img::fs::vfat_layout(bytes);
        // What vfat_usage would not read into memory.
        if (layout.fat_entry_bytes() > (uint64_t{256} << 20)) return 0;
        const img::fs::VfatFiles files(bytes, layout);
        img::fs::vfat_walk(files, [&](const img::fs::VfatFile &file, const std::vector<img::fs::FileExtent> &extents) {
            uint64_t length = 0;
            for (const img::fs::FileExtent &e : extents) {
                if (e.offset != length || !test::inside(e.place, bytes.length())) abort();
                length += static_cast<uint64_t>(e.place.length);
            }
            if (file.entry.type == img::fs::FileType::regular && length != file.size) abort();
        });
    } catch (const img::fs::Refused &) {
    }
    return 0;
}
