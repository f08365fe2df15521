// The FAT reader on FAT12, FAT16 and FAT32 made by mkfs.fat and filled with
// mtools, checked against fsck.fat's count of used clusters and mshowfat's
// clusters of each file; then on the same filesystems damaged on purpose.
#include "vfat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "support.h"
#include "vfat_files.h"

namespace {

// Typed as off_t so that products such as 40 * KIB * MIB, 42949672960 bytes, are computed in off_t
// and not in int.
constexpr off_t KIB = 1024, MIB = 1 << 20;

// What fsck.fat -n -v says of a filesystem: whether it is clean, where its
// parts lie, and how many of its clusters are in use.
struct Fsck {
    // Stays -1 until parse_fsck sets it. 0 is the only value that the tests take for a clean
    // filesystem.
    int status = -1;
    std::string out;
    int bits = 0, fats = 0;
    // Byte positions count from the start of the filesystem, not of the image file. Each is 0
    // where fsck.fat printed no matching line; entry() relies on that for root_start.
    off_t fat_start = 0, fat_bytes = 0, root_start = 0, data_start = 0, cluster_bytes = 0;
    // Clusters are numbered from 2, so the last one is clusters + 1, not clusters.
    uint32_t clusters = 0, used = 0;
};

// The first number that pattern's group 1 (or group) catches in text, or 0.
off_t number(const std::string &text, const char *pattern, int group = 1) {
    // No match and a printed 0 both come back as 0, so a caller can't tell them apart. A matched
    // group that is too long for a long long makes stoll throw.
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? std::stoll(match[group]) : 0;
}

// Both output streams are joined before the search, so it doesn't matter which one a line went to.
// Two patterns are searched twice, once for each of their groups: "12/8167 clusters" gives used 12
// and clusters 8167.
Fsck parse_fsck(const test::Result &result) {
    Fsck fsck;
    fsck.status = result.status;
    fsck.out = result.out + result.err;
    fsck.fats = static_cast<int>(number(fsck.out, R"((\d+) FATs, (\d+) bit entries)"));
    fsck.bits = static_cast<int>(number(fsck.out, R"((\d+) FATs, (\d+) bit entries)", 2));
    fsck.fat_start = number(fsck.out, R"(First FAT starts at byte (\d+))");
    fsck.fat_bytes = number(fsck.out, R"((\d+) bytes per FAT)");
    fsck.root_start = number(fsck.out, R"(Root directory starts at byte (\d+))");
    fsck.data_start = number(fsck.out, R"(Data area starts at byte (\d+))");
    fsck.cluster_bytes = number(fsck.out, R"((\d+) bytes per cluster)");
    fsck.used = static_cast<uint32_t>(number(fsck.out, R"((\d+)/(\d+) clusters)"));
    fsck.clusters = static_cast<uint32_t>(number(fsck.out, R"((\d+)/(\d+) clusters)", 2));
    return fsck;
}

// A FAT filesystem that mkfs.fat made in a sparse file, length bytes at
// offset into it with tail bytes after it, filled through mtools.
class Volume {
   public:
    // Makes the sparse file, runs mkfs.fat over length bytes of it and keeps fsck.fat's view of
    // the result. Offset should be a multiple of 512 and length of 1024, since both are divided
    // without a check for a remainder.
    Volume(const std::vector<std::string> &mkfs_args, off_t length, off_t offset = 0, off_t tail = 0)
        : image_(dir_ / "image"), offset_(offset), length_(length) {
        test::write_sparse(image_, offset + length + tail);
        std::vector<std::string> argv = {"mkfs.fat"};
        argv.insert(argv.end(), mkfs_args.begin(), mkfs_args.end());
        // mkfs.fat counts this offset in 512-byte sectors, so 1 MiB becomes 2048. mtools gets the
        // same offset in bytes, see target().
        if (offset != 0) argv.push_back("--offset=" + std::to_string(offset / 512));
        argv.push_back(image_);
        // The size in KiB is given outright, 16384 for 16 MiB, so that mkfs.fat doesn't stretch
        // the filesystem over the tail.
        argv.push_back(std::to_string(length / KIB));
        mtools(argv);
        // Taken once and not refreshed. set_fat, entry and cluster_at compute from it, so they
        // still find their places after a test has damaged the boot sector.
        layout_ = fsck();
        if (layout_.status != 0) throw std::runtime_error("a fresh filesystem is not clean: " + layout_.out);
    }

    const std::string &image() const { return image_; }
    // Where things lie, as fsck.fat said of the fresh filesystem.
    const Fsck &layout() const { return layout_; }
    // The expected contents by path. Only put, remove and remove_tree change them; damage written
    // straight into the image doesn't show here.
    const std::map<std::string, std::string> &files() const { return files_; }
    const std::vector<std::string> &directories() const { return directories_; }

