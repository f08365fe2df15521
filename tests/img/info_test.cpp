// quorletfs-img info as scripts read it: its JSON parsed by python3's json
// module, with qemu-img info's keys beside the tool's own; the files that a
// convert which was ended left beside the pair; and the command that
// completes a convert waiting beside the old pair, which then does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support.h"

namespace {

constexpr int64_t BLOCK = 4096;

off_t disk_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

// The values at paths ("key", "list.0.key") of the JSON document, each as
// json.dumps prints it, or "missing". Fails the test when the document is
// not JSON.
std::vector<std::string> json_values(const std::string &document, const std::vector<std::string> &paths) {
    std::vector<std::string> argv = {
        "python3", "-c",
        "import json, sys\n"
        "document = json.loads(sys.argv[1])\n"
        "for path in sys.argv[2:]:\n"
        "    value = document\n"
        "    try:\n"
        "        for part in path.split('.'):\n"
        "            value = value[int(part)] if isinstance(value, list) else value[part]\n"
        "        print(json.dumps(value))\n"
        "    except (KeyError, IndexError):\n"
        "        print('missing')\n",
        document};
    argv.insert(argv.end(), paths.begin(), paths.end());
    test::Result parsed = test::run(argv);
    EXPECT_EQ(parsed.status, 0) << parsed.err << document;
    std::vector<std::string> values;
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) values.push_back(line);
    return values;
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

}  // namespace

TEST(ImgInfoTest, JsonHasQemuImgKeysBesideItsOwn) {
    struct Volume {
        const char *what;
        std::vector<int64_t> entries;
        off_t data_length;
        int blocks_stored;
    };
    const Volume volumes[] = {
        {"three blocks", {4096, 8192, 0, 12288}, 4 * BLOCK, 3},
        {"a new volume", {}, 0, 0},
    };
    const std::vector<std::string> keys = {"virtual-size",    "actual-size",      "filename",  "format",
                                           "volume_size",     "blocks_stored",    "disk_size", "index_length",
                                           "data_file_bytes", "convert_leftovers"};
    for (const Volume &volume : volumes) {
        SCOPED_TRACE(volume.what);
        test::TempDir dir;
        test::write_file(dir / "v.idx", test::encode_entries(volume.entries));
        test::write_file(dir / "v.dat", std::string(static_cast<size_t>(volume.data_length), 'd'));
        test::write_at(dir / "v.dat", std::string(volume.data_length > 0 ? BLOCK : 0, '\0'), 0);
        test::Result info = test::img({"info", "--output=json", dir / "v.idx", dir / "v.dat"});
        ASSERT_EQ(info.status, 0) << info.err;
        const std::string disk = std::to_string(disk_size(dir / "v.idx") + disk_size(dir / "v.dat"));
        EXPECT_EQ(json_values(info.out, keys),
                  (std::vector<std::string>{"1073741824", disk, quoted(dir / "v.idx"), quoted("quorlet"), "1073741824",
                                            std::to_string(volume.blocks_stored), disk,
                                            std::to_string(volume.entries.size() * 8),
                                            std::to_string(volume.data_length), "[]"}));
    }
}

// NAME.convert-tmp beside either file, as a convert that was killed leaves
// it: info names each with its size, and the next convert removes them.
TEST(ImgInfoTest, NamesTheLeftoversOfAnEndedConvert) {
    test::TempDir dir;
    test::write_file(dir / "v.idx", test::encode_entries({4096}));
    test::write_file(dir / "v.dat", std::string(BLOCK, '\0') + test::random_bytes(BLOCK, 1));
    test::write_file(dir / "v.idx.convert-tmp", test::random_bytes(3 * BLOCK, 2));
    test::write_sparse(dir / "v.dat.convert-tmp", 1 << 20);
    test::write_at(dir / "v.dat.convert-tmp", test::random_bytes(BLOCK, 3), 0);

    test::Result json = test::img({"info", "--output=json", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<std::string> expected;
    for (const char *name : {"v.idx.convert-tmp", "v.dat.convert-tmp"})
        expected.insert(expected.end(), {quoted(dir / name), std::to_string(test::file_size(dir / name)),
                                         std::to_string(disk_size(dir / name))});
    expected.push_back("missing");
    EXPECT_EQ(
        json_values(json.out, {"convert_leftovers.0.filename", "convert_leftovers.0.length",
                               "convert_leftovers.0.disk_size", "convert_leftovers.1.filename",
                               "convert_leftovers.1.length", "convert_leftovers.1.disk_size", "convert_leftovers.2"}),
        expected);
    test::Result text = test::img({"info", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char *name : {"v.idx.convert-tmp", "v.dat.convert-tmp"})
        EXPECT_NE(
            text.out.find("leftover:         " + (dir / name) + ", " + std::to_string(test::file_size(dir / name)) +
                          " bytes, " + std::to_string(disk_size(dir / name)) + " on disk"),
            std::string::npos)
            << text.out;

    ASSERT_EQ(test::img({"convert", "-q", "--force", "-O", "quorlet", dir / "v.idx", dir / "v.dat", dir / "v.idx",
                         dir / "v.dat"})
                  .status,
              0);
    EXPECT_FALSE(test::file_exists(dir / "v.idx.convert-tmp"));
    EXPECT_FALSE(test::file_exists(dir / "v.dat.convert-tmp"));
    json = test::img({"info", "--output=json", dir / "v.idx", dir / "v.dat"});
    EXPECT_EQ(json_values(json.out, {"convert_leftovers"}), std::vector<std::string>{"[]"});
}

// A convert stopped after both new files were written, before the old index
// went: info shows the old volume and prints the command that completes the
// convert, which, run as printed, installs the new pair.
TEST(ImgInfoTest, PrintsTheCommandThatCompletesAWaitingConvert) {
    test::TempDir dir;
    test::write_file(dir / "v.idx", test::encode_entries({4096}));
    test::write_file(dir / "v.dat", std::string(BLOCK, '\0') + std::string(BLOCK, 'o'));
    test::write_file(dir / "v.idx.convert-new", test::encode_entries({0, 4096}));
    test::write_file(dir / "v.dat.convert-new", std::string(BLOCK, '\0') + std::string(BLOCK, 'n'));

    test::Result info = test::img({"info", dir / "v.idx", dir / "v.dat"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("blocks stored:    1\n"), std::string::npos) << info.out;
    const std::string from = "refuses this pair until ", to = " completes it";
    size_t begin = info.err.find(from), end = info.err.find(to);
    ASSERT_NE(begin, std::string::npos) << info.err;
    ASSERT_NE(end, std::string::npos) << info.err;
    std::string command = info.err.substr(begin + from.size(), end - begin - from.size());
    ASSERT_EQ(command.rfind("quorletfs-img ", 0), 0u) << command;
    command.replace(0, std::string("quorletfs-img").size(), test::IMG_BINARY);

    test::Result completed = test::run({"sh", "-c", command});
    EXPECT_EQ(completed.status, 0) << command << "\n" << completed.err;
    EXPECT_FALSE(test::file_exists(dir / "v.idx.convert-new"));
    EXPECT_FALSE(test::file_exists(dir / "v.dat.convert-new"));
    EXPECT_EQ(test::stored_bytes(dir / "v.idx", dir / "v.dat", BLOCK, 4), "nnnn");
}
