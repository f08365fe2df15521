// quorletfs-img sparsify on the disks of small virtual machines: a GPT disk
// with an EFI system partition (vfat), ext4, swap, XFS and btrfs, and one
// with ext4 for /boot, an LVM2 physical volume holding ext4, LUKS, a
// hibernated swap and an md member. Each partition is made by its own tools
// (XFS and btrfs written through the kernel on a loop device, vfat through
// mtools), then the disk is converted in. Every block that sparsify leaves
// out must be free by the field's own reading (dumpe2fs, the FAT read here,
// xfs_db freesp, btrfs dump-tree, pvs --segments), nearly all such blocks
// must go, and afterwards every filesystem checks clean (e2fsck, fsck.fat,
// xfs_repair, btrfs check) with its files intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lvm_commands.h"
#include "support.h"

namespace {

constexpr off_t BLOCK = 4096, MIB = 1 << 20, VOLUME = off_t{1} << 30;
constexpr size_t VOLUME_BLOCKS = VOLUME / BLOCK;

// A file that stays, and one deleted, whose bytes stay in the free space.
const std::string KEPT = test::random_bytes(3 * MIB + 1000, 41);
const std::string DELETED = test::random_bytes(8 * MIB, 42);

// Bytes [start, start + length).
struct Range {
    off_t start, length;
    off_t end() const { return start + length; }
};

using test::lines_of;
using test::must;

uint64_t le(const std::string &bytes, size_t at, int width) {
    uint64_t n = 0;
    for (int i = width - 1; i >= 0; i--) n = n << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
    return n;
}

// Copies length bytes at from in one file to at in another (sparse).
void copy_bytes(const std::string &from_file, off_t from, const std::string &to_file, off_t to, off_t length) {
    must({"dd", "if=" + from_file, "of=" + to_file, "bs=64K", "iflag=skip_bytes,count_bytes", "oflag=seek_bytes",
          "skip=" + std::to_string(from), "seek=" + std::to_string(to), "count=" + std::to_string(length),
          "conv=notrunc,sparse", "status=none"});
}

// Mounts image through a loop device for the duration of use, on failure
// too unmounting and detaching it.
void with_mount(const std::string &image, const std::string &options,
                const std::function<void(const std::string &)> &use) {
    const std::string mountpoint = image + ".mnt";
    std::filesystem::create_directory(mountpoint);
    test::LoopDevice loop(image);
    test::Defer unmount([&mountpoint] { test::unmount_path(mountpoint); });
    must({"mount", "-o", options, loop.device(), mountpoint});
    use(mountpoint);
    test::unmount_or_throw(mountpoint);
}

// -- what each field's own tools say is free, in bytes of its image -----------------

// dumpe2fs: each group's free block ranges.
std::vector<Range> ext_free(const std::string &image) {
    off_t block_size = 0;
    std::vector<Range> free;
    for (const std::string &line : lines_of(must({"dumpe2fs", image}))) {
        if (line.rfind("Block size:", 0) == 0) block_size = std::stoll(line.substr(11));
        if (line.rfind("  Free blocks: ", 0) != 0) continue;
        std::istringstream ranges(line.substr(15));
        for (std::string range; std::getline(ranges, range, ',');) {
            if (range.find_first_of("0123456789") == std::string::npos) continue;
            const size_t dash = range.find('-');
            const off_t low = std::stoll(range),
                        high = dash == std::string::npos ? low : std::stoll(range.substr(dash + 1));
            free.push_back({low * block_size, (high - low + 1) * block_size});
        }
    }
    if (block_size == 0) throw std::runtime_error("dumpe2fs gave no block size for " + image);
    return free;
}

// The FAT read here from the boot sector's fields, as Microsoft's fatgen103
// lays them out: the clusters whose entry is 0.
std::vector<Range> fat_free(const std::string &image) {
    const std::string boot = test::read_file(image).substr(0, 512);
    const off_t sector = static_cast<off_t>(le(boot, 11, 2)), per_cluster = static_cast<off_t>(le(boot, 13, 1));
    const off_t reserved = static_cast<off_t>(le(boot, 14, 2)), fats = static_cast<off_t>(le(boot, 16, 1));
    const off_t root_sectors = (static_cast<off_t>(le(boot, 17, 2)) * 32 + sector - 1) / sector;
    const off_t fat_sectors =
        le(boot, 22, 2) != 0 ? static_cast<off_t>(le(boot, 22, 2)) : static_cast<off_t>(le(boot, 36, 4));
    const off_t total =
        le(boot, 19, 2) != 0 ? static_cast<off_t>(le(boot, 19, 2)) : static_cast<off_t>(le(boot, 32, 4));
    const off_t data = reserved + fats * fat_sectors + root_sectors;
    const off_t clusters = (total - data) / per_cluster;
    const std::string fat = test::read_file(image).substr(static_cast<size_t>(reserved * sector),
                                                          static_cast<size_t>(fat_sectors * sector));
    std::vector<Range> free;
    for (off_t c = 2; c < clusters + 2; c++) {
        uint64_t entry;
        if (clusters < 4085) {
            const uint64_t pair = le(fat, static_cast<size_t>(c * 3 / 2), 2);
            entry = c % 2 == 0 ? pair & 0xfff : pair >> 4;
        } else if (clusters < 65525) {
            entry = le(fat, static_cast<size_t>(c * 2), 2);
        } else {
            entry = le(fat, static_cast<size_t>(c * 4), 4) & 0x0fffffff;
        }
        if (entry == 0) free.push_back({(data + (c - 2) * per_cluster) * sector, per_cluster * sector});
    }
    return free;
}

// xfs_db's freesp -d: every free extent of every allocation group.
std::vector<Range> xfs_free(const std::string &image) {
    off_t ag_blocks = 0, block_size = 0;
    for (const std::string &line :
         lines_of(must({"xfs_db", "-r", "-c", "sb 0", "-c", "p agblocks blocksize", image}))) {
        if (line.rfind("agblocks = ", 0) == 0) ag_blocks = std::stoll(line.substr(11));
        if (line.rfind("blocksize = ", 0) == 0) block_size = std::stoll(line.substr(12));
    }
    std::vector<Range> free;
    static const std::regex extent(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s*$)");
    for (const std::string &line : lines_of(must({"xfs_db", "-r", "-c", "freesp -d", image}))) {
        std::smatch m;
        if (!std::regex_match(line, m, extent)) continue;
        free.push_back({(std::stoll(m[1]) * ag_blocks + std::stoll(m[2])) * block_size, std::stoll(m[3]) * block_size});
    }
    if (free.empty() || ag_blocks == 0) throw std::runtime_error("xfs_db gave no free space for " + image);
    return free;
}

// btrfs's dumps: the device but its first MiB, its superblock copies and
// every stripe of every extent item (data and tree blocks), mapped through
// the chunk tree.
std::vector<Range> btrfs_free(const std::string &image, off_t length) {
    std::smatch m;
    const std::string super = must({"btrfs", "inspect-internal", "dump-super", image});
    if (!std::regex_search(super, m, std::regex(R"(\nnodesize\s+(\d+))"))) throw std::runtime_error("no nodesize");
    const off_t nodesize = std::stoll(m[1]);
    struct Chunk {
        off_t logical, length;
        std::vector<off_t> stripes;
    };
    std::vector<Chunk> chunks;
    static const std::regex chunk_key(R"(key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\))"),
        chunk_length(R"(^\s+length (\d+))"), stripe(R"(^\s+stripe \d+ devid \d+ offset (\d+))");
    for (const std::string &line :
         lines_of(must({"btrfs", "inspect-internal", "dump-tree", "--noscan", "-t", "chunk", image}))) {
        if (std::regex_search(line, m, chunk_key)) {
            chunks.push_back({std::stoll(m[1]), 0, {}});
        } else if (!chunks.empty() && std::regex_search(line, m, chunk_length)) {
            chunks.back().length = std::stoll(m[1]);
        } else if (!chunks.empty() && std::regex_search(line, m, stripe)) {
            chunks.back().stripes.push_back(std::stoll(m[1]));
        }
    }
    std::vector<Range> used = {{0, MIB}, {64 * MIB, BLOCK}};
    static const std::regex extent(R"(key \((\d+) (EXTENT_ITEM|METADATA_ITEM) (\d+)\))");
    for (const std::string &line :
         lines_of(must({"btrfs", "inspect-internal", "dump-tree", "--noscan", "-t", "extent", image}))) {
        if (!std::regex_search(line, m, extent)) continue;
        const off_t logical = std::stoll(m[1]), size = m[2] == "EXTENT_ITEM" ? std::stoll(m[3]) : nodesize;
        for (const Chunk &chunk : chunks)
            if (logical >= chunk.logical && logical < chunk.logical + chunk.length)
                for (off_t physical : chunk.stripes) used.push_back({physical + logical - chunk.logical, size});
    }
    std::sort(used.begin(), used.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> free;
    off_t at = 0;
    for (const Range &range : used) {
        if (range.start > at) free.push_back({at, range.start - at});
        at = std::max(at, range.end());
    }
    if (at < length) free.push_back({at, length - at});
    return free;
}

// -- the layers of a disk ------------------------------------------------------------------

// A row that sparsify's report must show, with where it lies and what the
// field's tools call free there, in bytes of its partition.
struct Row {
    std::string suffix;         // after "partition N": "", "/vm/root"
    std::string type;           // "" for none known
    std::string not_inspected;  // "" for everything read
    std::vector<Range> area;    // the bytes counted in its row
    std::vector<Range> free;
};

struct Layer;
using Check = std::function<void(const Layer &, const std::string &before, const std::string &after)>;

// A partition: made into its own image, its rows, and what must hold of it
// once extracted from the new volume.
struct Layer {
    std::string what;
    off_t length;
    std::vector<Row> rows;  // set by make
    Check check;
    std::map<std::string, std::vector<Range>> pieces;  // a logical volume's extents, for check
};

// Files for mkfs's -d and --rootdir: the kept one and the one to delete.
std::string files_dir(const test::TempDir &dir) {
    std::filesystem::create_directories(dir / "files");
    test::write_file(dir / "files/kept", KEPT);
    test::write_file(dir / "files/deleted", DELETED);
    return dir / "files";
}

void make_ext4_image(const test::TempDir &dir, const std::string &image, off_t length,
                     const std::vector<std::string> &options = {}) {
    test::write_sparse(image, length);
    std::vector<std::string> mke2fs = {"mke2fs", "-q", "-F", "-t", "ext4"};
    mke2fs.insert(mke2fs.end(), options.begin(), options.end());
    mke2fs.insert(mke2fs.end(), {"-d", files_dir(dir), image});
    must(mke2fs);
    must({"debugfs", "-w", "-R", "rm /deleted", image});
}

void check_ext4(const std::string &image) {
    test::Result fsck = test::run({"e2fsck", "-fn", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_TRUE(must({"debugfs", "-R", "cat /kept", image}) == KEPT) << "the kept file of " << image << " differs";
}

Layer ext4(const test::TempDir &dir, const std::string &image, off_t length) {
    make_ext4_image(dir, image, length);
    return {"ext4",
            length,
            {{"", "ext4", "", {{0, length}}, ext_free(image)}},
            [](const Layer &, const std::string &, const std::string &after) { check_ext4(after); },
            {}};
}

Layer vfat(const test::TempDir &, const std::string &image, off_t length) {
    test::write_sparse(image, length);
    must({"mkfs.vfat", "-n", "ESP", image});
    test::write_file(image + ".kept", KEPT);
    test::write_file(image + ".deleted", DELETED);
    for (const char *directory : {"::EFI", "::EFI/BOOT"}) must({"mmd", "-i", image, directory});
    must({"mcopy", "-i", image, image + ".kept", "::EFI/BOOT/BOOTX64.EFI"});
    must({"mcopy", "-i", image, image + ".deleted", "::EFI/old.efi"});
    must({"mdel", "-i", image, "::EFI/old.efi"});
    return {"vfat",
            length,
            {{"", "vfat", "", {{0, length}}, fat_free(image)}},
            [](const Layer &, const std::string &, const std::string &after) {
                test::Result fsck = test::run({"fsck.fat", "-n", after});
                EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
                must({"mcopy", "-n", "-i", after, "::EFI/BOOT/BOOTX64.EFI", after + ".got"});
                EXPECT_TRUE(test::read_file(after + ".got") == KEPT) << "the kept file of the ESP differs";
            },
            {}};
}

// The first page must be as mkswap wrote it; mkswap(8) makes every page
// after it swap space, which a used swap fills.
Layer swap(const test::TempDir &, const std::string &image, off_t length) {
    test::write_sparse(image, length);
    must({"mkswap", "-q", image});
    test::write_at(image, test::random_bytes(static_cast<size_t>(length - BLOCK), 43), BLOCK);
    return {"swap",
            length,
            {{"", "swap", "", {{0, length}}, {{BLOCK, length - BLOCK}}}},
            [](const Layer &, const std::string &before, const std::string &after) {
                EXPECT_EQ(test::read_file(after).substr(0, BLOCK), test::read_file(before).substr(0, BLOCK));
                EXPECT_EQ(must({"blkid", "-p", "-o", "value", "-s", "TYPE", after}), "swap\n");
            },
            {}};
}

// Written and deleted through the kernel, unmounted cleanly.
Layer xfs(const test::TempDir &, const std::string &image, off_t length) {
    test::write_sparse(image, length);
    must({"mkfs.xfs", "-q", "-f", image});
    with_mount(image, "rw", [](const std::string &mnt) {
        test::write_file(mnt + "/kept", KEPT);
        test::write_file(mnt + "/deleted", DELETED + DELETED + DELETED);
        must({"sync", "-f", mnt});
        std::filesystem::remove(mnt + "/deleted");
    });
    return {"xfs",
            length,
            {{"", "xfs", "", {{0, length}}, xfs_free(image)}},
            [](const Layer &, const std::string &, const std::string &after) {
                test::Result repair = test::run({"xfs_repair", "-n", after});
                EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
                with_mount(after, "ro,norecovery", [](const std::string &mnt) {
                    EXPECT_TRUE(test::read_file(mnt + "/kept") == KEPT) << "the kept file of XFS differs";
                });
            },
            {}};
}

// Made by mkfs.btrfs --rootdir, then a file deleted and one written
// through the kernel.
Layer btrfs(const test::TempDir &dir, const std::string &image, off_t length) {
    test::write_sparse(image, length);
    must({"mkfs.btrfs", "-q", "-f", "--rootdir", files_dir(dir), image});
    with_mount(image, "rw", [](const std::string &mnt) {
        std::filesystem::remove(mnt + "/deleted");
        test::write_file(mnt + "/written", DELETED.substr(0, 2 * MIB));
        must({"sync", "-f", mnt});
    });
    return {"btrfs",
            length,
            {{"", "btrfs", "", {{0, length}}, btrfs_free(image, length)}},
            [](const Layer &, const std::string &, const std::string &after) {
                test::Result check = test::run({"btrfs", "check", "--readonly", after});
                EXPECT_EQ(check.status, 0) << check.out << check.err;
                std::filesystem::create_directory(after + ".files");
                must({"btrfs", "restore", after, after + ".files"});
                EXPECT_TRUE(test::read_file(after + ".files/kept") == KEPT) << "the kept file of btrfs differs";
                EXPECT_TRUE(test::read_file(after + ".files/written") == DELETED.substr(0, 2 * MIB));
            },
            {}};
}

// A physical volume that pvcreate made in image, in a group of its own, of
// extents of extent bytes, with the volumes that lvcreate makes of sizes
// (one extended by a second segment when it is named twice). pvs
// --segments' extents of each volume in order, and the free ones under "".
std::map<std::string, std::vector<Range>> make_pv(const test::TempDir &dir, const std::string &image,
                                                  const std::string &group,
                                                  const std::vector<std::pair<std::string, std::string>> &sizes) {
    std::vector<std::string> segments;
    off_t pe_start = 0, extent = 0;
    {
        test::LoopDevice loop(image);
        const test::Lvm lvm(dir / ("lvm-" + group), loop.device());
        lvm("pvcreate", {loop.device()});
        lvm("vgcreate", {"-s", "4M", group, loop.device()});
        std::set<std::string> made;
        for (const auto &[name, size] : sizes) {
            if (made.insert(name).second) {
                lvm("lvcreate", {"-an", "-Zn", "-L", size, "-n", name, group});
            } else {
                lvm("lvextend", {"-L", "+" + size, group + "/" + name});
            }
        }
        pe_start = std::stoll(lvm.report("pvs", {"-o", "pe_start", loop.device()}).at(0));
        extent = std::stoll(lvm.report("vgs", {"-o", "vg_extent_size", group}).at(0));
        segments =
            lvm.report("pvs", {"--segments", "-o", "pvseg_start,pvseg_size,lv_name,seg_start_pe", loop.device()});
    }
    std::map<std::string, std::map<int64_t, Range>> by_volume;
    for (std::string line : segments) {
        line.erase(0, line.find_first_not_of(' '));
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
        f.resize(4);
        // Free segments all begin at logical extent 0: they go by place.
        by_volume[f[2]][std::stoll(f[3]) + (f[2].empty() ? std::stoll(f[0]) : 0)] = {
            pe_start + std::stoll(f[0]) * extent, std::stoll(f[1]) * extent};
    }
    std::map<std::string, std::vector<Range>> pieces;
    for (const auto &[name, in_order] : by_volume)
        for (const auto &[logical, piece] : in_order) pieces[name].push_back(piece);
    return pieces;
}

// Bytes of a volume's image, at where its pieces lie in another file, and
// back: the image's ranges where its pieces put them.
void copy_into_pieces(const std::string &from, const std::vector<Range> &pieces, const std::string &to) {
    off_t at = 0;
    for (const Range &piece : pieces) {
        copy_bytes(from, at, to, piece.start, piece.length);
        at += piece.length;
    }
}
void copy_out_of_pieces(const std::string &from, const std::vector<Range> &pieces, const std::string &to) {
    off_t at = 0;
    for (const Range &piece : pieces) {
        copy_bytes(from, piece.start, to, at, piece.length);
        at += piece.length;
    }
}
std::vector<Range> through_pieces(const std::vector<Range> &ranges, const std::vector<Range> &pieces) {
    std::vector<Range> out;
    for (const Range &range : ranges) {
        off_t at = 0;
        for (const Range &piece : pieces) {
            const off_t from = std::max(range.start, at), to = std::min(range.end(), at + piece.length);
            if (from < to) out.push_back({piece.start + from - at, to - from});
            at += piece.length;
        }
    }
    return out;
}

std::string bytes_of(const std::string &image, const Range &range) {
    std::ifstream file(image, std::ios::binary);
    file.seekg(range.start);
    std::string bytes(static_cast<size_t>(range.length), '\0');
    file.read(bytes.data(), range.length);
    if (file.gcount() != range.length) throw std::runtime_error("short read of " + image);
    return bytes;
}

// A physical volume of group "vm" with three linear volumes: root, in two
// segments (its first 8 MiB, then the rest, where most of its files lie
// after the other two volumes), holding ext4; other, holding random bytes; and nested, holding
// a physical volume of a group of its own, its extents full of random
// bytes, which no reader may look into.
Layer lvm(const test::TempDir &dir, const std::string &image, off_t length) {
    test::write_sparse(image, length);
    Layer layer{"lvm", length, {}, nullptr, {}};
    layer.pieces = make_pv(dir, image, "vm", {{"root", "8M"}, {"other", "16M"}, {"nested", "16M"}, {"root", "120M"}});
    if (layer.pieces["root"].size() != 2) throw std::runtime_error("root is not in two segments");

    // Groups of 8 MiB, each with its bitmaps at its start: most of them
    // are read through the second segment.
    make_ext4_image(dir, dir / "root.img", 128 * MIB, {"-b", "1024", "-O", "^flex_bg"});
    copy_into_pieces(dir / "root.img", layer.pieces["root"], image);
    const Range other = layer.pieces["other"].at(0);
    test::write_at(image, test::random_bytes(static_cast<size_t>(other.length), 44), other.start);
    const std::string nested = dir / "nested.img";
    test::write_sparse(nested, 16 * MIB);
    const std::map<std::string, std::vector<Range>> inner = make_pv(dir, nested, "inner", {});
    for (const Range &free : inner.at(""))
        test::write_at(nested, test::random_bytes(static_cast<size_t>(free.length), 47), free.start);
    copy_into_pieces(nested, layer.pieces["nested"], image);

    std::vector<Range> outside = {{0, length}};
    for (const char *name : {"root", "other", "nested"}) {
        std::vector<Range> rest;
        for (const Range &range : outside) {
            off_t from = range.start;
            for (const Range &piece : layer.pieces[name]) {
                if (piece.end() <= from || piece.start >= range.end()) continue;
                if (piece.start > from) rest.push_back({from, piece.start - from});
                from = std::max(from, piece.end());
            }
            if (from < range.end()) rest.push_back({from, range.end() - from});
        }
        outside = rest;
    }
    layer.rows = {{"", "LVM2_member", "", outside, layer.pieces[""]},
                  {"/vm/root", "ext4", "", layer.pieces["root"],
                   through_pieces(ext_free(dir / "root.img"), layer.pieces["root"])},
                  {"/vm/other", "", "unknown: no filesystem found", layer.pieces["other"], {}},
                  {"/vm/nested", "LVM2_member", "lvm: nested volume group not understood", layer.pieces["nested"], {}}};
    layer.check = [](const Layer &self, const std::string &before, const std::string &after) {
        EXPECT_EQ(must({"blkid", "-p", "-o", "value", "-s", "TYPE", after}), "LVM2_member\n");
        copy_out_of_pieces(after, self.pieces.at("root"), after + ".root");
        check_ext4(after + ".root");
        for (const char *name : {"other", "nested"})
            for (const Range &piece : self.pieces.at(name))
                EXPECT_TRUE(bytes_of(after, piece) == bytes_of(before, piece)) << name << " changed";
    };
    return layer;
}

// What is kept whole: the partition afterwards is byte for byte as before.
Layer kept_whole(const std::string &what, off_t length, const std::string &type, const std::string &why) {
    return {what,
            length,
            {{"", type, why, {{0, length}}, {}}},
            [](const Layer &, const std::string &before, const std::string &after) {
                EXPECT_TRUE(test::read_file(after) == test::read_file(before)) << after << " changed";
            },
            {}};
}

// A LUKS1 header as cryptsetup writes its first fields, over random bytes.
Layer luks(const test::TempDir &, const std::string &image, off_t length) {
    test::write_file(image, test::random_bytes(static_cast<size_t>(length), 45));
    std::string header = std::string("LUKS\xba\xbe\0\1", 8);
    for (const char *field : {"aes", "xts-plain64", "sha256"})
        header += std::string(field) + std::string(32 - strlen(field), '\0');
    header += std::string("\0\0\x10\0\0\0\0\x40", 8) + std::string(56, '\0');
    header += std::string("12345678-1234-1234-1234-123456789abc") + std::string(4, '\0');
    test::write_at(image, header, 0);
    return kept_whole("LUKS", length, "crypto_LUKS", "LUKS: encrypted");
}

// A swap area whose signature a hibernation replaced, its pages full.
Layer hibernated(const test::TempDir &tmp, const std::string &image, off_t length) {
    swap(tmp, image, length);
    test::write_at(image, std::string("S1SUSPEND\0", 10), BLOCK - 10);
    return kept_whole("hibernated swap", length, "swsuspend", "swap: holds a hibernated system");
}

// An md member with 0.90 metadata (linux/raid/md_p.h: the superblock in the
// last 64 KiB-aligned 64 KiB, magic 0xa92b4efc, version 0.90), whose first
// member begins with the array's ext4.
Layer md(const test::TempDir &dir, const std::string &image, off_t length) {
    make_ext4_image(dir, image, length - 8 * MIB);
    std::filesystem::resize_file(image, static_cast<uintmax_t>(length));
    test::write_at(image, std::string("\xfc\x4e\x2b\xa9\0\0\0\0\x5a\0\0\0", 12),
                   (length & ~(64 * 1024 - 1)) - 64 * 1024);
    return kept_whole("md member", length, "linux_raid_member", "md: not understood");
}

using Damage = std::function<void(const test::TempDir &, const std::string &image, const Layer &)>;

struct Part {
    off_t start, length;
    const char *gpt_type;  // for sfdisk
    std::function<Layer(const test::TempDir &, const std::string &, off_t)> make;
    Damage damage = nullptr;  // done to the image once made
};

const char *const ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char *const LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char *const SWAP = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
const char *const LVM = "E6D6D379-F507-44C2-A23C-238F2A3DF928";

// A disk built from parts, converted into dir/v.idx, dir/v.dat; the parts'
// layers, made at partN.img.
struct Disk {
    std::vector<Part> parts;
    std::vector<Layer> layers;

    Disk(const test::TempDir &dir, std::vector<Part> parts_) : parts(std::move(parts_)) {
        test::write_sparse(dir / "disk.img", VOLUME);
        std::string script = "label: gpt\n";
        for (const Part &part : parts)
            script += "start=" + std::to_string(part.start / 512) + ", size=" + std::to_string(part.length / 512) +
                      ", type=" + part.gpt_type + "\n";
        test::write_file(dir / "table", script);
        must({"sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$1\" < \"$2\"", "sh", dir / "disk.img",
              dir / "table"});
        for (size_t i = 0; i < parts.size(); i++) {
            const std::string image = dir / ("part" + std::to_string(i + 1) + ".img");
            layers.push_back(parts[i].make(dir, image, parts[i].length));
            if (parts[i].damage) parts[i].damage(dir, image, layers.back());
            copy_bytes(image, 0, dir / "disk.img", parts[i].start, parts[i].length);
        }
        must({test::IMG_BINARY, "convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx",
              dir / "v.dat"});
    }
};

// The regions of sparsify's JSON report, each its text.
std::map<std::string, std::string> json_regions(const std::string &json) {
    std::map<std::string, std::string> regions;
    static const std::regex region(R"re(\{"region": "([^"]*)"[^}]*\})re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), region); it != std::sregex_iterator(); ++it)
        regions[(*it)[1]] = (*it)[0];
    return regions;
}

// A key's value as it is printed: a number, null, or a string unquoted.
std::string json_value(const std::string &json, const std::string &key) {
    size_t at = json.rfind("\"" + key + "\": ");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 4;
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}", at) - at);
}

