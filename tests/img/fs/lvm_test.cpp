// The LVM2 reader on physical volumes that pvcreate, vgcreate and lvcreate
// made on loop devices, and that vgcfgrestore laid out where lvcreate would
// need device-mapper (thin pools, snapshots, RAID): what pvs calls free must
// be exactly what it drops, and each linear volume's pieces must be its
// extents in order. This kernel has no device-mapper, so no volume is ever
// activated (--driverloaded n).
#include "lvm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "support.h"

namespace {

// Typed off_t, so that products such as 64 * MIB are worked out at file-offset width.
constexpr off_t MIB = 1 << 20;

// Cuts a command's output into lines without their leading spaces and drops blank ones. Trailing
// spaces stay, so a caller that compares whole lines has to trim them itself.
std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // For a line of spaces only, find_first_not_of gives npos, erase then empties the line,
        // and the test below drops it.
        line.erase(0, line.find_first_not_of(' '));
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Empty parts are kept, so fields hold their places: "11:19::0" split by ":" gives "11", "19", ""
// and "0". A text without the separator comes back as one part. The separator must not be empty,
// or the search would never move on.
std::vector<std::string> split(const std::string &text, const std::string &by) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t at = text.find(by, from);
        // At the last part at is npos, and at - from is then a count that substr cuts down to the
        // end of the text.
        parts.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + by.size();
    }
}

// Loop devices over sparse files in a fresh directory, and an LVM
// configuration that sees only them and keeps no cache, hints or backups.
// The destructor removes what LVM made on them and detaches them, also when
// a test fails.
class LoopPvs {
   public:
    // Throws when a device cannot be attached. The destructor does not run for a half-built
    // object, but the members already made are destroyed, so loops_ still detaches what was
    // attached before the failure.
    explicit LoopPvs(const std::vector<off_t> &sizes) {
        std::string accept;
        for (size_t i = 0; i < sizes.size(); ++i) {
            test::write_sparse(image(i), sizes[i]);
            test::Result attached = test::run({"losetup", "-f", "--show", image(i)});
            if (attached.status != 0) throw std::runtime_error("losetup: " + attached.err);
            // Recorded as soon as it is attached, before anything else can throw, so that it is
            // sure to be detached.
            loops_.devices.push_back(lines_of(attached.out).at(0));
            // The ^ and $ keep the pattern for /dev/loop1 from also letting in /dev/loop10.
            accept += "\"a|^" + loops_.devices.back() + "$|\", ";
        }
        test::run({"mkdir", "-p", dir_ / "etc", dir_ / "run"});
        // LVM takes the first pattern that matches, so the accepted devices have to stand before
        // the one that rejects everything else.
        test::write_file(dir_ / "etc/lvm.conf", "devices { filter = [ " + accept +
                                                    "\"r|.*|\" ] scan = [ \"/dev\" ] obtain_device_list_from_udev = 0\n"
                                                    "  use_devicesfile = 0 write_cache_state = 0 hints = \"none\" }\n"
                                                    "activation { udev_sync = 0 udev_rules = 0 monitoring = 0 }\n"
                                                    "global { locking_dir = \"" +
                                                    dir_ / "run" + "\" }\nbackup { backup = 0 archive = 0 }\n");
    }

    // Runs before the members are destroyed, while the devices are still attached and the
    // configuration still exists. It calls lvm() and not ok(), because an exception leaving a
    // destructor would end the process. The configured filter limits vgs to this object's own
    // devices, so groups of the host are not touched.
    ~LoopPvs() {
        for (const std::string &vg : lines_of(lvm("vgs", {"--noheadings", "-o", "vg_name"}).out))
            lvm("vgremove", {"-ff", "-y", vg});
        for (const std::string &device : loops_.devices) lvm("pvremove", {"-ff", "-y", device});
    }
    // A copy would remove the same groups and detach the same devices a second time.
    LoopPvs(const LoopPvs &) = delete;
    LoopPvs &operator=(const LoopPvs &) = delete;

    // Runs one LVM command under this object's configuration and hands back its result whatever
    // the status, for callers that expect or tolerate failure; ok() is the variant that throws.
    test::Result lvm(const std::string &command, std::vector<std::string> args) const {
        std::vector<std::string> argv = {
            "env", "LVM_SYSTEM_DIR=" + dir_ / "etc", "LVM_SUPPRESS_FD_WARNINGS=1", "lvm", command, "--driverloaded",
            "n"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv);
    }

    // Runs an LVM command that must succeed; returns what it printed.
    std::string ok(const std::string &command, std::vector<std::string> args) const {
        test::Result result = lvm(command, std::move(args));
        if (result.status != 0) throw std::runtime_error(command + ": " + result.err);
        return result.out;
    }

    const std::string &device(size_t i) const { return loops_.devices.at(i); }
    // The file behind device(i). LVM works through the loop device while the reader and the
    // damaging helpers use this file directly.
    std::string image(size_t i) const { return dir_ / ("pv" + std::to_string(i) + ".img"); }
    std::string path(const std::string &name) const { return dir_ / name; }

   private:
    // Detached last, and also when attaching a later one fails.
    struct Loops {
        std::vector<std::string> devices;
        // The results are not looked at, so one device that will not detach does not keep the
        // others from being tried.
        ~Loops() {
            for (const std::string &device : devices) test::run({"losetup", "-d", device});
        }
    };

    // Members are destroyed in reverse order, so with dir_ declared before loops_ the devices are
    // detached before the directory that holds their backing files goes.
    test::TempDir dir_;
    Loops loops_;
};

