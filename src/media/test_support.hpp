#pragma once
// Helpers for media tests: temporary files, running the ffmpeg tools, reading H.264 streams.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>

namespace tarno::media::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-media-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output of a shell command; `status` gets its exit status.
inline std::string command_output(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// "codec,width,height,frames" of the first video stream, as ffprobe reads the file.
inline std::string probe_h264(const std::filesystem::path& file) {
    int status = 0;
    std::string out =
        command_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                           file.string() + "'",
                       status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return status == 0 ? out : "ffprobe failed: " + out;
}

// How many NAL units of `type` an Annex B access unit holds (5: IDR slices, 1: other slices).
inline int count_nal_units(std::span<const std::uint8_t> au, int type) {
    int n = 0;
    for (std::size_t k = 0; k + 3 < au.size(); ++k)
        if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1 && (au[k + 3] & 0x1f) == type)
            ++n;
    return n;
}

// Whether an Annex B access unit holds an IDR slice.
inline bool has_idr_slice(std::span<const std::uint8_t> au) {
    return count_nal_units(au, 5) > 0;
}

} // namespace tarno::media::testing
