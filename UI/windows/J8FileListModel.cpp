#include "J8FileListModel.h"

#include <QDateTime>
#include <algorithm>

#include "FileNode.h"
#include "J8Texts.h"
#include "J8UIFunctions.h"
#include "J8UtilitesFunction.h"
#include "filetime.h"

namespace {
QString name_of(i_file_object* node) {
    const char* name = node->get_file_name();
    return QString::fromUtf8(name ? name : "");
}
uint64_t size_of(i_file_object* node) {
    long long size = node->get_file_size();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}
}  // namespace

QString j8_node_path(i_file_object* node) {
    QStringList names;
    // The builder links at most a few levels; 1024 steps bound a damaged chain.
    for (int steps = 0; node && steps < 1024; ++steps, node = node->get_parent_node())
        names.prepend(name_of(node));
    return "/" + names.join('/');
}

void J8FileListModel::setFiles(std::vector<i_file_object*> files) {
    beginResetModel();
    files_ = std::move(files);
    sort_files();
    endResetModel();
}

i_file_object* J8FileListModel::fileAt(int row) const {
    return row >= 0 && static_cast<size_t>(row) < files_.size() ? files_[row] : nullptr;
}

void J8FileListModel::setAllChecked(bool checked) {
    for (i_file_object* file : files_)
        file->set_checked_status(checked ? CHECKED_ALL : CHECKED_NONE);
    refreshChecks();
    emit checksChanged();
}

int J8FileListModel::aggregateState() const {
    bool any = false, all = !files_.empty();
    for (i_file_object* file : files_) {
        bool ticked = file->get_checked_status() == CHECKED_ALL;
        any |= ticked;
        all &= ticked;
    }
    return all ? 2 : any ? 1 : 0;
}

void J8FileListModel::refreshChecks() {
    if (!files_.empty())
        emit dataChanged(index(0, name_column),
                         index(static_cast<int>(files_.size()) - 1, name_column),
                         {Qt::CheckStateRole});
}

int J8FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(files_.size());
}

int J8FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : column_count;
}

QVariant J8FileListModel::data(const QModelIndex& index, int role) const {
    i_file_object* file = fileAt(index.row());
    if (!file)
        return {};
    if (role == Qt::CheckStateRole && index.column() == name_column)
        return file->get_checked_status() == CHECKED_ALL ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::TextAlignmentRole && index.column() == size_column)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case name_column:
            return name_of(file);
        case size_column:
            return QString::fromStdString(J8UtilitesFunction::getCapacityDescString(size_of(file)));
        case path_column:
            return j8_node_path(file->get_parent_node());
        case created_column:
            return QString::fromStdString(J8UIFunctions::FormatFileTimeToString(
                j8::filetime_value(file->get_created_time())));
        case state_column:
            return file->is_deleted() ? j8_texts::text("state_deleted") : QString();
        default:
            return {};
    }
}

bool J8FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    i_file_object* file = fileAt(index.row());
    if (!file || role != Qt::CheckStateRole || index.column() != name_column || !checkable_)
        return false;
    file->set_checked_status(value.toInt() == Qt::Checked ? CHECKED_ALL : CHECKED_NONE);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checksChanged();
    return true;
}

Qt::ItemFlags J8FileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.column() == name_column && checkable_)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant J8FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* keys[] = {"desc_filename", "desc_filesize", "column_path",
                                 "desc_datecreated", "column_state"};
    return section >= 0 && section < column_count ? j8_texts::text(keys[section]) : QVariant();
}

void J8FileListModel::sort(int column, Qt::SortOrder order) {
    sort_column_ = column;
    sort_order_ = order;
    beginResetModel();
    sort_files();
    endResetModel();
}

void J8FileListModel::sort_files() {
    if (sort_column_ < 0)
        return;
    const int column = sort_column_;
    const Qt::SortOrder order = sort_order_;
    auto key_less = [column](i_file_object* a, i_file_object* b) {
        switch (column) {
            case size_column:
                return size_of(a) < size_of(b);
            case created_column:
                return j8::filetime_value(a->get_created_time()) <
                       j8::filetime_value(b->get_created_time());
            case state_column:
                return a->is_deleted() < b->is_deleted();
            case path_column:
                return j8_node_path(a->get_parent_node()) < j8_node_path(b->get_parent_node());
            default:
                return name_of(a).compare(name_of(b), Qt::CaseInsensitive) < 0;
        }
    };
    if (order == Qt::AscendingOrder)
        std::stable_sort(files_.begin(), files_.end(), key_less);
    else
        std::stable_sort(files_.begin(), files_.end(),
                         [&](i_file_object* a, i_file_object* b) { return key_less(b, a); });
}
