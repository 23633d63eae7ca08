// SPDX-License-Identifier: BSD-2-Clause
// Serving many peers at once, a lane whose chunks go through ferrox holds a buffer only while
// a chunk is in it: an idle pair then costs no buffer, and the few buffers in use stay warm
// in the cache, handed from lane to lane. Emptied buffers wait in a small pool.
#pragma once

#include "transfer/chunk.hpp"

#include <cstddef>
#include <span>

// Opens the pool for buffers of `size` bytes. The span it returns is what a lane that lends
// holds between chunks (never written); its size is every lent buffer's.
[[nodiscard]] std::span<unsigned char> open_buffer_pool(std::size_t size);
void close_buffer_pool();

// Before a chunk goes into the lane's buffer: it takes one from the pool if it lends.
void borrow_buffer(chunk_mover& mover);
// Once the lane's buffer holds no chunk: it goes back to the pool if it was lent.
void give_back_buffer(chunk_mover& mover);
