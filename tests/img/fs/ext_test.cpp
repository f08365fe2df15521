// The ext2/3/4 reader on images made by mke2fs -d and changed with debugfs,
// checked against dumpe2fs's free blocks, debugfs's block lists of the files
// kept, and e2fsck; on copies where debugfs marks a used block free or
// damages an inode; and on free space that holds what the filesystem never
// wrote.
#include "ext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext_files.h"
#include "file_bytes.h"
#include "support.h"

namespace {

constexpr off_t MIB = 1 << 20;

test::Result checked(const std::vector<std::string> &argv) {
    test::Result result = test::run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err + result.out);
    return result;
}

// debugfs prints its version on stderr and a failed request there too, still
// exiting 0: a request that printed more is a failure.
std::string debugfs(const std::string &image, const std::string &request, bool write = false) {
    std::vector<std::string> argv{"debugfs"};
    if (write) argv.push_back("-w");
    argv.insert(argv.end(), {"-R", request, image});
    test::Result result = checked(argv);
    std::string err = std::regex_replace(result.err, std::regex("debugfs [0-9.]+ \\([^)]*\\)\n"), "");
    if (!err.empty()) throw std::runtime_error("debugfs " + request + ": " + err);
    return result.out;
}

uint64_t number_after(const std::string &text, const std::string &pattern, int base = 10) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) throw std::runtime_error("no " + pattern + " in " + text);
    return std::stoull(match[1], nullptr, base);
}

// How an image is made.
struct Layout {
    const char *type;
    int block_size;
    int cluster_size = 0;       // bigalloc, when not 0
    const char *features = "";  // more for mke2fs -O
    off_t size = 64 * MIB;
    // For tune2fs -O once the files are in: debugfs's writes leave quotas
    // as they were, and mke2fs -d does not count its own.
    const char *tuned = "";
    const char *bad_blocks = "";  // for mke2fs -l, one a line
};

const std::string KEPT = test::random_bytes(3 * MIB + 1000, 31);
const std::string DELETED = test::random_bytes(5 * MIB, 32);

// Files for mke2fs -d: kept, a sparse one of many extents (so an extent
// tree block, with 4 KiB blocks), small ones (inline with inline_data), and
// one that debugfs then deletes; and an xattr too large for the inode.
void make_image(const test::TempDir &dir, const Layout &layout, const std::string &image,
                const std::string &deleted = DELETED) {
    std::filesystem::remove_all(dir / "files");
    std::filesystem::create_directories(dir / "files/dir");
    test::write_file(dir / "files/kept", KEPT);
    test::write_sparse(dir / "files/sparse", 96 * 8192);
    for (off_t at = 0; at < 96 * 8192; at += 8192)
        test::write_at(dir / "files/sparse", test::random_bytes(4096, at), at);
    for (int i = 0; i < 20; i++) test::write_file(dir / ("files/dir/small" + std::to_string(i)), std::to_string(i));
    test::write_file(dir / "files/deleted", deleted);
    test::write_sparse(image, layout.size);
    std::vector<std::string> mke2fs = {
        "mke2fs", "-q", "-F", "-t", layout.type, "-b", std::to_string(layout.block_size)};
    if (*layout.features != '\0') mke2fs.insert(mke2fs.end(), {"-O", layout.features});
    if (layout.cluster_size != 0)
        mke2fs.insert(mke2fs.end(), {"-O", "bigalloc", "-C", std::to_string(layout.cluster_size)});
    if (*layout.bad_blocks != '\0') {
        test::write_file(dir / "bad", layout.bad_blocks);
        mke2fs.insert(mke2fs.end(), {"-l", dir / "bad"});
    }
    mke2fs.insert(mke2fs.end(), {"-d", dir / "files", image});
    checked(mke2fs);
    test::write_file(dir / "value", std::string(700, 'x'));
    debugfs(image, "ea_set -f " + dir / "value" + " /kept user.big", true);
    debugfs(image, "rm /deleted", true);
    if (*layout.tuned != '\0') checked({"tune2fs", "-O", layout.tuned, image});
}

// The free blocks of an image as dumpe2fs reads its bitmaps, the blocks
// before the first data block marked used. dumpe2fs prints a bigalloc
// range from the first block of its first cluster to the first block of its
// last. The ranges must add up to the superblock's count of free blocks.
std::vector<bool> free_blocks(const std::string &image) {
    const std::string dump = checked({"dumpe2fs", image}).out;
    const uint64_t blocks = number_after(dump, "Block count: *([0-9]+)");
    const uint64_t block_size = number_after(dump, "Block size: *([0-9]+)");
    const uint64_t cluster = dump.find("Cluster size:") == std::string::npos
                                 ? 1
                                 : number_after(dump, "Cluster size: *([0-9]+)") / block_size;
    std::vector<bool> free(blocks, false);
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  Free blocks: ", 0) != 0) continue;
        std::istringstream ranges(line.substr(15));
        for (std::string range; std::getline(ranges, range, ',');) {
            if (range.find_first_of("0123456789") == std::string::npos) continue;
            const size_t dash = range.find('-');
            const uint64_t low = std::stoull(range);
            const uint64_t high = std::min<uint64_t>(
                (dash == std::string::npos ? low : std::stoull(range.substr(dash + 1))) + cluster - 1, blocks - 1);
            for (uint64_t b = low; b <= high; b++) free.at(b) = true;
        }
    }
    EXPECT_EQ(static_cast<uint64_t>(std::count(free.begin(), free.end(), true)),
              number_after(dump, "\nFree blocks: *([0-9]+)"))
        << image;
    return free;
}

