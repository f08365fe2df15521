// The btrfs reader on filesystems made by mkfs.btrfs and written through the
// kernel, checked against what btrfs's own tools say of them, and on the same
// filesystems damaged one rule at a time.
#include "btrfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "btrfs_files.h"
#include "file_bytes.h"
#include "support.h"

namespace {

using img::fs::Range;
using img::fs::Usage;

// MIB is an int and fits, but the last superblock place needs off_t arithmetic: 256 << 30 would
// overflow a 32-bit int.
constexpr off_t KIB = 1024, MIB = 1 << 20;
// Places of the superblock copies on a device. The first falls inside the first MiB, and the third
// lies far past the largest image made here (256 MiB), so in these tests the copy at 64 MiB is the
// one that can cut into otherwise free space.
constexpr off_t SUPER_COPIES[] = {64 * KIB, 64 * MIB, off_t{256} << 30};
// Sizes inside a tree block. An item entry is 8 bytes of objectid, 1 of type, 8 of offset, 4 of
// data offset and 4 of data size, 25 in all, so entry 2 starts at 101 + 2 * 25 = 151. Data offsets
// count from the end of the header, not from the start of the block.
constexpr size_t HEADER = 101, ITEM = 25;

// Low byte first, as btrfs stores numbers: le(4096, 4) gives the bytes 00 10 00 00. Higher bytes
// that do not fit in the given count are dropped.
std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// Reads from the highest byte down, so each step shifts what it has and adds the next lower byte.
// The at() call throws if the field runs past the end of the bytes, and count must not exceed 8.
uint64_t get_le(const std::string &bytes, size_t at, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The sum starts from all ones and is inverted at the end. Callers pass 32 as from, which leaves
// out the start of the block where the checksum itself is kept.
uint32_t crc32c(const std::string &bytes, size_t from) {
    return ~img::fs::crc32c(~0u, bytes.data() + from, bytes.size() - from);
}

// Ranges are half open, so two that merely touch do not overlap: {0, 4096} against a start of 4096
// gives false.
bool overlaps(const Range &a, off_t start, off_t length) {
    return a.start < start + length && start < a.start + a.length;
}

// What `btrfs inspect-internal` prints of a filesystem.

struct DumpItem {
    // Slot of the item in its block, from which the place of its key is computed. It goes stale
    // once an item before it is added to or removed from the same block.
    int index = 0;
    // Kept as text because the tool prints well-known ids by name, such as EXTENT_TREE, and the
    // others as numbers. Convert one with stoull only where the item type makes it a number.
    std::string objectid, type, offset;  // the key as printed
    size_t itemoff = 0, itemsize = 0;    // a leaf's item
    std::string body;                    // the lines printed under it
};

// One tree block, in the order the tool prints them. Level 0 is a leaf, whose items carry data; on
// a higher level the items are pointers, with itemoff and itemsize left at 0 and an empty body.
struct DumpBlock {
    uint64_t bytenr = 0, generation = 0;
    int level = 0;
    std::vector<DumpItem> items;
};

// Parses the printed tree line by line. A block line opens a new block, an item or pointer line
// adds to the last block, and lines indented by two tabs are added to the body of the last item,
// where later searches look for flags, extents and stripes.
std::vector<DumpBlock> dump_tree(const std::string &image, const std::string &tree) {
    // With --noscan the tool keeps to the named image and does not search the system's devices for
    // other members of the filesystem.
    test::Result dump = test::run({"btrfs", "inspect-internal", "dump-tree", "--noscan", "-t", tree, image});
    if (dump.status != 0) throw std::runtime_error("dump-tree -t " + tree + " failed: " + dump.err);
    // The level is optional in this pattern. Where it is not printed, group 3 stays unmatched and
    // the block is taken as level 0.
    static const std::regex block_line(
        R"(^(leaf|node) (\d+) (?:level (\d+) )?items \d+ free space \d+ generation (\d+))");
    static const std::regex item_line(R"(^\titem (\d+) key \((\S+) (\S+) (\S+)\) itemoff (\d+) itemsize (\d+))");
    static const std::regex pointer_line(R"(^\tkey \((\S+) (\S+) (\S+)\) block \d+ gen \d+)");
    std::vector<DumpBlock> blocks;
    std::istringstream lines(dump.out);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, block_line)) {
            blocks.push_back({std::stoull(m[2]), std::stoull(m[4]), m[3].matched ? std::stoi(m[3]) : 0, {}});
        } else if (blocks.empty()) {
            // Whatever is printed before the first block, such as the tool's banner, has no block
            // to belong to and is skipped.
            continue;
        } else if (std::regex_search(line, m, item_line)) {
            blocks.back().items.push_back({std::stoi(m[1]), m[2], m[3], m[4], std::stoul(m[5]), std::stoul(m[6]), ""});
        } else if (std::regex_search(line, m, pointer_line)) {
            // Pointer lines carry no slot number, so the index is the count of pointers already
            // taken from this node.
            const int index = static_cast<int>(blocks.back().items.size());
            blocks.back().items.push_back({index, m[1], m[2], m[3], 0, 0, ""});
        } else if (line.rfind("\t\t", 0) == 0 && !blocks.back().items.empty()) {
            blocks.back().items.back().body += line + "\n";
        }
    }
    return blocks;
}

// The newline before the name ties the match to the start of a line, so that asking for a short
// name cannot find the tail of a longer one: "total_bytes" would not match in
// "dev_item.total_bytes".
uint64_t super_field(const std::string &dump, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(dump, m, std::regex("\n" + name + R"(\s+(\d+))")))
        throw std::runtime_error("dump-super has no " + name);
    return std::stoull(m[1]);
}

// A chunk maps the logical range [logical, logical + length) to the device. Each stripe is the
// physical start of one full copy, which holds for single and DUP chunks but not for data striped
// over several places.
struct ChunkFacts {
    uint64_t logical = 0, length = 0;
    std::string type;
    std::vector<uint64_t> stripes;
};

// Where btrfs's own dumps say the filesystem keeps something: every extent
// item in every copy of its chunk, and every file's extents read from the
// trees of the filesystem, its subvolumes and their snapshots.
struct Oracle {
    uint64_t nodesize = 0, device_bytes = 0;
    std::vector<ChunkFacts> chunks;
    // Both lists hold physical ranges, one per copy. An extent kept twice is therefore counted
    // twice in used, as it takes up twice the space. Entries of file_data may repeat where
    // snapshots share extents, so that list is for overlap checks and not for sums.
    std::vector<Range> used, file_data;

    // Translates a logical address to its physical place in each copy. For a chunk at logical 30
    // MiB with stripes at 38 MiB and 70 MiB, logical 31 MiB lies 1 MiB in and gives 39 MiB and 71
    // MiB.
    std::vector<off_t> copies(uint64_t logical) const {
        for (const ChunkFacts &chunk : chunks)
            if (logical >= chunk.logical && logical < chunk.logical + chunk.length) {
                std::vector<off_t> at;
                for (uint64_t stripe : chunk.stripes)
                    at.push_back(static_cast<off_t>(stripe + logical - chunk.logical));
                return at;
            }
        throw std::runtime_error("no chunk holds logical " + std::to_string(logical));
    }
};

// Builds the expected answer from the tools' output alone, without the reader under test. The
// chunk tree has to come first, since each extent added later is translated through
// oracle.copies().
Oracle read_oracle(const std::string &image) {
    Oracle oracle;
    test::Result super = test::run({"btrfs", "inspect-internal", "dump-super", image});
    if (super.status != 0) throw std::runtime_error("dump-super failed: " + super.err);
    oracle.nodesize = super_field(super.out, "nodesize");
    oracle.device_bytes = super_field(super.out, "dev_item.total_bytes");
    static const std::regex chunk_line(R"(length (\d+) owner \d+ stripe_len \d+ type (\S+))");
    static const std::regex stripe_line(R"(stripe \d+ devid \d+ offset (\d+))");
    for (const DumpBlock &block : dump_tree(image, "chunk"))
        for (const DumpItem &item : block.items) {
            std::smatch m;
            if (item.type != "CHUNK_ITEM" || !std::regex_search(item.body, m, chunk_line)) continue;
            // The offset in a chunk item's key is the logical start of the chunk; its length and
            // type come from the lines printed under it.
            ChunkFacts chunk{std::stoull(item.offset), std::stoull(m[1]), m[2], {}};
            for (std::sregex_iterator it(item.body.begin(), item.body.end(), stripe_line), end; it != end; ++it)
                chunk.stripes.push_back(std::stoull((*it)[1]));
            oracle.chunks.push_back(chunk);
        }
    // Translates the start alone and keeps the length, so an extent must lie within one chunk.
    auto add = [&](std::vector<Range> &to, uint64_t logical, uint64_t length) {
        for (off_t at : oracle.copies(logical)) to.push_back({at, static_cast<off_t>(length)});
    };
    for (const DumpBlock &block : dump_tree(image, "extent"))
        for (const DumpItem &item : block.items) {
            // An EXTENT_ITEM has its length in the offset of its key. A METADATA_ITEM does not,
            // and its length is the node size.
            if (item.type == "EXTENT_ITEM") add(oracle.used, std::stoull(item.objectid), std::stoull(item.offset));
            if (item.type == "METADATA_ITEM") add(oracle.used, std::stoull(item.objectid), oracle.nodesize);
        }
    static const std::regex file_extent(R"((?:extent|prealloc) data disk byte (\d+) nr (\d+))");
    // The top-level tree is asked for by name. Subvolumes and snapshots are the roots whose id is
    // printed as a number, which the digit test below picks out; trees printed by name, such as
    // the extent tree, are passed over.
    std::vector<std::string> file_trees = {"fs"};
    for (const DumpBlock &block : dump_tree(image, "root"))
        for (const DumpItem &item : block.items)
            if (item.type == "ROOT_ITEM" && std::isdigit(static_cast<unsigned char>(item.objectid[0])))
                file_trees.push_back(item.objectid);
    for (const std::string &tree : file_trees)
        for (const DumpBlock &block : dump_tree(image, tree))
            for (const DumpItem &item : block.items) {
                std::smatch m;
                // Inline extents print no disk byte and so do not match the pattern. A disk byte
                // of 0 marks a hole, which has no place on the device to translate.
                if (item.type == "EXTENT_DATA" && std::regex_search(item.body, m, file_extent) &&
                    std::stoull(m[1]) != 0)
                    add(oracle.file_data, std::stoull(m[1]), std::stoull(m[2]));
            }
    return oracle;
}

