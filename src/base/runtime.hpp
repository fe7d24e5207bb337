#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads, or by the calling
// thread alone (the capture self-test runs that way on the main thread).

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "base/task.hpp"

namespace tarno::base {

class Runtime {
public:
    // `threads` workers (0: one per hardware thread) run tasks until stop().
    static Result<std::unique_ptr<Runtime>> multi_thread(unsigned threads = 0);
    // No workers: tasks run only inside run() or block_on() on the calling thread.
    static Result<std::unique_ptr<Runtime>> current_thread();

    // Stops and joins the workers; tasks still pending are dropped without running further.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }

    template <class T> JoinHandle<T> spawn(Task<T> task) {
        return base::spawn(executor(), std::move(task));
    }

    // Runs `task` to its end and returns its result. On a current-thread runtime the calling
    // thread runs it (and any other ready task); with workers the caller only waits. Never call
    // from inside a task.
    template <class T> JoinResult<T> block_on(Task<T> task) {
        auto handle = spawn(std::move(task));
        if (!workers_.empty())
            return handle.blocking_join();
        ctx_.restart();
        while (!handle.is_finished() && ctx_.run_one() > 0) {
        }
        if (!handle.is_finished()) {
            // stop() came first: the task is still parked.
            handle.abort();
            return JoinError::aborted;
        }
        return handle.blocking_join();
    }

    // Runs tasks on the calling thread until stop().
    void run();
    // Ends run() and the workers; callable from any thread but joins only from outside them.
    void stop();

private:
    Runtime() = default;
    Status start_workers(unsigned threads);

    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        ctx_.get_executor()};
    std::vector<std::thread> workers_;
};

} // namespace tarno::base