// What pvs and vgs say of one physical volume: where its extents begin,
// how large and how many they are, and its segments, free ones unnamed.
struct PvSegment {
    // Both counted in extents, start from the physical volume's first extent and not from byte 0
    // of the device.
    int64_t start, size;
    std::string lv;  // "" for free; hidden volumes in brackets
    // The extent of the volume, not of the device, at which this segment begins; sorting by it
    // gives the volume's own order.
    int64_t lv_start;
};

// pe_start and extent are in bytes, pe_count in extents, so a segment begins at byte pe_start +
// start * extent.
struct Oracle {
    off_t pe_start = 0, extent = 0;
    int64_t pe_count = 0;
    std::vector<PvSegment> segments;
};

// Asks LVM itself, so the expected values do not depend on the reader under test. It describes the
// group as it is at the call, so it has to be called again after each change. A failed command
// throws in ok(), and a missing line or field throws in at().
Oracle oracle(const LoopPvs &pvs, size_t pv, const std::string &vg) {
    // Plain byte counts without a unit letter, so that stoll reads the whole value, and a
    // separator that split() can cut at.
    const std::vector<std::string> flags = {"--noheadings", "--nosuffix", "--units", "b", "--separator", ":"};
    auto ask = [&](const std::string &command, std::vector<std::string> args) {
        args.insert(args.begin(), flags.begin(), flags.end());
        return lines_of(pvs.ok(command, args));
    };
    Oracle o;
    const std::vector<std::string> pv_fields =
        split(ask("pvs", {"-o", "pe_start,pv_pe_count", pvs.device(pv)}).at(0), ":");
    o.pe_start = std::stoll(pv_fields.at(0));
    o.pe_count = std::stoll(pv_fields.at(1));
    o.extent = std::stoll(ask("vgs", {"-o", "vg_extent_size", vg}).at(0));
    // One line for each segment: "14:2:a:4" says that 2 extents from physical extent 14 on hold
    // volume a from its extent 4 on. A free segment has an empty name field, which split() keeps.
    for (const std::string &line :
         ask("pvs", {"--segments", "-o", "pvseg_start,pvseg_size,lv_name,seg_start_pe", pvs.device(pv)})) {
        const std::vector<std::string> f = split(line, ":");
        o.segments.push_back({std::stoll(f.at(0)), std::stoll(f.at(1)), f.at(2), std::stoll(f.at(3))});
    }
    return o;
}

// Text such as "12582912+19922944 " lets a failed comparison print both lists. Equal text needs
// the same ranges in the same order, cut at the same places.
std::string show(const std::vector<img::fs::Range> &ranges) {
    std::string out;
    for (const img::fs::Range &r : ranges) out += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
    return out;
}

// The pieces pvs gives a volume, in the order of its logical extents.
std::vector<img::fs::Range> pieces_of(const Oracle &o, const std::string &lv) {
    // The name has to match exactly: "" picks the free segments, and a hidden volume is found only
    // with its brackets.
    std::vector<PvSegment> mine;
    for (const PvSegment &s : o.segments)
        if (s.lv == lv) mine.push_back(s);
    // A volume that was extended may continue at a lower physical extent than it began, so the
    // order on the device is not enough.
    std::sort(mine.begin(), mine.end(), [](const PvSegment &a, const PvSegment &b) { return a.lv_start < b.lv_start; });
    std::vector<img::fs::Range> pieces;
    // From extents to bytes: with pe_start and the extent both 1 MiB, a segment of 2 extents at 9
    // becomes 2 MiB from byte 10 MiB. Neighbouring segments are not merged, so there is one piece
    // for each segment.
    for (const PvSegment &s : mine) pieces.push_back({o.pe_start + s.start * o.extent, s.size * o.extent});
    return pieces;
}

// The reader drops exactly the free segments of pvs, and gives exactly the
// volumes named in linear as children, each with its pieces from pvs.
void expect_agrees(const img::fs::Usage &usage, const Oracle &o, const std::string &vg,
                   const std::set<std::string> &linear) {
    EXPECT_EQ(show(usage.unused), show(pieces_of(o, "")));
    std::set<std::string> names;
    for (const img::fs::Child &child : usage.children) {
        names.insert(child.name);
        EXPECT_EQ(child.not_inspected, "") << child.name;
        // A child is named "group/volume" and pvs gives the volume alone, so the group's name and
        // the slash are cut off: 11 characters for "rdr_linear/".
        EXPECT_EQ(show(child.pieces), show(pieces_of(o, child.name.substr(vg.size() + 1)))) << child.name;
    }
    std::set<std::string> expected;
    for (const std::string &lv : linear) expected.insert(vg + "/" + lv);
    EXPECT_EQ(names, expected);
}

// Writes "NAME extent E" where pvs puts each logical extent of each child,
// then reads it back through the child's pieces at E extents.
void expect_pieces_in_order(const std::string &image, const img::fs::Usage &usage, const Oracle &o,
                            const std::string &vg) {
    // The places come from pvs and not from the child's pieces, so that the reading below is an
    // independent check. If a's second segment begins at physical extent 14 and logical extent 4,
    // then e = 1 puts "rdr_linear/a extent 5" at pe_start + 15 extents. This overwrites the start
    // of each extent of the children.
    for (const img::fs::Child &child : usage.children)
        for (const PvSegment &s : o.segments)
            if (vg + "/" + s.lv == child.name)
                for (int64_t e = 0; e < s.size; ++e)
                    test::write_at(image, child.name + " extent " + std::to_string(s.lv_start + e),
                                   o.pe_start + (s.start + e) * o.extent);
    // Reading starts only once all labels are written, so if two volumes' extents fell on the same
    // bytes, the later label would show up in the earlier volume.
    test::FileBytes bytes(image);
    for (const img::fs::Child &child : usage.children) {
        // Runs on from piece to piece without a reset, so pieces in the wrong order give labels
        // with the wrong number.
        off_t logical = 0;
        for (const img::fs::Range &piece : child.pieces)
            for (off_t at = 0; at < piece.length; at += o.extent, logical += o.extent) {
                const std::string expected = child.name + " extent " + std::to_string(logical / o.extent);
                std::string got(expected.size(), '\0');
                bytes.read(piece.start + at, got.data(), got.size());
                EXPECT_EQ(got, expected);
            }
    }
}