// A plain sum of lengths, so overlapping ranges would be counted more than once.
off_t total(const std::vector<Range> &ranges) {
    off_t sum = 0;
    for (const Range &range : ranges) sum += range.length;
    return sum;
}

// Every unused range lies where the dumps say nothing is kept, past the first
// MiB, clear of every superblock copy and inside the device; and together
// they are all the free space but for what the kernel never allocates.
void expect_only_free_space(const Usage &usage, const Oracle &oracle) {
    EXPECT_EQ(usage.not_inspected, "");
    // End of the range before. Each start must be at or past it, and at or past 1 MiB, which
    // checks in one comparison that the ranges are sorted and do not overlap.
    off_t end = 0;
    for (const Range &range : usage.unused) {
        SCOPED_TRACE("unused " + std::to_string(range.start) + " +" + std::to_string(range.length));
        EXPECT_GT(range.length, 0);
        EXPECT_GE(range.start, std::max<off_t>(end, MIB));
        end = range.start + range.length;
        // The bound is the size the filesystem gives its device, not the size of the image. In the
        // layout with 128 MiB inside 192 MiB, a range in the last 64 MiB would fail here.
        EXPECT_LE(end, static_cast<off_t>(oracle.device_bytes));
        for (off_t copy : SUPER_COPIES) EXPECT_FALSE(overlaps(range, copy, 4096)) << "superblock copy at " << copy;
        for (const Range &used : oracle.used)
            EXPECT_FALSE(overlaps(range, used.start, used.length)) << "extent item at physical " << used.start;
        for (const Range &data : oracle.file_data)
            EXPECT_FALSE(overlaps(range, data.start, data.length)) << "file extent at physical " << data.start;
    }
    // The loop above catches ranges that claim too much; this catches a reader that finds too
    // little. On a 256 MiB device with 40 MiB used, free is 216 MiB, and the unused ranges must
    // add up to at least 216 - 1 - 0.1875 = 214.8125 MiB, leaving out the first MiB and 64 KiB for
    // each superblock copy.
    const off_t free = static_cast<off_t>(oracle.device_bytes) - total(oracle.used);
    EXPECT_GE(total(usage.unused), free - MIB - 3 * 64 * KIB);
}

// Fills the unused ranges of a copy of image with a pattern, then asks btrfs
// whether anything it keeps was hit: its check, data checksums included, its
// second superblock, and every file read back by btrfs restore.
void expect_survives_overwrite(const std::string &image, const Usage &usage,
                               const std::map<std::string, std::string> &files) {
    // The overwriting is done on a copy, so the caller's image stays as it was.
    test::TempDir dir;
    const std::string copy = dir / "copy";
    ASSERT_EQ(test::run({"cp", "--sparse=always", image, copy}).status, 0);
    {
        const int fd = open(copy.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The pattern is not zero, so that overwriting data is noticed even where a sparse image
        // reads as zeros.
        const std::string pattern(MIB, '\x5a');
        for (const Range &range : usage.unused)
            for (off_t at = range.start; at < range.start + range.length;) {
                // Writes at most 1 MiB at a time, with the last piece cut to the end of the range:
                // 2.5 MiB goes out as 1, 1 and 0.5 MiB. A byte past the end could hit data that is
                // in use and fail the test for no fault of the reader.
                const size_t count = static_cast<size_t>(std::min<off_t>(MIB, range.start + range.length - at));
                ASSERT_EQ(pwrite(fd, pattern.data(), count, at), static_cast<ssize_t>(count));
                at += static_cast<off_t>(count);
            }
        close(fd);
    }
    test::Result check = test::run({"btrfs", "check", "--readonly", "--check-data-csum", copy});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The -s 1 option picks the copy at 64 MiB, which a plain btrfs check of the image need not
    // read. Both the magic and the checksum are looked at: the first must match, and no mismatch
    // may be printed.
    test::Result mirror = test::run({"btrfs", "inspect-internal", "dump-super", "-s", "1", copy});
    EXPECT_NE(mirror.out.find("_BHRfS_M [match]"), std::string::npos) << mirror.out;
    EXPECT_EQ(mirror.out.find("DON'T MATCH"), std::string::npos) << mirror.out;
    const std::string restored = dir / "restored";
    std::filesystem::create_directory(restored);
    test::Result restore = test::run({"btrfs", "restore", copy, restored});
    ASSERT_EQ(restore.status, 0) << restore.err;
    // Compares contents as well as names, so a file restored with the wrong bytes fails even if
    // the tools raised no complaint.
    for (const auto &[name, bytes] : files) {
        ASSERT_TRUE(test::file_exists(restored + "/" + name)) << name;
        EXPECT_TRUE(test::read_file(restored + "/" + name) == bytes) << name << " differs";
    }
}

// Fills root with count files and returns their bytes by path. Sizes cycle through five steps of
// 4096, and each file has a seed of its own, so a run can be repeated: with seed 1, file 6 is
// "dir/file6", size + 4096 bytes long, from seed 7.
std::map<std::string, std::string> make_root(const std::string &root, int count, size_t size, uint64_t seed) {
    std::filesystem::create_directories(root + "/dir");
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; i++) {
        const std::string name = (i % 3 == 0 ? "dir/file" : "file") + std::to_string(i);
        files[name] = test::random_bytes(size + static_cast<size_t>(i % 5) * 4096, seed + static_cast<uint64_t>(i));
        test::write_file(root + "/" + name, files[name]);
    }
    return files;
}

// Makes an image of exactly length bytes, and throws if mkfs fails or changes the size. An empty
// root leaves out --rootdir and gives an empty filesystem.
std::string make_image(const test::TempDir &dir, off_t length, const std::vector<std::string> &options,
                       const std::string &root) {
    const std::string image = dir / "btrfs";
    test::write_sparse(image, length);
    std::vector<std::string> argv = {"mkfs.btrfs", "-f", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!root.empty()) argv.insert(argv.end(), {"--rootdir", root});
    argv.push_back(image);
    test::Result made = test::run(argv);
    if (made.status != 0) throw std::runtime_error("mkfs.btrfs failed: " + made.err);
    // mkfs.btrfs --rootdir grows an image too small for what it copies.
    if (test::file_size(image) != length) throw std::runtime_error("mkfs.btrfs changed the image's size");
    return image;
}