// Every block a file uses, its extent tree or indirect blocks and its xattr
// block included, as debugfs lists them.
std::vector<uint64_t> file_blocks(const std::string &image, const std::string &file) {
    std::vector<uint64_t> blocks;
    std::istringstream listed(debugfs(image, "blocks " + file));
    for (uint64_t block; listed >> block;) blocks.push_back(block);
    const std::string stat = debugfs(image, "stat " + file);
    if (uint64_t acl = number_after(stat, "File ACL: ([0-9]+)"); acl != 0) blocks.push_back(acl);
    return blocks;
}

void expect_well_formed(const img::fs::Usage &usage, off_t length, off_t block_size) {
    off_t end = 0;
    for (const img::fs::Range &range : usage.unused) {
        EXPECT_GE(range.start, end);
        EXPECT_GT(range.length, 0);
        EXPECT_EQ(range.start % block_size, 0);
        EXPECT_EQ(range.length % block_size, 0);
        end = range.start + range.length;
    }
    EXPECT_LE(end, length);
}

const Layout EXT4 = {"ext4", 4096};
const Layout EXT4_1K = {"ext4", 1024};
const Layout EXT2_1K = {"ext2", 1024};
const Layout EXT3_1K = {"ext3", 1024};
const Layout BIGALLOC = {"ext4", 4096, 16384, "", 128 * MIB};
const Layout BAD_BLOCKS = {"ext2", 1024, 0, "", 64 * MIB, "", "5000\n5001\n9000\n"};

// clang-format off
const Layout HEALTHY[] = {
    EXT4, EXT4_1K, EXT2_1K, {"ext2", 4096}, {"ext3", 4096}, EXT3_1K, BIGALLOC,
    {"ext4", 1024, 16384},                             // bigalloc with 1 KiB blocks: block 0 in cluster 0
    {"ext4", 4096, 0, "inline_data", 64 * MIB, "quota"},  // inline files, quota inodes the superblock names
    {"ext4", 4096, 0, "^resize_inode,meta_bg"},        // descriptors spread over the meta groups
    {"ext4", 1024, 0, "sparse_super2,^resize_inode"},  // two backup superblocks only
    {"ext4", 4096, 0, "^flex_bg,^metadata_csum,uninit_bg", 160 * MIB},
    BAD_BLOCKS,
};
// clang-format on

std::string describe(const Layout &layout) {
    return std::string(layout.type) + ", " + std::to_string(layout.block_size) + "-byte blocks" +
           (layout.cluster_size != 0 ? ", " + std::to_string(layout.cluster_size) + "-byte clusters" : "") +
           (*layout.features != '\0' ? std::string(", ") + layout.features : "") +
           (*layout.tuned != '\0' ? std::string(", then ") + layout.tuned : "") +
           (*layout.bad_blocks != '\0' ? ", bad blocks" : "");
}

TEST(ExtTest, DropsExactlyTheFreeBlocksAndNoneThatAFileUses) {
    for (const Layout &layout : HEALTHY) {
        SCOPED_TRACE(describe(layout));
        test::TempDir dir;
        const std::string image = dir / "image";
        make_image(dir, layout, image);
        ASSERT_EQ(test::run({"e2fsck", "-fn", image}).status, 0);
        test::FileBytes bytes(image);
        img::fs::Usage usage = img::fs::ext_usage(bytes, layout.type);
        EXPECT_EQ(usage.not_inspected, "");
        EXPECT_EQ(usage.doubt, "");
        expect_well_formed(usage, bytes.length(), layout.block_size);

        const std::vector<bool> free = free_blocks(image);
        std::vector<bool> unused(free.size(), false);
        for (const img::fs::Range &range : usage.unused)
            for (off_t at = range.start; at < range.start + range.length; at += layout.block_size)
                unused.at(static_cast<size_t>(at / layout.block_size)) = true;
        size_t wrong = 0;
        for (size_t b = 0; b < free.size(); b++)
            if (unused[b] && !free[b] && wrong++ < 5) ADD_FAILURE() << "block " << b << " is used by dumpe2fs";
        // The deleted file's blocks too: every free block is dropped.
        EXPECT_EQ(std::count(unused.begin(), unused.end(), true), std::count(free.begin(), free.end(), true));
        for (const char *file : {"/kept", "/sparse", "/dir", "/dir/small3", "<8>", "<7>", "<3>", "<1>"})
            for (uint64_t block : file_blocks(image, file))
                EXPECT_FALSE(unused.at(block)) << file << " uses block " << block;
    }
}

// The block a fault marks free, and what uses it as the message names it.
struct Target {
    uint64_t block;
    std::string user;
};

std::string dumpe2fs(const std::string &image) { return checked({"dumpe2fs", image}).out; }

Target of_file(const std::string &image, const std::string &file, const std::string &pattern) {
    const std::string stat = debugfs(image, "stat " + file);
    return {number_after(stat, pattern), "inode " + std::to_string(number_after(stat, "Inode: ([0-9]+)"))};
}

