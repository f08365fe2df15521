// quorletfs-img on hand-made volumes: check's findings and exit statuses,
// map and info figures, and round trips through convert.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support.h"

namespace {

// Runs the image tool as a child command on small index and data files made in a temporary
// directory, then compares its exit status and output with values worked out by hand. An index is
// a list of 8-byte entries, one per 4096-byte block of the volume; an entry is the byte offset of
// that block's slot in the data file, and 0 means the block was never stored. The damage table and
// the fixture build such pairs directly, so check, map and info are tested without a server, while
// the last test lets convert build the pair and turns it back into a raw image.
constexpr int64_t BLOCK = 4096;

struct Broken {
    const char *name;
    // Position is the block number, value the slot's byte offset. Zero alone means not stored: in
    // the row {0, 4096, 100}, block 0 is no finding, but 100 lies inside slot 0 and is one.
    std::vector<int64_t> entries;
    off_t data_length;
    // Fewer than 8 bytes make a partial entry. The bytes 00 20 00 after one entry are the low
    // bytes of 8192, which is where that row's data file ends, so block 1 is also expected as a
    // slot beyond the data.
    std::string index_tail;  // bytes after the entries
    // 0 is clean, 2 corrupt, 3 residue or leaked slots. Corruption wins: the last row has both -1
    // and an offset of 32768 past an 8192-byte data file, and expects 2.
    int status;
    // The "first" lists hold block numbers, except for "leaked", which lists slot numbers because
    // no block names them.
    std::string finding;  // must appear in check --json
    // Matched from the first character, so it also fixes the order of the report: corruption lines
    // come before residue lines.
    std::string text;     // how check's text report begins
};

// One volume per finding. Data files are sparse; their bytes do not matter.
// clang-format off
const Broken BROKEN[] = {
    {"clean", {4096, 8192, 0, 12288}, 16384, "", 0,
     R"("status": "clean")", "clean:"},
    {"negative", {4096, 0, -4096}, 8192, "", 2,
     R"("negative": {"count": 1, "first": [2]})", "corrupt: negative"},
    {"unaligned", {4096, 8192 + 12}, 12288, "", 2,
     R"("unaligned": {"count": 1, "first": [1]})", "corrupt: entries not a multiple"},
    {"slot zero", {0, 4096, 100}, 8192, "", 2,
     R"("slot_zero": {"count": 1, "first": [2]})", "corrupt: entries naming slot 0"},
    {"beyond every slot", {int64_t{1} << 50, 4096}, 8192, "", 2,
     R"("out_of_range": {"count": 1, "first": [0]})", "corrupt: entries beyond any valid slot"},
    {"slot named twice", {4096, 8192, 0, 4096}, 12288, "", 2,
     R"("duplicate": {"count": 1, "first": [3]})", "corrupt: slots also named"},
    {"slot beyond the data", {4096, 8192, 12288}, 8196, "", 3,
     R"("beyond_data": {"count": 1, "first": [2]})", "residue: slots at or beyond"},
    {"partial last entry", {4096}, 8192, std::string("\x00\x20\x00", 3), 3,
     R"("partial_entry": true)",
     "residue: slots at or beyond the data file's end, read as zeros: 1 (blocks 1)\n"
     "residue: the last index entry is partial"},
    {"leaked slots", {4096, 0, 16384}, 20480, "", 3,
     R"("leaked": {"count": 2, "first": [2, 3]})",
     "leak: slots in the data file that no entry names: 2 (slots 2, 3)"},
    {"corruption beats residue", {4096, -1, 8192 * 4}, 8192, "", 2,
     R"("beyond_data": {"count": 1, "first": [2]})", "corrupt: negative entries: 1 (blocks 1)\nresidue"},
};
// clang-format on

TEST(ImgCheckTest, FindsEachKindOfDamage) {
    for (const Broken &volume : BROKEN) {
        SCOPED_TRACE(volume.name);
        test::TempDir dir;
        test::write_file(dir / "idx", test::encode_entries(volume.entries) + volume.index_tail);
        test::write_sparse(dir / "dat", volume.data_length);
        test::Result json = test::img({"check", "--json", dir / "idx", dir / "dat"});
        EXPECT_EQ(json.status, volume.status) << json.err;
        EXPECT_NE(json.out.find(volume.finding), std::string::npos) << json.out.substr(0, 600);
        EXPECT_NE(json.out.find("\"exit_status\": " + std::to_string(volume.status)), std::string::npos);
        test::Result text = test::img({"check", dir / "idx", dir / "dat"});
        EXPECT_EQ(text.status, volume.status);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(text.out.rfind(volume.text, 0), 0u) << text.out.substr(0, 300);
    }
}

TEST(ImgCheckTest, FailsWhenTheFilesCannotBeRead) {
    test::TempDir dir;
    test::write_file(dir / "idx", "");
    // A directory exists, so a mere existence check would let it through as an index.
    std::filesystem::create_directory(dir / "dir");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", dir / "idx"},
        {dir / "idx", dir / "missing"},
        {dir / "dir", dir / "idx"},
    };
    for (const auto &[index, data] : cases) {
        test::Result result = test::img({"check", index, data});
        // Status 1 keeps a check that could not run apart from one that found damage, which gives
        // 2 or 3.
        EXPECT_EQ(result.status, 1) << index << " " << data;
        EXPECT_EQ(result.err.rfind("quorletfs-img: ", 0), 0u) << result.err;
    }
}