// Builds a group whose layout has a split volume and two separate free stretches, then compares
// the reader with pvs and follows each volume's extents through its pieces.
TEST(LvmTest, DropsTheFreeExtentsAndGivesEachLinearVolumeItsPieces) {
    LoopPvs pvs({64 * MIB});
    const std::string vg = "rdr_linear";
    pvs.ok("pvcreate", {pvs.device(0)});
    pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0)});
    // a in two segments with another volume between, free extents between
    // and after them.
    for (auto [name, size] : {std::pair{"a", "4M"}, {"gap", "3M"}, {"b", "5M"}, {"c", "2M"}})
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", size, "-n", name, vg});
    // Has to come before gap is removed: with the extents after a still taken, a must continue
    // behind c as a second segment. The other way round it could simply grow into the hole and
    // stay in one piece.
    pvs.ok("lvextend", {"-L", "+2M", vg + "/a"});
    pvs.ok("lvremove", {"-y", vg + "/gap"});
    const Oracle o = oracle(pvs, 0, vg);
    // These two check the setup, not the reader: if LVM had placed the volumes otherwise, the test
    // would no longer cover split volumes or separate free ranges.
    ASSERT_EQ(pieces_of(o, "a").size(), 2u);
    ASSERT_EQ(pieces_of(o, "").size(), 2u);

    img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
    expect_agrees(usage, o, vg, {"a", "b", "c"});
    // With linear volumes only, there is nothing the reader has to report as left alone.
    EXPECT_EQ(usage.not_inspected, "");
    expect_pieces_in_order(pvs.image(0), usage, o, vg);
}

// The LVs of a volume group that lvcreate cannot make here, in the words of
// vgcfgrestore: NAME, whether VISIBLE, and its segments' bodies.
struct LvText {
    std::string name;
    bool visible;
    // In the volume's logical order; lvs_text() works out each start_extent from the counts before
    // it.
    std::vector<std::pair<int64_t, std::string>> segments;  // extent_count, the rest
};

// LVM writes a linear segment as a striped one with a single stripe. pe is the physical extent on
// pv0 where it begins.
std::string linear_at(int64_t pe) {
    return "type = \"striped\"\nstripe_count = 1\nstripes = [\"pv0\", " + std::to_string(pe) + "]\n";
}

// Writes only the volumes' sections; the enclosing logical_volumes braces are the caller's.
std::string lvs_text(const std::vector<LvText> &lvs) {
    std::string text;
    int id = 0;
    for (const LvText &lv : lvs) {
        char uuid[64];
        // LVM ids are 32 characters in groups of 6-4-4-4-4-4-6. The counter fills the last six, so
        // each volume of one text gets its own id in that form.
        snprintf(uuid, sizeof(uuid), "TestLV-AAAA-AAAA-AAAA-AAAA-AAAA-%06d", id++);
        text += lv.name + " {\nid = \"" + uuid + "\"\nstatus = [\"READ\", \"WRITE\"" +
                (lv.visible ? ", \"VISIBLE\"" : "") +
                "]\nflags = []\nsegment_count = " + std::to_string(lv.segments.size()) + "\n";
        // The running sum of the counts makes the segments join up: lin with 3 and then 2 extents
        // gets start_extent 0 and 3. LVM numbers the segments themselves from 1.
        int64_t start = 0;
        for (size_t i = 0; i < lv.segments.size(); ++i) {
            text += "segment" + std::to_string(i + 1) + " {\nstart_extent = " + std::to_string(start) +
                    "\nextent_count = " + std::to_string(lv.segments[i].first) + "\n" + lv.segments[i].second + "}\n";
            start += lv.segments[i].first;
        }
        text += "}\n";
    }
    return text;
}

