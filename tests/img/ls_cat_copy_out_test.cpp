// quorletfs-img ls, cat and copy-out on a GPT disk built by the field's own
// tools: an ESP (vfat, through mtools), ext4 with inline data, an htree
// directory, holes, unwritten extents and every kind of file, ext2 with
// indirect blocks and slow symlinks, an LVM2 physical volume holding
// ext4, and XFS v5 (v4, which the kernel no longer mounts, from a
// protofile). What the commands list and copy, also as a user who is not
// root, must equal what the kernel shows of the same filesystem mounted
// read-only on a loop device (mtools' for vfat; for XFS, xfs_db too), field
// by field and byte by byte. A table of hostile images checks that what
// cannot be trusted is refused or skipped, and that nothing is written
// outside DESTDIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

namespace fsys = std::filesystem;

constexpr off_t MIB = 1 << 20, VOLUME = off_t{1} << 30;

using test::lines_of;
using test::must;

// Copies a whole image into another file at offset, holes kept.
void place(const std::string &image, const std::string &disk, off_t offset) {
    must({"dd", "if=" + image, "of=" + disk, "bs=1M", "oflag=seek_bytes", "seek=" + std::to_string(offset),
          "conv=notrunc,sparse", "status=none"});
}

// Runs quorletfs-img as root, or as nobody with no groups (not in disk).
test::Result img_as(bool root, const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    if (!root) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    argv.push_back(test::IMG_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv);
}

// -- the fields of a listing, the kernel's and ours ---------------------------------------

// One file as find -printf shows it: type letter, mode bits, owner, group,
// links, size, mtime (seconds.nanoseconds), link target.
struct Fields {
    std::string type;
    unsigned mode = 0, uid = 0, gid = 0;
    uint64_t links = 0, size = 0;
    std::string mtime, target;
    bool operator==(const Fields &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Fields &f) {
    return out << f.type << " " << std::oct << f.mode << std::dec << " " << f.uid << ":" << f.gid << " links "
               << f.links << " size " << f.size << " mtime " << f.mtime << " -> " << f.target;
}

// By path from the top ("" for it, "etc/fstab").
using Listing = std::map<std::string, Fields>;

Listing find_listing(const std::string &top) {
    Listing out;
    const std::string text =
        must({"find", top, "-mindepth", "1", "-printf", "%P\\t%y\\t%m\\t%U\\t%G\\t%n\\t%s\\t%T@\\t%l\\n"});
    for (const std::string &line : lines_of(text)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        f.resize(9);
        Fields file{f[1],
                    static_cast<unsigned>(std::stoul(f[2], nullptr, 8)),
                    static_cast<unsigned>(std::stoul(f[3])),
                    static_cast<unsigned>(std::stoul(f[4])),
                    std::stoull(f[5]),
                    std::stoull(f[6]),
                    f[7],
                    f[8]};
        out[f[0]] = file;
    }
    return out;
}

// ls -R -l -a --output=json's files, by path below the root.
Listing json_listing(const std::string &json) {
    static const std::regex file(
        R"re(\{"path": "/((?:[^"\\]|\\.)*)", "name": "(?:[^"\\]|\\.)*", "type": "(\w+)", "mode": (\d+), "uid": (\d+), "gid": (\d+), "links": (\d+), "size": (\d+), "mtime": (-?\d+), "mtime_nsec": (\d+)(?:, "major": \d+, "minor": \d+)?, "target": (null|"((?:[^"\\]|\\.)*)")\})re");
    static const std::map<std::string, std::string> letters = {{"file", "f"},  {"directory", "d"}, {"symlink", "l"},
                                                               {"char", "c"},  {"block", "b"},     {"fifo", "p"},
                                                               {"socket", "s"}};
    Listing out;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), file); it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        char nsec[16];
        snprintf(nsec, sizeof(nsec), "%09lu", std::stoul(m[9]));
        out[m[1]] = {letters.at(m[2]),
                     static_cast<unsigned>(std::stoul(m[3])),
                     static_cast<unsigned>(std::stoul(m[4])),
                     static_cast<unsigned>(std::stoul(m[5])),
                     std::stoull(m[6]),
                     std::stoull(m[7]),
                     std::string(m[8]) + "." + nsec + "0",
                     m[11]};
    }
    return out;
}

// The sha256 of every regular file below top, by path.
std::map<std::string, std::string> digests(const std::string &top) {
    std::map<std::string, std::string> out;
    const std::string text =
        must({"sh", "-c", "cd \"$1\" && find . -type f -print0 | xargs -0 -r sha256sum", "sh", top});
    for (const std::string &line : lines_of(text)) out[line.substr(line.find("  ./") + 4)] = line.substr(0, 64);
    return out;
}

// Groups of paths that are one file (hard links), by inode.
std::set<std::set<std::string>> link_groups(const std::string &top) {
    std::map<std::string, std::set<std::string>> by_inode;
    for (const std::string &line : lines_of(must({"find", top, "-type", "f", "-links", "+1", "-printf", "%i %P\\n"})))
        by_inode[line.substr(0, line.find(' '))].insert(line.substr(line.find(' ') + 1));
    std::set<std::set<std::string>> out;
    for (const auto &[inode, paths] : by_inode) out.insert(paths);
    return out;
}

// Mounts an image read-only on a loop device while use runs; unmounts and
// detaches it on failure too.
void with_kernel_mount(const std::string &image, const std::string &type,
                       const std::function<void(const std::string &)> &use, const std::string &options = "ro") {
    const std::string mountpoint = image + ".mnt";
    fsys::create_directory(mountpoint);
    test::LoopDevice loop(image);
    test::Defer unmount([&mountpoint] { test::unmount_path(mountpoint); });
    must({"mount", "-t", type, "-o", options, loop.device(), mountpoint});
    use(mountpoint);
    test::unmount_or_throw(mountpoint);
}

// -- the disk -----------------------------------------------------------------------