Target in_group(const std::string &image, const std::string &pattern, const std::string &user) {
    return {number_after(dumpe2fs(image), pattern), user};
}

struct Disagreement {
    const char *name;
    Layout layout;
    std::function<Target(const std::string &image)> target;
    bool inode_too = false;  // also free the file's inode in the inode bitmap
};

// clang-format off
const Disagreement DISAGREEMENTS[] = {
    {"a data block of a kept file", EXT4,
     [](const std::string &i) { return of_file(i, "/kept", "\\(0-[0-9]+\\):([0-9]+)"); }},
    {"an extent tree block", EXT4,
     [](const std::string &i) { return of_file(i, "/sparse", "\\(ETB0\\):([0-9]+)"); }},
    {"an indirect block", EXT2_1K,
     [](const std::string &i) { return of_file(i, "/kept", "\\(IND\\):([0-9]+)"); }},
    {"a double indirect block", EXT3_1K,
     [](const std::string &i) { return of_file(i, "/kept", "\\(DIND\\):([0-9]+)"); }},
    {"an xattr block", EXT4,
     [](const std::string &i) { return of_file(i, "/kept", "File ACL: ([0-9]+)"); }},
    {"a block of the journal", EXT4,
     [](const std::string &i) { return of_file(i, "<8>", "\\(0-[0-9]+\\):([0-9]+)"); }},
    {"a bad block", BAD_BLOCKS,
     [](const std::string &i) { return of_file(i, "<1>", "\\(2\\):([0-9]+)"); }},
    {"a block of the resize inode", EXT4_1K,
     [](const std::string &i) { return of_file(i, "<7>", "\\(DIND\\):([0-9]+)"); }},
    {"a block of a bigalloc file, freed with its cluster", BIGALLOC,
     [](const std::string &i) { return of_file(i, "/kept", "\\(0-[0-9]+\\):([0-9]+)"); }},
    {"a file whose inode is also freed in the inode bitmap", EXT4,
     [](const std::string &i) { return of_file(i, "/kept", "\\(0-[0-9]+\\):([0-9]+)"); }, true},
    {"the inode table", EXT4,
     [](const std::string &i) { return in_group(i, "Inode table at ([0-9]+)", "the inode table of group 0"); }},
    {"the block bitmap", EXT4,
     [](const std::string &i) { return in_group(i, "Block bitmap at ([0-9]+)", "the block bitmap of group 0"); }},
    {"the inode bitmap", EXT2_1K,
     [](const std::string &i) { return in_group(i, "Inode bitmap at ([0-9]+)", "the inode bitmap of group 0"); }},
    {"a reserved descriptor block", EXT4,
     [](const std::string &i) {
         return in_group(i, "Reserved GDT blocks at ([0-9]+)",
                         "the group descriptors (or their reserved blocks) in group 0");
     }},
    {"the superblock", EXT2_1K,
     [](const std::string &i) {
         return in_group(i, "Primary superblock at ([0-9]+)", "the superblock (or its backup) of group 0");
     }},
    {"a backup superblock", EXT2_1K,
     [](const std::string &i) {
         return in_group(i, "Backup superblock at ([0-9]+)", "the superblock (or its backup) of group 1");
     }},
};
// clang-format on

TEST(ExtTest, RefusesAUsedBlockThatTheBitmapCallsFree) {
    for (const Disagreement &d : DISAGREEMENTS) {
        SCOPED_TRACE(d.name);
        test::TempDir dir;
        const std::string image = dir / "image";
        make_image(dir, d.layout, image);
        ASSERT_NO_THROW(img::fs::ext_usage(test::FileBytes(image), d.layout.type));
        const Target target = d.target(image);
        if (d.inode_too) debugfs(image, "freei /kept", true);
        debugfs(image, "freeb " + std::to_string(target.block), true);
        // The fault is in: the bitmap calls the block free.
        ASSERT_NE(debugfs(image, "testb " + std::to_string(target.block)).find("not in use"), std::string::npos);
        // With bigalloc the first block of the freed cluster is named.
        const uint64_t ratio = d.layout.cluster_size == 0 ? 1 : d.layout.cluster_size / d.layout.block_size;
        const std::string expected =
            std::string(d.layout.type) + ": block " + std::to_string(target.block / ratio * ratio) +
            " is free in the block bitmap but used by " + target.user + "; run e2fsck on it first";
        try {
            img::fs::ext_usage(test::FileBytes(image), d.layout.type);
            ADD_FAILURE() << "not refused";
        } catch (const img::fs::Refused &refused) {
            EXPECT_EQ(refused.what(), expected);
        }
    }
}

// Where an inode lies in the image.
off_t inode_offset(const std::string &image, const std::string &file, int block_size) {
    const std::string where = debugfs(image, "imap " + file);
    return static_cast<off_t>(number_after(where, "located at block ([0-9]+)") * block_size +
                              number_after(where, "offset 0x([0-9a-f]+)", 16));
}

struct Damage {
    const char *name;
    Layout layout;
    std::function<void(const std::string &image)> apply;
    const char *rule;  // in the message, INODE standing for the kept file's inode
};