// Takes the group's metadata as text from LVM, puts other volumes in it and has LVM write it back,
// so the labels, areas and checksums on the device are LVM's own.
TEST(LvmTest, KeepsWhatIsNotALinearVolumeWholeAndSaysSo) {
    LoopPvs pvs({64 * MIB});
    const std::string vg = "rdr_kept";
    pvs.ok("pvcreate", {pvs.device(0)});
    pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0)});
    // Gives the backup a logical_volumes section, which the search below needs to find its place.
    pvs.ok("lvcreate", {"-an", "-Zn", "-L", "3M", "-n", "lin", vg});
    pvs.ok("vgcfgbackup", {"-f", pvs.path("vg.txt"), vg});
    std::string text = test::read_file(pvs.path("vg.txt"));
    // Each volume with storage of its own has physical extents no other uses: lin 0-2 and 56-57,
    // pool_tdata 10-17, pool_tmeta 18-19, the spare 20-21, base 30-33, snap 34-35, str 40-41 and
    // 44-45, the RAID parts 50-55. The pool, thin, the snapshot and r name other volumes and no
    // extents. The stretches between are free, so the test also shows that they are dropped around
    // what is kept.
    const std::string lvs = lvs_text({
        {"pool",
         true,
         {{8,
           "type = \"thin-pool\"\nmetadata = \"pool_tmeta\"\npool = \"pool_tdata\"\n"
           "transaction_id = 1\nchunk_size = 128\ndiscards = \"passdown\"\nzero_new_blocks = 0\n"}}},
        {"pool_tdata", false, {{8, linear_at(10)}}},
        {"pool_tmeta", false, {{2, linear_at(18)}}},
        {"lvol0_pmspare", false, {{2, linear_at(20)}}},
        {"thin", true, {{20, "type = \"thin\"\nthin_pool = \"pool\"\ntransaction_id = 0\ndevice_id = 1\n"}}},
        {"base", true, {{4, linear_at(30)}}},
        // LVM writes a snapshot's store hidden, the snapshot as its own.
        {"snap", false, {{2, linear_at(34)}}},
        {"snapshot0", false, {{4, "type = \"snapshot\"\nchunk_size = 8\norigin = \"base\"\ncow_store = \"snap\"\n"}}},
        {"str",
         true,
         {{4, "type = \"striped\"\nstripe_count = 2\nstripe_size = 128\nstripes = [\"pv0\", 40, \"pv0\", 44]\n"}}},
        {"r",
         true,
         {{2,
           "type = \"raid1\"\ndevice_count = 2\nregion_size = 1024\n"
           "raids = [\"r_rmeta_0\", \"r_rimage_0\", \"r_rmeta_1\", \"r_rimage_1\"]\n"}}},
        {"r_rmeta_0", false, {{1, linear_at(50)}}},
        {"r_rimage_0", false, {{2, linear_at(51)}}},
        {"r_rmeta_1", false, {{1, linear_at(53)}}},
        {"r_rimage_1", false, {{2, linear_at(54)}}},
        // lin again, in two segments: its first 3 extents where lvcreate put
        // them, then 2 more after the RAID.
        {"lin", true, {{3, linear_at(0)}, {2, linear_at(56)}}},
    });
    // from is where the section begins, to its closing brace, recognised by the blank line and the
    // group's own closing brace after it.
    const size_t from = text.find("logical_volumes {"), to = text.rfind("}\n\n}");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The tail from to on still has the section's closing brace, so none is added here.
    text = text.substr(0, from) + "logical_volumes {\n" + lvs + text.substr(to);
    test::write_file(pvs.path("vg.txt"), text);
    // LVM will not restore a group with thin volumes unless it is forced.
    pvs.ok("vgcfgrestore", {"--force", "-f", pvs.path("vg.txt"), vg});

    const Oracle o = oracle(pvs, 0, vg);
    // Shows that the restore took effect before the reader is judged by it. pool_tdata is hidden,
    // so pvs gives its name in brackets.
    ASSERT_EQ(pieces_of(o, "[pool_tdata]").size(), 1u);
    ASSERT_EQ(pieces_of(o, "lin").size(), 2u);
    img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
    expect_agrees(usage, o, vg, {"lin"});
    const std::vector<std::string> said = split(usage.not_inspected, "; ");
    // base is an ordinary linear volume but the origin of a snapshot, so it is no child either.
    // The parts of the pool, the snapshot and the RAID get no message of their own, while the
    // spare, which no other volume names, does.
    const std::set<std::string> expected = {
        "lvm: thin pool rdr_kept/pool not understood",
        "lvm: hidden volume rdr_kept/lvol0_pmspare kept whole",
        "lvm: thin volume rdr_kept/thin not understood",
        "lvm: rdr_kept/base is used by rdr_kept/snapshot0, kept whole",
        "lvm: snapshot rdr_kept/snapshot0 not understood",
        "lvm: striped volume rdr_kept/str not understood",
        "lvm: raid1 volume rdr_kept/r not understood",
    };
    EXPECT_EQ(std::set<std::string>(said.begin(), said.end()), expected) << usage.not_inspected;
    // The set hides repeats and the order; the count makes sure no message is given twice.
    EXPECT_EQ(said.size(), expected.size());
}

// Both physical volumes carry the metadata of the whole group, so the reader has to tell which
// extents lie on the one it was given.
TEST(LvmTest, ReadsOnlyItsOwnExtentsInAGroupOfTwoVolumes) {
    LoopPvs pvs({32 * MIB, 32 * MIB});
    const std::string vg = "rdr_multi";
    pvs.ok("pvcreate", {pvs.device(0)});
    // The second keeps a copy of the metadata at its end too.
    pvs.ok("pvcreate", {"--pvmetadatacopies", "2", pvs.device(1)});
    pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0), pvs.device(1)});
    pvs.ok("lvcreate", {"-an", "-Zn", "-L", "8M", "-n", "here", vg, pvs.device(0)});
    pvs.ok("lvcreate", {"-an", "-Zn", "-L", "6M", "-n", "there", vg, pvs.device(1)});
    pvs.ok("lvcreate", {"-an", "-Zn", "-i", "2", "-I", "64k", "-L", "4M", "-n", "str", vg});
    // Too large for either one: each has at most 31 extents of 1 MiB, of which the volumes before
    // take 8 + 2 on the first and 6 + 2 on the second, leaving 21 and 23. So span has to use both.
    pvs.ok("lvcreate", {"-an", "-Zn", "-L", "24M", "-n", "span", vg, pvs.device(0), pvs.device(1)});
    // Indexed by physical volume: the linear volumes that lie wholly on it.
    const std::vector<std::set<std::string>> linear = {{"here"}, {"there"}};
    for (size_t pv = 0; pv < 2; ++pv) {
        SCOPED_TRACE(pvs.device(pv));
        const Oracle o = oracle(pvs, pv, vg);
        ASSERT_FALSE(pieces_of(o, "span").empty());
        img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(pv)));
        expect_agrees(usage, o, vg, linear[pv]);
        // Each names what lies on it, and nothing that lies wholly on the other.
        EXPECT_EQ(usage.not_inspected,
                  "lvm: striped volume rdr_multi/str not understood; "
                  "lvm: rdr_multi/span does not lie wholly on this physical volume, kept whole");
        expect_pieces_in_order(pvs.image(pv), usage, o, vg);
    }
}

