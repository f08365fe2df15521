// The XFS reader on filesystems made by mkfs.xfs, filled through the kernel
// over a loop device or by a protofile, checked against xfs_db's free space,
// its block maps of the files kept, and xfs_repair; and on copies damaged
// with xfs_db's own writes or by hand. The file-level reader is checked
// against the bytes written and xfs_db's block maps, and the damaged copies
// are also taken through quorletfs-img convert and sparsify.
#include "xfs.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "support.h"
#include "xfs_files.h"

namespace {

constexpr off_t MIB = 1 << 20;
// mkfs.xfs makes nothing smaller than 300 MiB; the images stay sparse.
constexpr off_t IMAGE_SIZE = 320 * MIB;
// Given to QUORLET_REQUIRE_ROOT at the top of the tests whose images need a mount. Tests that use
// nothing but images made by mkfs.xfs and xfs_db do without it.
const char *const NEEDS_ROOT = "loop devices and mount(8), to fill XFS through the kernel";

// For setup steps that have to succeed: a non-zero exit becomes an exception carrying the tool's
// output, so that a half-made image is not tested. Commands whose failure is itself a result, such
// as xfs_repair on a damaged copy, go through test::run or test::img instead.
test::Result checked(const std::vector<std::string> &argv) {
    test::Result result = test::run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err + result.out);
    return result;
}

// xfs_db's output for commands, read-only unless write.
std::string db(const std::string &image, const std::vector<std::string> &commands, bool write = false) {
    // -x is the expert mode that write commands need; -r opens the image read-only, so that a mere
    // query cannot change one of the shared images.
    std::vector<std::string> argv{"xfs_db", write ? "-x" : "-r"};
    // The commands run in order in one xfs_db process, and each starts where the one before left
    // off: "agf 0" then "addr bnoroot" then "p recs" prints the records of the tree root that the
    // AGF points at. Split over two calls of db, the position would be lost.
    for (const std::string &command : commands) {
        argv.push_back("-c");
        argv.push_back(command);
    }
    argv.push_back(image);
    return checked(argv).out;
}

// Reads a line "name = value" from xfs_db's output. The name must begin its line, so asking for
// "root" does not find "free_root". It is pasted into a regular expression as it is: a caller that
// wants an array element has to escape the brackets, as in "recs\\[1\\].free".
uint64_t field(const std::string &out, const std::string &name) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("(^|\n)" + name + " = (\\S+)")))
        throw std::runtime_error("xfs_db printed no " + name + " in: " + out);
    // Base 0 takes the form from the text: 4096 is read as decimal and 0x1000 as hexadecimal,
    // since xfs_db prints some fields each way. Text that does not begin with a number makes
    // stoull throw.
    return std::stoull(match[2], nullptr, 0);
}

// The records or keys xfs_db prints as "N:[a,b,...]", in order.
std::vector<std::vector<int64_t>> entries(const std::string &out) {
    // "1:[10,5] 2:[40,8]" gives {{10,5},{40,8}}. xfs_db counts records from 1 and the vector from
    // 0, so code that writes back to the record at index i has to name recs[i + 1].
    std::vector<std::vector<int64_t>> found;
    // The digits and colon before the bracket keep out array names such as "recs[1-9]". The minus
    // sign is let in because the reverse map's owners can be negative, which is also why the
    // values are signed.
    const std::regex entry("\\d+:\\[([-0-9,]+)\\]");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
        std::vector<int64_t> values;
        std::stringstream list((*it)[1].str());
        for (std::string value; std::getline(list, value, ',');) values.push_back(std::stoll(value));
        found.push_back(values);
    }
    return found;
}

// A node's child pointers, as xfs_db prints them: "ptrs[1-9] = 1:2 2:3567 ...".
std::vector<uint64_t> pointers(const std::string &out) {
    std::smatch line;
    // Takes both "ptrs[1-9]" and "ptrs[1]", and then the rest of that one line.
    if (!std::regex_search(out, line, std::regex("ptrs\\[[-0-9]+\\] = ([^\n]*)")))
        throw std::runtime_error("xfs_db printed no pointers in: " + out);
    std::vector<uint64_t> found;
    // A named copy, because the regex iterators point into the string and it has to outlive the
    // loop.
    const std::string list = line[1].str();
    const std::regex pointer("\\d+:(\\d+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), pointer); it != std::sregex_iterator(); ++it)
        found.push_back(std::stoull((*it)[1].str()));
    return found;
}

// A half-open range of bytes in the image: end() is the first byte after it, so two spans touch
// when one's end() equals the other's start.
struct Span {
    off_t start = 0, length = 0;
    off_t end() const { return start + length; }
};

// Turns block numbers into byte offsets in the image. With blocks of 4096 bytes and 20480 blocks
// to a group, block 2 of group 1 is at (20480 + 2) * 4096 = 83894272.
struct Geometry {
    uint64_t blocksize = 0, agblocks = 0, agcount = 0, agblklog = 0, logstart = 0;
    off_t byte(uint64_t ag, uint64_t block) const { return static_cast<off_t>((ag * agblocks + block) * blocksize); }
    // logstart is a filesystem block number: the group in the bits from agblklog up, the block
    // within the group below them. With agblklog 15, 65542 is block 6 of group 2. It can't be
    // multiplied by the block size as it stands, since a group need not fill its power of two.
    off_t log() const { return byte(logstart >> agblklog, logstart & ((uint64_t{1} << agblklog) - 1)); }
};

Geometry geometry(const std::string &image) {
    const std::string sb = db(image, {"sb 0", "p"});
    // Filled by position, so this order has to stay that of the members of Geometry.
    return {field(sb, "blocksize"), field(sb, "agblocks"), field(sb, "agcount"), field(sb, "agblklog"),
            field(sb, "logstart")};
}

// What xfs_db's freesp gives as free, merged where extents touch. It counts
// the blocks of the AGFL's free list too.
std::vector<Span> free_by_db(const std::string &image, const Geometry &geo) {
    std::vector<Span> spans;
    std::stringstream out(db(image, {"freesp -d"}));
    // Extents come first, one to a line; the line with "from" heads the histogram that follows and
    // ends the loop. Its rows are numbers too and would otherwise be taken for extents.
    for (std::string line; std::getline(out, line) && line.find("from") == std::string::npos;) {
        uint64_t ag, block, count;
        // Passes over lines that are not three numbers, such as column headings.
        if (std::sscanf(line.c_str(), "%lu %lu %lu", &ag, &block, &count) != 3) continue;
        const Span span{geo.byte(ag, block), static_cast<off_t>(count * geo.blocksize)};
        // inside() looks for a range within a single span, so extents that touch must become one
        // here: 10 + 5 followed by 15 + 3 is kept as 10 + 8. The comparison is with the line
        // printed just before, ahead of the sort.
        if (!spans.empty() && spans.back().end() == span.start)
            spans.back().length += span.length;
        else
            spans.push_back(span);
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    return spans;
}

// The free blocks that the AGFs count: free, the free list left out.
uint64_t agf_free_blocks(const std::string &image, const Geometry &geo) {
    uint64_t total = 0;
    // Each AGF counts its own group alone, hence the sum over all groups.
    for (uint64_t ag = 0; ag < geo.agcount; ++ag)
        total += field(db(image, {"agf " + std::to_string(ag), "p freeblks"}), "freeblks");
    return total;
}

// Where xfs_db's block maps put the files at paths.
std::vector<Span> file_extents(const std::string &image, const Geometry &geo, const std::vector<std::string> &paths) {
    // "path" moves to the file's inode and "bmap" prints its data fork. All files go through one
    // xfs_db run, so the spans come back in the order of paths but without saying which file each
    // belongs to.
    std::vector<std::string> commands;
    for (const std::string &path : paths) {
        commands.push_back("path " + path);
        commands.push_back("bmap");
    }
    const std::string out = db(image, commands);
    std::vector<Span> spans;
    // bmap prints places as "(group/block) count blocks", which Geometry::byte turns into bytes.
    const std::regex extent("\\((\\d+)/(\\d+)\\) count (\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), extent); it != std::sregex_iterator(); ++it)
        spans.push_back({geo.byte(std::stoull((*it)[1].str()), std::stoull((*it)[2].str())),
                         static_cast<off_t>(std::stoull((*it)[3].str()) * geo.blocksize)});
    return spans;
}

// True when one span holds the whole range. A range that runs over two touching spans is not
// accepted, which is why free_by_db merges them.
bool inside(const std::vector<Span> &spans, const img::fs::Range &range) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const Span &s) { return s.start <= range.start && range.start + range.length <= s.end(); });
}

// Sharing one byte is enough, touching is not: a range 0 + 4096 does not overlap a span that
// starts at 4096.
bool overlaps(const std::vector<img::fs::Range> &ranges, const Span &span) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const img::fs::Range &r) {
        return r.start < span.end() && span.start < r.start + r.length;
    });
}