// clang-format off
const Damage DAMAGES[] = {
    // An extent in i_block: header (i_block[0..2]), then ee_block, ee_len
    // and ee_start_hi, ee_start.
    {"an extent past the last block", EXT4,
     [](const std::string &i) { debugfs(i, "sif /kept block[5] 4000000", true); },
     "INODE uses blocks 4000000 to "},
    {"an extent tree deeper than the kernel's", EXT4,
     [](const std::string &i) { debugfs(i, "sif /kept block[1] " + std::to_string(6 << 16 | 4), true); },
     "INODE has an extent tree 6 levels deep, more than 5"},
    {"an indirect block past the last block", EXT2_1K,
     [](const std::string &i) { debugfs(i, "sif /kept block[IND] 99999999", true); },
     "INODE uses block 99999999, outside the filesystem's blocks 1 to 65535"},
    {"an inode in use whose checksum fails", EXT4,
     [](const std::string &i) { test::write_at(i, "\x5a\x5a\x5a\x5a", inode_offset(i, "/kept", 4096) + 8); },
     "INODE is in use but fails its checksum"},
    {"a bad block in an inode table", BAD_BLOCKS,
     [](const std::string &i) {
         const uint64_t table = number_after(dumpe2fs(i), "Inode table at ([0-9]+)");
         debugfs(i, "sif <1> block[2] " + std::to_string(table + 3), true);
     },
     "in the inode table of group 0, is in the bad blocks inode"},
    {"more inodes than its partition holds", EXT4,
     [](const std::string &i) { debugfs(i, "ssv inodes_count 1000000", true); },
     "its superblock gives 1000000 inodes of 256 bytes, more than its partition holds"},
};
// clang-format on

