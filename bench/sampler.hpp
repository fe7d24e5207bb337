#pragma once
// Reads a value at a steady pace on a thread of its own, each reading with its wall-clock
// time (ms since 1970), for figures per second over a run.

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarno::bench {

// The clock the readings (and the client page's times) are on: ms since 1970.
inline double wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class T> class Sampler {
public:
    struct Row {
        double t_ms;
        T value;
    };

    Sampler(std::chrono::milliseconds every, std::function<T()> read)
        : read_(std::move(read)), thread_([this, every] { run(every); }) {}
    ~Sampler() { stop(); }
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Stops (with one last reading) and gives the readings, oldest first.
    std::vector<Row> take() {
        stop();
        std::lock_guard lock(m_);
        return std::move(rows_);
    }

private:
    void run(std::chrono::milliseconds every) {
        std::unique_lock lock(m_);
        for (;;) {
            rows_.push_back({wall_ms(), read_()});
            if (wake_.wait_for(lock, every, [this] { return stopping_; })) {
                rows_.push_back({wall_ms(), read_()});
                return;
            }
        }
    }
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    std::function<T()> read_;
    std::mutex m_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Row> rows_;
    std::thread thread_;
};

} // namespace tarno::bench
