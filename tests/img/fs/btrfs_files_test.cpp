// btrfs_tree on filesystems the kernel wrote, each compressed in one of the
// ways btrfs compresses, with subvolumes, snapshots, inline, preallocated
// and sparse files: every file it reads must be what a read-only kernel
// mount of the same image shows (attributes, link targets and bytes), and
// what `btrfs restore` takes out. Then the same images with one extent or
// directory entry made hostile.
#include "btrfs_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "decompress.h"
#include "file_bytes.h"
#include "files.h"
#include "support.h"

namespace {

namespace btrfs = img::fs::btrfs;
using img::fs::FileId;
using img::fs::FileTree;

constexpr off_t KIB = 1024, MIB = 1 << 20;
constexpr size_t HEADER = 101, ITEM = 25;

std::string must(const std::vector<std::string> &argv) {
    test::Result result = test::run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
    return result.out;
}

// Words drawn at random from a few: compresses in every way, LZO's too.
std::string text(size_t count, uint64_t seed) {
    static const char *const WORDS[] = {"extent ", "inode ", "tree ", "leaf ",     "node ", "chunk ",
                                        "sector ", "block ", "key ",  "item ",     "root ", "subvolume ",
                                        "zstd\n",  "zlib\n", "lzo\n", "snapshot\n"};
    const std::string random = test::random_bytes(count, seed);
    std::string out;
    for (size_t i = 0; out.size() < count; i++) out += WORDS[static_cast<unsigned char>(random[i]) % 16];
    out.resize(count);
    return out;
}

// A file as ls -l and cat show it, on one line: what the test compares.
std::string line(uint32_t mode, uint32_t uid, uint32_t gid, uint64_t links, uint64_t size, uint64_t rdev, int64_t mtime,
                 uint32_t nsec, const std::string &target, const std::string &bytes) {
    char shown[200];
    snprintf(shown, sizeof(shown), "%06o %u:%u links %llu size %llu dev %u,%u mtime %lld.%09u", mode, uid, gid,
             static_cast<unsigned long long>(links), static_cast<unsigned long long>(size), major(rdev), minor(rdev),
             static_cast<long long>(mtime), nsec);
    return shown + (target.empty() ? "" : " -> " + target) + " bytes " + std::to_string(bytes.size()) + " #" +
           std::to_string(std::hash<std::string>{}(bytes));
}

// Every file below mnt, by its path from mnt, as the kernel shows it.
// With made_up, the paths of the directories the kernel made up.
std::map<std::string, std::string> kernel_view(const std::string &mnt, std::set<std::string> *made_up = nullptr) {
    std::map<std::string, std::string> out;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(mnt)) {
        const std::string path = entry.path().string();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
        std::string target, bytes;
        if (S_ISLNK(st.st_mode)) target = std::filesystem::read_symlink(path).string();
        if (S_ISREG(st.st_mode)) bytes = test::read_file(path);
        // Where a snapshot holds a subvolume it was not taken of, the
        // kernel makes up an empty directory (inode 2), its times the
        // moment of the lookup.
        if (st.st_ino == 2) {
            st.st_mtim = {};
            if (made_up) made_up->insert(path.substr(mnt.size()));
        }
        out[path.substr(mnt.size())] =
            line(st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_size, st.st_rdev, st.st_mtim.tv_sec,
                 static_cast<uint32_t>(st.st_mtim.tv_nsec), target, bytes);
    }
    return out;
}

// The paths where ours and theirs differ, each with both sides.
std::string mismatches(const std::map<std::string, std::string> &ours,
                       const std::map<std::string, std::string> &theirs) {
    std::string out;
    std::set<std::string> paths;
    for (const auto &[path, shown] : ours) paths.insert(path);
    for (const auto &[path, shown] : theirs) paths.insert(path);
    for (const std::string &path : paths) {
        auto a = ours.find(path), b = theirs.find(path);
        const std::string left = a == ours.end() ? "(none)" : a->second,
                          right = b == theirs.end() ? "(none)" : b->second;
        if (left != right) out += path + ":\n  ours:   " + left + "\n  theirs: " + right + "\n";
    }
    return out;
}