// Through the kernel, mounted with options: deletes some of files, writes
// new ones, frees a large file written in an earlier transaction (so that
// freed extents hold old data inside the data chunks), and leaves a
// subvolume with a file only its snapshot still holds.
void write_through_kernel(const std::string &image, const std::string &options,
                          std::map<std::string, std::string> &files) {
    test::TempDir dir;
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    // Declared before the deferred unmount: locals are destroyed in reverse order, so on an early
    // return the unmount comes before the loop device and the directory go away.
    test::LoopDevice loop(image);
    test::Result mounted = test::run({"mount", "-t", "btrfs", "-o", options, loop.device(), mnt});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    test::Defer unmount([&] { test::unmount_path(mnt); });
    test::write_file(mnt + "/junk", test::random_bytes(24 * MIB, 7));
    ASSERT_EQ(test::run({"sync"}).status, 0);
    for (auto it = files.begin(); it != files.end();) {
        // Goes by the character code of the last digit. The code of '0' is 48, so names ending in
        // an even digit are removed and those ending in an odd one are kept. This leaves holes
        // between files that are still in use.
        if (it->first.back() % 2 == 0) {
            std::filesystem::remove(mnt + "/" + it->first);
            // The map is kept in step with the disk, as the caller later expects each file left in
            // it to be restored. erase() returns the next element, so the loop does not advance
            // here.
            it = files.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = 0; i < 6; i++) {
        const std::string name = "new" + std::to_string(i);
        // Sizes run from 700 KiB to 4200 KiB, and the seeds from 100 to 105.
        files[name] = test::random_bytes(static_cast<size_t>(i + 1) * 700 * KIB, 100 + static_cast<uint64_t>(i));
        test::write_file(mnt + "/" + name, files[name]);
    }
    ASSERT_EQ(test::run({"btrfs", "subvolume", "create", mnt + "/sub"}).status, 0);
    // Not entered in files, because it is deleted from the subvolume below. Its extents, held by
    // the snapshot, are covered by the ranges read from the dumps and by the data checksums that
    // btrfs check verifies.
    test::write_file(mnt + "/sub/only-in-snapshot", test::random_bytes(3 * MIB, 9));
    // One repeated letter, so that a mount with compression has something it can shrink.
    files["sub/text"] = std::string(2 * MIB, 'y');
    test::write_file(mnt + "/sub/text", files["sub/text"]);
    ASSERT_EQ(test::run({"btrfs", "subvolume", "snapshot", mnt + "/sub", mnt + "/snap"}).status, 0);
    std::filesystem::remove(mnt + "/sub/only-in-snapshot");
    std::filesystem::remove(mnt + "/junk");
    // The filesystem must be unmounted before the caller reads the image file, as some of it may
    // not have been written out until then.
    test::unmount_or_throw(mnt);
}

// Runs the reader on several layouts and checks each answer in two independent ways: against the
// ranges the dumps give, and by overwriting what it calls unused and asking btrfs whether anything
// was lost.
TEST(BtrfsTest, DropsOnlyWhatTheChunkAndExtentTreesLeaveFree) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    struct Layout {
        const char *name;
        std::vector<std::string> mkfs;
        off_t image;
        int files;
        size_t file_size;
        const char *mount;  // options to write through the kernel with, or null
        bool deep;          // its extent tree has a node above its leaves
    };
    for (const Layout &layout : {
             Layout{
                 "DUP metadata, written and deleted through the kernel", {}, 256 * MIB, 24, 90000, "defaults", false},
             Layout{
                 "zstd-compressed through the kernel", {"-m", "single"}, 256 * MIB, 24, 90000, "compress=zstd", false},
             Layout{"4 KiB nodes in trees of two levels",
                    {"-n", "4096", "-m", "single"},
                    160 * MIB,
                    300,
                    5000,
                    nullptr,
                    true},
             Layout{"mixed block groups", {"-M"}, 160 * MIB, 24, 90000, nullptr, false},
             Layout{"64 KiB nodes on 16 KiB sectors",
                    {"-n", "65536", "-s", "16384"},
                    160 * MIB,
                    24,
                    90000,
                    nullptr,
                    false},
             Layout{"a filesystem smaller than its region", {"-b", "128M"}, 192 * MIB, 24, 90000, nullptr, false},
         }) {
        SCOPED_TRACE(layout.name);
        test::TempDir dir;
        std::map<std::string, std::string> files = make_root(dir / "root", layout.files, layout.file_size, 1);
        const std::string image = make_image(dir, layout.image, layout.mkfs, dir / "root");
        if (layout.mount) write_through_kernel(image, layout.mount, files);
        // A failed ASSERT in write_through_kernel returns from that function alone. Without this
        // line the test would go on with a filesystem that was only partly written.
        if (HasFatalFailure()) return;
        // Makes sure the layout really tests what it is there for. A 4 KiB leaf has room for at
        // most (4096 - 101) / 25 = 159 item entries, even with no data, so extent items for 300
        // files cannot share one leaf.
        if (layout.deep) {
            const std::vector<DumpBlock> extent_tree = dump_tree(image, "extent");
            EXPECT_TRUE(
                std::any_of(extent_tree.begin(), extent_tree.end(), [](const DumpBlock &b) { return b.level > 0; }));
        }
        const Usage usage = img::fs::btrfs_usage(test::FileBytes(image));
        expect_only_free_space(usage, read_oracle(image));
        expect_survives_overwrite(image, usage, files);
    }
}

// A btrfs image to damage: tree blocks are found through dump-tree and
// written back with their checksum made good again, in every copy, so that
// only the rule under test is broken.
class Image {
   public:
    // path_ is declared before oracle_, so it is already set when the dumps are read from it. The
    // oracle is read once, before any damage, so that addresses can still be translated after the
    // trees no longer parse.
    explicit Image(std::string path) : path_(std::move(path)), oracle_(read_oracle(path_)) {}

    const Oracle &oracle() const { return oracle_; }
    // Dumps the tree anew on each call, so it shows earlier edits, unlike oracle(), which keeps
    // the state from construction.
    std::vector<DumpBlock> tree(const std::string &name) const { return dump_tree(path_, name); }

    // Reads the first copy. The copies are alike as long as edits go through the writers below,
    // which write to each of them.
    std::string block(uint64_t logical) const {
        std::string bytes(oracle_.nodesize, '\0');
        test::FileBytes(path_).read(oracle_.copies(logical).at(0), bytes.data(), bytes.size());
        return bytes;
    }
    // Takes the block by value, to set the checksum in its own copy. All copies are written,
    // because a good one left behind could hide the damage from a reader that looks there.
    void write_block(uint64_t logical, std::string bytes) const {
        bytes.replace(0, 4, le(crc32c(bytes, 32), 4));
        for (off_t at : oracle_.copies(logical)) test::write_at(path_, bytes, at);
    }
    // Replaces bytes in place, without changing the length of the block, and rewrites the checksum
    // through write_block.
    void patch(uint64_t logical, size_t at, const std::string &bytes) const {
        std::string b = block(logical);
        b.replace(at, bytes.size(), bytes);
        write_block(logical, b);
    }
    uint64_t field(uint64_t logical, size_t at) const { return get_le(block(logical), at, 8); }

    // Writes a block as it is, checksum and all.
    void write_unchecked(uint64_t logical, const std::string &bytes) const {
        for (off_t at : oracle_.copies(logical)) test::write_at(path_, bytes, at);
    }

    std::string super() const {
        std::string bytes(4096, '\0');
        test::FileBytes(path_).read(64 * KIB, bytes.data(), bytes.size());
        return bytes;
    }
    // Changes the superblock at 64 KiB alone; the copy at 64 MiB stays as it was. The checksum has
    // to be computed after the field is replaced, since it covers it.
    void patch_super(size_t at, const std::string &bytes, bool fix_checksum = true) const {
        std::string super = this->super();
        super.replace(at, bytes.size(), bytes);
        if (fix_checksum) super.replace(0, 4, le(crc32c(super, 32), 4));
        test::write_at(path_, super, 64 * KIB);
    }

    // Takes item index out of a leaf: the items after it move up, their data
    // stays where it is.
    void remove_item(uint64_t leaf, int index) const {
        // The entries behind the removed one shift down by 25 bytes, and as many zeros go in after
        // the last entry left, so the data area does not move. With 5 items and index 1, bytes 126
        // to 150 go and zeros are put in at 201. A parent's copy of the leaf's first key is not
        // updated.
        std::string b = block(leaf);
        const uint32_t items = static_cast<uint32_t>(get_le(b, 0x60, 4));
        b.erase(HEADER + ITEM * static_cast<size_t>(index), ITEM);
        b.insert(HEADER + ITEM * (items - 1), ITEM, '\0');
        b.replace(0x60, 4, le(items - 1, 4));
        write_block(leaf, b);
    }

    // Adds an item to a leaf in key order, its data below the lowest data.
    void insert_item(uint64_t leaf, uint64_t objectid, uint8_t type, uint64_t offset, const std::string &data) const {
        write_block(leaf, with_item(block(leaf), objectid, type, offset, data));
    }
    // Works on bytes rather than on the image, so it can also fill a block that has not been
    // written yet. The gap between the entries and the data must have room for 25 bytes more plus
    // the new data.
    static std::string with_item(std::string b, uint64_t objectid, uint8_t type, uint64_t offset,
                                 const std::string &data) {
        const size_t items = get_le(b, 0x60, 4);
        // With no items the data area is empty, and the new data ends at the end of the block.
        // Otherwise the loop lowers this to the smallest data offset in use. position stays at
        // items when no key sorts after the new one, which appends it.
        size_t lowest = b.size() - HEADER, position = items;
        auto key = [](uint64_t o, uint8_t t, uint64_t f) { return std::tuple(o, t, f); };
        // Runs from the last item to the first, so that position ends as the lowest slot whose key
        // is greater than the new one. Keys compare by objectid, then type, then offset, as btrfs
        // sorts them.
        for (size_t i = items; i-- > 0;) {
            const size_t at = HEADER + ITEM * i;
            lowest = std::min<size_t>(lowest, get_le(b, at + 17, 4));
            if (key(get_le(b, at, 8), static_cast<uint8_t>(b[at + 8]), get_le(b, at + 9, 8)) >
                key(objectid, type, offset))
                position = i;
        }
        const size_t data_at = lowest - data.size();
        // Inserting an entry pushes the rest of the block up by 25 bytes, data included. The erase
        // that follows takes 25 bytes out of the free gap behind the entries and puts the data
        // back where the offsets say. With 3 items and position 1, bytes go in at 126 and come out
        // at 201.
        b.insert(HEADER + ITEM * position,
                 le(objectid, 8) + static_cast<char>(type) + le(offset, 8) + le(data_at, 4) + le(data.size(), 4));
        b.erase(HEADER + ITEM * (items + 1), ITEM);
        // Done after the erase, because data_at is right only once the block is back to its own
        // length.
        b.replace(HEADER + data_at, data.size(), data);
        b.replace(0x60, 4, le(items + 1, 4));
        return b;
    }

