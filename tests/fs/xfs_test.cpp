// The XFS reader on filesystems made by mkfs.xfs, filled through the kernel
// over a loop device or by a protofile, checked against xfs_db's free space,
// its block maps of the files kept, and xfs_repair; and on copies damaged
// with xfs_db's own writes or by hand.
#include "xfs.h"

#include <gtest/gtest.h>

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

namespace {

// The constant has type off_t, so products such as 320 * MIB and 16 * MIB are worked out in the
// type of file offsets rather than in int.
constexpr off_t MIB = 1 << 20;
// mkfs.xfs makes nothing smaller than 300 MiB; the images stay sparse.
constexpr off_t IMAGE_SIZE = 320 * MIB;
const char *const NEEDS_ROOT = "loop devices and mount(8), to fill XFS through the kernel";

// Runs a tool that the test can't go on without. A nonzero exit status becomes an exception
// carrying stderr and then stdout, which fails the test at that point. Where the status is itself
// the thing under test, as with xfs_repair, callers use test::run directly.
test::Result checked(const std::vector<std::string> &argv) {
    test::Result result = test::run(argv);
    if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err + result.out);
    return result;
}

// xfs_db's output for commands, read-only unless write.
std::string db(const std::string &image, const std::vector<std::string> &commands, bool write = false) {
    // The commands run in order within one xfs_db process, each behind its own -c, so the position
    // that "agf 0" or "addr bnoroot" sets holds for the command after it. A later call to db
    // starts again from nothing and has to repeat the whole path. The write commands need the
    // expert mode that -x turns on.
    std::vector<std::string> argv{"xfs_db", write ? "-x" : "-r"};
    for (const std::string &command : commands) {
        argv.push_back("-c");
        argv.push_back(command);
    }
    argv.push_back(image);
    return checked(argv).out;
}

// Takes the value from the first line that begins with name, so a longer field name that merely
// ends the same way doesn't match. The name goes into the pattern unescaped: a caller whose field
// has brackets must escape them, as first_on_free_list does.
uint64_t field(const std::string &out, const std::string &name) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("(^|\n)" + name + " = (\\S+)")))
        throw std::runtime_error("xfs_db printed no " + name + " in: " + out);
    // Base 0 lets one call read both decimal values and those printed in hex with 0x, such as
    // features_incompat.
    return std::stoull(match[2], nullptr, 0);
}

// The records or keys xfs_db prints as "N:[a,b,...]", in order.
std::vector<std::vector<int64_t>> entries(const std::string &out) {
    // The number before the colon is dropped and only the order kept: "1:[5,3] 2:[20,7]" gives
    // {{5,3},{20,7}}. xfs_db counts records from 1 and this vector from 0, so code that writes
    // back to a record found here must add 1 to its index. Output without records gives an empty
    // vector, not an exception.
    std::vector<std::vector<int64_t>> found;
    const std::regex entry("\\d+:\\[([-0-9,]+)\\]");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it) {
        std::vector<int64_t> values;
        std::stringstream list((*it)[1].str());
        // Values are signed because the owner in a reverse map record can be negative, and
        // free_block_with_an_owner tells files from metadata by that sign.
        for (std::string value; std::getline(list, value, ',');) values.push_back(std::stoll(value));
        found.push_back(values);
    }
    return found;
}

