// quorletfs-img beside the real server: volumes written through the mount,
// the server's lock, and converts that fail part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace {

constexpr off_t BLOCK = 4096;

void write_through(const test::Mount &mount, const std::string &bytes, off_t offset) {
    int fd = ::open(mount.file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

// True when both served files hold the same 1 GiB.
bool same_contents(const test::Mount &a, const test::Mount &b) {
    int fa = ::open(a.file().c_str(), O_RDONLY);
    int fb = ::open(b.file().c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::string ba(4 << 20, '\0'), bb(4 << 20, '\0');
    for (off_t offset = 0; same && offset < (off_t{1} << 30); offset += static_cast<off_t>(ba.size())) {
        same = pread(fa, ba.data(), ba.size(), offset) == static_cast<ssize_t>(ba.size()) &&
               pread(fb, bb.data(), bb.size(), offset) == static_cast<ssize_t>(bb.size()) && ba == bb;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

size_t count_files(const std::string &dir) {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) count += entry.is_regular_file();
    return count;
}

// While the server runs, every command refuses its backing files, and
// nothing replaces them; once it has gone, the volume checks clean.
TEST(ImgMountTest, RefusesServedFilesAndChecksCleanAfterwards) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir dir;
    test::write_file(dir / "other.img", std::string(BLOCK, 'o'));
    {
        test::Mount mount(dir.path());
        write_through(mount, test::random_bytes(3 * BLOCK + 10, 1), 4090);
        write_through(mount, test::random_bytes(BLOCK, 2), off_t{1} << 29);
        write_through(mount, "x", 1);
        const std::string index = mount.index(), data = mount.data();
        const std::string before_index = test::read_file(index), before_data = test::read_file(data);
        const std::vector<std::vector<std::string>> commands = {
            {"info", index, data},
            {"check", index, data},
            {"map", index, data},
            {"convert", index, data, dir / "copy.img"},
            {"convert", "--force", "-O", "quorlet", dir / "other.img", index, data},
        };
        for (const auto &command : commands) {
            test::Result result = test::img(command);
            EXPECT_EQ(result.status, 1) << command[0];
            EXPECT_NE(result.err.find("is in use by a running quorletfs"), std::string::npos) << result.err;
        }
        EXPECT_FALSE(test::file_exists(dir / "copy.img"));
        // -U reads them all the same, and only warns.
        for (const char *command : {"info", "check", "map"}) {
            test::Result result = test::img({command, "-U", index, data});
            EXPECT_EQ(result.status, 0) << command << ": " << result.err;
            EXPECT_NE(result.err.find("warning: -U"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(test::read_file(index) == before_index);
        EXPECT_TRUE(test::read_file(data) == before_data);
        EXPECT_EQ(mount.unmount(), 0);
    }
    test::Result check = test::img({"check", dir / "quorlet.idx", dir / "quorlet.dat"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "clean: 6 blocks stored, nothing found\n");
}

// A volume with a skipped slot (a start after a full last slot) and an
// all-zero block becomes a smaller, clean volume that serves the same bytes.
TEST(ImgMountTest, VolumeToVolumeCompacts) {
    QUORLET_REQUIRE_MOUNT();
    test::TempDir old_dir, new_dir;
    {
        test::Mount mount(old_dir.path());
        write_through(mount, test::random_bytes(2 * BLOCK, 3), 10 * BLOCK);
        write_through(mount, std::string(BLOCK, '\0'), 20 * BLOCK);
        mount.remount();
        write_through(mount, test::random_bytes(100, 4), 30 * BLOCK + 7);
    }
    const std::string old_index = old_dir / "quorlet.idx", old_data = old_dir / "quorlet.dat";
    // The skipped slot is a hole inside the data file: unused, not damage.
    test::Result check = test::img({"check", old_index, old_data});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("unused: slots that no entry names, reading as zeros (harmless): 1"), std::string::npos)
        << check.out;

    test::Result convert =
        test::img({"convert", "-O", "quorlet", old_index, old_data, new_dir / "quorlet.idx", new_dir / "quorlet.dat"});
    ASSERT_EQ(convert.status, 0) << convert.err;
    EXPECT_EQ(test::img({"check", new_dir / "quorlet.idx", new_dir / "quorlet.dat"}).status, 0);
    // Slots 1 to 3 hold blocks 10, 11 and 30; slot 4 and the zero block are gone.
    EXPECT_EQ(test::file_size(new_dir / "quorlet.dat"), 4 * BLOCK);
    EXPECT_LT(test::file_size(new_dir / "quorlet.dat"), test::file_size(old_data));

    test::Mount old_mount(old_dir.path());
    test::Mount new_mount(new_dir.path());
    EXPECT_TRUE(same_contents(old_mount, new_mount));
}

// A convert that fails part-way (the destination's disk fills up) leaves
// nothing under the final names, no temporary file, and an existing
// destination untouched.
TEST(ImgMountTest, FailedConvertLeavesNoDestination) {
    QUORLET_REQUIRE_ROOT("a tmpfs");
    test::TempDir dir;
    const std::string small = dir / "small";
    test::SmallDisk disk(small);
    test::write_sparse(dir / "disk.img", off_t{1} << 30);
    test::write_at(dir / "disk.img", test::random_bytes(2 << 20, 5), 0);

    test::Result fresh = test::img({"convert", "-O", "quorlet", dir / "disk.img", small + "/v.idx", small + "/v.dat"});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_NE(fresh.err.find("No space left on device"), std::string::npos) << fresh.err;
    EXPECT_EQ(count_files(small), 0u);

    test::write_file(small + "/v.idx", "old index");
    test::write_file(small + "/v.dat", "old data");
    test::Result forced =
        test::img({"convert", "--force", "-O", "quorlet", dir / "disk.img", small + "/v.idx", small + "/v.dat"});
    EXPECT_EQ(forced.status, 1);
    EXPECT_EQ(test::read_file(small + "/v.idx"), "old index");
    EXPECT_EQ(test::read_file(small + "/v.dat"), "old data");
    EXPECT_EQ(count_files(small), 2u);
}

}  // namespace
