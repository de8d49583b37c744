// A loop with a real data race, built only in ThreadSanitizer builds, where CTest expects
// it to fail: it shows that announcing the loop runner's hand-offs to the sanitizer and
// suppressing oneTBB's own reports leave a race between two loop bodies visible.
//
// Both bodies of a two-task loop wait until the other has started, so that they run at
// the same time on two threads, and then write the same plain variable. The sanitizer
// reports the race and ends the program with its exit code. Should the two bodies never
// run together (a one-thread machine), the program says so and exits 0, and the test
// fails: it then shows nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "mpm/frame/LoopRunner.h"

int main() {
    std::atomic<int> started{0};
    bool together = true;
    int shared = 0;
    tbb::task_arena arena(2);
    arena.execute([&] {
        Tarnis::runLoop(
            Tarnis::LoopMode::Isolated, tbb::blocked_range<int>(0, 2, 1),
            [&](tbb::blocked_range<int> const& r) {
                started.fetch_add(1);
                auto const giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (started.load() < 2) {
                    if (std::chrono::steady_clock::now() > giveUp) {
                        together = false;
                        return;
                    }
                    std::this_thread::yield();
                }
                shared = r.begin() + 1; // the race: both bodies write it, unordered
            },
            tbb::simple_partitioner());
    });
    if (!together) std::puts("the two loop bodies never ran at the same time; no race to find");
    std::printf("shared = %d\n", shared);
    return 0;
}