// A staging tree of every kind of file, for mkfs.ext4 -d.
void stage_ext4(const std::string &top) {
    fsys::create_directories(top + "/many");
    test::write_file(top + "/hello.txt", "hello, inline\n");
    test::write_file(top + "/.hidden", "not shown without -a\n");
    test::write_file(top + "/empty", "");
    // Large and sparse: data, a hole of 20 MiB, data again.
    test::write_file(top + "/sparse.bin", test::random_bytes(3 * MIB + 123, 1));
    test::write_at(top + "/sparse.bin", test::random_bytes(MIB, 2), 24 * MIB);
    test::write_file(top + std::string("/") + std::string(255, 'n'), "the longest name\n");
    std::string deep = top + "/deep";
    for (int i = 0; i < 40; i++) deep += "/d" + std::to_string(i);
    fsys::create_directories(deep);
    test::write_file(deep + "/leaf", "at the bottom\n");
    for (int i = 0; i < 10000; i++) test::write_file(top + "/many/entry-" + std::to_string(i), i % 100 == 0 ? "x" : "");
    test::write_file(top + "/hard1", test::random_bytes(10000, 3));
    fsys::create_hard_link(top + "/hard1", top + "/hard2");
    fsys::create_symlink("hello.txt", top + "/link");
    fsys::create_symlink("/etc/passwd", top + "/abs");
    fsys::create_symlink(std::string(200, 'x') + "/far", top + "/slow-link");
    test::write_file(top + "/setuid", "#!/bin/sh\n");
    must({"chown", "1234:5678", top + "/setuid"});
    must({"chmod", "4755", top + "/setuid"});
    test::write_file(top + "/secret", "private\n");
    must({"chmod", "0640", top + "/secret"});
    fsys::create_directories(top + "/readonly/inner");
    test::write_file(top + "/readonly/inner/file", "inside a directory without write permission\n");
    must({"chmod", "0555", top + "/readonly"});
    must({"mkfifo", top + "/fifo"});
    must({"mknod", top + "/null", "c", "1", "3"});
    must({"touch", "-h", "-d", "2001-02-03 04:05:06.789", top + "/hello.txt", top + "/link"});
}

// XFS v5 of 300 MiB (the least mkfs.xfs makes) with big timestamps and
// large extent counts, filled by the kernel: directories in short, block,
// leaf and node form, a b-tree data fork, a hole, an unwritten extent,
// local and remote symlinks, a hard link, a device and a fifo.
void make_xfs(const std::string &image) {
    test::write_sparse(image, 300 * MIB);
    must({"mkfs.xfs", "-q", "-f", "-m", "bigtime=1", "-i", "nrext64=1", image});
    // A deleted file's blocks, free once unmounted, for the first
    // allocation (the unwritten extent below) to take: what they still hold
    // must read as zeros.
    with_kernel_mount(
        image, "xfs",
        [](const std::string &mnt) {
            test::write_file(mnt + "/stale", test::random_bytes(4 * MIB, 16));
            must({"sync", "-f", mnt + "/stale"});
            fsys::remove(mnt + "/stale");
        },
        "rw");
    with_kernel_mount(
        image, "xfs",
        [](const std::string &mnt) {
            must({"fallocate", "-l", "2M", mnt + "/prealloc"});
            must({"dd", "if=/dev/urandom", "of=" + mnt + "/prealloc", "bs=4k", "seek=100", "count=3", "conv=notrunc",
                  "status=none"});
            for (const auto &[name, count] :
                 {std::pair<const char *, int>{"small", 3}, {"block", 40}, {"leaf", 700}, {"many", 10000}}) {
                fsys::create_directory(mnt + "/" + name);
                for (int i = 0; i < count; i++)
                    test::write_file(mnt + "/" + name + "/entry-with-a-longer-name-" + std::to_string(i),
                                     i % 50 == 0 ? test::random_bytes(static_cast<size_t>(100 + i), 20 + i) : "");
            }
            // Every other block written: an extent each, far more than the
            // inode holds.
            test::write_file(mnt + "/fragmented", "");
            for (int i = 0; i < 300; i++)
                test::write_at(mnt + "/fragmented", test::random_bytes(4096, 400 + i), i * 8192);
            test::write_file(mnt + "/sparse.bin", test::random_bytes(MIB + 5, 13));
            test::write_at(mnt + "/sparse.bin", "end", 21 * MIB);
            test::write_file(mnt + "/hard1", test::random_bytes(10000, 14));
            fsys::create_hard_link(mnt + "/hard1", mnt + "/small/hard2");
            fsys::create_symlink("hard1", mnt + "/link");
            fsys::create_symlink(std::string(600, 'r') + "/far", mnt + "/remote-link");
            test::write_file(mnt + "/setuid", "#!/bin/sh\n");
            must({"chown", "1234:5678", mnt + "/setuid"});
            must({"chmod", "4755", mnt + "/setuid"});
            must({"mkfifo", mnt + "/fifo"});
            // A major and a minor wider than the 8 bits of the oldest layout.
            must({"mknod", mnt + "/device", "c", "300", "70000"});
            // Past 2038: only big timestamps hold it.
            must({"touch", "-h", "-d", "2040-02-03 04:05:06.123456789", mnt + "/hard1", mnt + "/link"});
        },
        "rw");
}

struct Partition {
    std::string name;   // the region, as ls lists it
    std::string type;   // as mount -t takes it
    std::string image;  // the filesystem's own bytes
};

const char *const ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char *const LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char *const LVM = "E6D6D379-F507-44C2-A23C-238F2A3DF928";

