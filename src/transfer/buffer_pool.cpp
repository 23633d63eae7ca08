// SPDX-License-Identifier: BSD-2-Clause
#include "transfer/buffer_pool.hpp"

#include "state/alloc.hpp"

#include <vector>

namespace {

// Spare buffers kept for the next chunk of any lane; one given back beyond these is freed.
constexpr std::size_t spare_buffers_kept = 64;

chunk_buffer parked;
std::size_t lent_size = 0;
std::vector<chunk_buffer> spare;

bool is_parked(const chunk_mover& mover) {
    return mover.buffer.data() == parked.get();
}

}  // namespace

std::span<unsigned char> open_buffer_pool(std::size_t size) {
    lent_size = size;
    parked = alloc_chunk_buffer(size);
    return {parked.get(), size};
}

void close_buffer_pool() {
    spare.clear();
    parked.reset();
    lent_size = 0;
}

void borrow_buffer(chunk_mover& mover) {
    if (!mover.lends_buffer || !is_parked(mover)) {
        return;
    }
    chunk_buffer lent;
    if (spare.empty()) {
        lent = alloc_chunk_buffer(lent_size);
    } else {
        lent = std::move(spare.back());
        spare.pop_back();
    }
    // the lane may use less than the whole buffer: it keeps its size
    mover.buffer = {lent.release(), mover.buffer.size()};
}

void give_back_buffer(chunk_mover& mover) {
    if (!mover.lends_buffer || is_parked(mover)) {
        return;
    }
    chunk_buffer returned{mover.buffer.data()};
    if (spare.size() < spare_buffers_kept) {
        spare.push_back(std::move(returned));
    }
    mover.buffer = {parked.get(), mover.buffer.size()};
}
