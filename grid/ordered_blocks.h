#ifndef VARNELO_GRID_ORDERED_BLOCKS_H
#define VARNELO_GRID_ORDERED_BLOCKS_H

// Text files formatted in blocks on worker threads and written in block order.
//
// A file's body is cut into blocks that can be formatted independently (planes of a map, a
// range of boundary points). The workers take the blocks in order, each into a buffer of its
// own; this thread appends the finished blocks to the files one after another. The files are
// byte for byte what formatting block after block on one thread gives. At most `window` blocks
// are formatted ahead of the one being written, so the text in memory stays at a few blocks per
// worker whatever the size of the file.
//
// A block may write to several files at once (the status map and the cavity points found in
// it): `format(block, texts)` appends to *texts[f] what goes to outputs[f]. On one thread the
// texts are the outputs themselves. An exception thrown by `format` stops the workers and is
// rethrown here; nothing more is written.

#include <cstddef>
#include <functional>
#include <vector>

#include "grid/text_buffer.h"
#include "grid/text_writer.h"

namespace varnelo {

using BlockFormatter = std::function<void(std::size_t block, const std::vector<TextBuffer*>& texts)>;

// `threads` workers (-1 = one per hardware thread; 1 = all on this thread, no worker started).
void writeBlocksInOrder(const std::vector<TextWriter*>& outputs, std::size_t blocks, int threads,
                        const BlockFormatter& format);

// Runs write(file, threadsEach) for file = 0 .. files-1 at the same time, each on its own thread
// with its share of the `threads` workers (at least one): files of one kind (the three maps)
// then reach the system in parallel, where a single file's writes go one after another. The
// first exception is rethrown once all have ended.
void writeFilesConcurrently(int files, int threads, const std::function<void(int file, int threadsEach)>& write);

}  // namespace varnelo

#endif
