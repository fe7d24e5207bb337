#pragma once
// A short H.264 test stream for the tests that send video: ffmpeg's test picture in the
// baseline profile, an access unit delimiter before each frame. Header-only.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/video_track.hpp"

namespace tarno::transport::testing {

// Writes `frames` frames of 320x240 at 30 fps to `path`; false if ffmpeg failed. With `noisy`
// the picture is covered in noise that changes every frame, so that every frame takes several
// packets.
inline bool make_test_stream(const std::filesystem::path& path, int frames, bool noisy = false) {
    auto make = std::string("ffmpeg -loglevel error -y -f lavfi -i ") +
                (noisy ? "'testsrc=size=320x240:rate=30,noise=alls=40:allf=t'"
                       : "testsrc=size=320x240:rate=30") +
                " -frames:v " + std::to_string(frames) +
                " -c:v libx264 -profile:v baseline -pix_fmt yuv420p"
                " -bsf:v h264_metadata=aud=insert -f h264 '" +
                path.string() + "'";
    return std::system(make.c_str()) == 0;
}

// The stream's access units: each starts at an access unit delimiter.
inline std::vector<media::VideoSample> encoded_frames(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 9)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    std::vector<media::VideoSample> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        auto end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        out.push_back(media::VideoSample{{bytes.begin() + starts[k], bytes.begin() + end},
                                         std::chrono::milliseconds(33)});
    }
    return out;
}

} // namespace tarno::transport::testing