// The raw layout the tests look at and damage: the pv_header's metadata
// areas, read here on their own.
struct MetadataArea {
    // In bytes, start counted from the beginning of the physical volume.
    off_t start, size;
};

// Opens the file afresh at each call, so it sees what was written before. Bytes past the end of
// the file read as zeros.
std::string bytes_at(const std::string &image, off_t at, size_t count) {
    std::string bytes(count, '\0');
    test::FileBytes(image).read(at, bytes.data(), count);
    return bytes;
}

// Reads width bytes, at most 8, lowest first: 00 10 gives 0x1000, or 4096. The cast keeps bytes
// from 0x80 up from being sign-extended over the rest. at + width must lie within bytes.
uint64_t le(const std::string &bytes, size_t at, int width) {
    uint64_t n = 0;
    for (int i = width - 1; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return n;
}

// The inverse of le(): encode(512, 2) is the bytes 00 02. For a width below 8 the higher bits are
// dropped.
std::string encode(uint64_t n, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes += static_cast<char>(n >> (8 * i) & 0xff);
    return bytes;
}

// pvcreate puts the label in sector 1 and the pv_header 32 bytes into it.
std::vector<MetadataArea> metadata_areas(const std::string &image) {
    const std::string sector = bytes_at(image, 512, 512);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(sector.substr(0, 8), "LABELONE");
    // Two lists of 16-byte entries start here, each an offset and a size of 8 bytes, and each
    // ended by an entry whose offset is 0. The first list is passed over.
    size_t at = 32 + 40;
    while (le(sector, at, 8) != 0) at += 16;
    std::vector<MetadataArea> areas;
    // The first step goes over the entry that ended the first list; from there on the entries are
    // the metadata areas.
    for (at += 16; le(sector, at, 8) != 0; at += 16)
        areas.push_back({static_cast<off_t>(le(sector, at, 8)), static_cast<off_t>(le(sector, at + 8, 8))});
    return areas;
}

// LVM's checksum, bit by bit.
uint32_t lvm_crc(const std::string &bytes) {
    // The start value is this one and the result is not inverted at the end, so this does not give
    // the same sum as the usual CRC-32 with the same polynomial.
    uint32_t crc = 0xf597a6cf;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return crc;
}

// The checksum sits in the header's first 4 bytes and covers the other 508. It has to be renewed
// after each change to the header, or the reader stops at the checksum before it gets to what was
// changed.
void seal_header(const std::string &image, const MetadataArea &area) {
    const std::string header = bytes_at(image, area.start, 512);
    test::write_at(image, encode(lvm_crc(header.substr(4)), 4), area.start);
}

// Points the header's first slot, 24 bytes from byte 40 on, at a text. offset counts from the
// start of the area, not of the device. Neither number is checked, so that the tests can store
// impossible ones under a valid header checksum.
void set_slot(const std::string &image, const MetadataArea &area, uint64_t offset, uint64_t size, uint32_t crc) {
    test::write_at(image, encode(offset, 8) + encode(size, 8) + encode(crc, 4) + encode(0, 4), area.start + 40);
    seal_header(image, area);
}

// Follows the slot to the text and cuts it at its terminating zero. It reads straight on, so the
// text must not wrap around the end of the area.
std::string metadata_text(const std::string &image, const MetadataArea &area) {
    const std::string header = bytes_at(image, area.start, 512);
    const std::string text = bytes_at(image, area.start + static_cast<off_t>(le(header, 40, 8)), le(header, 48, 8));
    return text.substr(0, text.find('\0'));
}

// Writes text as the metadata of area, right after its header, with the
// checksums LVM would give it.
void put_metadata(const std::string &image, const MetadataArea &area, const std::string &text) {
    // The terminating zero belongs to the text on disk, so it counts in both the size and the
    // checksum.
    const std::string body = text + '\0';
    test::write_at(image, body, area.start + 512);
    set_slot(image, area, 512, body.size(), lvm_crc(body));
}

TEST(LvmTest, ReadsMetadataThatWrapsAroundItsArea) {
    LoopPvs pvs({32 * MIB});
    const std::string vg = "rdr_wrap";
    // A metadata area of 60 KiB, so that a few dozen commits go round it.
    pvs.ok("pvcreate", {"--dataalignment", "64k", "--metadatasize", "32k", pvs.device(0)});
    pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0)});
    const MetadataArea area = metadata_areas(pvs.image(0)).at(0);
    bool wrapped = false;
    // Each commit writes a new text behind the last one, so the ring fills up. It stops at the
    // first that wraps, since the next would again begin near the front; 60 rounds are the limit
    // if none does.
    for (int i = 0; i < 60 && !wrapped; ++i) {
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "1M", "-n", "lv" + std::to_string(i), vg});
        // Removing lv1, lv5 and so on adds commits without using up extents for good.
        if (i % 4 == 1) pvs.ok("lvremove", {"-y", vg + "/lv" + std::to_string(i)});
        const std::string header = bytes_at(pvs.image(0), area.start, 512);
        // A text wraps when it runs past the area's end. In an area of 61440 bytes, one of 3000 at
        // offset 60000 does, and its last 1560 bytes lie right behind the 512-byte header.
        wrapped = le(header, 40, 8) + le(header, 48, 8) > static_cast<uint64_t>(area.size);
    }
    ASSERT_TRUE(wrapped);
    const Oracle o = oracle(pvs, 0, vg);
    // Taken from pvs, since how many rounds ran and which volumes are left depends on the size of
    // LVM's texts.
    std::set<std::string> linear;
    for (const PvSegment &s : o.segments)
        if (!s.lv.empty()) linear.insert(s.lv);
    img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
    expect_agrees(usage, o, vg, linear);
}

