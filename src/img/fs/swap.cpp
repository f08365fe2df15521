// The swap header (linux/include/linux/swap.h, union swap_header), in the
// first page of the area, whose size is the page size of the machine that
// made it (4 KiB on x86, up to 64 KiB elsewhere):
//   bytes P-10 .. P-1  the magic "SWAPSPACE2" (a hibernation image replaces
//                      it with "S1SUSPEND", "S2SUSPEND", "ULSUSPEND", ...)
//   byte 1024          version (u32, 1), last_page (u32), nr_badpages (u32),
//                      uuid[16], volume_name[16], then the bad pages' list
// in the byte order of the machine that made it. Pages 1 to last_page are
// the swap space; the magic's place gives P.
#include "swap.h"

#include <cstring>
#include <vector>

namespace img::fs {

namespace {

constexpr off_t PAGE_SIZES[] = {4096, 8192, 16384, 32768, 65536};
constexpr const char MAGIC[] = "SWAPSPACE2";
constexpr size_t MAGIC_LENGTH = sizeof(MAGIC) - 1;
// What hibernation writes in the magic's place (libblkid's list).
constexpr const char *SUSPEND_MAGICS[] = {"S1SUSPEND", "S2SUSPEND", "ULSUSPEND", "LINHIB0001",
                                          "\xed\xc3\x02\xe9\x98\x56\xe5\x0c"};
constexpr off_t INFO = 1024;

}  // namespace

Usage swap_usage(const Bytes &bytes) {
    for (off_t page : PAGE_SIZES) {
        if (bytes.length() < page) break;
        char magic[MAGIC_LENGTH];
        read_checked(bytes, page - static_cast<off_t>(MAGIC_LENGTH), magic, MAGIC_LENGTH, "the swap signature");
        for (const char *suspend : SUSPEND_MAGICS)
            if (memcmp(magic, suspend, strlen(suspend)) == 0) {
                Usage kept;
                kept.not_inspected = "swap: holds a hibernated system";
                return kept;
            }
        if (memcmp(magic, MAGIC, MAGIC_LENGTH) != 0) continue;
        unsigned char info[12];
        read_checked(bytes, INFO, info, sizeof(info), "the swap header");
        // The byte order of the machine that made it: the version says.
        const bool little = le32(info) == 1;
        if (!little && be32(info) != 1) throw Refused("swap: unknown header version");
        const uint64_t last_page = little ? le32(info + 4) : be32(info + 4);
        const uint64_t pages = static_cast<uint64_t>(bytes.length() / page);
        if (last_page < 1 || last_page >= pages)
            throw Refused("swap: its last page " + std::to_string(last_page) + " lies outside the region of " +
                          std::to_string(pages) + " pages");
        Usage usage;
        usage.unused.push_back({page, static_cast<off_t>(last_page) * page});
        return usage;
    }
    throw Refused("swap: no swap signature at the end of a first page of 4 to 64 KiB");
}

}  // namespace img::fs
