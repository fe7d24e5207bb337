// The "capture" subcommand as a process, on a private X server so that no other test's
// windows change the picture while it is encoded.
#include "media/x11/testing/private_display.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string shell_output(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    const int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class CaptureMode : public ::testing::Test {
protected:
    void SetUp() override {
        int st = 0;
        shell_output("command -v Xvfb >/dev/null", st);
        if (st != 0)
            GTEST_SKIP() << "no Xvfb";
        std::string tmpl = (fs::temp_directory_path() / "tarno-capture-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(CaptureMode, WritesThirtyFramesOfTheScreen) {
    tarno::media::x11::PrivateDisplay x(1366, 768);
    ASSERT_FALSE(x.display().empty());
    const fs::path out = dir_ / "x.h264";
    int st = 0;
    // The capture takes a frame per change of the screen: the pointer goes to and fro
    // (through XTEST, as a mouse moves it) while the host captures.
    const std::string log = shell_output(
        "cd '" + dir_.string() + "' && export DISPLAY=" + x.display() +
            " && { while :; do xdotool mousemove_relative -- 4 0 sleep 0.02 mousemove_relative "
            "-- -4 0 sleep 0.02; done >/dev/null 2>&1 & } && mover=$! && NO_COLOR=1 "
            "TARNO_LOG=info '" TARNO_HOST_BINARY "' capture --frames 30 --out x.h264 2>&1; "
            "status=$?; kill $mover; exit $status",
        st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_NE(log.find("capture complete"), std::string::npos) << log;
    const std::string probe =
        shell_output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                         out.string() + "'",
                     st);
    EXPECT_EQ(probe, "h264,1366,768,30\n");
}

TEST_F(CaptureMode, NoDisplayIsAnErrorWithStatusOne) {
    int st = 0;
    const std::string err = shell_output("cd '" + dir_.string() +
                                             "' && DISPLAY=:9999 '" TARNO_HOST_BINARY
                                             "' capture --out x.h264 2>&1 >/dev/null",
                                         st);
    EXPECT_EQ(st, 1);
    EXPECT_TRUE(err.starts_with("Error: enumerate monitors: ")) << err;
    EXPECT_FALSE(fs::exists(dir_ / "x.h264"));
}

} // namespace