    // The bytes go through a scratch file that each call overwrites. The path is recorded last, so
    // an mcopy that fails throws and leaves files_ as it was.
    void put(const std::string &path, const std::string &bytes) {
        test::write_file(dir_ / "upload", bytes);
        mtools({"mcopy", "-i", target(), dir_ / "upload", "::" + path});
        files_[path] = bytes;
    }
    void mkdir(const std::string &path) {
        mtools({"mmd", "-i", target(), "::" + path});
        directories_.push_back(path);
    }
    void remove(const std::string &path) {
        mtools({"mdel", "-i", target(), "::" + path});
        files_.erase(path);
    }
    void remove_tree(const std::string &path) {
        mtools({"mdeltree", "-i", target(), "::" + path});
        // The slash keeps siblings apart: removing "/tree" drops "/tree/x" but would keep a
        // "/tree2".
        std::erase_if(files_, [&](const auto &file) { return file.first.starts_with(path + "/"); });
        std::erase_if(directories_, [&](const std::string &d) { return d == path || d.starts_with(path + "/"); });
    }
    std::string get(const std::string &path) const {
        // -n lets mcopy overwrite the download left by an earlier call without asking.
        mtools({"mcopy", "-n", "-i", target(), "::" + path, dir_ / "download"});
        return test::read_file(dir_ / "download");
    }
    // The clusters of a file or directory, as mshowfat lists them: <2-5><9>.
    std::vector<uint32_t> clusters(const std::string &path) const {
        // Asks mshowfat, so the entry and its chain must still be readable: a test that is going
        // to break either has to call this first.
        const std::string out = mtools({"mshowfat", "-i", target(), "::" + path});
        std::vector<uint32_t> clusters;
        // The second number is optional: "<2-5><9>" gives 2, 3, 4, 5, 9. The order of the output
        // is kept, so callers can index the result as positions in the chain.
        const std::regex run(R"(<(\d+)(?:-(\d+))?>)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), run); it != std::sregex_iterator(); ++it) {
            const uint32_t first = static_cast<uint32_t>(std::stoul((*it)[1]));
            const uint32_t last = (*it)[2].matched ? static_cast<uint32_t>(std::stoul((*it)[2])) : first;
            for (uint32_t cluster = first; cluster <= last; ++cluster) clusters.push_back(cluster);
        }
        // An empty file has no cluster and ends up here too, so callers skip empty files.
        if (clusters.empty()) throw std::runtime_error("mshowfat lists no cluster of " + path + ": " + out);
        return clusters;
    }

    // fsck.fat -n -v on the filesystem (a copy of its bytes where it lies
    // inside a larger file, which fsck.fat cannot be told).
    Fsck fsck() const {
        // At offset 0 fsck.fat gets the image itself, along with any tail; -n keeps it from
        // writing there.
        std::string path = image_;
        if (offset_ != 0) {
            path = dir_ / "region";
            // Copied afresh on each call, so the verdict reflects what was last written to the
            // image. The whole region passes through memory.
            test::write_file(path, read(0, static_cast<size_t>(length_)));
        }
        return parse_fsck(test::run({"fsck.fat", "-n", "-v", path}));
    }
    // The reader sees only the region, without what lies before or after it, so the ranges it
    // returns count from the region's start, as do read, write, fill and cluster_at.
    img::fs::Usage usage() const { return img::fs::vfat_usage(test::FileBytes(image_, offset_, length_)); }

    std::string read(off_t at, size_t count) const {
        std::string bytes(count, '\0');
        // Positions are relative to the region, so offset_ is added here, as write and fill do
        // too.
        test::FileBytes(image_).read(offset_ + at, bytes.data(), count);
        return bytes;
    }
    void write(off_t at, const std::string &bytes) { test::write_at(image_, bytes, offset_ + at); }
    // Lowest byte first, as FAT stores its numbers: 0x0FFF in 2 bytes is written as FF 0F. Bits of
    // value above the given width are dropped.
    void write_le(off_t at, uint64_t value, int bytes) {
        std::string field;
        for (int i = 0; i < bytes; ++i) field += static_cast<char>(value >> (8 * i));
        write(at, field);
    }
    // Fills ranges of the region with one byte, as a careless sparsify might.
    void fill(const std::vector<img::fs::Range> &ranges, char byte) {
        // Opened for writing without truncation, so everything outside the ranges keeps its bytes.
        // The ASSERT macros return from the function, which works only because it returns void.
        const int fd = ::open(image_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string chunk(MIB, byte);
        for (const img::fs::Range &range : ranges)
            for (off_t done = 0; done < range.length;) {
                // At most 1 MiB a step: a range of 2.5 MiB takes writes of 1, 1 and 0.5 MiB.
                const size_t count = static_cast<size_t>(std::min<off_t>(MIB, range.length - done));
                ASSERT_EQ(pwrite(fd, chunk.data(), count, offset_ + range.start + done), static_cast<ssize_t>(count));
                done += static_cast<off_t>(count);
            }
        close(fd);
    }

    // Entry n of every copy of the FAT, or of copy only (from 0).
    void set_fat(uint32_t n, uint32_t value, int only = -1) {
        for (int copy = 0; copy < layout_.fats; ++copy) {
            if (only >= 0 && copy != only) continue;
            // The copies lie back to back, each fat_bytes long, so copy 1 starts one FAT after
            // fat_start.
            const off_t fat = layout_.fat_start + copy * layout_.fat_bytes;
            if (layout_.bits == 12) {
                // A 12-bit entry takes one and a half bytes, so entry 3 begins in byte 3 + 1 = 4
                // and shares that byte with entry 2. Both bytes are read first so that the
                // neighbour's half byte can be put back.
                const off_t at = fat + n + n / 2;
                const std::string old = read(at, 2);
                uint16_t both =
                    static_cast<uint16_t>(static_cast<unsigned char>(old[0]) | static_cast<unsigned char>(old[1]) << 8);
                // An odd entry holds the upper 12 bits of the pair, an even one the lower 12. Over
                // 0xABCD, value 0xFF7 gives 0xFF7D for an odd n and 0xAFF7 for an even n. Value
                // must fit in 12 bits, or an even entry would spill into its neighbour.
                both = n % 2 != 0 ? static_cast<uint16_t>((both & 0x000F) | value << 4)
                                  : static_cast<uint16_t>((both & 0xF000) | value);
                write_le(at, both, 2);
            } else {
                // 2 bytes an entry on FAT16, 4 on FAT32. On FAT32 the whole 32 bits are replaced,
                // including the top four that aren't part of the cluster number.
                write_le(fat + n * layout_.bits / 8, value, layout_.bits / 8);
            }
        }
    }
    // Where the directory entry of an 8.3 name ("FIRST   BIN") lies.
    off_t entry(const std::string &name) const {
        // Without a fixed root directory, as on FAT32, root_start is 0 and the search begins at
        // the data area. Starting here also keeps the boot sector and the FATs out of the search.
        const off_t from = layout_.root_start != 0 ? layout_.root_start : layout_.data_start;
        // A plain byte search where the first match wins, in any directory or even in file
        // contents, so the name has to be distinctive. The name is the entry's first field, so the
        // match is also where the entry starts.
        const size_t at = read(0, static_cast<size_t>(length_)).find(name, static_cast<size_t>(from));
        if (at == std::string::npos) throw std::runtime_error("no entry " + name);
        return static_cast<off_t>(at);
    }
    // The cluster number is split in the entry: the low 16 bits at byte 26, the high 16 at byte
    // 20. 0x0FFFFFF0 is stored as 0xFFF0 and 0x0FFF. The high half is left alone on FAT12 and
    // FAT16. The chain in the FAT isn't touched.
    void set_first_cluster(const std::string &name, uint32_t cluster) {
        write_le(entry(name) + 26, cluster & 0xFFFF, 2);
        if (layout_.bits == 32) write_le(entry(name) + 20, cluster >> 16, 2);
    }
    // Cluster 2 is the first of the data area and lies at data_start itself. The subtraction is
    // unsigned, so cluster must be at least 2.
    off_t cluster_at(uint32_t cluster) const { return layout_.data_start + (cluster - 2) * layout_.cluster_bytes; }

   private:
    // mtools takes the part after "@@" as a byte offset into the image.
    std::string target() const { return offset_ != 0 ? image_ + "@@" + std::to_string(offset_) : image_; }
    // Runs any command, mkfs.fat included, and turns a nonzero exit into an exception, so a broken
    // setup can't pass for a result. Only standard output is returned.
    static std::string mtools(const std::vector<std::string> &argv) {
        const test::Result result = test::run(argv);
        if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.out + result.err);
        return result.out;
    }

