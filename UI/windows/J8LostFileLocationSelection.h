#pragma once
// The location wizard: where were the files lost? Four choices of the machine's devices and
// a fifth, a disk-image file; the start button fills the device choice and hands over to
// its delegate.

#include <QWidget>
#include <vector>

#include "UI/J8UIController.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QFrame;

class J8LostFileLocationDelegate {
public:
    virtual ~J8LostFileLocationDelegate() = default;
    virtual void nextButtonClick() = 0;
};

class J8LostFileLocationSelection : public QWidget {
    Q_OBJECT
public:
    enum choice { not_sure = 0, from_home = 1, from_external = 2, lost_volume = 3, image_file = 4 };

    explicit J8LostFileLocationSelection(QWidget* parent = nullptr);
    void setDelegate(J8LostFileLocationDelegate* delegate) { delegate_ = delegate; }
    // Lists the devices again (after the device list changed).
    void reloadDevices();
    choice currentChoice() const;
    // Opens a disk-image file: the choosers then list its devices. False, with the reason
    // shown, when it cannot be opened.
    bool openImage(const QString& path);

    // The rows behind the choosers, in their order.
    const std::vector<J8DeviceDataWapper>& diskRows() const { return disks_; }
    const std::vector<J8DeviceDataWapper>& volumeRows() const { return volumes_; }
    static QString diskLabel(const J8DeviceDataWapper& disk);
    static QString volumeLabel(const J8DeviceDataWapper& volume);

public slots:
    void startClicked();

protected:
    // Return and Enter press the start button, as the default button of a dialog; in the
    // image path field they open the image.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void choiceChanged();
    void browseImage();
    void volumeChanged();

private:
    QRadioButton* add_choice(choice id, const char* title_key, const QString& title,
                             const char* description_key);
    void update_notice();

    J8LostFileLocationDelegate* delegate_ = nullptr;
    std::vector<J8DeviceDataWapper> all_disks_;
    std::vector<J8DeviceDataWapper> disks_;    // _arrDisks: Core Storage disks last
    std::vector<J8DeviceDataWapper> volumes_;  // volumes that are not Core Storage ones
    class QGridLayout* grid_ = nullptr;
    int grid_row_ = 0;
    QButtonGroup* choices_ = nullptr;
    QComboBox* volumes_box_ = nullptr;
    QComboBox* disks_box_ = nullptr;
    QLabel* volume_hint_ = nullptr;
    QLineEdit* image_path_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLabel* image_status_ = nullptr;
    QFrame* notice_ = nullptr;
    QLabel* notice_text_ = nullptr;
    QPushButton* restart_ = nullptr;
    QPushButton* start_ = nullptr;
    QString opened_image_;  // the image the choosers list; empty for none
};