// The disk, made once: its partitions' images beside it, the volume in
// dir/v.idx and dir/v.dat, readable by others.
class Disk {
   public:
    Disk() {
        fsys::permissions(dir.path(), fsys::perms::all & ~fsys::perms::others_write & ~fsys::perms::group_write);
        const std::string stage = dir / "stage";
        stage_ext4(stage);
        // 1: the ESP, FAT32 of 512-byte clusters, through mtools.
        const std::string esp = dir / "esp.img";
        must({"mkfs.vfat", "-F", "32", "-s", "1", "-n", "ESP", "-C", esp, std::to_string(40 * 1024)});
        must({"mmd", "-i", esp, "::/EFI", "::/EFI/BOOT", "::/deep", "::/deep/a", "::/deep/a/b"});
        test::write_file(dir / "BOOTX64.EFI", test::random_bytes(300000, 4));
        test::write_file(dir / "A long file name with spaces.txt", "long\n");
        test::write_file(dir / "cluster.bin", test::random_bytes(512, 5));
        test::write_file(dir / "empty.txt", "");
        must({"env", "TZ=UTC", "mcopy", "-m", "-i", esp, dir / "BOOTX64.EFI", "::/EFI/BOOT/"});
        must({"env", "TZ=UTC", "mcopy", "-m", "-i", esp, dir / "A long file name with spaces.txt", dir / "cluster.bin",
              dir / "empty.txt", "::/"});
        must({"env", "TZ=UTC", "mcopy", "-m", "-i", esp, dir / "cluster.bin", "::/deep/a/b/"});
        partitions.push_back({"1", "vfat", esp});
        // 2: ext4 with inline data, written by mkfs and then by the kernel
        // (an unwritten extent, and a written stretch inside one).
        const std::string ext4 = dir / "ext4.img";
        must({"mkfs.ext4", "-q", "-O", "inline_data", "-N", "12000", "-d", stage, ext4, "64M"});
        with_kernel_mount(
            ext4, "ext4",
            [](const std::string &mnt) {
                must({"fallocate", "-l", "2M", mnt + "/prealloc"});
                must({"dd", "if=/dev/urandom", "of=" + mnt + "/prealloc", "bs=4k", "seek=100", "count=3",
                      "conv=notrunc", "status=none"});
            },
            "rw");
        partitions.push_back({"2", "ext4", ext4});
        // 3: ext2 of 1 KiB blocks: indirect blocks, slow symlinks.
        const std::string ext2_stage = dir / "stage2";
        fsys::create_directories(ext2_stage + "/dir");
        test::write_file(ext2_stage + "/dir/indirect.bin", test::random_bytes(300 * 1024 + 7, 6));
        test::write_file(ext2_stage + "/double.bin", test::random_bytes(70 * 1024, 7));
        test::write_at(ext2_stage + "/double.bin", "far", 9 * MIB);
        fsys::create_symlink(std::string(100, 'y'), ext2_stage + "/slow");
        const std::string ext2 = dir / "ext2.img";
        must({"mkfs.ext2", "-q", "-b", "1024", "-d", ext2_stage, ext2, "16M"});
        partitions.push_back({"3", "ext2", ext2});
        // 4: an LVM2 physical volume with vg0/root, ext4 written into the
        // logical volume's extents.
        const std::string root_stage = dir / "stage3";
        fsys::create_directories(root_stage + "/etc");
        test::write_file(root_stage + "/etc/hostname", "vm\n");
        test::write_file(root_stage + "/var.log", test::random_bytes(2 * MIB + 5, 8));
        root = dir / "root.img";
        must({"mkfs.ext4", "-q", "-d", root_stage, root, "32M"});
        const std::string pv = dir / "pv.img";
        test::write_sparse(pv, 48 * MIB);
        off_t pe_start = 0, extent = 0;
        std::vector<std::string> segments;
        {
            test::LoopDevice loop(pv);
            const test::Lvm lvm(dir / "lvm", loop.device());
            lvm("pvcreate", {loop.device()});
            lvm("vgcreate", {"-s", "4M", "vg0", loop.device()});
            lvm("lvcreate", {"-an", "-Zn", "-L", "32M", "-n", "root", "vg0"});
            pe_start = std::stoll(lvm.report("pvs", {"-o", "pe_start", loop.device()}).at(0));
            extent = std::stoll(lvm.report("vgs", {"-o", "vg_extent_size", "vg0"}).at(0));
            segments = lvm.report("pvs", {"--segments", "-o", "pvseg_start,lv_name", loop.device()});
        }
        for (std::string line : segments) {
            line.erase(0, line.find_first_not_of(' '));
            if (line.find(":root") == std::string::npos) continue;
            place(root, pv, pe_start + std::stoll(line) * extent);
        }
        partitions.push_back({"vg0/root", "ext4", root});
        // 5: btrfs written by the kernel: a file compressed each way, an
        // inline one, holes, a preallocated extent, a subvolume and a
        // snapshot of it.
        const std::string btrfs = dir / "btrfs.img";
        test::write_sparse(btrfs, 128 * MIB);
        must({"mkfs.btrfs", "-q", "-f", btrfs});
        with_kernel_mount(
            btrfs, "btrfs",
            [](const std::string &mnt) {
                std::string text;
                for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + " of a compressible file\n";
                for (const char *method : {"zlib", "lzo", "zstd"}) {
                    const std::string file = mnt + "/" + method + ".txt";
                    test::write_file(file, "");
                    must({"btrfs", "property", "set", file, "compression", method});
                    test::write_file(file, text);
                }
                test::write_file(mnt + "/inline", "a few bytes\n");
                test::write_file(mnt + "/holes", test::random_bytes(70000, 11));
                test::write_at(mnt + "/holes", "end", 5 * MIB);
                must({"fallocate", "-l", "1M", mnt + "/prealloc"});
                must({"btrfs", "-q", "subvolume", "create", mnt + "/sub"});
                test::write_file(mnt + "/sub/in-sub", test::random_bytes(9000, 12));
                must({"btrfs", "-q", "subvolume", "snapshot", mnt + "/sub", mnt + "/snap"});
                test::write_file(mnt + "/sub/after-snapshot", "not in the snapshot\n");
            },
            "rw");
        partitions.push_back({"5", "btrfs", btrfs});
        // 6: XFS v5 written by the kernel.
        const std::string xfs = dir / "xfs.img";
        make_xfs(xfs);
        partitions.push_back({"6", "xfs", xfs});
        // The table, and the images in place.
        test::write_sparse(dir / "disk.img", VOLUME);
        test::write_file(dir / "table",
                         "label: gpt\nstart=2048, size=81920, type=" + std::string(ESP) +
                             "\nstart=83968, size=131072, type=" + LINUX + "\nstart=215040, size=32768, type=" + LINUX +
                             "\nstart=247808, size=98304, type=" + LVM + "\nstart=346112, size=262144, type=" + LINUX +
                             "\nstart=608256, size=614400, type=" + LINUX + "\n");
        must({"sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$1\" < \"$2\"", "sh", dir / "disk.img",
              dir / "table"});
        place(esp, dir / "disk.img", 2048 * 512);
        place(ext4, dir / "disk.img", 83968 * 512);
        place(ext2, dir / "disk.img", 215040 * 512);
        place(pv, dir / "disk.img", 247808 * 512);
        place(btrfs, dir / "disk.img", 346112 * 512);
        place(xfs, dir / "disk.img", off_t{608256} * 512);
        must({test::IMG_BINARY, "convert", "-f", "raw", "-O", "quorlet", dir / "disk.img", dir / "v.idx",
              dir / "v.dat"});
        for (const char *name : {"v.idx", "v.dat", "disk.img"})
            fsys::permissions(dir / name, fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                                              fsys::perms::others_read);
    }