// Damage is done to such copies, because the images that Images hands out are shared between
// tests. Holes stay holes, so a copy of a 320 MiB image costs little. Returns the new path for use
// in the same expression.
std::string copy_of(const std::string &image, const std::string &to) {
    checked({"cp", "--sparse=always", image, to});
    return to;
}

// Mounts image through a loop device, lets fill write to the mount point,
// and unmounts, on failure too.
void through_kernel(const std::string &image, const std::string &options,
                    const std::function<void(const std::string &)> &fill) {
    const std::string mountpoint = image + ".mnt";
    std::filesystem::create_directory(mountpoint);
    // Declared before the unmount guard so that it is destroyed after it: the filesystem is
    // unmounted first and the loop device goes second. If mount itself throws, there is no guard
    // yet and nothing to unmount.
    test::LoopDevice loop(image);
    checked({"mount", "-o", options, loop.device(), mountpoint});
    test::Defer unmount([&] { test::unmount_path(mountpoint); });
    fill(mountpoint);
}

// Forces what was written to disk. XFS puts off choosing blocks for new data, so a file deleted
// before it was flushed might never have had any, and deleting it would leave no free space
// behind.
void sync_fs(const std::string &mountpoint) { checked({"sync", "-f", mountpoint}); }

// The images, each made on first use and shared by the tests; kept lists
// the paths of the files left on it.
class Images {
   public:
    // One instance for the whole process, made on first call, so an image is built once however
    // many tests ask for it.
    static Images &get() {
        static Images images;
        return images;
    }

    // The name enters made_ after make has returned, so an image whose making threw is started
    // afresh on the next call. The reference stays valid while other images are added, since a
    // std::map does not move its elements; tests hold on to it.
    const std::string &image(const std::string &name) {
        if (!made_.count(name)) {
            const std::string path = dir_ / (name + ".img");
            test::write_sparse(path, IMAGE_SIZE);
            make(name, path);
            made_[name] = path;
        }
        return made_[name];
    }
    // Empty until image(name) has run, because operator[] creates the missing entry. The reference
    // is to the very vector that make fills, so it may be taken before the image is made but must
    // be read after. The same holds for contents().
    const std::vector<std::string> &kept(const std::string &name) { return kept_[name]; }
    // The bytes of each kept file, where the image was made with them known.
    const std::map<std::string, std::string> &contents(const std::string &name) { return contents_[name]; }
    const test::TempDir &dir() const { return dir_; }

   private:
    // Each branch has to leave a cleanly unmounted or never mounted filesystem at path, with the
    // files left on it in kept. Where their bytes are known they go into contents, under the path
    // from the image's root, the form in which walk_files names them.
    void make(const std::string &name, const std::string &path) {
        // These references outlive the nested image("rmap") call below, which adds entries to the
        // same maps: std::map leaves existing elements in place.
        std::vector<std::string> &kept = kept_[name];
        std::map<std::string, std::string> &contents = contents_[name];
        kept.clear();
        if (name == "fresh") {
            checked({"mkfs.xfs", "-q", "-f", path});
        } else if (name == "filled") {
            // Files of many sizes in two directories; a third of them deleted.
            checked({"mkfs.xfs", "-q", "-f", path});
            through_kernel(path, "rw", [&](const std::string &mnt) {
                std::filesystem::create_directory(mnt + "/a");
                std::filesystem::create_directory(mnt + "/b");
                for (int i = 0; i < 24; ++i) {
                    // Odd numbers go to /a and even ones to /b. Other tests rely on /a/5 and /b/2
                    // being there; neither 5 nor 2 is a multiple of three, so both survive the
                    // deletion below.
                    const std::string file = (i % 2 ? "/a/" : "/b/") + std::to_string(i);
                    // From 97 KiB to 2328 KiB. 97 KiB is 24 blocks of 4 KiB and a quarter, so
                    // three sizes in four end partway through a block.
                    contents[file] = test::random_bytes(static_cast<size_t>(i + 1) * 97 * 1024, i);
                    test::write_file(mnt + file, contents[file]);
                }
                // The files must have blocks on disk before a third of them go; see sync_fs.
                sync_fs(mnt);
                for (int i = 0; i < 24; ++i) {
                    const std::string file = (i % 2 ? "/a/" : "/b/") + std::to_string(i);
                    if (i % 3 == 0) {
                        std::filesystem::remove(mnt + file);
                        contents.erase(file);
                    } else {
                        kept.push_back(file);
                    }
                }
            });
        } else if (name == "fragmented") {
            // 1 KiB blocks and every other small file deleted: free space
            // trees and a reverse map of more than one level, and log
            // records of 256 KiB (several header sectors each).
            checked({"mkfs.xfs", "-q", "-f", "-b", "size=1024", "-m", "rmapbt=1", path});
            through_kernel(path, "logbsize=256k", [&](const std::string &mnt) {
                std::filesystem::create_directory(mnt + "/d");
                // 900 bytes take one block of 1 KiB, so each odd-numbered file deleted below frees
                // a single block. The 1500 freed blocks stay apart where their neighbours are
                // kept, and at 8 bytes a record they are far too many for a leaf of 1 KiB.
                for (int i = 0; i < 3000; ++i) test::write_file(mnt + "/d/" + std::to_string(i), std::string(900, 'x'));
                sync_fs(mnt);
                for (int i = 0; i < 3000; ++i) {
                    const std::string file = "/d/" + std::to_string(i);
                    if (i % 2) {
                        std::filesystem::remove(mnt + file);
                    } else {
                        kept.push_back(file);
                        contents[file] = std::string(900, 'x');
                    }
                }
            });
        } else if (name == "v4" || name == "v5" || name == "rmap" || name == "realtime") {
            // Filled by mkfs.xfs from a protofile: no mount needed, and this
            // kernel no longer mounts v4.
            std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
            // Six files, /f0 to /f5, of 150000 to 900000 bytes. Several damage cases name /f2, /f3
            // and /f4 and the inode numbers that follow from this order.
            for (int i = 0; i < 6; ++i) {
                const std::string source = dir_ / (name + "-source" + std::to_string(i));
                test::write_file(source, test::random_bytes(static_cast<size_t>(i + 1) * 150000, 100 + i));
                // A protofile line: name, type and mode, owner, group, and the file on the host to
                // copy from. The leading dash makes it a regular file.
                proto += "f" + std::to_string(i) + " ---644 0 0 " + source + "\n";
                kept.push_back("/f" + std::to_string(i));
                contents[kept.back()] = test::read_file(source);
            }
            // Closes the root directory, which the protofile's third line opened.
            proto += "$\n";
            test::write_file(dir_ / (name + ".proto"), proto);
            std::vector<std::string> argv{"mkfs.xfs", "-q", "-f", "-p", dir_ / (name + ".proto")};
            // One option set per name; "v5" adds none and gets what mkfs.xfs does by default.
            if (name == "v4") argv.insert(argv.end(), {"-m", "crc=0"});
            if (name == "rmap") argv.insert(argv.end(), {"-m", "rmapbt=1"});
            if (name == "realtime") {
                // The realtime section lives on a device of its own, here a second sparse file.
                // DropsOnlyFreeBlocksOfImagesMadeByItsTools builds the same path to hand it to
                // xfs_repair, so the name has to match there.
                test::write_sparse(dir_ / "realtime.rt", 16 * MIB);
                argv.insert(argv.end(), {"-r", "rtdev=" + (dir_ / "realtime.rt")});
            }
            argv.push_back(path);
            checked(argv);
        } else if (name == "wide-directory-blocks") {
            // Directory blocks of four filesystem blocks, in block and in
            // node form, through the kernel.
            checked({"mkfs.xfs", "-q", "-f", "-n", "size=16384", path});
            through_kernel(path, "rw", [&](const std::string &mnt) {
                // Sixty entries for the block form and two thousand for the node form, with files
                // of 10 to 309 bytes.
                for (const auto &[dir, count] : {std::pair<const char *, int>{"/few", 60}, {"/many", 2000}}) {
                    std::filesystem::create_directory(mnt + dir);
                    for (int i = 0; i < count; ++i) {
                        const std::string file = std::string(dir) + "/entry-" + std::to_string(i);
                        contents[file] = test::random_bytes(static_cast<size_t>(10 + i % 300), 5000 + i);
                        test::write_file(mnt + file, contents[file]);
                    }
                }
                sync_fs(mnt);
                // Removes 667 of the 2000, leaving gaps between the entries of the directory's
                // blocks that a reader has to step over.
                for (int i = 0; i < 2000; i += 3) {
                    std::filesystem::remove(mnt + "/many/entry-" + std::to_string(i));
                    contents.erase("/many/entry-" + std::to_string(i));
                }
                // Taken from contents after the deletions, so it lists the files still there.
                for (const auto &[file, bytes] : contents) kept.push_back(file);
            });
        } else if (name == "forms") {
            make_forms(path, kept, contents);
        } else if (name == "lost-agf" || name == "lost-agf-rmap") {
            make_lost_agf(path, name == "lost-agf-rmap", kept, contents);
        } else if (name == "later-cycle") {
            // A log whose head is on its third pass, the rest of it on the
            // second: what a log looks like once it has wrapped.
            copy_of(image("rmap"), path);
            // image("rmap") has just filled this entry. The files and their places are those of
            // that image; only its log is rewritten next. contents stays empty for this image.
            kept = kept_["rmap"];
            db(path, {"logformat -c 3"}, true);
        } else {
            throw std::runtime_error("no image " + name);
        }
    }

