#include "base/runtime.hpp"

#include <system_error>

#include <boost/system/system_error.hpp>

#include "base/log.hpp"

namespace tarno::base {

namespace {
constexpr std::string_view kTarget = "tarno_base::runtime";
}

namespace detail {

bool is_operation_aborted(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void report_task_failure(std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        what = err.what();
    } catch (...) {
    }
    log::error(kTarget, "task failed", {log::field("error", what)});
}

} // namespace detail

Result<std::unique_ptr<Runtime>> Runtime::multi_thread(unsigned threads) {
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    Result<std::unique_ptr<Runtime>> rt = current_thread();
    if (!rt)
        return rt;
    if (auto started = (*rt)->start_workers(threads); !started)
        return std::move(started).error();
    return rt;
}

Result<std::unique_ptr<Runtime>> Runtime::current_thread() {
    try {
        return std::unique_ptr<Runtime>(new Runtime());
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    }
}

Status Runtime::start_workers(unsigned threads) {
    try {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { ctx_.run(); });
        }
    } catch (const std::system_error& e) {
        stop();
        return Error(e.code().message());
    }
    return {};
}

Runtime::~Runtime() {
    stop();
}

void Runtime::run() {
    ctx_.restart();
    ctx_.run();
}

void Runtime::stop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : workers_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
    }
}

} // namespace tarno::base
