// Numbered tasks spread over worker threads that take them in increasing
// order from a common counter, for work whose pieces differ in cost.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace linkgen {

// The tasks of `count` items taken `size` at a time, the last one maybe short.
inline std::int64_t task_chunks(std::int64_t count, std::int64_t size) {
    return (count + size - 1) / size;
}

// The number of threads for_each_task starts for `tasks` tasks.
inline int task_thread_count(std::int64_t tasks, int workers) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(workers, tasks)));
}

// Runs body(task, thread) for every task in 0 .. tasks-1 on
// task_thread_count() threads numbered from 0, thread 0 being the calling
// thread, handing out tasks in increasing order. The first exception stops
// the handing out and is rethrown once every thread has been joined.
template <typename Body>
void for_each_task(std::int64_t tasks, int workers, const Body& body) {
    std::atomic<std::int64_t> next{0};
    std::mutex guard;
    std::exception_ptr failure;
    auto work = [&](int thread) {
        try {
            for (std::int64_t t = next++; t < tasks; t = next++) {
                body(t, thread);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(guard);
            if (!failure) {
                failure = std::current_exception();
            }
            next = tasks;
        }
    };
    const int helpers = task_thread_count(tasks, workers) - 1;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(helpers));
    try {
        for (int w = 0; w < helpers; ++w) {
            threads.emplace_back(work, w + 1);
        }
    } catch (...) {
        next = tasks;
        for (auto& thread : threads) {
            thread.join();
        }
        throw;
    }
    work(0);
    for (auto& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace linkgen
