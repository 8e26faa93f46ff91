/*
 * Feeds the results table from a vector of node pointers in which a row number is simply the
 * vector index. Ticks are written to the nodes themselves, so this model keeps no check state of
 * its own and tells the views and its owner through dataChanged and checksChanged. New lists and
 * header clicks both end in sort_files(), which picks a key for the chosen column and reorders the
 * vector between beginResetModel() and endResetModel(). The nodes must outlive their stay in the
 * list, since they are read again at every repaint.
 */
#include "UI/windows/J8FileListModel.h"

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QStyle>
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "RAWSearch/raw_files_searcher.h"
#include "UI/J8UIFunctions.h"
#include "UI/J8UtilitesFunction.h"
#include "UI/windows/J8Texts.h"
#include "Utility/file_node.h"
#include "include/filetime.h"

namespace {
QString name_of(i_file_object* node) {
    const char* name = node->get_file_name();
    return QString::fromUtf8(name ? name : "");
}
// A negative size counts as 0, so the cast cannot turn it into a huge number that would be
// displayed and sorted as the largest file.
uint64_t size_of(i_file_object* node) {
    long long size = node->get_file_size();
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}
// Live files, and nodes that are not a j8_file_node_wapper, give unknown; the icon, the column
// text and the sort key all take their answer from here.
node_recoverability recoverability_of(i_file_object* node) {
    if (!node || !node->is_deleted())
        return node_recoverability::unknown;
    auto* known = dynamic_cast<j8_file_node_wapper*>(node);
    return known ? known->get_recoverability() : node_recoverability::unknown;
}
// The row's icon: overwritten and uncertain deleted files get a warning mark, other
// deleted files the trash.
QIcon icon_of(i_file_object* node) {
    if (!node->is_deleted())
        return {};
    QStyle* style = QApplication::style();
    switch (recoverability_of(node)) {
        case node_recoverability::overwritten:
            return style->standardIcon(QStyle::SP_MessageBoxCritical);
        case node_recoverability::uncertain:
            return style->standardIcon(QStyle::SP_MessageBoxWarning);
        default:
            return style->standardIcon(QStyle::SP_TrashIcon);
    }
}
}  // namespace

// Climbs from the node to the root and puts each name in front, so a.txt inside docs gives
// "/docs/a.txt". The node's own name is included, and a null node gives "/".
QString j8_node_path(i_file_object* node) {
    QStringList names;
    // The builder links at most a few levels; 1024 steps bound a damaged chain.
    for (int steps = 0; node && steps < 1024; ++steps, node = node->get_parent_node())
        names.prepend(name_of(node));
    return "/" + names.join('/');
}

QString J8FileListModel::RecoverabilityText(i_file_object* node) {
    const char* word = recoverability_name(recoverability_of(node));
    return word ? j8_texts::text((std::string("recoverable_") + word).c_str()) : QString();
}

QString J8FileListModel::OffsetText(i_file_object* node) {
    long long offset = node ? raw_file_device_offset(node) : -1;
    // Offset 0 is a valid position, so only negative values mean that there is none; 4096 becomes
    // "0x1000".
    return offset >= 0 ? QString("0x%1").arg(static_cast<qulonglong>(offset), 0, 16) : QString();
}

void J8FileListModel::setFiles(std::vector<i_file_object*> files) {
    beginResetModel();
    files_ = std::move(files);
    // Sorted inside the reset, so the views first see the new list already in the order chosen for
    // the previous one.
    sort_files();
    endResetModel();
}

// An invalid index has row -1 and gets null here, which is what data() and setData() rely on for
// their bounds check.
i_file_object* J8FileListModel::fileAt(int row) const {
    return row >= 0 && static_cast<size_t>(row) < files_.size() ? files_[row] : nullptr;
}

void J8FileListModel::setAllChecked(bool checked) {
    for (i_file_object* file : files_)
        file->set_checked_status(checked ? CHECKED_ALL : CHECKED_NONE);
    // One range signal and one checksChanged cover the whole list, instead of a pair for each
    // file.
    refreshChecks();
    emit checksChanged();
}

int J8FileListModel::aggregateState() const {
    // "all" starts false for an empty list, so that the result is 0 and not 2. With two of three
    // files ticked, any is true and all is false, which gives 1. A mark other than CHECKED_ALL
    // counts as not ticked.
    bool any = false, all = !files_.empty();
    for (i_file_object* file : files_) {
        bool ticked = file->get_checked_status() == CHECKED_ALL;
        any |= ticked;
        all &= ticked;
    }
    return all ? 2 : any ? 1 : 0;
}

void J8FileListModel::refreshChecks() {
    // An empty list has no last row: its index would be -1, so nothing is signalled.
    if (!files_.empty())
        emit dataChanged(index(0, name_column),
                         index(static_cast<int>(files_.size()) - 1, name_column),
                         {Qt::CheckStateRole});
}