    // Every form that a fork and a directory take, through the kernel:
    // short-form, block and leaf directories, local and remote symlinks, a
    // hole, an unwritten extent, a b-tree data fork, an attribute fork of
    // extents, a reflinked copy; some files deleted.
    static void make_forms(const std::string &path, std::vector<std::string> &kept,
                           std::map<std::string, std::string> &contents) {
        // No reverse map: nothing but the files' own maps knows their blocks.
        checked({"mkfs.xfs", "-q", "-f", "-m", "rmapbt=0", path});
        through_kernel(path, "rw", [&](const std::string &mnt) {
            // Writes a file and notes its bytes and path together. /sparse, /btree and /reflinked
            // are not written in one piece and note theirs by hand.
            const auto file = [&](const std::string &name, std::string bytes) {
                test::write_file(mnt + name, bytes);
                contents[name] = std::move(bytes);
                kept.push_back(name);
            };
            int seed = 1000;
            // The counts choose the directory's form: 3 entries fit in the inode, 40 in one
            // directory block, 700 need leaf blocks. ReadsEveryFileThroughItsOwnMaps asserts the
            // last two, so change them together.
            for (const auto &[dir, count] :
                 {std::pair<const char *, int>{"/small", 3}, {"/block", 40}, {"/leaf", 700}}) {
                std::filesystem::create_directory(mnt + dir);
                for (int i = 0; i < count; ++i)
                    file(std::string(dir) + "/file-with-a-longer-name-" + std::to_string(i),
                         test::random_bytes(static_cast<size_t>(100 + 37 * i), ++seed));
            }
            // Short enough to stay in the inode. The links go neither into kept nor into contents;
            // the test that reads them holds the targets itself.
            std::filesystem::create_symlink("small/file-with-a-longer-name-0", mnt + "/link");
            // 600 bytes do not fit in a default inode of 512, so this target gets a block of its
            // own.
            std::filesystem::create_symlink(std::string(600, 'l'), mnt + "/long-link");
            // What the file should read as: 64 KiB of data, zeros up to 10 MiB, then 4 KiB of
            // data. Only the two ends are written to disk, so it holds 16 + 1 = 17 blocks of 4
            // KiB, the number that the refusal of the cut-off map quotes.
            std::string sparse = test::random_bytes(65536, 7);
            sparse.resize(10 * MIB, '\0');
            sparse += test::random_bytes(4096, 8);
            test::write_file(mnt + "/sparse", sparse.substr(0, 65536));
            test::write_at(mnt + "/sparse", sparse.substr(10 * MIB), 10 * MIB);
            contents["/sparse"] = sparse;
            kept.push_back("/sparse");
            file("/unwritten", test::random_bytes(4096, 9));
            // -k keeps the size at 4096 while 1 MiB is allotted, so the map runs past the end of
            // the file with blocks never written. The bytes noted for the file stay right.
            checked({"xfs_io", "-c", "falloc -k 0 1m", mnt + "/unwritten"});
            // 800 KiB is 200 blocks of 4 KiB. Punching out blocks 1, 3, ... 199 leaves 100 extents
            // of one block; at 16 bytes each they need 1600 bytes, more than the inode has, so the
            // map turns into a b-tree.
            std::string btree = test::random_bytes(800 * 1024, 10);
            test::write_file(mnt + "/btree", btree);
            std::vector<std::string> punch{"xfs_io"};
            for (int i = 1; i < 200; i += 2) {
                punch.insert(punch.end(), {"-c", "fpunch " + std::to_string(i * 4) + "k 4k"});
                // The same hole in the expected bytes: a punched block reads as zeros.
                std::fill_n(btree.begin() + i * 4096, 4096, '\0');
            }
            punch.push_back(mnt + "/btree");
            checked(punch);
            contents["/btree"] = btree;
            kept.push_back("/btree");
            file("/attr", test::random_bytes(5000, 11));
            // A value too large for the inode, which moves the attributes out into blocks.
            const std::string value = test::random_bytes(3000, 12);
            if (setxattr((mnt + "/attr").c_str(), "user.big", value.data(), value.size(), 0) != 0)
                throw std::runtime_error("setxattr failed");
            // After the punching, so that it shares the blocks and holes of /btree as they end up.
            // Freeing blocks of the copy therefore also frees blocks that /btree maps, and that is
            // the name the refusal gives.
            checked({"cp", "--reflink=always", mnt + "/btree", mnt + "/reflinked"});
            contents["/reflinked"] = btree;
            kept.push_back("/reflinked");
            sync_fs(mnt);
            // 234 of the 700 go. Each path was noted by file() above, so find cannot come back
            // with end(), which erase must not be given.
            for (int i = 0; i < 700; i += 3) {
                const std::string gone = "/leaf/file-with-a-longer-name-" + std::to_string(i);
                std::filesystem::remove(mnt + gone);
                contents.erase(gone);
                kept.erase(std::find(kept.begin(), kept.end(), gone));
            }
        });
    }

    // A lost write of AG 0's AGF, free list and free-space roots (and its
    // reverse map's root): written back as mkfs.xfs left them after files
    // were written through the kernel.
    static void make_lost_agf(const std::string &path, bool rmap, std::vector<std::string> &kept,
                              std::map<std::string, std::string> &contents) {
        std::vector<std::string> argv{"mkfs.xfs", "-q", "-f"};
        if (rmap) argv.insert(argv.end(), {"-m", "rmapbt=1"});
        argv.push_back(path);
        checked(argv);
        const Geometry geo = geometry(path);
        // Read before the mount: these are the roots as mkfs.xfs placed them, and the blocks to
        // put back are looked up by them.
        const std::string agf = db(path, {"agf 0", "p"});
        // Group 0 starts at byte 0 with 512-byte sectors. The AGI in the sector between these two
        // is left out, so the inodes stay as the kernel wrote them and contradict the older free
        // space.
        std::vector<off_t> saved_at{512, 1536};  // the AGF's and the AGFL's sectors
        std::vector<size_t> saved_size{512, 512};
        for (const char *root : rmap ? std::vector<const char *>{"bnoroot", "cntroot", "rmaproot"}
                                     : std::vector<const char *>{"bnoroot", "cntroot"}) {
            saved_at.push_back(geo.byte(0, field(agf, root)));
            saved_size.push_back(geo.blocksize);
        }
        std::vector<std::string> saved;
        // Has to come before the mount, which changes these blocks.
        const test::FileBytes fresh(path);
        for (size_t i = 0; i < saved_at.size(); ++i) {
            saved.emplace_back(saved_size[i], '\0');
            fresh.read(saved_at[i], saved.back().data(), saved_size[i]);
        }
        through_kernel(path, "rw", [&](const std::string &mnt) {
            std::filesystem::create_directory(mnt + "/d");
            for (int i = 0; i < 30; ++i) {
                const std::string file = (i % 2 ? "/d/" : "/") + std::to_string(i);
                contents[file] = test::random_bytes(static_cast<size_t>(i + 1) * 40 * 1024, 300 + i);
                test::write_file(mnt + file, contents[file]);
            }
            sync_fs(mnt);
            // Eight files go, those whose number divides by four. The 22 left hold blocks that the
            // AGF put back below still counts as free.
            for (int i = 0; i < 30; ++i) {
                const std::string file = (i % 2 ? "/d/" : "/") + std::to_string(i);
                if (i % 4 == 0) {
                    std::filesystem::remove(mnt + file);
                    contents.erase(file);
                } else {
                    kept.push_back(file);
                }
            }
        });
        // Written once through_kernel has unmounted. Earlier, the kernel would have written its
        // own newer copies over them.
        for (size_t i = 0; i < saved.size(); ++i) test::write_at(path, saved[i], saved_at[i]);
    }

    test::TempDir dir_;
    // Name to path. An entry means that the image is finished.
    std::map<std::string, std::string> made_;
    std::map<std::string, std::vector<std::string>> kept_;
    std::map<std::string, std::map<std::string, std::string>> contents_;
};