    test::TempDir dir;
    std::vector<Partition> partitions;
    std::string root;
    std::vector<std::string> volume() const { return {dir / "v.idx", dir / "v.dat"}; }
};

class FilesTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (test::root_unavailable("loop devices").empty()) disk = new Disk;
    }
    static void TearDownTestSuite() {
        delete disk;
        disk = nullptr;
    }
    void SetUp() override {
        QUORLET_REQUIRE_ROOT("loop devices and mounts");
        ASSERT_NE(disk, nullptr);
    }

    static test::Result files(bool root, const std::string &command, std::vector<std::string> args) {
        std::vector<std::string> argv = {command};
        const std::vector<std::string> volume = disk->volume();
        argv.insert(argv.end(), volume.begin(), volume.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return img_as(root, argv);
    }

    static Disk *disk;
};

Disk *FilesTest::disk = nullptr;

// A destination that nobody (or root) may write into.
std::string destination(const test::TempDir &dir, const std::string &name, bool root) {
    const std::string path = dir / name;
    fsys::create_directory(path);
    if (!root) must({"chown", "nobody:nogroup", path});
    return path;
}

TEST_F(FilesTest, RegionsAreListedAsSparsifyNamesThem) {
    const test::Result listed = files(false, "ls", {"--output=json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const char *region : {R"("region": "1", )", R"("region": "2", )", R"("region": "3", )", R"("region": "4", )",
                               R"("region": "vg0/root", )", R"("region": "5", )", R"("region": "6", )"})
        EXPECT_NE(listed.out.find(region), std::string::npos) << region << " in " << listed.out;
    EXPECT_NE(listed.out.find(R"("table": "gpt")"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(R"("type": "LVM2_member")"), std::string::npos) << listed.out;
    const test::Result text = files(false, "ls", {});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("vg0/root"), std::string::npos) << text.out;
}

// Every ext, btrfs and XFS filesystem of the disk, listed and copied out, as root
// and as nobody, against the kernel's view of its image.
TEST_F(FilesTest, ListingAndCopyEqualTheKernels) {
    for (const Partition &partition : disk->partitions) {
        if (partition.type == "vfat") continue;
        SCOPED_TRACE(partition.name);
        with_kernel_mount(partition.image, partition.type, [&](const std::string &mnt) {
            const Listing kernel = find_listing(mnt);
            const auto kernel_digests = digests(mnt);
            ASSERT_GT(kernel.size(), 2u);
            for (const bool root : {true, false}) {
                SCOPED_TRACE(root ? "as root" : "as nobody");
                const test::Result listed =
                    files(root, "ls", {"-R", "-l", "-a", "--output=json", partition.name + ":/"});
                EXPECT_EQ(listed.status, 0) << listed.err;
                const Listing ours = json_listing(listed.out);
                EXPECT_EQ(ours.size(), kernel.size());
                for (const auto &[path, fields] : kernel) {
                    const auto found = ours.find(path);
                    if (found == ours.end()) {
                        ADD_FAILURE() << path << " is not listed";
                        continue;
                    }
                    EXPECT_EQ(found->second, fields) << path;
                }
                test::TempDir out;
                fsys::permissions(out.path(), fsys::perms::all);
                const std::string to = destination(out, "copy", root);
                const test::Result copied = files(root, "copy-out", {"--absolute-links", partition.name + ":/", to});
                // Only the fifo and the device are skipped, and named.
                EXPECT_EQ(copied.status, 0) << copied.err;
                const Listing copy = find_listing(to);
                for (const auto &[path, fields] : kernel) {
                    const auto found = copy.find(path);
                    if (fields.type == "p" || fields.type == "c") {
                        EXPECT_EQ(found, copy.end()) << path;
                        EXPECT_NE(copied.err.find("skipped " + partition.name + ":/" + path), std::string::npos)
                            << copied.err;
                        continue;
                    }
                    ASSERT_NE(found, copy.end()) << path << " was not copied: " << copied.err;
                    Fields expected = fields;
                    if (!root) {
                        expected.mode &= 01777;
                        expected.uid = expected.gid = 65534;
                    }
                    Fields got = found->second;
                    // Directories' sizes and link counts are the copy's own.
                    if (fields.type == "d") got.size = expected.size, got.links = expected.links;
                    if (fields.type == "f") got.links = expected.links;
                    EXPECT_EQ(got, expected) << path;
                }
                EXPECT_EQ(digests(to), kernel_digests);
                EXPECT_EQ(link_groups(to), link_groups(mnt));
            }
        });
    }
}