TEST(ExtTest, RefusesDamagedMetadataNamingTheRule) {
    for (const Damage &d : DAMAGES) {
        SCOPED_TRACE(d.name);
        test::TempDir dir;
        const std::string image = dir / "image";
        make_image(dir, d.layout, image);
        const std::string kept =
            "inode " + std::to_string(number_after(debugfs(image, "stat /kept"), "Inode: ([0-9]+)"));
        const std::string rule = std::regex_replace(d.rule, std::regex("INODE"), kept);
        d.apply(image);
        try {
            img::fs::ext_usage(test::FileBytes(image), d.layout.type);
            ADD_FAILURE() << "not refused";
        } catch (const img::fs::Refused &refused) {
            const std::string message = refused.what();
            EXPECT_EQ(message.rfind(std::string(d.layout.type) + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(rule), std::string::npos) << message;
            EXPECT_NE(message.find("run e2fsck on it first"), std::string::npos) << message;
        }
    }
    // A partition cut shorter than the filesystem in it.
    test::TempDir dir;
    make_image(dir, EXT4, dir / "image");
    try {
        img::fs::ext_usage(test::FileBytes(dir / "image", 0, 32 * MIB), "ext4");
        ADD_FAILURE() << "not refused";
    } catch (const img::fs::Refused &refused) {
        EXPECT_NE(std::string(refused.what()).find("is larger than its partition"), std::string::npos)
            << refused.what();
    }
}

// Writes pseudo-random bytes over the first count bytes of the image's
// longest run of free blocks.
void fill_free(const std::string &image, int block_size, off_t count) {
    const std::vector<bool> free = free_blocks(image);
    size_t best = 0, best_length = 0;
    for (size_t b = 0; b < free.size();) {
        size_t e = b;
        while (e < free.size() && free[e]) e++;
        if (e - b > best_length) best = b, best_length = e - b;
        b = std::max(e, b + 1);
    }
    ASSERT_GE(static_cast<off_t>(best_length) * block_size, count);
    test::write_at(image, test::random_bytes(static_cast<size_t>(count), 41), static_cast<off_t>(best) * block_size);
}

struct Stale {
    const char *name;
    std::function<void(const test::TempDir &dir, const std::string &image)> make;
    const char *doubt;  // in the doubt, or "" for none
};

const Layout STALE = {"ext4", 4096, 0, "", 128 * MIB};

// clang-format off
const Stale STALES[] = {
    {"a fresh filesystem", [](const test::TempDir &, const std::string &i) {
         test::write_sparse(i, STALE.size);
         checked({"mke2fs", "-q", "-F", "-t", "ext4", i});
     }, ""},
    {"files written, one deleted", [](const test::TempDir &d, const std::string &i) { make_image(d, STALE, i); }, ""},
    {"a 40 MiB file written and deleted: its counter covers it", [](const test::TempDir &d, const std::string &i) {
         make_image(d, STALE, i, test::random_bytes(40 * MIB, 43));
     }, ""},
    {"data written over its free blocks by another writer", [](const test::TempDir &d, const std::string &i) {
         make_image(d, STALE, i);
         fill_free(i, 4096, 40 * MIB);
     }, "its free blocks hold "},
    {"no count of what it wrote, a little in its free blocks", [](const test::TempDir &d, const std::string &i) {
         make_image(d, STALE, i);
         debugfs(i, "ssv kbytes_written 0", true);
     }, ""},
    {"no count of what it wrote, much in its free blocks", [](const test::TempDir &d, const std::string &i) {
         make_image(d, STALE, i);
         debugfs(i, "ssv kbytes_written 0", true);
         fill_free(i, 4096, 40 * MIB);
     }, "it kept no count of what it wrote (s_kbytes_written is 0)"},
};
// clang-format on

TEST(ExtTest, DoubtsFreeBlocksThatHoldFarMoreThanItEverWrote) {
    for (const Stale &s : STALES) {
        SCOPED_TRACE(s.name);
        test::TempDir dir;
        const std::string image = dir / "image";
        s.make(dir, image);
        img::fs::Usage usage = img::fs::ext_usage(test::FileBytes(image), "ext4");
        EXPECT_FALSE(usage.unused.empty());
        if (*s.doubt == '\0') {
            EXPECT_EQ(usage.doubt, "");
            continue;
        }
        EXPECT_NE(usage.doubt.find(s.doubt), std::string::npos) << usage.doubt;
        EXPECT_EQ(usage.doubt.rfind("ext4: its free blocks hold ", 0), 0u) << usage.doubt;
        EXPECT_NE(usage.doubt.find("a stale signature over other data? Add --force"), std::string::npos) << usage.doubt;
    }
}

// dd over a filesystem, from past its group descriptors or from past its
// inode tables to its end: what survives of the old metadata may still open,
// but never to drop the data. Over the inode tables the second reading finds
// inodes that make no sense; past them, the doubt. mke2fs keeps no count of
// what it wrote for ext2.
TEST(ExtTest, NeverDropsRawDataUnderAnOldSuperblock) {
    for (const Layout &layout : {STALE, Layout{"ext2", 4096, 0, "", 128 * MIB}})
        for (bool past_tables : {false, true}) {
            SCOPED_TRACE(std::string(layout.type) +
                         (past_tables ? ", past the inode tables" : ", past the descriptors"));
            test::TempDir dir;
            const std::string image = dir / "image";
            make_image(dir, layout, image);
            const off_t from =
                past_tables ? static_cast<off_t>(number_after(dumpe2fs(image), "Inode table at [0-9]+-([0-9]+)")) + 1
                            : 2;
            test::write_at(image, test::random_bytes(static_cast<size_t>(layout.size - from * 4096), 47), from * 4096);
            try {
                img::fs::Usage usage = img::fs::ext_usage(test::FileBytes(image), layout.type);
                EXPECT_NE(usage.doubt, "");
            } catch (const img::fs::Refused &refused) {
                EXPECT_EQ(std::string(refused.what()).rfind(std::string(layout.type) + ": ", 0), 0u) << refused.what();
            }
        }
}

// -- damage that hides files from the free-space reading ------------------------------

// A filesystem of 1 KiB blocks and 32 inodes a group, filled by debugfs after
// mke2fs as a kernel fills one: its files' inodes and blocks spread over the
// first groups, one file deleted.
struct Filled {
    std::string image;
    std::string descriptors;                                 // the descriptor block as mke2fs left it
    std::vector<std::pair<std::string, std::string>> files;  // a path (or <inode>) and its bytes
};

constexpr off_t FILLED_SIZE = 128 * MIB;

void debugfs_script(const test::TempDir &dir, const std::string &image, const std::string &script) {
    test::write_file(dir / "script", script);
    test::Result result = checked({"debugfs", "-w", "-f", dir / "script", image});
    std::string err = std::regex_replace(result.err, std::regex("debugfs [0-9.]+ \\([^)]*\\)\n"), "");
    if (!err.empty()) throw std::runtime_error("debugfs -f: " + err);
}

void make_filesystem(const std::string &image, const char *type, const char *features, const char *extended = "") {
    std::vector<std::string> mke2fs = {"mke2fs", "-q", "-F", "-t", type, "-b", "1024", "-N", "512"};
    if (*features != '\0') mke2fs.insert(mke2fs.end(), {"-O", features});
    if (*extended != '\0') mke2fs.insert(mke2fs.end(), {"-E", extended});
    mke2fs.push_back(image);
    checked(mke2fs);
}

Filled fill(const test::TempDir &dir, const char *type, const char *features) {
    Filled filled{dir / "image", "", {}};
    test::write_sparse(filled.image, FILLED_SIZE);
    make_filesystem(filled.image, type, features);
    filled.descriptors.resize(1024);
    test::FileBytes(filled.image).read(2048, filled.descriptors.data(), filled.descriptors.size());
    std::filesystem::create_directories(dir / "source");
    std::string script = "mkdir /dir\n";
    auto add = [&](const std::string &path, std::string bytes) {
        const std::string source = dir / ("source/" + std::to_string(filled.files.size()));
        test::write_file(source, bytes);
        script += "write " + source + " " + path + "\n";
        filled.files.emplace_back(path, std::move(bytes));
    };
    add("/kept", test::random_bytes(3 * MIB, 51));
    add("/big", test::random_bytes(20 * MIB, 52));
    for (int i = 0; i < 40; i++)
        add("/dir/f" + std::to_string(i), test::random_bytes(static_cast<size_t>(2000 + 700 * i), 60 + i));
    test::write_file(dir / "source/deleted", test::random_bytes(2 * MIB, 53));
    script += "write " + dir / "source/deleted" + " /deleted\nrm /deleted\n";
    debugfs_script(dir, filled.image, script);
    return filled;
}

uint64_t inode_of(const std::string &image, const std::string &file) {
    return number_after(debugfs(image, "stat " + file), "Inode: ([0-9]+)");
}

uint64_t group_of(const std::string &image, const std::string &file) { return (inode_of(image, file) - 1) / 32; }

// debugfs's freeb of every block of a file that debugfs lists.
std::string freeing(const std::string &image, const std::string &file) {
    std::string script;
    for (uint64_t block : file_blocks(image, file)) script += "freeb " + std::to_string(block) + "\n";
    return script;
}

void put_back(const Filled &filled, size_t count) {
    test::write_at(filled.image, filled.descriptors.substr(0, count), 2048);
}

// A group descriptor's field set, its checksum made to match.
std::string set_bg(uint64_t group, const std::string &field, uint64_t value) {
    return "set_bg " + std::to_string(group) + " " + field + " " + std::to_string(value) + "\nset_bg " +
           std::to_string(group) + " checksum calc\n";
}

struct Hidden {
    const char *name;
    const char *type, *features;
    std::function<void(const test::TempDir &, Filled &)> damage;
    // In the refusal, INODE standing for /kept's inode and BIG for /big's;
    // or "" when sparsify runs and every file comes out whole.
    const char *refusal;
    const char *named = "";  // when it runs: in the report's "not inspected", or "" for nothing
    bool force = false;      // the stale-signature rule is overridden
};

const char *const NO_CSUM = "^metadata_csum,uninit_bg";

// /dir/fI, for each I of files, named by its inode now that no directory
// names it.
void unlinked(Filled &filled, const std::vector<int> &files) {
    for (int i : files) {
        auto &[path, bytes] = filled.files.at(static_cast<size_t>(2 + i));
        path = "<" + std::to_string(inode_of(filled.image, path)) + ">";
    }
}

// clang-format off
const Hidden HIDDEN[] = {
    // With metadata_csum they hold the bitmaps' old checksums too.
    {"descriptors as mke2fs left them, a whole block", "ext4", "",
     [](const test::TempDir &, Filled &f) { put_back(f, 1024); },
     "cannot read its bitmaps: Block bitmap checksum does not match bitmap"},
    {"descriptors as mke2fs left them, one sector", "ext4", "",
     [](const test::TempDir &, Filled &f) { put_back(f, 512); },
     "cannot read its bitmaps: Block bitmap checksum does not match bitmap"},
    {"descriptors as mke2fs left them, a whole block, without metadata_csum", "ext4", NO_CSUM,
     [](const test::TempDir &, Filled &f) { put_back(f, 1024); },
     "the directory entry /dir names inode 12, in a slot its group descriptors call unused"},
    {"descriptors as mke2fs left them, one sector, without metadata_csum", "ext4", NO_CSUM,
     [](const test::TempDir &, Filled &f) { put_back(f, 512); },
     "the directory entry /dir names inode 12, in a slot its group descriptors call unused"},
    // Without checksums of the descriptors their flags mean nothing: the
    // bitmaps on disk are read as they are.
    {"descriptors as mke2fs left them, ext2", "ext2", "",
     [](const test::TempDir &, Filled &f) { put_back(f, 1024); }, ""},
    {"INODE_UNINIT|BLOCK_UNINIT over a group of files", "ext4", "",
     [](const test::TempDir &d, Filled &f) { debugfs_script(d, f.image, set_bg(group_of(f.image, "/dir/f30"), "flags", 3)); },
     "block 8451 is free in the block bitmap but used by inode BIG"},
    {"bg_itable_unused raised over a group of files", "ext4", NO_CSUM,
     [](const test::TempDir &d, Filled &f) {
         debugfs_script(d, f.image, set_bg(group_of(f.image, "/dir/f30"), "itable_unused", 32));
     },
     "the directory entry /dir/f18 names inode 33, in a slot its group descriptors call unused"},
    {"bg_itable_unused raised over a file, its blocks freed", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         const uint64_t ino = inode_of(f.image, "/kept");
         debugfs_script(d, f.image, set_bg((ino - 1) / 32, "itable_unused", 32 - (ino - 1) % 32) + freeing(f.image, "/kept"));
     },
     "the directory entry /kept names inode INODE, in a slot its group descriptors call unused"},
    {"links set to 0, the blocks freed", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         debugfs_script(d, f.image, freeing(f.image, "/kept") + "sif /kept links_count 0\n");
     },
     "is free in the block bitmap but used by inode INODE"},
    {"links set to 0, the inode and its blocks freed", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         debugfs_script(d, f.image, freeing(f.image, "/kept") + "sif /kept links_count 0\nfreei /kept\n");
     },
     "the directory entry /kept names inode INODE, free in the inode bitmap"},
    {"a zeroed inode, its blocks freed", "ext4", NO_CSUM,
     [](const test::TempDir &d, Filled &f) { debugfs_script(d, f.image, freeing(f.image, "/kept") + "clri /kept\n"); },
     "the directory entry /kept names inode INODE, with no links"},
    // i_block[4] holds the first extent's length in its low half.
    {"an extent shrunk, its tail freed", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         const std::vector<uint64_t> blocks = file_blocks(f.image, "/kept");
         std::string script = "sif /kept block[4] " + std::to_string(blocks.size() / 2) + "\n";
         for (size_t i = blocks.size() / 2; i + 1 < blocks.size(); i++) script += "freeb " + std::to_string(blocks[i]) + "\n";
         debugfs_script(d, f.image, script);
     },
     "inode INODE counts 6144 sectors in i_blocks but maps 3072"},
    // Files no directory names (e2fsck would link them into lost+found):
    // only the table's slots know them. /dir/f39 is the last inode in use
    // of group 1, which holds /dir/f18 on.
    {"bg_itable_unused raised over a file no directory names, its blocks freed", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         const uint64_t ino = inode_of(f.image, "/dir/f39");
         const std::string script = "unlink /dir/f39\n" + set_bg((ino - 1) / 32, "itable_unused", 32 - (ino - 1) % 32) +
                                    freeing(f.image, "/dir/f39");
         unlinked(f, {39});
         debugfs_script(d, f.image, script);
     },
     "", "ext4: inode 54 in an inode table slot that its group descriptors call unused looks in use"},
    {"INODE_UNINIT over a group of files no directory names, their blocks freed", "ext4", NO_CSUM,
     [](const test::TempDir &d, Filled &f) {
         std::string script;
         std::vector<int> files;
         for (int i = 18; i < 40; i++) {
             const std::string path = "/dir/f" + std::to_string(i);
             script += freeing(f.image, path) + "unlink " + path + "\n";
             files.push_back(i);
         }
         script += set_bg(group_of(f.image, "/dir/f18"), "flags", 1);
         unlinked(f, files);
         debugfs_script(d, f.image, script);
     },
     "", "ext4: inodes 33, 34, 35, 36, 37 and 17 others in inode table slots"},
    // mke2fs over a filesystem of the same shape, its tables left to the
    // kernel: the old inodes stay in the slots it calls unused.
    {"a reused disk's old inodes in a lazily initialised table", "ext4", NO_CSUM,
     [](const test::TempDir &d, Filled &f) {
         make_filesystem(f.image, "ext4", NO_CSUM, "lazy_itable_init=1,nodiscard");
         f.files = {{"/new", test::random_bytes(MIB, 54)}};
         test::write_file(d / "source/new", f.files[0].second);
         debugfs_script(d, f.image, "write " + d / "source/new" + " /new\n");
     },
     "", "ext4: inodes 13, 14, 15, 16, 17 and "},
    // Checksums seeded by the old filesystem's UUID: no inode of this one.
    // Its files' bytes, in free blocks, are what the stale-signature rule
    // is for.
    {"a reused disk's old inodes that fail their checksums", "ext4", "",
     [](const test::TempDir &d, Filled &f) {
         make_filesystem(f.image, "ext4", "", "lazy_itable_init=1,nodiscard");
         f.files = {{"/new", test::random_bytes(MIB, 54)}};
         test::write_file(d / "source/new", f.files[0].second);
         debugfs_script(d, f.image, "write " + d / "source/new" + " /new\n");
     },
     "", "", true},
};
// clang-format on

