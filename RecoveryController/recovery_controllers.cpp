/*
 * Runs a recovery scan over a storage device and files what it finds, through a tree builder, into
 * the caller's sink. The quick scan hands a whole volume to one searcher chosen by its file
 * system. The deep scans cut the device into blocks and show each block to several searchers,
 * either in turn on the calling thread or on one worker per searcher. The filter is set first,
 * then a start builds the searchers, and only after that can an extractor be asked for. The device
 * pointer is kept for that extractor, so the device has to outlive the scan.
 */
#include "RecoveryController/recovery_controllers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

#include "EnumDevice/storage_snapshot.h"
#include "RecoveryController/block_stream.h"
#include "StorageDevice/device_objects.h"
#include "include/data_recovery.h"
#include "include/device_info.h"
#include "include/progress.h"
#include "include/searcher_table.h"

namespace {

void send_progress(i_progress_wapper* progress, int state, unsigned long long total,
                   unsigned long long current) {
    _PROGRESS_INFO info = make_progress_info(state, total, current);
    progress->update_progress(&info);
}

// A new extractor over the searcher's partitions; null when there is none or it refuses.
i_data_recovery_wapper* make_extractor(i_fs_searcher* searcher, i_storage_device_object* device) {
    i_data_recovery_wapper* extractor = make_data_recovery_object();
    if (!extractor)
        return nullptr;
    j8_result result = extractor->intialize(searcher, device);
    // The top byte of a result carries its outcome: 0x01 there means failure. The extractor is
    // released here because the caller only gets null and could not do it.
    if ((result >> 56) == 0x01) {
        extractor->j8_release();
        return nullptr;
    }
    return extractor;
}

}  // namespace

// Follows at most 16 steps, so the walk ends however deep the windows are nested. A null device,
// one that is neither a window nor a raw node, and a node whose path yields no identity all give
// 0.
size_t flush_source_writes(i_storage_device_object* device) {
    // Down through partition windows to the node or image file that is read.
    for (int depth = 0; device && depth < 16; ++depth) {
        if (auto* window = dynamic_cast<window_device_object*>(device)) {
            device = window->get_parent();
            continue;
        }
        auto* node = dynamic_cast<raw_node_device_object*>(device);
        storage_identity identity;
        if (!node || !identity_of_path(node->get_path(), identity))
            return 0;
        return flush_file_systems_on({identity});
    }
    return 0;
}

// The caller owns the new controller and ends it with j8_release, which deletes it. A type outside
// the list gives null.
i_data_recovery_controller* create_recovery_controller(_RECOVERY_CONTROLLER_TYPE type) {
    switch (type) {
        case RECOVERY_CONTROLLER_DELETED:
            return new deleted_recovery_controller();
        case RECOVERY_CONTROLLER_COMPLETE:
            return new completed_recovery_controller();
        case RECOVERY_CONTROLLER_PARTITION:
            return new partition_recovery_controller();
        case RECOVERY_CONTROLLER_RAW:
            return new raw_searcher_controller();
        case RECOVERY_CONTROLLER_COMPLETE_RAW:
            return new complete_raw_recovery_controller();
    }
    return nullptr;
}

// A named result points into a string of the calling thread and holds until that thread names
// another volume here, so a caller that needs it longer has to copy it. A null device, anything
// but a volume, and a volume whose info_kind is not 0 give an empty name.
const char* get_device_desc(i_storage_device_object* device) {
    if (!device || device->get_type() != DEVICE_VOLUME)
        return "";
    _tagVOLUME_INFORMATION* info = device_volume_info(device);
    if (!info || info->info_kind != 0)
        return "";
    // The tree's root is named by the volume, not by the way it was reached.
    thread_local std::string shown;
    shown = volume_shown_name(*info);
    return shown.c_str();
}

// ---------------------------------------------------------------------------------------

deleted_recovery_controller::~deleted_recovery_controller() {
    searcher_.reset();  // before the builder it files into
    builder_.reset();
}

// The filter is borrowed, not owned, and must stay alive while scans use it. Null is refused with
// 0 and leaves an earlier filter in place.
signed char deleted_recovery_controller::intialize(i_file_filter_object* filter) {
    if (!filter)
        return 0;
    filter_ = filter;
    return 1;
}