std::string contents(const FileTree &tree, FileId file) {
    std::string bytes;
    tree.read(file, [&](const char *p, size_t count) { bytes.append(p, count); });
    return bytes;
}

// Every file below the tree's root, as btrfs_tree reads it; a directory met
// twice fails the test rather than looping.
std::map<std::string, std::string> tree_view(const FileTree &tree) {
    std::map<std::string, std::string> out;
    std::set<FileId> seen;
    std::function<void(FileId, const std::string &)> walk = [&](FileId directory, const std::string &path) {
        if (!seen.insert(directory).second) {
            ADD_FAILURE() << path << " is met twice";
            return;
        }
        for (const img::fs::NamedFile &named : tree.list(directory)) {
            const std::string name = path + "/" + named.name;
            const img::fs::FileStat st = tree.stat(named.id);
            std::string target, bytes;
            if (S_ISLNK(st.mode)) target = tree.link_target(named.id);
            if (S_ISREG(st.mode)) bytes = contents(tree, named.id);
            if (bytes.size() != st.size && S_ISREG(st.mode)) ADD_FAILURE() << name << " reads short";
            out[name] =
                line(st.mode, st.uid, st.gid, st.links, st.size, st.rdev, st.mtime, st.mtime_nsec, target, bytes);
            if (S_ISDIR(st.mode)) walk(named.id, name);
        }
    };
    walk(tree.root(), "");
    return out;
}

// The files every image holds, written through the kernel on mnt.
struct Written {
    std::string image;
    uint64_t text_ino = 0, inline_ino = 0, sub_tree = 0;
};

