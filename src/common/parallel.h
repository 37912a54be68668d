// Splitting a scan over a volume across a few threads (the GIL is released by
// the caller): f(begin, end, thread_index) runs on contiguous parts of
// [0, n), at most 8 of them, each worth at least `min_per_thread` units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tvx {

constexpr size_t kMaxScanThreads = 8;

template <class F>
void parallel_chunks(size_t n, F &&f, size_t min_per_thread = size_t(1) << 21) {
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>({hw, kMaxScanThreads, n / std::max<size_t>(min_per_thread, 1) + 1, n});
    if (threads <= 1) {
        f(size_t(0), n, size_t(0));
        return;
    }
    // The threads that started are joined whatever happens: a std::thread
    // destroyed unjoined ends the process.
    struct Pool {
        std::vector<std::thread> started;
        ~Pool() {
            for (auto &th : started) th.join();
        }
    } pool;
    pool.started.reserve(threads);
    size_t step = (n + threads - 1) / threads;
    size_t t = 0;
    for (; t < threads; ++t) {
        size_t b = t * step, e = std::min(n, b + step);
        if (b >= e) break;
        try {
            pool.started.emplace_back([&f, b, e, t] { f(b, e, t); });
        } catch (const std::system_error &) {
            break;  // no thread to be had (EAGAIN): the rest runs here
        }
    }
    // Parts no thread took, on the calling thread, each with its own index.
    for (; t < threads; ++t) {
        size_t b = t * step, e = std::min(n, b + step);
        if (b >= e) break;
        f(b, e, t);
    }
}

}  // namespace tvx