j8_result deleted_recovery_controller::start_data_recovery(i_storage_device_object* device,
                                                           i_progress_wapper* progress,
                                                           i_dir_tree_object* sink) {
    if (!device || !progress || !sink)
        return J8_RESULT(j8_module_controller, controller_kind_null_argument);
    send_progress(progress, PROGRESS_RUNNING, 1, 0);
    // Turned down before device_ and searcher_ are touched, so the results of an earlier scan can
    // still be extracted.
    if (device->get_type() == DEVICE_DISK)
        return J8_FAIL(j8_module_controller, controller_kind_whole_disk,
                       "a whole disk is scanned through its volumes");

    device_ = device;
    // A controller is started once; a second start builds afresh.
    searcher_.reset();
    // The old searcher was given the old builder's pointer, so it had to go before this line
    // replaces the builder.
    builder_.reset(create_dir_tree_builder());
    if (!builder_)
        return J8_RESULT(j8_module_controller, controller_kind_no_builder);
    if (!builder_->intialize(get_device_desc(device), sink, filter_))
        return J8_RESULT(j8_module_controller, controller_kind_null_argument);

    _tagVOLUME_INFORMATION* info = device_volume_info(device);
    if (info) {
        // The three FAT widths share one searcher. Another file system, missing volume information
        // or a factory that gives null all leave searcher_ empty and end in the unsupported result
        // below.
        switch (info->fs_type) {
            case FS_HFSPLUS:
                searcher_.reset(make_deleted_searcher(SEARCHER_HFSPLUS));
                break;
            case FS_EXFAT:
                searcher_.reset(make_deleted_searcher(SEARCHER_EXFAT));
                break;
            case FS_FAT12:
            case FS_FAT16:
            case FS_FAT32:
                searcher_.reset(make_deleted_searcher(SEARCHER_FAT));
                break;
            default:
                break;
        }
    }
    if (!searcher_) {
        // Nothing was scanned, but the finished state is still sent so that a listener waiting for
        // the end gets it.
        send_progress(progress, PROGRESS_FINISHED, 1, 1);
        return J8_FAIL(j8_module_controller, controller_kind_unsupported_fs,
                       "the volume holds no FAT, exFAT or HFS+ file system");
    }
    flush_source_writes(device);
    searcher_->add_dir_tree_builder(builder_.get());
    // The searcher's failure, with its cause, is the controller's.
    return searcher_->search_deleted_files(device, progress);
}

// The requested type is ignored, because a quick scan has a single searcher. The result is null
// until a scan has set both the searcher and the device.
i_data_recovery_wapper* deleted_recovery_controller::get_data_recovery_interface(
    _tagSearcherType) const {
    if (!searcher_ || !device_)
        return nullptr;
    return make_extractor(searcher_.get(), device_);
}

// ---------------------------------------------------------------------------------------

completed_recovery_controller::~completed_recovery_controller() {
    searchers_.clear();  // before the builder they file into
    builder_.reset();
}

signed char completed_recovery_controller::intialize(i_file_filter_object* filter) {
    if (!filter)
        return 0;
    filter_ = filter;
    return 1;
}

// A type whose factory gives null is left out without an error. The order of these calls is the
// order in which the one-thread loop serves the searchers.
void completed_recovery_controller::append_searcher(_tagSearcherType type) {
    if (i_fs_complete_searcher* searcher = make_complete_searcher(type))
        searchers_.push_back({type, std::unique_ptr<i_fs_complete_searcher>(searcher)});
}

void completed_recovery_controller::create_searcher() {
    append_searcher(SEARCHER_HFSPLUS);
    append_searcher(SEARCHER_EXFAT);
    append_searcher(SEARCHER_FAT);
}

void raw_searcher_controller::create_searcher() {
    append_searcher(SEARCHER_RAW);
}

void complete_raw_recovery_controller::create_searcher() {
    completed_recovery_controller::create_searcher();
    append_searcher(SEARCHER_RAW);
}