// Each through the real command: convert, sparsify, and back.
TEST(ExtTest, SparsifyRefusesOrKeepsEveryFileThatDamagedDescriptorsOrInodesHide) {
    for (const Hidden &h : HIDDEN) {
        SCOPED_TRACE(h.name);
        test::TempDir dir;
        Filled filled = fill(dir, h.type, h.features);
        ASSERT_EQ(test::run({"e2fsck", "-fn", filled.image}).status, 0);
        const std::string kept = std::to_string(inode_of(filled.image, "/kept"));
        const std::string big = std::to_string(inode_of(filled.image, "/big"));
        h.damage(dir, filled);
        const int verdict = test::run({"e2fsck", "-fn", filled.image}).status;
        checked(
            {test::IMG_BINARY, "convert", "-f", "raw", "-O", "quorlet", filled.image, dir / "v.idx", dir / "v.dat"});
        const std::string index = test::read_file(dir / "v.idx"), data = test::read_file(dir / "v.dat");
        std::vector<std::string> sparsify = {"sparsify", "--output=json", dir / "v.idx", dir / "v.dat"};
        if (h.force) sparsify.insert(sparsify.begin() + 1, "--force");
        test::Result result = test::img(sparsify);
        if (*h.refusal != '\0') {
            const std::string rule =
                std::regex_replace(std::regex_replace(h.refusal, std::regex("INODE"), kept), std::regex("BIG"), big);
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.err.find(": volume (" + std::string(h.type) + "): " + h.type + ": "), std::string::npos)
                << result.err;
            EXPECT_NE(result.err.find(rule + "; run e2fsck on it first"), std::string::npos) << result.err;
            EXPECT_TRUE(test::read_file(dir / "v.idx") == index) << "the index was written";
            EXPECT_TRUE(test::read_file(dir / "v.dat") == data) << "the data file was written";
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_GE(number_after(result.out, "\"dropped_free\": ([0-9]+)"), 256u) << result.out;
        if (*h.named == '\0') {
            EXPECT_NE(result.out.find("\"not_inspected\": null"), std::string::npos) << result.out;
        } else {
            EXPECT_NE(result.out.find(h.named), std::string::npos) << result.out;
        }
        checked({test::IMG_BINARY, "convert", dir / "v.idx", dir / "v.dat", dir / "after"});
        EXPECT_EQ(test::run({"e2fsck", "-fn", dir / "after"}).status, verdict);
        for (const auto &[path, bytes] : filled.files)
            EXPECT_TRUE(debugfs(dir / "after", "cat " + path) == bytes) << path << " changed";
    }
}