// A node's child pointers, as xfs_db prints them: "ptrs[1-9] = 1:2 2:3567 ...".
std::vector<uint64_t> pointers(const std::string &out) {
    std::smatch line;
    // The ptrs line is cut out first, so that pairs elsewhere in the output can't be taken for
    // pointers. From "1:2 2:3567" the result is {2, 3567}, which puts ptrs[1] at index 0.
    if (!std::regex_search(out, line, std::regex("ptrs\\[[-0-9]+\\] = ([^\n]*)")))
        throw std::runtime_error("xfs_db printed no pointers in: " + out);
    std::vector<uint64_t> found;
    const std::string list = line[1].str();
    const std::regex pointer("\\d+:(\\d+)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), pointer); it != std::sregex_iterator(); ++it)
        found.push_back(std::stoull((*it)[1].str()));
    return found;
}

// A run of bytes in the image, with end() as the first byte after it. Two spans therefore touch
// when the end of one equals the start of the other.
struct Span {
    off_t start = 0, length = 0;
    off_t end() const { return start + length; }
};

// Turns xfs_db's block addresses into byte offsets in the image. Free space and block maps are
// given as a group and a block within it, whereas logstart packs both into one number with the
// block in the low agblklog bits. A group need not fill those bits, so the number has to be split
// before it is scaled. With agblklog 15, agblocks 20480 and 4096-byte blocks, a logstart of 65542
// is group 2, block 6, at (2 * 20480 + 6) * 4096 = 167796736.
struct Geometry {
    uint64_t blocksize = 0, agblocks = 0, agcount = 0, agblklog = 0, logstart = 0;
    off_t byte(uint64_t ag, uint64_t block) const { return static_cast<off_t>((ag * agblocks + block) * blocksize); }
    off_t log() const { return byte(logstart >> agblklog, logstart & ((uint64_t{1} << agblklog) - 1)); }
};

Geometry geometry(const std::string &image) {
    const std::string sb = db(image, {"sb 0", "p"});
    // The values fill Geometry by position, and all of them are uint64_t, so a changed order here
    // or in the struct would compile and give wrong offsets.
    return {field(sb, "blocksize"), field(sb, "agblocks"), field(sb, "agcount"), field(sb, "agblklog"),
            field(sb, "logstart")};
}

// What xfs_db's freesp gives as free, merged where extents touch. It counts
// the blocks of the AGFL's free list too.
std::vector<Span> free_by_db(const std::string &image, const Geometry &geo) {
    std::vector<Span> spans;
    std::stringstream out(db(image, {"freesp -d"}));
    // The list of extents ends where the histogram's heading, the line with "from" in it, begins.
    // Rows below that also start with three numbers and would otherwise be read as extents.
    for (std::string line; std::getline(out, line) && line.find("from") == std::string::npos;) {
        uint64_t ag, block, count;
        if (std::sscanf(line.c_str(), "%lu %lu %lu", &ag, &block, &count) != 3) continue;
        // An extent is joined only to the one printed just before it, as the sort comes after the
        // loop. With 4096-byte blocks in group 0, "0 10 5" ends at byte 61440, where "0 15 3"
        // starts, so the two become one span of 32768 bytes. The join matters because inside()
        // wants a range to lie within a single span.
        const Span span{geo.byte(ag, block), static_cast<off_t>(count * geo.blocksize)};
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
    // Each group has its own AGF, so the total takes one run of xfs_db per group.
    uint64_t total = 0;
    for (uint64_t ag = 0; ag < geo.agcount; ++ag)
        total += field(db(image, {"agf " + std::to_string(ag), "p freeblks"}), "freeblks");
    return total;
}

// Where xfs_db's block maps put the files at paths.
std::vector<Span> file_extents(const std::string &image, const Geometry &geo, const std::vector<std::string> &paths) {
    // "path" makes a file's inode the current one and "bmap" then prints the map of that inode, so
    // the two have to stay in pairs. The output of all pairs is searched as one text: the spans
    // come back without a link to the file they belong to.
    std::vector<std::string> commands;
    for (const std::string &path : paths) {
        commands.push_back("path " + path);
        commands.push_back("bmap");
    }
    const std::string out = db(image, commands);
    std::vector<Span> spans;
    // A match such as "(0/24) count 3" is group 0, block 24, three blocks: with 4096-byte blocks,
    // 12288 bytes at offset 98304.
    const std::regex extent("\\((\\d+)/(\\d+)\\) count (\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), extent); it != std::sregex_iterator(); ++it)
        spans.push_back({geo.byte(std::stoull((*it)[1].str()), std::stoull((*it)[2].str())),
                         static_cast<off_t>(std::stoull((*it)[3].str()) * geo.blocksize)});
    return spans;
}

// True only if one span holds the whole range. A range that runs over two touching spans fails,
// which is why free_by_db merges them first.
bool inside(const std::vector<Span> &spans, const img::fs::Range &range) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const Span &s) { return s.start <= range.start && range.start + range.length <= s.end(); });
}

