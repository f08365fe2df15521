// The ext2/3/4 reader on images made by mke2fs -d and changed with debugfs,
// checked against dumpe2fs's free blocks, debugfs's block lists of the files
// kept, and e2fsck; on copies where debugfs marks a used block free or
// damages an inode; and on free space that holds what the filesystem never
// wrote.
#include "ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