   private:
    std::string path_;
    Oracle oracle_;
};

// A leaf's logical address and an item in it, as they were when dumped. After an edit to the same
// leaf the item's index may be out of date, while its data offset still holds, since remove_item
// and insert_item leave existing data in place.
struct Found {
    uint64_t leaf = 0;
    DumpItem item;
};

// The first item of tree whose key type is type and that matches. Where the
// damage changes its key, never a first item that a parent repeats.
Found find_item(const Image &image, const std::string &tree, const std::string &type,
                const std::function<bool(const DumpItem &)> &matches, bool changes_key = false) {
    const std::vector<DumpBlock> blocks = image.tree(tree);
    for (const DumpBlock &block : blocks) {
        // A node's entries repeat keys from the blocks below, and changing those would break the
        // tree in another way than intended.
        if (block.level > 0) continue;
        // A tree of one block has no parent, so there its first item may be changed too. In a
        // larger tree a changed first key would disagree with the parent, and the refusal might be
        // for that instead of for the rule under test.
        for (const DumpItem &item : block.items)
            if (item.type == type && (!changes_key || blocks.size() == 1 || item.index > 0) && matches(item))
                return {block.bytenr, item};
    }
    throw std::runtime_error("no " + type + " to damage in the " + tree + " tree");
}

bool any_item(const DumpItem &) { return true; }

// Position in the block of the item's data, which does not depend on the item's slot.
size_t data_of(const Found &found) { return HEADER + found.item.itemoff; }
// Position of the offset part of the key, behind 8 bytes of objectid and 1 of type: for index 2 it
// is 101 + 50 + 9 = 160. For extent and block group items this part is the length.
size_t key_offset_of(const Found &found) { return HEADER + ITEM * static_cast<size_t>(found.item.index) + 9; }

// Each entry breaks one rule on a fresh copy of a good filesystem and names a part of the message
// that must come back. Checking the message matters, as a refusal for another reason would hide
// that the intended check does not work.
TEST(BtrfsTest, RefusesMetadataThatDoesNotHoldTogether) {
    test::TempDir dir;
    make_root(dir / "root", 300, 5000, 3);
    // Nodes of 4 KiB make the extent tree grow a node above its leaves, which the damage with a
    // looping pointer needs.
    const std::string base = make_image(dir, 160 * MIB, {"-n", "4096"}, dir / "root");
    struct Damage {
        const char *name;
        std::function<void(const Image &)> apply;
        std::string refusal;  // a part of the message
        off_t region = 0;     // shorter than the image, or 0
    };
    // A metadata group prints "flags METADATA", which does not contain "flags DATA", so it is not
    // picked by mistake.
    auto data_group = [](const DumpItem &item) { return item.body.find("flags DATA") != std::string::npos; };
    const std::vector<Damage> damages = {
        {"a block group that counts more than its extents",
         [&](const Image &image) {
             const Found group = find_item(image, "extent", "BLOCK_GROUP_ITEM", data_group);
             // The used bytes are the first 8 bytes of a block group's data. Adding 4096 makes
             // them more than the extents in the group add up to.
             image.patch(group.leaf, data_of(group), le(image.field(group.leaf, data_of(group)) + 4096, 8));
         },
         "extent items add up to"},
        {"an extent item dropped, so that its extent looks free",
         [](const Image &image) {
             const Found extent = find_item(image, "extent", "EXTENT_ITEM", any_item, true);
             image.remove_item(extent.leaf, extent.item.index);
         },
         "extent items add up to"},
        {"an extent item shortened, so that its tail looks free",
         [](const Image &image) {
             // Takes an extent longer than 4096, so that some length is left after 4096 is taken
             // off: one of 8192 becomes 4096. The block group still counts the full length, and
             // that is the mismatch to be found.
             const Found extent = find_item(
                 image, "extent", "EXTENT_ITEM", [](const DumpItem &item) { return std::stoull(item.offset) > 4096; },
                 true);
             image.patch(extent.leaf, key_offset_of(extent), le(std::stoull(extent.item.offset) - 4096, 8));
         },
         "extent items add up to"},
        {"a tree block dropped from the extent tree and its block group both",
         [](const Image &image) {
             const Found block = find_item(
                 image, "extent", "METADATA_ITEM",
                 [](const DumpItem &item) { return item.body.find("backref root DEV_TREE") != std::string::npos; },
                 true);
             image.remove_item(block.leaf, block.item.index);
             const uint64_t logical = std::stoull(block.item.objectid);
             // Looked up after the removal, so the position comes from the leaf as it is now. The
             // group is the one whose logical range contains the dropped block.
             const Found group = find_item(image, "extent", "BLOCK_GROUP_ITEM", [&](const DumpItem &item) {
                 return std::stoull(item.objectid) <= logical &&
                        logical < std::stoull(item.objectid) + std::stoull(item.offset);
             });
             // Takes one node size off the used bytes, so that the sums agree again. What is left
             // to refuse is a block that the device tree uses but no extent item covers.
             image.patch(group.leaf, data_of(group),
                         le(image.field(group.leaf, data_of(group)) - image.oracle().nodesize, 8));
         },
         "tree has no extent item"},
        {"a device extent shorter than its chunk's stripe",
         [](const Image &image) {
             const Found extent = find_item(image, "dev", "DEV_EXTENT", any_item);
             // The length of a device extent stands 24 bytes into its data, behind three 8-byte
             // fields; the extent built in the next entry has the same order.
             image.patch(extent.leaf, data_of(extent) + 24,
                         le(image.field(extent.leaf, data_of(extent) + 24) - MIB, 8));
         },
         "that the device tree does not have"},
        {"a device extent that no chunk has",
         [](const Image &image) {
             // Highest physical end of any stripe. The new extent starts 1 MiB past it, so it
             // overlaps nothing and is wrong only in belonging to no chunk.
             uint64_t end = 0;
             for (const ChunkFacts &chunk : image.oracle().chunks)
                 for (uint64_t stripe : chunk.stripes) end = std::max(end, stripe + chunk.length);
             // The extent names a chunk at logical 1 TiB, which does not exist, and a length of 1
             // MiB.
             const std::string extent =
                 le(3, 8) + le(256, 8) + le(uint64_t{1} << 40, 8) + le(MIB, 8) + std::string(16, '\0');
             // Past every other key: at the end of the last leaf.
             const std::vector<DumpBlock> tree = image.tree("dev");
             // The dump lists leaves in key order, so the first leaf from the back holds the
             // highest keys, and adding there does not disturb a key repeated in a parent.
             const auto leaf =
                 std::find_if(tree.rbegin(), tree.rend(), [](const DumpBlock &b) { return b.level == 0; });
             image.insert_item(leaf->bytenr, 1, 204, end + MIB, extent);
         },
         "that the chunk tree does not have"},
        {"a device item whose allocated bytes are not its extents'",
         [](const Image &image) {
             const Found device = find_item(image, "chunk", "DEV_ITEM", any_item);
             // The count of allocated bytes is 16 bytes into the device item. With 1 MiB added, it
             // differs from the sum of the device extents.
             image.patch(device.leaf, data_of(device) + 16,
                         le(image.field(device.leaf, data_of(device) + 16) + MIB, 8));
         },
         "bytes are allocated"},
        {"a chunk whose block group has another size",
         [&](const Image &image) {
             const Found group = find_item(image, "extent", "BLOCK_GROUP_ITEM", data_group, true);
             // Shortens the block group in its key while the chunk keeps its length, so the two no
             // longer describe the same range.
             image.patch(group.leaf, key_offset_of(group), le(std::stoull(group.item.offset) - MIB, 8));
         },
         "has no block group of its size and type"},
        {"a node that points back to itself",
         [](const Image &image) {
             // A pointer in a node is 33 bytes: a 17-byte key, the block address and a generation,
             // 8 bytes each. The patch lands at 101 + 33 + 17 = 151, the address in the second
             // pointer, and makes it the node's own. The return ends the search at the first node.
             for (const DumpBlock &block : image.tree("extent"))
                 if (block.level > 0) return image.patch(block.bytenr, HEADER + 33 + 17, le(block.bytenr, 8));
             FAIL() << "the extent tree has no node";
         },
         "is reached twice: a loop"},
        {"keys out of order in a leaf",
         [](const Image &image) {
             const Found extent = find_item(
                 image, "extent", "EXTENT_ITEM", [](const DumpItem &item) { return item.index >= 2; }, true);
             // An objectid of 0 sorts before that of the item in front of it, so the order breaks
             // at this slot.
             image.patch(extent.leaf, HEADER + ITEM * static_cast<size_t>(extent.item.index), le(0, 8));
         },
         "keys out of order"},
        {"an item count too large for the block",
         [](const Image &image) { image.patch(image.tree("dev").at(0).bytenr, 0x60, le(10000, 4)); },
         "counts 10000 items"},
        {"a block changed without its checksum",
         [](const Image &image) {
             const uint64_t leaf = image.tree("dev").at(0).bytenr;
             std::string b = image.block(leaf);
             // Flips one bit and writes the block back with its old checksum, so the checksum is
             // the rule that is broken.
             b[200] = static_cast<char>(b[200] ^ 1);
             image.write_unchecked(leaf, b);
         },
         "fails its checksum"},
        {"a block that says it lies elsewhere",
         [](const Image &image) {
             const uint64_t leaf = image.tree("dev").at(0).bytenr;
             // The block's own address is kept at 0x30 of its header. The checksum is made good
             // again, so what fails is the comparison with the address the block was read from.
             image.patch(leaf, 0x30, le(leaf + 4096, 8));
         },
         "says it lies at"},
        {"a root tree at an address no chunk maps",
         [](const Image &image) { image.patch_super(0x50, le(uint64_t{1} << 40, 8)); }, "lies in no chunk"},
        {"a tree deeper than btrfs allows", [](const Image &image) { image.patch_super(0xc6, std::string(1, 8)); },
         "level 8"},
        {"a superblock changed without its checksum",
         [](const Image &image) { image.patch_super(0x12b, "label", false); }, "the superblock fails its checksum"},
        {"a log tree to replay",
         [](const Image &image) { image.patch_super(0x60, le(image.tree("root").at(0).bytenr, 8)); },
         "btrfs: its log tree needs replaying: mount and unmount it"},
        {"a region shorter than its device", [](const Image &) {}, "is larger than the region", 100 * MIB},
    };
    // The undamaged image passes, so that each refusal below is the damage's.
    ASSERT_EQ(img::fs::btrfs_usage(test::FileBytes(base)).not_inspected, "");
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        test::TempDir copy_dir;
        const std::string copy = copy_dir / "btrfs";
        ASSERT_EQ(test::run({"cp", "--sparse=always", base, copy}).status, 0);
        // The Image is built before apply runs, so its oracle comes from the undamaged copy. The
        // region-too-short entry changes nothing here and relies on the length passed below.
        damage.apply(Image(copy));
        try {
            img::fs::btrfs_usage(test::FileBytes(copy, 0, damage.region ? damage.region : -1));
            // Records a failure and lets the remaining entries run. Any exception other than
            // Refused is not caught here and fails the test.
            ADD_FAILURE() << "not refused";
        } catch (const img::fs::Refused &refused) {
            const std::string message = refused.what();
            EXPECT_EQ(message.rfind("btrfs: ", 0), 0u) << message;
            EXPECT_NE(message.find(damage.refusal), std::string::npos) << message;
        }
    }
}