// Ends are exclusive, so neighbours don't count: a range of 4096 bytes at 4096 and a span that
// starts at 8192 don't overlap.
bool overlaps(const std::vector<img::fs::Range> &ranges, const Span &span) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const img::fs::Range &r) {
        return r.start < span.end() && span.start < r.start + r.length;
    });
}

// Tests that damage an image work on such a copy, since the images in Images are shared by all
// tests. The sparse option turns runs of zeros into holes, so a copy takes little more disk space
// than its data.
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
    // The order of these objects is also the order of teardown reversed: the unmount has to run
    // before the loop device goes away. It is set up only after mount has succeeded, so a failed
    // mount leads to no unmount but still releases the device.
    test::LoopDevice loop(image);
    checked({"mount", "-o", options, loop.device(), mountpoint});
    test::Defer unmount([&] { test::unmount_path(mountpoint); });
    fill(mountpoint);
}

// XFS puts off choosing blocks for written data until it is flushed. The sync gives the files
// their blocks before some of them are deleted; without it a deleted file might never have held
// any, and its deletion would free nothing.
void sync_fs(const std::string &mountpoint) { checked({"sync", "-f", mountpoint}); }

// The images, each made on first use and shared by the tests; kept lists
// the paths of the files left on it.
class Images {
   public:
    // One instance serves the whole test program, so the directory with the images lasts until the
    // program ends.
    static Images &get() {
        static Images images;
        return images;
    }

    const std::string &image(const std::string &name) {
        // A name enters made_ only once make has returned. If make throws, the next request for
        // that image starts over with a new sparse file and, through kept.clear(), an empty list.
        // References handed out stay valid when other images are added, because std::map doesn't
        // move its elements.
        if (!made_.count(name)) {
            const std::string path = dir_ / (name + ".img");
            test::write_sparse(path, IMAGE_SIZE);
            make(name, path);
            made_[name] = path;
        }
        return made_[name];
    }
    // The list is empty until image(name) has been called. The reference stays bound to the same
    // vector, so one taken earlier shows the paths once the image is made.
    const std::vector<std::string> &kept(const std::string &name) { return kept_[name]; }
    const test::TempDir &dir() const { return dir_; }