// -- the files as their own maps give them ------------------------------------------

// A tree for mke2fs -d with a file of each kind the maps hold: extents, a
// sparse file, indirect blocks (ext2), inline data, fast and slow symlinks,
// a directory of many entries (made an htree by e2fsck -D), nested
// directories.
void make_tree(const std::string &root) {
    std::filesystem::create_directories(root + "/deep/er/still");
    std::filesystem::create_directories(root + "/many");
    test::write_file(root + "/big", test::random_bytes(2 * MIB + 333, 71));
    test::write_sparse(root + "/sparse", 3 * MIB);
    test::write_at(root + "/sparse", test::random_bytes(5000, 72), MIB + 100);
    test::write_at(root + "/sparse", test::random_bytes(100, 73), 3 * MIB - 100);
    test::write_file(root + "/tiny", "tiny");
    test::write_file(root + "/empty", "");
    test::write_file(root + "/deep/er/still/leaf", test::random_bytes(70000, 74));
    for (int i = 0; i < 300; i++)
        test::write_file(root + "/many/entry-with-a-long-name-" + std::to_string(i), std::to_string(i));
    std::filesystem::create_symlink("tiny", root + "/fast");
    std::filesystem::create_symlink(std::string(200, 'l') + "/target", root + "/slow");
}

