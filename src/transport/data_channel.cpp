#include "transport/data_channel.hpp"

#include <cstring>

#include "transport/peer_gst.hpp"

namespace tarno::transport {

namespace {

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto impl = lock_weak<DataChannel::Impl>(data);
    if (!impl)
        return;
    ChannelMessage message;
    if (text) {
        const std::string_view cut(text); // ends at the first NUL: the payload has the rest
        if (impl->text_payloads) {
            gint stream = -1;
            g_object_get(impl->channel, "id", &stream, nullptr);
            message.data = impl->text_payloads->take(stream, cut);
        } else {
            message.data.assign(cut.begin(), cut.end());
        }
    }
    impl->deliver(std::move(message));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto impl = lock_weak<DataChannel::Impl>(data);
    if (!impl)
        return;
    ChannelMessage message;
    message.binary = true;
    if (bytes) {
        gsize n = 0;
        auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
        if (p)
            message.data.assign(p, p + n);
    }
    impl->deliver(std::move(message));
}

// A closed channel delivers nothing more: its queue ends, and with it the reader (the auth
// inbox reports "closed", a handler's task ends).
void on_close(GstWebRTCDataChannel*, gpointer data) {
    auto impl = lock_weak<DataChannel::Impl>(data);
    if (!impl)
        return;
    std::lock_guard lock(impl->m);
    impl->sink.reset();
}

// Hands each message to the handler on the runtime, one after the other.
base::Task<void> serve_handler(base::UnboundedReceiver<ChannelMessage> messages,
                               DataChannel::Handler handler) {
    while (auto message = co_await messages.recv())
        co_await handler(std::move(*message));
}

} // namespace

DataChannel::Impl::Impl(GstWebRTCDataChannel* c, std::string l, base::Executor ex)
    : channel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c))), label(std::move(l)),
      executor(std::move(ex)) {}

DataChannel::Impl::~Impl() {
    for (auto id : handlers)
        g_signal_handler_disconnect(channel, id);
    g_object_unref(channel);
}

void DataChannel::Impl::deliver(ChannelMessage message) {
    std::lock_guard lock(m);
    if (sink)
        sink->send(std::move(message));
}

void DataChannel::Impl::set_sink(base::UnboundedSender<ChannelMessage> sender) {
    std::lock_guard lock(m);
    sink = std::move(sender);
}

void connect_channel_signals(const std::shared_ptr<DataChannel::Impl>& impl) {
    impl->handlers.push_back(
        connect_weak(impl->channel, "on-message-string", G_CALLBACK(on_message_string), impl));
    impl->handlers.push_back(
        connect_weak(impl->channel, "on-message-data", G_CALLBACK(on_message_data), impl));
    impl->handlers.push_back(connect_weak(impl->channel, "on-close", G_CALLBACK(on_close), impl));
}

const std::string& DataChannel::label() const {
    return impl_->label;
}

base::Status DataChannel::send_text(std::string text) {
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &error)) {
        base::Error e(error ? error->message : "data channel send failed");
        g_clear_error(&error);
        return e;
    }
    return {};
}

namespace {

GstWebRTCDataChannelState state_of(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
}

} // namespace

std::uint64_t DataChannel::buffered_amount() const {
    guint64 amount = 0;
    g_object_get(impl_->channel, "buffered-amount", &amount, nullptr);
    return amount;
}

bool DataChannel::is_open() const {
    return state_of(impl_->channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool DataChannel::is_closed() const {
    return state_of(impl_->channel) == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

void DataChannel::close() {
    gst_webrtc_data_channel_close(impl_->channel);
}

void DataChannel::end_delivery() {
    std::lock_guard lock(impl_->m);
    impl_->sink.reset();
}

void DataChannel::set_message_handler(Handler handler) {
    auto [sender, receiver] = base::unbounded_channel<ChannelMessage>();
    // Replacing the sink ends the previous handler's queue, and with it its task.
    impl_->set_sink(std::move(sender));
    base::spawn(impl_->executor, serve_handler(std::move(receiver), std::move(handler)));
}

} // namespace tarno::transport
