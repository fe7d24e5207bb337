#include "media/h264_slice_qp.hpp"
#include "media/test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarno::media {
namespace {

// x264 at one constant quantiser for every picture type, each access unit behind a delimiter.
std::vector<std::vector<std::uint8_t>> x264_units(const testing::TempDir& dir, int qp,
                                                  const std::string& options) {
    const auto path = dir.path() / "x264.h264";
    int status = 0;
    testing::command_output(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 8 "
        "-pix_fmt yuv420p -c:v libx264 -qp " +
            std::to_string(qp) + " " + options + " -bsf:v h264_metadata=aud=insert -f h264 '" +
            path.string() + "'",
        status);
    EXPECT_EQ(status, 0);
    const std::string bytes = testing::read_file(path);
    std::vector<std::vector<std::uint8_t>> units;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 9)
            units.emplace_back();
        if (!units.empty())
            units.back().push_back(static_cast<std::uint8_t>(bytes[i]));
    }
    return units;
}

TEST(SliceQpReader, ReadsTheQuantiserOfEveryPictureType) {
    struct Case {
        const char* name;
        int qp;
        const char* options;
    } cases[] = {
        {"baseline, CAVLC", 30, "-profile:v baseline"},
        {"main, B pictures, CABAC", 27, "-profile:v main -bf 2"},
        {"high, 8x8 transform", 35, "-profile:v high -bf 1"},
        {"interlaced", 24, "-profile:v high -flags +ildct+ilme -x264-params interlaced=1"},
        {"4 slices a picture", 31, "-profile:v main -x264-params slices=4"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        // One quantiser for I, P and B; no weighted prediction, which the reader does not take.
        std::string options = c.options;
        options += options.find("x264-params") == std::string::npos ? " -x264-params " : ":";
        options += "ipratio=1:pbratio=1:weightp=0";
        const auto units = x264_units(dir, c.qp, options);
        ASSERT_EQ(units.size(), 8u) << c.name;
        SliceQpReader reader;
        for (std::size_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(reader.read(units[i]), c.qp) << c.name << ", picture " << i;

        SliceQpReader unprepared;
        EXPECT_EQ(unprepared.read(units[1]), std::nullopt) << c.name << ": no parameter sets seen";
    }
}

} // namespace
} // namespace tarno::media
