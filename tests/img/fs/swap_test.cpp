// The swap reader on areas made by mkswap, and on what hibernation leaves.
#include "swap.h"

#include <gtest/gtest.h>

#include <string>

#include "file_bytes.h"
#include "support.h"

namespace {

constexpr off_t MIB = 1 << 20;

TEST(SwapTest, DropsEverythingButTheHeaderPage) {
    struct Case {
        const char *name;
        off_t length;
        int page_size;
    };
    // The third length is 3158016 bytes, exactly 771 pages of 4096, so the end expected below
    // falls on a page that is not a whole MiB.
    for (const Case &c : {Case{"4 KiB pages", 8 * MIB, 4096}, Case{"64 KiB pages", 8 * MIB, 65536},
                          Case{"an area smaller than its partition", 3 * MIB + 12288, 4096}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_sparse(dir / "swap", c.length);
        // mkswap takes the area's size in units of 1024 bytes, so 8 MiB is passed as 8192.
        test::Result made =
            test::run({"mkswap", "-p", std::to_string(c.page_size), dir / "swap", std::to_string(c.length / 1024)});
        ASSERT_EQ(made.status, 0) << made.err;
        test::FileBytes bytes(dir / "swap");
        img::fs::Usage usage = img::fs::swap_usage(bytes);
        EXPECT_EQ(usage.not_inspected, "");
        ASSERT_EQ(usage.unused.size(), 1u);
        // The header takes up one whole page, so the unused range starts at 65536 with 64 KiB
        // pages, not at 4096.
        EXPECT_EQ(usage.unused[0].start, c.page_size);
        EXPECT_EQ(usage.unused[0].start + usage.unused[0].length, c.length / c.page_size * c.page_size);
    }
}

TEST(SwapTest, KeepsAHibernatedSystemAndRefusesWhatIsNotAnArea) {
    test::TempDir dir;
    test::write_sparse(dir / "swap", 4 * MIB);
    ASSERT_EQ(test::run({"mkswap", dir / "swap"}).status, 0);
    // Hibernation writes its signature where the swap signature was.
    test::write_at(dir / "swap", "S1SUSPEND\0", 4096 - 10);
    // Hibernation is reported through not_inspected instead of thrown, and no range is offered as
    // unused, so the saved image is kept.
    EXPECT_EQ(img::fs::swap_usage(test::FileBytes(dir / "swap")).not_inspected, "swap: holds a hibernated system");
    EXPECT_TRUE(img::fs::swap_usage(test::FileBytes(dir / "swap")).unused.empty());

    // Running mkswap again puts back the signature overwritten above, so each case below starts
    // from a valid header.
    ASSERT_EQ(test::run({"mkswap", dir / "swap"}).status, 0);
    struct Damage {
        const char *name;
        off_t at;
        std::string bytes;
    };
    // The explicit length of 4 keeps the NUL bytes, which a plain literal would lose. Numbers are
    // little-endian: ff ff 00 00 is page 65535, while 4 MiB holds only 1024 pages of 4 KiB.
    for (const Damage &d : {Damage{"no signature", 4096 - 10, "XXXXXXXXXX"},
                            Damage{"an unknown version", 1024, std::string("\x07\0\0\0", 4)},
                            Damage{"a last page past the region", 1028, std::string("\xff\xff\0\0", 4)},
                            Damage{"no page after the header", 1028, std::string("\0\0\0\0", 4)}}) {
        SCOPED_TRACE(d.name);
        test::TempDir copy;
        // Each case damages its own copy, so a refusal comes from that one change.
        test::write_file(copy / "swap", test::read_file(dir / "swap"));
        test::write_at(copy / "swap", d.bytes, d.at);
        EXPECT_THROW(img::fs::swap_usage(test::FileBytes(copy / "swap")), img::fs::Refused);
    }
}

}  // namespace
