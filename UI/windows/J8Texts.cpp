/*
 * Turns text keys into the strings the windows show. Lookups go through one hash that is filled
 * from the English array on first use; load_translation writes over that same hash, so keys a
 * translation leaves out stay English. Since lookups return copies, a translation has to be loaded
 * before the windows fetch their texts. The help functions build on the same table: a link key
 * yields a page name, which is then joined to the help folder.
 */
#include "UI/windows/J8Texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

namespace {

// One row of the built-in table, pointing at string literals, so nothing is owned or freed. In
// buttons and menus Qt takes the letter after an & as the keyboard shortcut. The markers %1, %2
// and %3 are filled by format, so a changed text must keep those its callers supply.
struct key_text {
    const char* key;
    const char* text;
};

// English. Keys of the location wizard, the menus and the About window, then the class
// names of the results view, then the program's own additions.
const key_text k_english[] = {
    {"product_name", "Vorlune"},
    {"welcome_to_j8datarecovery", "Welcome to %1"},
    {"how_files_lost", "Where were the files you lost?"},
    {"lost_not_sure", "I'm &not sure"},
    {"search_every_path", "Searches every volume of every disk."},
    {"lost_from_home", "In my h&ome folder"},
    {"search_home_folder", "Searches the volume that holds your home folder."},
    {"lost_from_external", "On a &volume or an external drive"},
    {"search_external_path", "Searches the volume you choose here."},
    {"volume_can_not_found", "On a volume that can no &longer be found"},
    {"search_lost_volume",
     "Deep-scans the whole disk you choose here for lost and formatted volumes."},
    {"lost_from_image", "In a disk-&image file"},
    {"search_image_file", "Opens a raw or DMG disk image, read-only, and lists its volumes above."},
    {"button_start_recovery", "&Start Recovery"},
    {"button_browse", "&Browse…"},
    {"label_volume", "Volume:"},
    {"label_disk", "Disk:"},
    {"label_image", "Image file:"},
    {"desc_unknowndevice", "Unknown device"},
    {"mark_mounted_rw", "mounted read-write"},
    {"hint_mounted_rw",
     "Mounted read-write at %1: unmount it before the scan so that nothing overwrites lost files."},
    {"no_admin_rights",
     "No disk is listed: reading disks needs administrator rights. You can still open a "
     "disk-image file."},
    {"no_admin_launcher_missing",
     "Start Vorlune with administrator rights (for example through pkexec) to list the disks."},
    {"button_restart_admin", "&Restart with Administrator Rights"},
    {"no_disk_found", "No disk was found."},
    {"image_listed", "The choosers list the devices of %1."},
    {"image_open_failed", "The disk image could not be opened."},
    {"image_none_chosen", "Choose a disk-image file first."},
    {"choose_image_title", "Open a Disk Image"},
    {"choose_image_filter", "Disk images (*.img *.dmg *.raw *.dd *.iso *.bin);;All files (*)"},
    {"warning_title", "Vorlune"},
    {"menu_file", "&File"},
    {"menu_window", "&Window"},
    {"menu_help", "&Help"},
    {"menu_aboutname", "&About %1"},
    {"menu_hideother", "Hide Others"},
    {"menu_hideui", "Hide"},
    {"menu_showall", "Show All"},
    {"menu_exit", "&Quit"},
    {"menu_maxmize", "Ma&ximize"},
    {"menu_minimize", "Mi&nimize"},
    {"menu_onlinehelp", "Online &Help"},
    {"menu_supportcenter", "&Support Center"},
    {"menu_ceip", "Improvement Program"},
    {"menu_open_image", "&Open Disk Image…"},
    {"menu_checkupdate", "Check for &Updates…"},
    {"menu_updatesettings", "Update &Server…"},
    {"update_settings_title", "Update Server"},
    {"update_settings_text",
     "Updates are looked for on this server only. No server is set until you set one."},
    {"update_settings_scheme", "Scheme:"},
    {"update_settings_host", "Host:"},
    {"update_settings_bad_host", "Enter a host name or address, with a port if needed, such as updates.example.org."},
    {"update_checking", "Looking for updates…"},
    {"update_available", "A newer version of %1 is available."},
    {"update_available_text", "Download it from %1"},
    {"update_none", "%1 is up to date."},
    {"update_none_text", "The update server knows of no newer version."},
    {"update_no_answer", "The update server did not answer."},
    {"update_no_answer_text", "No usable reply came from %1 within 5 seconds."},
    {"update_not_configured", "No update server is set."},
    {"button_download", "&Download"},
    {"button_later", "&Later"},
    {"button_cancel", "Cancel"},
    {"button_save", "&Save"},
    {"about_version", "Version %1"},
    {"about_text",
     "Finds lost and deleted files on FAT, exFAT and HFS+ volumes, rebuilds lost volumes and "
     "finds files by their content. Every disk is read, never written."},
    {"about_link", "About Vorlune"},
    {"button_close", "&Close"},
    {"button_ok", "OK"},
    {"link_setup", "setup.html"},
    {"link_onlinehelp", "onlinehelp.html"},
    {"link_techsupport", "support.html"},
    {"link_about", "about.html"},
    {"desc_filename", "Name"},
    {"desc_filesize", "Size"},
    {"desc_filepath", "Folders"},
    {"desc_datecreated", "Created"},
    {"column_path", "Path"},
    {"desc_selecttype", "File Types"},
    {"desc_createddate", "Created Date"},
    {"desc_modifieddate", "Modified Date"},
    {"desc_last_accesseddate", "Last Opened Date"},
    {"desc_deleted_files_only", "&Deleted files only"},
    {"desc_search", "Search by name"},
    {"desc_select_all_listed", "&All listed files"},
    {"desc_scanning_device", "Scanning: %1"},
    {"desc_remainingtime", "Remaining time: %1"},
    {"progress_desc", "%1"},
    {"desc_filefound", "%1 file(s) found"},
    {"desc_summary", "Total %1 in %2 file(s)."},
    {"desc_selectedfiles", "%1 file(s) selected (%2)"},
    {"desc_preview_file_name", "Preview: %1"},
    {"desc_deleted_scan_complete", "The quick scan is complete."},
    {"desc_use_deep_scan",
     "If your files are not listed, run a deep scan: it reads the whole disk for lost volumes."},
    {"btn_home", "&Home"},
    {"btn_deepscan", "&Deep Scan"},
    {"btn_recover", "&Recover…"},
    {"desc_scanpause", "Stop the scan?"},
    {"desc_scanstop", "What was found so far stays listed."},
    {"desc_scanstop_yes", "Stop"},
    {"desc_scanstop_no", "Continue"},
    {"desc_home", "Go back home?"},
    {"desc_returnhome", "The scan stops and its results are dropped."},
    {"desc_backhome_yes", "Go Home"},
    {"desc_backhome_no", "Continue"},
    {"no_file_select_title", "No file is ticked."},
    {"no_file_selected", "Tick the files and folders to recover first."},
    {"desc_accessdenied_title", "The folder cannot be written."},
    {"desc_accessdenied", "Choose a folder you may write to."},
    {"desc_recoverypath", "This folder is on a device being recovered from."},
    {"desc_recoverypath2",
     "Writing there may overwrite the files you are recovering. Choose a folder on another "
     "device."},
    {"desc_savepath_ok", "Choose Another Folder"},
    {"desc_savepath_cancel", "Recover Here Anyway"},
    {"desc_recovering", "Recovering: %1 of %2 files"},
    {"desc_recovery_complete", "Recovery complete."},
    {"desc_recovery_done", "%1 files were recovered to %2."},
    {"scan_finished", "Scan finished"},
    {"scan_stopped", "Scan stopped"},
    {"button_pause", "&Pause"},
    {"button_resume", "&Continue"},
    {"button_stop", "S&top"},
    {"button_home", "&Back Home"},
    {"column_state", "State"},
    {"state_deleted", "deleted"},
    {"column_recoverable", "Recoverable"},
    {"recoverable_likely", "likely"},
    {"recoverable_uncertain", "uncertain"},
    {"recoverable_overwritten", "overwritten"},
    {"column_offset", "Offset"},
    {"desc_recovery_recovering_files", "Recovering: %1"},
    {"desc_recovery_tips_caculating", "%1 MB of %2 MB written; estimating the time left…"},
    {"desc_recovery_tips_above_1min", "About %1 minute(s) left; %2 MB of %3 MB written."},
    {"desc_recovery_tips_less_1min", "Less than a minute left; %1 MB of %2 MB written."},
    {"desc_recovery_paused_full",
     "The destination folder is full. Make room there, then continue, or stop the recovery."},
    {"desc_recovery_paused_code", "The recovery paused itself (%1)."},
    {"recover_completed", "Recovery complete"},
    {"recovery_end", "The ticked files were written to this folder:"},
    {"stop_recovery_ok", "OK"},
    {"recover_interuptted", "Recovery interrupted"},
    {"recovery_currupt", "The recovery was stopped after %1 file(s). The folder holds what was written:"},
    {"recovery_counts", "%1 whole, %2 partial (unreadable stretches zero-filled), %3 failed."},
    {"recovery_not_tried", "%1 not tried."},
    {"btn_open_report", "Open &Report"},
    {"button_play", "&Play"},
    {"desc_show_hidden", "Show &hidden files"},
    {"email", "E-mail"},
    {"pic", "Pictures"},
    {"audio", "Audio"},
    {"video", "Video"},
    {"archive", "Archives"},
    {"document", "Documents"},
    {"other", "Other"},
};

// Returns the one shared hash by reference, so that load_translation can change it in place. No
// lock guards it: only the first construction is thread-safe, so a translation must not be loaded
// while another thread looks up a text.
QHash<QString, QString>& table() {
    static QHash<QString, QString> texts = [] {
        QHash<QString, QString> built;
        // insert replaces an existing value, so of two rows with the same key the later one wins.
        // Some texts hold characters outside ASCII, such as the ellipsis, hence the UTF-8
        // conversion.
        for (const key_text& entry : k_english)
            built.insert(QString::fromUtf8(entry.key), QString::fromUtf8(entry.text));
        return built;
    }();
    return texts;
}

}  // namespace

