// The volume as a user uses it: ext4 on a loop device over quorlet.fs.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support.h"

namespace {

struct File {
    std::string name;
    size_t size;
};

// The sizes mix whole mebibytes with awkward ends: 300000 and 4097 bytes leave a partly filled
// last 4096-byte block, and one file is a single byte. Together they come to about 5 MB.
const std::vector<File> FILES = {
    {"a.bin", 1 << 20}, {"b.bin", 1536 * 1024}, {"c.bin", 300 * 1000},
    {"d.bin", 4097},    {"e.bin", 1},           {"sub/f.bin", 2 << 20},
};

}  // namespace

TEST(ClientTest, Ext4OnALoopDevice) {
    QUORLET_REQUIRE_MOUNT();
    QUORLET_REQUIRE_ROOT("loop devices");
    test::TempDir dir;
    test::Mount mount(dir.path());
    ASSERT_EQ(test::run({"mkfs.ext4", "-F", "-q", mount.file()}).status, 0);
    const off_t after_mkfs = test::file_size(mount.data());
    const std::string ext4 = dir / "ext4";
    std::filesystem::create_directory(ext4);
    {
        test::LoopDevice loop(mount.file());
        test::Result mounted = test::run({"mount", "-t", "ext4", loop.device(), ext4});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        // Declared after loop, so it is destroyed first: ext4 is unmounted, and its cached writes
        // flushed, before the loop device goes away.
        test::Defer unmount([&] { test::unmount_path(ext4); });
        std::filesystem::create_directory(ext4 + "/sub");
        // Files get seeds 100 to 105 in list order; the read-back restarts at 100 and must walk
        // FILES the same way to regenerate equal bytes.
        uint64_t seed = 100;
        for (const File &f : FILES) test::write_file(ext4 + "/" + f.name, test::random_bytes(f.size, seed++));
    }
    const off_t after_copy = test::file_size(mount.data());
    EXPECT_EQ(mount.unmount(), 0);
    mount.remount();

    // -f checks even a file system marked clean, and -n answers no to every repair, so status 0
    // means nothing needed fixing.
    test::Result check = test::run({"e2fsck", "-fn", mount.file()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    {
        test::LoopDevice loop(mount.file());
        test::Result mounted = test::run({"mount", "-t", "ext4", "-o", "ro", loop.device(), ext4});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        test::Defer unmount([&] { test::unmount_path(ext4); });
        uint64_t seed = 100;
        for (const File &f : FILES)
            EXPECT_TRUE(test::read_file(ext4 + "/" + f.name) == test::random_bytes(f.size, seed++)) << f.name;
    }
    std::cout << "data file after mkfs: " << after_mkfs << " bytes, after the copy: " << after_copy << " bytes\n";
    EXPECT_LT(after_copy, 128 << 20) << "only written blocks take space";
}
