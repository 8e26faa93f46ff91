#include "RecoveryController/cached_storage_device.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr size_t huge_page = size_t{2} << 20;
}

void block_buffer_free::operator()(char* p) const {
    if (p)
        munmap(p, bytes);
}

block_buffer make_block_buffer(size_t bytes) {
    const size_t rounded = bytes ? (bytes + huge_page - 1) / huge_page * huge_page : huge_page;
    // Fresh anonymous memory reads as zeros and costs nothing until it is written, so a
    // buffer is never cleared by hand (which would write every byte twice: once by the
    // kernel's page fault, once by the clearing). The mapping is cut to a huge-page
    // boundary so that it can be backed by transparent huge pages.
    const size_t mapped = rounded + huge_page;
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned > start)
        munmap(memory, aligned - start);
    if (const size_t tail = start + mapped - (aligned + rounded))
        munmap(reinterpret_cast<void*>(aligned + rounded), tail);
    char* buffer = reinterpret_cast<char*>(aligned);
    // Only a hint; without huge pages the buffer works the same.
    madvise(buffer, rounded, MADV_HUGEPAGE);
    return block_buffer(buffer, block_buffer_free{rounded});
}

// ---------------------------------------------------------------------------------------
// storage_device_with_cache
//
// Lock order: a condition's own mutex may be held while the queue lock is taken, never
// the other way round. State changes happen under the queue lock; each signal is given
// under its condition's mutex, so a waiter that has tested its condition under that mutex
// cannot miss it.

storage_device_with_cache::storage_device_with_cache(i_storage_device_object* device)
    : device_(device) {}

signed char storage_device_with_cache::device_read(void* buf, long long first, long long count) {
    autolocker<mutex_locker> hold(device_lock_);
    return device_->read_sector(buf, first, count);
}

storage_device_with_cache::~storage_device_with_cache() {
    finish_cache();
    storage_device_with_cache::j8_close();
}

size_t storage_device_with_cache::block_bytes() const {
    const uint64_t sector = device_ && device_->get_sector_size() > 0
                                ? static_cast<uint64_t>(device_->get_sector_size())
                                : 512;
    const uint64_t bytes = static_cast<uint64_t>(block_size_) * sector;
    // A block must fit in memory; anything near the address-space limit is refused.
    return bytes > (uint64_t{1} << 40) ? 0 : static_cast<size_t>(bytes);
}

int storage_device_with_cache::get_sector_size() {
    return device_ ? device_->get_sector_size() : 512;
}

long long storage_device_with_cache::get_total_sectors() {
    return device_ ? device_->get_total_sectors() : 0;
}

long long storage_device_with_cache::block_count() {
    if (!device_ || block_size_ == 0)
        return 0;
    const long long total = device_->get_total_sectors();
    if (total <= 0)
        return 0;
    return (total + block_size_ - 1) / block_size_;
}

bool storage_device_with_cache::set_block_size(uint32_t sectors) {
    // Queued blocks have the old size; a running read-ahead is stopped first.
    finish_cache();
    block_size_ = sectors;
    current_bytes_ = block_bytes();
    current_ = current_bytes_ ? make_block_buffer(current_bytes_) : block_buffer();
    current_block_ = -1;
    autolocker<mutex_locker> hold(queue_lock_);
    free_buffers_.clear();
    return true;
}

block_buffer storage_device_with_cache::take_buffer() {
    if (free_buffers_.empty())
        return make_block_buffer(block_bytes());
    block_buffer buffer = std::move(free_buffers_.back());
    free_buffers_.pop_back();
    return buffer;
}

void storage_device_with_cache::reclaim_buffer(const char* lent) {
    auto it = std::find_if(free_buffers_.begin(), free_buffers_.end(),
                           [lent](const block_buffer& b) { return b.get() == lent; });
    if (it != free_buffers_.end()) {
        current_ = std::move(*it);
        free_buffers_.erase(it);
    } else {
        // Dropped by a finish_cache from another thread.
        current_ = make_block_buffer(current_bytes_);
    }
}

bool storage_device_with_cache::is_block_valid(long long block_number) {
    return block_size_ != 0 && block_number >= 0 && block_number < block_count();
}

bool storage_device_with_cache::is_cache_buffer_needed() {
    autolocker<mutex_locker> hold(queue_lock_);
    return queue_.empty();
}

