#pragma once
// For tests on the X display named by DISPLAY: each is skipped when none is set. A fixture
// that derives from one of these calls its SetUp first and goes on only when ready().

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "media/clipboard.hpp"
#include "media/x11/testing/clipboard_testing.hpp"
#include "media/x11/testing/input_probe.hpp"

namespace tarno::media::x11::testing {

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            GTEST_SKIP() << "DISPLAY is not set";
        display_ = display;
    }
    // Whether the test goes on past this fixture's SetUp.
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }
    const std::string& display() const { return display_; }

private:
    std::string display_;
};

// The pointer and keyboard belong to the whole display: held for the test's length.
class DisplayInputTest : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (!ready())
            return;
        lock_.emplace(display());
        ASSERT_TRUE(lock_->held());
    }
    void TearDown() override { lock_.reset(); }

private:
    std::optional<DisplayInputLock> lock_;
};

// The process's clipboard, emptied for the test.
class DisplayClipboardTest : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (!ready())
            return;
        auto opened = platform_clipboard();
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        clipboard_ = std::move(opened).value();
        ASSERT_TRUE(clear_clipboard());
    }

    std::shared_ptr<Clipboard> clipboard_;
};

} // namespace tarno::media::x11::testing