    // Declared before image_, because members are initialised in this order and image_ is built
    // from dir_.
    test::TempDir dir_;
    std::string image_;
    // The length of the filesystem alone, without the tail behind it.
    off_t offset_, length_;
    Fsck layout_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> directories_;
};

// Ranges are half open: the byte at start + length is already outside.
bool inside(const std::vector<img::fs::Range> &ranges, off_t at) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const img::fs::Range &r) { return at >= r.start && at < r.start + r.length; });
}

// Files of many sizes, directories three deep, a directory of several
// clusters, files and a tree deleted, and a file written over their holes.
void fill_with_files(Volume &volume) {
    const off_t cluster = volume.layout().cluster_bytes;
    // Each file gets a seed of its own, so no two of the larger files hold the same bytes and a
    // mix-up of clusters shows when they are compared. The contents are the same on every run.
    uint64_t seed = 1;
    auto put = [&](const std::string &path, off_t size) {
        volume.put(path, test::random_bytes(static_cast<size_t>(size), seed++));
    };
    put("/empty", 0);
    put("/one byte", 1);
    put("/one cluster", cluster);
    // Five bytes past three clusters, so the fourth cluster is in use although almost all of it is
    // slack.
    put("/three clusters and a bit", 3 * cluster + 5);
    volume.mkdir("/a");
    volume.mkdir("/a/b");
    volume.mkdir("/a/b/c");
    put("/a/b/c/deep file.bin", 100 * KIB);
    volume.mkdir("/a/many");
    // Names of 25 or 26 characters need two long-name slots and a short entry each, 96 bytes, so
    // the 40 files fill 3840 bytes of directory.
    for (int i = 0; i < 40; ++i) put("/a/many/a file with a long name " + std::to_string(i), 700 + i);
    put("/big", MIB);
    put("/gone 1", 30 * KIB);
    // Written between the two files that are deleted later, with the aim of keeping their holes
    // apart.
    put("/kept", 20 * KIB);
    put("/gone 2", 50 * KIB);
    volume.mkdir("/tree");
    put("/tree/x", 10 * KIB);
    volume.mkdir("/tree/y");
    put("/tree/y/z", 10 * KIB);
    for (int i = 0; i < 20; ++i) put("/root file " + std::to_string(i), 300);
    volume.remove("/gone 1");
    volume.remove("/gone 2");
    volume.remove_tree("/tree");
    for (int i = 0; i < 40; i += 3) volume.remove("/a/many/a file with a long name " + std::to_string(i));
    // Larger than either of the deleted files, 30 and 50 KiB, so neither hole alone could take it.
    put("/fragmented", 120 * KIB);
}