void storage_device_with_cache::init_cache() {
    finish_cache();
    {
        autolocker<mutex_locker> hold(queue_lock_);
        running_ = true;
        next_sector_ = 0;
        failed_blocks_.clear();
    }
    if (!device_ || block_size_ == 0 || block_bytes() == 0) {
        autolocker<mutex_locker> hold(queue_lock_);
        running_ = false;
        return;
    }
    const uint64_t total =
        static_cast<uint64_t>(std::max<long long>(device_->get_total_sectors(), 0));
    // The first blocks are read here, before the reader starts. A device shorter than
    // the read-ahead depth is read to its end and no further.
    {
        autolocker<mutex_locker> hold(queue_lock_);
        for (uint32_t i = 0; i < depth_ && next_sector_ < total; ++i) {
            const uint64_t count = std::min<uint64_t>(block_size_, total - next_sector_);
            block_buffer buffer = take_buffer();
            if (!device_read(buffer.get(), static_cast<long long>(next_sector_),
                             static_cast<long long>(count)))
                failed_blocks_.insert(static_cast<long long>(next_sector_ / block_size_));
            next_sector_ += count;
            queue_.push_back(std::move(buffer));
            ++ready_count_;
        }
        if (next_sector_ >= total)
            running_ = false;
        if (!running_)
            return;
    }
    reader_ = std::thread(&storage_device_with_cache::reader_loop, this);
}

void storage_device_with_cache::reader_loop() {
    const uint64_t total =
        static_cast<uint64_t>(std::max<long long>(device_->get_total_sectors(), 0));
    for (;;) {
        room_free_.lock();
        for (;;) {
            queue_lock_.lock();
            const bool wait = running_ && ready_count_ >= depth_;
            queue_lock_.unlock();
            if (!wait)
                break;
            room_free_.wait();
        }
        room_free_.unlock();

        block_buffer buffer;
        uint64_t first = 0;
        uint64_t count = 0;
        {
            autolocker<mutex_locker> hold(queue_lock_);
            if (!running_)
                break;
            buffer = take_buffer();
            // Only this thread moves the next sector once it runs.
            first = next_sector_;
            count = std::min<uint64_t>(block_size_, total - first);
        }
        // The device is read outside the queue lock, so that the scan thread can take a
        // queued block meanwhile. A block whose read failed is queued all the same and
        // noted, so that its stale buffer is never taken for its sectors.
        const bool read = device_read(buffer.get(), static_cast<long long>(first),
                                      static_cast<long long>(count)) != 0;
        {
            autolocker<mutex_locker> hold(queue_lock_);
            if (!read)
                failed_blocks_.insert(static_cast<long long>(first / block_size_));
            next_sector_ = first + count;
            if (next_sector_ >= total)
                running_ = false;
            queue_.push_back(std::move(buffer));
            ++ready_count_;
        }
        block_ready_.lock();
        block_ready_.broadcast();
        block_ready_.unlock();
    }
    // Wake a consumer that waits for a block that will never come.
    block_ready_.lock();
    block_ready_.broadcast();
    block_ready_.unlock();
}

bool storage_device_with_cache::set_current_block(long long block_number) {
    if (!device_ || block_size_ == 0)
        return false;
    const long long blocks = block_count();
    if (block_number < 0 || block_number >= blocks)
        return false;
    if (!current_)
        return true;

    // While this thread waits for the next block nothing reads the current one, so its
    // buffer is handed to the reader at once: it is the one the reader fills next. With a
    // consumer that keeps up, two buffers then take turns and stay in the CPU cache,
    // where three or more are written back to memory between uses.
    const char* lent = nullptr;
    block_ready_.lock();
    for (;;) {
        queue_lock_.lock();
        const bool wait = queue_.empty() && running_;
        if (wait && !lent) {
            lent = current_.get();
            free_buffers_.push_back(std::move(current_));
        }
        queue_lock_.unlock();
        if (!wait)
            break;
        room_free_.lock();
        room_free_.broadcast();
        room_free_.unlock();
        block_ready_.wait();
    }
    block_ready_.unlock();

    {
        // The oldest queued block becomes current; the spent buffer is kept for reuse.
        autolocker<mutex_locker> hold(queue_lock_);
        if (!queue_.empty()) {
            if (current_)
                free_buffers_.push_back(std::move(current_));
            current_ = std::move(queue_.front());
            queue_.pop_front();
            --ready_count_;
        } else if (lent) {
            // No block came (the read-ahead was stopped): the lent buffer is taken back
            // untouched, since the reader only takes buffers that it then queues.
            reclaim_buffer(lent);
        }
        current_block_ = block_number;
        current_failed_ = failed_blocks_.count(block_number) != 0;
    }
    room_free_.lock();
    room_free_.broadcast();
    room_free_.unlock();
    return true;
}

void storage_device_with_cache::finish_cache() {
    {
        autolocker<mutex_locker> hold(queue_lock_);
        running_ = false;
    }
    room_free_.lock();
    room_free_.broadcast();
    room_free_.unlock();
    block_ready_.lock();
    block_ready_.broadcast();
    block_ready_.unlock();
    if (reader_.joinable())
        reader_.join();
    autolocker<mutex_locker> hold(queue_lock_);
    queue_.clear();
    free_buffers_.clear();
    ready_count_ = 0;
}