// The blocks of the served file wholly inside ranges (merged first, as the
// field's tools print neighbouring free extents apart).
std::vector<bool> blocks_inside(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range &range : ranges) {
        if (!merged.empty() && range.start <= merged.back().end()) {
            merged.back().length = std::max(merged.back().end(), range.end()) - merged.back().start;
        } else {
            merged.push_back(range);
        }
    }
    std::vector<bool> inside(VOLUME_BLOCKS, false);
    for (const Range &range : merged)
        for (off_t b = (range.start + BLOCK - 1) / BLOCK; (b + 1) * BLOCK <= range.end(); b++)
            inside[static_cast<size_t>(b)] = true;
    return inside;
}

// The blocks of the served file whose first byte lies in ranges: those that
// the report counts in their row.
std::vector<bool> blocks_beginning_in(const std::vector<Range> &ranges) {
    std::vector<bool> in(VOLUME_BLOCKS, false);
    for (const Range &range : ranges)
        for (off_t b = (range.start + BLOCK - 1) / BLOCK; b * BLOCK < range.end(); b++)
            in[static_cast<size_t>(b)] = true;
    return in;
}

std::vector<Range> shifted(const std::vector<Range> &ranges, off_t by) {
    std::vector<Range> out;
    for (const Range &range : ranges) out.push_back({range.start + by, range.length});
    return out;
}