long long completed_recovery_controller::block_sectors(i_storage_device_object* device) {
    int sector = device ? device->get_sector_size() : 0;
    if (sector <= 0)
        sector = 512;
    // With 512-byte sectors a block is 4194304 / 512 = 8192 sectors, with 4096-byte sectors 1024.
    // The division gives 0 only for sectors larger than 4 MiB.
    long long block = 4194304 / sector;
    return block == 0 ? 8192 : block;
}

// Shared by all deep scans, which differ in the searchers they create. A stop asked through
// progress also ends with result 0 and the finished state, so the result alone does not tell a
// stopped scan from a full one.
j8_result completed_recovery_controller::start_data_recovery(i_storage_device_object* device,
                                                             i_progress_wapper* progress,
                                                             i_dir_tree_object* sink) {
    if (!device || !progress || !sink)
        return J8_RESULT(j8_module_controller, controller_kind_bad_range);
    send_progress(progress, PROGRESS_RUNNING, 1, 0);

    // The searchers go before the builder whose pointer they were given, as in the destructor.
    searchers_.clear();
    builder_.reset(create_dir_tree_builder());
    if (!builder_)
        return J8_RESULT(j8_module_controller, controller_kind_no_builder);
    if (!builder_->intialize(get_device_desc(device), sink, filter_))
        return J8_RESULT(j8_module_controller, controller_kind_null_argument);

    // A virtual call: the derived controller decides which searchers fill the list.
    create_searcher();
    if (searchers_.empty())
        return J8_FAIL(j8_module_controller, controller_kind_no_searcher,
                       "no searcher could be made for the deep scan");
    flush_source_writes(device);
    device_ = device;

    const long long block = block_sectors(device);
    j8_result result = 0;
    if (parallel_) {
        result = search_data_parallel(device, block, progress);
    } else {
        storage_device_with_cache cache(device);
        cache.set_block_size(static_cast<uint32_t>(block));
        cache.init_cache();
        for (_SEARCHER_INFO& info : searchers_) {
            // Each searcher has its device, block size and builder before init_searcher runs, the
            // same order as in search_data_parallel.
            info.searcher->add_storage_device(&cache);
            info.searcher->set_block_size(static_cast<int>(block));
            info.searcher->add_dir_tree_builder(builder_.get());
            info.searcher->init_searcher();
        }
        // The last sector is inclusive: 1000 sectors are searched as 0 to 999. A device of 0
        // sectors passes -1, which search_data turns down as a bad range.
        result = search_data(0, device->get_total_sectors() - 1, &cache, progress);
        cache.finish_cache();
        // Done while cache is still in scope, because the searchers still point to it.
        for (_SEARCHER_INFO& info : searchers_) info.searcher->flush_searched_info();
    }
    send_progress(progress, PROGRESS_FINISHED, 1, 1);
    // The searchers must not keep the read-ahead device past its life.
    for (_SEARCHER_INFO& info : searchers_) info.searcher->add_storage_device(device);
    return result;
}

bool completed_recovery_controller::parallel_from_environment() {
    // VORLUNE_SCAN_THREADS=1 keeps the one-thread block loop (for comparisons and benches).
    const char* threads = std::getenv("VORLUNE_SCAN_THREADS");
    // Only the exact text 1 turns the workers off; an unset variable, 2 or 01 leaves them on.
    return !(threads && std::string_view(threads) == "1");
}