const char* storage_device_with_cache::current_block_view(long long first, long long count) {
    if (!device_ || current_block_ < 0 || !current_ || current_failed_ || block_size_ == 0 ||
        first < 0 || count <= 0)
        return nullptr;
    const long long block_start = current_block_ * block_size_;
    const long long block_end =
        std::min<long long>(block_start + block_size_, device_->get_total_sectors());
    if (first < block_start || first >= block_end || block_end - first < count)
        return nullptr;
    const size_t sector = current_bytes_ / block_size_;
    return current_.get() + static_cast<size_t>(first - block_start) * sector;
}

signed char storage_device_with_cache::read_sector(void* buf, long long first, long long count) {
    if (!buf || count <= 0 || first < 0)
        return device_ ? device_read(buf, first, count) : 0;
    if (!device_)
        return 0;
    if (current_block_ < 0 || !current_ || current_failed_)
        return device_read(buf, first, count);

    const long long block_start = current_block_ * block_size_;
    // The last block ends with the device: sectors past it are the device's to refuse.
    const long long block_end =
        std::min<long long>(block_start + block_size_, device_->get_total_sectors());
    const size_t sector = current_bytes_ / block_size_;
    char* out = static_cast<char*>(buf);

    if (first >= block_start) {
        if (first >= block_end)
            return device_read(buf, first, count);
        const long long inside = std::min(count, block_end - first);
        std::memcpy(out, current_.get() + static_cast<size_t>(first - block_start) * sector,
                    static_cast<size_t>(inside) * sector);
        if (inside == count)
            return 1;
        return device_read(out + static_cast<size_t>(inside) * sector, first + inside,
                                    count - inside);
    }
    // A request starting before the block is read from the device as a whole: the part
    // before the block first, then the rest.
    const long long before = std::min(count, block_start - first);
    signed char ok = device_read(out, first, before);
    if (before == count)
        return ok;
    signed char rest = device_read(out + static_cast<size_t>(before) * sector,
                                            first + before, count - before);
    return (ok && rest) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// catched_storage_device

void catched_storage_device::init_catched_device(i_storage_device_object* device,
                                                 uint64_t start_sector, uint32_t sector_size,
                                                 uint32_t sectors_per_block, uint32_t block_count) {
    device_ = device;
    start_sector_ = start_sector;
    sector_size_ = sector_size ? sector_size : 512;
    sectors_per_block_ = sectors_per_block;
    block_count_ = block_count;
    held_ = 0;
    write_position_ = 0;
    const uint64_t capacity = static_cast<uint64_t>(sectors_per_block) * block_count;
    const uint64_t bytes = capacity * sector_size_;
    // A ring that cannot be addressed in 32-bit sectors or that would not fit in memory
    // stays uninitialised: every read then goes to the device.
    if (capacity == 0 || capacity > UINT32_MAX || bytes > (uint64_t{1} << 40)) {
        capacity_ = 0;
        ring_.clear();
        initialised_ = false;
        return;
    }
    capacity_ = static_cast<uint32_t>(capacity);
    ring_.assign(static_cast<size_t>(bytes), 0);
    initialised_ = true;
}

void catched_storage_device::add_block_to_catche(const char* block) {
    if (!initialised_ || !block || ring_.empty())
        return;
    std::memcpy(ring_.data() + static_cast<size_t>(write_position_) * sector_size_, block,
                static_cast<size_t>(sectors_per_block_) * sector_size_);
    write_position_ =
        static_cast<uint32_t>((uint64_t{write_position_} + sectors_per_block_) % capacity_);
    if (held_ < capacity_)
        held_ += sectors_per_block_;
    else
        start_sector_ += sectors_per_block_;
}

bool catched_storage_device::is_full() const {
    return initialised_ && held_ == capacity_;
}

signed char catched_storage_device::j8_close() {
    ring_.clear();
    ring_.shrink_to_fit();
    initialised_ = false;
    held_ = 0;
    return 1;
}

signed char catched_storage_device::read_sector(void* buf, long long first, long long count) {
    if (!initialised_)
        return 0;
    if (!buf || count <= 0 || first < 0)
        return device_ ? device_->read_sector(buf, first, count) : 0;
    const uint64_t begin = static_cast<uint64_t>(first);
    const uint64_t n = static_cast<uint64_t>(count);
    // Held sectors are [start, start + held); the test is written not to overflow.
    const bool inside = begin >= start_sector_ && begin - start_sector_ <= held_ &&
                        n <= held_ - (begin - start_sector_);
    if (!inside)
        return device_ ? device_->read_sector(buf, first, count) : 0;

    // Before the ring is full the oldest sector sits at position 0.
    const uint64_t origin = is_full() ? write_position_ : 0;
    const uint64_t position = (begin - start_sector_ + origin) % capacity_;
    const uint64_t first_piece = std::min<uint64_t>(n, capacity_ - position);
    char* out = static_cast<char*>(buf);
    std::memcpy(out, ring_.data() + position * sector_size_, first_piece * sector_size_);
    if (first_piece < n)
        std::memcpy(out + first_piece * sector_size_, ring_.data(),
                    (n - first_piece) * sector_size_);
    return 1;
}