// FAT32 (the disk's ESP, in the volume), and FAT12 and FAT16 filling raw
// images, against what mtools copies and lists of the same image.
TEST_F(FilesTest, VfatEqualsMtools) {
    test::TempDir out;
    fsys::permissions(out.path(), fsys::perms::all);
    struct Image {
        std::string image;
        std::vector<std::string> volume;  // the operands before the path
        std::string root;
    };
    std::vector<Image> images = {{disk->partitions.at(0).image, disk->volume(), "1:/"}};
    for (const char *bits : {"12", "16"}) {
        const std::string image = out / ("fat" + std::string(bits) + ".img");
        must({"mkfs.vfat", "-F", bits, "-C", image, bits == std::string("12") ? "2048" : "16384"});
        must({"mmd", "-i", image, "::/Sub dir", "::/Sub dir/inner"});
        test::write_file(out / "Mixed Case Name.txt", test::random_bytes(5000, 13));
        test::write_file(out / "lower.c", "int main;\n");
        must({"env", "TZ=UTC", "mcopy", "-m", "-i", image, out / "Mixed Case Name.txt", out / "lower.c", "::/"});
        must({"env", "TZ=UTC", "mcopy", "-m", "-i", image, out / "lower.c", "::/Sub dir/inner/"});
        fsys::permissions(image, fsys::perms::owner_read | fsys::perms::group_read | fsys::perms::others_read);
        images.push_back({image, {"-f", "raw", image}, "/"});
    }
    for (const Image &image : images) {
        SCOPED_TRACE(image.image);
        const std::string theirs_dir = image.image + ".mtools";
        must({"env", "TZ=UTC", "mcopy", "-s", "-m", "-n", "-i", image.image, "::/", theirs_dir});
        const Listing theirs = find_listing(theirs_dir);
        const std::string to = destination(out, fsys::path(image.image).filename().string() + ".copy", false);
        auto args = [&image](const std::string &command, std::vector<std::string> rest) {
            std::vector<std::string> argv = {command};
            argv.insert(argv.end(), image.volume.begin(), image.volume.end());
            argv.insert(argv.end(), rest.begin(), rest.end());
            return argv;
        };
        const test::Result copied = img_as(false, args("copy-out", {image.root, to}));
        ASSERT_EQ(copied.status, 0) << copied.err;
        const Listing ours = find_listing(to);
        ASSERT_EQ(ours.size(), theirs.size());
        for (const auto &[path, fields] : theirs) {
            const auto found = ours.find(path);
            ASSERT_NE(found, ours.end()) << path;
            EXPECT_EQ(found->second.type, fields.type) << path;
            if (fields.type == "f") {
                EXPECT_EQ(found->second.size, fields.size) << path;
                EXPECT_EQ(found->second.mtime, fields.mtime) << path;
            }
        }
        EXPECT_EQ(digests(to), digests(theirs_dir));
        // The names mdir shows, long ones where they are.
        const test::Result listed = img_as(false, args("ls", {image.root}));
        ASSERT_EQ(listed.status, 0) << listed.err;
        for (std::string line : lines_of(must({"mdir", "-i", image.image, "-b", "::/"}))) {
            if (line.back() == '/') line.pop_back();
            const std::string name = line.substr(line.rfind('/') + 1);
            ASSERT_FALSE(name.empty()) << line;
            EXPECT_NE(listed.out.find(name + "\n"), std::string::npos) << name << " in " << listed.out;
        }
    }
}

TEST_F(FilesTest, CatGivesTheKernelsBytes) {
    with_kernel_mount(disk->partitions.at(1).image, "ext4", [&](const std::string &mnt) {
        for (const char *name : {"sparse.bin", "prealloc", "hello.txt", "empty", "hard2"}) {
            const test::Result cat = files(false, "cat", {std::string("2:/") + name});
            EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
            EXPECT_TRUE(cat.out == test::read_file(mnt + "/" + name)) << name;
        }
    });
    const test::Result lv = files(false, "cat", {"vg0/root:/etc/hostname"});
    EXPECT_EQ(lv.status, 0) << lv.err;
    EXPECT_EQ(lv.out, "vm\n");
}

