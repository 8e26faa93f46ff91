#pragma once
// The file list of the results window: a table model over plain node pointers (the
// coordinator owns the nodes), one row per found file, with the node's check mark, its
// deleted state and how likely its data is still its own, and the device offset of a
// carved file. Sorting reads every key once and sorts the keys, so a list of a million
// files sorts in a fraction of a second on the main thread.

#include <QAbstractTableModel>
#include <vector>

class i_file_object;

class J8FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum column {
        name_column = 0,
        size_column,
        path_column,
        created_column,
        state_column,
        recoverable_column,
        offset_column,
        column_count
    };

    using QAbstractTableModel::QAbstractTableModel;
    void setFiles(std::vector<i_file_object*> files);
    const std::vector<i_file_object*>& files() const { return files_; }
    i_file_object* fileAt(int row) const;
    // Ticks (true) or unticks every listed file.
    void setAllChecked(bool checked);
    // 0 none, 1 some, 2 all of the listed files ticked.
    int aggregateState() const;
    // Whether ticking is allowed (not while a scan runs).
    void setCheckable(bool checkable) { checkable_ = checkable; }
    void refreshChecks();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

    // The word of the recoverable column: "likely", "uncertain", "overwritten" for a
    // deleted file whose clusters were judged, else "" (live files, file systems that do
    // not say).
    static QString RecoverabilityText(i_file_object* node);
    // "0x…" hexadecimal byte offset on the scanned device for a carved file, else "".
    static QString OffsetText(i_file_object* node);

signals:
    void checksChanged();

private:
    void sort_files();

    std::vector<i_file_object*> files_;
    bool checkable_ = true;
    int sort_column_ = -1;  // kept for every new list; -1: the builder's order
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
};

// "/" + the names from the tree's root down to the node.
QString j8_node_path(i_file_object* node);