// These filesystems are sound or merely use something the reader does not handle. The reader must
// not throw Refused for them but return a reason in not_inspected, with no unused ranges, so that
// the caller keeps the whole region.
TEST(BtrfsTest, KeepsWholeWhatItDoesNotUnderstand) {
    struct Case {
        const char *name;
        std::function<std::string(const test::TempDir &)> make;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a filesystem of two devices",
         [](const test::TempDir &dir) {
             test::write_sparse(dir / "one", 128 * MIB);
             test::write_sparse(dir / "two", 128 * MIB);
             test::Result made =
                 test::run({"mkfs.btrfs", "-f", "-q", "-d", "raid1", "-m", "raid1", dir / "one", dir / "two"});
             if (made.status != 0) throw std::runtime_error("mkfs.btrfs failed: " + made.err);
             // Hands over one half of the pair. The other device is not given to the reader, which
             // has to see from the first alone that a second exists.
             return dir / "one";
         },
         "btrfs: more than one device"},
        {"xxhash checksums",
         [](const test::TempDir &dir) {
             return make_image(dir, 160 * MIB, {"--csum", "xxhash"}, "");
         },
         "btrfs: checksums by xxhash64 not verified"},
        {"a chunk striped as RAID0",
         [](const test::TempDir &dir) {
             const std::string image = make_image(dir, 160 * MIB, {}, "");
             const Image edit(image);
             const Found chunk = find_item(edit, "chunk", "CHUNK_ITEM", [](const DumpItem &item) {
                 return item.body.find("type DATA") != std::string::npos;
             });
             // The chunk's type is 24 bytes into its data. Bit 1 is data and bit 8 is RAID0, so
             // the chunk stays a data chunk with another profile, while its stripes are left as
             // they were.
             edit.patch(chunk.leaf, data_of(chunk) + 24, le(1 | 8, 8));
             return image;
         },
         "btrfs: profile RAID0 not understood"},
        {"the extent tree v2 feature",
         [](const test::TempDir &dir) {
             const std::string image = make_image(dir, 160 * MIB, {}, "");
             const Image edit(image);
             // Sets bit 13, which is 0x2000, the number in the expected message, and keeps the
             // other features of the superblock.
             edit.patch_super(0xbc, le(get_le(edit.super(), 0xbc, 8) | 1 << 13, 8));
             return image;
         },
         "btrfs: incompat features 0x2000 not understood"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const Usage usage = img::fs::btrfs_usage(test::FileBytes(c.make(dir)));
        EXPECT_EQ(usage.not_inspected, c.why);
        EXPECT_TRUE(usage.unused.empty());
    }
}

TEST(BtrfsTest, ReadsBlockGroupsFromTheirOwnTree) {
    // mkfs.btrfs here cannot make a block group tree, so the test moves the
    // block group items of a fresh filesystem into one of a single leaf, as
    // btrfstune --convert-to-block-group-tree would.
    test::TempDir dir;
    make_root(dir / "root", 12, 90000, 5);
    const std::string image = make_image(dir, 160 * MIB, {}, dir / "root");
    const Usage before = img::fs::btrfs_usage(test::FileBytes(image));
    const Image edit(image);
    const std::vector<DumpBlock> extent_tree = edit.tree("extent"), root_tree = edit.tree("root");
    // Everything below edits a single leaf by the slots of this one dump, and there is no parent
    // whose keys would need updating.
    ASSERT_EQ(extent_tree.size(), 1u);
    ASSERT_EQ(root_tree.size(), 1u);
    const DumpBlock &extents = extent_tree[0];
    const uint64_t nodesize = edit.oracle().nodesize;

    // A block of the metadata chunk that nothing uses, clear of superblocks.
    uint64_t slot = 0;
    for (const ChunkFacts &chunk : edit.oracle().chunks)
        for (uint64_t at = chunk.logical;
             chunk.type.rfind("METADATA", 0) == 0 && slot == 0 && at + nodesize <= chunk.logical + chunk.length;
             at += nodesize) {
            bool free = true;
            // The new leaf is written to each copy of its chunk, so a slot will do only if it is
            // free in all of them.
            for (off_t copy : edit.oracle().copies(at)) {
                for (const Range &used : edit.oracle().used)
                    free = free && !overlaps(used, copy, static_cast<off_t>(nodesize));
                // Keeps clear of 64 KiB at each superblock place, although the superblock is only
                // 4 KiB long, so that the leaf does not land in space that is left out of the
                // unused ranges anyway and upset the exact count below.
                for (off_t super : SUPER_COPIES)
                    free = free && !overlaps({copy, static_cast<off_t>(nodesize)}, super, 64 * KIB);
            }
            if (free) slot = at;
        }
    ASSERT_NE(slot, 0u);

    // The new tree's leaf takes the extent tree's header and its block group
    // items; the metadata block group counts the leaf.
    const std::string leaf = edit.block(extents.bytenr);
    std::string groups = leaf.substr(0, HEADER) + std::string(nodesize - HEADER, '\0');
    DumpItem moved;
    // The copied header still describes the extent tree's leaf. The three changes give it its own
    // address, tree 11 as its owner and a count of 0, from which with_item counts up.
    groups.replace(0x30, 8, le(slot, 8));
    groups.replace(0x58, 8, le(11, 8));
    groups.replace(0x60, 4, le(0, 4));
    // Goes from the last item to the first: removing one shifts those behind it, so the lower
    // slots from the dump stay right. with_item sorts by key, so the order of insertion does not
    // matter.
    for (size_t i = extents.items.size(); i-- > 0;) {
        const DumpItem &item = extents.items[i];
        if (item.type != "BLOCK_GROUP_ITEM") continue;
        moved = item;
        std::string data = leaf.substr(HEADER + item.itemoff, item.itemsize);
        // The new leaf takes up one node of metadata space, and the group's used bytes must
        // include it or the sum of extent items would not agree.
        if (item.body.find("flags METADATA") != std::string::npos)
            data.replace(0, 8, le(get_le(data, 0, 8) + nodesize, 8));
        groups = Image::with_item(groups, std::stoull(item.objectid), 192, std::stoull(item.offset), data);
        edit.remove_item(extents.bytenr, item.index);
    }
    // Writes the finished leaf to each copy; write_block replaces the checksum that came with the
    // copied header.
    edit.write_block(slot, groups);
    // Its extent item: one reference, a tree block, from tree 11.
    edit.insert_item(extents.bytenr, slot, 169, 0,
                     le(1, 8) + le(extents.generation, 8) + le(2, 8) + static_cast<char>(176) + le(11, 8));
    // Its root item: the extent tree's, pointing at the new leaf.
    const auto extent_root =
        std::find_if(root_tree[0].items.begin(), root_tree[0].items.end(),
                     [](const DumpItem &item) { return item.objectid == "EXTENT_TREE" && item.type == "ROOT_ITEM"; });
    ASSERT_NE(extent_root, root_tree[0].items.end());
    std::string root_item =
        edit.block(root_tree[0].bytenr).substr(HEADER + extent_root->itemoff, extent_root->itemsize);
    // Offset 176 of a root item is the address of the tree's top block and offset 238 its level, 0
    // here as the new tree is a single leaf.
    root_item.replace(176, 8, le(slot, 8));
    root_item[238] = 0;
    edit.insert_item(root_tree[0].bytenr, 11, 132, 0, root_item);
    // Turns on the read-only compatible feature bit that says block groups have a tree of their
    // own, keeping the bits already set.
    edit.patch_super(0xb4, le(get_le(edit.super(), 0xb4, 8) | 8, 8));

    // The same unused space, less the leaf's copies.
    const Usage after = img::fs::btrfs_usage(test::FileBytes(image));
    EXPECT_EQ(after.not_inspected, "");
    const std::vector<off_t> copies = edit.oracle().copies(slot);
    // The difference must be exact. With two copies of a 16 KiB node, 32 KiB less is unused than
    // before.
    EXPECT_EQ(total(after.unused), total(before.unused) - static_cast<off_t>(copies.size() * nodesize));
    for (const Range &range : after.unused) {
        for (off_t copy : copies) EXPECT_FALSE(overlaps(range, copy, static_cast<off_t>(nodesize)));
        // Each range must lie within one from before. Together with the sum above, this shows that
        // nothing but the new leaf's copies has left the unused space.
        EXPECT_TRUE(std::any_of(before.unused.begin(), before.unused.end(), [&](const Range &was) {
            return was.start <= range.start && range.start + range.length <= was.start + was.length;
        }));
    }

    // A block group item left in the extent tree as well is one too many.
    edit.insert_item(extents.bytenr, std::stoull(moved.objectid), 192, std::stoull(moved.offset),
                     leaf.substr(HEADER + moved.itemoff, moved.itemsize));
    try {
        img::fs::btrfs_usage(test::FileBytes(image));
        ADD_FAILURE() << "not refused";
    } catch (const img::fs::Refused &refused) {
        EXPECT_NE(std::string(refused.what()).find("two block group items for logical"), std::string::npos)
            << refused.what();
    }
}