int J8FileListModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent must report 0 rows; columnCount()
    // follows the same rule.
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
    if (role == Qt::DecorationRole && index.column() == name_column) {
        QIcon icon = icon_of(file);
        return icon.isNull() ? QVariant() : QVariant(icon);
    }
    if (role == Qt::TextAlignmentRole &&
        (index.column() == size_column || index.column() == offset_column))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case name_column:
            return name_of(file);
        case size_column:
            return QString::fromStdString(J8UtilitesFunction::getCapacityDescString(size_of(file)));
        case path_column:
            // Starts at the parent, so the path column shows the folder without the file's own
            // name.
            return j8_node_path(file->get_parent_node());
        case created_column:
            return QString::fromStdString(J8UIFunctions::FormatFileTimeToString(
                j8::filetime_value(file->get_created_time())));
        case state_column:
            return file->is_deleted() ? j8_texts::text("state_deleted") : QString();
        case recoverable_column:
            return RecoverabilityText(file);
        case offset_column:
            return OffsetText(file);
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
    static const char* keys[] = {"desc_filename",    "desc_filesize",      "column_path",
                                 "desc_datecreated", "column_state",       "column_recoverable",
                                 "column_offset"};
    // The keys stand in the order of the column enum; a column added without its header key stops
    // the build here.
    static_assert(sizeof(keys) / sizeof(keys[0]) == column_count);
    return section >= 0 && section < column_count ? j8_texts::text(keys[section]) : QVariant();
}

void J8FileListModel::sort(int column, Qt::SortOrder order) {
    sort_column_ = column;
    sort_order_ = order;
    // A full reset is used because the rows now stand for other files; views drop their selection
    // and persistent indexes with it.
    beginResetModel();
    sort_files();
    endResetModel();
}

namespace {
// A name's sort key: UTF-8 after case folding, so that bytes compare in the order of the
// folded characters. ASCII names (nearly all) are folded here without a conversion.
std::string folded_key(const char* name) {
    std::string key = name ? name : "";
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromUtf8(name).toCaseFolded().toStdString();
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// Sorts files by one key read once per file; equal keys keep the list's order.
template <typename Key, typename KeyOf>
void sort_by_key(std::vector<i_file_object*>& files, Qt::SortOrder order, KeyOf key_of) {
    std::vector<std::pair<Key, uint32_t>> keys;
    keys.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        keys.emplace_back(key_of(files[i]), static_cast<uint32_t>(i));
    if (order == Qt::AscendingOrder)
        std::sort(keys.begin(), keys.end());
    else
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? b.first < a.first : a.second < b.second;
        });
    std::vector<i_file_object*> sorted;
    sorted.reserve(files.size());
    for (const auto& key : keys) sorted.push_back(files[key.second]);
    files.swap(sorted);
}
}  // namespace

void J8FileListModel::sort_files() {
    // Column -1 leaves the order as it is, and fewer than two files need no sorting.
    if (sort_column_ < 0 || files_.size() < 2)
        return;
    switch (sort_column_) {
        case size_column:
            sort_by_key<uint64_t>(files_, sort_order_, size_of);
            break;
        case created_column:
            sort_by_key<uint64_t>(files_, sort_order_, [](i_file_object* f) {
                return j8::filetime_value(f->get_created_time());
            });
            break;
        case state_column:
            sort_by_key<int>(files_, sort_order_, [](i_file_object* f) { return f->is_deleted() ? 1 : 0; });
            break;
        case recoverable_column:
            // The order follows the numeric values of the enum, not the translated words shown in
            // the column.
            sort_by_key<int>(files_, sort_order_,
                             [](i_file_object* f) { return static_cast<int>(recoverability_of(f)); });
            break;
        case offset_column:
            // A negative offset, shown as an empty cell, sorts before offset 0 in ascending order.
            sort_by_key<long long>(files_, sort_order_, raw_file_device_offset);
            break;
        case path_column: {
            // Files of one folder share the parent: its path is made once.
            std::unordered_map<i_file_object*, std::string> paths;
            sort_by_key<std::string>(files_, sort_order_, [&paths](i_file_object* f) {
                i_file_object* parent = f->get_parent_node();
                // try_emplace adds an empty entry only for a parent not met before, and only then
                // is the path built and folded. A null parent is a valid key too and yields "/".
                auto [at, added] = paths.try_emplace(parent);
                if (added)
                    at->second = folded_key(j8_node_path(parent).toUtf8().constData());
                return at->second;
            });
            break;
        }
        // The name column lands here, as does any column number without a case of its own.
        default:
            sort_by_key<std::string>(files_, sort_order_,
                                     [](i_file_object* f) { return folded_key(f->get_file_name()); });
            break;
    }
}