// Sparsifies the disk into dir/n.idx, dir/n.dat and checks it: block by
// block against the field's tools, each row of the report, and each
// partition extracted from the new volume.
void expect_sparsified(const test::TempDir &dir, const Disk &disk) {
    test::Result result =
        test::img({"sparsify", "--output=json", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::map<std::string, std::string> regions = json_regions(result.out);
    test::ServedBlocks in(dir / "v.idx", dir / "v.dat"), out(dir / "n.idx", dir / "n.dat");
    const std::string zeros(BLOCK, '\0');
    std::vector<Range> all_free;
    for (size_t i = 0; i < disk.parts.size(); i++)
        for (const Row &row : disk.layers[i].rows) {
            const std::vector<Range> free = shifted(row.free, disk.parts[i].start);
            all_free.insert(all_free.end(), free.begin(), free.end());
        }
    // Only what the tools call free may read differently, as zeros.
    const std::vector<bool> free = blocks_inside(all_free);
    size_t wrong = 0;
    std::vector<bool> written(VOLUME_BLOCKS, false);  // not zeros before
    for (size_t b = 0; b < VOLUME_BLOCKS; b++) {
        if (!in.stored(b) && !out.stored(b)) continue;
        const std::string before = in.block(b), after = out.block(b);
        written[b] = before != zeros;
        if (after != before && !(free[b] && after == zeros) && wrong++ < 5)
            ADD_FAILURE() << "block " << b << " changed";
        EXPECT_EQ(out.stored(b), after != zeros) << "block " << b;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(test::img({"check", dir / "n.idx", dir / "n.dat"}).status, 0);

    for (size_t i = 0; i < disk.parts.size(); i++) {
        const Part &part = disk.parts[i];
        for (const Row &row : disk.layers[i].rows) {
            const std::string name = "partition " + std::to_string(i + 1) + row.suffix;
            SCOPED_TRACE(name + " (" + disk.layers[i].what + ")");
            ASSERT_EQ(regions.count(name), 1u) << result.out;
            const std::string &json = regions.at(name);
            EXPECT_EQ(json_value(json, "type"), row.type.empty() ? "null" : row.type);
            EXPECT_EQ(json_value(json, "not_inspected"), row.not_inspected.empty() ? "null" : row.not_inspected);
            // Its blocks as the report counts them, and the free ones still
            // kept: at most 1% of it and 1 MiB.
            const std::vector<bool> area = blocks_beginning_in(shifted(row.area, part.start));
            const std::vector<bool> row_free = blocks_inside(shifted(row.free, part.start));
            size_t stored = 0, kept = 0, free_kept = 0, free_written = 0, blocks = 0;
            for (size_t b = 0; b < VOLUME_BLOCKS; b++) {
                if (!area[b]) continue;
                blocks++;
                stored += in.stored(b);
                kept += out.stored(b);
                free_written += row_free[b] && written[b];
                free_kept += row_free[b] && out.stored(b);
            }
            EXPECT_EQ(json_value(json, "blocks_kept"), std::to_string(kept));
            EXPECT_EQ(std::stoul(json_value(json, "blocks_kept")) + std::stoul(json_value(json, "dropped_free")) +
                          std::stoul(json_value(json, "dropped_zero")),
                      stored);
            EXPECT_LE(free_kept, blocks / 100 + MIB / BLOCK) << free_written << " free blocks held bytes";
            if (row.not_inspected.empty() && row.type != "LVM2_member") {
                EXPECT_GT(free_written, 256u) << "nothing to give back: the test would show nothing";
            }
        }
    }
    // The partitions as the new volume serves them, by their own tools.
    must({test::IMG_BINARY, "convert", dir / "n.idx", dir / "n.dat", dir / "n.raw"});
    for (size_t i = 0; i < disk.parts.size(); i++) {
        SCOPED_TRACE(disk.layers[i].what);
        const std::string after = dir / ("out" + std::to_string(i + 1) + ".img");
        test::write_sparse(after, disk.parts[i].length);
        copy_bytes(dir / "n.raw", disk.parts[i].start, after, 0, disk.parts[i].length);
        disk.layers[i].check(disk.layers[i], dir / ("part" + std::to_string(i + 1) + ".img"), after);
    }
}

Part part(off_t start, off_t length, const char *type,
          Layer (*make)(const test::TempDir &, const std::string &, off_t)) {
    return {start, length, type, make, nullptr};
}

std::vector<Part> uefi_disk() {
    return {part(MIB, 64 * MIB, ESP, vfat), part(65 * MIB, 64 * MIB, LINUX, ext4),
            part(129 * MIB, 32 * MIB, SWAP, swap), part(161 * MIB, 300 * MIB, LINUX, xfs),
            part(461 * MIB, 128 * MIB, LINUX, btrfs)};
}

// The physical volume starts 1536 bytes past a block of the served file, so
// that no extent of it lies on a block.
std::vector<Part> lvm_disk() {
    return {part(MIB, 64 * MIB, LINUX, ext4), part(65 * MIB + 1536, 256 * MIB, LVM, lvm),
            part(322 * MIB, 8 * MIB, LINUX, luks), part(330 * MIB, 16 * MIB, SWAP, hibernated),
            part(346 * MIB, 40 * MIB, LINUX, md)};
}

TEST(ImgSparsifyDiskTest, GivesBackTheFreeSpaceOfAnEspExt4SwapXfsAndBtrfs) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8), to write XFS and btrfs through the kernel");
    test::TempDir dir;
    Disk disk(dir, uefi_disk());
    expect_sparsified(dir, disk);
    // Of 113 MiB in the data file, about 90 are free.
    EXPECT_LT(test::file_size(dir / "n.dat"), test::file_size(dir / "v.dat") * 3 / 10);
}

TEST(ImgSparsifyDiskTest, LooksIntoLogicalVolumesAndKeepsWhatItCannotRead) {
    QUORLET_REQUIRE_ROOT("loop devices, for LVM's commands");
    test::TempDir dir;
    Disk disk(dir, lvm_disk());
    expect_sparsified(dir, disk);
    test::Result text = test::img({"sparsify", dir / "n.idx", dir / "n.dat"});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *said :
         {"partition 2/vm/root ", "LVM2_member", "LUKS: encrypted", "md: not understood",
          "swap: holds a hibernated system", "unknown: no filesystem found", "lvm: nested volume group not understood"})
        EXPECT_NE(text.out.find(said), std::string::npos) << said << "\n" << text.out;
}