void write_files(const std::string &mnt, Written &written) {
    auto at = [&](const std::string &name) { return mnt + "/" + name; };
    std::filesystem::create_directories(at("d"));
    test::write_file(at("d/inline"), "a small file, kept in its inode's leaf\n");
    test::write_file(at("d/inline-z"), text(3000, 1));
    test::write_file(at("d/text"), text(600 * KIB + 123, 2));
    test::write_file(at("d/random"), test::random_bytes(300 * KIB, 3));
    must({"ln", at("d/random"), at("d/hard")});
    // Parts of a compressed extent taken by later ones: items that begin
    // inside their disk extents.
    test::write_file(at("d/mixed"), text(512 * KIB, 4));
    must({"sync"});
    test::write_at(at("d/mixed"), test::random_bytes(10 * KIB, 5), 130 * KIB);
    test::write_at(at("d/mixed"), text(5 * KIB, 6), 300 * KIB + 17);
    // Holes between extents and after the last.
    test::write_file(at("d/sparse"), test::random_bytes(64 * KIB, 7));
    test::write_at(at("d/sparse"), text(64 * KIB, 8), 5 * MIB);
    must({"truncate", "-s", "12M", at("d/sparse")});
    // Preallocated around what was written, and past the file's end, in
    // space a deleted file left holding its bytes.
    test::write_file(at("junk"), test::random_bytes(4 * MIB, 14));
    must({"sync"});
    std::filesystem::remove(at("junk"));
    must({"sync"});
    must({"fallocate", "-l", "1M", at("d/prealloc")});
    test::write_at(at("d/prealloc"), text(100 * KIB, 9), 200 * KIB);
    test::write_file(at("d/keep-size"), text(10 * KIB, 10));
    must({"fallocate", "--keep-size", "-o", "0", "-l", "256K", at("d/keep-size")});
    test::write_file(at("d/empty"), "");
    std::filesystem::create_symlink("d/text", at("link"));
    std::filesystem::create_symlink(std::string(300, 'l'), at("long-link"));
    test::write_file(at(std::string(255, 'n')), "a long name");
    must({"mkfifo", at("d/fifo")});
    must({"mknod", at("d/null"), "c", "1", "3"});
    must({"mknod", at("d/wide"), "b", "300", "70000"});
    test::write_file(at("d/setuid"), "#!/bin/sh\n");
    must({"chmod", "4751", at("d/setuid")});
    must({"chown", "1234:5678", at("d/setuid")});
    std::string deep = at("deep");
    for (int i = 0; i < 20; i++) deep += "/" + std::to_string(i);
    std::filesystem::create_directories(deep);
    test::write_file(deep + "/bottom", "the bottom\n");
    std::filesystem::create_directories(at("many"));
    for (int i = 0; i < 300; i++) test::write_file(at("many/file-" + std::to_string(i)), std::to_string(i));
    must({"touch", "-h", "-d", "2001-02-03 04:05:06.123456789", at("d/inline"), at("link")});

    must({"btrfs", "subvolume", "create", at("sub")});
    test::write_file(at("sub/f"), text(200 * KIB, 11));
    must({"btrfs", "subvolume", "create", at("sub/nested")});
    test::write_file(at("sub/nested/g"), text(20 * KIB, 12));
    must({"sync"});
    must({"btrfs", "subvolume", "snapshot", at("sub"), at("snap")});
    must({"btrfs", "subvolume", "snapshot", "-r", mnt, at("top-snap")});
    // After the snapshots: they keep what sub held.
    test::write_at(at("sub/f"), text(50 * KIB, 13), 190 * KIB);
    test::write_file(at("snap/new"), "only in the snapshot\n");

    struct stat st {};
    if (stat(at("d/text").c_str(), &st) != 0) throw std::runtime_error("no d/text");
    written.text_ino = st.st_ino;
    if (stat(at("d/inline-z").c_str(), &st) != 0) throw std::runtime_error("no d/inline-z");
    written.inline_ino = st.st_ino;
    written.sub_tree = std::stoull(must({"btrfs", "inspect-internal", "rootid", at("sub")}));
}

// A fresh image made by mkfs.btrfs with mkfs, written through the kernel
// mounted with options, then set_default's subvolume made the default.
Written make_image(const test::TempDir &dir, const std::vector<std::string> &mkfs, const std::string &options,
                   const std::string &set_default = "") {
    Written written;
    written.image = dir / "btrfs";
    test::write_sparse(written.image, 160 * MIB);
    std::vector<std::string> argv = {"mkfs.btrfs", "-f", "-q"};
    argv.insert(argv.end(), mkfs.begin(), mkfs.end());
    argv.push_back(written.image);
    must(argv);
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    test::LoopDevice loop(written.image);
    must({"mount", "-t", "btrfs", "-o", options, loop.device(), mnt});
    test::Defer unmount([&] { test::unmount_path(mnt); });
    write_files(mnt, written);
    if (!set_default.empty()) must({"btrfs", "subvolume", "set-default", mnt + "/" + set_default});
    test::unmount_or_throw(mnt);
    return written;
}

// What a read-only kernel mount of image shows.
std::map<std::string, std::string> mounted_view(const std::string &image, std::set<std::string> *made_up = nullptr) {
    test::TempDir dir;
    const std::string mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    test::LoopDevice loop(image);
    must({"mount", "-t", "btrfs", "-o", "ro", loop.device(), mnt});
    test::Defer unmount([&] { test::unmount_path(mnt); });
    return kernel_view(mnt, made_up);
}

