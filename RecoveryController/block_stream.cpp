#include "RecoveryController/block_stream.h"

#include <algorithm>
#include <cstring>

shared_block_stream::shared_block_stream(i_storage_device_object* device, uint32_t block_sectors,
                                         unsigned consumers, unsigned slots, unsigned readers)
    : device_(device),
      node_(dynamic_cast<raw_node_device_object*>(device)),
      block_sectors_(block_sectors ? block_sectors : 1),
      sector_bytes_(device && device->get_sector_size() > 0
                        ? static_cast<size_t>(device->get_sector_size())
                        : 512),
      consumers_(consumers),
      readers_(1),
      slots_(std::max(slots, 1u)) {
    // Reader r reads the blocks b with b % readers == r, so each slot is filled by one
    // reader only when readers divide the slots; and fewer readers than slots leave a
    // block to hand over while the others read.
    if (node_) {
        const unsigned count = static_cast<unsigned>(slots_.size());
        readers_ = std::max(1u, std::min(readers, count > 1 ? count - 1 : 1u));
        while (count % readers_ != 0) --readers_;
    }
    for (slot& s : slots_) s.buffer = make_block_buffer(block_sectors_ * sector_bytes_);
    if (node_)
        zeros_ = make_block_buffer(block_sectors_ * sector_bytes_);
}

shared_block_stream::~shared_block_stream() {
    stop();
}

void shared_block_stream::start(long long first_block, long long end_block) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        first_block_ = first_block;
        end_block_ = std::max(end_block, first_block);
        admitted_end_ = first_block;
        finished_ = 0;
    }
    if (end_block_ > first_block_)
        for (unsigned r = 0; r < readers_; ++r)
            reader_threads_.emplace_back(&shared_block_stream::reader_loop, this, r);
}

void shared_block_stream::wake_takers() {
    for (slot& s : slots_)
        if (s.ready && s.pending > 0 && s.number >= 0 && s.number < admitted_end_)
            s.takeable.notify_all();
}

void shared_block_stream::wake_all() {
    for (slot& s : slots_) {
        s.takeable.notify_all();
        s.emptied.notify_all();
    }
    freed_.notify_all();
}

void shared_block_stream::admit(long long b) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    admitted_end_ = std::max(admitted_end_, b + 1);
    // Consumers wait only for ready blocks beyond a hold, or for block b itself.
    wake_takers();
}

void shared_block_stream::hold(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = on;
    if (!on)
        wake_takers();
}

long long shared_block_stream::wait_for_room(long long b, long long seen) {
    std::unique_lock<std::mutex> held(lock_);
    const long long ring = static_cast<long long>(slots_.size());
    freed_.wait(held, [&] { return b - first_block_ < finished_ + ring || finished_ > seen; });
    return finished_;
}

long long shared_block_stream::drain(long long seen) {
    std::unique_lock<std::mutex> held(lock_);
    closed_ = true;
    wake_all();
    freed_.wait(held, [&] {
        return finished_ > seen || finished_ >= admitted_end_ - first_block_ || stopped_;
    });
    return finished_;
}

void shared_block_stream::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        closed_ = true;
        wake_all();
    }
    for (std::thread& reader : reader_threads_)
        if (reader.joinable())
            reader.join();
    reader_threads_.clear();
}

bool shared_block_stream::acquire(unsigned, long long b, block& out) {
    std::unique_lock<std::mutex> held(lock_);
    slot& s = slots_[static_cast<size_t>(b - first_block_) % slots_.size()];
    s.takeable.wait(held, [&] {
        return stopped_ || (closed_ && b >= admitted_end_) ||
               (b < admitted_end_ && !held_ && s.ready && s.number == b);
    });
    if (stopped_ || b >= admitted_end_ || !s.ready || s.number != b)
        return false;
    out.number = b;
    out.data = s.failed ? nullptr : s.hole ? zeros_.get() : s.buffer.get();
    return true;
}

