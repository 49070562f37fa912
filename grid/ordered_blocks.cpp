#include "grid/ordered_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace varnelo {

namespace {

// One block's texts, formatted by a worker and waiting for this thread to write them. Block b
// uses slot b % window; a worker takes block b only once block b - window is written, so a slot
// is never formatted into while it is being written.
struct Slot {
  std::vector<TextBuffer> texts;
  std::vector<TextBuffer*> views;
  std::size_t block = 0;
  bool ready = false;
};

}  // namespace

void writeBlocksInOrder(const std::vector<TextWriter*>& outputs, std::size_t blocks, int threads,
                        const BlockFormatter& format) {
  std::size_t workers = threads > 0 ? static_cast<std::size_t>(threads) : std::thread::hardware_concurrency();
  workers = std::min(workers, blocks);
  if (workers <= 1) {
    const std::vector<TextBuffer*> direct(outputs.begin(), outputs.end());
    for (std::size_t b = 0; b < blocks; ++b) format(b, direct);
    return;
  }

  // One block ahead per worker, and one more, so that no worker waits while this one writes.
  const std::size_t window = workers + 1;
  std::vector<Slot> slots(window);
  for (Slot& slot : slots) {
    slot.texts.resize(outputs.size());
    for (TextBuffer& text : slot.texts) slot.views.push_back(&text);
  }
  std::mutex mutex;
  std::condition_variable formatted, written;
  std::size_t next = 0, done = 0;  // the next block to take, the blocks written
  bool stop = false;
  std::exception_ptr failure;
  const auto fail = [&](std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = error;
    stop = true;
    formatted.notify_all();
    written.notify_all();
  };

  const auto work = [&] {
    for (;;) {
      std::size_t block;
      {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait(lock, [&] { return stop || next >= blocks || next < done + window; });
        if (stop || next >= blocks) return;
        block = next++;
      }
      Slot& slot = slots[block % window];
      try {
        for (TextBuffer& text : slot.texts) text.clear();
        format(block, slot.views);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        slot.block = block;
        slot.ready = true;
      }
      formatted.notify_all();
    }
  };

  std::vector<std::thread> pool;
  try {
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer workers than asked for; with none, this thread formats the blocks itself.
  }
  if (pool.empty()) {
    const std::vector<TextBuffer*> direct(outputs.begin(), outputs.end());
    for (std::size_t b = 0; b < blocks; ++b) format(b, direct);
    return;
  }

  try {
    for (std::size_t b = 0; b < blocks; ++b) {
      Slot& slot = slots[b % window];
      {
        std::unique_lock<std::mutex> lock(mutex);
        formatted.wait(lock, [&] { return stop || (slot.ready && slot.block == b); });
        if (stop) break;
      }
      for (std::size_t f = 0; f < outputs.size(); ++f) outputs[f]->write(slot.texts[f].data(), slot.texts[f].size());
      {
        std::lock_guard<std::mutex> lock(mutex);
        slot.ready = false;
        ++done;
      }
      written.notify_all();
    }
  } catch (...) {
    fail(std::current_exception());
  }
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

void writeFilesConcurrently(int files, int threads, const std::function<void(int, int)>& write) {
  const int available = threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency());
  const int each = std::max(1, available / std::max(files, 1));
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(files, 0)));
  const auto guarded = [&](int file) {
    try {
      write(file, each);
    } catch (...) {
      failures[static_cast<std::size_t>(file)] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  if (available > 1) {
    try {
      for (int f = 1; f < files; ++f) pool.emplace_back(guarded, f);
    } catch (const std::system_error&) {
      // No thread to be had: this one writes the files not started.
    }
  }
  if (files > 0) guarded(0);
  for (int f = static_cast<int>(pool.size()) + 1; f < files; ++f) guarded(f);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace varnelo