TEST(BtrfsFilesTest, ReadsEveryFileAsTheKernelMountShowsIt) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    struct Row {
        const char *name;
        std::vector<std::string> mkfs;
        const char *mount;
        const char *set_default;
    } rows[] = {
        // Explicit hole extents, and nothing compressed.
        {"uncompressed, holes stored", {"-O", "^no-holes"}, "rw", ""},
        {"zlib", {}, "compress-force=zlib", ""},
        {"zstd", {}, "compress-force=zstd:9", ""},
        {"LZO", {}, "compress-force=lzo", ""},
        // Compressed only where it pays, 64 KiB tree blocks, and another
        // subvolume as the default.
        {"zstd where it pays, default subvolume sub", {"-n", "65536"}, "compress=zstd", "sub"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const Written written = make_image(dir, row.mkfs, row.mount, row.set_default);
        const std::map<std::string, std::string> kernel = mounted_view(written.image);
        const test::FileBytes bytes(written.image);
        const std::unique_ptr<FileTree> tree = img::fs::btrfs_tree(bytes);
        EXPECT_EQ(mismatches(tree_view(*tree), kernel), "");
        EXPECT_EQ(kernel.count(*row.set_default ? "/nested" : "/top-snap/sub"), 1u);
    }
}

// btrfs restore's copy of the files: the same bytes at the same paths.
// The image keeps nothing inline (max_inline=0): restore 6.2 refuses the
// inline compressed extents the kernel writes, whose stream holds the whole
// sector. Where a snapshot holds a subvolume it was not taken of, restore
// copies what that subvolume holds now where the kernel shows an empty
// directory; those paths are left out.
TEST(BtrfsFilesTest, ReadsWhatBtrfsRestoreTakesOut) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    test::TempDir dir;
    const Written written = make_image(dir, {}, "compress-force=lzo,max_inline=0");
    const std::string out = dir / "restored";
    std::filesystem::create_directory(out);
    must({"btrfs", "restore", "-s", "-S", written.image, out});
    std::set<std::string> made_up;
    mounted_view(written.image, &made_up);
    EXPECT_EQ(made_up.size(), 3u);  // snap/nested, top-snap/sub, top-snap/snap
    const test::FileBytes bytes(written.image);
    const std::unique_ptr<FileTree> tree = img::fs::btrfs_tree(bytes);
    std::map<std::string, std::string> ours, restored;
    for (const auto &[path, shown] : tree_view(*tree))
        if (shown[0] == '1' && shown[1] == '0') ours[path] = shown.substr(shown.find(" bytes "));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(out))
        if (!entry.is_symlink() && entry.is_regular_file()) {
            const std::string path = entry.path().string().substr(out.size());
            if (std::any_of(made_up.begin(), made_up.end(),
                            [&](const std::string &dir) { return path.rfind(dir + "/", 0) == 0; }))
                continue;
            const std::string bytes = test::read_file(entry.path());
            restored[path] =
                " bytes " + std::to_string(bytes.size()) + " #" + std::to_string(std::hash<std::string>{}(bytes));
        }
    EXPECT_GT(restored.size(), 300u);
    EXPECT_EQ(mismatches(ours, restored), "");
}