// The same physical volume, first outside any group and then in one without volumes: the first
// leaves everything in doubt, the second says that all extents are free.
TEST(LvmTest, KeepsAVolumeInNoGroupAndDropsAllOfAnEmptyGroup) {
    LoopPvs pvs({16 * MIB});
    pvs.ok("pvcreate", {pvs.device(0)});
    img::fs::Usage orphan = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
    EXPECT_TRUE(orphan.unused.empty());
    EXPECT_TRUE(orphan.children.empty());
    EXPECT_EQ(orphan.not_inspected, "lvm: no metadata of its own on this physical volume, kept whole");

    pvs.ok("vgcreate", {"-s", "1M", "rdr_empty", pvs.device(0)});
    const Oracle o = oracle(pvs, 0, "rdr_empty");
    img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
    expect_agrees(usage, o, "rdr_empty", {});
    // All free extents come as one range, not one for each extent.
    ASSERT_EQ(usage.unused.size(), 1u);
    EXPECT_EQ(usage.unused[0].length, o.pe_count * o.extent);
}

// A text edit: what must be in the text, and what replaces it.
struct Edit {
    // Only the first occurrence of from is replaced, so it has to be specific enough to hit the
    // intended place.
    std::string from, to;
};

// Well-formed sections, each inside the one before, so that the depth alone is at fault.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "n {\n";
    for (int i = 0; i < depth; ++i) text += "}\n";
    return text;
}