// What sparsify must refuse, and say why, before writing anything.
struct Fault {
    const char *name;
    Part part;  // the disk's one partition, at 1 MiB
    Damage damage;
    std::string refusal;  // the message, after "INDEX: "
    bool forced = false;  // --force accepts it
};

// The ext4 of the logical volume root, taken out of the physical volume,
// changed by debugfs and put back.
void debugfs_in_root(const test::TempDir &dir, const std::string &image, const Layer &layer,
                     const std::string &request) {
    const std::string root = dir / "damaged-root.img";
    copy_out_of_pieces(image, layer.pieces.at("root"), root);
    must({"debugfs", "-w", "-R", request, root});
    copy_into_pieces(root, layer.pieces.at("root"), image);
}

const Fault FAULTS[] = {
    // Raw data written with dd over a partition whose old superblock
    // survived.
    {"a stale ext4 signature over raw data", part(MIB, 128 * MIB, LINUX, ext4),
     [](const test::TempDir &, const std::string &image, const Layer &) {
         test::write_at(image, test::random_bytes(104 * MIB, 46), 24 * MIB);
     },
     "partition 1 (ext4): ext4: its free blocks hold ", true},
    {"FAT copies that differ", part(MIB, 64 * MIB, ESP, vfat),
     [](const test::TempDir &, const std::string &image, const Layer &) {
         // The second copy of the entry of the first cluster in use.
         const std::string boot = test::read_file(image).substr(0, 512);
         const off_t fat = static_cast<off_t>(le(boot, 14, 2) * le(boot, 11, 2));
         const off_t fat_bytes = static_cast<off_t>(le(boot, 22, 2) * le(boot, 11, 2));
         ASSERT_NE(fat_bytes, 0) << "a FAT16 is expected";
         const std::string entries =
             test::read_file(image).substr(static_cast<size_t>(fat), static_cast<size_t>(fat_bytes));
         size_t cluster = 2;
         while (le(entries, cluster * 2, 2) == 0) cluster++;
         test::write_at(image, std::string(2, '\0'), fat + fat_bytes + static_cast<off_t>(cluster * 2));
     },
     "partition 1 (vfat): vfat: "},
    {"an ext4 in a logical volume whose journal needs recovery", part(MIB, 256 * MIB, LVM, lvm),
     [](const test::TempDir &dir, const std::string &image, const Layer &layer) {
         debugfs_in_root(dir, image, layer, "feature needs_recovery");
     },
     "partition 1 (LVM2_member): vm/root (ext4): ext4 has a journal that needs recovery"},
};