   private:
    void make(const std::string &name, const std::string &path) {
        // This reference has to survive the nested call image("rmap") in the later-cycle branch,
        // which adds entries to the same map; std::map allows that, a vector or a hash map with
        // moved elements would not.
        std::vector<std::string> &kept = kept_[name];
        kept.clear();
        if (name == "fresh") {
            checked({"mkfs.xfs", "-q", "-f", path});
        } else if (name == "filled") {
            // Files of many sizes in two directories; a third of them deleted.
            checked({"mkfs.xfs", "-q", "-f", path});
            through_kernel(path, "rw", [&](const std::string &mnt) {
                std::filesystem::create_directory(mnt + "/a");
                std::filesystem::create_directory(mnt + "/b");
                // Sizes run from 97 KiB to 2328 KiB, with i as the seed so that each run writes
                // the same content. Odd numbers go to /a, even ones to /b. Multiples of 3 are
                // deleted later, which leaves 16 of the 24 files.
                for (int i = 0; i < 24; ++i)
                    test::write_file(mnt + (i % 2 ? "/a/" : "/b/") + std::to_string(i),
                                     test::random_bytes(static_cast<size_t>(i + 1) * 97 * 1024, i));
                sync_fs(mnt);
                for (int i = 0; i < 24; ++i) {
                    const std::string file = (i % 2 ? "/a/" : "/b/") + std::to_string(i);
                    if (i % 3 == 0)
                        std::filesystem::remove(mnt + file);
                    else
                        kept.push_back(file);
                }
            });
        } else if (name == "fragmented") {
            // 1 KiB blocks and every other small file deleted: free space
            // trees and a reverse map of more than one level, and log
            // records of 256 KiB (several header sectors each).
            checked({"mkfs.xfs", "-q", "-f", "-b", "size=1024", "-m", "rmapbt=1", path});
            through_kernel(path, "logbsize=256k", [&](const std::string &mnt) {
                std::filesystem::create_directory(mnt + "/d");
                // 900 bytes fit in one 1 KiB block, so deleting the odd files frees 1500 blocks,
                // many with a kept file's block on either side. Those cannot merge, and that is
                // what makes the trees grow past one leaf.
                for (int i = 0; i < 3000; ++i) test::write_file(mnt + "/d/" + std::to_string(i), std::string(900, 'x'));
                sync_fs(mnt);
                for (int i = 0; i < 3000; ++i) {
                    const std::string file = "/d/" + std::to_string(i);
                    if (i % 2)
                        std::filesystem::remove(mnt + file);
                    else
                        kept.push_back(file);
                }
            });
        } else if (name == "v4" || name == "rmap" || name == "realtime") {
            // Filled by mkfs.xfs from a protofile: no mount needed, and this
            // kernel no longer mounts v4.
            std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
            // The d line opens the root directory and the "$" added after the loop closes it, so
            // the six files land directly under the root, as the kept paths "/f0" to "/f5" say.
            // Their sizes go from 150000 to 900000 bytes.
            for (int i = 0; i < 6; ++i) {
                const std::string source = dir_ / (name + "-source" + std::to_string(i));
                test::write_file(source, test::random_bytes(static_cast<size_t>(i + 1) * 150000, 100 + i));
                proto += "f" + std::to_string(i) + " ---644 0 0 " + source + "\n";
                kept.push_back("/f" + std::to_string(i));
            }
            proto += "$\n";
            test::write_file(dir_ / (name + ".proto"), proto);
            std::vector<std::string> argv{"mkfs.xfs", "-q", "-f", "-p", dir_ / (name + ".proto")};
            if (name == "v4") argv.insert(argv.end(), {"-m", "crc=0"});
            if (name == "rmap") argv.insert(argv.end(), {"-m", "rmapbt=1"});
            if (name == "realtime") {
                // The realtime section is a second file beside the image. Its name is fixed
                // because the test builds the same path to hand it to xfs_repair.
                test::write_sparse(dir_ / "realtime.rt", 16 * MIB);
                argv.insert(argv.end(), {"-r", "rtdev=" + (dir_ / "realtime.rt")});
            }
            argv.push_back(path);
            checked(argv);
        } else if (name == "later-cycle") {
            // A log whose head is on its third pass, the rest of it on the
            // second: what a log looks like once it has wrapped.
            copy_of(image("rmap"), path);
            // This has to follow the call to image("rmap"), which is what fills that list.
            // Rewriting the log moves no file, so the same paths hold for the copy.
            kept = kept_["rmap"];
            db(path, {"logformat -c 3"}, true);
        } else {
            throw std::runtime_error("no image " + name);
        }
    }

    test::TempDir dir_;
    std::map<std::string, std::string> made_;
    std::map<std::string, std::vector<std::string>> kept_;
};

