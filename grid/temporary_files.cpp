/*
 * Tracks unfinished output files in a fixed array of slots, so that they can be deleted after a
 * failure or an interrupt. A TemporaryFile claims a slot for its name on construction and gives it
 * back on commit or discard, while removeTemporaries and the signal handler walk the same array
 * and unlink the live names.
 */
#include "grid/temporary_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "grid/error.h"

namespace varnelo {

namespace {

// A slot is free (0), being filled or emptied (1: the handler skips it), or live (2). Names are
// copied in before the slot turns live, so the handler never reads a half-written name.
constexpr int kSlots = 256;
constexpr std::size_t kNameBytes = 4096;
enum : int { kFree = 0, kBusy = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char name[kNameBytes];
};
Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler needs lock-free atomics");

int acquireSlot(const std::string& name) {
  // The longest accepted name is 4095 bytes, which leaves one for the terminator copied below.
  if (name.size() >= kNameBytes) throw Error("Output file name too long: " + name);
  for (int s = 0; s < kSlots; ++s) {
    int expected = kFree;
    // Only one thread can move a slot from free to busy. A failed exchange overwrites expected, so
    // it is set afresh for each slot.
    if (!slots[s].state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(slots[s].name, name.c_str(), name.size() + 1);
    slots[s].state.store(kLive, std::memory_order_release);
    return s;
  }
  throw Error("Too many output files open at once");
}

void releaseSlot(int s) {
  if (s < 0) return;
  slots[s].state.store(kBusy, std::memory_order_release);
  slots[s].state.store(kFree, std::memory_order_release);
}

void unlinkLive() {
  for (Slot& slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kLive) unlink(slot.name);
}

void writeAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    // write() may take only part of the text, so the loop goes on from where it stopped and gives
    // up on an error.
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

extern "C" void onInterrupt(int signalNumber) {
  unlinkLive();
  const char* message = signalNumber == SIGINT ? "\n <<ERROR>> Interrupted (SIGINT): temporary files removed\n"
                                               : "\n <<ERROR>> Terminated (SIGTERM): temporary files removed\n";
  writeAll(STDOUT_FILENO, message);
  writeAll(STDERR_FILENO, message);
  // _exit skips static destructors and stdio flushing, which must not run inside a signal handler.
  _exit(128 + signalNumber);
}

}  // namespace

TemporaryFile::TemporaryFile(std::string finalName) : final_(std::move(finalName)) {
  temporary_ = final_ + ".part" + std::to_string(static_cast<long>(getpid()));
  slot_ = acquireSlot(temporary_);
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() {
  if (done_) return;
  done_ = true;
  // The file goes before its slot, so an interrupt between the two steps still finds the name
  // registered.
  std::remove(temporary_.c_str());
  releaseSlot(slot_);
  slot_ = -1;
}

void TemporaryFile::commit() {
  if (done_) throw Error("Cannot write file " + final_);
  if (std::rename(temporary_.c_str(), final_.c_str()) != 0) {
    // Saved first, because the remove() inside discard() can change errno.
    const int error = errno;
    discard();
    throwWriteError(final_, error);
  }
  // The temporary name no longer exists after the rename, so an interrupt before the slot is
  // released leaves the final file alone.
  done_ = true;
  releaseSlot(slot_);
  slot_ = -1;
}

void removeTemporaries() { unlinkLive(); }

int liveTemporaryCount() {
  int live = 0;
  for (const Slot& slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kLive) ++live;
  return live;
}

void installInterruptCleanup() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // A second signal while the first is handled would only repeat the same unlinks.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void throwWriteError(const std::string& fileName, int error) {
  std::vector<std::string> remarks;
  if (error != 0) remarks.emplace_back(std::strerror(error));
  throw Error("Cannot write file " + fileName, std::move(remarks));
}

}  // namespace varnelo
