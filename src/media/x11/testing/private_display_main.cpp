// Every display test of this program runs on an Xvfb of its own.
#include "media/x11/testing/private_display.hpp"

namespace {
const bool registered = tarno::media::x11::use_private_display_for_tests(1920, 1080);
} // namespace