// Blocks 0 and 1 in slots 1 and 2 (one extent), block 3 in slot 4, block 4
// in slot 3 (not a neighbour in the data file), slot 5 unused.
class KnownVolume : public ::testing::Test {
   protected:
    void SetUp() override {
        test::write_file(dir_ / "idx", test::encode_entries({4096, 8192, 0, 16384, 12288}));
        // 24476 bytes: slot 5 is 100 bytes short, yet still counts as a slot in the info figures.
        test::write_sparse(dir_ / "dat", 6 * BLOCK - 100);
    }
    // Appends the two paths last, so callers pass only the command and its options.
    test::Result img(std::vector<std::string> args) {
        args.push_back(dir_ / "idx");
        args.push_back(dir_ / "dat");
        return test::img(args);
    }
    test::TempDir dir_;
};

TEST_F(KnownVolume, Map) {
    test::Result text = img({"map"});
    ASSERT_EQ(text.status, 0) << text.err;
    // An extent grows only while both offsets run on. Blocks 3 and 4 are neighbours in the volume,
    // but their slots at 16384 and 12288 are not, so they stay two lines.
    EXPECT_EQ(text.out,
              "offset         length         mapped to\n"
              "0              8192           4096\n"
              "12288          4096           16384\n"
              "16384          4096           12288\n");
    // With --all the gaps appear too, up to the end of the volume: 1073741824 - 20480 = 1073721344
    // bytes after block 4.
    test::Result all = img({"map", "--all", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, R"({"extents": [{"offset": 0, "length": 8192, "type": "data", "data_offset": 4096}, )"
                       R"({"offset": 8192, "length": 4096, "type": "zero"}, )"
                       R"({"offset": 12288, "length": 4096, "type": "data", "data_offset": 16384}, )"
                       R"({"offset": 16384, "length": 4096, "type": "data", "data_offset": 12288}, )"
                       R"({"offset": 20480, "length": 1073721344, "type": "zero"}]})"
                       "\n");
}

TEST_F(KnownVolume, Info) {
    test::Result json = img({"info", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Four blocks give 16384 stored bytes, and 16384 / 2^30 is the share. Block 4 is the highest,
    // so the last stored offset is 5 * 4096 - 1 = 20479. The short slot 5 is the unused one, and
    // the next slot is 6, after it.
    EXPECT_EQ(json.out,
              R"({"volume_size": 1073741824, "blocks_stored": 4, "data_file_bytes": 24476, "stored_bytes": 16384, )"
              R"("unused_slots": 1, "highest_offset": 20479, "stored_share": 1.5258789e-05, "next_slot": 6})"
              "\n");
    test::Result text = img({"info"});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("blocks stored:    4\n"), std::string::npos) << text.out;
}

TEST(ImgUsageTest, RefusesBadCommandLines) {
    test::TempDir dir;
    test::write_file(dir / "idx", "");
    test::write_file(dir / "dat", "");
    test::write_file(dir / "taken", "old");
    // Covers missing or unknown words, an option given to the wrong command, a wrong number of
    // paths for the format, an existing destination without --force, and one path used for two
    // roles.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"check", dir / "idx"},
        {"map", "--bogus", dir / "idx", dir / "dat"},
        {"info", "--all", dir / "idx", dir / "dat"},
        {"convert", "-O", "qcow2", dir / "idx", dir / "dat", dir / "out"},
        {"convert", "-f", "raw", dir / "idx", dir / "dat", dir / "out"},
        {"convert", dir / "idx", dir / "dat", dir / "taken"},
        {"convert", "-O", "quorlet", dir / "taken", dir / "out", dir / "out"},
        {"info", dir / "idx", dir / "idx"},
    };
    for (const auto &args : cases) {
        test::Result result = test::img(args);
        EXPECT_EQ(result.status, 1) << (args.empty() ? "no arguments" : args[0]);
        EXPECT_FALSE(result.err.empty());
    }
    // A refusal must come before any output: the existing file keeps its bytes and no new one
    // appears.
    EXPECT_EQ(test::read_file(dir / "taken"), "old");
    EXPECT_FALSE(test::file_exists(dir / "out"));
    // Asking for help is not an error, so it exits with 0 and prints to standard output, unlike
    // the refusals above.
    for (const char *command : {"info", "check", "map", "convert"}) {
        test::Result help = test::img({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: quorletfs-img ") + command, 0), 0u) << help.out;
    }
}

// Blocks at both ends of the volume, one in the middle, an all-zero block
// written explicitly, and a partial last block.
TEST(ImgConvertTest, RawToVolumeToRawIsIdentical) {
    test::TempDir dir;
    // Five blocks, so the volume's data file must be (5 + 1) * 4096 = 24576 bytes, counting the
    // empty slot 0.
    const std::vector<off_t> written = {0, 5 * BLOCK, 6 * BLOCK, off_t{1} << 29, (off_t{1} << 30) - BLOCK};
    test::write_sparse(dir / "disk.img", off_t{1} << 30);
    for (size_t i = 0; i < written.size(); i++)
        test::write_at(dir / "disk.img", test::random_bytes(BLOCK, i + 1), written[i]);
    // Block 7 holds real zeros rather than a hole in the source; convert must give it no slot
    // either.
    test::write_at(dir / "disk.img", std::string(BLOCK, '\0'), 7 * BLOCK);
    // Overwrites the end of the last block filled above, which therefore no longer equals its
    // random bytes in full. The slot comparison below reads only the first 64 bytes of each block
    // and is not affected.
    test::write_at(dir / "disk.img", "tail", (off_t{1} << 30) - 4);

    test::Result to_volume = test::img({"convert", "-O", "quorlet", dir / "disk.img", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(to_volume.status, 0) << to_volume.err;
    // Only the non-zero blocks are stored, each in its own slot after slot 0.
    EXPECT_EQ(test::file_size(dir / "v.dat"), static_cast<off_t>(written.size() + 1) * BLOCK);
    EXPECT_EQ(test::img({"check", dir / "v.idx", dir / "v.dat"}).status, 0);
    for (size_t i = 0; i < written.size(); i++)
        EXPECT_EQ(test::stored_bytes(dir / "v.idx", dir / "v.dat", written[i], 64),
                  test::random_bytes(BLOCK, i + 1).substr(0, 64));

    test::Result to_raw = test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "back.img"});
    ASSERT_EQ(to_raw.status, 0) << to_raw.err;
    EXPECT_EQ(test::run({"cmp", dir / "disk.img", dir / "back.img"}).status, 0);
    // Never-written blocks are holes.
    struct stat st;
    ASSERT_EQ(stat((dir / "back.img").c_str(), &st), 0);
    // st_blocks counts 512-byte units. The limit is 7 * 4096 = 28672 bytes for five stored blocks,
    // leaving a little room for the file system; an image with its zeros written out would pass
    // cmp but fail here.
    EXPECT_LE(st.st_blocks * 512, static_cast<off_t>(written.size() + 2) * BLOCK);

    // Replacing needs --force, and leaves nothing but the destination.
    EXPECT_EQ(test::img({"convert", dir / "v.idx", dir / "v.dat", dir / "back.img"}).status, 1);
    EXPECT_EQ(test::img({"convert", "--force", dir / "v.idx", dir / "v.dat", dir / "back.img"}).status, 0);
    EXPECT_EQ(test::run({"cmp", dir / "disk.img", dir / "back.img"}).status, 0);
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    // The source image, the index, the data file and the restored image; a fifth would be a
    // leftover from one of the converts.
    EXPECT_EQ(files, 4u);
}

}  // namespace