// Exactness is shown in two halves: the unused bytes add up to the clusters fsck.fat counts as
// free, and no cluster of a listed file or directory lies among them. Overwriting the ranges and
// reading everything back then tests the same claim on the data itself.
TEST(VfatTest, DropsExactlyTheFreeClustersAndKeepsEveryFile) {
    struct Case {
        const char *name;
        std::vector<std::string> mkfs_args;
        off_t length, offset = 0, tail = 0;
    };
    for (const Case &c :
         {Case{"FAT12", {"-F", "12"}, 6 * MIB}, Case{"FAT16", {"-F", "16"}, 16 * MIB},
          Case{"FAT32", {"-F", "32"}, 40 * MIB},
          Case{"FAT16 of 4 KiB sectors", {"-F", "16", "-S", "4096", "-s", "1"}, 32 * MIB},
          Case{"FAT16 in a partition, before a tail of the region", {"-F", "16"}, 16 * MIB, MIB, 2 * MIB}}) {
        SCOPED_TRACE(c.name);
        Volume volume(c.mkfs_args, c.length, c.offset, c.tail);
        fill_with_files(volume);
        const Fsck before = volume.fsck();
        ASSERT_EQ(before.status, 0) << before.out;
        // Reads the number that follows "-F", so each case has to keep those two arguments first.
        // It makes sure that the intended kind of FAT is under test.
        ASSERT_EQ(before.bits, std::stoi(c.mkfs_args[1]));
        const off_t cluster = before.cluster_bytes;

        const img::fs::Usage usage = volume.usage();
        // An empty text means that the reader did inspect the filesystem; otherwise it holds the
        // reason why not.
        EXPECT_EQ(usage.not_inspected, "");
        // Whole clusters, sorted and apart, between the root directory and
        // the last cluster.
        off_t end = before.data_start, unused = 0;
        for (const img::fs::Range &range : usage.unused) {
            // Compared with the end of the range before it, or with data_start for the first.
            // Adjoining ranges are allowed, overlapping or unsorted ones fail, so the sum below
            // counts no cluster twice.
            EXPECT_GE(range.start, end);
            EXPECT_GT(range.length, 0);
            EXPECT_EQ((range.start - before.data_start) % cluster, 0);
            EXPECT_EQ(range.length % cluster, 0);
            end = range.start + range.length;
            unused += range.length;
        }
        // With the clusters counted from data_start, this is the first byte after the last
        // cluster. A region may go on beyond it.
        EXPECT_LE(end, before.data_start + off_t{before.clusters} * cluster);
        // Every cluster that fsck.fat counts as free, and no other.
        EXPECT_EQ(unused, off_t{before.clusters - before.used} * cluster);
        for (const auto &[path, bytes] : volume.files()) {
            // clusters() throws for a file that has none.
            if (bytes.empty()) continue;
            for (uint32_t n : volume.clusters(path)) {
                EXPECT_FALSE(inside(usage.unused, volume.cluster_at(n))) << path << ": cluster " << n;
            }
        }
        // Directories occupy clusters as files do, and losing one would lose the names below it.
        for (const std::string &path : volume.directories()) {
            for (uint32_t n : volume.clusters(path)) {
                EXPECT_FALSE(inside(usage.unused, volume.cluster_at(n))) << path << ": cluster " << n;
            }
        }

        // What lies there can go: the filesystem stays clean, its files whole.
        volume.fill(usage.unused, '\xa5');
        const Fsck after = volume.fsck();
        EXPECT_EQ(after.status, 0) << after.out;
        // Shows that the overwriting changed no allocation; the loop after it shows that it
        // changed no contents.
        EXPECT_EQ(after.used, before.used);
        for (const auto &[path, bytes] : volume.files()) EXPECT_EQ(volume.get(path), bytes) << path;
    }
}

// A FAT of each kind with a label, two files of the same size, and a file
// two directories down.
std::unique_ptr<Volume> small_volume(int bits) {
    // Sizes at which mkfs.fat makes the kind of FAT asked for: 6, 16 and 40 MiB.
    const off_t length = bits == 12 ? 6 * MIB : bits == 16 ? 16 * MIB : 40 * MIB;
    auto volume = std::make_unique<Volume>(std::vector<std::string>{"-F", std::to_string(bits), "-n", "LABEL"}, length);
    const off_t cluster = volume->layout().cluster_bytes;
    // 3 clusters and 100 bytes make a chain of 4, so the tests can damage its second or third
    // cluster and still have one behind it. The second file is equally long, so pointing its entry
    // at the first chain breaks only the rule against sharing, not the match of size and chain.
    volume->put("/first.bin", test::random_bytes(static_cast<size_t>(3 * cluster + 100), 1));
    volume->put("/second.bin", test::random_bytes(static_cast<size_t>(3 * cluster + 100), 2));
    volume->mkdir("/dir");
    volume->mkdir("/dir/sub");
    // Fills its 2 clusters exactly, without slack.
    volume->put("/dir/sub/inner.bin", test::random_bytes(static_cast<size_t>(2 * cluster), 3));
    return volume;
}

TEST(VfatTest, KeepsBadClustersAndClustersNoChainReaches) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit FAT");
        const std::unique_ptr<Volume> owned = small_volume(bits);
        Volume &volume = *owned;
        const Fsck fresh = volume.fsck();
        // The numbering starts at 2. The few small files leave the last two clusters free, which
        // the count at the end depends on.
        const uint32_t last = fresh.clusters + 1;
        // The bad-cluster mark of each width. One more, such as 0xFFF8 on FAT16, is already an
        // end-of-chain mark, which the next step uses.
        const uint32_t bad = bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
        volume.set_fat(last, bad);
        // The end of a chain that no file begins: fsck.fat calls it lost.
        volume.set_fat(last - 1, bad + 1);
        const Fsck damaged = volume.fsck();
        EXPECT_NE(damaged.status, 0) << damaged.out;
        EXPECT_NE(damaged.out.find("unused cluster"), std::string::npos) << damaged.out;

        const img::fs::Usage usage = volume.usage();
        EXPECT_FALSE(inside(usage.unused, volume.cluster_at(last)));
        EXPECT_FALSE(inside(usage.unused, volume.cluster_at(last - 1)));
        off_t unused = 0;
        for (const img::fs::Range &range : usage.unused) unused += range.length;
        // The free clusters of the undamaged volume less the two just marked. The count comes from
        // fresh, so it doesn't depend on how fsck.fat counts the damaged ones.
        EXPECT_EQ(unused, off_t{fresh.clusters - fresh.used - 2} * fresh.cluster_bytes);
    }
}

TEST(VfatTest, KeepsWholeAFatTooLargeToHold) {
    // A boot sector that says 40 GiB of 512-byte clusters, over a sparse
    // file that long: 330 MB of FAT entries.
    Volume volume({"-F", "32", "-s", "1"}, 40 * MIB, 0, 40 * KIB * MIB);
    // The 32-bit count of sectors: 83886080 of 512 bytes make 40 GiB. The tail makes the file
    // longer than that, so the size isn't what stops the reader.
    volume.write_le(32, 80 * MIB, 4);
    // The FAT's length in sectors: 655360 of 512 bytes, 320 MiB, room for 83886080 entries of 4
    // bytes. That is enough for the clusters claimed, so the limit on memory is what is left to
    // meet.
    volume.write_le(36, 320 * MIB / 512, 4);
    // Reads the whole file. volume.usage() would offer only the first 40 MiB, and the claimed 40
    // GiB wouldn't fit in them.
    const img::fs::Usage usage = img::fs::vfat_usage(test::FileBytes(volume.image()));
    // The reader doesn't throw here: it returns the reason and no unused range, so the whole
    // filesystem is kept.
    EXPECT_EQ(usage.not_inspected, "vfat: a FAT of more than 256 MiB");
    EXPECT_TRUE(usage.unused.empty());
}