namespace j8_texts {

// A null key and an unknown key both give a null QString, so a mistyped key shows up as a blank
// label rather than as an error.
QString text(const char* key) {
    return key ? table().value(QString::fromUtf8(key)) : QString();
}

// Picks the arg overload by how many arguments were given, judged by null and not by emptiness: an
// empty but non-null string still counts. For example, desc_selectedfiles with "3" and "1.5 MB"
// gives "3 file(s) selected (1.5 MB)".
QString format(const char* key, const QString& a1, const QString& a2, const QString& a3) {
    QString pattern = text(key);
    // A given a3 decides alone, so a2 is then inserted even if it is null. The multi-argument arg
    // replaces the markers in one pass; chained calls would also replace a %1 or %2 that sits
    // inside an inserted file name.
    if (!a3.isNull())
        return pattern.arg(a1, a2, a3);
    return a2.isNull() ? pattern.arg(a1) : pattern.arg(a1, a2);
}

// Splits each line at its first tab and stores the pair over the built-in one. In a line made of
// menu_exit, a tab and &Ende, the tab is at 9, so left(9) is the key and mid(10) the text. Further
// tabs stay in the text, and a repeated key keeps its last text. If the file cannot be opened, the
// table is left as it was.
bool load_translation(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        QString line = in.readLine();
        int tab = line.indexOf('\t');
        // indexOf gives -1 for a line without a tab and 0 for one with an empty key; both are
        // skipped, as are lines that begin with #. Keys unknown to the English table are added
        // too.
        if (tab > 0 && !line.startsWith('#'))
            table().insert(line.left(tab), line.mid(tab + 1));
    }
    return true;
}

