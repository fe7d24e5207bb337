#include "media/x11/warp_watch.hpp"

#include <xcb/record.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

namespace tarno::media::x11 {

namespace {

// The category of a recorded block that holds requests of a client (RECORD's FromClient).
constexpr std::uint8_t kFromClient = 1;

} // namespace

std::optional<WarpWatch> WarpWatch::open(std::optional<std::uint8_t> xinput_opcode) {
    auto conn = Connection::open();
    if (!conn)
        return std::nullopt;
    xcb_connection_t* c = conn->get();
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(c, &xcb_record_id);
    if (record == nullptr || !record->present)
        return std::nullopt;
    std::free(xcb_record_query_version_reply(c, xcb_record_query_version(c, 1, 13), nullptr));

    xcb_record_range_t range{};
    range.core_requests.first = range.core_requests.last = XCB_WARP_POINTER;
    if (xinput_opcode) {
        range.ext_requests.major.first = range.ext_requests.major.last = *xinput_opcode;
        range.ext_requests.minor.first = range.ext_requests.minor.last = XCB_INPUT_XI_WARP_POINTER;
    }
    const xcb_record_client_spec_t every_client = XCB_RECORD_CS_ALL_CLIENTS;
    // The context is this connection's: the server frees it when the connection closes.
    const xcb_record_context_t context = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_record_create_context_checked(c, context, 0, 1, 1, &every_client, &range));
    if (err != nullptr) {
        std::free(err);
        return std::nullopt;
    }
    // The replies to this one request are the recorded blocks, for as long as it runs.
    const auto cookie = xcb_record_enable_context(c, context);
    xcb_flush(c);
    return WarpWatch(std::move(*conn), cookie.sequence);
}

bool WarpWatch::take() {
    bool warped = false;
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    while (!ended_ && xcb_poll_for_reply(conn_.get(), sequence_, &reply, &err) != 0) {
        if (reply == nullptr) {
            // An error, or the recording is over.
            ended_ = true;
            std::free(err);
            break;
        }
        const auto* block = static_cast<const xcb_record_enable_context_reply_t*>(reply);
        warped = warped || block->category == kFromClient;
        std::free(reply);
        reply = nullptr;
    }
    return warped;
}

} // namespace tarno::media::x11