// The calling thread does no searching here. It asks progress whether to go on, admits blocks one
// by one and reports those that all searchers have handed back, while one worker per searcher
// takes the blocks from the stream. The progress calls made here thus all come from the calling
// thread.
j8_result completed_recovery_controller::search_data_parallel(i_storage_device_object* device,
                                                              long long block,
                                                              i_progress_wapper* progress) {
    const unsigned consumers = static_cast<unsigned>(searchers_.size());
    // VORLUNE_SCAN_READERS=N sets the readers of an image file or device node (for
    // comparisons and benches; two by default).
    unsigned readers = 2;
    // Text that is no number reads as 0 and is raised to 1, and 9 is lowered to 4. Clamping before
    // the cast also keeps a negative number from becoming a huge unsigned one.
    if (const char* text = std::getenv("VORLUNE_SCAN_READERS"))
        readers = static_cast<unsigned>(std::clamp(std::atoi(text), 1, 4));
    shared_block_stream stream(device, static_cast<uint32_t>(block), consumers,
                               parallel_block_slots, readers);
    // Declared after stream and so destroyed before it, since each view holds its address. The
    // views sit behind pointers because the searchers keep their addresses while the vector grows.
    std::vector<std::unique_ptr<block_view_device>> views;
    for (_SEARCHER_INFO& info : searchers_) {
        views.push_back(std::make_unique<block_view_device>(&stream));
        info.searcher->add_storage_device(views.back().get());
        info.searcher->set_block_size(static_cast<int>(block));
        info.searcher->add_dir_tree_builder(builder_.get());
        info.searcher->init_searcher();
    }

    const long long total = device->get_total_sectors();
    const long long last = total - 1;
    const long long first_block = 0;
    // Rounds up to whole blocks: 20000 sectors in blocks of 8192 give last = 19999, 19999 / 8192 =
    // 2 and so 3 blocks. The progress total is one more, 4 here, so the loop's own count stays
    // below it. A device without sectors gives no blocks.
    const long long end_block = last < 0 ? 0 : last / block + 1;
    _PROGRESS_INFO info = make_progress_info(PROGRESS_FIRST, end_block - first_block + 1, 0);
    progress->update_progress(&info);
    info.state = PROGRESS_RUNNING;
    // One record per block every searcher is done with, as the one-thread loop gives.
    long long reported = 0;
    auto report = [&](long long finished) {
        // Catches up one record at a time: if finished goes from 2 to 5, three records are sent.
        for (; reported < finished; ++reported) {
            ++info.current;
            _PROGRESS_INFO shown = info;
            // Shown at four fifths and cut to a whole number, so 10 finished blocks appear as 8.
            // The bar reaches its end only with the finished state sent by start_data_recovery.
            shown.current =
                static_cast<unsigned long long>(static_cast<double>(info.current) * 0.8);
            progress->update_progress(&shown);
        }
    };

    // Each searcher on a worker of its own: it takes the blocks in order and hands each
    // back when done; a block's buffer is read again only when all have handed it back.
    std::vector<std::exception_ptr> failures(consumers);
    std::vector<std::thread> workers;
    stream.start(first_block, end_block);
    for (unsigned c = 0; c < consumers; ++c) {
        // The index is captured by value because the loop changes it while the worker runs.
        // Everything else is shared by reference and must stay in place until the join below. Each
        // worker writes only its own entry of failures, so that vector needs no lock.
        workers.emplace_back([&, c] {
            i_fs_complete_searcher* searcher = searchers_[c].searcher.get();
            block_view_device& view = *views[c];
            shared_block_stream::block b;
            for (long long n = first_block; n < end_block; ++n) {
                // A worker leaves when the stream gives it no block, so that after a stop the join
                // does not wait for blocks that were not admitted.
                if (!stream.acquire(c, n, b))
                    break;
                // A searcher that threw no longer sees blocks but keeps handing them back,
                // so that the others go on; its exception is raised after the loop.
                if (!failures[c]) {
                    view.show(b);
                    const long long start = n * block;
                    try {
                        // The last block is cut to what is left: with 20000 sectors it starts at
                        // 16384 and has 19999 - 16384 + 1 = 3616 sectors.
                        searcher->analyze_block(start, std::min(block, last - start + 1));
                    } catch (...) {
                        // An exception that left the thread function would end the process, so it
                        // is kept for the calling thread.
                        failures[c] = std::current_exception();
                    }
                    // Reached after a throw as well, so the view is cleared before the buffer is
                    // handed back for reuse.
                    view.clear();
                }
                stream.release(c, n);
            }
        });
    }

    bool stopped = false;
    for (long long b = first_block; b < end_block; ++b) {
        const long long ring = parallel_block_slots;
        for (;;) {
            const long long finished = stream.wait_for_room(b, reported);
            report(finished);
            // Block b may enter while it is less than 8 blocks ahead of the finished count: with 3
            // finished, block 10 passes and block 11 waits. Records go out on each round of the
            // wait, so progress moves meanwhile.
            if (b - first_block < finished + ring)
                break;
        }
        // Workers wait before their next block while the answer is awaited, so a pause
        // holds every one of them within the block it is on.
        stream.hold(true);
        if (progress->continue_work() == 0) {
            stream.hold(false);
            // Skips the drain below, so blocks that finish after the last report get no record.
            stopped = true;
            break;
        }
        // Ends the hold and lets block b go in one step.
        stream.admit(b);
    }
    // All blocks are admitted by now. This loop waits for the workers to hand back the rest and
    // sends the records still due.
    if (!stopped) {
        for (;;) {
            const long long finished = stream.drain(reported);
            report(finished);
            if (finished >= end_block - first_block)
                break;
            // The last blocks were admitted while earlier ones were still being searched:
            // a pause or stop asked now still holds every worker before its next block.
            stream.hold(true);
            const bool go_on = progress->continue_work() != 0;
            stream.hold(false);
            if (!go_on)
                break;
        }
    }
    stream.stop();
    // A std::thread destroyed before it is joined ends the process. The join also has to come
    // before failures is read, since until then a worker may still write to it.
    for (std::thread& worker : workers) worker.join();
    // If several searchers threw, the first in list order is raised, and then none of them is
    // flushed.
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    // Also reached after a stop, so what was found up to that point is still flushed.
    for (_SEARCHER_INFO& searcher : searchers_) searcher.searcher->flush_searched_info();
    return 0;
}

