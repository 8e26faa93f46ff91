/*
 * Holds one filter for the whole process, made along with the holder and made again by ResetFilter
 * when that first creation failed.
 */
#include "CJ8FileFilterWapper.h"

CJ8FileFilterWapper& CJ8FileFilterWapper::instance() {
    static CJ8FileFilterWapper holder;
    return holder;
}

CJ8FileFilterWapper::CJ8FileFilterWapper() : filter_(create_filter_object()) {}

CJ8FileFilterWapper::~CJ8FileFilterWapper() = default;

void CJ8FileFilterWapper::ResetFilter(unsigned int mask) {
    if (!filter_)
        filter_.reset(create_filter_object());
    if (!filter_)
        return;
    filter_->set_filter_types(mask);
}