// How GoogleTest names a case in its messages.
void PrintTo(const Fault &fault, std::ostream *out) { *out << fault.name; }

class ImgSparsifyFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(ImgSparsifyFaults, RefusesNamingTheRegionAndTheRuleAndWritesNothing) {
    QUORLET_REQUIRE_ROOT("loop devices, for LVM's commands");
    const Fault &fault = GetParam();
    test::TempDir dir;
    Part damaged = fault.part;
    damaged.damage = fault.damage;
    Disk disk(dir, {damaged});
    const std::string index = test::read_file(dir / "v.idx"), data = test::read_file(dir / "v.dat");
    const std::vector<std::vector<std::string>> runs = {
        {"sparsify", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"},
        {"sparsify", "-q", dir / "v.idx", dir / "v.dat"},
        {"sparsify", "--dry-run", dir / "v.idx", dir / "v.dat"}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[1]);
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("quorletfs-img: " + dir / "v.idx: " + fault.refusal, 0), 0u) << result.err;
        EXPECT_TRUE(test::read_file(dir / "v.idx") == index);
        EXPECT_TRUE(test::read_file(dir / "v.dat") == data);
        EXPECT_FALSE(test::file_exists(dir / "n.idx") || test::file_exists(dir / "n.dat"));
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().string().find(".convert-"), std::string::npos) << entry.path();
    }
    test::Result forced = test::img({"sparsify", "--force", "--output=json", dir / "v.idx", dir / "v.dat"});
    if (!fault.forced) {
        EXPECT_EQ(forced.status, 1) << forced.out;
        EXPECT_TRUE(test::read_file(dir / "v.idx") == index);
        return;
    }
    // Forced, it says what it overrode, and drops the old filesystem's free
    // blocks as it asked.
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find(fault.refusal), std::string::npos) << forced.err;
    EXPECT_NE(forced.err.find("--force"), std::string::npos) << forced.err;
    EXPECT_GT(std::stoul(json_value(json_regions(forced.out).at("partition 1"), "dropped_free")), 24 * MIB / BLOCK);
}