// A filesystem written through the kernel, with quotas, and with what shares
// or shapes extents: a reflinked copy, a snapshot holding a file its subvolume deleted,
// zstd-compressed files, a partly written preallocation, inline data, a
// symlink, deleted files. Each file's inode and the tree it lives in, so
// that its items can be found in the dumps.
struct Written {
    // Lies in the directory given to write_files, so that directory must outlive this struct's
    // use.
    std::string image;
    std::map<std::string, std::string> files;                        // by path from the top level
    std::map<std::string, std::pair<std::string, uint64_t>> inodes;  // path: tree as dump-tree names it, inode
};

// Builds the filesystem through a kernel mount and records beside it what each file should read
// as. Fails by throwing, since it returns a value and gtest's ASSERT needs a function that returns
// nothing.
Written write_files(const test::TempDir &dir) {
    Written written;
    written.image = make_image(dir, 160 * MIB, {"-n", "16384"}, "");
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    test::LoopDevice loop(written.image);
    test::Result mounted = test::run({"mount", "-t", "btrfs", loop.device(), mnt});
    if (mounted.status != 0) throw std::runtime_error("mount failed: " + mounted.err);
    test::Defer unmount([&] { test::unmount_path(mnt); });
    // Runs a command that has to succeed and returns what it printed.
    auto must = [](const std::vector<std::string> &argv) {
        test::Result result = test::run(argv);
        if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
        return result.out;
    };
    // Writes a file and records its bytes in one step, so that the disk and the expected contents
    // stay together.
    auto put = [&](const std::string &name, const std::string &bytes) {
        test::write_file(mnt + "/" + name, bytes);
        written.files[name] = bytes;
    };
    // Turned on before anything is written; the quota tree this makes is damaged by one of the
    // rows further down.
    must({"btrfs", "quota", "enable", mnt});
    std::filesystem::create_directories(mnt + "/plain");
    for (int i = 0; i < 8; i++)
        put("plain/a" + std::to_string(i), test::random_bytes(64 * KIB + static_cast<size_t>(i) * 40 * KIB, 50 + i));
    put("whole", test::random_bytes(768 * KIB, 60));
    // 300 bytes are few enough for btrfs to keep them inside the tree leaf instead of in a data
    // extent.
    put("small", test::random_bytes(300, 61));
    std::filesystem::create_directories(mnt + "/zdir");
    // New files inherit the property from their directory, so it has to be set before the file is
    // put there.
    must({"btrfs", "property", "set", mnt + "/zdir", "compression", "zstd"});
    // Hexadecimal digits: each 128 KiB compresses to about half, so that
    // the disk extents are several blocks long.
    std::string text = test::random_bytes(MIB, 65);
    // Sixteen symbols carry 4 bits in each 8-bit byte, so 128 KiB comes to about 64 KiB: smaller
    // than the data, yet larger than one block, which leaves room to shorten the extent by 4096.
    for (char &c : text) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    put("zdir/text", text);
    // Shares the extents of plain/a1, which has an odd number and so survives the deletions below.
    must({"cp", "--reflink=always", mnt + "/plain/a1", mnt + "/reflink"});
    written.files["reflink"] = written.files["plain/a1"];
    must({"fallocate", "-l", "1M", mnt + "/prealloc"});
    // 100 KiB of data followed by zeros up to 1 MiB. Only the first part is written; the rest
    // stays preallocated and must read as zeros, whatever the disk holds there.
    written.files["prealloc"] = test::random_bytes(100 * KIB, 62) + std::string(MIB - 100 * KIB, '\0');
    test::write_at(mnt + "/prealloc", written.files["prealloc"].substr(0, 100 * KIB), 0);
    must({"fallocate", "-l", "512K", mnt + "/unwritten"});
    written.files["unwritten"] = std::string(512 * KIB, '\0');
    std::filesystem::create_symlink("plain/a1", mnt + "/link");
    must({"btrfs", "subvolume", "create", mnt + "/sub"});
    put("sub/kept", test::random_bytes(200 * KIB, 63));
    test::write_file(mnt + "/sub/only-in-snapshot", test::random_bytes(512 * KIB, 64));
    must({"sync"});
    must({"btrfs", "subvolume", "snapshot", mnt + "/sub", mnt + "/snap"});
    written.files["snap/kept"] = written.files["sub/kept"];
    // The same size and seed give the same bytes as were written to the subvolume's file before
    // the snapshot.
    written.files["snap/only-in-snapshot"] = test::random_bytes(512 * KIB, 64);
    std::filesystem::remove(mnt + "/sub/only-in-snapshot");
    for (int i = 0; i < 8; i += 2) {
        std::filesystem::remove(mnt + "/plain/a" + std::to_string(i));
        written.files.erase("plain/a" + std::to_string(i));
    }
    // The snapshot's tree has no name, so dump-tree has to be given its number. The tool ends its
    // output with a newline, which is cut off where the number is used.
    const std::string snap_id = must({"btrfs", "inspect-internal", "rootid", mnt + "/snap"});
    for (const std::string name : {"whole", "unwritten", "zdir/text", "snap/only-in-snapshot"}) {
        struct stat st {};
        if (stat((mnt + "/" + name).c_str(), &st) != 0) throw std::runtime_error("no " + name);
        written.inodes[name] = {name.rfind("snap/", 0) == 0 ? snap_id.substr(0, snap_id.find('\n')) : "fs",
                                static_cast<uint64_t>(st.st_ino)};
    }
    // Unmounts before returning, so that the image file holds everything written.
    test::unmount_or_throw(mnt);
    return written;
}

// The extent item of a file's first disk extent (by the dumps), its leaf,
// and the block group that holds it.
struct FileExtentFound {
    // The extent's logical address and its length on disk, which for a compressed file is less
    // than the length of the file data.
    uint64_t bytenr = 0, length = 0;
    Found item, group;
};

FileExtentFound find_file_extent(const Image &image, const Written &written, const std::string &name) {
    // Only the four files whose inode write_files recorded can be looked up; at() throws for
    // another name.
    const auto &[tree, ino] = written.inodes.at(name);
    static const std::regex disk(R"((?:extent|prealloc) data disk byte (\d+) nr (\d+))");
    for (const DumpBlock &block : image.tree(tree))
        for (const DumpItem &item : block.items) {
            std::smatch m;
            if (block.level != 0 || item.type != "EXTENT_DATA" || item.objectid != std::to_string(ino) ||
                !std::regex_search(item.body, m, disk) || m[1] == "0")
                continue;
            // The regular expression has found the first extent with a place on disk, as holes
            // print a disk byte of 0 and inline data does not match. Its extent item is then found
            // by logical address, and its block group by the range that contains that address.
            FileExtentFound found{std::stoull(m[1]), std::stoull(m[2]), {}, {}};
            found.item = find_item(image, "extent", "EXTENT_ITEM",
                                   [&](const DumpItem &e) { return std::stoull(e.objectid) == found.bytenr; });
            found.group = find_item(image, "extent", "BLOCK_GROUP_ITEM", [&](const DumpItem &g) {
                return std::stoull(g.objectid) <= found.bytenr &&
                       found.bytenr < std::stoull(g.objectid) + std::stoull(g.offset);
            });
            return found;
        }
    throw std::runtime_error("no disk extent of " + name);
}

