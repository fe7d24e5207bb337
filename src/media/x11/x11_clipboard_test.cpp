// The X clipboard against the real xclip as the other program. Needs a display: the program
// runs on an Xvfb of its own (private_display_main.cpp), and skips without DISPLAY.

#include "media/x11/x11_clipboard.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "media/clipboard.hpp"
#include "media/x11/connection.hpp"
#include "media/x11/testing/clipboard_testing.hpp"
#include "media/x11/testing/display_fixture.hpp"

namespace tarno::media::x11 {
namespace {

using testing::clear_clipboard;
using testing::eventually;
using testing::xclip_in;
using testing::xclip_out;

const std::string kTricky = "héllo \"quoted\" \\back\\slash\nline two\ttab ✓ 日本語 🎉\n";

class X11ClipboardTest : public testing::DisplayClipboardTest {
protected:
    // Reads until the clipboard gives `want` (another program takes it asynchronously).
    bool reads(const std::string& want) {
        return eventually([&] {
            auto got = clipboard_->read_text();
            return got.ok() && *got == want;
        });
    }
};

TEST_F(X11ClipboardTest, SharedInstance) {
    auto again = platform_clipboard();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), clipboard_.get());
}

TEST_F(X11ClipboardTest, EmptyClipboardHasNoText) {
    auto got = clipboard_->read_text();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), kClipboardNoText);
}

TEST_F(X11ClipboardTest, WrittenTextIsReadByXclip) {
    ASSERT_TRUE(clipboard_->write_text(kTricky).ok());
    auto out = xclip_out();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, kTricky);
    // Our own text comes back without asking anyone.
    auto got = clipboard_->read_text();
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, kTricky);
}

TEST_F(X11ClipboardTest, TargetsAndLatin1) {
    ASSERT_TRUE(clipboard_->write_text("café").ok());
    auto targets = xclip_out("TARGETS");
    EXPECT_EQ(targets.out, "TARGETS\nUTF8_STRING\nSTRING\n");
    auto latin1 = xclip_out("STRING");
    EXPECT_EQ(latin1.status, 0);
    EXPECT_EQ(latin1.out, "caf\xe9");
    // Other targets are refused.
    EXPECT_NE(xclip_out("image/png").status, 0);

    // A text beyond Latin-1 is offered only as UTF8_STRING.
    ASSERT_TRUE(clipboard_->write_text("日本").ok());
    EXPECT_NE(xclip_out("STRING").status, 0);
    EXPECT_EQ(xclip_out("UTF8_STRING").out, "日本");
}

TEST_F(X11ClipboardTest, TextSetByXclipIsRead) {
    ASSERT_TRUE(xclip_in(kTricky));
    EXPECT_TRUE(reads(kTricky));
}

TEST_F(X11ClipboardTest, XclipTakingOwnershipAfterUsIsSeen) {
    ASSERT_TRUE(clipboard_->write_text("ours").ok());
    ASSERT_TRUE(xclip_in("theirs"));
    EXPECT_TRUE(reads("theirs"));
    // And we can take it back.
    ASSERT_TRUE(clipboard_->write_text("ours again").ok());
    EXPECT_EQ(xclip_out().out, "ours again");
}

TEST_F(X11ClipboardTest, ClearedOwnershipDropsOurText) {
    ASSERT_TRUE(clipboard_->write_text("ours").ok());
    ASSERT_TRUE(clear_clipboard());
    auto got = clipboard_->read_text();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), kClipboardNoText);
}

TEST_F(X11ClipboardTest, LargeTextBothWays) {
    std::string big;
    while (big.size() < 3'000'000)
        big += "line of text ✓ " + std::to_string(big.size()) + "\n";
    // xclip hands over this much through INCR.
    ASSERT_TRUE(xclip_in(big));
    EXPECT_TRUE(reads(big));
    ASSERT_TRUE(clipboard_->write_text(big).ok());
    EXPECT_EQ(xclip_out().out, big);
}

TEST_F(X11ClipboardTest, StringOnlyOwnerIsReadAsLatin1) {
    ASSERT_TRUE(xclip_in("caf\xe9", "STRING"));
    EXPECT_TRUE(reads("café"));
}

TEST_F(X11ClipboardTest, InvalidUtf8IsNotConvertible) {
    ASSERT_TRUE(xclip_in("bad \xff\xfe bytes", "UTF8_STRING"));
    EXPECT_TRUE(eventually([&] {
        auto got = clipboard_->read_text();
        return !got.ok() && got.error().display() == kClipboardNotConvertible;
    }));
    auto write = clipboard_->write_text("bad \xff");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().display(), kClipboardNotConvertible);
}

TEST_F(X11ClipboardTest, NonTextContentHasNoText) {
    // xclip answers every target with these bytes, typed image/png.
    ASSERT_TRUE(xclip_in("\x89PNG not really", "image/png"));
    ASSERT_TRUE(eventually(
        [&] { return xclip_out("TARGETS").out.find("image/png") != std::string::npos; }));
    auto got = clipboard_->read_text();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), kClipboardNoText);
}

TEST_F(X11ClipboardTest, SilentOwnerIsBusy) {
    // An owner that never reads its events.
    auto conn = Connection::open();
    ASSERT_TRUE(conn.ok());
    xcb_connection_t* c = conn->get();
    auto atom =
        take_reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr));
    ASSERT_TRUE(atom);
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
    auto owner = take_reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->owner, window);

    auto got = clipboard_->read_text();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), kClipboardBusy);
    // Our writes still take the selection from it.
    ASSERT_TRUE(clipboard_->write_text("ours").ok());
    EXPECT_EQ(xclip_out().out, "ours");
}

TEST(X11ClipboardOpen, WithoutDisplayIsAnError) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    auto opened = open_x11_clipboard();
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display().rfind("clipboard: ", 0), 0u) << opened.error().display();
}

TEST(X11ClipboardOpen, UnreachableDisplayIsAnError) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::setenv("DISPLAY", ":9999", 1);
    auto opened = open_x11_clipboard();
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display().rfind("clipboard: ", 0), 0u) << opened.error().display();
}

} // namespace
} // namespace tarno::media::x11