// A chain of free clusters from first on: count of them, ending the chain.
void link_free_clusters(Volume &volume, uint32_t first, uint32_t count, uint32_t end) {
    // Writes count - 1 links and leaves the last entry to the line below: first 10 and count 3
    // give 10 to 11, 11 to 12, and 12 the end mark. Count must be at least 1, or the entry before
    // first would be overwritten.
    for (uint32_t n = first; n + 1 < first + count; ++n) volume.set_fat(n, n + 1);
    volume.set_fat(first + count - 1, end);
}

// A directory entry with an 8.3 name.
std::string directory_entry(const std::string &name, unsigned char attributes, uint32_t first) {
    // The size field stays zero. The name has to be exactly 11 characters, padded with spaces and
    // without a dot, or the replacement would change the length of the entry and shift the fields
    // after it.
    std::string entry(32, '\0');
    entry.replace(0, 11, name);
    entry[11] = static_cast<char>(attributes);
    // The upper half of the cluster number goes to bytes 20 and 21, the lower half to 26 and 27,
    // each low byte first.
    entry[20] = static_cast<char>(first >> 16);
    entry[21] = static_cast<char>(first >> 24);
    entry[26] = static_cast<char>(first);
    entry[27] = static_cast<char>(first >> 8);
    return entry;
}

