#include <typeinfo>

#include "RAWSearch/raw_file_types.h"
#include "RAWSearch/rawfile_analyzer.h"

file_analyzer_manager& file_analyzer_manager::get_instance() {
    static file_analyzer_manager manager;
    return manager;
}

file_analyzer_manager::file_analyzer_manager() {
    BuildRawFileAnalyserListByRawFileType(nullptr);
}

file_analyzer_manager::~file_analyzer_manager() {
    clear();
}

void file_analyzer_manager::clear() {
    for (i_rawfile_analyzer* analyzer : list_) delete analyzer;
    list_.clear();
    for (auto& bucket : by_first_byte_) bucket.clear();
}

void file_analyzer_manager::BuildRawFileAnalyserListByRawFileType(
    const std::vector<RAW_FILE_TYPE>* types) {
    clear();
    if (!types || types->empty()) {
        // Every built-in type but the last (nef), which only an explicit list names.
        for (RAW_FILE_TYPE type = 1; type < raw_builtin_type_count; ++type)
            CreateRawFileAnalyser(type, list_);
    } else {
        for (RAW_FILE_TYPE type : *types) CreateRawFileAnalyser(type, list_);
    }
    // A later object of a class already in the list never wins (the first answers the
    // same), so the per-byte lists keep only the first of each class.
    std::vector<i_rawfile_analyzer*> firsts;
    for (i_rawfile_analyzer* analyzer : list_) {
        bool seen = false;
        for (i_rawfile_analyzer* kept : firsts) seen = seen || typeid(*kept) == typeid(*analyzer);
        if (!seen)
            firsts.push_back(analyzer);
    }
    for (unsigned byte = 0; byte < 256; ++byte)
        for (i_rawfile_analyzer* analyzer : firsts)
            if (analyzer->may_start_with(static_cast<uint8_t>(byte)))
                by_first_byte_[byte].push_back(analyzer);
}