// One sound image is made with LVM, then each case damages a fresh copy of it in one respect and
// looks for the refusal that belongs to it.
TEST(LvmTest, RefusesMetadataThatDoesNotHoldTogether) {
    // A small group with both copies of the metadata: a [0, 4) and [9, 11),
    // b [4, 9), of 30 extents from byte 1 MiB to the second copy.
    test::TempDir keep;
    const std::string base = keep / "base.img";
    {
        // In a block of its own: when it ends, the destructor removes the group from the devices,
        // so the image has to be copied before that.
        LoopPvs pvs({32 * MIB});
        pvs.ok("pvcreate", {"--pvmetadatacopies", "2", pvs.device(0)});
        pvs.ok("vgcreate", {"-s", "1M", "rdr_fault", pvs.device(0)});
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "4M", "-n", "a", "rdr_fault"});
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "5M", "-n", "b", "rdr_fault"});
        // b already lies right behind a, so a continues at extent 9 and has two segments, which
        // several cases rely on.
        pvs.ok("lvextend", {"-L", "+2M", "rdr_fault/a"});
        ASSERT_EQ(test::run({"cp", "--sparse=always", pvs.image(0), base}).status, 0);
    }
    const std::vector<MetadataArea> areas = metadata_areas(base);
    ASSERT_EQ(areas.size(), 2u);
    const std::string text = metadata_text(base, areas[0]);
    {
        // The undamaged image must be accepted, or the refusals below would prove nothing. Extents
        // 11 to 29 are free: 19 MiB, from 1 MiB + 11 MiB = byte 12 MiB.
        img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(base));
        ASSERT_EQ(usage.children.size(), 2u);
        ASSERT_EQ(show(usage.unused), std::to_string(12 * MIB) + "+" + std::to_string(19 * MIB) + " ");
    }

    using Damage = std::function<void(const std::string &image)>;
    // The same change of the text in both areas, sealed as LVM would.
    auto change = [&](std::function<std::string(std::string)> how) -> Damage {
        // how is copied because the returned function outlives this call; areas and text are
        // locals of the test and can be held by reference.
        return [&, how](const std::string &image) {
            // Both areas get the same text; with only one changed, the reader would refuse because
            // the copies differ and not for the intended reason.
            for (const MetadataArea &area : areas) put_metadata(image, area, how(text));
        };
    };
    auto edit = [&](std::vector<Edit> edits) {
        return change([edits](std::string changed) {
            for (const Edit &e : edits) {
                const size_t at = changed.find(e.from);
                // Fails the test when LVM words its text differently, instead of running a case
                // that damages nothing.
                EXPECT_NE(at, std::string::npos) << e.from;
                if (at != std::string::npos) changed.replace(at, e.from.size(), e.to);
            }
            return changed;
        });
    };
    // Turns over one bit of a byte and renews no checksum. The position is a function, so it is
    // worked out only when the damage is done.
    auto flip = [](std::function<off_t()> at) -> Damage {
        return [at](const std::string &image) {
            const std::string byte = bytes_at(image, at(), 1);
            test::write_at(image, std::string(1, static_cast<char>(byte[0] ^ 0x20)), at());
        };
    };
    // b's only stripe. The line break keeps it from matching a longer number, and a's stripes
    // begin at 0 and 9.
    const std::string b_at = "\"pv0\", 4\n";
    struct Case {
        const char *name;
        Damage damage;
        const char *says;
    };
    // b has 5 extents: at 28 it reaches 32, past the count of 30, and at 2 it meets a, which holds
    // 0 to 3. From 1 MiB on, 32 extents end at 33 MiB, past the 32 MiB region; 31 end exactly at
    // its end and so run over the second metadata area. pe_start counts 512-byte sectors, so 2048
    // is byte 1048576 and 4096 no longer agrees with the pv_header.
    const std::vector<Case> cases = {
        {"a segment past the extent count", edit({{b_at, "\"pv0\", 28\n"}}),
         "lvm: extent 30 of rdr_fault/pv0, used by rdr_fault/b, lies past its 30 extents: run vgck first"},
        {"two segments over the same extents", edit({{b_at, "\"pv0\", 2\n"}}),
         "lvm: extent 2 of rdr_fault/pv0 is used by both rdr_fault/a and rdr_fault/b: run vgck first"},
        {"a stripe on an unknown volume", edit({{b_at, "\"pv7\", 4\n"}}), "names pv7, neither a physical nor"},
        {"more extents than the region holds", edit({{"pe_count = 30", "pe_count = 32"}}), "run past the region"},
        {"extents over the second metadata area", edit({{"pe_count = 30", "pe_count = 31"}}),
         "overlaps rdr_fault/pv0's extents: run vgck first"},
        {"extents that begin where the pv_header does not", edit({{"pe_start = 2048", "pe_start = 4096"}}),
         "but its pv_header at byte 1048576"},
        {"an extent size of zero", edit({{"extent_size = 2048", "extent_size = 0"}}), "extent_size 0 is not in"},
        {"a segment count that disagrees", edit({{"segment_count = 2", "segment_count = 3"}}),
         "rdr_fault/a has 2 segments but segment_count 3"},
        {"a gap between a volume's segments", edit({{"start_extent = 4", "start_extent = 5"}}),
         "starts at extent 5 where extent 4 was expected"},
        {"a second value for one key", edit({{"extent_size = 2048", "extent_size = 2048\nextent_size = 4096"}}),
         "a second extent_size"},
        {"an id that is not this volume's", edit({{"pv0 {\nid = \"", "pv0 {\nid = \"X"}}),
         "is not in the metadata of rdr_fault"},
        {"an integer too large", edit({{"extent_size = 2048", "extent_size = 99999999999999999999"}}),
         "an integer too large"},
        {"a string that never ends", change([](std::string changed) { return changed.erase(changed.rfind('"'), 1); }),
         "a string that is never closed"},
        {"sections nested too deep", edit({{"seqno", nested(40) + "seqno"}}), "sections nested more than 16 deep"},
        {"a metadata checksum that is wrong",
         flip([&] { return areas[0].start + static_cast<off_t>(le(bytes_at(base, areas[0].start, 512), 40, 8)) + 10; }),
         "holds metadata with a wrong checksum: run vgck first"},
        {"a metadata area header checksum that is wrong", flip([&] { return areas[1].start + 400; }),
         "has a wrong header checksum"},
        {"a label checksum that is wrong", flip([] { return off_t{512 + 400}; }),
         "lvm: the label in sector 1 has a wrong checksum"},
        {"metadata put outside its area",
         [&](const std::string &image) {
             // An offset 512 bytes past the area's end. set_slot() seals the header again, so the
             // reader gets beyond its checksum to this check.
             set_slot(image, areas[0], static_cast<uint64_t>(areas[0].size) + 512, 100, 0);
         },
         "outside the area"},
        {"metadata larger than its circular buffer",
         [&](const std::string &image) {
             // The offset is inside the area, but the ring is the area less its 512-byte header,
             // and area size - 100 is more than that.
             set_slot(image, areas[0], 1024, static_cast<uint64_t>(areas[0].size) - 100, 0);
         },
         "larger than the circular buffer"},
        {"a metadata area that says it lies elsewhere",
         [&](const std::string &image) {
             // The header holds its own position at byte 24; it now says 512 bytes more than where
             // it lies. Without sealing it again, the wrong checksum would be reported instead.
             test::write_at(image, encode(static_cast<uint64_t>(areas[1].start) + 512, 8), areas[1].start + 24);
             seal_header(image, areas[1]);
         },
         "says it starts at byte"},
        {"two copies of the metadata that differ",
         [&](const std::string &image) { put_metadata(image, areas[1], text + "# another\n"); },
         "hold different metadata: run vgck first"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string image = dir / "pv.img";
        ASSERT_EQ(test::run({"cp", "--sparse=always", base, image}).status, 0);
        c.damage(image);
        // Stays when nothing is refused, so both checks below then fail and show it. An exception
        // of another type is not caught here and fails the test too.
        std::string said = "(nothing)";
        try {
            img::fs::lvm_usage(test::FileBytes(image));
        } catch (const img::fs::Refused &refused) {
            said = refused.what();
        }
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // rfind from position 0 matches only at the very start, so each refusal has to begin with
        // "lvm: ".
        EXPECT_EQ(said.rfind("lvm: ", 0), 0u) << said;
    }
}

// The image through the real command: converted into a volume and
// sparsified in place; what sparsify said, and the volume's bytes after.
std::pair<test::Result, std::string> sparsify_through_command(const std::string &image) {
    test::TempDir dir;
    // For the steps around sparsify, which have to succeed for the result to mean anything.
    auto must = [](const std::vector<std::string> &args) {
        const test::Result result = test::img(args);
        if (result.status != 0) throw std::runtime_error(args[0] + ": " + result.out + result.err);
    };
    must({"convert", "-f", "raw", "-O", "quorlet", image, dir / "v.idx", dir / "v.dat"});
    // Its status is left to the caller, since one test expects a refusal and the volume is read
    // back either way.
    test::Result sparsified = test::img({"sparsify", dir / "v.idx", dir / "v.dat"});
    must({"convert", dir / "v.idx", dir / "v.dat", dir / "back.raw"});
    // Exactly the image's length, so the result can be compared with the image byte for byte.
    return {sparsified, bytes_at(dir / "back.raw", 0, static_cast<size_t>(test::file_size(image)))};
}