// Each fault is made on a fresh small_volume that the reader has just accepted, so the refusal
// comes from the damage. Messages are matched as a part of the text, which leaves out numbers that
// depend on the layout.
TEST(VfatTest, RefusesWhatDoesNotHoldTogether) {
    struct Fault {
        const char *name;
        int bits;
        std::function<void(Volume &)> damage;
        const char *message;
        bool fsck_objects = true;  // fsck.fat -n also finds it wrong
    };
    // The end-of-chain mark of FAT32, for the two faults that build chains of their own.
    constexpr uint32_t END = 0x0FFFFFFF;
    // The later rows write straight to boot sector fields by their byte offset: 11 is bytes per
    // sector, 14 the reserved sectors, 17 the root entries, 19 the 16-bit sector count, 22 the
    // FAT's length. Offset 28 in a directory entry is the file's size. The expected texts hold
    // numbers that follow from the small_volume layout, such as clusters of 2048 bytes on FAT16.
    const std::vector<Fault> faults = {
        {"a file's cluster free in the FAT", 16, [](Volume &v) { v.set_fat(v.clusters("/first.bin")[1], 0); },
         "vfat: cluster 3 of /first.bin is free in the FAT: run its fsck first"},
        {"a directory's cluster free in the FAT", 32, [](Volume &v) { v.set_fat(v.clusters("/dir")[0], 0); },
         "of /dir is free in the FAT"},
        {"a file after a 0x00 slot, through a free cluster", 16,
         [](Volume &v) {
             // mtools stops at the 0x00 slot; Linux and fsck.fat read on.
             v.set_fat(v.clusters("/second.bin")[1], 0);
             // Comes second because the line before asks mshowfat for the chain of /second.bin,
             // which lies behind this slot.
             v.write(v.entry("FIRST   BIN"), std::string(1, '\0'));
         },
         "of /second.bin is free in the FAT"},
        {"copies of the FAT that differ", 12, [](Volume &v) { v.set_fat(v.layout().clusters + 1, 0xFFF, 1); },
         "copy 2 of the FAT differs from the first"},
        {"a chain that loops", 16,
         [](Volume &v) {
             const std::vector<uint32_t> chain = v.clusters("/first.bin");
             // The last entry points back to the first, cluster 2 in the expected message. The
             // chain is fetched before it is changed, as mshowfat couldn't list it properly
             // afterwards.
             v.set_fat(chain.back(), chain.front());
         },
         "the chain of /first.bin loops back to cluster 2"},
        {"two files that share their clusters", 16,
         [](Volume &v) { v.set_first_cluster("SECOND  BIN", v.clusters("/first.bin")[0]); },
         "cluster 2 of /second.bin is in another chain too"},
        {"a directory inside itself", 32, [](Volume &v) { v.set_first_cluster("SUB        ", v.clusters("/dir")[0]); },
         "of /dir/sub is in another chain too"},
        {"a chain longer than its file", 16,
         [](Volume &v) { v.write_le(v.entry("FIRST   BIN") + 28, v.layout().cluster_bytes, 4); },
         "/first.bin has more than 1 clusters for its 2048 bytes"},
        {"a chain shorter than its file", 12,
         [](Volume &v) { v.write_le(v.entry("INNER   BIN") + 28, 5 * v.layout().cluster_bytes, 4); },
         "/dir/sub/inner.bin has 2 clusters for its 10240 bytes"},
        {"a chain that runs past the last cluster", 16,
         [](Volume &v) { v.set_fat(v.clusters("/first.bin")[2], v.layout().clusters + 2); }, "runs on to cluster"},
        {"a first cluster past the last", 32, [](Volume &v) { v.set_first_cluster("FIRST   BIN", 0x0FFFFFF0); },
         "begins at cluster 268435440"},
        {"a bad cluster inside a chain", 16, [](Volume &v) { v.set_fat(v.clusters("/first.bin")[1], 0xFFF7); },
         "is marked bad in the FAT"},
        {"a volume label with clusters", 16,
         [](Volume &v) {
             v.set_first_cluster("LABEL      ", v.layout().clusters);
             // Ends the chain properly, so that the label's having a cluster at all is the only
             // thing wrong.
             v.set_fat(v.layout().clusters, 0xFFFF);
         },
         "/LABEL is a volume label with clusters"},
        {"a directory without a cluster", 16, [](Volume &v) { v.set_first_cluster("DIR        ", 0); },
         "/dir is a directory without a cluster"},
        {"a directory of more than 65536 entries", 32,
         [](Volume &v) {
             // 512-byte clusters: 4097 of them hold 65552 entries.
             const uint32_t first = v.layout().clusters - 5000;
             // These 4096 clusters alone hold 4096 * 16 = 65536 entries, exactly the limit. The
             // directory's own first cluster, linked in front of them below, takes it over.
             link_free_clusters(v, first, 4096, END);
             v.set_fat(v.clusters("/dir")[0], first);
         },
         "/dir is a directory of more than 65536 entries"},
        {"directories 1025 deep", 32,
         [](Volume &v) {
             // Far behind the files of small_volume, in clusters still free, so the nested
             // directories overwrite nothing in use.
             const uint32_t first = v.layout().clusters - 2000;
             for (uint32_t n = first; n < first + 1025; ++n) {
                 // Each cluster is a directory whose single entry names the next cluster. The last
                 // one gets an entry with cluster 0, which is wiped after the loop, since a
                 // directory without a cluster would be a different fault.
                 v.write(v.cluster_at(n), directory_entry("D          ", 0x10, n + 1 < first + 1025 ? n + 1 : 0));
                 // Each directory is a chain of one cluster. Left free in the FAT, it would be
                 // refused for that instead of for its depth.
                 v.set_fat(n, END);
             }
             // The last holds nothing.
             v.write(v.cluster_at(first + 1024), std::string(32, '\0'));
             // Takes over the label's entry in the root directory, so no file's entry is lost.
             // DEEP is the first of the 1025 directories, one more than the limit.
             v.write(v.entry("LABEL      "), directory_entry("DEEP       ", 0x10, first));
         },
         "lies deeper than 1024 directories"},
        {"sectors per cluster not a power of two", 16, [](Volume &v) { v.write_le(13, 3, 1); },
         "vfat: sectors per cluster 3 is not a power of two"},
        {"no bytes per sector", 16, [](Volume &v) { v.write_le(11, 0, 2); }, "vfat: bytes per sector 0 is not"},
        {"no reserved sectors", 16, [](Volume &v) { v.write_le(14, 0, 2); }, "vfat: no reserved sectors"},
        {"no copy of the FAT", 16, [](Volume &v) { v.write_le(16, 0, 1); }, "vfat: no copy of the FAT"},
        {"a FAT too small for the clusters", 16, [](Volume &v) { v.write_le(22, 1, 2); },
         "vfat: a FAT of 512 bytes, too small for the entries of"},
        {"FATs that end past the last sector", 16, [](Volume &v) { v.write_le(22, 0x8000, 2); },
         "vfat: its FATs and root directory end at sector"},
        {"more sectors than the region", 16, [](Volume &v) { v.write_le(19, 0xFFFF, 2); },
         "vfat: its 65535 sectors of 512 bytes are more than the region's 16777216"},
        {"a root directory past the last cluster", 32, [](Volume &v) { v.write_le(44, 0x0FFFFFF0, 4); },
         "vfat: the root directory's cluster 268435440 is not one of 2 to"},
        {"a backup boot sector past the reserved sectors", 32, [](Volume &v) { v.write_le(50, 1000, 2); },
         "vfat: its FSInfo or backup boot sector 1000 lies past the reserved sectors", false},
        {"FAT16 without a fixed root directory", 16, [](Volume &v) { v.write_le(17, 0, 2); },
         "vfat: FAT12/16 (a FATSz16) without a fixed root directory"},
        {"a fixed root directory of part of a sector", 12, [](Volume &v) { v.write_le(17, 100, 2); },
         "vfat: a fixed root directory of 100 entries, not a whole number of sectors"},
        {"FAT32 with a fixed root directory", 32, [](Volume &v) { v.write_le(17, 512, 2); },
         "vfat: FAT32 (no FATSz16) with a fixed root directory of 512 entries"},
    };
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::unique_ptr<Volume> volume = small_volume(fault.bits);
        // The undamaged volume must be read without a refusal first. A refusal here would throw
        // out of the test, as this call stands outside the try block.
        ASSERT_EQ(volume->usage().not_inspected, "");
        fault.damage(*volume);
        if (fault.fsck_objects) {
            const Fsck fsck = volume->fsck();
            EXPECT_NE(fsck.status, 0) << fsck.out;
        }
        try {
            volume->usage();
            // Reached only if usage() returned, that is, if the reader accepted the damage.
            ADD_FAILURE() << "not refused";
        } catch (const img::fs::Refused &refused) {
            const std::string message = refused.what();
            EXPECT_NE(message.find(fault.message), std::string::npos) << message;
            EXPECT_TRUE(message.starts_with("vfat: ")) << message;
        }
    }
}

// A volume for damage: small_volume's files, files with long names, an
// empty file, and files deleted (their long names with them).
std::unique_ptr<Volume> damage_volume(int bits) {
    std::unique_ptr<Volume> volume = small_volume(bits);
    const off_t cluster = volume->layout().cluster_bytes;
    // A name of 27 characters, which takes three long-name slots of up to 13 characters each. The
    // rows below count on slot 1 lying right before the short entry and slot 3 at the front.
    volume->put("/A file with a long name.dat", test::random_bytes(static_cast<size_t>(4 * cluster + 7), 4));
    volume->put("/dir/another long name.bin", test::random_bytes(static_cast<size_t>(cluster + 1), 5));
    volume->put("/empty", "");
    volume->put("/gone with a long name", test::random_bytes(static_cast<size_t>(2 * cluster), 6));
    volume->put("/last.bin", test::random_bytes(static_cast<size_t>(2 * cluster), 7));
    // Deleted only after /last.bin has been written, so its clusters were still taken when that
    // file was placed.
    volume->remove("/gone with a long name");
    return volume;
}