INSTANTIATE_TEST_SUITE_P(Table, ImgSparsifyFaults, ::testing::ValuesIn(FAULTS),
                         [](const auto &info) { return test::case_name(info.param.name); });

// A dry run prints what a run prints, but for dry_run, and leaves the
// volume and its directory as they were; the run then writes the data file
// it said.
TEST(ImgSparsifyDiskTest, DryRunReportsWhatARunDoesAndWritesNothing) {
    test::TempDir dir;
    Disk disk(dir, {part(MIB, 64 * MIB, ESP, vfat), part(65 * MIB, 64 * MIB, LINUX, ext4),
                    part(129 * MIB, 32 * MIB, SWAP, swap), part(161 * MIB, 8 * MIB, LINUX, luks)});
    const std::string index = test::read_file(dir / "v.idx"), data = test::read_file(dir / "v.dat");
    auto listing = [&dir] {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
        return names;
    };
    const std::set<std::string> before = listing();
    test::Result dry = test::img({"sparsify", "--dry-run", "--output=json", "-p", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    test::Result text =
        test::img({"sparsify", "--dry-run", dir / "v.idx", dir / "v.dat", dir / "n.idx", dir / "n.dat"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("nothing was written"), std::string::npos) << text.out;
    EXPECT_TRUE(test::read_file(dir / "v.idx") == index);
    EXPECT_TRUE(test::read_file(dir / "v.dat") == data);
    EXPECT_EQ(listing(), before);

    test::Result run = test::img({"sparsify", "--output=json", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_value(dry.out, "dry_run"), "true");
    EXPECT_EQ(json_value(run.out, "dry_run"), "false");
    EXPECT_EQ(json_regions(dry.out), json_regions(run.out)) << dry.out << "\n" << run.out;
    for (const char *key : {"blocks_kept", "dropped_free", "dropped_zero", "data_file_bytes"})
        EXPECT_EQ(json_value(dry.out, key), json_value(run.out, key)) << key;
    EXPECT_EQ(json_value(run.out, "data_file_bytes"), std::to_string(test::file_size(dir / "v.dat")));
    EXPECT_GT(std::stoul(json_value(run.out, "dropped_free")), 3 * 8 * MIB / BLOCK) << run.out;
    for (const char *said : {"LUKS: encrypted", "(a dry run: nothing was written)", "vfat", "swap"})
        EXPECT_NE(text.out.find(said), std::string::npos) << said << "\n" << text.out;
}

}  // namespace
