#pragma once
// The desktop program's texts: a key -> text table compiled into the program (English),
// which a translation file can override per language, and the help pages installed with
// the program that the "link_*" keys name.

#include <QString>

namespace j8_texts {
// The text of a key; empty for an unknown key.
QString text(const char* key);
// The text of a key used as a format: %1, %2, ... replaced by the arguments.
QString format(const char* key, const QString& a1, const QString& a2 = QString(),
               const QString& a3 = QString());
// Reads "key<TAB>text" lines over the built-in table (a translation); false when the file
// cannot be read.
bool load_translation(const QString& path);
// The local page behind a "link_*" key: a file below the help folder.
QString help_page_path(const char* key);
// The help folder: "help" beside the program (build tree), else ../../share/vorlune/help
// (installed below libexec/vorlune), else ../share/vorlune/help.
QString help_folder();
// The localiser for the window-less layer (CJ8UtilityFunc::SetLocaliser).
std::string localise_for_engine(const char* key);
}  // namespace j8_texts