// A metadata area header from before the last change, as a lost write of its
// one sector leaves it: vgck calls it clean, and the volume made since is
// free by it. The ring still holds the newer text, and that refuses.
TEST(LvmTest, RefusesAHeaderOlderThanItsRing) {
    test::TempDir keep;
    const std::string stale = keep / "stale.img", again = keep / "again.img";
    std::string b_bytes;
    off_t b_start = 0;
    {
        LoopPvs pvs({32 * MIB});
        const std::string vg = "rdr_stale";
        pvs.ok("pvcreate", {pvs.device(0)});
        pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0)});
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "4M", "-n", "a", vg});
        const MetadataArea area = metadata_areas(pvs.image(0)).at(0);
        // Kept before b exists: this header names the text of seqno 2, after the group at 1 and a
        // at 2. Making b then writes seqno 3.
        const std::string old_header = bytes_at(pvs.image(0), area.start, 512);
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "5M", "-n", "b", vg});
        const Oracle o = oracle(pvs, 0, vg);
        ASSERT_EQ(pieces_of(o, "b").size(), 1u);
        b_start = pieces_of(o, "b")[0].start;
        // Random data in b, so that dropping its extents would show when the volume's bytes are
        // compared before and after.
        b_bytes = test::random_bytes(static_cast<size_t>(pieces_of(o, "b")[0].length), 9);
        test::write_at(pvs.image(0), b_bytes, b_start);
        ASSERT_EQ(test::run({"cp", "--sparse=always", pvs.image(0), stale}).status, 0);
        // Only the header's sector goes back, and with it its own valid checksum. The text of
        // seqno 3 stays in the ring.
        test::write_at(stale, old_header, area.start);

        // The same name made again on the same volume after more commits
        // than it will have: the ring keeps texts of the old group, of
        // higher seqnos but another id.
        for (int i = 0; i < 4; ++i) {
            pvs.ok("lvcreate", {"-an", "-Zn", "-L", "1M", "-n", "t", vg});
            pvs.ok("lvremove", {"-y", vg + "/t"});
        }
        pvs.ok("vgremove", {"-ff", "-y", vg});
        pvs.ok("vgcreate", {"-s", "1M", vg, pvs.device(0)});
        pvs.ok("lvcreate", {"-an", "-Zn", "-L", "3M", "-n", "c", vg});
        const std::string ring = bytes_at(pvs.image(0), area.start + 512, static_cast<size_t>(area.size - 512));
        // Confirms the setup: a text of the old group at seqno 9 is still in the ring, while the
        // new group has only had its creation and c.
        ASSERT_NE(ring.find("seqno = 9\n"), std::string::npos);
        img::fs::Usage usage = img::fs::lvm_usage(test::FileBytes(pvs.image(0)));
        expect_agrees(usage, oracle(pvs, 0, vg), vg, {"c"});
        ASSERT_EQ(test::run({"cp", "--sparse=always", pvs.image(0), again}).status, 0);
    }
    {
        // What LVM itself makes of the stale one: clean, without b.
        LoopPvs pvs({32 * MIB});
        // cp writes into the existing file instead of replacing it, so the loop device stays bound
        // to it and LVM sees the stale contents.
        ASSERT_EQ(test::run({"cp", stale, pvs.image(0)}).status, 0);
        EXPECT_EQ(pvs.lvm("vgck", {"rdr_stale"}).status, 0);
        std::vector<std::string> lvs = lines_of(pvs.ok("lvs", {"--noheadings", "-o", "lv_name", "rdr_stale"}));
        // lines_of() takes off only the leading spaces, and lvs pads its column behind the name.
        for (std::string &lv : lvs) lv.erase(lv.find_last_not_of(' ') + 1);
        EXPECT_EQ(lvs, std::vector<std::string>{"a"});
    }
    // Where in the ring LVM put each text is its own affair.
    const std::regex message(
        "names metadata of seqno 2 at its byte \\d+, but its ring holds seqno 3 of the same "
        "volume group at its byte \\d+, a header older than the metadata: run vgck first");
    try {
        img::fs::lvm_usage(test::FileBytes(stale));
        // Reached only when nothing was thrown; without it, an accepted stale image would pass
        // unnoticed.
        ADD_FAILURE() << "not refused";
    } catch (const img::fs::Refused &refused) {
        const std::string said = refused.what();
        EXPECT_TRUE(std::regex_search(said, message)) << said;
        // regex_search finds the message anywhere in the text, so its beginning and end are
        // checked on their own.
        EXPECT_TRUE(said.starts_with("lvm: the metadata area at byte 4096 ") && said.ends_with(": run vgck first"))
            << said;
    }
    const std::string before = bytes_at(stale, 0, static_cast<size_t>(test::file_size(stale)));
    const auto [refused, after] = sparsify_through_command(stale);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(std::regex_search(refused.err, message)) << refused.err;
    // The refusal has to leave the volume as it was, b's data included. EXPECT_TRUE on the
    // comparison keeps a failure from printing both 32 MiB strings.
    EXPECT_TRUE(after == before);

    // The group made again is not refused, and its free extents go.
    const auto [ran, dropped] = sparsify_through_command(again);
    // The leftover texts have higher seqnos but another group's id, so they must not count as
    // newer metadata of this one.
    EXPECT_EQ(ran.status, 0) << ran.err;
}

}  // namespace