// Adds by to the used bytes of a block group, the first field of its data. The sum is done in
// signed arithmetic so that a negative by lowers the count.
void adjust_used(const Image &image, const Found &group, int64_t by) {
    image.patch(group.leaf, data_of(group),
                le(static_cast<uint64_t>(static_cast<int64_t>(image.field(group.leaf, data_of(group))) + by), 8));
}

// Drops the extent item of name's first disk extent and takes its bytes
// from its block group's used bytes, so that the two agree.
void drop_extent(const Image &image, const Written &written, const std::string &name) {
    // Both items are found before the first edit. Removing the extent item may shift the block
    // group's slot, but adjust_used goes by the data offset, which remove_item does not change.
    const FileExtentFound extent = find_file_extent(image, written, name);
    image.remove_item(extent.item.leaf, extent.item.item.index);
    adjust_used(image, extent.group, -static_cast<int64_t>(extent.length));
}

// A block of a metadata chunk that no extent item uses, in every copy, clear
// of the superblock copies.
uint64_t free_tree_block(const Image &image) {
    const uint64_t nodesize = image.oracle().nodesize;
    for (const ChunkFacts &chunk : image.oracle().chunks) {
        // Searches for the word anywhere in the type, so mixed groups that hold data and metadata
        // are accepted as well.
        if (chunk.type.find("METADATA") == std::string::npos) continue;
        for (uint64_t at = chunk.logical; at + nodesize <= chunk.logical + chunk.length; at += nodesize) {
            bool free = true;
            for (off_t copy : image.oracle().copies(at)) {
                for (const Range &used : image.oracle().used)
                    free = free && !overlaps(used, copy, static_cast<off_t>(nodesize));
                for (off_t super : SUPER_COPIES)
                    free = free && !overlaps({copy, static_cast<off_t>(nodesize)}, super, 64 * KIB);
            }
            if (free) return at;
        }
    }
    throw std::runtime_error("no free tree block");
}

// Moves the METADATA_ITEM of the first leaf of tree to a free block: the
// extent tree still adds up, but says the leaf itself is free.
void move_metadata_item(const Image &image, const std::string &tree) {
    uint64_t leaf = 0;
    for (const DumpBlock &block : image.tree(tree))
        if (block.level == 0) {
            leaf = block.bytenr;
            break;
        }
    const std::vector<DumpBlock> extents = image.tree("extent");
    // One leaf means the item can be taken out and put back without choosing another leaf or
    // touching a parent's keys.
    ASSERT_EQ(extents.size(), 1u) << "items are put back into the same leaf";
    for (const DumpItem &item : extents[0].items)
        if (item.type == "METADATA_ITEM" && std::stoull(item.objectid) == leaf) {
            const std::string data = image.block(extents[0].bytenr).substr(HEADER + item.itemoff, item.itemsize);
            image.remove_item(extents[0].bytenr, item.index);
            // free_tree_block goes by the oracle from before the removal, where the leaf's old
            // place still counts as used, so the item cannot be put back where it was. The key's
            // offset and the data are kept.
            return image.insert_item(extents[0].bytenr, free_tree_block(image), 169, std::stoull(item.offset), data);
        }
    FAIL() << "no METADATA_ITEM for leaf " << leaf << " of the " << tree << " tree";
}

// The files as a read-only kernel mount of image shows them: every path
// in written, read back; missing or unreadable files are named.
std::map<std::string, std::string> read_back(const std::string &image, const Written &written) {
    test::TempDir dir;
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    test::LoopDevice loop(image);
    std::map<std::string, std::string> files;
    // If the kernel will not mount the image, the empty map makes each file count as missing in
    // the caller's comparison.
    if (test::run({"mount", "-t", "btrfs", "-o", "ro", loop.device(), mnt}).status != 0) return files;
    test::Defer unmount([&] { test::unmount_path(mnt); });
    for (const auto &[name, bytes] : written.files) {
        std::ifstream in(mnt + "/" + name, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        // A file that does not open leaves its stream failed and gets a text that matches none of
        // the written contents.
        files[name] = in ? read.str() : "<unreadable>";
    }
    // The link is not among the written files, so an entry for it appears only when it is wrong,
    // and then makes the two maps unequal.
    if (test::run({"readlink", mnt + "/link"}).out != "plain/a1\n") files["link"] = "<not the link>";
    return files;
}

// Every row: the written filesystem damaged one way, converted to a
// volume, sparsified through the real command. It is refused with the
// message naming what was hit and nothing written; or it runs, every file
// reads back the same from the volume converted back, and btrfs check says
// what it said before.
TEST(BtrfsTest, SparsifyLosesNoFileOfADamagedFilesystem) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    struct Row {
        const char *name;
        std::function<void(const Image &, const Written &)> damage;
        std::vector<std::string> refusal;  // parts of the message, or empty where it must run
    };
    const std::vector<Row> rows = {
        {"undamaged", [](const Image &, const Written &) {}, {}},
        {"a file's extent item shortened, its block group's used bytes with it",
         [](const Image &image, const Written &written) {
             const FileExtentFound extent = find_file_extent(image, written, "whole");
             image.patch(extent.item.leaf, key_offset_of(extent.item), le(extent.length - 4096, 8));
             // Takes the same 4096 bytes off the block group, so the extent tree still adds up.
             // What gives the damage away is that the file's extent is longer than the item that
             // should cover it.
             adjust_used(image, extent.group, -4096);
         },
         {"/whole (inode ", " of the fs tree, file offset 0) lies in no data extent item"}},
        {"a file's extent item shifted by a bit flip into free space",
         [](const Image &image, const Written &) {
             const std::vector<DumpBlock> tree = image.tree("extent");
             ASSERT_EQ(tree.size(), 1u) << "keys are changed in place";
             const std::vector<DumpItem> &items = tree[0].items;
             // Where extent items and block groups lie: a new place must
             // miss the first and stay inside one of the second.
             std::vector<Range> used, groups;
             // These ranges hold logical addresses straight from the keys, unlike those of the
             // oracle, which are physical.
             for (const DumpItem &item : items) {
                 const off_t at = static_cast<off_t>(std::stoull(item.objectid));
                 if (item.type == "EXTENT_ITEM") used.push_back({at, static_cast<off_t>(std::stoull(item.offset))});
                 if (item.type == "METADATA_ITEM") used.push_back({at, static_cast<off_t>(image.oracle().nodesize)});
                 if (item.type == "BLOCK_GROUP_ITEM")
                     groups.push_back({at, static_cast<off_t>(std::stoull(item.offset))});
             }
             for (const DumpItem &item : items) {
                 if (item.type != "EXTENT_ITEM" || item.body.find("DATA") == std::string::npos) continue;
                 const uint64_t from = std::stoull(item.objectid), length = std::stoull(item.offset);
                 // Starts at bit 12, as a lower one would break the alignment to 4096. Flipping
                 // bit 12 moves an extent at 0x1500000 to 0x1501000; bit 29 would move it by 512
                 // MiB.
                 for (int bit = 12; bit < 30; bit++) {
                     const Range moved{static_cast<off_t>(from ^ uint64_t{1} << bit), static_cast<off_t>(length)};
                     if (std::any_of(used.begin(), used.end(),
                                     [&](const Range &u) {
                                         // The extent's own item is left out, since it is taken
                                         // away from its old place, and a small move may well
                                         // overlap it.
                                         return u.start != static_cast<off_t>(from) &&
                                                overlaps(u, moved.start, moved.length);
                                     }) ||
                         std::none_of(groups.begin(), groups.end(), [&](const Range &g) {
                             return g.start <= moved.start && moved.start + moved.length <= g.start + g.length;
                         }))
                         continue;
                     // Taken out and put back in key order, as the flipped
                     // key sorts.
                     const std::string data = image.block(tree[0].bytenr).substr(HEADER + item.itemoff, item.itemsize);
                     // The data was copied out just above, and the item goes back under its new
                     // address. Changing the key in place could leave the leaf out of order, which
                     // would be refused for that instead.
                     image.remove_item(tree[0].bytenr, item.index);
                     return image.insert_item(tree[0].bytenr, static_cast<uint64_t>(moved.start), 168, length, data);
                 }
             }
             FAIL() << "no bit to flip";
         },
         {" (inode ", "lies in no data extent item"}},
        {"a whole file's extent item dropped, its block group's used bytes with it",
         [](const Image &image, const Written &written) { drop_extent(image, written, "whole"); },
         {"/whole (inode ", "lies in no data extent item"}},
        {"a preallocated extent's item dropped",
         [](const Image &image, const Written &written) { drop_extent(image, written, "unwritten"); },
         {"/unwritten (inode ", "lies in no data extent item"}},
        {"a compressed extent's item shortened",
         [](const Image &image, const Written &written) {
             const FileExtentFound extent = find_file_extent(image, written, "zdir/text");
             // A full 128 KiB on disk would mean the data was stored as it is, and the row would
             // repeat the uncompressed case.
             ASSERT_LT(extent.length, 128 * KIB) << "the extent is compressed";
             image.patch(extent.item.leaf, key_offset_of(extent.item), le(extent.length - 4096, 8));
             adjust_used(image, extent.group, -4096);
         },
         {"/zdir/text (inode ", "lies in no data extent item"}},
        {"the extent item of a file only a snapshot holds dropped",
         [](const Image &image, const Written &written) { drop_extent(image, written, "snap/only-in-snapshot"); },
         {"/snap/only-in-snapshot (inode ", " of the tree of subvolume ", "lies in no data extent item"}},
        {"the METADATA_ITEM of a leaf of the file tree moved",
         [](const Image &image, const Written &) { move_metadata_item(image, "fs"); },
         {"of the fs tree has no extent item"}},
        {"the METADATA_ITEM of a leaf of the csum tree moved",
         [](const Image &image, const Written &) { move_metadata_item(image, "csum"); },
         {"of the csum tree has no extent item"}},
        {"the METADATA_ITEM of a leaf of the free space tree moved",
         [](const Image &image, const Written &) { move_metadata_item(image, "10"); },
         {"of the free space tree has no extent item"}},
        {"the METADATA_ITEM of a leaf of the uuid tree moved",
         [](const Image &image, const Written &) { move_metadata_item(image, "9"); },
         {"of the uuid tree has no extent item"}},
        {"the METADATA_ITEM of a leaf of the quota tree moved",
         [](const Image &image, const Written &) { move_metadata_item(image, "8"); },
         {"of the quota tree has no extent item"}},
        {"the METADATA_ITEM of the data relocation tree's leaf moved",
         [](const Image &image, const Written &) { move_metadata_item(image, std::to_string(uint64_t{0} - 9)); },
         {"of the data relocation tree has no extent item"}},
    };
    test::TempDir base_dir;
    const Written written = write_files(base_dir);
    // Proves that the recorded contents are right before any damage, so that a difference further
    // down comes from the damage or from sparsify.
    ASSERT_TRUE(read_back(written.image, written) == written.files) << "the files as written";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const std::string image = dir / "btrfs";
        ASSERT_EQ(test::run({"cp", "--sparse=always", written.image, image}).status, 0);
        row.damage(Image(image), written);
        // A failed ASSERT inside a damage function returns from that function alone; this ends the
        // test before an image that was not damaged as planned is judged.
        if (HasFatalFailure()) return;
        // Taken before sparsify, as the verdict on the volume converted back must equal it,
        // whatever it was.
        const int verdict = test::run({"btrfs", "check", "--readonly", image}).status;
        ASSERT_EQ(test::img({"convert", "-f", "raw", "-O", "quorlet", image, dir / "v.idx", dir / "v.dat"}).status, 0);
        // Both files are kept whole, to show byte by byte that a refusal changed neither of them.
        const std::string index = test::read_file(dir / "v.idx"), data = test::read_file(dir / "v.dat");
        test::Result sparsified = test::img({"sparsify", dir / "v.idx", dir / "v.dat"});
        if (!row.refusal.empty()) {
            EXPECT_EQ(sparsified.status, 1) << sparsified.out;
            EXPECT_EQ(sparsified.err.rfind("quorletfs-img: " + dir / "v.idx: ", 0), 0u) << sparsified.err;
            for (const std::string &part : row.refusal)
                EXPECT_NE(sparsified.err.find(part), std::string::npos) << part << "\n" << sparsified.err;
            // Each refusal must also tell the user what to do next.
            EXPECT_NE(sparsified.err.find(": run its fsck first"), std::string::npos) << sparsified.err;
            EXPECT_TRUE(test::read_file(dir / "v.idx") == index && test::read_file(dir / "v.dat") == data);
            continue;
        }
        ASSERT_EQ(sparsified.status, 0) << sparsified.err;
        EXPECT_NE(sparsified.out.find("btrfs"), std::string::npos) << sparsified.out;
        ASSERT_EQ(test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "back"}).status, 0);
        // Without this, a sparsify that did nothing at all would pass the comparisons that follow.
        EXPECT_LT(test::file_size(dir / "v.dat"), static_cast<off_t>(data.size())) << "nothing dropped";
        EXPECT_EQ(test::run({"btrfs", "check", "--readonly", dir / "back"}).status, verdict);
        const std::map<std::string, std::string> back = read_back(dir / "back", written);
        // count() comes first, so a file missing from the map is reported as different instead of
        // at() throwing.
        for (const auto &[name, bytes] : written.files)
            EXPECT_TRUE(back.count(name) && back.at(name) == bytes) << name << " differs";
    }
}

