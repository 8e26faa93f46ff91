// The results window over a million found nodes: a fake controller files 100 folders of
// 100 folders of 99 files each (1 000 101 nodes with the root) into the real coordinator, then the real
// window is driven on the offscreen platform and the main thread's time is measured for
// opening the results (building the folder view and listing its first folder), switching
// to each view, and sorting the type view's 990 000-row list by size. Each figure is the
// median of five rounds in milliseconds, painting included.
//
//   bench_results_window [rounds]        (needs mkfs.fat for the one-volume image it scans)

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "UI/CDataRecoveryControllerWapper.h"
#include "UI/CJ8FileFilterWapper.h"
#include "UI/J8UIController.h"
#include "UI/windows/J8AppDelegate.h"
#include "UI/windows/J8DataRecoveryWindow.h"
#include "UI/windows/J8FileListModel.h"
#include "UI/windows/J8QtPlatform.h"
#include "tests/fixtures/engine_fakes.h"

namespace {

constexpr int k_top = 100, k_sub = 100, k_files = 99;

// Builds the tree once and hands it to the coordinator in batches, as a searcher does.
class million_controller : public i_data_recovery_controller {
public:
    _RECOVERY_CONTROLLER_TYPE get_controller_type() override { return RECOVERY_CONTROLLER_DELETED; }
    signed char intialize(i_file_filter_object* filter) override { return filter ? 1 : 0; }
    j8_result start_data_recovery(i_storage_device_object*, i_progress_wapper* progress,
                                  i_dir_tree_object* tree) override {
        _PROGRESS_INFO running = make_progress_info(PROGRESS_RUNNING, 100, 0);
        progress->update_progress(&running);
        auto* root = new vt::fake_node("BENCH", true, 0, -1);
        tree->show_fs_root_object(root);
        long long id = 1;
        std::vector<i_file_object*> batch;
        unsigned seed = 12345;
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
        for (int t = 0; t < k_top; ++t) {
            auto* top = new vt::fake_node("folder_" + std::to_string(t), true, id++, 0);
            root->add_children(top);
            batch.push_back(top);
            for (int s = 0; s < k_sub; ++s) {
                auto* sub = new vt::fake_node("sub_" + std::to_string(s), true, id++,
                                              top->get_current_node_id());
                top->add_children(sub);
                batch.push_back(sub);
                for (int f = 0; f < k_files; ++f) {
                    long long n = id;
                    auto* file = new vt::fake_node("IMG_" + std::to_string(n) + ".JPG", false, id++,
                                                   sub->get_current_node_id());
                    int64_t when = 946684800 + static_cast<int64_t>(next() % 788000000u);
                    file->size(1000 + next() % 8000000)->times(when, when, when);
                    if (f % 10 == 0)
                        file->deleted();
                    sub->add_children(file);
                    batch.push_back(file);
                }
                tree->show_nodes_2_ui(batch.data(), static_cast<unsigned>(batch.size()), 0);
                batch.clear();
            }
        }
        _PROGRESS_INFO done = make_progress_info(PROGRESS_FINISHED, 100, 100);
        progress->update_progress(&done);
        return 0;
    }
    i_data_recovery_wapper* get_data_recovery_interface(_tagSearcherType) const override {
        return nullptr;
    }
    void j8_release() override { delete this; }
};

i_data_recovery_controller* make_million(_RECOVERY_CONTROLLER_TYPE) {
    return new million_controller();
}

template <typename Work>
double time_ms(Work work) {
    QElapsedTimer timer;
    timer.start();
    work();
    QApplication::processEvents();  // the repaint the change causes
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char folder[] = "/tmp/bench-results-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string image = std::string(folder) + "/one.img";
    if (std::system(("mkfs.fat -F 16 -C " + image + " 16384 >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "mkfs.fat is needed to make the image the window scans\n");
        return 2;
    }
    J8QtPlatform platform;
    platform.install();
    J8AppDelegate delegate;
    CDataRecoveryControllerWapper::instance().SetControllerFactory(make_million);
    std::string reason;
    if (!J8UIController::InitDiskFromImage(image.c_str(), &reason) ||
        !J8UIController::SaveSelectedDevice(0, -1)) {
        std::fprintf(stderr, "the image was not listed: %s\n", reason.c_str());
        return 2;
    }
    QElapsedTimer scan;
    scan.start();
    delegate.openResultsWindow(QRect(0, 0, 1200, 800));
    J8DataRecoveryWindow* window = delegate.resultsWindow();
    auto* home = window->findChild<QPushButton*>("homeButton");
    while (!home->isEnabled()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("nodes %d, scan with the fake controller to the first view %.0f ms\n",
                1 + k_top * (1 + k_sub * (1 + k_files)), static_cast<double>(scan.elapsed()));
    auto* table = window->findChild<QTableView*>("fileList");
    std::vector<double> open, types, created, modified, folders, sort_size, sort_name, tick;
    for (int r = 0; r < rounds; ++r) {
        // Opening: what the end of the scan does (the folder view built, its top row listed).
        open.push_back(time_ms([&] { window->setView(J8DataRecoveryWindow::folder_view); }));
        types.push_back(time_ms([&] { window->setView(J8DataRecoveryWindow::type_view); }));
        // The type view lists its first class: the pictures, 990 000 rows.
        size_t rows = window->fileList()->files().size();
        sort_size.push_back(time_ms([&] {
            table->sortByColumn(J8FileListModel::size_column,
                                r % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
        }));
        sort_name.push_back(time_ms([&] {
            table->sortByColumn(J8FileListModel::name_column,
                                r % 2 ? Qt::DescendingOrder : Qt::AscendingOrder);
        }));
        tick.push_back(time_ms([&] { window->fileList()->setAllChecked(r % 2 == 0); }));
        created.push_back(time_ms([&] { window->setView(J8DataRecoveryWindow::created_view); }));
        modified.push_back(time_ms([&] { window->setView(J8DataRecoveryWindow::modified_view); }));
        folders.push_back(time_ms([&] { window->setView(J8DataRecoveryWindow::folder_view); }));
        if (r == 0)
            std::printf("type view rows listed: %zu\n", rows);
    }
    std::printf("median of %d rounds, ms of the window's (main) thread:\n", rounds);
    std::printf("  open (folder view)        %8.1f   (target < 1000)\n", median(open));
    std::printf("  switch to type view       %8.1f   (target < 1000)\n", median(types));
    std::printf("  switch to created view    %8.1f   (target < 1000)\n", median(created));
    std::printf("  switch to modified view   %8.1f   (target < 1000)\n", median(modified));
    std::printf("  switch to folder view     %8.1f   (target < 1000)\n", median(folders));
    std::printf("  sort the list by size     %8.1f   (target < 2000)\n", median(sort_size));
    std::printf("  sort the list by name     %8.1f\n", median(sort_name));
    std::printf("  tick all listed files     %8.1f\n", median(tick));
    J8UIController::WaitForOperation();
    std::fflush(stdout);
    std::_Exit(0);  // the million nodes are left to the process's end
}