// The image's bytes with each leaf the reader reads handed to patch, its
// checksum made good after, so that only what patch breaks is broken.
class PatchedBytes : public img::fs::Bytes {
   public:
    using Patch = std::function<void(std::string &leaf)>;
    PatchedBytes(const img::fs::Bytes &bytes, size_t nodesize, Patch patch)
        : bytes_(bytes), nodesize_(nodesize), patch_(std::move(patch)) {}
    off_t length() const override { return bytes_.length(); }
    void read(off_t position, void *buf, size_t count) const override {
        bytes_.read(position, buf, count);
        if (count != nodesize_ || static_cast<unsigned char *>(buf)[0x64] != 0) return;
        std::string block(static_cast<char *>(buf), count);
        const std::string before = block;
        patch_(block);
        if (block == before) return;
        const uint32_t crc = ~img::fs::crc32c(~0u, block.data() + 32, block.size() - 32);
        for (int i = 0; i < 4; i++) block[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
        memcpy(buf, block.data(), count);
    }

   private:
    const img::fs::Bytes &bytes_;
    size_t nodesize_;
    Patch patch_;
};

uint64_t get(const std::string &b, size_t at, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = value << 8 | static_cast<unsigned char>(b.at(at + static_cast<size_t>(i)));
    return value;
}
void put(std::string &b, size_t at, uint64_t value, int count) {
    for (int i = 0; i < count; i++) b.at(at + static_cast<size_t>(i)) = static_cast<char>(value >> (8 * i));
}

// Calls change with where the data of each item of a leaf of tree keyed
// (objectid, type, offset) lies, its size, and its key's offset.
void each_item(std::string &leaf, uint64_t tree, uint64_t objectid, uint8_t type,
               const std::function<void(size_t data, size_t size, uint64_t offset)> &change) {
    if (get(leaf, 0x58, 8) != tree) return;
    const uint64_t items = get(leaf, 0x60, 4);
    for (size_t i = 0; i < items && HEADER + ITEM * (i + 1) <= leaf.size(); i++) {
        const size_t at = HEADER + ITEM * i;
        if (get(leaf, at, 8) == objectid && static_cast<uint8_t>(leaf[at + 8]) == type)
            change(HEADER + get(leaf, at + 17, 4), get(leaf, at + 21, 4), get(leaf, at + 9, 8));
    }
}

TEST(BtrfsFilesTest, RefusesOrBoundsHostileExtentsAndEntries) {
    QUORLET_REQUIRE_ROOT("loop devices and mount(8)");
    // Each compression on an image of its own; the rows patch them.
    std::map<std::string, std::unique_ptr<test::TempDir>> dirs;
    std::map<std::string, Written> images;
    for (const char *compression : {"zlib", "zstd", "lzo"}) {
        dirs[compression] = std::make_unique<test::TempDir>();
        images[compression] = make_image(*dirs[compression], {}, std::string("compress-force=") + compression);
    }
    const uint64_t FS = btrfs::FS_TREE, ROOT_DIR = 256;

    struct Row {
        const char *name;
        const char *image;
        std::function<void(std::string &leaf, const Written &)> patch;
        // What a read of the file, or list of the directory, must do.
        std::function<void(const FileTree &, const Written &)> check;
    };
    // The first extent of d/text claims to inflate to one sector.
    auto shrink_text = [&](std::string &leaf, const Written &w) {
        each_item(leaf, FS, w.text_ino, btrfs::EXTENT_DATA, [&](size_t data, size_t size, uint64_t offset) {
            if (offset == 0 && size == 53 && leaf[data + 16] != 0) {
                put(leaf, data + 8, 4096, 8);   // ram_bytes
                put(leaf, data + 45, 4096, 8);  // num_bytes
            }
        });
    };
    auto find = [](const FileTree &tree, FileId dir, const std::string &name) {
        for (const img::fs::NamedFile &named : tree.list(dir))
            if (named.name == name) return named.id;
        throw std::runtime_error("no " + name);
    };
    auto refuses_text = [&](const FileTree &tree, const Written &) {
        const FileId text = find(tree, find(tree, tree.root(), "d"), "text");
        try {
            contents(tree, text);
            ADD_FAILURE() << "read";
        } catch (const img::fs::Refused &refusal) {
            EXPECT_NE(std::string(refusal.what()).find("/d/text: the extent at file offset 0"), std::string::npos)
                << refusal.what();
            EXPECT_NE(std::string(refusal.what()).find("inflates past its 4096 bytes"), std::string::npos)
                << refusal.what();
        }
    };
    const Row rows[] = {
        {"a zlib extent that inflates past its stated length", "zlib", shrink_text, refuses_text},
        {"a zstd extent that inflates past its stated length", "zstd", shrink_text, refuses_text},
        {"an LZO extent that inflates past its stated length", "lzo", shrink_text, refuses_text},
        {"an inline extent that is no zstd frame", "zstd",
         [&](std::string &leaf, const Written &w) {
             each_item(leaf, FS, w.inline_ino, btrfs::EXTENT_DATA, [&](size_t data, size_t, uint64_t) {
                 if (leaf[data + 20] == 0 && leaf[data + 16] != 0) leaf[data + 21] = 0;
             });
         },
         [&](const FileTree &tree, const Written &) {
             const FileId file = find(tree, find(tree, tree.root(), "d"), "inline-z");
             try {
                 contents(tree, file);
                 ADD_FAILURE() << "read";
             } catch (const img::fs::Refused &refusal) {
                 EXPECT_NE(std::string(refusal.what()).find("/d/inline-z: the extent at file offset 0: zstd: "),
                           std::string::npos)
                     << refusal.what();
             }
         }},
        {"a size past what a file can hold", "zlib",
         [&](std::string &leaf, const Written &w) {
             each_item(leaf, FS, w.inline_ino, btrfs::INODE_ITEM,
                       [&](size_t data, size_t, uint64_t) { put(leaf, data + 16, uint64_t{1} << 63, 8); });
         },
         [&](const FileTree &tree, const Written &) {
             const FileId file = find(tree, find(tree, tree.root(), "d"), "inline-z");
             EXPECT_EQ(tree.stat(file).size, uint64_t{1} << 63);
             try {
                 contents(tree, file);
                 ADD_FAILURE() << "read";
             } catch (const img::fs::Refused &refusal) {
                 EXPECT_EQ(std::string(refusal.what()),
                           "btrfs: /d/inline-z: a size of 9223372036854775808 bytes, more than a file can hold");
             }
         }},
        // sub's entry f names sub itself: a loop, where the kernel shows
        // an empty directory since the root tree does not have sub in sub.
        {"a subvolume's entry that names the subvolume", "zlib",
         [&](std::string &leaf, const Written &w) {
             each_item(leaf, w.sub_tree, ROOT_DIR, btrfs::DIR_INDEX, [&](size_t data, size_t size, uint64_t) {
                 if (size == 31 && leaf[data + 30] == 'f') {
                     put(leaf, data, w.sub_tree, 8);
                     leaf[data + 8] = static_cast<char>(btrfs::ROOT_ITEM);
                     put(leaf, data + 9, UINT64_MAX, 8);
                     leaf[data + 29] = 2;
                 }
             });
         },
         [&](const FileTree &tree, const Written &w) {
             const FileId sub = find(tree, tree.root(), "sub");
             EXPECT_EQ(sub.tree, w.sub_tree);
             const FileId f = find(tree, sub, "f");
             EXPECT_NE(f, sub);
             EXPECT_EQ(tree.stat(f).mode, 040755u);
             EXPECT_TRUE(tree.list(f).empty());
         }},
        // The name is handed out as stored, for the commands to skip and
        // name; the directory's other entries stay.
        {"a name holding '/'", "zstd",
         [&](std::string &leaf, const Written &) {
             each_item(leaf, FS, ROOT_DIR, btrfs::DIR_INDEX, [&](size_t data, size_t size, uint64_t) {
                 if (size == 30 + 4 && leaf.compare(data + 30, 4, "link") == 0) leaf[data + 32] = '/';
             });
         },
         [&](const FileTree &tree, const Written &) {
             std::set<std::string> names;
             for (const img::fs::NamedFile &named : tree.list(tree.root())) names.insert(named.name);
             EXPECT_EQ(names.count("li/k"), 1u);
             EXPECT_EQ(names.count("link"), 0u);
             EXPECT_EQ(names.count("long-link"), 1u);
             EXPECT_EQ(names.count("d"), 1u);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Written &written = images.at(row.image);
        const test::FileBytes file(written.image);
        const PatchedBytes bytes(file, 16384, [&](std::string &leaf) { row.patch(leaf, written); });
        const std::unique_ptr<FileTree> tree = img::fs::btrfs_tree(bytes);
        row.check(*tree, written);
    }
}

// Each decompressor on streams made by the libraries (and, for LZO, by
// hand): exact where the stream fits its limit, refused with the reason
// where it inflates past it, ends early or reaches outside what it wrote.
TEST(BtrfsFilesTest, DecompressesWithinItsLimit) {
    using img::fs::Compression;
    const std::string plain = text(10000, 20);
    std::string zlib(compressBound(plain.size()), '\0');
    uLongf zlib_size = zlib.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(zlib.data()), &zlib_size,
                        reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 6),
              Z_OK);
    zlib.resize(zlib_size);
    // Stored, not deflated: its header, a block's header, then the bytes.
    std::string stored(compressBound(plain.size()), '\0');
    uLongf stored_size = stored.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(stored.data()), &stored_size,
                        reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 0),
              Z_OK);
    stored.resize(2 + 5 + 100);
    std::string zlib_empty(64, '\0');
    uLongf zlib_empty_size = zlib_empty.size();
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(zlib_empty.data()), &zlib_empty_size, nullptr, 0, 6), Z_OK);
    zlib_empty.resize(zlib_empty_size);
    // The same, flushed before its end as the kernel flushes each page: an
    // empty block after the last byte, the stream's end after that.
    std::string flushed(compressBound(plain.size()) + 64, '\0');
    {
        z_stream stream{};
        ASSERT_EQ(deflateInit(&stream, 6), Z_OK);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
        stream.avail_in = static_cast<uInt>(plain.size());
        stream.next_out = reinterpret_cast<Bytef *>(flushed.data());
        stream.avail_out = static_cast<uInt>(flushed.size());
        ASSERT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        flushed.resize(stream.total_out);
        deflateEnd(&stream);
    }
    std::string zstd(ZSTD_compressBound(plain.size()), '\0');
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), plain.data(), plain.size(), 3));
    // btrfs's framing of LZO: the total length, then each segment's.
    auto framed = [](const std::vector<std::string> &segments) {
        auto le32 = [](size_t n) {
            std::string out;
            for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(n >> (8 * i)));
            return out;
        };
        std::string body;
        for (const std::string &segment : segments) body += le32(segment.size()) + segment;
        return le32(body.size() + 4) + body;
    };
    const std::string END = std::string("\x11\x00\x00", 3);
    // Five literals, then 4 bytes from 5 back: "abcdeabcd".
    const std::string repeat = std::string(
                                   "\x16"
                                   "abcde\x70\x00",
                                   8) +
                               END;
    // A long literal run of 4100 bytes: 3 + 15 + 255 * 16 + 2.
    const std::string too_long = std::string(1, '\0') + std::string(16, '\0') + "\x02" + std::string(4100, 'x') + END;
    // A segment that leaves 2 bytes of its sector: the next length begins
    // the next sector. Its literal run: 3 + 15 + 255 * 15 + 223 = 4066.
    const std::string filled = std::string(16, '\0') + "\xdf" + std::string(4066, 'x') + END;
    const std::string padded = std::string("\x0f\x10\0\0\xf6\x0f\0\0", 8) + filled + std::string(2, '\0') +
                               std::string("\x0b\0\0\0", 4) + repeat;
    // 2100 literals (3 + 15 + 255 * 8 + 42), then 3 bytes from 2049 back,
    // as a match is read after more than 3 literals.
    const std::string far = test::random_bytes(2100, 21);
    const std::string far_match = std::string(9, '\0') + "\x2a" + far + std::string(2, '\0') + END;
    struct Row {
        const char *name;
        Compression type;
        std::string in;
        size_t limit;
        std::string out, refusal;
    } rows[] = {
        {"zlib", Compression::zlib, zlib, plain.size(), plain, ""},
        {"zlib into a larger buffer", Compression::zlib, zlib, 131072, plain, ""},
        {"zlib of nothing into no room", Compression::zlib, zlib_empty, 0, "", ""},
        {"zlib cut where its limit is reached", Compression::zlib, stored, 100, plain.substr(0, 100), ""},
        {"zlib flushed before its end", Compression::zlib, flushed, plain.size(), plain, ""},
        {"zlib flushed, past its limit", Compression::zlib, flushed, plain.size() - 1, "",
         "it inflates past its 9999 bytes"},
        {"zlib past its limit", Compression::zlib, zlib, plain.size() - 1, "", "it inflates past its 9999 bytes"},
        {"zlib cut short", Compression::zlib, zlib.substr(0, zlib.size() / 2), plain.size(), "",
         "the zlib stream ends early"},
        {"zlib of no zlib header", Compression::zlib, zstd, plain.size(), "", "not a zlib stream"},
        {"zstd", Compression::zstd, zstd, plain.size(), plain, ""},
        {"zstd and its padding", Compression::zstd, zstd + std::string(100, '\0'), plain.size(), plain, ""},
        {"zstd past its limit", Compression::zstd, zstd, plain.size() - 1, "", "it inflates past its 9999 bytes"},
        {"zstd cut short", Compression::zstd, zstd.substr(0, zstd.size() / 2), plain.size(), "",
         "the zstd frame ends early"},
        {"zstd of no zstd frame", Compression::zstd, zlib, plain.size(), "", "zstd: "},
        {"LZO", Compression::lzo, framed({repeat}), 9, "abcdeabcd", ""},
        {"LZO past its limit", Compression::lzo, framed({repeat}), 8, "", "it inflates past its 8 bytes"},
        {"LZO past its sector", Compression::lzo, framed({too_long}), 8192, "",
         "an LZO segment inflates past its sector of 4096 bytes"},
        {"LZO of two segments", Compression::lzo, framed({"\x15xyzw" + END, repeat}), 100, "xyzwabcdeabcd", ""},
        {"LZO reaching before its start", Compression::lzo,
         framed({std::string("\x16"
                             "abcde\x74\x00",
                             8) +
                 END}),
         100, "", "an LZO match reaches before its segment's start"},
        {"LZO cut inside an instruction", Compression::lzo,
         framed({"\x16"
                 "abcde\x70"}),
         100, "", "an LZO segment ends inside an instruction"},
        {"LZO with bytes after its end", Compression::lzo, framed({repeat + "x"}), 100, "",
         "an LZO segment holds bytes after its end"},
        {"LZO longer than its extent", Compression::lzo, framed({repeat}).substr(0, 10), 100, "",
         "an LZO extent says it holds 19 of its 10 bytes"},
        {"LZO literals past its limit", Compression::lzo,
         framed({"\x16"
                 "abcde" +
                 END}),
         3, "", "it inflates past its 3 bytes"},
        {"LZO with a length moved to the next sector", Compression::lzo, padded, 8192,
         std::string(4066, 'x') + "abcdeabcd", ""},
        {"LZO of 2-byte matches after 1 to 3 literals", Compression::lzo,
         framed({std::string("\x14"
                             "abc\x04\0",
                             6) +
                 END}),
         100, "abcbc", ""},
        {"LZO of 3-byte matches after more literals", Compression::lzo, framed({far_match}), 4096,
         far + far.substr(far.size() - 2049, 3), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const std::string out =
                img::fs::decompress(row.type, reinterpret_cast<const unsigned char *>(row.in.data()), row.in.size(),
                                    row.limit, 4096, "/f: the extent at file offset 0");
            EXPECT_EQ(row.refusal, "");
            EXPECT_EQ(out, row.out);
        } catch (const img::fs::Refused &refusal) {
            EXPECT_NE(row.refusal, "");
            EXPECT_EQ(std::string(refusal.what()).rfind("/f: the extent at file offset 0: " + row.refusal, 0), 0u)
                << refusal.what();
        }
    }
}

}  // namespace