// The file-level reader on the same filesystem: the tree walked from the
// default subvolume's top directory is what was written (deleted files gone,
// the snapshot's files under it), each name's path found back from its
// inode, and every file that is not compressed read from its extents alone
// is the bytes written: inline, regular, reflinked, partly preallocated.
TEST(BtrfsTest, ReadsEveryFileFromItsOwnExtents) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    namespace btrfs = img::fs::btrfs;
    test::TempDir dir;
    const Written written = write_files(dir);
    const test::FileBytes bytes(written.image);
    const btrfs::Filesystem fs(bytes);
    ASSERT_EQ(fs.default_subvolume(), 5u);

    std::map<std::string, std::pair<uint64_t, uint64_t>> found;  // path: tree, inode
    // A stack of directories still to be read, starting at the top directory of tree 5. The order
    // of the walk does not matter, because found sorts by path.
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> pending = {{"", {5, 256}}};
    while (!pending.empty()) {
        const auto [path, at] = pending.back();
        pending.pop_back();
        for (const btrfs::Entry &entry : fs.entries(at.first, at.second)) {
            const std::string name = path + (path.empty() ? "" : "/") + entry.name;
            // Takes the tree from the entry and not from its directory: on entering a subvolume or
            // snapshot the two differ, and inode numbers mean something only together with their
            // tree.
            found[name] = {entry.tree, entry.inode};
            // A directory entry repeats the type of the inode it names, and the two must agree.
            EXPECT_EQ(fs.inode(entry.tree, entry.inode).type, entry.type) << name;
            if (entry.type == img::fs::FileType::directory) pending.push_back({name, {entry.tree, entry.inode}});
        }
    }
    // The directories and the link are not among the written files. The comparison is of whole
    // lists, so a deleted file that still shows up fails as surely as one that is missing.
    std::vector<std::string> expected = {"link", "plain", "snap", "sub", "zdir"};
    for (const auto &[name, content] : written.files) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names;
    for (const auto &[name, at] : found) names.push_back(name);
    EXPECT_EQ(names, expected);

    EXPECT_EQ(fs.inode(found["link"].first, found["link"].second).type, img::fs::FileType::symlink);
    EXPECT_EQ(fs.link_target(found["link"].first, found["link"].second), "plain/a1");
    EXPECT_NE(found["snap/kept"].first, 5u);
    // Set when such an extent is met and checked at the end, so the test cannot pass on a
    // filesystem that lacks these cases.
    bool unwritten = false, compressed = false;
    for (const auto &[name, content] : written.files) {
        SCOPED_TRACE(name);
        const auto [tree, ino] = found.at(name);
        EXPECT_EQ(fs.path(tree, ino), "/" + name);
        const btrfs::Inode inode = fs.inode(tree, ino);
        EXPECT_EQ(inode.type, img::fs::FileType::regular);
        ASSERT_EQ(inode.size, content.size());
        // Starts as zeros, so holes and preallocated parts need no copying to read as they should.
        std::string read(inode.size, '\0');
        bool whole = true;
        for (const btrfs::ExtentData &extent : fs.extents(tree, ino)) {
            // Keeps the subtraction on the next line from wrapping below zero.
            ASSERT_LE(extent.offset, inode.size);
            // An extent covers whole blocks and may run past the end of the file. For a size of
            // 5000 and an extent of 4096 at offset 4096, count is 904.
            const size_t count = static_cast<size_t>(std::min<uint64_t>(extent.length, inode.size - extent.offset));
            if (extent.kind == btrfs::ExtentKind::inline_data && extent.compression == 0) {
                read.replace(extent.offset, count, extent.inline_bytes.substr(0, count));
            } else if (const std::optional<img::fs::FileExtent> plain = extent.plain()) {
                unwritten = unwritten || plain->unwritten;
                // An unwritten extent has a place on disk but no valid contents, so reading it
                // would bring in old bytes where zeros belong.
                if (!plain->unwritten) bytes.read(plain->place.start, read.data() + extent.offset, count);
            } else if (extent.disk_bytenr != 0) {
                compressed = compressed || extent.compression == 3;
                // The bytes of a compressed file are not put together here, so the comparison of
                // contents is skipped for it; its type, size and path have been checked above.
                whole = false;
            }
        }
        if (whole) {
            EXPECT_TRUE(read == content) << "differs";
        }
    }
    EXPECT_TRUE(unwritten) << "no preallocated extent";
    EXPECT_TRUE(compressed) << "no zstd extent";
}

}  // namespace