// The reader's unused ranges on image against xfs_db: each is free by its
// freesp; together they are all it counts as free but the free list; no
// block of a kept file is among them.
void check_against_xfs_db(const std::string &image, const std::vector<std::string> &kept, const std::string &note,
                          std::vector<std::string> repair_options = {}) {
    // xfs_repair -n changes nothing and exits with 0 on a consistent filesystem. The comparison
    // below means something only if the image itself is sound. A failed ASSERT leaves this
    // function alone, and the calling loop goes on to its next image.
    std::vector<std::string> repair_argv{"xfs_repair", "-n"};
    repair_argv.insert(repair_argv.end(), repair_options.begin(), repair_options.end());
    repair_argv.push_back(image);
    test::Result repair = test::run(repair_argv);
    ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
    // xfs_repair prints ALERT when it finds changes in the log that were not replayed; the
    // structures it then checks would be out of date.
    ASSERT_EQ((repair.out + repair.err).find("ALERT"), std::string::npos) << repair.out << repair.err;
    const Geometry geo = geometry(image);
    // not_inspected is compared whole: an empty note means that the reader claims to have looked
    // at everything.
    const img::fs::Usage usage = img::fs::xfs_usage(test::FileBytes(image));
    EXPECT_EQ(usage.not_inspected, note);
    const std::vector<Span> free = free_by_db(image, geo);
    // end is where the last range stopped. A start not below it shows that the ranges are sorted
    // and apart, which also makes total count no byte twice.
    off_t total = 0, end = 0;
    for (const img::fs::Range &range : usage.unused) {
        EXPECT_GE(range.start, end);
        EXPECT_GT(range.length, 0);
        EXPECT_EQ(range.start % static_cast<off_t>(geo.blocksize), 0);
        EXPECT_TRUE(inside(free, range)) << "bytes " << range.start << " + " << range.length << " are not free";
        total += range.length;
        end = range.start + range.length;
    }
    off_t free_total = 0;
    for (const Span &span : free) free_total += span.length;
    // With the ranges apart and each inside free space, an exact sum means that no free extent was
    // overlooked.
    EXPECT_EQ(total, static_cast<off_t>(agf_free_blocks(image, geo) * geo.blocksize));
    // freesp also counts the free lists, so free_total may be the larger, but by no more than one
    // part in a hundred: of 80000 blocks free by xfs_db, the reader must find at least 79200.
    EXPECT_GE(total * 100, free_total * 99);
    const std::vector<Span> files = file_extents(image, geo, kept);
    // At least one extent per file. Without this, a bmap that printed nothing would leave the loop
    // below empty and the check would pass.
    EXPECT_GE(files.size(), kept.size());
    for (const Span &file : files)
        EXPECT_FALSE(overlaps(usage.unused, file)) << "a kept file's bytes " << file.start << " + " << file.length;
}

// Runs without root: mkfs.xfs and xfs_db build these images, with no mount.
TEST(XfsTest, DropsOnlyFreeBlocksOfImagesMadeByItsTools) {
    struct Case {
        const char *image;
        const char *note;
        std::vector<std::string> repair_options;
    };
    // The path alone; the file appears when make builds the "realtime" image, which happens before
    // xfs_repair is given the path.
    const std::string realtime = Images::get().dir() / "realtime.rt";
    for (const Case &c : {Case{"fresh", "", {}}, Case{"rmap", "", {}}, Case{"v4", "", {}}, Case{"later-cycle", "", {}},
                          Case{"realtime", "xfs: realtime section not inspected", {"-r", realtime}}}) {
        SCOPED_TRACE(c.image);
        const std::string &image = Images::get().image(c.image);
        check_against_xfs_db(image, Images::get().kept(c.image), c.note, c.repair_options);
    }
}

TEST(XfsTest, DropsOnlyFreeBlocksOfImagesFilledThroughTheKernel) {
    // Comes before the first call of image(), which would try to mount.
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    const std::string &fragmented = Images::get().image("fragmented");
    // The tree walks are worth little on single blocks.
    const std::string agf = db(fragmented, {"agf 0", "p"});
    ASSERT_GE(field(agf, "bnolevel"), 2u);
    ASSERT_GE(field(agf, "cntlevel"), 2u);
    ASSERT_GE(field(agf, "rmaplevel"), 2u);
    for (const char *name : {"filled", "fragmented"}) {
        SCOPED_TRACE(name);
        // The two arguments may be evaluated in either order. That is harmless, as kept() returns
        // a reference to the vector that image() fills, and it is read inside the call.
        check_against_xfs_db(Images::get().image(name), Images::get().kept(name), "");
    }
}