// The start is rounded down to a block boundary: with blocks of 8192 sectors, first = 10000 begins
// at sector 8192. The end is cut to the device and is not rounded up.
j8_result completed_recovery_controller::search_data(long long first, long long last,
                                                     storage_device_with_cache* cache,
                                                     i_progress_wapper* progress) {
    if (!progress)
        return J8_RESULT(j8_module_controller, controller_kind_no_progress);
    if (first > last)
        return J8_RESULT(j8_module_controller, controller_kind_bad_range);
    if (!cache)
        return J8_RESULT(j8_module_controller, controller_kind_bad_range);
    const long long block = block_sectors(cache);
    const long long total = cache->get_total_sectors();
    first = std::clamp<long long>(first, 0, std::max<long long>(total, 0));
    last = std::min(last, total - 1);
    if (last < first)
        last = first - 1;

    const long long first_block = first / block;
    // A last sector below 0, as on a device without sectors, leaves the block range empty.
    const long long end_block = last < 0 ? first_block : last / block + 1;
    _PROGRESS_INFO info = make_progress_info(PROGRESS_FIRST, end_block - first_block + 1, 0);
    progress->update_progress(&info);
    info.state = PROGRESS_RUNNING;

    for (long long b = first_block; b < end_block; ++b) {
        // A stop takes effect between blocks and still returns 0.
        if (!progress->continue_work())
            break;
        // The cache has to be moved to the block before the searchers run, because they read
        // through it.
        cache->set_current_block(b);
        const long long start = b * block;
        const long long count = std::min(block, last - start + 1);
        for (_SEARCHER_INFO& searcher : searchers_) {
            searcher.searcher->analyze_block(start, count);
            if (info.current > info.total)
                info.current = info.total;
        }
        ++info.current;
        _PROGRESS_INFO shown = info;
        // The same four-fifths scale as in search_data_parallel, so both loops show the same
        // figures.
        shown.current = static_cast<unsigned long long>(static_cast<double>(info.current) * 0.8);
        progress->update_progress(&shown);
    }
    return 0;
}

// A type this controller did not scan with gives null. The searchers come from the latest start,
// and the next start drops them.
i_data_recovery_wapper* completed_recovery_controller::get_data_recovery_interface(
    _tagSearcherType type) const {
    for (const _SEARCHER_INFO& info : searchers_) {
        if (info.type != type)
            continue;
        if (!info.searcher || !device_)
            return nullptr;
        return make_extractor(info.searcher.get(), device_);
    }
    return nullptr;
}