// Tries the places in order. The last one is returned without a test, so callers may get a folder
// that is not there.
QString help_folder() {
    QDir beside(QCoreApplication::applicationDirPath());
    if (beside.exists("help"))
        return beside.absoluteFilePath("help");
    // Installed: <prefix>/libexec/vorlune/Vorlune and <prefix>/share/vorlune/help.
    QDir installed(QCoreApplication::applicationDirPath() + "/../../share/vorlune/help");
    // With the program in /usr/libexec/vorlune, two steps up give /usr, and cleanPath folds the ..
    // parts away to leave /usr/share/vorlune/help.
    if (installed.exists())
        return QDir::cleanPath(installed.absolutePath());
    // One step up suits a program in a bin folder: /usr/bin leads to /usr/share/vorlune/help.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/vorlune/help");
}

// Gives an empty string when the key is unknown or its text is refused, so callers have to test
// for that. link_setup, for instance, gives setup.html below the help folder, while a translation
// that set it to ../setup.html would be turned down. Whether the page exists is not checked.
QString help_page_path(const char* key) {
    QString page = text(key);
    // Only a plain file name of the help folder: the table is data and may be replaced.
    if (page.isEmpty() || page.contains('/') || page.startsWith('.'))
        return QString();
    return help_folder() + "/" + page;
}

// Gives the text as UTF-8 in a string the caller owns; an unknown key gives an empty one.
std::string localise_for_engine(const char* key) {
    return text(key).toStdString();
}

}  // namespace j8_texts
