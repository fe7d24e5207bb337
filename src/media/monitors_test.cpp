#include "media/monitors.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tarno::media {
namespace {

TEST(MonitorsFromRaw, NumbersNamesAndPrimary) {
    const std::vector<RawMonitor> raw = {
        {std::nullopt, "DP-1", {-1920, 0, 1920, 1080}},
        {std::string("DELL U2720Q"), "HDMI-1", {0, 0, 2560, 1440}},
        {std::string(""), "HDMI-2", {2560, 0, 1280, 1024}},
        {std::nullopt, "", {0, 0, 800, 600}}, // overlaps the origin too: not a second primary
    };
    const std::vector<Monitor> want = {
        {{1, "DP-1", 1920, 1080, false}, {-1920, 0, 1920, 1080}},
        {{2, "DELL U2720Q", 2560, 1440, true}, {0, 0, 2560, 1440}},
        {{3, "", 1280, 1024, false}, {2560, 0, 1280, 1024}},
        {{4, "Monitor 4", 800, 600, false}, {0, 0, 800, 600}},
    };
    EXPECT_EQ(monitors_from_raw(raw), want);
    EXPECT_EQ(find_monitor(want, 3), &want[2]);
    EXPECT_EQ(find_monitor(want, 5), nullptr);
}

TEST(PrimaryOrFirst, ThePrimaryElseTheFirstElseNone) {
    const std::vector<Monitor> with_primary = {{{1, "a", 800, 600, false}, {}},
                                               {{2, "b", 1024, 768, true}, {}}};
    const std::vector<Monitor> without = {{{1, "a", 800, 600, false}, {}},
                                          {{2, "b", 1024, 768, false}, {}}};
    EXPECT_EQ(primary_or_first(with_primary), &with_primary[1]);
    EXPECT_EQ(primary_or_first(without), &without[0]);
    EXPECT_EQ(primary_or_first(std::span<const Monitor>{}), nullptr);

    const std::vector<MonitorInfo> infos = {with_primary[0].info, with_primary[1].info};
    EXPECT_EQ(primary_or_first(infos), &infos[1]);
    EXPECT_EQ(primary_or_first(std::span<const MonitorInfo>{}), nullptr);
}

TEST(MonitorsFromRaw, OriginOnEdgesAndNoPrimary) {
    struct Case {
        MonitorRect rect;
        bool primary;
    } cases[] = {
        {{0, 0, 1, 1}, true},        {{-10, -10, 11, 11}, true},
        {{-10, -10, 10, 10}, false}, // (0,0) is just outside its right and bottom edge
        {{1, 0, 100, 100}, false},   {{0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        const std::vector<RawMonitor> raw = {{std::nullopt, "x", c.rect}};
        EXPECT_EQ(monitors_from_raw(raw).at(0).info.primary, c.primary)
            << c.rect.left << "," << c.rect.top << " " << c.rect.width << "x" << c.rect.height;
    }
    EXPECT_TRUE(monitors_from_raw({}).empty());
}

std::array<std::uint8_t, 128> edid_with(std::size_t slot, std::uint8_t tag, std::string_view text) {
    std::array<std::uint8_t, 128> e{};
    const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(std::begin(header), std::end(header), e.begin());
    // Fill every descriptor slot with a non-display (timing) descriptor first.
    for (std::size_t off = 54; off < 126; off += 18)
        e[off] = 0x01;
    const std::size_t off = 54 + 18 * slot;
    e[off] = 0;
    e[off + 3] = tag;
    std::fill(e.begin() + off + 5, e.begin() + off + 18, 0x20);
    std::copy(text.begin(), text.end(), e.begin() + off + 5);
    return e;
}

TEST(EdidMonitorName, Descriptors) {
    struct Case {
        std::size_t slot;
        std::uint8_t tag;
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {0, 0xfc, "DELL U2720Q\n", "DELL U2720Q"},
        {3, 0xfc, "LG HDR 4K\n", "LG HDR 4K"},
        {1, 0xfc, "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"}, // 13 characters, no line feed
        {2, 0xfc, "\n", ""},
        {0, 0xff, "SERIAL123\n", std::nullopt}, // serial-number descriptor
        {0, 0xfc, "Bad\x01name\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto edid = edid_with(c.slot, c.tag, c.text);
        EXPECT_EQ(edid_monitor_name(edid), c.name) << c.text;
    }
    auto bad_header = edid_with(0, 0xfc, "X\n");
    bad_header[1] = 0;
    EXPECT_EQ(edid_monitor_name(bad_header), std::nullopt);
    EXPECT_EQ(edid_monitor_name(std::span(bad_header).first(100)), std::nullopt);
}

} // namespace
} // namespace tarno::media
