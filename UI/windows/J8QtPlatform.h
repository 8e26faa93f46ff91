#pragma once
// The desktop's side of the window-less controller: texts from the key table, the "setup"
// setting in QSettings (the user's configuration folder, never the installation), help
// pages opened in the desktop's browser, and posting notifications to the main thread.

#include "UI/J8UIController.h"

class J8QtPlatform final : public i_j8_ui_platform {
public:
    std::string localise(const char* key) override;
    std::string getValueFromKey(const std::string& key) override;
    void updateValue(const std::string& value, const std::string& key) override;
    void open_link(const char* key) override;
    void quit() override;

    // Installs this platform, the texts and the main-thread poster.
    void install();
    // Posts a notification to the delegate's thread with a queued call; never waits.
    static void post_to_main_thread(const char* name);
};