// Frees the chain of a file in every copy of the FAT.
void free_chain(Volume &volume, const std::string &path) {
    // The list of clusters is complete before the first entry is cleared, so breaking the chain
    // doesn't cut the loop short. The directory entry stays and still names its first cluster.
    for (uint32_t n : volume.clusters(path)) volume.set_fat(n, 0);
}

// Where slot 1 of a long name lies, the one that holds its first five
// characters (found by them, in UTF-16), just before its short entry.
off_t long_name_slot(const Volume &volume, const std::string &first_characters) {
    // Needs at least five characters, in the case used on disk. Slots are stored in reverse, so
    // slot 2 lies 32 bytes before the result and slot 3 lies 64 before it.
    std::string utf16;
    // For ASCII, UTF-16 with the low byte first is the character followed by a zero byte.
    for (char c : first_characters) utf16 += std::string{c, '\0'};
    // Slot 1 holds the first five characters at its byte 1.
    return volume.entry(utf16.substr(0, 10)) - 1;
}

// The image through the real command: converted into a volume, sparsified
// in place, converted back over the image.
test::Result sparsify_through_command(const std::string &image) {
    test::TempDir dir;
    // Only the conversions have to succeed. The outcome of sparsify is handed to the caller, who
    // expects it to fail in some rows.
    auto must = [](const std::vector<std::string> &args) {
        const test::Result result = test::img(args);
        if (result.status != 0) throw std::runtime_error(args[0] + ": " + result.out + result.err);
    };
    must({"convert", "-f", "raw", "-O", "quorlet", image, dir / "v.idx", dir / "v.dat"});
    const test::Result sparsified = test::img({"sparsify", dir / "v.idx", dir / "v.dat"});
    // Runs even after sparsify has refused, so that the caller can compare the image with its old
    // bytes and see that nothing was written.
    must({"convert", dir / "v.idx", dir / "v.dat", dir / "back.raw"});
    // The volume is longer than the image: zeros after it.
    if (test::file_size(dir / "back.raw") < test::file_size(image)) throw std::runtime_error("a volume too short");
    // Cut to the image's own length before it is copied over it, so that a comparison of the whole
    // files is fair.
    if (test::run({"truncate", "-s", std::to_string(test::file_size(image)), dir / "back.raw"}).status != 0 ||
        test::run({"cp", dir / "back.raw", image}).status != 0)
        throw std::runtime_error("truncate or cp failed");
    return sparsified;
}

