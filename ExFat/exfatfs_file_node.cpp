/*
 * Copies a node field by field into a new heap object and gives it a clone of the run list, so the
 * two nodes never own the same list.
 */
#include "ExFat/exfatfs_file_node.h"

i_file_object* exfatfs_file_node::clone() {
    auto* copy = new exfatfs_file_node;
    copy->name_ = name_;
    copy->size_ = size_;
    copy->attributes_ = attributes_;
    copy->created_ = created_;
    copy->modified_ = modified_;
    copy->accessed_ = accessed_;
    copy->first_cluster_ = first_cluster_;
    if (i_data_run_container* runs = get_data_run_list())
        copy->set_data_run_list(runs->clone());
    return copy;
}

void exfatfs_file_node::get_file_name_before_dot() {
    name_.assign(j8_file_node_wapper::get_file_name_before_dot(name_.str()));
}