// The reader's unused ranges on image against xfs_db: each is free by its
// freesp; together they are all it counts as free but the free list; no
// block of a kept file is among them.
void check_against_xfs_db(const std::string &image, const std::vector<std::string> &kept, const std::string &note,
                          std::vector<std::string> repair_options = {}) {
    std::vector<std::string> repair_argv{"xfs_repair", "-n"};
    repair_argv.insert(repair_argv.end(), repair_options.begin(), repair_options.end());
    repair_argv.push_back(image);
    // The -n keeps xfs_repair from changing the image. A log that still holds changes shows up as
    // an ALERT in its output, so the text is checked as well as the status. The ASSERTs leave only
    // this function, and a caller's loop goes on with its next image.
    test::Result repair = test::run(repair_argv);
    ASSERT_EQ(repair.status, 0) << repair.out << repair.err;
    ASSERT_EQ((repair.out + repair.err).find("ALERT"), std::string::npos) << repair.out << repair.err;
    const Geometry geo = geometry(image);
    const img::fs::Usage usage = img::fs::xfs_usage(test::FileBytes(image));
    EXPECT_EQ(usage.not_inspected, note);
    const std::vector<Span> free = free_by_db(image, geo);
    // With end carried along, each range must start at or after the end of the one before it,
    // which rules out both disorder and overlap.
    off_t total = 0, end = 0;
    for (const img::fs::Range &range : usage.unused) {
        EXPECT_GE(range.start, end);
        EXPECT_GT(range.length, 0);
        EXPECT_EQ(range.start % static_cast<off_t>(geo.blocksize), 0);
        EXPECT_TRUE(inside(free, range)) << "bytes " << range.start << " + " << range.length << " are not free";
        total += range.length;
        end = range.start + range.length;
    }
    // Two totals are compared. The AGFs' count leaves out the free list, as the reader does, and
    // must match to the byte. What freesp counts includes that list, so 1% is allowed for: of 1000
    // free blocks the reader must have found at least 990.
    off_t free_total = 0;
    for (const Span &span : free) free_total += span.length;
    EXPECT_EQ(total, static_cast<off_t>(agf_free_blocks(image, geo) * geo.blocksize));
    EXPECT_GE(total * 100, free_total * 99);
    // Every kept file has data and so at least one extent. The count guards against output that
    // the pattern doesn't match, which would leave the loop below with nothing to check.
    const std::vector<Span> files = file_extents(image, geo, kept);
    EXPECT_GE(files.size(), kept.size());
    for (const Span &file : files)
        EXPECT_FALSE(overlaps(usage.unused, file)) << "a kept file's bytes " << file.start << " + " << file.length;
}

TEST(XfsTest, DropsOnlyFreeBlocksOfImagesMadeByItsTools) {
    struct Case {
        const char *image;
        const char *note;
        std::vector<std::string> repair_options;
    };
    const std::string realtime = Images::get().dir() / "realtime.rt";
    // These images come from the XFS tools alone, without a mount, so this test has no need of
    // root.
    for (const Case &c : {Case{"fresh", "", {}}, Case{"rmap", "", {}}, Case{"v4", "", {}}, Case{"later-cycle", "", {}},
                          Case{"realtime", "xfs: realtime section not inspected", {"-r", realtime}}}) {
        SCOPED_TRACE(c.image);
        const std::string &image = Images::get().image(c.image);
        check_against_xfs_db(image, Images::get().kept(c.image), c.note, c.repair_options);
    }
}

TEST(XfsTest, DropsOnlyFreeBlocksOfImagesFilledThroughTheKernel) {
    QUORLET_REQUIRE_ROOT(NEEDS_ROOT);
    const std::string &fragmented = Images::get().image("fragmented");
    // The tree walks are worth little on single blocks.
    const std::string agf = db(fragmented, {"agf 0", "p"});
    // A tree of one level is a single leaf, with no node keys, child pointers or siblings to
    // follow. The damage cases further down also rely on this image having nodes to write to.
    ASSERT_GE(field(agf, "bnolevel"), 2u);
    ASSERT_GE(field(agf, "cntlevel"), 2u);
    ASSERT_GE(field(agf, "rmaplevel"), 2u);
    for (const char *name : {"filled", "fragmented"}) {
        SCOPED_TRACE(name);
        // The two arguments may be evaluated in either order. That does no harm, as kept returns a
        // reference to the list that image fills before the function body reads it.
        check_against_xfs_db(Images::get().image(name), Images::get().kept(name), "");
    }
}