// What the reader does not support is no refusal: the note says why, and no range is reported as
// unused, so the whole image is kept.
TEST(XfsTest, KeepsWholeWhatItCannotRead) {
    const std::string &rmap = Images::get().image("rmap");
    // The new bit is added to those already set, so that the note has exactly one unknown feature
    // to name, 0x1000.
    const uint64_t incompat = field(db(rmap, {"sb 0", "p features_incompat"}), "features_incompat");
    struct Case {
        const char *name;
        std::vector<std::string> commands;
        const char *note;
    };
    for (const Case &c : {Case{"a log on another device", {"sb 0", "write -d logstart 0"}, "log is on another device"},
                          Case{"a feature that it does not know",
                               {"sb 0", "write -d features_incompat " + std::to_string(incompat | 0x1000)},
                               "incompatible features 0x1000 not understood"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string image = copy_of(rmap, dir / "xfs.img");
        db(image, c.commands, true);
        const img::fs::Usage usage = img::fs::xfs_usage(test::FileBytes(image));
        EXPECT_NE(usage.not_inspected.find(c.note), std::string::npos) << usage.not_inspected;
        EXPECT_TRUE(usage.unused.empty());
    }
}

// Asks that the reader refuse image with a message that contains rule. An exception of another
// type is not caught here and fails the test. fsck true also asks for the advice at the end; false
// leaves the ending unchecked. length, if given, cuts the region short of the file's end.
void expect_refused(const std::string &image, const std::string &rule, bool fsck, off_t length = -1) {
    try {
        img::fs::xfs_usage(test::FileBytes(image, 0, length));
        ADD_FAILURE() << "not refused: " << rule;
    } catch (const img::fs::Refused &refused) {
        const std::string message = refused.what();
        EXPECT_EQ(message.rfind("xfs: ", 0), 0u) << message;
        EXPECT_NE(message.find(rule), std::string::npos) << message;
        if (fsck) {
            EXPECT_TRUE(message.ends_with(": run its fsck first")) << message;
        }
    }
}

TEST(XfsTest, RefusesALogThatNeedsRecovery) {
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    const std::string recovery = "its log needs recovery";
    const std::string advice = "mount and unmount it, or run xfs_repair";
    {
        SCOPED_TRACE("shut down with transactions in its log");
        test::TempDir dir;
        const std::string image = copy_of(Images::get().image("filled"), dir / "xfs.img");
        through_kernel(image, "rw", [&](const std::string &mnt) {
            test::write_file(mnt + "/late", test::random_bytes(100000, 7));
            // Puts /late on disk first, so that the deletion after it is what remains in the log.
            sync_fs(mnt);
            std::filesystem::remove(mnt + "/b/2");
            // -f writes the log out before the shutdown, so the deletion is recorded there but not
            // yet in the metadata it changes. The unmount that follows can add no unmount record.
            checked({"xfs_io", "-x", "-c", "shutdown -f", mnt});
        });
        // Not checked(), since a non-zero exit is acceptable here. The message looked for next
        // proves that the log really is dirty and the setup worked.
        test::Result repair = test::run({"xfs_repair", "-n", image});
        ASSERT_NE((repair.out + repair.err).find("metadata changes in a log"), std::string::npos)
            << repair.out << repair.err;
        expect_refused(image, recovery, false);
        expect_refused(image, advice, false);
    }

    // The unmount record that the kernel wrote last, from xfs_logprint.
    const std::string &filled = Images::get().image("filled");
    const std::string print = checked({"xfs_logprint", "-d", filled}).out;
    // Finds log records with a single operation in the first cycle. The loop keeps the last one
    // printed, which is the kernel's unmount record; mkfs.xfs wrote one of its own before it.
    int64_t last = -1;
    const std::regex header("(\\d+) HEADER Cycle 1 tail \\S+ len +\\d+ ops 1\n");
    for (auto it = std::sregex_iterator(print.begin(), print.end(), header); it != std::sregex_iterator(); ++it)
        last = std::stoll((*it)[1].str());
    // Rules out both no match, which leaves -1, and the record at the very start of the log.
    ASSERT_GT(last, 0) << print;
    // xfs_logprint counts in units of 512 bytes from the start of the log.
    const off_t record = geometry(filled).log() + last * 512;
    struct Damage {
        const char *name;
        off_t at;
        std::string bytes;
        const char *rule;
    };
    for (const Damage &d : {
             // The record is a header sector and then its data: record + 512 is the operation,
             // whose flags are its tenth byte, and record + 1024 the first sector after the
             // record. A sector's first word tells the pass it was written in, so a big-endian 1
             // there looks like a write of this pass. The lengths are given because the strings
             // contain null bytes.
             Damage{"its unmount flag cleared", record + 512 + 9, std::string(1, '\0'), "not an unmount record"},
             Damage{"an unmount record that claims a second operation", record + 40, std::string("\0\0\0\2", 4),
                    "not an unmount record but 2 operations"},
             Damage{"a later write just after it", record + 1024, std::string("\0\0\0\1", 4),
                    "does not end at the head"},
             Damage{"a write in flight past the head", record + 4096, std::string("\0\0\0\1", 4),
                    "not one pass after another"},
             Damage{"a log that holds nothing", geometry(filled).log(), std::string(512, '\0'), "holds no record"},
         }) {
        SCOPED_TRACE(d.name);
        test::TempDir dir;
        const std::string image = copy_of(filled, dir / "xfs.img");
        test::write_at(image, d.bytes, d.at);
        expect_refused(image, recovery, false);
        expect_refused(image, d.rule, false);
    }
}

// Damage for a copy of an image: xfs_db commands (with the values they need
// read from the copy first), or bytes written by hand.
using Damage = std::function<void(const std::string &image)>;

// The function runs when the damage is applied, so it reads its values from the copy about to be
// changed. Reading is finished before the first write, and the writes then share one xfs_db
// session.
Damage by_xfs_db(std::function<std::vector<std::string>(const std::string &image)> commands) {
    return [commands](const std::string &image) { db(image, commands(image), true); };
}

// Damage that needs nothing from the image first. Here "write -d" stores a value that xfs_db would
// reject and still renews the CRC, so the reader gets past the checksum to the rule being tested;
// "write -c" leaves the CRC wrong on purpose.
Damage commands(std::vector<std::string> list) {
    return by_xfs_db([list](const std::string &) { return list; });
}

// Goes around xfs_db, so no CRC is renewed. On a v5 image any such change to the superblock shows
// up as a bad checksum; on v4, which has none, the reader gets to the value itself.
Damage bytes_at(off_t at, std::string bytes) {
    return [at, bytes](const std::string &image) { test::write_at(image, bytes, at); };
}

// XFS keeps its numbers big-endian on disk: 3000 becomes 00 00 0b b8. The length is passed because
// the first bytes may be null.
std::string be32(uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// A by-block leaf of AG 0 below a node, its second record one block longer:
// the block after it becomes free in that tree alone.
std::vector<std::string> longer_by_block_record(const std::string &image) {
    // ptrs[2] is the second leaf below the root, so the tree must have two levels, as in
    // "fragmented". A single record is printed: at(0) is that record and at(1) its block count.
    const auto records = entries(db(image, {"agf 0", "addr bnoroot", "addr ptrs[2]", "p recs[2]"}));
    return {"agf 0", "addr bnoroot", "addr ptrs[2]",
            "write -d recs[2].blockcount " + std::to_string(records.at(0).at(1) + 1)};
}

// The by-block tree's longest extent of AG 0 one block shorter: its last
// block stays free in the by-size tree alone.
std::vector<std::string> shorter_by_block_record(const std::string &image) {
    const auto records = entries(db(image, {"agf 0", "addr bnoroot", "p recs"}));
    // The longest has a block to spare, where an extent of one block would shrink to nothing. Here
    // the root is itself the leaf that holds the records.
    const auto longest = std::max_element(records.begin(), records.end(),
                                          [](const auto &a, const auto &b) { return a.at(1) < b.at(1); });
    return {"agf 0", "addr bnoroot",
            "write -d recs[" + std::to_string(longest - records.begin() + 1) + "].blockcount " +
                std::to_string(longest->at(1) - 1)};
}

// The free extent that follows a file's data in AG 0 taken one block back
// into it, in both trees and the AGF alike: only the reverse map knows.
std::vector<std::string> free_block_with_an_owner(const std::string &image) {
    const auto by_block = entries(db(image, {"agf 0", "addr bnoroot", "p recs"}));
    const auto by_size = entries(db(image, {"agf 0", "addr cntroot", "p recs"}));
    const auto owned = entries(db(image, {"agf 0", "addr rmaproot", "p recs"}));
    const std::string agf = db(image, {"agf 0", "p"});
    for (const auto &rmap : owned) {
        if (rmap.at(2) <= 0) continue;  // the AG's own metadata
        // Matches a free extent that begins at the block where the owned one ends. Owned 100 + 20
        // with free 120 + 500 becomes free 119 + 501: block 119 now has an owner and is free too.
        const auto after = [&](const auto &r) { return r.at(0) == rmap.at(0) + rmap.at(1); };
        const auto b = std::find_if(by_block.begin(), by_block.end(), after);
        // The same extent sits at another index in the by-size tree, so it is looked up there
        // separately.
        const auto s = std::find_if(by_size.begin(), by_size.end(), after);
        if (b == by_block.end() || s == by_size.end()) continue;
        const std::string start = std::to_string(b->at(0) - 1), count = std::to_string(b->at(1) + 1);
        std::vector<std::string> list{
            "agf 0",
            "addr bnoroot",
            "write -d recs[" + std::to_string(b - by_block.begin() + 1) + "].startblock " + start,
            "write -d recs[" + std::to_string(b - by_block.begin() + 1) + "].blockcount " + count,
            "agf 0",
            "addr cntroot",
            "write -d recs[" + std::to_string(s - by_size.begin() + 1) + "].startblock " + start,
            "write -d recs[" + std::to_string(s - by_size.begin() + 1) + "].blockcount " + count,
            "agf 0",
            "write -d freeblks " + std::to_string(field(agf, "freeblks") + 1)};
        // If this was the group's longest extent, the AGF's figure has to grow with it, or the
        // counts would disagree before the reverse map is consulted.
        if (static_cast<uint64_t>(b->at(1)) == field(agf, "longest")) list.push_back("write -d longest " + count);
        return list;
    }
    throw std::runtime_error("no free extent after a file's data in AG 0");
}

// The only free extent of AG 0 moved, in both trees and the AGF alike, to
// count blocks at the block that block_of reads: where the AG's own
// metadata is.
Damage free_extent_moved(std::function<uint64_t(const std::string &image)> block_of, int count) {
    return by_xfs_db([block_of, count](const std::string &image) {
        // One record is rewritten and the AGF's totals are set to its size, which adds up only if
        // it is the sole extent.
        if (entries(db(image, {"agf 0", "addr bnoroot", "p recs"})).size() != 1)
            throw std::runtime_error("AG 0 has more than one free extent");
        const std::string start = std::to_string(block_of(image));
        std::vector<std::string> list;
        // "agf 0" is repeated for each tree, because "addr" has moved the position away from the
        // AGF and the next root is looked up from there.
        for (const char *tree : {"addr bnoroot", "addr cntroot"})
            list.insert(list.end(), {"agf 0", tree, "write -d recs[1].startblock " + start,
                                     "write -d recs[1].blockcount " + std::to_string(count)});
        list.insert(list.end(), {"agf 0", "write -d freeblks " + std::to_string(count),
                                 "write -d longest " + std::to_string(count)});
        return list;
    });
}

uint64_t by_block_root(const std::string &image) { return field(db(image, {"agf 0", "p bnoroot"}), "bnoroot"); }

// flfirst is an index into the free list, not a block number: with flfirst 1 the block is the
// value of bno[1]. The brackets are plain for xfs_db and escaped for field's regular expression.
uint64_t first_on_free_list(const std::string &image) {
    const std::string first = std::to_string(field(db(image, {"agf 0", "p flfirst"}), "flfirst"));
    return field(db(image, {"agfl 0", "p bno[" + first + "]"}), "bno\\[" + first + "\\]");
}

TEST(XfsTest, RefusesMetadataThatDisagrees) {
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    struct Case {
        const char *name;
        const char *image;
        Damage damage;
        const char *rule;
        bool fsck = true;
        off_t length = -1;
    };
    // Each case breaks one rule and leaves the rest agreeing, so that the refusal is for the rule
    // named. Cases that overwrite superblock values by hand use v4, apart from the one about the
    // superblock's CRC itself.
    const std::vector<Case> cases = {
        {"a by-block record longer than its by-size twin", "fragmented", by_xfs_db(longer_by_block_record),
         "is free in the by-block tree but not in the by-size tree"},
        {"a by-block record shorter than its by-size twin", "rmap", by_xfs_db(shorter_by_block_record),
         "is free in the by-size tree but not in the by-block tree"},
        {"the same on v4", "v4", by_xfs_db(shorter_by_block_record),
         "is free in the by-size tree but not in the by-block tree"},
        {"a free block that the reverse map gives an owner", "rmap", by_xfs_db(free_block_with_an_owner),
         "has an owner in the reverse map"},
        {"a free extent over the by-block tree's root", "v4", free_extent_moved(by_block_root, 1),
         "is free in both trees but holds a block of its trees"},
        {"a free extent over the free list", "v4", free_extent_moved(first_on_free_list, 2),
         "is free in both trees but holds a block of its free list"},
        {"a node pointing back at a block it reached before", "fragmented", by_xfs_db([](const std::string &image) {
             // children.at(1) is ptrs[2]; written into ptrs[3], it makes the third child the
             // second one again.
             const auto children = pointers(db(image, {"agf 0", "addr bnoroot", "p ptrs"}));
             return std::vector<std::string>{"agf 0", "addr bnoroot",
                                             "write -d ptrs[3] " + std::to_string(children.at(1))};
         }),
         "reached before"},
        {"two trees that share a root", "rmap", by_xfs_db([](const std::string &image) {
             return std::vector<std::string>{
                 "agf 0", "write -d cntroot " + std::to_string(field(db(image, {"agf 0", "p bnoroot"}), "bnoroot"))};
         }),
         "reached before"},
        {"a node key that its child does not begin with", "fragmented",
         commands({"agf 0", "addr bnoroot", "write -d keys[2].startblock 3"}), "does not begin with its parent's key"},
        {"a free extent past its allocation group", "rmap",
         commands({"agf 0", "addr bnoroot", "write -d recs[1].blockcount 4000000"}), "holds 4000000 blocks"},
        {"a sibling that is not the next block of its level", "fragmented",
         commands({"agf 0", "addr bnoroot", "addr ptrs[2]", "write -d rightsib 5"}), "siblings"},
        {"a root past its allocation group", "rmap", commands({"agf 0", "write -d bnoroot 4000000000"}), "outside it"},
        {"more records than a block holds", "rmap", commands({"agf 0", "addr bnoroot", "write -d numrecs 60000"}),
         "holds 60000 records"},
        {"more levels than any tree has", "rmap", commands({"agf 0", "write -d bnolevel 40"}), "has 40 levels"},
        {"a free count that the trees do not add up to", "rmap", by_xfs_db([](const std::string &image) {
             return std::vector<std::string>{
                 "agf 0",
                 "write -d freeblks " + std::to_string(field(db(image, {"agf 0", "p freeblks"}), "freeblks") + 1)};
         }),
         "where its AGF counts"},
        {"a free list longer than its sector", "rmap", commands({"agf 0", "write -d flcount 500"}),
         "free list does not hold together"},
        {"a block whose CRC does not match", "rmap",
         commands({"agf 0", "addr bnoroot", "write -c recs[1].blockcount 2"}), "CRC that does not match"},
        {"a superblock whose CRC does not match", "rmap", bytes_at(108, "changed"), "superblock's CRC does not match"},
        {"a block size that is not a power of two", "v4", bytes_at(4, be32(3000)), "block size of 3000", false},
        {"no allocation group", "v4", bytes_at(88, be32(0)), "0 allocation groups", false},
        {"a region shorter than the filesystem", "rmap", [](const std::string &) {}, "do not fit in the region", false,
         IMAGE_SIZE - MIB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A fresh copy per case, so that damage neither adds up nor gets into the shared image.
        const std::string image = copy_of(Images::get().image(c.image), dir / "xfs.img");
        c.damage(image);
        expect_refused(image, c.rule, c.fsck, c.length);
    }
}

// What the walk from the root finds through the file-level reader: each
// regular file's bytes, read through its extents, and each link's target.
struct Found {
    // Keyed by the path from the root with a leading slash, as in Images::contents, so that the
    // two maps can be compared directly.
    std::map<std::string, std::string> files, links;
};

Found walk_files(const std::string &image) {
    const test::FileBytes bytes(image);
    const img::fs::XfsFiles files(bytes);
    Found found;
    // A std::function because the lambda calls itself. It has no guard against a directory that
    // leads back to an earlier one, so it is meant for sound images.
    const std::function<void(uint64_t, const std::string &)> walk = [&](uint64_t directory, const std::string &path) {
        for (const img::fs::DirectoryEntry &e : files.entries(directory)) {
            const std::string name = path + "/" + e.name;
            const img::fs::XfsInode inode = files.inode(e.inode);
            // The type is recorded twice, in the directory entry and in the inode, and the reader
            // has to report the same from both.
            EXPECT_EQ(inode.type, e.type) << name;
            if (e.type == img::fs::FileType::directory) {
                walk(e.inode, name);
            } else if (e.type == img::fs::FileType::symlink) {
                found.links[name] = files.symlink_target(e.inode);
            } else if (e.type == img::fs::FileType::regular) {
                // Starts as zeros over the file's whole size, so holes and unwritten extents need
                // no code of their own.
                std::string bytes_read(inode.size, '\0');
                for (const img::fs::FileExtent &x : files.extents(e.inode)) {
                    // Unwritten blocks hold leftovers on disk but read as zeros. Extents may also
                    // begin past the file's end, as those of /unwritten do, and would be copied
                    // outside the buffer.
                    if (x.unwritten || x.offset >= inode.size) continue;
                    // The last block is usually only partly used: for a file of 5000 bytes in an
                    // extent of 8192, 5000 are read.
                    const size_t count = std::min<uint64_t>(x.place.length, inode.size - x.offset);
                    bytes.read(x.place.start, bytes_read.data() + x.offset, count);
                }
                found.files[name] = std::move(bytes_read);
            }
        }
    };
    walk(files.root(), "");
    return found;
}

TEST(XfsTest, ReadsEveryFileThroughItsOwnMaps) {
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    // The forms are there: a b-tree fork, and directories in block and in
    // leaf form (a leaf block at 32 GiB).
    const std::string &forms = Images::get().image("forms");
    ASSERT_NE(db(forms, {"path /btree", "p core.format"}).find("3 (btree)"), std::string::npos);
    // The file block at which a directory's leaf blocks start: 2^35 / 4096 = 8388608. /leaf must
    // map something there and /block must not, while the extents format shows that /block has left
    // the inode.
    const uint64_t leaf_block = (uint64_t{1} << 35) / geometry(forms).blocksize;
    ASSERT_NE(db(forms, {"path /leaf", "bmap"}).find("offset " + std::to_string(leaf_block)), std::string::npos);
    ASSERT_EQ(db(forms, {"path /block", "bmap"}).find("offset " + std::to_string(leaf_block)), std::string::npos);
    ASSERT_NE(db(forms, {"path /block", "p core.format"}).find("2 (extents)"), std::string::npos);
    // The base-2 logarithm of filesystem blocks to a directory block: 2 stands for four.
    ASSERT_EQ(field(db(Images::get().image("wide-directory-blocks"), {"sb 0", "p dirblklog"}), "dirblklog"), 2u);
    for (const char *name : {"v4", "v5", "filled", "fragmented", "forms", "wide-directory-blocks"}) {
        SCOPED_TRACE(name);
        const std::string &image = Images::get().image(name);
        const Found found = walk_files(image);
        EXPECT_EQ(found.files.size(), Images::get().contents(name).size());
        // EXPECT_TRUE on the comparison, because EXPECT_EQ would print megabytes of file contents
        // on failure.
        EXPECT_TRUE(found.files == Images::get().contents(name));
        if (std::string(name) == "forms") {
            const std::map<std::string, std::string> links{{"/link", "small/file-with-a-longer-name-0"},
                                                           {"/long-link", std::string(600, 'l')}};
            EXPECT_EQ(found.links, links);
        }
        // The places, against xfs_db's block maps.
        const test::FileBytes bytes(image);
        const img::fs::XfsFiles files(bytes);
        const Geometry geo = geometry(image);
        for (const char *wanted : {"/btree", "/unwritten", "/sparse", "/f3", "/a/5"}) {
            const std::string path = wanted;
            // Each of these paths exists on some of the images only: /f3 on v4 and v5, /a/5 on
            // "filled", the others on "forms".
            if (!Images::get().contents(name).count(path)) continue;
            uint64_t inode = files.root();
            std::stringstream parts(path.substr(1));
            // Follows the path one name at a time: for /a/5 from the root to a, then to 5.
            // Assigning inode inside the loop over the entries is fine, as the list being walked
            // was fetched before the loop began.
            for (std::string part; std::getline(parts, part, '/');)
                for (const img::fs::DirectoryEntry &e : files.entries(inode))
                    if (e.name == part) inode = e.inode;
            std::vector<Span> places;
            for (const img::fs::FileExtent &x : files.extents(inode)) places.push_back({x.place.start, x.place.length});
            const std::vector<Span> expected = file_extents(image, geo, {path});
            // An ASSERT, because the loop below indexes both vectors by the size of one.
            ASSERT_EQ(places.size(), expected.size()) << path;
            for (size_t i = 0; i < places.size(); ++i) {
                EXPECT_EQ(places[i].start, expected[i].start) << path;
                EXPECT_EQ(places[i].length, expected[i].length) << path;
            }
        }
    }
}

// A stretch of AG ag's blocks added to its free space: to both trees (each
// a single leaf), sorted, and to the AGF's counts, so that all three agree.
std::vector<std::string> add_free_extent(const std::string &image, uint64_t ag, uint64_t start, uint64_t count) {
    const std::string a = "agf " + std::to_string(ag);
    const std::string agf = db(image, {a, "p"});
    // "addr bnoroot" must land on the leaf itself. In a deeper tree it would be a node, which has
    // no records to rewrite.
    if (field(agf, "bnolevel") != 1 || field(agf, "cntlevel") != 1)
        throw std::runtime_error("the free-space trees are not single leaves");
    std::vector<std::string> list;
    for (const char *tree : {"bnoroot", "cntroot"}) {
        auto records = entries(db(image, {a, std::string("addr ") + tree, "p recs"}));
        records.push_back({static_cast<int64_t>(start), static_cast<int64_t>(count)});
        // By-block order goes by start, by-size order by length and then start. Adding 10 + 20 to
        // 100 + 50 and 300 + 20 gives 10, 100, 300 in the first tree and 10, 300, 100 in the
        // second.
        std::sort(records.begin(), records.end(), [&](const auto &x, const auto &y) {
            return tree == std::string("bnoroot") ? x[0] < y[0]
                                                  : std::make_pair(x[1], x[0]) < std::make_pair(y[1], y[0]);
        });
        // The count is raised first, so that the new last record exists when it is written by
        // name.
        list.insert(list.end(), {a, std::string("addr ") + tree, "write -d numrecs " + std::to_string(records.size())});
        // All records are written again, since the new one may push those after it along by one.
        for (size_t i = 0; i < records.size(); ++i) {
            const std::string r = "recs[" + std::to_string(i + 1) + "].";
            list.push_back("write -d " + r + "startblock " + std::to_string(records[i][0]));
            list.push_back("write -d " + r + "blockcount " + std::to_string(records[i][1]));
        }
    }
    list.insert(list.end(), {a, "write -d freeblks " + std::to_string(field(agf, "freeblks") + count),
                             "write -d longest " + std::to_string(std::max(field(agf, "longest"), count))});
    return list;
}

// A stretch that something reaches: AG, block and count.
struct Stretch {
    // The block is counted from the start of its group, as the free-space trees do, not from the
    // start of the filesystem.
    uint64_t ag = 0, block = 0, count = 0;
};
using Finder = std::function<Stretch(const std::string &image)>;

// The first extent of a file's data (or attribute) fork, by xfs_db's bmap,
// or its last half; or the fork's last extent.
Finder fork_of(const std::string &path, bool attr = false, bool last_half = false, bool last = false) {
    return [=](const std::string &image) {
        const std::string out = db(image, {"path " + path, attr ? "bmap -a" : "bmap"});
        const std::regex extent("\\((\\d+)/(\\d+)\\) count (\\d+)");
        // The matches point into out, so they serve within this call alone; the numbers are copied
        // into the Stretch before it ends.
        const std::vector<std::smatch> found(std::sregex_iterator(out.begin(), out.end(), extent),
                                             std::sregex_iterator());
        if (found.empty()) throw std::runtime_error("no extent in: " + out);
        const std::smatch &m = last ? found.back() : found.front();
        Stretch s{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
        if (last_half) {
            // Rounded down, but at least one: of 7 blocks at 100 it takes the 3 from 104 on, and
            // an extent of one block is taken whole.
            const uint64_t half = std::max<uint64_t>(1, s.count / 2);
            s.block += s.count - half;
            s.count = half;
        }
        return s;
    };
}

// A field of AG 0's header that holds a block number, such as the AGI's "root", as a stretch of
// one block.
Finder block_in(const std::string &header, const std::string &name) {
    return [=](const std::string &image) {
        return Stretch{0, field(db(image, {header + " 0", "p " + name}), name), 1};
    };
}

Finder bmbt_block_of(const std::string &path) {
    return [=](const std::string &image) {
        // The first child of the b-tree root that sits in the inode. The pointer is a filesystem
        // block number, split below into group and block as in Geometry::log.
        const uint64_t fsblock = field(db(image, {"path " + path, "p u3.bmbt.ptrs[1]"}), "u3.bmbt.ptrs\\[1\\]");
        const Geometry geo = geometry(image);
        return Stretch{fsblock >> geo.agblklog, fsblock & ((uint64_t{1} << geo.agblklog) - 1), 1};
    };
}

Finder chunk_of(const std::string &path) {
    return [=](const std::string &image) {
        std::smatch m;
        const std::string out = db(image, {"path " + path, "inode"});
        // "inode" without an argument prints the number of the inode that "path" moved to.
        if (!std::regex_search(out, m, std::regex("current inode number is (\\d+)")))
            throw std::runtime_error("no inode in: " + out);
        const std::string inode = m[1];
        const std::string ag = db(image, {"convert inode " + inode + " agno"});
        const std::string block = db(image, {"convert inode " + inode + " agblock"});
        // convert prints the result in hexadecimal with the decimal value in brackets, and the
        // latter is taken. Without a match the group is empty and stoull throws.
        const std::regex number("\\((\\d+)\\)");
        std::smatch a, b;
        std::regex_search(ag, a, number);
        std::regex_search(block, b, number);
        return Stretch{std::stoull(a[1]), std::stoull(b[1]), 1};
    };
}

// The stretch that find gives added to the free space.
Damage freed(Finder find) {
    // Nothing else is touched: the file still maps the blocks, so free space and file contradict
    // each other while both trees and the AGF agree.
    return by_xfs_db([find](const std::string &image) {
        const Stretch s = find(image);
        return add_free_extent(image, s.ag, s.block, s.count);
    });
}

// A file's last blocks freed, and its reverse-map record shortened to match.
Damage freed_with_reverse_map(const std::string &path) {
    return by_xfs_db([path](const std::string &image) {
        // Of an extent of 184 blocks the last 92 are freed, and its record in the reverse map is
        // cut to 184 - 92 = 92. Free space and reverse map then agree, and the file's own map is
        // what gives the damage away.
        const Stretch whole = fork_of(path)(image), tail = fork_of(path, false, true)(image);
        const auto owned = entries(db(image, {"agf 0", "addr rmaproot", "p recs"}));
        // The record is looked for in AG 0 and must cover the file's first extent exactly;
        // otherwise the setup stops with an exception.
        const auto r = std::find_if(owned.begin(), owned.end(), [&](const auto &x) {
            return static_cast<uint64_t>(x.at(0)) == whole.block && static_cast<uint64_t>(x.at(1)) == whole.count;
        });
        if (r == owned.end()) throw std::runtime_error("no reverse-map record of " + path);
        std::vector<std::string> list = add_free_extent(image, tail.ag, tail.block, tail.count);
        list.insert(list.end(), {"agf 0", "addr rmaproot",
                                 "write -d recs[" + std::to_string(r - owned.begin() + 1) + "].blockcount " +
                                     std::to_string(whole.count - tail.count)});
        return list;
    });
}

// A file's extent count cut by one and its last extent freed: its map and
// the free space agree, only its block count says otherwise.
Damage last_extent_cut(const std::string &path) {
    return by_xfs_db([path](const std::string &image) {
        const Stretch last = fork_of(path, false, false, true)(image);
        const uint64_t extents = field(db(image, {"path " + path, "p core.nextents"}), "core.nextents");
        // The inode's block count stays as it was: /sparse then maps 16 blocks while it still
        // counts 17.
        std::vector<std::string> list{"path " + path, "write -d core.nextents " + std::to_string(extents - 1)};
        const std::vector<std::string> freeing = add_free_extent(image, last.ag, last.block, last.count);
        list.insert(list.end(), freeing.begin(), freeing.end());
        return list;
    });
}

// A file's inode marked free in the inode b-trees (or in the inode b-tree
// alone; its chunk the root's), and its first extent freed: only its
// directory entry still names it.
Damage inode_freed(const std::string &path, bool both = true) {
    return by_xfs_db([path, both](const std::string &image) {
        std::smatch m;
        const std::string out = db(image, {"path " + path, "inode"});
        if (!std::regex_search(out, m, std::regex("current inode number is (\\d+)")))
            throw std::runtime_error("no inode in: " + out);
        // The inode's place in the chunk that starts at inode 128: 133 is slot 5. A number below
        // 128 wraps round to a huge one, which the test for slot >= 64 also catches.
        const uint64_t slot = std::stoull(m[1]) - 128;
        const Stretch data = fork_of(path)(image);
        std::vector<std::string> list = add_free_extent(image, data.ag, data.block, data.count);
        // Changing both trees leaves them in agreement, so the directory entry has to expose the
        // damage. Changing one makes the trees contradict each other.
        for (const char *root :
             both ? std::vector<const char *>{"addr root", "addr free_root"} : std::vector<const char *>{"addr root"}) {
            if (field(db(image, {"agi 0", root, "p recs[1].startino"}), "recs\\[1\\].startino") != 128 || slot >= 64)
                throw std::runtime_error("the inode is not in the root's chunk");
            const uint64_t free = field(db(image, {"agi 0", root, "p recs[1].free"}), "recs\\[1\\].free");
            const uint64_t count = field(db(image, {"agi 0", root, "p recs[1].freecount"}), "recs\\[1\\].freecount");
            // A set bit marks a free inode: slot 5 adds 32 to the mask. The mask is written as a
            // signed number, and "--" keeps a leading minus from being read as an option.
            list.insert(list.end(),
                        {"agi 0", root,
                         "write -d -- recs[1].free " + std::to_string(static_cast<int64_t>(free | uint64_t{1} << slot)),
                         "write -d recs[1].freecount " + std::to_string(count + 1)});
        }
        return list;
    });
}

// The chunk that holds the root directory marked free in the inode b-tree
// and, where there is one, the free-inode b-tree.
Damage root_chunk_freed(bool finobt) {
    return by_xfs_db([finobt](const std::string &image) {
        std::vector<std::string> list;
        // v4 images have no free-inode tree, so there is no free_root to follow.
        for (const char *root : finobt ? std::vector<const char *>{"addr root", "addr free_root"}
                                       : std::vector<const char *>{"addr root"}) {
            if (field(db(image, {"agi 0", root, "p recs[1].startino"}), "recs\\[1\\].startino") != 128)
                throw std::runtime_error("the root's chunk is not the first");
            // -1 sets all 64 bits of the mask, which goes with a free count of 64.
            list.insert(list.end(), {"agi 0", root, "write -d -- recs[1].free -1", "write -d recs[1].freecount 64"});
        }
        return list;
    });
}

// The image converted into a volume and sparsified in place by the real
// command; when that ran, converted back to dir/back.img. A refusal must
// leave the volume as it was.
test::Result sparsify_volume(const test::TempDir &dir, const std::string &image) {
    checked({test::IMG_BINARY, "convert", "-f", "raw", "-O", "quorlet", image, dir / "v.idx", dir / "v.dat"});
    // Kept to compare with after a refusal: the index byte for byte, the data file by its size.
    const std::string index = test::read_file(dir / "v.idx");
    const off_t data = test::file_size(dir / "v.dat");
    test::Result result = test::img({"sparsify", dir / "v.idx", dir / "v.dat"});
    if (result.status != 0) {
        EXPECT_TRUE(test::read_file(dir / "v.idx") == index) << "a refused sparsify changed the index";
        EXPECT_EQ(test::file_size(dir / "v.dat"), data);
        return result;
    }
    // back.img exists only after a successful run, so a caller has to look at the status first.
    checked({test::IMG_BINARY, "convert", dir / "v.idx", dir / "v.dat", dir / "back.img"});
    return result;
}

// The bytes at one place in an image, so that the same place can be compared before and after
// sparsify.
std::string bytes_at_span(const test::FileBytes &bytes, const Span &span) {
    std::string out(static_cast<size_t>(span.length), '\0');
    bytes.read(span.start, out.data(), out.size());
    return out;
}

TEST(XfsTest, SparsifyKeepsWhatFilesReachOrRefuses) {
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    struct Case {
        const char *name;
        const char *image;
        Damage damage;
        // Each is looked for anywhere in the reader's message, and the first also in what the
        // command prints. A rule that ends in "inode 13" thus matches inode 134 too, with the path
        // beside it telling which file is meant.
        std::vector<std::string> rules;  // what the refusal names; none: sparsify runs
    };
    const Damage none = [](const std::string &) {};
    const std::string free = "is free in both trees but holds ";
    const std::vector<Case> cases = {
        {"every form of fork and directory, healthy", "forms", none, {}},
        {"v4 by a protofile, healthy", "v4", none, {}},
        {"filled through the kernel, healthy", "filled", none, {}},
        {"directory blocks of four blocks, healthy", "wide-directory-blocks", none, {}},
        {"AGF, free list and free-space roots as mkfs left them",
         "lost-agf",
         none,
         {"of allocation group 0 " + free, "inode "}},
        {"the same with the reverse map's root", "lost-agf-rmap", none, {"of allocation group 0 " + free, "inode "}},
        {"a live extent in both free-space trees and the AGF",
         "v5",
         freed(fork_of("/f3")),
         {free + "the data fork of inode 13", "(/f3)"}},
        {"the same on v4", "v4", freed(fork_of("/f3")), {free + "the data fork of inode 13", "(/f3)"}},
        {"the same with its reverse-map record shortened",
         "rmap",
         freed_with_reverse_map("/f4"),
         {free + "the data fork of inode 13", "(/f4)"}},
        {"a block of a b-tree data fork",
         "forms",
         freed(bmbt_block_of("/btree")),
         {free + "the data fork's b-tree of inode", "(/btree)"}},
        {"an extent of an attribute fork",
         "forms",
         freed(fork_of("/attr", true)),
         {free + "the attribute fork of inode", "(/attr)"}},
        {"a directory's block", "forms", freed(fork_of("/leaf")), {free + "the data fork of inode", "(/leaf)"}},
        {"a remote symlink's block",
         "forms",
         freed(fork_of("/long-link")),
         {free + "the data fork of inode", "(/long-link)"}},
        {"a shared extent of a reflinked file",
         "forms",
         freed(fork_of("/reflinked", false, true)),
         {free + "the data fork of inode", "(/btree)"}},
        {"a file's last extent cut from its map and freed",
         "forms",
         last_extent_cut("/sparse"),
         {"(/sparse) maps 16 blocks where it counts 17"}},
        {"an inode chunk",
         "forms",
         freed(chunk_of("/block/file-with-a-longer-name-3")),
         {free + "the inode chunk that holds inode"}},
        {"the inode b-tree's root", "forms", freed(block_in("agi", "root")), {free + "a block of its inode b-tree"}},
        {"the free-inode b-tree's root",
         "forms",
         freed(block_in("agi", "free_root")),
         {free + "a block of its free-inode b-tree"}},
        {"the refcount tree's root",
         "forms",
         freed(block_in("agf", "refcntroot")),
         {free + "a block of its refcount tree"}},
        {"a file's inode free in both inode trees, its data in the free space",
         "v5",
         inode_freed("/f2"),
         {"the directory entry /f2 names inode 133, which its inode b-tree does not give as in use"}},
        {"the same in the inode b-tree alone",
         "v5",
         inode_freed("/f2", false),
         {"allocation group 0's inode and free-inode b-trees disagree on the chunk at inode 128"}},
        {"the root directory's chunk free in both inode trees",
         "v5",
         root_chunk_freed(true),
         {"its root directory, inode 128 in block 16 of allocation group 0"}},
        {"the same on v4, which has one inode tree",
         "v4",
         root_chunk_freed(false),
         {"its root directory, inode 128 in block 8 of allocation group 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string &source = Images::get().image(c.image);
        const std::string image = copy_of(source, dir / "xfs.img");
        c.damage(image);
        const test::Result before = test::run({"xfs_repair", "-n", image});
        // Damage that the field's own checker does not see is no damage.
        EXPECT_EQ(before.status != 0, !c.rules.empty()) << before.out << before.err;
        if (!c.rules.empty()) {
            // First the reader on its own, with each of the rules; after that the whole command on
            // the same image.
            for (const std::string &rule : c.rules) expect_refused(image, rule, true);
        }
        // Run on damaged images as well: the command has to fail with the same reason and leave
        // the volume alone, which sparsify_volume checks.
        const test::Result run = sparsify_volume(dir, image);
        if (!c.rules.empty()) {
            EXPECT_NE(run.status, 0) << run.out;
            EXPECT_NE(run.err.find(c.rules[0]), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("run its fsck first"), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // What sparsify dropped must not matter to the filesystem: xfs_repair has to judge the
        // round-tripped image as it did the one before.
        const test::Result after = test::run({"xfs_repair", "-n", dir / "back.img"});
        EXPECT_EQ(after.status, before.status) << after.out << after.err;
        const Geometry geo = geometry(image);
        const test::FileBytes original(image), back(dir / "back.img");
        std::vector<std::string> paths;
        for (const auto &[path, bytes] : Images::get().contents(c.image)) paths.push_back(path);
        // Compares the files' blocks at the same offsets in both images, by xfs_db's maps of the
        // image before. It does not depend on the reader under test.
        for (const Span &span : file_extents(image, geo, paths))
            EXPECT_TRUE(bytes_at_span(original, span) == bytes_at_span(back, span))
                << "a file's bytes " << span.start << " + " << span.length << " changed";
        // Reads the result from its root again, which also needs the directories, inodes and maps
        // to have survived, not just the files' data.
        EXPECT_TRUE(walk_files(dir / "back.img").files == Images::get().contents(c.image));
    }
}

}  // namespace