// What the kernel's listing leaves out of XFS: a device's number as stat
// gives it, a node directory's names as xfs_db lists them, and cat of the
// b-tree-form, sparse and preallocated files.
TEST_F(FilesTest, XfsAgreesWithStatAndXfsDb) {
    const std::string image = disk->partitions.at(5).image;
    with_kernel_mount(image, "xfs", [&](const std::string &mnt) {
        const std::vector<std::string> numbers = lines_of(must({"stat", "-c", "%t\n%T", mnt + "/device"}));
        ASSERT_EQ(numbers.size(), 2u);
        const std::string shown = std::to_string(std::stoul(numbers[0], nullptr, 16)) + ", " +
                                  std::to_string(std::stoul(numbers[1], nullptr, 16));
        EXPECT_EQ(shown, "300, 70000");
        const test::Result listed = files(false, "ls", {"-l", "6:/"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("crw-r--r-- 1 0 0 " + shown + " "), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("-rw-r--r-- 2 0 0 10000 2040-02-03 04:05 hard1\n"), std::string::npos) << listed.out;
        for (const char *name : {"fragmented", "sparse.bin", "prealloc", "hard1", "small/entry-with-a-longer-name-0"}) {
            const test::Result cat = files(false, "cat", {std::string("6:/") + name});
            EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
            EXPECT_TRUE(cat.out == test::read_file(mnt + "/" + name)) << name;
        }
    });
    // xfs_db ls prints "offset inode type hash namelen name (good)" per entry.
    std::set<std::string> theirs, ours;
    for (const std::string &line : lines_of(must({"xfs_db", "-r", "-c", "path /many", "-c", "ls", image}))) {
        std::istringstream fields(line);
        std::string name;
        for (int i = 0; i < 6; i++) fields >> name;
        if (name != "." && name != "..") theirs.insert(name);
    }
    const test::Result listed = files(false, "ls", {"6:/many"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string &line : lines_of(listed.out)) ours.insert(line);
    EXPECT_EQ(theirs.size(), 10000u);
    EXPECT_EQ(ours, theirs);
    // The forms and features the image is meant to have.
    const std::string db = must({"xfs_db", "-r", "-c", "version", "-c", "path /fragmented", "-c", "p core.format", "-c",
                                 "path /many", "-c", "p core.format", image});
    for (const char *has : {"BIGTIME", "NREXT64", "core.format = 3 (btree)\ncore.format = 3 (btree)"})
        EXPECT_NE(db.find(has), std::string::npos) << has << " in " << db;
}

// A v4 XFS (no CRCs, which this kernel no longer mounts), filled by
// mkfs.xfs from a protofile: what comes out is what went in.
TEST(FilesXfsTest, VersionFourCopiesWhatItsProtofileGave) {
    QUORLET_REQUIRE_ROOT("chown to nobody");
    test::TempDir dir;
    fsys::permissions(dir.path(), fsys::perms::all);
    const std::string sources = dir / "sources";
    fsys::create_directories(sources + "/sub");
    std::string proto = "/dev/null\n0 0\nd--755 0 0\nsub d--750 12 34\n";
    for (int i = 0; i < 30; i++) {
        const std::string name = "f" + std::to_string(i);
        const std::string source = sources + "/sub/" + name;
        test::write_file(source, test::random_bytes(static_cast<size_t>(i * i) * 4099 + 1, 600 + i));
        proto += name + " ---640 12 34 " + source + "\n";
    }
    proto += "$\nlocal l--777 0 0 sub/f1\nremote l--777 0 0 " + std::string(900, 'v') +
             "\nnull c--644 0 0 1 3\npipe p--600 0 0\n$\n";
    test::write_file(dir / "proto", proto);
    const std::string image = dir / "v4.img";
    test::write_sparse(image, 300 * MIB);
    must({"mkfs.xfs", "-q", "-f", "-m", "crc=0", "-p", dir / "proto", image});
    fsys::permissions(image, fsys::perms::owner_read | fsys::perms::group_read | fsys::perms::others_read);
    const std::string to = destination(dir, "copy", false);
    const test::Result copied = img_as(false, {"copy-out", "-f", "raw", image, "/", to});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_NE(copied.err.find("skipped /null"), std::string::npos) << copied.err;
    EXPECT_NE(copied.err.find("skipped /pipe"), std::string::npos) << copied.err;
    EXPECT_EQ(digests(to), digests(sources));
    EXPECT_EQ(fsys::read_symlink(to + "/local"), "sub/f1");
    EXPECT_EQ(fsys::read_symlink(to + "/remote"), std::string(900, 'v'));
    EXPECT_EQ(fsys::status(to + "/sub").permissions(), fsys::perms(0750));
    const test::Result listed = img_as(false, {"ls", "-l", "-f", "raw", image, "/"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("crw-r--r-- 1 0 0 1, 3 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("drwxr-x--- 2 12 34 "), std::string::npos) << listed.out;
}

// cat reads the blocks of its file only: with every other file's blocks'
// entries corrupted in a copy of the index, it still reads its file, and
// the corrupted file is refused as the server would fail its blocks.
TEST_F(FilesTest, CatReadsOnlyItsFilesBlocks) {
    test::TempDir dir;
    const std::string index = dir / "v.idx";
    fsys::copy_file(disk->dir / "v.idx", index);
    // debugfs gives the blocks of var.log in the logical volume's ext4.
    std::vector<int64_t> entries = test::index_entries(index);
    const std::string blocks = must({"debugfs", "-R", "blocks /var.log", disk->root});
    const off_t lv_start = [&] {
        const test::Result regions = files(true, "ls", {"--output=json"});
        const std::regex start(R"re("region": "vg0/root", "start": (\d+))re");
        std::smatch m;
        if (!std::regex_search(regions.out, m, start)) throw std::runtime_error("no vg0/root in " + regions.out);
        return static_cast<off_t>(std::stoll(m[1]));
    }();
    // 1 KiB blocks of a 32 MiB ext4, in the served file's 4 KiB blocks:
    // those that hold nothing else.
    std::map<size_t, int> held;
    std::istringstream in(blocks);
    for (uint64_t block; in >> block;)
        held[static_cast<size_t>((lv_start + static_cast<off_t>(block) * 1024) / 4096)]++;
    size_t corrupted = 0;
    for (const auto &[served, count] : held)
        if (count == 4 && served < entries.size() && entries[served] != 0) {
            entries[served] = 1;  // not a slot's offset
            corrupted++;
        }
    ASSERT_GT(corrupted, 0u);
    test::write_file(index, test::encode_entries(entries));
    const test::Result ok = test::img({"cat", index, disk->dir / "v.dat", "vg0/root:/etc/hostname"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "vm\n");
    const test::Result bad = test::img({"cat", index, disk->dir / "v.dat", "vg0/root:/var.log"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("corrupt entry"), std::string::npos) << bad.err;
}

TEST_F(FilesTest, LongListingShowsWhatLsShows) {
    const test::Result listed = files(false, "ls", {"-l", "2:/"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("lrwxrwxrwx 1 0 0 9 2001-02-03 04:05 link -> hello.txt\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("-rwsr-xr-x 1 1234 5678 10 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("crw-r--r-- 1 0 0 1, 3 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("prw-r--r-- 1 0 0 0 "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(".hidden"), std::string::npos) << listed.out;
    const test::Result one = files(false, "ls", {"2:/deep/d0/d1"});
    EXPECT_EQ(one.out, "d2\n");
}

// Errors a user meets: each names what it is about.
TEST_F(FilesTest, MistakesAreNamed) {
    const struct {
        std::string command;
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {"ls", {"/etc"}, "holds a partition table: give a region"},
        {"ls", {"9:/"}, "no region 9 (regions: 1, 2, 3, 4, vg0/root, 5, 6)"},
        {"ls", {"4:/"}, "LVM2 physical volume"},
        {"ls", {"2:/nothing"}, "2:/nothing: no such file or directory"},
        {"ls", {"2:/hello.txt/x"}, "is a regular file, not a directory"},
        {"ls", {"2:/link/x"}, "symbolic links are not followed"},
        {"cat", {"2:/deep"}, "2:/deep is a directory"},
        {"cat", {"2:/link"}, "a symbolic link to hello.txt, not followed"},
        {"cat", {"2:/fifo"}, "is a fifo"},
        {"cat", {"etc"}, "give REGION:PATH"},
        {"copy-out", {"2:/hello.txt", "/nonexistent/dir"}, "DESTDIR must be an existing directory"},
    };
    for (const auto &row : rows) {
        const test::Result result = files(false, row.command, row.args);
        EXPECT_NE(result.status, 0) << row.says;
        EXPECT_NE(result.err.find(row.says), std::string::npos) << row.says << " in " << result.err;
    }
}

// The lock rule of info: a volume that a server holds (an exclusive flock on
// its files, as the server takes it) is read only with -U, which warns.
TEST_F(FilesTest, AServedVolumeIsReadOnlyWithForceShare) {
    const int fd = ::open((disk->dir / "v.dat").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    test::Defer close_fd([fd] { close(fd); });
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    test::TempDir out;
    const std::vector<std::vector<std::string>> commands = {
        {"ls", "2:/"}, {"cat", "2:/hello.txt"}, {"copy-out", "2:/hello.txt", out.path()}};
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        const std::vector<std::string> rest(command.begin() + 1, command.end());
        const test::Result refused = files(true, command[0], rest);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("v.dat is in use by a running quorletfs; unmount it first"), std::string::npos)
            << refused.err;
        std::vector<std::string> unlocked = {"-U"};
        unlocked.insert(unlocked.end(), rest.begin(), rest.end());
        const test::Result read = files(true, command[0], unlocked);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.err.find("warning: -U reads without the lock"), std::string::npos) << read.err;
    }
    EXPECT_EQ(test::read_file(out / "hello.txt"), "hello, inline\n");
}

// copy-out's own rules for what it makes in DESTDIR.
TEST_F(FilesTest, CopyOutStaysInsideDestdir) {
    test::TempDir out;
    fsys::permissions(out.path(), fsys::perms::all);
    const std::string to = destination(out, "copy", false), outside = destination(out, "outside", false);
    const test::Result copied = files(false, "copy-out", {"2:/link", "2:/hello.txt", to});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(fsys::read_symlink(to + "/link"), "hello.txt");
    // An absolute link is named and skipped unless asked for.
    const test::Result absolute = files(false, "copy-out", {"2:/abs", to});
    EXPECT_EQ(absolute.status, 1);
    EXPECT_NE(absolute.err.find("2:/abs: skipped: a symbolic link to an absolute path, /etc/passwd"), std::string::npos)
        << absolute.err;
    EXPECT_FALSE(fsys::is_symlink(to + "/abs"));
    // An existing file is not replaced, nor written through a link that
    // leads outside, unless --force, which replaces the link itself.
    must({"rm", to + "/hello.txt"});
    must({"ln", "-s", outside + "/victim", to + "/hello.txt"});
    const test::Result refused = files(false, "copy-out", {"2:/hello.txt", to});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("exists; not replaced (give --force"), std::string::npos) << refused.err;
    EXPECT_FALSE(fsys::exists(outside + "/victim"));
    const test::Result forced = files(false, "copy-out", {"--force", "2:/hello.txt", to});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_FALSE(fsys::exists(outside + "/victim"));
    EXPECT_FALSE(fsys::is_symlink(to + "/hello.txt"));
    EXPECT_EQ(test::read_file(to + "/hello.txt"), "hello, inline\n");
    // A directory in the way is a link to outside: not entered.
    must({"ln", "-s", outside, to + "/deep"});
    const test::Result into = files(false, "copy-out", {"2:/deep", to});
    EXPECT_EQ(into.status, 1);
    EXPECT_TRUE(fsys::is_empty(outside)) << into.err;
}

// -- hostile images ---------------------------------------------------------------------

// bytes replaced by others of the same length where they occur once in a
// file.
void replace_once(const std::string &image, const std::string &from, const std::string &to) {
    const std::string bytes = test::read_file(image);
    const size_t at = bytes.find(from);
    if (at == std::string::npos || bytes.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("not once in " + image + ": " + from);
    test::write_at(image, to, static_cast<off_t>(at));
}

// An ext4 without checksums or journal, so that a damage done by hand is
// the one thing wrong with it.
std::string hostile_ext4(const test::TempDir &dir) {
    const std::string stage = dir / "stage";
    fsys::create_directories(stage + "/d/e");
    fsys::create_directories(stage + "/other");
    for (const char *name : {"slashXname", "nulXname", "ctlXname", "zz", "big", "far"})
        test::write_file(stage + "/d/" + name, test::random_bytes(5000, 9));
    test::write_file(stage + "/d/fine", "fine\n");
    fsys::create_symlink("/etc/passwd", stage + "/d/abs");
    const std::string image = dir / "ext4.img";
    must({"mkfs.ext4", "-q", "-O", "^has_journal,^metadata_csum,^inline_data", "-d", stage, image, "8M"});
    return image;
}

// An XFS v5 with /d/fine and /d/far, from a protofile.
std::string hostile_xfs(const test::TempDir &dir) {
    const std::string stage = dir / "stage";
    fsys::create_directories(stage + "/d");
    test::write_file(stage + "/d/fine", "fine\n");
    test::write_file(stage + "/d/far", test::random_bytes(20000, 15));
    test::write_file(dir / "proto", "/dev/null\n0 0\nd--755 0 0\nd d--755 0 0\nfine ---644 0 0 " + stage +
                                        "/d/fine\nfar ---644 0 0 " + stage + "/d/far\n$\n$\n");
    const std::string image = dir / "xfs.img";
    test::write_sparse(image, 300 * MIB);
    must({"mkfs.xfs", "-q", "-f", "-p", dir / "proto", image});
    return image;
}

// A FAT16 with /A/B and /BIG.TXT, through mtools.
std::string hostile_vfat(const test::TempDir &dir) {
    const std::string image = dir / "vfat.img";
    must({"mkfs.vfat", "-F", "16", "-C", image, "16384"});
    must({"mmd", "-i", image, "::/A", "::/A/B"});
    test::write_file(dir / "BIG.TXT", test::random_bytes(3000, 10));
    must({"mcopy", "-i", image, dir / "BIG.TXT", "::/"});
    return image;
}

// The 32-byte entry of a short name (as FAT stores it, 11 bytes) in image.
off_t vfat_entry(const std::string &image, const std::string &short_name) {
    const std::string bytes = test::read_file(image);
    const size_t at = bytes.find(short_name);
    if (at == std::string::npos) throw std::runtime_error("no " + short_name + " in " + image);
    return static_cast<off_t>(at);
}

struct Hostile {
    const char *what;
    std::function<std::string(const test::TempDir &)> make;  // the image, damaged
    std::string says;                                        // by copy-out and by ls -R -a: a regular expression
    bool ls_refuses = true;
};

const Hostile HOSTILE[] = {
    {"a name holding '/'",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         replace_once(image, "slashXname", "slash/name");
         return image;
     },
     "/d: skipped an entry named \"slash/name\": a name holding '/'"},
    {"a name that is ..",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         replace_once(image, std::string("\x02\x01zz", 4), std::string("\x02\x01..", 4));
         return image;
     },
     R"(/d: skipped an entry named "\.\.": a name that is \.\.)"},
    {"a name holding NUL",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         replace_once(image, "nulXname", std::string("nul\0name", 8));
         return image;
     },
     R"(/d: skipped an entry named "nul\\x00name": a name holding NUL)"},
    {"a name holding a control character",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         replace_once(image, "ctlXname", "ctl\x01name");
         return image;
     },
     R"(/d: skipped an entry named "ctl\\x01name": a name holding a control character)"},
    {"an absolute link target", hostile_ext4,
     R"(/d/abs: skipped: a symbolic link to an absolute path, /etc/passwd \(give --absolute-links to make it\))",
     false},
    {"a directory cycle",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         must({"debugfs", "-w", "-R", "ln /d /d/e/loop", image});
         return image;
     },
     R"(/d/e/loop: a directory met a second time \(a cycle, or a hard link to a directory\): not entered)"},
    {"a hard link to a directory",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         must({"debugfs", "-w", "-R", "ln /d /other/again", image});
         return image;
     },
     R"(/other/again: a directory met a second time \(a cycle, or a hard link to a directory\): not entered)"},
    {"a size past what a file can hold",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         must({"debugfs", "-w", "-R", "sif /d/big size 0x7fffffffffffffff", image});
         return image;
     },
     R"(/d/big: volume \(ext4\): inode \d+ has a size of 9223372036854775807 bytes, more than a file can hold)", false},
    {"an extent past the filesystem",
     [](const test::TempDir &dir) {
         const std::string image = hostile_ext4(dir);
         // i_block[5] is the first extent's start: far past 8 MiB.
         must({"debugfs", "-w", "-R", "sif /d/far block[5] 9999999", image});
         return image;
     },
     R"(/d/far: volume \(ext4\): inode \d+ uses blocks 9999999 to \d+, outside the filesystem's blocks)", false},
    {"an XFS extent past the filesystem",
     [](const test::TempDir &dir) {
         const std::string image = hostile_xfs(dir);
         must({"xfs_db", "-x", "-c", "path /d/far", "-c", "write u3.bmx[0].startblock 9999999", image});
         return image;
     },
     R"(/d/far: xfs: inode \d+'s data fork maps \d+ blocks at block 9999999, outside its allocation group)", false},
    {"a FAT directory that holds its parent",
     [](const test::TempDir &dir) {
         const std::string image = hostile_vfat(dir);
         const off_t a = vfat_entry(image, "A          \x10"), b = vfat_entry(image, "B          \x10");
         test::write_at(image, test::read_file(image).substr(static_cast<size_t>(a) + 26, 2), b + 26);
         return image;
     },
     R"(/A: vfat: /A/B is a directory at cluster \d+, where another directory lies: run its fsck first)"},
    {"a FAT file larger than its chain",
     [](const test::TempDir &dir) {
         const std::string image = hostile_vfat(dir);
         test::write_at(image, std::string("\xff\xff\xff\x7f", 4), vfat_entry(image, "BIG     TXT") + 28);
         return image;
     },
     R"(/BIG.TXT: vfat: /BIG.TXT has \d+ clusters for its 2147483647 bytes: run its fsck first)", false},
};

TEST(FilesHostileTest, EveryRowIsRefusedOrSkippedAndNothingLeavesDestdir) {
    QUORLET_REQUIRE_ROOT("chown to nobody");
    for (const Hostile &row : HOSTILE) {
        SCOPED_TRACE(row.what);
        test::TempDir dir;
        fsys::permissions(dir.path(), fsys::perms::all);
        const std::string image = row.make(dir);
        fsys::permissions(image, fsys::perms::owner_read | fsys::perms::group_read | fsys::perms::others_read);
        const std::string to = destination(dir, "dest", false), outside = destination(dir, "outside", false);
        const test::Result copied = img_as(false, {"copy-out", "-f", "raw", image, "/", to});
        EXPECT_EQ(copied.status, 1) << copied.err;
        const std::regex says(row.says);
        EXPECT_TRUE(std::regex_search(copied.err, says)) << copied.err;
        EXPECT_TRUE(fsys::is_empty(outside));
        // What was copied is the tree's own files, never a name from outside it.
        for (const auto &entry : fsys::recursive_directory_iterator(to)) {
            const std::string name = entry.path().filename();
            EXPECT_EQ(name.find_first_of(std::string("\x01/", 2)), std::string::npos) << entry.path();
            EXPECT_NE(name, "loop");
            EXPECT_NE(name, "again");
        }
        const test::Result listed = img_as(false, {"ls", "-R", "-a", "-f", "raw", image, "/"});
        EXPECT_EQ(listed.status, row.ls_refuses ? 1 : 0) << listed.err;
        if (row.ls_refuses) {
            EXPECT_TRUE(std::regex_search(listed.err, says)) << listed.err;
        }
        // The rest is copied all the same.
        const bool ext = fsys::exists(dir / "stage");
        EXPECT_TRUE(fsys::exists(to + (ext ? "/d/fine" : "/BIG.TXT")) || fsys::exists(to + "/A/B"));
        if (ext) {
            EXPECT_EQ(test::read_file(to + "/d/fine"), "fine\n");
        }
    }
}

// --force replaces a file in the way, but never the volume's own: a
// filesystem that holds a file of the image's name, copied out beside it.
TEST(FilesHostileTest, ForceNeverReplacesTheVolumesOwnFiles) {
    test::TempDir dir;
    const std::string stage = dir / "stage";
    fsys::create_directories(stage);
    test::write_file(stage + "/image.img", "not the image\n");
    const std::string image = dir / "image.img";
    must({"mkfs.ext4", "-q", "-d", stage, image, "4M"});
    const std::string before = test::read_file(image);
    const test::Result copied = test::img({"copy-out", "--force", "-f", "raw", image, "/image.img", dir.path()});
    EXPECT_EQ(copied.status, 1);
    EXPECT_NE(copied.err.find("image.img: is a file of the volume being read; not replaced"), std::string::npos)
        << copied.err;
    EXPECT_TRUE(test::read_file(image) == before);
}

}  // namespace