TEST(XfsTest, KeepsWholeWhatItCannotRead) {
    const std::string &rmap = Images::get().image("rmap");
    const uint64_t incompat = field(db(rmap, {"sb 0", "p features_incompat"}), "features_incompat");
    struct Case {
        const char *name;
        std::vector<std::string> commands;
        const char *note;
    };
    // These cases expect a note and no unused range, not a refusal. The unknown bit is added to
    // those already set, so the note must name 0x1000 alone and not the features the image had
    // before. The -d lets xfs_db write an invalid value and still update the CRC; otherwise the
    // reader would stop at the checksum.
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

// Checks the form of a refusal: it starts with "xfs: ", holds rule somewhere and, where fsck is
// true, ends with the advice to run fsck. With fsck false the ending is not looked at. An
// exception of another type isn't caught here and fails the test.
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
        // The -f flushes the log before the shutdown, so the deletion of /b/2 is in the log on
        // disk while the filesystem can no longer write an unmount record after it.
        through_kernel(image, "rw", [&](const std::string &mnt) {
            test::write_file(mnt + "/late", test::random_bytes(100000, 7));
            sync_fs(mnt);
            std::filesystem::remove(mnt + "/b/2");
            checked({"xfs_io", "-x", "-c", "shutdown -f", mnt});
        });
        // Makes sure that the image really is in the state wanted, by xfs_repair's own word,
        // before the reader is judged on it. The exit status is of no interest here.
        test::Result repair = test::run({"xfs_repair", "-n", image});
        ASSERT_NE((repair.out + repair.err).find("metadata changes in a log"), std::string::npos)
            << repair.out << repair.err;
        expect_refused(image, recovery, false);
        expect_refused(image, advice, false);
    }

    // The unmount record that the kernel wrote last, from xfs_logprint.
    const std::string &filled = Images::get().image("filled");
    const std::string print = checked({"xfs_logprint", "-d", filled}).out;
    // An unmount record holds a single operation, hence "ops 1". Each match overwrites the one
    // before, so the last in the printout stays; -1 means that none was found.
    int64_t last = -1;
    const std::regex header("(\\d+) HEADER Cycle 1 tail \\S+ len +\\d+ ops 1\n");
    for (auto it = std::sregex_iterator(print.begin(), print.end(), header); it != std::sregex_iterator(); ++it)
        last = std::stoll((*it)[1].str());
    ASSERT_GT(last, 0) << print;
    // xfs_logprint counts in sectors of 512 bytes from the start of the log. Block 1000 would be
    // 512000 bytes past it.
    const off_t record = geometry(filled).log() + last * 512;
    struct Damage {
        const char *name;
        off_t at;
        std::string bytes;
        const char *rule;
    };
    // The record is one header sector and one data sector, so the log's head is at record + 1024.
    // Data sectors begin with the number of the pass that wrote them: a 1 there stands for a write
    // of the current pass beyond the head, either right at it or after a gap. The strings with
    // zero bytes need their explicit length, or they would end at the first one.
    for (const Damage &d : {
             // The first 512 bytes are the record's header. The operation's own header follows,
             // with its flags in byte 9.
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

// The commands are worked out when the damage is applied, from the copy about to be damaged, so
// they can build on values that differ from image to image. The lambda holds its own copy of the
// function because it outlives this call.
Damage by_xfs_db(std::function<std::vector<std::string>(const std::string &image)> commands) {
    return [commands](const std::string &image) { db(image, commands(image), true); };
}

Damage commands(std::vector<std::string> list) {
    return by_xfs_db([list](const std::string &) { return list; });
}

// Writes straight to the file, so no CRC is brought up to date as xfs_db would do.
Damage bytes_at(off_t at, std::string bytes) {
    return [at, bytes](const std::string &image) { test::write_at(image, bytes, at); };
}

// XFS keeps its metadata in big-endian order, whatever the machine: 3000 is 0x0BB8 and becomes the
// bytes 00 00 0B B8.
std::string be32(uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// A by-block leaf of AG 0 below a node, its second record one block longer:
// the block after it becomes free in that tree alone.
std::vector<std::string> longer_by_block_record(const std::string &image) {
    // Only one record is printed, so it is at index 0 here although it is recs[2] on disk.
    const auto records = entries(db(image, {"agf 0", "addr bnoroot", "addr ptrs[2]", "p recs[2]"}));
    return {"agf 0", "addr bnoroot", "addr ptrs[2]",
            "write -d recs[2].blockcount " + std::to_string(records.at(0).at(1) + 1)};
}

// The by-block tree's longest extent of AG 0 one block shorter: its last
// block stays free in the by-size tree alone.
std::vector<std::string> shorter_by_block_record(const std::string &image) {
    const auto records = entries(db(image, {"agf 0", "addr bnoroot", "p recs"}));
    // Of several equally long extents the first is taken. If it is at index 0 with 500 blocks, the
    // command sets recs[1].blockcount to 499.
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
        // Finds the free extent that starts exactly where the file's blocks end. A file at block
        // 100 with 20 blocks needs one at 120; if that has 300 blocks, it is rewritten as 301
        // blocks from 119.
        const auto after = [&](const auto &r) { return r.at(0) == rmap.at(0) + rmap.at(1); };
        const auto b = std::find_if(by_block.begin(), by_block.end(), after);
        const auto s = std::find_if(by_size.begin(), by_size.end(), after);
        if (b == by_block.end() || s == by_size.end()) continue;
        const std::string start = std::to_string(b->at(0) - 1), count = std::to_string(b->at(1) + 1);
        // The two trees sort the same extents differently, so each record has its own index. The
        // AGF's count grows by the one block too: a mismatch there would be a second fault, and
        // the refusal might then not come from the reverse map.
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
        // If this extent wasn't the longest, one more block can at most make it equal to the
        // longest, and the old value still holds.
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
        // With a single extent its record is recs[1] in both trees, and count is both the sum and
        // the longest. That lets all the figures agree, so that the extent's place is the only
        // thing wrong.
        if (entries(db(image, {"agf 0", "addr bnoroot", "p recs"})).size() != 1)
            throw std::runtime_error("AG 0 has more than one free extent");
        const std::string start = std::to_string(block_of(image));
        std::vector<std::string> list;
        for (const char *tree : {"addr bnoroot", "addr cntroot"})
            list.insert(list.end(), {"agf 0", tree, "write -d recs[1].startblock " + start,
                                     "write -d recs[1].blockcount " + std::to_string(count)});
        list.insert(list.end(), {"agf 0", "write -d freeblks " + std::to_string(count),
                                 "write -d longest " + std::to_string(count)});
        return list;
    });
}

uint64_t by_block_root(const std::string &image) { return field(db(image, {"agf 0", "p bnoroot"}), "bnoroot"); }

uint64_t first_on_free_list(const std::string &image) {
    // The free list is used as a ring, so its first entry is at flfirst, not necessarily at 0. The
    // brackets go to xfs_db as they are but are escaped for field, which reads them as part of a
    // pattern.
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
        // True where the refusal should advise running fsck. The cases that turn it off are the
        // bad block size, the missing allocation groups and the region that is too short.
        bool fsck = true;
        off_t length = -1;
    };
    // In the writes through xfs_db, -d updates the CRC so that the reader gets as far as the check
    // named in rule, while -c leaves the old CRC for the case about the checksum. The cases that
    // write a bad block size and group count by hand use v4, which has no CRC to stop them first.
    // The bytes at 108 are in the superblock's label, where only the checksum can notice a change.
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
             const auto children = pointers(db(image, {"agf 0", "addr bnoroot", "p ptrs"}));
             // Index 1 is ptrs[2], so ptrs[3] now leads to the same block. From "1:2 2:3567
             // 3:3600" the third pointer becomes 3567.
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
    // Each case damages a new copy, so one case's writes can't cause another's refusal.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string image = copy_of(Images::get().image(c.image), dir / "xfs.img");
        c.damage(image);
        expect_refused(image, c.rule, c.fsck, c.length);
    }
}

}  // namespace