void shared_block_stream::release(unsigned, long long b) {
    std::lock_guard<std::mutex> hold(lock_);
    slot& s = slots_[static_cast<size_t>(b - first_block_) % slots_.size()];
    if (s.number != b || s.pending == 0)
        return;
    // The slowest consumer releases blocks in order, so blocks finish in order.
    if (--s.pending == 0) {
        finished_ = b - first_block_ + 1;
        s.emptied.notify_all();
        freed_.notify_all();
    }
}

signed char shared_block_stream::device_read(void* buf, long long first, long long count) {
    // Image devices keep decoding state: one read at a time.
    std::lock_guard<std::mutex> hold(device_lock_);
    return device_->read_sector(buf, first, count);
}

bool shared_block_stream::read_block(slot& s, long long start, long long count) {
    // An image file or device node is read beside the other readers; a read that does
    // not complete is made again through the device, which records why it failed.
    if (node_ && node_->read_concurrently(s.buffer.get(), start, count))
        return true;
    return device_read(s.buffer.get(), start, count) != 0;
}

void shared_block_stream::reader_loop(unsigned reader) {
    const long long total = device_->get_total_sectors();
    for (long long b = first_block_ + reader; b < end_block_; b += readers_) {
        slot& s = slots_[static_cast<size_t>(b - first_block_) % slots_.size()];
        {
            std::unique_lock<std::mutex> held(lock_);
            // The slot is free once every consumer is done with the block it held.
            s.emptied.wait(held, [&] { return stopped_ || s.number < 0 || s.pending == 0; });
            if (stopped_)
                return;
            s.ready = false;
        }
        const long long start = b * static_cast<long long>(block_sectors_);
        const long long count = std::min<long long>(block_sectors_, total - start);
        // The buffer is written outside the lock: no consumer looks at a slot that is not
        // ready. A block whose read failed is marked, so that its stale bytes are never
        // taken for its sectors.
        const bool hole = node_ && node_->is_hole(start, count);
        const bool read = count > 0 && (hole || read_block(s, start, count));
        std::lock_guard<std::mutex> hold(lock_);
        s.number = b;
        s.hole = hole;
        s.failed = !read;
        s.pending = consumers_;
        s.ready = true;
        s.takeable.notify_all();
    }
}

// ---------------------------------------------------------------------------------------

bool block_view_device::shown_range(long long& start, long long& end) {
    if (block_.number < 0 || !block_.data)
        return false;
    start = block_.number * static_cast<long long>(stream_->block_sectors());
    end = std::min<long long>(start + stream_->block_sectors(), get_total_sectors());
    return true;
}

const char* block_view_device::current_block_view(long long first, long long count) {
    long long start = 0, end = 0;
    if (first < 0 || count <= 0 || !shown_range(start, end))
        return nullptr;
    if (first < start || first >= end || end - first < count)
        return nullptr;
    return block_.data + static_cast<size_t>(first - start) * stream_->sector_bytes();
}

signed char block_view_device::read_sector(void* buf, long long first, long long count) {
    long long start = 0, end = 0;
    if (!buf || count <= 0 || first < 0 || !shown_range(start, end))
        return stream_->device_read(buf, first, count);
    const size_t sector = stream_->sector_bytes();
    char* out = static_cast<char*>(buf);
    if (first >= start) {
        if (first >= end)
            return stream_->device_read(buf, first, count);
        const long long inside = std::min(count, end - first);
        std::memcpy(out, block_.data + static_cast<size_t>(first - start) * sector,
                    static_cast<size_t>(inside) * sector);
        if (inside == count)
            return 1;
        return stream_->device_read(out + static_cast<size_t>(inside) * sector, first + inside,
                                    count - inside);
    }
    // A request starting before the block is read from the device as a whole: the part
    // before the block first, then the rest (as the sequential read-ahead device does).
    const long long before = std::min(count, start - first);
    const signed char ok = stream_->device_read(out, first, before);
    if (before == count)
        return ok;
    const signed char rest = stream_->device_read(out + static_cast<size_t>(before) * sector,
                                                  first + before, count - before);
    return (ok && rest) ? 1 : 0;
}