// The bytes of a file from its extents, zeros where it has none, or from
// its inode.
std::string file_bytes(const img::fs::ExtFiles &files, const test::FileBytes &bytes, uint64_t ino) {
    if (files.inode(ino).inline_data) return files.inline_bytes(ino);
    std::string out(files.inode(ino).size, '\0');
    for (const img::fs::FileExtent &extent : files.extents(ino)) {
        EXPECT_LE(extent.offset + static_cast<uint64_t>(extent.place.length), out.size());
        if (!extent.unwritten)
            bytes.read(extent.place.start, out.data() + extent.offset, static_cast<size_t>(extent.place.length));
    }
    return out;
}

TEST(ExtFilesTest, ReadsEveryFileAsItWasWritten) {
    for (const Layout &layout : {EXT4, EXT2_1K, EXT3_1K, BIGALLOC, Layout{"ext4", 1024, 0, "inline_data"}}) {
        SCOPED_TRACE(describe(layout));
        test::TempDir dir;
        const std::string image = dir / "image", root = dir / "tree";
        make_tree(root);
        test::write_sparse(image, layout.size);
        std::vector<std::string> mke2fs = {
            "mke2fs", "-q", "-F", "-t", layout.type, "-b", std::to_string(layout.block_size)};
        if (*layout.features != '\0') mke2fs.insert(mke2fs.end(), {"-O", layout.features});
        if (layout.cluster_size != 0)
            mke2fs.insert(mke2fs.end(), {"-O", "bigalloc", "-C", std::to_string(layout.cluster_size)});
        mke2fs.insert(mke2fs.end(), {"-d", root, image});
        checked(mke2fs);
        if (std::string(layout.type) != "ext2") {
            ASSERT_LE(test::run({"e2fsck", "-fyD", image}).status, 1);
            // Without metadata_csum debugfs complains of the missing checksum.
            ASSERT_NE(test::run({"debugfs", "-R", "htree /many", image}).out.find("Root node dump"), std::string::npos);
        }
        ASSERT_EQ(test::run({"e2fsck", "-fn", image}).status, 0);

        test::FileBytes bytes(image);
        img::fs::ExtFiles files(bytes, layout.type);
        size_t checked_files = 0;
        // Each directory of the tree against the host's, by path.
        std::vector<std::pair<std::string, uint64_t>> pending{{"", img::fs::ExtFiles::ROOT}};
        while (!pending.empty()) {
            const auto [path, ino] = pending.back();
            pending.pop_back();
            std::set<std::string> names, host{".", ".."};
            if (path.empty()) host.insert("lost+found");
            for (const auto &entry : std::filesystem::directory_iterator(root + path))
                host.insert(entry.path().filename());
            for (const img::fs::DirectoryEntry &entry : files.entries(ino)) {
                names.insert(entry.name);
                if (entry.name == "." || entry.name == ".." || (path.empty() && entry.name == "lost+found")) continue;
                const std::string at = path + "/" + entry.name;
                SCOPED_TRACE(at);
                const img::fs::ExtInode inode = files.inode(entry.inode);
                struct stat st {};
                ASSERT_EQ(lstat((root + at).c_str(), &st), 0);
                EXPECT_EQ(inode.mode, st.st_mode);
                EXPECT_EQ(inode.type, entry.type);
                EXPECT_EQ(inode.mtime, st.st_mtim.tv_sec);
                checked_files++;
                if (inode.type == img::fs::FileType::directory) {
                    pending.emplace_back(at, entry.inode);
                } else if (inode.type == img::fs::FileType::symlink) {
                    EXPECT_EQ(files.symlink(entry.inode), std::filesystem::read_symlink(root + at).string());
                } else {
                    ASSERT_EQ(inode.type, img::fs::FileType::regular);
                    EXPECT_EQ(inode.size, static_cast<uint64_t>(st.st_size));
                    EXPECT_TRUE(file_bytes(files, bytes, entry.inode) == test::read_file(root + at)) << "differs";
                }
            }
            EXPECT_EQ(names, host) << path;
        }
        EXPECT_EQ(checked_files, 311u);
    }
}

}  // namespace
