/*
 * Both public calls differ only in their icon and share one helper, which builds the alert and
 * waits for it.
 */
#include "UI/windows/J8MessageBox.h"

#include <QMessageBox>
#include <QPushButton>

#include "UI/windows/J8Texts.h"

namespace {
void show_box(QMessageBox::Icon icon, const QString& text, const QString& title, QWidget* parent) {
    // exec runs its own event loop and returns when the box is closed, so callers continue only
    // after the answer and the box can live on the stack.
    QMessageBox box(parent);
    box.setIcon(icon);
    box.setWindowTitle(j8_texts::text("product_name"));
    box.setText(title);
    box.setInformativeText(text);
    box.addButton(j8_texts::text("button_ok"), QMessageBox::AcceptRole);
    box.exec();
}
}  // namespace

void J8MessageBox::showWarningMessageBox(const QString& text, const QString& title,
                                         QWidget* parent) {
    show_box(QMessageBox::Warning, text, title, parent);
}

void J8MessageBox::showSuccessMessageBox(const QString& text, const QString& title,
                                         QWidget* parent) {
    show_box(QMessageBox::Information, text, title, parent);
}
