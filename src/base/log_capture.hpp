#pragma once
// For tests: the log lines written while a LogCapture lives (colour off). The store is shared
// with the sink, so a thread that still logs after the capture has gone writes nowhere harmful.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace tarno::log::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace") {
        Config config;
        config.filter = *Filter::parse(filter);
        config.color = false;
        config.sink = [store = store_](std::string_view line) {
            std::lock_guard lock(store->m);
            store->lines.emplace_back(line);
        };
        install(std::move(config));
    }
    ~LogCapture() { install(Config{*Filter::parse(""), false, {}}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(store_->m);
        return store_->lines;
    }
    std::size_t size() const {
        std::lock_guard lock(store_->m);
        return store_->lines.size();
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines())
            out += l;
        return out;
    }
    // How often `what` occurs in the whole text.
    std::size_t count(std::string_view what) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
            ++n;
        return n;
    }
    // Lines that contain every one of `parts`.
    std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            bool all = true;
            for (auto p : parts)
                all = all && l.find(p) != std::string::npos;
            if (all)
                out.push_back(l);
        }
        return out;
    }
    std::size_t count(std::initializer_list<std::string_view> parts) const {
        return matching(parts).size();
    }
    // Waits (at most 20 s) until `n` lines contain all of `parts`.
    bool wait_for(std::size_t n, std::initializer_list<std::string_view> parts) const {
        for (int i = 0; i < 2000; ++i) {
            if (count(parts) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The lines of the tarno_host target from the level on, without the line feed.
    std::vector<std::string> host_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            const auto at = l.find(" tarno_host: ");
            if (at != std::string::npos && at >= 5)
                out.push_back(l.substr(at - 5, l.size() - (at - 5) - 1));
        }
        return out;
    }

private:
    struct Store {
        std::mutex m;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Store> store_ = std::make_shared<Store>();
};

} // namespace tarno::log::testing