// Damage as mtools, dd and a lost write leave it on a filesystem of files
// of known bytes: each row refused, naming the block or file and asking for
// fsck, or sparsified with every file the same and fsck.fat's verdict the
// same. Rows marked so go through the real command.
TEST(VfatTest, DamagedImagesAreRefusedOrLoseNothing) {
    struct Row {
        const char *name;
        int bits;
        std::function<void(Volume &)> damage;
        const char *message;  // "" where sparsify runs
        bool command = false;
    };
    // Makes the damage function for a row. The strings are captured by value, because the function
    // runs long after this call has returned. Path is used only when free is set, so the row for
    // the empty file can pass "".
    auto long_name_over = [](const std::string &short_name, const std::string &path, bool free) {
        return [short_name, path, free](Volume &v) {
            // Freed before the attribute changes: afterwards mshowfat would no longer see the file
            // and couldn't list its chain.
            if (free) free_chain(v, path);
            // Byte 11 of an entry is its attributes, and 0x0f there marks a long-name slot. The
            // first cluster and the size remain in the entry, which is what the reader is expected
            // to notice.
            v.write(v.entry(short_name) + 11, "\x0f");
        };
    };
    const std::vector<Row> rows = {
        {"a long-name attribute over a file's entry, its chain freed (FAT16)", 16,
         long_name_over("FIRST   BIN", "/first.bin", true), "of the root directory holds cluster 2: run its fsck first",
         true},
        {"a long-name attribute over a file's entry, its chain freed (FAT32)", 32,
         long_name_over("LAST    BIN", "/last.bin", true), "of the root directory holds cluster", true},
        {"a long-name attribute over a long-named file's entry, its chain freed (FAT32)", 32,
         long_name_over("AFILEW~1DAT", "/A file with a long name.dat", true), "of the root directory holds cluster"},
        {"a long-name attribute over a long-named file's entry, its chain freed (FAT16)", 16,
         long_name_over("ANOTHE~1BIN", "/dir/another long name.bin", true), "of /dir holds cluster"},
        {"a long-name attribute over a file in a subdirectory, its chain kept", 16,
         long_name_over("INNER   BIN", "/dir/sub/inner.bin", false), "of /dir/sub holds cluster"},
        {"a long-name attribute over an empty file's entry", 32, long_name_over("EMPTY      ", "", false),
         "has type 8, not 0"},
        {"a long name's checksum changed", 16,
         [](Volume &v) {
             // Byte 13 of a slot is the checksum of the short name. Changing it in slot 1 alone
             // leaves the slots of one name disagreeing with each other.
             const off_t slot = long_name_slot(v, "A file");
             const std::string sum = v.read(slot + 13, 1);
             v.write(slot + 13, std::string(1, static_cast<char>(sum[0] ^ 1)));
         },
         "has slots of checksums"},
        {"a long name's last slot deleted", 32,
         [](Volume &v) {
             // Its slots: 3 (the last characters, first on disk), 2, then 1.
             v.write(long_name_slot(v, "A file") - 64, "\xe5");
         },
         "belongs to no long name"},
        {"a long name's slots swapped", 16,
         [](Volume &v) {
             const off_t slot = long_name_slot(v, "A file");
             // Both are read before either is written. What is called last here is slot 2, so the
             // order on disk changes from 3, 2, 1 to 3, 1, 2.
             const std::string last = v.read(slot - 32, 32), first = v.read(slot, 32);
             v.write(slot - 32, first);
             v.write(slot, last);
         },
         "where slot 2 belongs"},
        {"a short entry deleted by hand, its long name left, its chain freed", 16,
         [](Volume &v) {
             // Has to come before the entry is marked deleted, since mshowfat finds the chain by
             // the file's name.
             free_chain(v, "/A file with a long name.dat");
             v.write(v.entry("AFILEW~1DAT"), "\xe5");
         },
         "is followed by a free slot, not by its short entry", true},
        {"a long name ending its directory", 32,
         [](Volume &v) {
             // The last slot of /dir/sub, made the first of a long name of /dir.
             const off_t slot = long_name_slot(v, "anoth");
             // The final 32 bytes of the directory's last cluster. The reader is expected to get
             // there past the empty slots before it.
             const off_t end = v.cluster_at(v.clusters("/dir/sub").back()) + v.layout().cluster_bytes - 32;
             // Copies slot 2 of "another long name.bin", the one that comes first on disk. It
             // announces a slot 1 and a short entry, but the directory ends right after it.
             v.write(end, v.read(slot - 32, 32));
         },
         "ends its directory without a short entry"},
        {"a directory's chain ended by a free entry", 16,
         [](Volume &v) { v.set_fat(v.clusters("/dir/sub").back(), 0); }, "of /dir/sub is free in the FAT", true},
        {"a chain cut and its file's size set to match (fsck calls it clean)", 16,
         [](Volume &v) {
             const std::vector<uint32_t> chain = v.clusters("/first.bin");
             // The second cluster becomes the end of the chain and the rest are freed. With the
             // size set to two clusters, chain and size agree again, so there is nothing left to
             // refuse, only a shorter file.
             v.set_fat(chain[1], 0xFFFF);
             for (size_t i = 2; i < chain.size(); ++i) v.set_fat(chain[i], 0);
             v.write_le(v.entry("FIRST   BIN") + 28, 2 * v.layout().cluster_bytes, 4);
         },
         "", true},
        {"a file deleted by mtools, its chain freed", 16, [](Volume &v) { v.remove("/second.bin"); }, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<Volume> volume = damage_volume(row.bits);
        row.damage(*volume);
        // Taken after the damage, since an accepted row has to keep this verdict, not that of the
        // fresh volume.
        const Fsck before = volume->fsck();
        std::map<std::string, std::string> files;
        if (row.message[0] == '\0') {
            EXPECT_EQ(before.status, 0) << before.out;
            // Read back through mtools, not taken from volume->files(), because the row that cuts
            // a chain has shortened a file without files_ knowing.
            for (const auto &[path, bytes] : volume->files()) files[path] = volume->get(path);
        } else {
            // fsck.fat -n exits 0 on what it would correct in a long name.
            EXPECT_TRUE(before.status != 0 || before.out.find("Not auto-correcting") != std::string::npos)
                << before.out;
        }
        // The whole image after the damage, to be compared with what a refused command leaves
        // behind.
        const std::string image = volume->read(0, static_cast<size_t>(test::file_size(volume->image())));

        std::string said;
        try {
            const img::fs::Usage usage = volume->usage();
            // Overwriting stands in for sparsify where the command isn't run. Rows for the command
            // leave the image alone here, so that the command meets it unchanged.
            if (!row.command) volume->fill(usage.unused, '\xa5');
        } catch (const img::fs::Refused &refused) {
            said = refused.what();
        }
        if (row.command) {
            const test::Result result = sparsify_through_command(volume->image());
            if (row.message[0] != '\0') {
                EXPECT_NE(result.status, 0);
                // The command has to report the same text that the reader threw in this process.
                EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
                // Nothing written.
                EXPECT_TRUE(volume->read(0, image.size()) == image);
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
            }
        }
        if (row.message[0] != '\0') {
            EXPECT_NE(said.find(row.message), std::string::npos) << said;
            EXPECT_TRUE(said.starts_with("vfat: ") && said.ends_with(": run its fsck first")) << said;
            // A refused row ends here; the checks below are for rows where something was dropped.
            continue;
        }
        EXPECT_EQ(said, "");
        const Fsck after = volume->fsck();
        // By now the unused ranges have been overwritten, or the image has been replaced by the
        // sparsified one, so these checks look at what is left of the files.
        EXPECT_EQ(after.status, before.status) << after.out;
        EXPECT_EQ(after.used, before.used);
        for (const auto &[path, bytes] : files) EXPECT_EQ(volume->get(path), bytes) << path;
    }
}

// The reader of files against mtools: every name, size and chain of the
// tree, long names and short names.
TEST(VfatTest, FilesAreReadAsMtoolsReadsThem) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit FAT");
        const std::unique_ptr<Volume> volume = damage_volume(bits);
        const test::FileBytes bytes(volume->image());
        const img::fs::VfatLayout layout = img::fs::vfat_layout(bytes);
        // Built from the same bytes and layout that stay in scope through the walk below.
        const img::fs::VfatFiles files(bytes, layout);
        std::map<std::string, std::string> read;
        std::set<std::string> directories;
        img::fs::vfat_walk(files, [&](const img::fs::VfatFile &file, const std::vector<img::fs::FileExtent> &extents) {
            if (file.entry.type == img::fs::FileType::directory) {
                directories.insert(file.path);
                return;
            }
            std::string content;
            for (const img::fs::FileExtent &e : extents) {
                // Extents must come in order and without a gap, each beginning where the content
                // so far ends.
                EXPECT_EQ(e.offset, content.size());
                content += volume->read(e.place.start, static_cast<size_t>(e.place.length));
            }
            // The extents have to stop at the file's size, not at the end of its last cluster: a
            // file of 3 clusters and 100 bytes gives just that many bytes, not 4 clusters.
            EXPECT_EQ(content.size(), file.size) << file.path;
            read[file.path] = content;
        });
        // Compares paths and contents at once, so a missing file, a wrong long name or a deleted
        // file that is still listed fails here. The empty file must appear too, with no content.
        EXPECT_EQ(read, volume->files());
        // The walk reports the root directory itself as "/".
        EXPECT_EQ(directories, (std::set<std::string>{"/", "/dir", "/dir/sub"}));
    }
}

}  // namespace
